// The Python Router object and the frame every Router method runs in: take the object's
// SharedRouter lock, borrow the object (shared, or exclusive for the methods that change its
// callable lists), call the core, release, then raise the core's error or return the result.
//
// The borrow is taken once the lock is held. The lock already keeps other threads out (they wait
// for it), so a borrow conflict can only come from a callback of this thread calling back into
// the object: "Already borrowed" when it wants the object exclusively, "Already mutably
// borrowed" when the running method holds it exclusively.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "python_api/module_parts.hpp"
#include "python_api/py_callable.hpp"
#include "python_api/py_error.hpp"
#include "python_api/py_object.hpp"
#include "python_api/router_shared.hpp"

namespace vrelmox::py {

// What one Python Router object keeps.
struct RouterData {
  SharedRouterRef shared;
  // The constructor's handler callables, in list order; never changed afterwards.
  std::vector<Ref> packet_handlers;
  std::vector<Ref> packed_handlers;
  // The `tx` object of each side id; empty (None) for a removed or never added side.
  std::vector<Ref> transmit;
  // Network-variable callables; they only grow.
  std::vector<Ref> network_variable_callbacks;
  // Peer-to-peer callables by (stream port?, port), in bind order; clearing a port drops its own.
  std::map<std::pair<bool, std::uint16_t>, std::vector<Ref>> p2p_callbacks;
  // The holders handed to the core, for the garbage collector (see router_class.cpp).
  CallableSet adopted;

  unsigned shared_borrows = 0;
  bool exclusive_borrow = false;
};

struct PyRouterObject {
  PyObject_HEAD RouterData* data;
};

inline RouterData& router_data(PyObject* self) {
  return *reinterpret_cast<PyRouterObject*>(self)->data;
}

enum class Borrow { Shared, Exclusive };

// The locked part of a method: the SharedRouter lock, then the borrow. When either fails, the
// Python exception is set ("router poisoned", "router busy: ...", "Already borrowed", "Already
// mutably borrowed") and the call is false. Released in reverse order at the end of the scope.
class RouterCall {
 public:
  RouterCall(PyObject* self, Borrow borrow);
  ~RouterCall();
  RouterCall(const RouterCall&) = delete;
  RouterCall& operator=(const RouterCall&) = delete;

  explicit operator bool() const { return borrowed_; }
  // The lock was refused because a fault poisoned it.
  bool poisoned() const { return guard_ && guard_->result() == SharedRouter::Acquired::Poisoned; }

  Router& router() const { return shared_->router(); }
  RouterData& data() const { return *data_; }

 private:
  RouterData* data_;
  SharedRouterRef shared_;  // keeps the router alive for the call
  std::optional<SharedRouterGuard> guard_;
  Borrow borrow_;
  bool borrowed_ = false;
};

// Ends a method without a result: raises `status`'s error (chained to a callable's exception the
// capture kept) or returns None.
PyObject* finish_call(CallbackCapture& capture, const Status& status);

// The frame around one core call that returns a Status.
template <class Body>
PyObject* call_router(PyObject* self, Borrow borrow, Body&& body) {
  CallbackCapture capture;
  Status status;
  {
    RouterCall call(self, borrow);
    if (!call) return nullptr;
    status = body(call.router());
  }
  return finish_call(capture, status);
}

// A method whose core call gives a value: `convert(value)` is the result object, made while the
// Router's lock is held.
template <class Call, class Convert>
PyObject* read_router(PyObject* self, Call&& call, Convert&& convert) {
  return guarded([&]() -> PyObject* {
    CallbackCapture capture;  // the clock may be a Python callable
    Ref result;
    {
      RouterCall router_call(self, Borrow::Shared);
      if (!router_call) return nullptr;
      auto value = call(router_call.router());
      if constexpr (requires { value.error(); }) {
        if (!value) return capture.raise(value.error());
      }
      result = Ref::steal(convert(value));
    }
    if (!result || !capture.flush()) return nullptr;
    return result.release();
  });
}

// The Router methods of each family, in the order the class lists them.
std::span<const PyMethodDef> router_side_methods();
std::span<const PyMethodDef> router_log_methods();
std::span<const PyMethodDef> router_traffic_methods();
std::span<const PyMethodDef> router_queue_methods();
std::span<const PyMethodDef> router_route_methods();
std::span<const PyMethodDef> router_timesync_methods();
std::span<const PyMethodDef> router_discovery_methods();
std::span<const PyMethodDef> router_network_variable_methods();
std::span<const PyMethodDef> router_p2p_methods();
std::span<const PyMethodDef> router_export_methods();
// The attributes `sender_id` and `current_address` (read-only), ending with the sentinel.
PyGetSetDef* router_getset();

}  // namespace vrelmox::py
