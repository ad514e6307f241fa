// What the Router asks of the neighbouring services: polls and scans, and the services' hooks
// in dispatch. Each locks the state for its table work only.
#include "config/registry.hpp"
#include "discovery/announce.hpp"
#include "router/router.hpp"

namespace vrelmox {

Status Router::handle_p2p_message(const Packet& /*packet*/) {
  // No port is bound before peer-to-peer messaging exists.
  return {};
}

Status Router::apply_network_variable(const Packet& /*packet*/, bool /*notify*/) {
  // No type is an enabled network variable before network variables exist.
  return {};
}

}  // namespace vrelmox
