// One snapshot of a node's run-time figures: each side's settings, counters, link balancing
// figures and per-type counters, the route tables, the queue fills and the shared queue budget,
// the reliable-delivery and discovery figures, and the handler totals.
//
// Gathered over the node's locked tables by one function for both node kinds (what a Relay
// reports differently comes from its node-kind policy and from RuntimeStatsExtras), then
// written as JSON (or turned into a Python dict) after the lock is released: the record owns
// everything it holds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/node_state.hpp"
#include "routing/route_table.hpp"
#include "stats/counters.hpp"

namespace vrelmox {

struct AdaptiveStats {
  bool auto_balancing_enabled = true;
  std::uint64_t estimated_capacity_bps = 1;
  std::uint64_t peak_capacity_bps = 1;
  std::uint64_t current_usage_bps = 0;
  std::uint64_t peak_usage_bps = 0;
  std::uint64_t available_headroom_bps = 1;
  std::uint64_t effective_weight = 1;
  std::uint64_t last_observed_ms = 0;
  std::uint64_t sample_count = 0;

  friend bool operator==(const AdaptiveStats&, const AdaptiveStats&) = default;
};

struct DataTypeRuntimeStats {
  std::uint32_t data_type = 0;
  // The document shows tx_packets to handler_failures (kDataTypeFields).
  DataTypeCounters counters;

  friend bool operator==(const DataTypeRuntimeStats&, const DataTypeRuntimeStats&) = default;
};

struct SideRuntimeStats {
  std::uint64_t side_id = 0;
  std::string side_name;
  bool reliable_enabled = false;
  bool link_local_enabled = false;
  bool header_template_enabled = false;
  std::uint64_t max_frame_bytes = 0;
  std::uint64_t compact_header_target_bytes = 0;
  std::uint64_t max_side_transport_templates = 0;
  // "canonical", "template", "ipv6_like" or "ipv4_like".
  const char* side_transport_profile = "canonical";
  bool ingress_enabled = true;
  bool egress_enabled = true;
  // The document shows the fields of kSideTrafficFields, kSideFramingFields and
  // kSideTemplateFields and the two compact overhead figures.
  SideTrafficCounters counters;
  // Templates the side's framing state holds now.
  std::uint64_t side_transport_tx_template_count = 0;
  std::uint64_t side_transport_rx_template_count = 0;
  AdaptiveStats adaptive;
  std::vector<DataTypeRuntimeStats> data_types;  // ascending data type

  friend bool operator==(const SideRuntimeStats&, const SideRuntimeStats&) = default;
};

// Route table rows. `src_side_id` absent: the packets the node originates itself.
struct RouteModeStats {
  SourceSide src_side_id;
  std::optional<RouteSelectionMode> selection_mode;
  std::uint64_t cursor = 0;
  friend bool operator==(const RouteModeStats&, const RouteModeStats&) = default;
};
struct RouteOverrideStats {
  SourceSide src_side_id;
  std::uint64_t dst_side_id = 0;
  bool enabled = false;
  friend bool operator==(const RouteOverrideStats&, const RouteOverrideStats&) = default;
};
struct TypedRouteOverrideStats {
  SourceSide src_side_id;
  std::uint32_t data_type = 0;
  std::uint64_t dst_side_id = 0;
  bool enabled = false;
  friend bool operator==(const TypedRouteOverrideStats&, const TypedRouteOverrideStats&) = default;
};
struct RouteWeightStats {
  SourceSide src_side_id;
  std::uint64_t dst_side_id = 0;
  std::uint32_t weight = 0;
  friend bool operator==(const RouteWeightStats&, const RouteWeightStats&) = default;
};
struct RoutePriorityStats {
  SourceSide src_side_id;
  std::uint64_t dst_side_id = 0;
  std::uint32_t priority = 0;
  friend bool operator==(const RoutePriorityStats&, const RoutePriorityStats&) = default;
};

struct QueueStats {
  std::uint64_t rx_len = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_len = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t replay_len = 0;
  std::uint64_t replay_bytes = 0;
  std::uint64_t recent_rx_len = 0;
  std::uint64_t recent_rx_bytes = 0;
  std::uint64_t reliable_rx_buffered_len = 0;
  std::uint64_t reliable_rx_buffered_bytes = 0;
  std::uint64_t shared_queue_bytes_used = 0;
  // Packets the node's queues dropped to make room (for the shared budget or under a queue's own
  // limits) since the node was made.
  std::uint64_t queued_packets_evicted = 0;
  // Packets received from a side that went on nowhere: their receivers were not known and more
  // than one side could have carried them.
  std::uint64_t received_packets_without_target = 0;
  // Packets received (from a side or not) that queue processing dropped as it met them: a frame
  // that could not be read or taken any further. The processing call goes on.
  std::uint64_t received_packets_dropped = 0;
  friend bool operator==(const QueueStats&, const QueueStats&) = default;
};

struct ReliableStats {
  std::uint64_t reliable_return_route_count = 0;
  std::uint64_t end_to_end_pending_count = 0;
  std::uint64_t end_to_end_pending_destination_count = 0;
  std::uint64_t end_to_end_acked_cache_count = 0;
  // What the node gave up: hop-by-hop frames never acknowledged and gaps skipped (the sums of
  // its sides' counters), and end-to-end deliveries never acknowledged.
  std::uint64_t reliable_frames_given_up = 0;
  std::uint64_t reliable_gaps_skipped = 0;
  std::uint64_t end_to_end_given_up = 0;
  // Identities of delivered packets forgotten before their hold ended, to make room for newer
  // deliveries: a copy of one of them that its origin sends again (its acknowledgement lost)
  // would be delivered again.
  std::uint64_t delivered_ids_forgotten = 0;
  // Packets passed on without their side remembered, for want of room.
  std::uint64_t forwarded_ids_unremembered = 0;
  // Copies of tracked packets dropped as late, held or resent past the time their receivers
  // remember the packet.
  std::uint64_t late_copies_dropped = 0;
  friend bool operator==(const ReliableStats&, const ReliableStats&) = default;
};

struct DiscoveryStats {
  std::uint64_t route_count = 0;
  std::uint64_t announcer_count = 0;
  std::optional<std::uint64_t> current_announce_interval_ms;
  std::optional<std::uint64_t> next_announce_ms;
  // Discovery polls that failed in the background of a host call.
  std::uint64_t poll_failures = 0;
  // Discovery packets whose news the topology table had no room for within the shared budget
  // (the node keeps the view it has; a host that sees this rise raises max_queue_budget).
  std::uint64_t topology_refused = 0;
  friend bool operator==(const DiscoveryStats&, const DiscoveryStats&) = default;
};

struct RuntimeStats {
  std::vector<SideRuntimeStats> sides;  // ascending side id
  // Each list by source side with the absent source last, then by its other key fields.
  std::vector<RouteModeStats> route_modes;
  std::vector<RouteOverrideStats> route_overrides;
  std::vector<TypedRouteOverrideStats> typed_route_overrides;
  std::vector<RouteWeightStats> route_weights;
  std::vector<RoutePriorityStats> route_priorities;
  QueueStats queues;
  ReliableStats reliable;
  DiscoveryStats discovery;
  std::uint64_t total_handler_failures = 0;
  std::uint64_t total_handler_retries = 0;

