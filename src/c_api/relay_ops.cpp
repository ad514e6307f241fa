// Operations of a running C Relay: its sender id with the discovery calls
// (vrel_relay_set_sender_id, _poll_discovery, _announce_discovery, _announce_leave), the exports
// (vrel_relay_export_topology, _export_runtime_stats, _export_memory_layout and
// _export_client_stats, each with its _len twin), what its sides received, and the queues
// and their processing (vrel_relay_clear_queues, _process_rx_queue, _process_tx_queue,
// _process_all_queues, each with its _with_timeout twin, and _periodic).
#include "c_api/node_calls.hpp"
#include "c_api/node_exports.hpp"
#include "c_api/relay_handle.hpp"

using namespace vrelmox;
using namespace vrelmox::capi;

extern "C" {

// ---- identity, discovery and the exports ------------------------------------------------

VRELMOX_NODE_DISCOVERY_FUNCTIONS(relay, RelayHandle)
VRELMOX_NODE_TOPOLOGY_FUNCTIONS(relay, RelayHandle)
VRELMOX_NODE_STATS_FUNCTIONS(relay, RelayHandle)

// ---- receive: both only queue ------------------------------------------------------------------

VREL_API int32_t vrel_relay_rx_packed_from_side(RelayHandle h, uint32_t side_id,
                                                const uint8_t* bytes, size_t len) {
  return with_received(h, bytes, len, [&](Relay& relay, Bytes data) {
    return relay.rx_packed_from_side(side_id, data);
  });
}

VREL_API int32_t vrel_relay_rx_packet_from_side(RelayHandle h, uint32_t side_id,
                                                const PacketView* view) {
  return with_view(h, view, [&](Relay& relay, const Packet& packet) {
    return relay.rx_packet_from_side(side_id, packet);
  });
}

// ---- queues and processing ----------------------------------------------------------------------

// vrel_relay_clear_queues and the processing calls.
VRELMOX_NODE_PROCESS_FUNCTIONS(relay, RelayHandle, process_all_queues)

}  // extern "C"
