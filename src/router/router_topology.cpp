// The Router's topology export: its own board, then the discovery mechanism's export over the
// locked tables.
#include <algorithm>

#include "router/router.hpp"

namespace vrelmox {

namespace {

// What the Router says of itself: its sender id and the endpoints its handlers serve. Its time
// sync sources stay empty while the network time service elects none (a node lists itself there
// only while it is its own time source).
OwnBoard own_board(const RouterConfig& config, const SharedString& sender) {
  OwnBoard own;
  own.sender_id = *sender;
  if (config.handlers) {
    for (const EndpointHandler& handler : *config.handlers)
      own.endpoints.push_back(handler.endpoint);
  }
  return own;
}

}  // namespace

TopologySnapshot Router::export_topology() {
  const std::uint64_t now = clock_->now_ms();
  auto state = state_.lock();
  const OwnBoard own = own_board(config_, sender_id());
  return export_node_topology(*state, own, now).snapshot;
}

}  // namespace vrelmox
