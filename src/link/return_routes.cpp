#include "link/return_routes.hpp"

#include <algorithm>
#include <utility>

#include "config/tuning.hpp"

namespace vrelmox {

std::optional<std::uint64_t> record_return_route(ReturnRoutes& routes, std::uint64_t side,
                                                 std::uint64_t identity) {
  const std::uint64_t limit =
      std::max<std::uint64_t>(runtime_tuning::reliable_max_return_routes(), 1);
  std::optional<std::uint64_t> earlier;
  if (const std::uint64_t* found = routes.routes.find(identity)) earlier = *found;
  // The identity recorded now moves to the newest end; identities whose routes a removed side
  // took are swept out in the same pass. A new identity with nothing stale costs no pass.
  if (routes.stale) {
    std::erase_if(routes.order, [&](std::uint64_t key) {
      return key == identity || !routes.routes.contains(key);
    });
    routes.stale = false;
  } else if (earlier) {
    if (auto at = std::find(routes.order.begin(), routes.order.end(), identity);
        at != routes.order.end()) {
      routes.order.erase(at);
    }
  }
  // The oldest routes leave while the table is full (the identity itself is out of the order).
  // The order's length is worked out once: a deque's takes a few steps of arithmetic.
  for (std::size_t length = routes.order.size(); length != 0 && length >= limit; --length) {
    routes.routes.erase(routes.order.front());
    routes.order.pop_front();
  }
  routes.order.push_back(identity);
  routes.routes[identity] = side;
  return earlier;
}

void point_return_route(ReturnRoutes& routes, std::uint64_t identity, std::uint64_t side) {
  if (routes.routes.contains(identity)) routes.routes[identity] = side;
}

std::optional<std::uint64_t> return_route(const ReturnRoutes& routes, std::uint64_t identity) {
  const std::uint64_t* found = routes.routes.find(identity);
  if (!found) return std::nullopt;
  return *found;
}

}  // namespace vrelmox
