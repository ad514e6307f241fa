// The Python class Relay: the object over one core Relay, its constructor with the clock and the
// memory limits, and its methods (sides, identity, receiving, queues and processing, discovery,
// the exports and the routes). Every method runs the frame of node_object.hpp, like the
// Router's: the object's lock is re-entrant for its own thread (a transmit callable may call back
// into its Relay), another thread waits for it with the interpreter lock given up, and a wait
// that would never end is refused. The method bodies are those the Router shares
// (node_methods.hpp).
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "python_api/module_parts.hpp"
#include "python_api/node_methods.hpp"
#include "python_api/node_object.hpp"
#include "python_api/py_adapters.hpp"
#include "python_api/py_args.hpp"
#include "python_api/py_error.hpp"
#include "relay/relay.hpp"

namespace vrelmox::py {

namespace {

// What one Python Relay object keeps.
struct RelayData : NodeObjectData<Relay> {
  static constexpr NodeTexts kTexts = {
      "relay poisoned", "relay busy: its holder waits for a node this thread holds", "Relay"};

  // The `now_ms` object, when one was given.
  std::vector<Ref> clock;

  static SideTx packed_tx(SharedCallable tx) { return py_relay_packed_tx(std::move(tx)); }
  static SideTx packet_tx(SharedCallable tx) { return py_relay_packet_tx(std::move(tx)); }

  template <class F>
  void for_each_kept(F&& f) {
    f(transmit);
    f(clock);
  }
};

// ---- the constructor ---------------------------------------------------------------------------

constexpr std::array<const char*, 5> kParams = {"now_ms", "max_queue_budget", "max_recent_rx_ids",
                                                "starting_queue_size", "queue_grow_step"};

// The clock is the `now_ms` callable when one is given (whatever it is: one that cannot be called
// or gives no int reads 0), otherwise the core's monotonic clock, as for a Router: a clock that
// never moves would stop every timer of the Relay.
PyObject* relay_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    VectorcallArguments call;
    if (!vectorcall_arguments(args, kwargs, call)) return nullptr;
    std::array<PyObject*, kParams.size()> in{};
    if (!match_arguments({"Relay", kParams, 0}, call.values.data(), call.nargs, call.kwnames.get(),
                         in)) {
      return nullptr;
    }
    MemoryLimitArguments limits;
    if (!limits.convert(std::span(in).subspan<1, 4>())) return nullptr;
    auto memory = limits.checked();
    if (!memory) return nullptr;
    auto data = std::make_unique<RelayData>();
    std::unique_ptr<Clock> clock;
    if (given(in[0])) {
      data->clock.push_back(Ref::borrow(in[0]));
      clock = std::make_unique<PythonClock>(data->adopted.adopt(in[0]));
    }
    data->shared = std::make_shared<SharedNode<Relay>>(Relay::create(*memory, std::move(clock)));
    return new_node_object(type, std::move(data));
  });
}

// ---- the methods -------------------------------------------------------------------------------

using methods::clear;
using methods::kFlags;
using methods::process;
using methods::process_all;

