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

// The side the packet with `identity` last came in on, when it is still recorded.
std::optional<std::uint64_t> return_route(const ReturnRoutes& routes, std::uint64_t identity);

}  // namespace vrelmox
