#include "routing/route_choice.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace vrelmox {
namespace {

using Weights = InlineVector<std::uint64_t, 8>;
using RouteValues = std::map<std::pair<SourceSide, std::uint64_t>, std::uint32_t>;

void sort_ascending(RouteTargets& sides) {
  if (!std::is_sorted(sides.begin(), sides.end())) std::sort(sides.begin(), sides.end());
}

// The values of (src, side) for ascending `sides`, `absent` where the map has none: one walk
// through the source's entries instead of a lookup per side.
Weights values_for(const RouteValues& values, SourceSide src, const RouteTargets& sides,
                   std::uint64_t absent) {
  Weights out;
  auto it = values.lower_bound({src, sides[0]});
  for (std::uint64_t side : sides) {
    while (it != values.end() && it->first.first == src && it->first.second < side) ++it;
    const bool found = it != values.end() && it->first.first == src && it->first.second == side;
    out.push_back(found ? it->second : absent);
  }
  return out;
}

// The source's cursor value, advanced by one (wrapping); created at 0 by its first use.
std::uint64_t take_cursor(RouteTable& routes, SourceSide src) {
  return routes.selection_cursors[src]++;
}

// The side whose run of `weights` (walked in order) covers r; r is below their total.
std::uint64_t pick_by_weight(const RouteTargets& sides, const Weights& weights, std::uint64_t r) {
  for (std::size_t i = 0; i < sides.size(); ++i) {
    if (r < weights[i]) return sides[i];
    r -= weights[i];
  }
  return sides[sides.size() - 1];
}

RouteTargets choose_weighted(RouteTable& routes, SourceSide src, RouteTargets& sides) {
  sort_ascending(sides);
  const Weights weights = values_for(routes.route_weights, src, sides, 1);
  std::uint64_t total = 0;
  for (std::uint64_t weight : weights) total += weight;  // u32 weights: no overflow
  if (total == 0) return {};
  return {pick_by_weight(sides, weights, take_cursor(routes, src) % total)};
}

RouteTargets choose_failover(const RouteTable& routes, SourceSide src, RouteTargets& sides) {
  sort_ascending(sides);
  const Weights priorities = values_for(routes.route_priorities, src, sides, 0);
  std::size_t best = 0;
  for (std::size_t i = 1; i < sides.size(); ++i) {
    if (priorities[i] < priorities[best]) best = i;  // ties keep the lower side id
  }
  return {sides[best]};
}

RouteTargets choose_balanced(RouteTable& routes, SourceSide src, RouteTargets& sides,
                             std::uint64_t now_ms) {
  sort_ascending(sides);
  // One walk through the probes (keyed by side, as ascending as the candidates).
  RouteTargets unmeasured;
  Weights weights;
  std::uint64_t total = 0;  // wraps: weights may be as large as a probe's rates
  auto probe = routes.link_probes.lower_bound(sides[0]);
  for (std::uint64_t side : sides) {
    while (probe != routes.link_probes.end() && probe->first < side) ++probe;
    if (probe == routes.link_probes.end() || probe->first != side) {
      unmeasured.push_back(side);
    } else if (unmeasured.empty()) {
      weights.push_back(link_probe_effective_weight(probe->second, now_ms));
      total += weights[weights.size() - 1];
    }
  }
  // Sides never measured are tried in turn, one packet each, before any balancing.
  if (!unmeasured.empty()) {
    return {unmeasured[take_cursor(routes, src) % unmeasured.size()]};
  }
  if (total == 0) return {sides[0]};
  return {pick_by_weight(sides, weights, take_cursor(routes, src) % total)};
}

}  // namespace

RouteTargets choose_routes(RouteTable& routes, SourceSide src, RouteTargets candidates,
                           std::optional<std::uint64_t> balancing_now_ms) {
  if (candidates.size() < 2) return candidates;
  const auto mode = routes.route_modes.find(src);
  if (mode == routes.route_modes.end()) {
    if (!balancing_now_ms) return candidates;
    return choose_balanced(routes, src, candidates, *balancing_now_ms);
  }
  switch (static_cast<RouteSelectionMode>(mode->second)) {
    case RouteSelectionMode::Fanout:
      return candidates;
    case RouteSelectionMode::Weighted:
      return choose_weighted(routes, src, candidates);
    default:
      return choose_failover(routes, src, candidates);
  }
}

bool route_rank_compare(const RouteTable& routes, SourceSide src, std::uint64_t a,
                        std::uint64_t b) {
  const auto priority = [&](std::uint64_t side) -> std::uint32_t {
    const auto it = routes.route_priorities.find({src, side});
    return it == routes.route_priorities.end() ? 0 : it->second;
  };
  return std::pair(priority(a), a) < std::pair(priority(b), b);
}

}  // namespace vrelmox