std::vector<PyMethodDef>& method_table() {
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> list = {
        {"set_sender_id", as_method(methods::set_sender_id<RelayData>), kFlags,
         "set_sender_id($self, sender_id)\n--\n\n"},
    };
    for (const PyMethodDef& method : methods::side_methods<RelayData>()) list.push_back(method);
    const std::vector<PyMethodDef> rest = {
        {"rx_packed_from_side",
         as_method(
             methods::side_data<RelayData, "rx_packed_from_side", &Relay::rx_packed_from_side>),
         kFlags, "rx_packed_from_side($self, side_id, data)\n--\n\n"},
        {"rx_packet_from_side",
         as_method(
             methods::side_packet<RelayData, "rx_packet_from_side", &Relay::rx_packet_from_side>),
         kFlags, "rx_packet_from_side($self, side_id, packet)\n--\n\n"},
        {"clear_queues", clear<RelayData, &Relay::clear_queues>, METH_NOARGS,
         "clear_queues($self)\n--\n\n"},
        {"clear_rx_queue", clear<RelayData, &Relay::clear_rx_queue>, METH_NOARGS,
         "clear_rx_queue($self)\n--\n\n"},
        {"clear_tx_queue", clear<RelayData, &Relay::clear_tx_queue>, METH_NOARGS,
         "clear_tx_queue($self)\n--\n\n"},
        {"process_rx_queue", process_all<RelayData, &Relay::process_rx_queue>, METH_NOARGS,
         "process_rx_queue($self)\n--\n\n"},
        {"process_tx_queue", process_all<RelayData, &Relay::process_tx_queue>, METH_NOARGS,
         "process_tx_queue($self)\n--\n\n"},
        {"process_all_queues", process_all<RelayData, &Relay::process_all_queues>, METH_NOARGS,
         "process_all_queues($self)\n--\n\n"},
        {"process_rx_queue_with_timeout",
         as_method(process<RelayData, "process_rx_queue_with_timeout", &Relay::process_rx_queue>),
         kFlags, "process_rx_queue_with_timeout($self, timeout_ms)\n--\n\n"},
        {"process_tx_queue_with_timeout",
         as_method(process<RelayData, "process_tx_queue_with_timeout", &Relay::process_tx_queue>),
         kFlags, "process_tx_queue_with_timeout($self, timeout_ms)\n--\n\n"},
        {"process_all_queues_with_timeout",
         as_method(
             process<RelayData, "process_all_queues_with_timeout", &Relay::process_all_queues>),
         kFlags, "process_all_queues_with_timeout($self, timeout_ms)\n--\n\n"},
        // The discovery poll, then process_all_queues with the budget.
        {"periodic", as_method(process<RelayData, "periodic", &Relay::periodic>), kFlags,
         "periodic($self, timeout_ms)\n--\n\n"},
        {"announce_discovery", methods::announce_discovery<RelayData>, METH_NOARGS,
         "announce_discovery($self)\n--\n\n"},
        {"announce_leave", methods::announce_leave<RelayData>, METH_NOARGS,
         "announce_leave($self)\n--\n\n"},
        {"poll_discovery", methods::poll_discovery<RelayData>, METH_NOARGS,
         "poll_discovery($self)\n--\n\n"},
        {"export_topology", methods::export_topology<RelayData>, METH_NOARGS,
         "export_topology($self)\n--\n\n"},
        {"client_stats", as_method(methods::client_stats<RelayData>), kFlags,
         "client_stats($self, sender_id)\n--\n\n"},
        {"export_runtime_stats", methods::export_runtime_stats<RelayData>, METH_NOARGS,
         "export_runtime_stats($self)\n--\n\n"},
        {"export_memory_layout_json", methods::export_memory_layout_json<RelayData>, METH_NOARGS,
         "export_memory_layout_json($self)\n--\n\n"},
    };
    list.insert(list.end(), rest.begin(), rest.end());
    for (const PyMethodDef& method : methods::route_methods<RelayData>()) list.push_back(method);
    list.push_back({nullptr, nullptr, 0, nullptr});
    return list;
  }();
  return table;
}

PyGetSetDef kGetSet[] = {
    {"sender_id", methods::get_sender_id<RelayData>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kDoc =
    "Relay(now_ms=None, max_queue_budget=None, max_recent_rx_ids=None, "
    "starting_queue_size=None, queue_grow_step=None)\n"
    "--\n"
    "\n"
    "Python-visible relay wrapper.\n"
    "\n"
    "The Relay:\n"
    "  - fans out packed packets from one side to all others\n"
    "  - has RX/TX queues and time-budgeted processing\n"
    "  - uses the same Clock abstraction as Router.";

}  // namespace

PyObject* relay_type_object() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kDoc)},
        {Py_tp_new, reinterpret_cast<void*>(relay_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(node_dealloc<RelayData>)},
        {Py_tp_traverse, reinterpret_cast<void*>(node_traverse<RelayData>)},
        {Py_tp_clear, reinterpret_cast<void*>(node_clear<RelayData>)},
        {Py_tp_methods, method_table().data()},
        {Py_tp_getset, kGetSet},
        {0, nullptr},
    };
    static PyType_Spec type_shape = {"builtins.Relay", sizeof(PyNodeObject<RelayData>), 0,
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                     slots};
    type = PyType_FromSpec(&type_shape);
  }
  return type;
}

}  // namespace vrelmox::py
