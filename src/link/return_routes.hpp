// Return routes: for each packet a node acknowledges end to end, the side it came in on, so that
// the acknowledgement travels back the way the packet came. Bounded by
// reliable_max_return_routes (at least 1), oldest first out. Run with the node's state lock held.
#pragma once

#include <cstdint>
#include <optional>

#include "link/link_tables.hpp"

namespace vrelmox {

// Records that the packet with `identity` came in on `side`: the identity becomes the newest
// and points at this side (a copy arriving on another side moves it there); the oldest
// identities leave while the table is full. The side its earlier copy came in on, when that is
// still recorded.
std::optional<std::uint64_t> record_return_route(ReturnRoutes& routes, std::uint64_t side,
                                                 std::uint64_t identity);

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
std::optional<std::uint64_t> return_route(const ReturnRoutes& routes, std::uint64_t identity);

}  // namespace vrelmox
