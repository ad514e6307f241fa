// Return routes: for each packet a node acknowledges end to end, the side it came in on, so that
// the acknowledgement travels back the way the packet came. Bounded by
// reliable_max_return_routes (at least 1), oldest first out. Run with the node's state lock held.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "config/tuning.hpp"
#include "link/link_tables.hpp"

namespace vrelmox {

// record_return_route for an identity recorded already (`earlier`: its side), or with identities
// a removed side took still in the order: the identity leaves the order (the stale ones with it)
// before the oldest routes make room and it goes in as the newest. `limit`: the table's bound.
std::optional<std::uint64_t> record_return_route_again(ReturnRoutes& routes, std::uint64_t side,
                                                       std::uint64_t identity, std::uint64_t limit,
                                                       std::optional<std::uint64_t> earlier);

// Records that the packet with `identity` came in on `side`: the identity becomes the newest
// and points at this side (a copy arriving on another side moves it there); the oldest
// identities leave while the table is full. The side its earlier copy came in on, when that is
// still recorded. Inline: every packet that may be acknowledged passes here, nearly always new,
// and its answer is read at once (returned from a call, it would go through memory).
[[gnu::always_inline]] inline std::optional<std::uint64_t> record_return_route(
    ReturnRoutes& routes, std::uint64_t side, std::uint64_t identity) {
  const std::uint64_t limit =
      std::max<std::uint64_t>(runtime_tuning::reliable_max_return_routes(), 1);
  ReturnRouteMap::Spot spot;
  if (const std::uint64_t* found = routes.routes.find(identity, spot)) [[unlikely]] {
    return record_return_route_again(routes, side, identity, limit, *found);
  }
  if (routes.stale) [[unlikely]] {
    return record_return_route_again(routes, side, identity, limit, std::nullopt);
  }
  // A new identity with nothing stale: the oldest routes leave while the table is full, and the
  // identity goes in where its probe ended, as the newest.
  for (std::size_t length = routes.order.size(); length >= limit; --length) {
    routes.routes.erase(routes.order.front(), spot);
    routes.order.pop_front();
  }
  routes.order.push_back(identity);
  routes.routes.insert(identity, side, spot);
  return std::nullopt;
}

// Asks the processor for what recording `identity` reads of the table (its slot, and the slot of
// the oldest identity, which leaves when the table is full), ahead of the record. Always
// inlined, as ReturnRouteMap::prefetch is.
[[gnu::always_inline]] inline void prefetch_return_route(const ReturnRoutes& routes,
                                                         std::uint64_t identity) {
  routes.routes.prefetch(identity);
  if (!routes.order.empty()) routes.routes.prefetch(routes.order.front());
}

// Points the recorded route of `identity`, when there is one, at `side`.
void point_return_route(ReturnRoutes& routes, std::uint64_t identity, std::uint64_t side);

// Whether a copy of a packet that names its nodes, come in on `side` while its earlier copy came
// in on `earlier` (the answer of record_return_route), travels on again: its origin sends it
// again, the way the first copy came, for a node that has not acknowledged it. A copy that came
// in on another side went round a cycle and ends here. When the earlier copy's side is no longer
// recorded (the bounded table moved past it under load) the copy is taken for its origin's: on a
// node where cycles meet, which holds the sides of what it passed on for longer (judge_copy), a
// copy that keeps going round ends.
inline bool sent_again_by_origin(std::optional<std::uint64_t> earlier, std::uint64_t side) {
  return !earlier || *earlier == side;
}

// The side the packet with `identity` last came in on, when it is still recorded.
inline std::optional<std::uint64_t> return_route(const ReturnRoutes& routes,
                                                 std::uint64_t identity) {
  const std::uint64_t* found = routes.routes.find(identity);
  if (!found) return std::nullopt;
  return *found;
}

}  // namespace vrelmox
