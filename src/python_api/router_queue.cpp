// Router methods that run the periodic services and drain or clear the queues. Every call of a
// Python callable they cause (transmit callbacks, handlers, the clock) happens before they
// return, on the calling thread. A timeout_ms of 0 means no time budget.
#include "python_api/node_methods.hpp"
#include "python_api/router_object.hpp"

namespace vrelmox::py {

namespace {

using methods::clear;
using methods::kFlags;
using methods::process;
using methods::process_all;

// The core's periodic() is the time sync poll, the discovery poll and all queues;
// periodic_no_timesync() leaves the time sync poll out.
const PyMethodDef kMethods[] = {
    {"process_send_queue", process_all<RouterData, &Router::process_tx_queue>, METH_NOARGS,
     "process_send_queue($self)\n--\n\n"},
    {"process_received_queue", process_all<RouterData, &Router::process_rx_queue>, METH_NOARGS,
     "process_received_queue($self)\n--\n\n"},
    {"process_all_queues", process_all<RouterData, &Router::periodic>, METH_NOARGS,
     "process_all_queues($self)\n--\n\n"},
    {"clear_rx_queue", clear<RouterData, &Router::clear_rx_queue>, METH_NOARGS,
     "clear_rx_queue($self)\n--\n\n"},
    {"clear_tx_queue", clear<RouterData, &Router::clear_tx_queue>, METH_NOARGS,
     "clear_tx_queue($self)\n--\n\n"},
    {"clear_queues", clear<RouterData, &Router::clear_queues>, METH_NOARGS,
     "clear_queues($self)\n--\n\n"},
    {"process_tx_queue_with_timeout",
     as_method(process<RouterData, "process_tx_queue_with_timeout", &Router::process_tx_queue>),
     kFlags, "process_tx_queue_with_timeout($self, timeout_ms)\n--\n\n"},
    {"process_rx_queue_with_timeout",
     as_method(process<RouterData, "process_rx_queue_with_timeout", &Router::process_rx_queue>),
     kFlags, "process_rx_queue_with_timeout($self, timeout_ms)\n--\n\n"},
    {"process_all_queues_with_timeout",
     as_method(process<RouterData, "process_all_queues_with_timeout", &Router::periodic>), kFlags,
     "process_all_queues_with_timeout($self, timeout_ms)\n--\n\n"},
    {"periodic", as_method(process<RouterData, "periodic", &Router::periodic>), kFlags,
     "periodic($self, timeout_ms)\n--\n\n"},
    {"periodic_no_timesync",
     as_method(process<RouterData, "periodic_no_timesync", &Router::periodic_no_timesync>), kFlags,
     "periodic_no_timesync($self, timeout_ms)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> router_queue_methods() {
  return kMethods;
}

}  // namespace vrelmox::py
