// The Router's topology export: its own board, then the discovery mechanism's export over the
// locked tables.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "config/registry.hpp"
#include "router/router.hpp"

namespace vrelmox {

namespace {

// What the Router says of itself: its sender id, the endpoints its handlers serve and its time
// sync sources (itself, while it is its own time source). Endpoints above the wire's range are
// local to the process: they are never announced (no other node could name them, and a reader
// refuses a payload that lists one).
OwnBoard own_board_of(const RouterConfig& config, const SharedString& sender,
                      std::vector<std::string> timesync_sources) {
  OwnBoard own;
  own.sender_id = *sender;
  own.timesync_sources = std::move(timesync_sources);
  if (config.handlers) {
    for (const EndpointHandler& handler : *config.handlers) {
      if (handler.endpoint <= kMaxWireEndpointId) own.endpoints.push_back(handler.endpoint);
    }
  }
  return own;
}

}  // namespace

OwnBoard Router::own_board() {
  const std::uint64_t now = clock_->now_ms();
  const std::uint64_t now_ns = clock_->now_ns();
  const SharedString sender = sender_id();
  // The time sync lock is taken alone, before the state lock.
  return own_board_of(config_, sender, own_timesync_sources(*sender, now, now_ns));
}

TopologySnapshot Router::export_topology() {
  const std::uint64_t now = clock_->now_ms();
  const OwnBoard own = own_board();
  auto state = state_.lock();
  return export_node_topology(*state, own, now).snapshot;
}

}  // namespace vrelmox