  friend bool operator==(const RuntimeStats&, const RuntimeStats&) = default;
};

// The item count and used bytes of a queue.
struct QueueFill {
  std::uint64_t len = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const QueueFill&, const QueueFill&) = default;
};

// What a node kind keeps outside the common node tables: the Router's interrupt receive queue
// (read under its busy flag before the state lock; zero while another thread holds the flag)
// and the size of the Relay's cache of passed end-to-end acknowledgements.
struct RuntimeStatsExtras {
  QueueFill interrupt_rx;
  std::uint64_t end_to_end_acked_cache_count = 0;
};

// The snapshot of a node's locked tables at `now_ms` (read before the lock). Reads only.
template <class Kind>
RuntimeStats gather_runtime_stats(const NodeState<Kind>& state, std::uint64_t now_ms,
                                  const RuntimeStatsExtras& extras = {});

// The figures of one side's link probe at `now_ms` (a side without a probe: an unmeasured one).
AdaptiveStats adaptive_stats(const LinkProbe* probe, std::uint64_t now_ms);

// The profile a side reports: "canonical" when it neither frames through templates nor limits
// its frames, otherwise the stored profile with a stored "canonical" reported as "template".
const char* reported_side_transport_profile(const SideTransportConfig& settings);

// "Fanout", "Weighted", "Failover".
const char* route_selection_mode_name(RouteSelectionMode mode);

// The document: compact JSON, keys in the record's order (a side object's 43 members put
// "max_side_transport_templates" after "compact_header_target_bytes" and the two compact
// overhead figures after the template counts).
std::string write_runtime_stats_json(const RuntimeStats& stats);

// Named u64 members of the records, in document order, for the writers of both front ends.
template <class Record>
struct StatsField {
  std::string_view name;  // a literal: data() is NUL-terminated
  std::uint64_t Record::* member;
};
// "tx_packets" to "total_handler_retries", then "reliable_frames_given_up" and
// "reliable_gaps_skipped".
extern const std::array<StatsField<SideTrafficCounters>, 15> kSideTrafficFields;
// "side_transport_full_frames" to "side_transport_bytes_saved".
extern const std::array<StatsField<SideTrafficCounters>, 8> kSideFramingFields;
// "side_transport_compact_target_misses", "side_transport_template_evictions" and
// "side_transport_unknown_template_drops" (the template counts of SideRuntimeStats follow them).
extern const std::array<StatsField<SideTrafficCounters>, 3> kSideTemplateFields;
// "estimated_capacity_bps" to "sample_count" (after "auto_balancing_enabled").
extern const std::array<StatsField<AdaptiveStats>, 8> kAdaptiveFields;
// "tx_packets" to "handler_failures" (after "data_type").
extern const std::array<StatsField<DataTypeCounters>, 10> kDataTypeFields;
extern const std::array<StatsField<QueueStats>, 14> kQueueFields;
extern const std::array<StatsField<ReliableStats>, 10> kReliableFields;

extern template RuntimeStats gather_runtime_stats(const RouterNodeState&, std::uint64_t,
                                                  const RuntimeStatsExtras&);
extern template RuntimeStats gather_runtime_stats(const RelayNodeState&, std::uint64_t,
                                                  const RuntimeStatsExtras&);

}  // namespace vrelmox
