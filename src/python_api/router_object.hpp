// The Python Router object: the data it keeps over its core Router and the method frame of
// node_object.hpp under the Router's names.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "python_api/module_parts.hpp"
#include "python_api/node_object.hpp"
#include "python_api/py_adapters.hpp"
#include "router/router.hpp"

namespace vrelmox::py {

using SharedRouter = SharedNode<Router>;
using SharedRouterRef = std::shared_ptr<SharedRouter>;

// What one Python Router object keeps.
struct RouterData : NodeObjectData<Router> {
  static constexpr NodeTexts kTexts = {
      "router poisoned", "router busy: its holder waits for a node this thread holds", nullptr};

  // The constructor's handler callables, in list order; never changed afterwards.
  std::vector<Ref> packet_handlers;
  std::vector<Ref> packed_handlers;
  // Network-variable callables; they only grow.
  std::vector<Ref> network_variable_callbacks;
  // Peer-to-peer callables by (stream port?, port), in bind order; clearing a port drops its own.
  std::map<std::pair<bool, std::uint16_t>, std::vector<Ref>> p2p_callbacks;

  static SideTx packed_tx(SharedCallable tx) { return py_router_packed_tx(std::move(tx)); }
  static SideTx packet_tx(SharedCallable tx) { return py_router_packet_tx(std::move(tx)); }

  template <class F>
  void for_each_kept(F&& f) {
    for (auto* list :
         {&packet_handlers, &packed_handlers, &transmit, &network_variable_callbacks}) {
      f(*list);
    }
    for (auto& [port, list] : p2p_callbacks) f(list);
  }
};

using RouterCall = NodeCall<RouterData>;

// The frame around one core call that returns a Status.
template <class Body>
PyObject* call_router(PyObject* self, Borrow borrow, Body&& body) {
  return call_node<RouterData>(self, borrow, static_cast<Body&&>(body));
}

// A method whose core call gives a value: `convert(value)` is the result object.
template <class Call, class Convert>
PyObject* read_router(PyObject* self, Call&& call, Convert&& convert) {
  return read_node<RouterData>(self, static_cast<Call&&>(call), static_cast<Convert&&>(convert));
}

// The Router methods of each family, in the order the class lists them (the side and route
// methods are those of node_methods.hpp).
std::span<const PyMethodDef> router_log_methods();
std::span<const PyMethodDef> router_traffic_methods();
std::span<const PyMethodDef> router_queue_methods();
std::span<const PyMethodDef> router_timesync_methods();
std::span<const PyMethodDef> router_discovery_methods();
std::span<const PyMethodDef> router_network_variable_methods();
std::span<const PyMethodDef> router_p2p_methods();
std::span<const PyMethodDef> router_export_methods();
// The attributes `sender_id` and `current_address` (read-only), ending with the sentinel.
PyGetSetDef* router_getset();

}  // namespace vrelmox::py
