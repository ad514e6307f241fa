#include "link/return_routes.hpp"

#include <algorithm>
#include <utility>

#include "config/tuning.hpp"

namespace vrelmox {

std::optional<std::uint64_t> record_return_route(ReturnRoutes& routes, std::uint64_t side,
                                                 std::uint64_t identity) {
  const std::uint64_t limit =
      std::max<std::uint64_t>(runtime_tuning::reliable_max_return_routes(), 1);
  auto found = routes.routes.find(identity);
  std::optional<std::uint64_t> earlier;
  if (found != routes.routes.end()) earlier = found->second;
  // The identity recorded now moves to the newest end; identities whose routes a removed side
  // took are swept out in the same pass. A new identity with nothing stale costs no pass.
  if (routes.stale) {
    std::erase_if(routes.order, [&](std::uint64_t key) {
      return key == identity || !routes.routes.contains(key);
    });
    routes.stale = false;
  } else if (found != routes.routes.end()) {
    if (auto at = std::find(routes.order.begin(), routes.order.end(), identity);
        at != routes.order.end()) {
      routes.order.erase(at);
    }
  }
  // The oldest route's node is reused for the new one: a full table records without allocating.
  ReturnRoutes::Map::node_type reused;
  while (!routes.order.empty() && routes.order.size() >= limit) {
    auto node = routes.routes.extract(routes.order.front());
    if (node) reused = std::move(node);
    routes.order.pop_front();
  }
  routes.order.push_back(identity);
  if (found != routes.routes.end()) {
    found->second = side;  // still there: only other identities left
  } else if (reused) {
    reused.key() = identity;
    reused.mapped() = side;
    routes.routes.insert(std::move(reused));
  } else {
    routes.routes.emplace(identity, side);
  }
  return earlier;
}

std::optional<std::uint64_t> return_route(const ReturnRoutes& routes, std::uint64_t identity) {
  const auto found = routes.routes.find(identity);
  if (found == routes.routes.end()) return std::nullopt;
  return found->second;
}

}  // namespace vrelmox
