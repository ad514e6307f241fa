// Route choice: how the candidate sides of one packet are narrowed by its source side's selection
// mode (Fanout, Weighted, Failover) or, for a source without a mode, by adaptive balancing over
// the sides' link probes. Shared by both node kinds; runs with the node's state lock held.
#pragma once

#include <cstdint>
#include <optional>

#include "routing/route_table.hpp"

namespace vrelmox {

// Narrows `candidates` (each already allowed by route permission) for a packet from `src`:
// - fewer than two candidates: returned as they are, in every mode;
// - Fanout: all of them, in the caller's order;
// - Weighted: one, by weighted round robin over the route weights (1 for a route without one)
//   in ascending side order; none when every weight is 0;
// - Failover (and any other code): the one with the lowest (route priority, side id);
// - no mode: all of them, unless `balancing_now_ms` carries a clock reading, which allows
//   adaptive balancing: sides without a link probe are tried in turn, one packet each, and once
//   every candidate is measured one side is picked by weighted round robin over the probes'
//   effective weights at that time.
// Weighted, probing and balancing advance the source's one selection cursor. The clock reading
// is taken by the caller before the lock, since a node's clock may be host code.
RouteTargets choose_routes(RouteTable& routes, SourceSide src, RouteTargets candidates,
                           std::optional<std::uint64_t> balancing_now_ms);

// The Failover order: true when side `a` comes before side `b` for `src` (lower route priority,
// 0 for a route without one; then lower side id).
bool route_rank_compare(const RouteTable& routes, SourceSide src, std::uint64_t a, std::uint64_t b);

}  // namespace vrelmox
