// Routing state of a node and the rules that read it: route permission, the slow-link hold-off
// of time sync packets, link probe samples, and the choice of target sides. Every function runs
// with the node's state lock held by the caller.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "config/inline_vector.hpp"
#include "config/registry.hpp"
#include "link/side_table.hpp"

namespace vrelmox {

// The side a packet came in on; absent for packets the node originates itself. Absent orders
// before every side id.
using SourceSide = std::optional<std::uint64_t>;

enum class RouteSelectionMode : std::uint32_t { Fanout = 0, Weighted = 1, Failover = 2 };

// Throughput measurements of one side; rates in bytes per second, times in clock ms.
struct LinkProbe {
  std::uint64_t estimated_capacity_bps = 0;
  std::uint64_t peak_capacity_bps = 0;
  std::uint64_t last_observed_ms = 0;
  std::uint64_t last_slow_sample_ms = 0;
  std::uint64_t sample_count = 0;
  std::uint64_t usage_window_start_ms = 0;
  std::uint64_t usage_window_bytes = 0;
  std::uint64_t peak_usage_bps = 0;
};

struct RouteTable {
  std::map<std::pair<SourceSide, std::uint64_t>, bool> route_overrides;
  std::map<std::tuple<SourceSide, std::uint32_t, std::uint64_t>, bool> typed_route_overrides;
  std::map<std::pair<SourceSide, std::uint64_t>, std::uint32_t> route_weights;
  std::map<std::pair<SourceSide, std::uint64_t>, std::uint32_t> route_priorities;
  // Selection mode codes as the host gave them (RouteSelectionMode values).
  std::map<SourceSide, std::uint32_t> route_modes;
  std::map<SourceSide, std::uint64_t> selection_cursors;
  std::map<std::uint64_t, LinkProbe> link_probes;
  // Side -> clock ms before which no further time sync packet may leave on that slow side.
  std::map<std::uint64_t, std::uint64_t> timesync_holdoff;
  // Counts the changes of what route permission reads (routes, sides added or removed, side
  // switches), so a decision derived from it knows when to look again.
  std::uint64_t changes = 0;
};

// How a node treats a packet that would leave on the side it came in on.
enum class ReturnRoutePolicy : std::uint8_t {
  OverrideMayReturn,  // Router: an explicit true route override lets it go back
  NeverReturn,        // Relay: never
};

// The rule of a node kind (queue/node_kind.hpp).
template <class Kind>
constexpr ReturnRoutePolicy return_route_policy() {
  return Kind::kOverrideMayReturn ? ReturnRoutePolicy::OverrideMayReturn
                                  : ReturnRoutePolicy::NeverReturn;
}

// Route permission of packets of one type from one source, for asking about one destination or
// many: what depends on the source alone (its side, whether any override is keyed by it or by it
// and the type) is read once here, so a destination costs a side lookup, and a map lookup only
// where an override may apply. Lives within one hold of the node's state lock.
class RoutePermission {
 public:
  RoutePermission(const SideTable& sides, const RouteTable& routes, SourceSide src,
                  std::uint32_t type, ReturnRoutePolicy policy);

  // May the packet leave on `dst`? Both sides must exist, the source with its ingress on and the
  // destination with its egress on; then the plain override of (src, dst), the no-return rule,
  // and the typed overrides of (src, type) decide.
  bool allows(std::uint64_t dst) const;

