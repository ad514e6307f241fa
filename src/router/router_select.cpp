// Target selection on a Router: what only the Router knows of a packet (its own key and
// handlers, the time sync peer) is read before the lock, then the routing mechanism chooses the
// sides over the locked tables.
#include <algorithm>
#include <string>
#include <utility>

#include "config/registry.hpp"
#include "queue/packet_paths.hpp"
#include "router/router.hpp"
#include "routing/target_selection.hpp"

namespace vrelmox {

namespace {

// Types that leave even when every endpoint is served here: the link layer's control and
// acknowledgements, time sync and peer-to-peer messages.
bool always_leaves(std::uint32_t type) {
  return (type >= kTypeReliableAck && type <= kTypeTimeSyncResponse) || type == kTypeP2pMessage;
}

// A reliable user packet that names no node and came in from a side: its origin sent it before
// discovery named the nodes serving it (once it knows them it addresses its packets to them).
// Nodes behind this one may serve its endpoints too, and only this node can pass it on to them,
// so it goes on toward them as well as to the handlers here.
bool passes_on_unnamed(const TargetQuery& query) {
  return query.destinations.empty() && is_user_type(query.type) &&
         data_type_is_reliable(query.type);
}

bool all_served(const TargetQuery& query) {
  return std::all_of(query.endpoints.begin(), query.endpoints.end(), [&](std::uint32_t endpoint) {
    return std::binary_search(query.served.begin(), query.served.end(), endpoint);
  });
}

}  // namespace

Result<RouteTargets> Router::select_routes(const PacketForm& packet, SourceSide source,
                                           std::optional<std::uint64_t> avoid,
                                           std::optional<std::uint64_t> passed_on) {
  auto read = read_selection_packet(packet, true);
  if (!read) return fail(read.error());
  return select_read(packet, *read, source, avoid, passed_on);
}

Result<RouteTargets> Router::select_read(const PacketForm& packet, const SelectionPacket& read,
                                         SourceSide source, std::optional<std::uint64_t> avoid,
                                         std::optional<std::uint64_t> passed_on) {
  CallClock clock(*clock_);
  return select_read(packet, read, source, avoid, clock, passed_on);
}

Result<RouteTargets> Router::select_read(const PacketForm& packet, const SelectionPacket& read,
                                         SourceSide source, std::optional<std::uint64_t> avoid,
                                         CallClock& clock, std::optional<std::uint64_t> passed_on) {
  Deferred<TargetQuery> query;
  std::optional<std::string> peer;
  if (Status made = make_target_query(packet, read, avoid, query, peer); !made) {
    return fail(made.error());
  }
  if (source && query->local_only && passes_on_unnamed(*query)) query->local_only = false;
  return vrelmox::with_clock_when(
      state_, clock, [&](const RouterState& state) { return selection_needs_clock(state, *query); },
      [&](RouterState& state, std::uint64_t now) {
        RouteTargets targets = select_locked(state, source, *query, now);
        // Under the lock that chose the sides, before anything is sent: a copy that comes back
        // round a cycle finds its side held.
        if (source && passed_on && !targets.empty()) {
          note_copy_passed_on(state, *source, *passed_on);
        }
        return targets;
      });
}

RouteTargets Router::select_locked(RouterState& state, SourceSide source, TargetQuery& query,
                                   std::uint64_t now_ms) {
  query.pull_only = state.network_variables.is_enabled(query.type);
  if (!source) return select_targets(state, source, query, now_ms);
  // A packet received from a side that goes nowhere for want of knowing where its receivers are
  // is dropped by forwarding: counted, never silently (the host's own are refused instead). One
  // the handlers here serve was delivered here: it had a target.
  bool ambiguous = false;
  RouteTargets targets = select_targets(state, source, query, now_ms, &ambiguous);
  if (ambiguous && !all_served(query)) count_packet_without_target(state.counters);
  return targets;
}

Status Router::make_target_query(const PacketForm& packet, const SelectionPacket& read,
                                 const std::optional<std::uint64_t>& avoid,
                                 Deferred<TargetQuery>& made, std::optional<std::string>& peer) {
  const std::span<const std::uint64_t> named = *read.destinations;
  const std::span<const std::uint32_t> endpoints = read.endpoints;
  const std::span<const std::uint32_t> served = served_endpoints_;
  // `served` is captured by value: a 16-byte copy read whole from the stack just after its two
  // halves were written there waits for the writes.
  auto is_served = [served](std::uint32_t endpoint) {
    return std::binary_search(served.begin(), served.end(), endpoint);
  };
  TargetQuery& query = made.emplace(read, served, avoid);

  // A packet that names this node but none of whose endpoints is served here is routed by its
  // endpoints, as if it named nobody.
  bool names_other_node = false;
  if (!named.empty()) {
    const std::uint64_t own = sender_hash(*sender_id());
    names_other_node =
        std::any_of(named.begin(), named.end(), [own](std::uint64_t key) { return key != own; });
    const bool names_me = std::find(named.begin(), named.end(), own) != named.end();
    if (names_me && std::none_of(endpoints.begin(), endpoints.end(), is_served)) {
      query.destinations = {};
    }
  }
  // A packet that only handlers here take stays here, unless it names another node.
  query.local_only = !names_other_node && !always_leaves(read.type) &&
                     std::all_of(endpoints.begin(), endpoints.end(), [&](std::uint32_t endpoint) {
                       return endpoint != kEndpointTimeSync && endpoint != kEndpointDiscovery &&
                              is_served(endpoint);
                     });

  if (is_timesync_type(read.type)) {
    auto name = timesync_peer_name(packet, read.type);
    if (!name) return fail(name.error());
    peer = std::move(*name);
    if (peer) query.timesync_name = *peer;
  }
  return {};
}

Result<std::optional<std::string>> Router::timesync_peer_name(const PacketForm& packet,
                                                              std::uint32_t type) {
  if (!is_timesync_type(type)) return std::optional<std::string>();
  auto decoded = paths::decoded_form(packet);
  if (!decoded) return fail(decoded.error());
  const std::string sender(decoded->sender_view());
  if (type != kTypeTimeSyncRequest) return std::optional(sender);
  if (sender != *sender_id()) return std::optional<std::string>();
  auto timesync = lock_timesync();
  if (!timesync->tracker) return std::optional<std::string>();
  return timesync->tracker->selected_source_name();
}

bool Router::has_forward_targets(std::uint32_t type, SourceSide source) {
  return node_has_route_target(*state_.lock(), source, type);
}

}  // namespace vrelmox
