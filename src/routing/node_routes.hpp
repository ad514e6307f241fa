// Routing over a node's locked tables, for both node kinds: the host's ten route setters, route
// permission and flooding by the node kind's rule, and link probe samples (target selection is
// routing/target_selection.hpp). Every function runs with the node's state lock held by the caller;
// clock readings are taken by the caller before the lock.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "config/error.hpp"
#include "discovery/announce.hpp"
#include "node/node_state.hpp"
#include "routing/route_choice.hpp"
#include "routing/route_table.hpp"

namespace vrelmox {

// ---- permission by the node kind's rule --------------------------------------------------------

// Permission of (src, type) for asking about many destinations (RoutePermission).
template <class Kind>
RoutePermission node_route_permission(const NodeState<Kind>& state, SourceSide src,
                                      std::uint32_t type) {
  return RoutePermission(state.sides, state.routes, src, type, return_route_policy<Kind>());
}

// Always inlined: called, it copies `src` through memory, written in parts and read back whole,
// a read that waits for the writes.
template <class Kind>
[[gnu::always_inline]] inline bool node_route_allowed(const NodeState<Kind>& state, SourceSide src,
                                                      std::uint32_t type, std::uint64_t dst) {
  return route_allowed(state.sides, state.routes, src, type, dst, return_route_policy<Kind>());
}

template <class Kind>
RouteTargets node_flood_targets(const NodeState<Kind>& state, SourceSide src, std::uint32_t type,
                                bool link_local_only) {
  return flood_targets(state.sides, state.routes, src, type, link_local_only,
                       return_route_policy<Kind>());
}

template <class Kind>
bool node_has_route_target(const NodeState<Kind>& state, SourceSide src, std::uint32_t type) {
  return has_route_target(state.sides, state.routes, src, type, return_route_policy<Kind>());
}

// ---- the host's route setters ------------------------------------------------------------------
//
// Each checks that the destination (where it has one) and a present source name occupied side
// slots (BadArg otherwise, nothing changed), edits its map, and resets the announce schedule
// with `now_ms` (read before the lock). The weight and mode setters also drop the source's
// selection cursor, so its next pick starts from 0. A source equal to the destination, and
// sides whose ingress or egress is off, are accepted.

namespace route_edit {

template <class Kind, class Edit>
Status apply(NodeState<Kind>& state, SourceSide src, std::optional<std::uint64_t> dst,
             bool drops_cursor, std::uint64_t now_ms, Edit edit) {
  if (dst && !state.sides.find(*dst)) return fail(CoreError::bad_arg());
  if (src && !state.sides.find(*src)) return fail(CoreError::bad_arg());
  edit(state.routes);
  ++state.routes.changes;
  if (drops_cursor) state.routes.selection_cursors.erase(src);
  reset_announce_schedule(state.discovery, now_ms);
  return {};
}

}  // namespace route_edit

template <class Kind>
Status set_route(NodeState<Kind>& state, SourceSide src, std::uint64_t dst, bool enabled,
                 std::uint64_t now_ms) {
  return route_edit::apply(state, src, dst, false, now_ms, [&](RouteTable& routes) {
    routes.route_overrides.insert_or_assign({src, dst}, enabled);
  });
}

template <class Kind>
Status clear_route(NodeState<Kind>& state, SourceSide src, std::uint64_t dst,
                   std::uint64_t now_ms) {
  return route_edit::apply(state, src, dst, false, now_ms, [&](RouteTable& routes) {
    routes.route_overrides.erase({src, dst});
  });
}

template <class Kind>
Status set_typed_route(NodeState<Kind>& state, SourceSide src, std::uint32_t type,
                       std::uint64_t dst, bool enabled, std::uint64_t now_ms) {
  return route_edit::apply(state, src, dst, false, now_ms, [&](RouteTable& routes) {
    routes.typed_route_overrides.insert_or_assign({src, type, dst}, enabled);
  });
}

template <class Kind>
Status clear_typed_route(NodeState<Kind>& state, SourceSide src, std::uint32_t type,
                         std::uint64_t dst, std::uint64_t now_ms) {
  return route_edit::apply(state, src, dst, false, now_ms, [&](RouteTable& routes) {
    routes.typed_route_overrides.erase({src, type, dst});
  });
}

template <class Kind>
Status set_route_weight(NodeState<Kind>& state, SourceSide src, std::uint64_t dst,
                        std::uint32_t weight, std::uint64_t now_ms) {
  return route_edit::apply(state, src, dst, true, now_ms, [&](RouteTable& routes) {
    routes.route_weights.insert_or_assign({src, dst}, weight);
  });
}

template <class Kind>
Status clear_route_weight(NodeState<Kind>& state, SourceSide src, std::uint64_t dst,
                          std::uint64_t now_ms) {
  return route_edit::apply(state, src, dst, true, now_ms, [&](RouteTable& routes) {
    routes.route_weights.erase({src, dst});
  });
}

template <class Kind>
Status set_route_priority(NodeState<Kind>& state, SourceSide src, std::uint64_t dst,
                          std::uint32_t priority, std::uint64_t now_ms) {
  return route_edit::apply(state, src, dst, false, now_ms, [&](RouteTable& routes) {
    routes.route_priorities.insert_or_assign({src, dst}, priority);
  });
}

template <class Kind>
Status clear_route_priority(NodeState<Kind>& state, SourceSide src, std::uint64_t dst,
                            std::uint64_t now_ms) {
  return route_edit::apply(state, src, dst, false, now_ms, [&](RouteTable& routes) {
    routes.route_priorities.erase({src, dst});
  });
}

// `mode` is stored as given; the front ends refuse codes of 3 or more before calling.
template <class Kind>
Status set_source_route_mode(NodeState<Kind>& state, SourceSide src, std::uint32_t mode,
                             std::uint64_t now_ms) {
  return route_edit::apply(state, src, std::nullopt, true, now_ms, [&](RouteTable& routes) {
    routes.route_modes.insert_or_assign(src, mode);
  });
}

template <class Kind>
Status clear_source_route_mode(NodeState<Kind>& state, SourceSide src, std::uint64_t now_ms) {
  return route_edit::apply(state, src, std::nullopt, true, now_ms,
                           [&](RouteTable& routes) { routes.route_modes.erase(src); });
}

// ---- link probes -------------------------------------------------------------------------------

// Records one sample of `bytes` ending at `end_ms` at `rate` (link_probe_rate, computed before
// the lock) when the side exists now; a sample for a removed side creates no probe, so a later
// side taking the id starts unmeasured. True when it was recorded.
template <class Kind>
bool note_link_probe_sample(NodeState<Kind>& state, std::uint64_t side, std::uint64_t bytes,
                            std::uint64_t rate, std::uint64_t end_ms) {
  if (!state.sides.find(side)) return false;
  apply_link_probe_sample(state.routes, side, bytes, rate, end_ms);
  return true;
}

}  // namespace vrelmox