 private:
  const SideTable& sides_;
  const RouteTable& routes_;
  SourceSide src_;
  std::uint32_t type_;
  ReturnRoutePolicy policy_;
  bool source_open_ = false;     // no source, or a present one with its ingress on
  bool plain_overrides_ = false;  // some plain override is keyed by the source
  bool typed_ = false;            // some typed override of (src, type): an allow-list
};

// Any plain route override keyed by `src` (true or false).
bool has_plain_routes(const RouteTable& routes, SourceSide src);
// Any typed override of (src, type) (which makes the type an allow-list for that source). Most
// nodes set no override at all: an empty table answers without a lookup.
bool has_typed_routes_listed(const RouteTable& routes, SourceSide src, std::uint32_t type);
inline bool has_typed_routes(const RouteTable& routes, SourceSide src, std::uint32_t type) {
  return !routes.typed_route_overrides.empty() && has_typed_routes_listed(routes, src, type);
}

// Inline, as allows() is: every packet sent, received or forwarded asks for a permission, and
// without overrides it costs a side lookup or two.
inline RoutePermission::RoutePermission(const SideTable& sides, const RouteTable& routes,
                                        SourceSide src, std::uint32_t type,
                                        ReturnRoutePolicy policy)
    : sides_(sides), routes_(routes), type_(type), policy_(policy) {
  // The source is set from its value: a copy of the whole argument, written to the stack and read
  // back as one 16-byte value, waits for the two writes.
  if (src) {
    src_.emplace(*src);
    const NodeSide* in = sides.find(*src);
    if (!in || !in->ingress_enabled) return;
  }
  source_open_ = true;
  plain_overrides_ = !routes.route_overrides.empty() && has_plain_routes(routes, src);
  typed_ = has_typed_routes(routes, src, type);
}

// Inline: floods and target searches ask it for every side.
inline bool RoutePermission::allows(std::uint64_t dst) const {
  if (!source_open_) return false;
  const NodeSide* out = sides_.find(dst);
  if (!out || !out->egress_enabled) return false;
  const bool back = src_ && *src_ == dst;
  if (back && policy_ == ReturnRoutePolicy::NeverReturn) return false;
  bool licensed = false;
  if (plain_overrides_) {
    if (auto it = routes_.route_overrides.find({src_, dst}); it != routes_.route_overrides.end()) {
      if (!it->second) return false;
      licensed = true;
    }
  }
  if (!licensed && back) return false;
  // Any typed entry for (src, type) turns the type into an allow-list of its true entries.
  if (typed_) {
    const auto exact = routes_.typed_route_overrides.find({src_, type_, dst});
    return exact != routes_.typed_route_overrides.end() && exact->second;
  }
  return true;
}

// May a packet of `type` from `src` leave on `dst`? (RoutePermission::allows.)
inline bool route_allowed(const SideTable& sides, const RouteTable& routes, SourceSide src,
                          std::uint32_t type, std::uint64_t dst,
                          ReturnRoutePolicy policy = ReturnRoutePolicy::OverrideMayReturn) {
  return RoutePermission(sides, routes, src, type, policy).allows(dst);
}

// Any plain route override keyed by `src` (true or false), or any typed override of (src, type).
bool has_route_overrides(const RouteTable& routes, SourceSide src, std::uint32_t type);

// The sides one packet goes to; a few, nearly always.
using RouteTargets = InlineVector<std::uint64_t, 8>;

// Every side a packet of `type` from `src` may leave on, ascending: each occupied slot that
// route permission allows and, with `link_local_only`, whose link-local flag is on.
RouteTargets flood_targets(const SideTable& sides, const RouteTable& routes, SourceSide src,
                           std::uint32_t type, bool link_local_only,
                           ReturnRoutePolicy policy = ReturnRoutePolicy::OverrideMayReturn);
// has_route_target past its first answer: the sides walked.
bool has_route_target_walked(const SideTable& sides, const RouteTable& routes, SourceSide src,
                             std::uint32_t type, ReturnRoutePolicy policy);
// Whether flood_targets (without link_local_only) gives any side, without building the list.
// Inline for its first answer: every user packet from a side asks.
inline bool has_route_target(const SideTable& sides, const RouteTable& routes, SourceSide src,
                             std::uint32_t type,
                             ReturnRoutePolicy policy = ReturnRoutePolicy::OverrideMayReturn) {
  // A packet from a side of a node with that one side (a leaf, as most receivers are) could only
  // go back, which a plain override alone licenses: without any, it has no target.
  if (src && sides.count() <= 1 && routes.route_overrides.empty()) return false;
  return has_route_target_walked(sides, routes, src, type, policy);
}
// A recorded return-route side, kept when it is present and route permission allows it for
// (src, type).
std::optional<std::uint64_t> forward_side_filter(
    const SideTable& sides, const RouteTable& routes, SourceSide src, std::uint32_t type,
    std::optional<std::uint64_t> side,
    ReturnRoutePolicy policy = ReturnRoutePolicy::OverrideMayReturn);
// True when the list is non-empty and every endpoint is registered as link-local (an
// unregistered endpoint is not).
bool all_endpoints_link_local(std::span<const std::uint32_t> endpoints);

// True when a time sync packet (types 4 to 6) may leave on `side` now; on a slow side at most one
// passes per 30000 ms, and a true answer starts the next hold-off. Other types always pass.
bool timesync_forward_allowed(RouteTable& routes, std::uint64_t side, std::uint32_t type,
                              std::uint64_t now_ms);
// Keeps, in order, the sides timesync_forward_allowed admits (asking for each of them).
void filter_timesync_sides(RouteTable& routes, std::uint32_t type, std::uint64_t now_ms,
                           RouteTargets& sides);
// The same for a packet of any type: other types than time sync pass whole. Inline: selection
// asks for every packet.
inline void timesync_filter_targets(RouteTable& routes, std::uint32_t type, std::uint64_t now_ms,
                                    RouteTargets& sides) {
  if (is_timesync_type(type)) filter_timesync_sides(routes, type, now_ms, sides);
}

// A probe is slow when its last slow sample is at most 120000 ms old or its estimate is 1..512.
bool link_probe_is_slow(const LinkProbe& probe, std::uint64_t now_ms);
// Current usage of a probe's window in bytes per second.
std::uint64_t link_probe_usage(const LinkProbe& probe, std::uint64_t now_ms);
// The larger of the estimate and the peak, at least 1.
std::uint64_t link_probe_capacity(const LinkProbe& probe);
// Capacity less current usage, 0 when usage exceeds it.
std::uint64_t link_probe_headroom(const LinkProbe& probe, std::uint64_t now_ms);
// The weight adaptive balancing gives the side: its headroom, at least 1.
std::uint64_t link_probe_effective_weight(const LinkProbe& probe, std::uint64_t now_ms);
// bytes * 1000 / max(end - start, 1), saturating; computed before the lock is taken.
std::uint64_t link_probe_rate(std::uint64_t bytes, std::uint64_t start_ms, std::uint64_t end_ms);
// Records one transmit sample of `bytes` ending at `end_ms` with the given rate, creating the
// side's probe. Callers check first that the side exists (node_routes.hpp).
void apply_link_probe_sample(RouteTable& routes, std::uint64_t side, std::uint64_t bytes,
                             std::uint64_t rate, std::uint64_t end_ms);

// Drops everything the table keeps about a removed side: routes from or to it, its mode and
// cursor as a source, its probe and its hold-off. Entries of the absent source stay.
void purge_side(RouteTable& routes, std::uint64_t side);

}  // namespace vrelmox
