// Router methods that run the periodic services and drain or clear the queues. Every call of a
// Python callable they cause (transmit callbacks, handlers, the clock) happens before they
// return, on the calling thread. A timeout_ms of 0 means no time budget.
#include <array>

#include "python_api/py_args.hpp"
#include "python_api/py_error.hpp"
#include "python_api/router_object.hpp"

namespace vrelmox::py {

namespace {

constexpr std::array<const char*, 1> kTimeoutParams = {"timeout_ms"};

template <Status (Router::*Operation)(std::uint32_t)>
PyObject* with_timeout(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       const char* function) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> in{};
    if (!match_arguments({function, kTimeoutParams, 1}, args, nargs, kwnames, in)) {
      return nullptr;
    }
    auto timeout_ms = to_u32(in[0], "timeout_ms");
    if (!timeout_ms) return nullptr;
    return call_router(self, Borrow::Shared,
                       [&](Router& router) { return (router.*Operation)(*timeout_ms); });
  });
}

template <Status (Router::*Operation)(std::uint32_t)>
PyObject* without_budget(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    return call_router(self, Borrow::Shared,
                       [&](Router& router) { return (router.*Operation)(0); });
  });
}

// The core's periodic() is the time sync poll, the discovery poll and all queues;
// periodic_no_timesync() leaves the time sync poll out.
PyObject* periodic(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_timeout<&Router::periodic>(self, args, nargs, kwnames, "periodic");
}
PyObject* process_all_queues_with_timeout(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  return with_timeout<&Router::periodic>(self, args, nargs, kwnames,
                                         "process_all_queues_with_timeout");
}
PyObject* periodic_no_timesync(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return with_timeout<&Router::periodic_no_timesync>(self, args, nargs, kwnames,
                                                     "periodic_no_timesync");
}
PyObject* process_tx_queue_with_timeout(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return with_timeout<&Router::process_tx_queue>(self, args, nargs, kwnames,
                                                 "process_tx_queue_with_timeout");
}
PyObject* process_rx_queue_with_timeout(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return with_timeout<&Router::process_rx_queue>(self, args, nargs, kwnames,
                                                 "process_rx_queue_with_timeout");
}

// A clear on a poisoned router does nothing and reports nothing.
template <void (Router::*Clear)()>
PyObject* clear(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    {
      RouterCall call(self, Borrow::Shared);
      if (!call) {
        if (!call.poisoned()) return nullptr;
        PyErr_Clear();
        Py_RETURN_NONE;
      }
      (call.router().*Clear)();
    }
    Py_RETURN_NONE;
  });
}

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

const PyMethodDef kMethods[] = {
    {"process_send_queue", without_budget<&Router::process_tx_queue>, METH_NOARGS,
     "process_send_queue($self)\n--\n\n"},
    {"process_received_queue", without_budget<&Router::process_rx_queue>, METH_NOARGS,
     "process_received_queue($self)\n--\n\n"},
    {"process_all_queues", without_budget<&Router::periodic>, METH_NOARGS,
     "process_all_queues($self)\n--\n\n"},
    {"clear_rx_queue", clear<&Router::clear_rx_queue>, METH_NOARGS,
     "clear_rx_queue($self)\n--\n\n"},
    {"clear_tx_queue", clear<&Router::clear_tx_queue>, METH_NOARGS,
     "clear_tx_queue($self)\n--\n\n"},
    {"clear_queues", clear<&Router::clear_queues>, METH_NOARGS, "clear_queues($self)\n--\n\n"},
    {"process_tx_queue_with_timeout", as_method(process_tx_queue_with_timeout), kFlags,
     "process_tx_queue_with_timeout($self, timeout_ms)\n--\n\n"},
    {"process_rx_queue_with_timeout", as_method(process_rx_queue_with_timeout), kFlags,
     "process_rx_queue_with_timeout($self, timeout_ms)\n--\n\n"},
    {"process_all_queues_with_timeout", as_method(process_all_queues_with_timeout), kFlags,
     "process_all_queues_with_timeout($self, timeout_ms)\n--\n\n"},
    {"periodic", as_method(periodic), kFlags, "periodic($self, timeout_ms)\n--\n\n"},
    {"periodic_no_timesync", as_method(periodic_no_timesync), kFlags,
     "periodic_no_timesync($self, timeout_ms)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> router_queue_methods() {
  return kMethods;
}

}  // namespace vrelmox::py
