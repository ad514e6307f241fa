/*
 * Decides which sides a packet may leave on and keeps the per-side link measurements that hold
 * back time sync packets and weigh balancing. The permission walks build one RoutePermission for a
 * source and type, then ask it about each slot in ascending order. Measurements enter through
 * apply_link_probe_sample, which updates a side's LinkProbe; the slow-link test and the usage,
 * headroom and weight functions read it later. The time sync hold-off depends on that slow-link
 * test. Clock values and rates are passed in, so nothing here reads a clock.
 */
#include "routing/route_table.hpp"

#include <algorithm>
#include <limits>
#include <vector>
#include <utility>

#include "config/registry.hpp"
#include "config/saturating.hpp"

namespace vrelmox {
namespace {

constexpr std::uint64_t kSlowSampleWindowMs = 120000;
constexpr std::uint64_t kSlowRateMaxBps = 512;
constexpr std::uint64_t kTimesyncHoldoffMs = 30000;
constexpr std::uint64_t kUsageWindowMs = 1000;

// a * b / c with the product formed without overflow, saturating the quotient.
__extension__ typedef unsigned __int128 Wide;

// The divisor must not be zero; the callers pass a constant 1000 as b and an elapsed time raised
// to at least 1 as c. When the product overflows 64 bits, the 128-bit path still gives the exact
// quotient: 2^63 * 1000 / 2000 yields 2^62.
std::uint64_t mul_div_saturating(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t product;
  // A divisor of 1 (a sample or window shorter than a millisecond, the usual case) skips the
  // division.
  if (!__builtin_mul_overflow(a, b, &product)) return c == 1 ? product : product / c;
  const Wide q = static_cast<Wide>(a) * b / c;
  return q > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(q);
}

// Erases while walking: erase returns the iterator after the removed entry, so the loop advances
// by itself only when it keeps an entry.
template <class Map, class Pred>
void erase_if_key(Map& map, Pred pred) {
  for (auto it = map.begin(); it != map.end();) {
    if (pred(it->first)) {
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

bool has_plain_routes(const RouteTable& routes, SourceSide src) {
  // Keys order by source first and 0 is the lowest side id, so the entry found here belongs to the
  // source if any entry does. The end test must come before the key is read.
  const auto first = routes.route_overrides.lower_bound({src, 0});
  return first != routes.route_overrides.end() && first->first.first == src;
}

bool has_typed_routes_listed(const RouteTable& routes, SourceSide src, std::uint32_t type) {
  // The same probe with the type as the second key part: the first entry at or after (src, type,
  // 0) either matches both or there is none.
  const auto first = routes.typed_route_overrides.lower_bound({src, type, 0});
  return first != routes.typed_route_overrides.end() && std::get<0>(first->first) == src &&
         std::get<1>(first->first) == type;
}

bool has_route_overrides(const RouteTable& routes, SourceSide src, std::uint32_t type) {
  return has_plain_routes(routes, src) || has_typed_routes(routes, src, type);
}

RouteTargets flood_targets(const SideTable& sides, const RouteTable& routes, SourceSide src,
                           std::uint32_t type, bool link_local_only, ReturnRoutePolicy policy) {
  const RoutePermission permission(sides, routes, src, type, policy);
  RouteTargets targets;
  // Side ids are slot numbers, so the walk covers empty slots too; permission refuses those
  // because their lookup finds no side.
  for (std::uint64_t side = 0; side < sides.size(); ++side) {
    if (link_local_only) {
      const NodeSide* record = sides.find(side);
      if (!record || !record->link_local_enabled) continue;
    }
    if (permission.allows(side)) targets.push_back(side);
  }
  return targets;
}

bool has_route_target_walked(const SideTable& sides, const RouteTable& routes, SourceSide src,
                             std::uint32_t type, ReturnRoutePolicy policy) {
  const RoutePermission permission(sides, routes, src, type, policy);
  for (std::uint64_t side = 0; side < sides.size(); ++side) {
    // Stops at the first permitted side, so the cost is a full walk only when there is none.
    if (permission.allows(side)) return true;
  }
  return false;
}

std::optional<std::uint64_t> forward_side_filter(const SideTable& sides, const RouteTable& routes,
                                                 SourceSide src, std::uint32_t type,
                                                 std::optional<std::uint64_t> side,
                                                 ReturnRoutePolicy policy) {
  if (side && route_allowed(sides, routes, src, type, *side, policy)) return side;
  return std::nullopt;
}

bool all_endpoints_link_local(std::span<const std::uint32_t> endpoints) {
  // Needed because all_of is true for an empty list, which would make a packet without endpoints
  // count as link-local.
  if (endpoints.empty()) return false;
  // Target selection asks for every packet, mostly about the same few lists: the last answer
  // is kept per thread while the registry does not change. Its change count is read before
  // the tables, so a change racing with the read can only make the memo look older than it is.
  struct Memo {
    bool valid = false;
    std::uint64_t generation = 0;
    std::vector<std::uint32_t> endpoints;
    bool answer = false;
  };
  thread_local Memo memo;
  const SchemaRegistry& registry = SchemaRegistry::global();
  const std::uint64_t generation = registry.generation();
  // The comparison is by position: the same ids in another order miss the memo and are looked up
  // again, which costs time but gives the same answer.
  if (memo.valid && memo.generation == generation &&
      std::ranges::equal(memo.endpoints, endpoints)) {
    return memo.answer;
  }
  // One lock for the whole list, nothing copied.
  const bool answer = registry.with_tables([&](const SchemaTables& tables) {
    return std::all_of(endpoints.begin(), endpoints.end(), [&](std::uint32_t endpoint) {
      const EndpointInfo* info = tables.endpoint(endpoint);
      return info && info->link_local_only;
    });
  });
  memo.valid = true;
  memo.generation = generation;
  memo.endpoints.assign(endpoints.begin(), endpoints.end());
  memo.answer = answer;
  return answer;
}

// A zero sample time means no slow sample was ever recorded, and a zero estimate means nothing was
// measured, so neither makes a probe slow. The window includes its end: a slow sample at 10000
// keeps the link slow up to and including 130000, however fast later samples are. A clock reading
// before the sample gives an age of 0.
bool link_probe_is_slow(const LinkProbe& probe, std::uint64_t now_ms) {
  if (probe.last_slow_sample_ms != 0 &&
      saturating_sub(now_ms, probe.last_slow_sample_ms) <= kSlowSampleWindowMs) {
    return true;
  }
  return probe.estimated_capacity_bps >= 1 && probe.estimated_capacity_bps <= kSlowRateMaxBps;
}

bool timesync_forward_allowed(RouteTable& routes, std::uint64_t side, std::uint32_t type,
                              std::uint64_t now_ms) {
  if (!is_timesync_type(type)) return true;
  const auto probe = routes.link_probes.find(side);
  if (probe == routes.link_probes.end() || !link_probe_is_slow(probe->second, now_ms)) {
    // Forgetting the hold-off once the side is no longer slow lets the first time sync packet pass
    // at once if it turns slow again.
    routes.timesync_holdoff.erase(side);
    return true;
  }
  // A side without an entry gets one holding 0, so its first packet passes. Passing at 5000 sets
  // the entry to 35000; a packet at 34999 is refused and leaves the entry unchanged, and one at
  // 35000 passes.
  std::uint64_t& next_allowed = routes.timesync_holdoff[side];
  if (now_ms < next_allowed) return false;
  next_allowed = saturating_add(now_ms, kTimesyncHoldoffMs);
  return true;
}

void filter_timesync_sides(RouteTable& routes, std::uint32_t type, std::uint64_t now_ms,
                           RouteTargets& sides) {
  // A positive answer starts a hold-off, so each listed side is asked exactly once and the result
  // is collected apart from the list being read.
  RouteTargets admitted;
  for (std::uint64_t side : sides) {
    if (timesync_forward_allowed(routes, side, type, now_ms)) admitted.push_back(side);
  }
  sides = std::move(admitted);
}

std::uint64_t link_probe_usage(const LinkProbe& probe, std::uint64_t now_ms) {
  // A start of 0 marks a probe whose usage window was never opened.
  if (probe.usage_window_start_ms == 0) return 0;
  const std::uint64_t elapsed = saturating_sub(now_ms, probe.usage_window_start_ms);
  // The window's bytes are scaled to a second: 500 bytes over 250 ms read as 2000. The usage falls
  // as the clock advances without new samples, and an age of 0 counts as 1 ms to avoid dividing by
  // zero.
  return mul_div_saturating(probe.usage_window_bytes, 1000, std::max<std::uint64_t>(elapsed, 1));
}

std::uint64_t link_probe_capacity(const LinkProbe& probe) {
  return std::max({probe.estimated_capacity_bps, probe.peak_capacity_bps, std::uint64_t{1}});
}

std::uint64_t link_probe_headroom(const LinkProbe& probe, std::uint64_t now_ms) {
  return saturating_sub(link_probe_capacity(probe), link_probe_usage(probe, now_ms));
}

// The floor of 1 keeps a fully used side in the rotation: capacity 1000 with usage 1500 leaves
// headroom 0 but weight 1.
std::uint64_t link_probe_effective_weight(const LinkProbe& probe, std::uint64_t now_ms) {
  return std::max<std::uint64_t>(link_probe_headroom(probe, now_ms), 1);
}

std::uint64_t link_probe_rate(std::uint64_t bytes, std::uint64_t start_ms, std::uint64_t end_ms) {
  // An end at or before the start counts as 1 ms, so the divisor is never zero.
  return mul_div_saturating(bytes, 1000,
                            std::max<std::uint64_t>(saturating_sub(end_ms, start_ms), 1));
}

namespace {

// The peak usage once the window's usage (link_probe_usage) is counted: the usage when it exceeds
// the peak, else the peak. The usage is divided out only when it may exceed it: a window whose
// bytes x 1000 stay below (peak + 1) x its length reads at most the peak, and the comparison of
// two products, when neither overflows, costs less than the division.
std::uint64_t peak_usage_after(const LinkProbe& probe, std::uint64_t now_ms) {
  const std::uint64_t peak = probe.peak_usage_bps;
  if (probe.usage_window_start_ms == 0) return peak;  // no window: the usage reads 0
  const std::uint64_t elapsed =
      std::max<std::uint64_t>(saturating_sub(now_ms, probe.usage_window_start_ms), 1);
  std::uint64_t scaled = 0;
  std::uint64_t bound = 0;
  // The first test keeps peak + 1 from wrapping to 0. With peak 1000 and a 500 ms window, 200
  // bytes compare 200000 with 500500 and keep the peak; 600 bytes give 600000, so the division
  // runs and returns 1200.
  if (peak != std::numeric_limits<std::uint64_t>::max() &&
      !__builtin_mul_overflow(probe.usage_window_bytes, std::uint64_t{1000}, &scaled) &&
      !__builtin_mul_overflow(peak + 1, elapsed, &bound) && scaled < bound) {
    return peak;
  }
  return std::max(peak, link_probe_usage(probe, now_ms));
}

}  // namespace

void apply_link_probe_sample(RouteTable& routes, std::uint64_t side, std::uint64_t bytes,
                             std::uint64_t rate, std::uint64_t end_ms) {
  // Indexing creates a zeroed probe on the side's first sample.
  LinkProbe& probe = routes.link_probes[side];
  std::uint64_t& estimate = probe.estimated_capacity_bps;
  // Zero stands for no estimate yet, so the first rate is taken whole. After that the estimate
  // rises quickly and falls slowly: from 800, a rate of 1600 gives (3*800 + 5*1600) / 8 = 1300,
  // and a following rate of 500 gives (7*1300 + 500) / 8 = 1200.
  if (estimate == 0) {
    estimate = rate;
  } else if (rate >= estimate) {
    estimate = saturating_add(saturating_mul<std::uint64_t>(3, estimate),
                              saturating_mul<std::uint64_t>(5, rate)) /
               8;
  } else {
    estimate = saturating_add(saturating_mul<std::uint64_t>(7, estimate), rate) / 8;
  }
  probe.peak_capacity_bps = std::max(probe.peak_capacity_bps, rate);
  probe.last_observed_ms = end_ms;
  // A rate of 0 does not mark the link as slow.
  if (rate >= 1 && rate <= kSlowRateMaxBps) probe.last_slow_sample_ms = end_ms;
  probe.sample_count = saturating_add<std::uint64_t>(probe.sample_count, 1);
  const std::uint64_t elapsed = saturating_sub(end_ms, probe.usage_window_start_ms);
  // Samples ending up to 1000 ms after the window's start add to it; one at 1001 ms opens a new
  // window holding only its own bytes.
  if (probe.usage_window_start_ms == 0 || elapsed > kUsageWindowMs) {
    probe.usage_window_start_ms = end_ms;
    probe.usage_window_bytes = bytes;
  } else {
    probe.usage_window_bytes = saturating_add(probe.usage_window_bytes, bytes);
  }
  // Must follow the window update, since it reads the start and byte count just stored.
  probe.peak_usage_bps = peak_usage_after(probe, end_ms);
}

void purge_side(RouteTable& routes, std::uint64_t side) {
  // Both key shapes begin with the source and end with the destination side, so one predicate
  // serves pairs and triples by taking the first and last parts. An absent source never equals a
  // side, so its entries go only when they lead to the removed side.
  const auto touches = [side](const auto& key) {
    return std::get<0>(key) == SourceSide(side) ||
           std::get<std::tuple_size_v<std::decay_t<decltype(key)>> - 1>(key) == side;
  };
  erase_if_key(routes.route_overrides, touches);
  erase_if_key(routes.typed_route_overrides, touches);
  erase_if_key(routes.route_weights, touches);
  erase_if_key(routes.route_priorities, touches);
  routes.route_modes.erase(SourceSide(side));
  routes.selection_cursors.erase(SourceSide(side));
  routes.link_probes.erase(side);
  routes.timesync_holdoff.erase(side);
}

}  // namespace vrelmox
