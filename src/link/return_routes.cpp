/*
 * Re-records and redirects return routes, keeping the order ring and the map in step.
 */
#include "link/return_routes.hpp"

namespace vrelmox {

std::optional<std::uint64_t> record_return_route_again(ReturnRoutes& routes, std::uint64_t side,
                                                       std::uint64_t identity, std::uint64_t limit,
                                                       std::optional<std::uint64_t> earlier) {
  if (routes.stale) {
    routes.order.erase_if([&](std::uint64_t key) {
      return key == identity || !routes.routes.contains(key);
    });
    routes.stale = false;
  } else {
    routes.order.erase(identity);
  }
  // With limit 3 and order A, B, C, recording A again leaves B, C here, so nothing is evicted.
  for (std::size_t length = routes.order.size(); length >= limit; --length) {
    routes.routes.erase(routes.order.front());
    routes.order.pop_front();
  }
  routes.order.push_back(identity);
  routes.routes[identity] = side;
  return earlier;
}

void point_return_route(ReturnRoutes& routes, std::uint64_t identity, std::uint64_t side) {
  // Without the check, operator[] would add an identity the order does not list, so eviction would
  // miss it.
  if (routes.routes.contains(identity)) routes.routes[identity] = side;
}

}  // namespace vrelmox
