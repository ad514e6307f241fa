/*
 * Copies a node's counters, queue fills, routes and discovery state into a RuntimeStats value and
 * writes that value as JSON. Gathering reads the live tables, so they must not change meanwhile;
 * writing uses only the copy. Route maps become row lists sorted by their full key, which makes
 * the output order independent of how the maps iterate. Groups of plain counters are described by
 * constant tables pairing a JSON name with a member pointer, and one loop writes any such group in
 * table order.
 */
#include "stats/runtime_stats.hpp"

#include <algorithm>
#include <tuple>

#include "config/saturating.hpp"
#include "queue/budget.hpp"
#include "stats/json_writer.hpp"

namespace vrelmox {

// Entry order is output order. Keep the size equal to the number of entries: too many do not
// compile, and too few would leave empty entries that write_fields() still walks. The outer braces
// belong to std::array, the inner ones to the array inside it.
const std::array<StatsField<SideTrafficCounters>, 15> kSideTrafficFields{{
    {"tx_packets", &SideTrafficCounters::tx_packets},
    {"tx_bytes", &SideTrafficCounters::tx_bytes},
    {"rx_packets", &SideTrafficCounters::rx_packets},
    {"rx_bytes", &SideTrafficCounters::rx_bytes},
    {"relayed_tx_packets", &SideTrafficCounters::relayed_tx_packets},
    {"relayed_tx_bytes", &SideTrafficCounters::relayed_tx_bytes},
    {"relayed_rx_packets", &SideTrafficCounters::relayed_rx_packets},
    {"relayed_rx_bytes", &SideTrafficCounters::relayed_rx_bytes},
    {"local_delivery_packets", &SideTrafficCounters::local_delivery_packets},
    {"tx_retries", &SideTrafficCounters::tx_retries},
    {"tx_handler_failures", &SideTrafficCounters::tx_handler_failures},
    {"local_handler_failures", &SideTrafficCounters::local_handler_failures},
    {"total_handler_retries", &SideTrafficCounters::total_handler_retries},
    {"reliable_frames_given_up", &SideTrafficCounters::reliable_frames_given_up},
    {"reliable_gaps_skipped", &SideTrafficCounters::reliable_gaps_skipped},
}};

// Written into the same JSON object as the traffic and template groups, so a name must not occur
// twice across the three tables or among the keys write_side() adds itself.
const std::array<StatsField<SideTrafficCounters>, 8> kSideFramingFields{{
    {"side_transport_full_frames", &SideTrafficCounters::side_transport_full_frames},
    {"side_transport_compact_frames", &SideTrafficCounters::side_transport_compact_frames},
    {"side_transport_compact_delta_frames",
     &SideTrafficCounters::side_transport_compact_delta_frames},
    {"side_transport_compact_omitted_timestamp_frames",
     &SideTrafficCounters::side_transport_compact_omitted_timestamp_frames},
    {"side_transport_chunk_frames", &SideTrafficCounters::side_transport_chunk_frames},
    {"side_transport_raw_bytes", &SideTrafficCounters::side_transport_raw_bytes},
    {"side_transport_wire_bytes", &SideTrafficCounters::side_transport_wire_bytes},
    {"side_transport_bytes_saved", &SideTrafficCounters::side_transport_bytes_saved},
}};

const std::array<StatsField<SideTrafficCounters>, 3> kSideTemplateFields{{
    {"side_transport_compact_target_misses",
     &SideTrafficCounters::side_transport_compact_target_misses},
    {"side_transport_template_evictions", &SideTrafficCounters::side_transport_template_evictions},
    {"side_transport_unknown_template_drops",
     &SideTrafficCounters::side_transport_unknown_template_drops},
}};

// The remaining member, auto_balancing_enabled, is a boolean; write_fields() writes numbers only,
// so write_side() puts it out separately before this group.
const std::array<StatsField<AdaptiveStats>, 8> kAdaptiveFields{{
    {"estimated_capacity_bps", &AdaptiveStats::estimated_capacity_bps},
    {"peak_capacity_bps", &AdaptiveStats::peak_capacity_bps},
    {"current_usage_bps", &AdaptiveStats::current_usage_bps},
    {"peak_usage_bps", &AdaptiveStats::peak_usage_bps},
    {"available_headroom_bps", &AdaptiveStats::available_headroom_bps},
    {"effective_weight", &AdaptiveStats::effective_weight},
    {"last_observed_ms", &AdaptiveStats::last_observed_ms},
    {"sample_count", &AdaptiveStats::sample_count},
}};

// Many names repeat those of the side's own counters. They do not clash because each data type
// entry is an object of its own inside the data_types array.
const std::array<StatsField<DataTypeCounters>, 10> kDataTypeFields{{
    {"tx_packets", &DataTypeCounters::tx_packets},
    {"tx_bytes", &DataTypeCounters::tx_bytes},
    {"rx_packets", &DataTypeCounters::rx_packets},
    {"rx_bytes", &DataTypeCounters::rx_bytes},
    {"relayed_tx_packets", &DataTypeCounters::relayed_tx_packets},
    {"relayed_tx_bytes", &DataTypeCounters::relayed_tx_bytes},
    {"relayed_rx_packets", &DataTypeCounters::relayed_rx_packets},
    {"relayed_rx_bytes", &DataTypeCounters::relayed_rx_bytes},
    {"tx_retries", &DataTypeCounters::tx_retries},
    {"handler_failures", &DataTypeCounters::handler_failures},
}};

// The replay figures are listed for both node kinds. A kind without a replay queue does not assign
// them while gathering, so they are written with their initial values and the set of keys stays
// the same.
const std::array<StatsField<QueueStats>, 14> kQueueFields{{
    {"rx_len", &QueueStats::rx_len},
    {"rx_bytes", &QueueStats::rx_bytes},
    {"tx_len", &QueueStats::tx_len},
    {"tx_bytes", &QueueStats::tx_bytes},
    {"replay_len", &QueueStats::replay_len},
    {"replay_bytes", &QueueStats::replay_bytes},
    {"recent_rx_len", &QueueStats::recent_rx_len},
    {"recent_rx_bytes", &QueueStats::recent_rx_bytes},
    {"reliable_rx_buffered_len", &QueueStats::reliable_rx_buffered_len},
    {"reliable_rx_buffered_bytes", &QueueStats::reliable_rx_buffered_bytes},
    {"shared_queue_bytes_used", &QueueStats::shared_queue_bytes_used},
    {"queued_packets_evicted", &QueueStats::queued_packets_evicted},
    {"received_packets_without_target", &QueueStats::received_packets_without_target},
    {"received_packets_dropped", &QueueStats::received_packets_dropped},
}};

// Here reliable_frames_given_up and reliable_gaps_skipped are totals for the node, while the keys
// of the same names in a side's object cover that side alone.
const std::array<StatsField<ReliableStats>, 10> kReliableFields{{
    {"reliable_return_route_count", &ReliableStats::reliable_return_route_count},
    {"end_to_end_pending_count", &ReliableStats::end_to_end_pending_count},
    {"end_to_end_pending_destination_count", &ReliableStats::end_to_end_pending_destination_count},
    {"end_to_end_acked_cache_count", &ReliableStats::end_to_end_acked_cache_count},
    {"reliable_frames_given_up", &ReliableStats::reliable_frames_given_up},
    {"reliable_gaps_skipped", &ReliableStats::reliable_gaps_skipped},
    {"end_to_end_given_up", &ReliableStats::end_to_end_given_up},
    {"delivered_ids_forgotten", &ReliableStats::delivered_ids_forgotten},
    {"forwarded_ids_unremembered", &ReliableStats::forwarded_ids_unremembered},
    {"late_copies_dropped", &ReliableStats::late_copies_dropped},
}};

namespace {

// The order of every route list: by source with the absent source after every side id.
struct SourceOrder {
  // Compared before the side id. Since false sorts before true, sources that name a side come
  // first.
  bool absent;
  std::uint64_t side;
};
SourceOrder source_order(const SourceSide& source) {
  // The 0 standing in for an absent source cannot be mistaken for side 0, because the flags
  // differ. Sources none, 3 and 0 become (true, 0), (false, 3) and (false, 0), and sort as 0, 3,
  // none.
  return {!source.has_value(), source.value_or(0)};
}
auto source_key(const SourceSide& source) {
  const SourceOrder order = source_order(source);
  return std::tuple(order.absent, order.side);
}

// Sorts rows by source, then by the rest of their key.
template <class Row, class Rest>
void sort_rows(std::vector<Row>& rows, Rest&& rest) {
  // std::sort does not keep equal rows in their earlier order, so rest has to supply what makes a
  // row unique within its source. It returns a tuple, which may be empty when the source alone is
  // unique.
  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    return std::tuple_cat(source_key(a.src_side_id), rest(a)) <
           std::tuple_cat(source_key(b.src_side_id), rest(b));
  });
}

std::optional<RouteSelectionMode> mode_of(const RouteTable& routes, const SourceSide& source) {
  const auto found = routes.route_modes.find(source);
  // A source without a configured mode stays distinguishable from one set to a mode: the JSON
  // shows null for it, not the name of a default.
  if (found == routes.route_modes.end()) return std::nullopt;
  return static_cast<RouteSelectionMode>(found->second);
}

// Joins what the separate tables hold under one side id. The counters, the link state and the
// probe may each lack an entry for the side; the figures concerned then keep their initial values,
// or come from an unmeasured probe, and the side is still reported.
SideRuntimeStats side_stats(std::uint64_t id, const NodeSide& side, const NodeCounters& counters,
                            const LinkTables& link, const RouteTable& routes,
                            std::uint64_t now_ms) {
  SideRuntimeStats s;
  s.side_id = id;
  s.side_name = side.side_name ? *side.side_name : std::string();
  s.reliable_enabled = side.reliable_enabled;
  s.link_local_enabled = side.link_local_enabled;
  s.ingress_enabled = side.ingress_enabled;
  s.egress_enabled = side.egress_enabled;
  // A side without transport settings of its own reports those of plain(), so the JSON shows
  // values for it rather than gaps.
  const SideTransportConfig settings =
      side.transport ? *side.transport : SideTransportConfig::plain();
  s.header_template_enabled = settings.header_template_enabled;
  s.max_frame_bytes = settings.max_frame_bytes;
  s.compact_header_target_bytes = settings.compact_header_target_bytes;
  s.max_side_transport_templates = settings.max_side_transport_templates;
  s.side_transport_profile = reported_side_transport_profile(settings);

  if (const auto found = counters.sides.find(id); found != counters.sides.end()) {
    const SideCounters& c = found->second;
    // Copies the side's counters by value; its per-type map is turned into a list just below.
    s.counters = c;
    // The map is ordered by data type: the list comes out ascending.
    s.data_types.reserve(c.data_types.size());
    for (const auto& [type, t] : c.data_types) s.data_types.push_back({type, t});
  }
  if (const auto found = link.side_transport.find(id); found != link.side_transport.end()) {
    // Only the numbers of templates are reported, not their contents.
    s.side_transport_tx_template_count = found->second.tx_template_ids.size();
    s.side_transport_rx_template_count = found->second.rx_templates.size();
  }
  const auto probe = routes.link_probes.find(id);
  // A missing probe is passed as null, which adaptive_stats() accepts, so the adaptive object is
  // filled for a side that has not been measured too.
  s.adaptive = adaptive_stats(probe != routes.link_probes.end() ? &probe->second : nullptr, now_ms);
  return s;
}

// One row per source with a cursor (and its mode, if any), then one per source with only a
// mode (cursor 0).
std::vector<RouteModeStats> route_mode_rows(const RouteTable& routes) {
  std::vector<RouteModeStats> rows;
  // An upper bound, because a source found in both maps produces a single row.
  rows.reserve(routes.selection_cursors.size() + routes.route_modes.size());
  for (const auto& [source, cursor] : routes.selection_cursors) {
    rows.push_back({source, mode_of(routes, source), cursor});
  }
  for (const auto& [source, mode] : routes.route_modes) {
    // The first loop has already written this source together with its mode. With cursors for
    // source 1 and modes for sources 1 and 2, the result is one row for 1 and one for 2; without
    // the test, source 1 would appear twice.
    if (routes.selection_cursors.contains(source)) continue;
    rows.push_back({source, static_cast<RouteSelectionMode>(mode), 0});
  }
  // Each source has at most one row by now, so there is no further key to compare.
  sort_rows(rows, [](const RouteModeStats&) { return std::tuple(); });
  return rows;
}

template <class Row, class Map, class Make>
std::vector<Row> rows_of(const Map& map, Make&& make) {
  // Row appears only in the return type and cannot be deduced, so callers name it explicitly. The
  // rows come out in the map's own iteration order and are sorted afterwards by the caller.
  std::vector<Row> rows;
  rows.reserve(map.size());
  for (const auto& [key, value] : map) rows.push_back(make(key, value));
  return rows;
}

void gather_routes(const RouteTable& routes, RuntimeStats& stats) {
  using SideKey = std::pair<SourceSide, std::uint64_t>;
  // The modes are merged from two maps and arrive sorted. The four lists after them each come from
  // one map and follow the same two steps, copy and then sort by the parts of the key that remain
  // after the source.
  stats.route_modes = route_mode_rows(routes);
  stats.route_overrides =
      rows_of<RouteOverrideStats>(routes.route_overrides, [](const SideKey& key, bool enabled) {
        // The key holds the source first and the destination side second; swapping them would
        // compile for neither member by accident only if their types differ, so keep the order.
        return RouteOverrideStats{key.first, key.second, enabled};
      });
  sort_rows(stats.route_overrides,
            [](const RouteOverrideStats& row) { return std::tuple(row.dst_side_id); });
  stats.typed_route_overrides = rows_of<TypedRouteOverrideStats>(
      routes.typed_route_overrides,
      [](const std::tuple<SourceSide, std::uint32_t, std::uint64_t>& key, bool enabled) {
        return TypedRouteOverrideStats{std::get<0>(key), std::get<1>(key), std::get<2>(key),
                                       enabled};
      });
  // The data type ranks above the destination: for one source, type 4 to side 9 comes before type
  // 5 to side 2.
  sort_rows(stats.typed_route_overrides, [](const TypedRouteOverrideStats& row) {
    return std::tuple(row.data_type, row.dst_side_id);
  });
  stats.route_weights =
      rows_of<RouteWeightStats>(routes.route_weights, [](const SideKey& key, std::uint32_t weight) {
        return RouteWeightStats{key.first, key.second, weight};
      });
  sort_rows(stats.route_weights,
            [](const RouteWeightStats& row) { return std::tuple(row.dst_side_id); });
  stats.route_priorities = rows_of<RoutePriorityStats>(
      routes.route_priorities, [](const SideKey& key, std::uint32_t priority) {
        return RoutePriorityStats{key.first, key.second, priority};
      });
  sort_rows(stats.route_priorities,
            [](const RoutePriorityStats& row) { return std::tuple(row.dst_side_id); });
}

}  // namespace

// Derives the reported link figures from a probe as of now_ms; a null probe is treated as a
// default-constructed one. With a capacity of 1000 and a usage of 300, headroom and weight are
// both 700. With a usage of 1200, the headroom is 0 and the weight 1.
AdaptiveStats adaptive_stats(const LinkProbe* probe, std::uint64_t now_ms) {
  const LinkProbe unmeasured;
  const LinkProbe& p = probe ? *probe : unmeasured;
  AdaptiveStats a;
  a.auto_balancing_enabled = true;
  // Kept at 1 or more, so a link with no estimate does not report a capacity of zero.
  a.estimated_capacity_bps = std::max<std::uint64_t>(p.estimated_capacity_bps, 1);
  a.peak_capacity_bps = link_probe_capacity(p);
  a.current_usage_bps = link_probe_usage(p, now_ms);
  // The stored peak may be below the usage just computed for now_ms, so the larger is taken and
  // the reported peak is not less than the current usage.
  a.peak_usage_bps = std::max(p.peak_usage_bps, a.current_usage_bps);
  // Usage can exceed the capacity figure; plain unsigned subtraction would then wrap to a huge
  // headroom.
  a.available_headroom_bps = saturating_sub(a.peak_capacity_bps, a.current_usage_bps);
  // The floor of 1 keeps a saturated link's weight above zero.
  a.effective_weight = std::max<std::uint64_t>(a.available_headroom_bps, 1);
  a.last_observed_ms = p.last_observed_ms;
  a.sample_count = p.sample_count;
  return a;
}

// Names the profile by the settings in effect, not just by the stored value, so the order of the
// tests matters. Without templates and without a frame limit the answer is "canonical" whatever
// profile is stored. A stored Canonical with either setting active is reported as "template": a
// max_frame_bytes of 64 is enough, even with templates off. Other profiles keep their own name.
const char* reported_side_transport_profile(const SideTransportConfig& settings) {
  if (!settings.header_template_enabled && settings.max_frame_bytes == 0) return "canonical";
  if (settings.side_transport_profile == SideTransportProfile::Canonical) return "template";
  return side_transport_profile_name(settings.side_transport_profile);
}

const char* route_selection_mode_name(RouteSelectionMode mode) {
  // The switch has no default, so compilers that check enum switches can warn when a new mode is
  // missing. The return after it covers a value outside the listed modes, which a cast from a
  // stored number could produce.
  switch (mode) {
    case RouteSelectionMode::Fanout:
      return "Fanout";
    case RouteSelectionMode::Weighted:
      return "Weighted";
    case RouteSelectionMode::Failover:
      return "Failover";
  }
  return "Fanout";
}

template <class Kind>
RuntimeStats gather_runtime_stats(const NodeState<Kind>& state, std::uint64_t now_ms,
                                  const RuntimeStatsExtras& extras) {
  RuntimeStats stats;
  // size() serves as the bound for ids, and an id in that range may have no side, in which case
  // find() gives null and the id is skipped. Counting upwards also puts the sides in ascending id
  // order.
  for (std::uint64_t id = 0; id < state.sides.size(); ++id) {
    if (const NodeSide* side = state.sides.find(id)) {
      stats.sides.push_back(
          side_stats(id, *side, state.counters, state.link, state.routes, now_ms));
    }
  }
  gather_routes(state.routes, stats);

  const NodeTables<Kind>& tables = state.tables;
  QueueStats& q = stats.queues;
  // The receive figures combine the ordinary queue with the fill of the interrupt queue supplied
  // by the caller. The memory layout export lists the two separately, so its rx_queue figures can
  // be smaller than these.
  q.rx_len = saturating_add(tables.rx_queue.length(), extras.interrupt_rx.len);
  q.rx_bytes = saturating_add(tables.rx_queue.used_bytes(), extras.interrupt_rx.bytes);
  q.tx_len = tables.tx_queue.length();
  q.tx_bytes = tables.tx_queue.used_bytes();
  if constexpr (Kind::kHasReplayQueue) {
    q.replay_len = tables.replay_queue.length();
    q.replay_bytes = tables.replay_queue.used_bytes();
  }
  q.recent_rx_len = tables.recent_rx_ids.length();
  q.recent_rx_bytes = tables.recent_rx_ids.used_bytes();
  q.reliable_rx_buffered_len = buffered_frame_count(tables.reliable_rx);
  q.reliable_rx_buffered_bytes = map_bytes_used(tables.reliable_rx);
  q.shared_queue_bytes_used = shared_queue_bytes_used(tables);
  // Evictions are added up over the queues, so the total does not tell which queue lost packets. A
  // kind with a replay queue adds that queue and its discovery outbox below.
  q.queued_packets_evicted =
      saturating_add(tables.rx_queue.evictions(), tables.tx_queue.evictions());
  if constexpr (Kind::kHasReplayQueue) {
    q.queued_packets_evicted =
        saturating_add(q.queued_packets_evicted, tables.replay_queue.evictions());
    q.queued_packets_evicted =
        saturating_add(q.queued_packets_evicted, tables.discovery_outbox.evictions());
  }
  q.received_packets_without_target = state.counters.received_packets_without_target;
  q.received_packets_dropped = state.counters.received_packets_dropped;

  ReliableStats& r = stats.reliable;
  r.reliable_return_route_count = state.link.return_routes.routes.size();
  // For a kind that does not track deliveries this block is not compiled, and both pending figures
  // keep their initial values.
  if constexpr (Kind::kTracksEndToEndDeliveries) {
    r.end_to_end_pending_count = state.link.e2e_pending.entries.size();
    for (const auto& [identity, entry] : state.link.e2e_pending.entries) {
      // The type is spelled out because size() returns std::size_t, which need not be the same
      // type as std::uint64_t. Two pending entries with 3 and 1 destinations give a pending count
      // of 2 and a destination count of 4.
      r.end_to_end_pending_destination_count = saturating_add<std::uint64_t>(
          r.end_to_end_pending_destination_count, entry.destinations.size());
    }
  }
  // Supplied by the caller, as this figure is not read from the node's state here.
  r.end_to_end_acked_cache_count = extras.end_to_end_acked_cache_count;
  // The node's give-ups: the sides' hop-by-hop ones summed (those of removed sides included), and
  // its end-to-end ones.
  r.reliable_frames_given_up = state.counters.removed_sides_frames_given_up;
  r.reliable_gaps_skipped = state.counters.removed_sides_gaps_skipped;
  // The totals already hold the share of removed sides before this loop, so they can exceed the
  // sum over the sides listed in the same document.
  for (const auto& [side, counters] : state.counters.sides) {
    r.reliable_frames_given_up =
        saturating_add(r.reliable_frames_given_up, counters.reliable_frames_given_up);
    r.reliable_gaps_skipped = saturating_add(r.reliable_gaps_skipped, counters.reliable_gaps_skipped);
  }
  r.end_to_end_given_up = state.counters.end_to_end_given_up;
  r.delivered_ids_forgotten = tables.delivered_ids_forgotten;
  r.forwarded_ids_unremembered = state.counters.forwarded_ids_unremembered;
  r.late_copies_dropped = state.counters.late_copies_dropped;

  DiscoveryStats& d = stats.discovery;
  d.route_count = tables.topology.size();
  // An announcer listed under two sides is counted twice, so this is a count of entries, not of
  // distinct announcers.
  for (const auto& [side, entry] : tables.topology) {
    d.announcer_count = saturating_add<std::uint64_t>(d.announcer_count, entry.announcers.size());
  }
  d.current_announce_interval_ms = state.discovery.current_announce_interval_ms;
  d.next_announce_ms = state.discovery.next_announce_ms;
  d.poll_failures = state.counters.discovery_failures;
  d.topology_refused = tables.topology_refused;

  stats.total_handler_failures = state.counters.total_handler_failures;
  stats.total_handler_retries = state.counters.total_handler_retries;
  return stats;
}

// The template is defined in this source file, so callers elsewhere link against these two
// instantiations; another node kind needs its own.
template RuntimeStats gather_runtime_stats(const RouterNodeState&, std::uint64_t,
                                           const RuntimeStatsExtras&);
template RuntimeStats gather_runtime_stats(const RelayNodeState&, std::uint64_t,
                                           const RuntimeStatsExtras&);

namespace {

template <class Record, std::size_t N>
void write_fields(JsonWriter& out, const Record& record,
                  const std::array<StatsField<Record>, N>& fields) {
  // Member access with a dot binds tighter than .*, so field.member is read first and then applied
  // to the record. The record and the table must name the same struct, or template deduction
  // fails.
  for (const auto& field : fields) out.key(field.name).u64(record.*field.member);
}

void write_source(JsonWriter& out, const SourceSide& source) {
  // The key is present even without a source: null means no source side, which differs from side
  // 0.
  out.key("src_side_id").optional_u64(source);
}

void write_side(JsonWriter& out, const SideRuntimeStats& s) {
  // Called once per element of the sides array, so begin_object() also places the comma between
  // sides. The order of the calls below is the order of the keys in the document.
  out.begin_object();
  out.key("side_id").u64(s.side_id);
  out.key("side_name").string(s.side_name);
  out.key("reliable_enabled").boolean(s.reliable_enabled);
  out.key("link_local_enabled").boolean(s.link_local_enabled);
  out.key("header_template_enabled").boolean(s.header_template_enabled);
  out.key("max_frame_bytes").u64(s.max_frame_bytes);
  out.key("compact_header_target_bytes").u64(s.compact_header_target_bytes);
  out.key("max_side_transport_templates").u64(s.max_side_transport_templates);
  out.key("side_transport_profile").string(s.side_transport_profile);
  out.key("ingress_enabled").boolean(s.ingress_enabled);
  out.key("egress_enabled").boolean(s.egress_enabled);
  write_fields(out, s.counters, kSideTrafficFields);
  write_fields(out, s.counters, kSideFramingFields);
  write_fields(out, s.counters, kSideTemplateFields);
  out.key("side_transport_tx_template_count").u64(s.side_transport_tx_template_count);
  out.key("side_transport_rx_template_count").u64(s.side_transport_rx_template_count);
  // These two go through optional_u64(), which can write null, and so stay out of the field
  // tables, whose values are written as plain numbers.
  out.key("side_transport_min_compact_overhead_bytes")
      .optional_u64(s.counters.side_transport_min_compact_overhead_bytes);
  out.key("side_transport_max_compact_overhead_bytes")
      .optional_u64(s.counters.side_transport_max_compact_overhead_bytes);
  out.key("adaptive").begin_object();
  out.key("auto_balancing_enabled").boolean(s.adaptive.auto_balancing_enabled);
  write_fields(out, s.adaptive, kAdaptiveFields);
  out.end_object();
  // A side with no data type entries still gets the key, with an empty array.
  out.key("data_types").begin_array();
  for (const DataTypeRuntimeStats& t : s.data_types) {
    out.begin_object();
    out.key("data_type").u64(t.data_type);
    write_fields(out, t.counters, kDataTypeFields);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

// "name":[ {row}, ... ]
template <class Row, class WriteRow>
void write_rows(JsonWriter& out, const char* name, const std::vector<Row>& rows,
                WriteRow&& write_row) {
  // The source key is written here and write_row adds the rest to the same open object. The
  // callback therefore writes keys with values only, and has to close whatever it opens itself
  // before returning.
  out.key(name).begin_array();
  for (const Row& row : rows) {
    out.begin_object();
    write_source(out, row.src_side_id);
    write_row(row);
    out.end_object();
  }
  out.end_array();
}

}  // namespace

std::string write_runtime_stats_json(const RuntimeStats& stats) {
  JsonObjectWriter out;
  // About 1.5 kB per side, 250 bytes per data type entry and 70 per route row.
  std::size_t rows = stats.route_modes.size() + stats.route_overrides.size() +
                     stats.typed_route_overrides.size() + stats.route_weights.size() +
                     stats.route_priorities.size();
  std::size_t types = 0;
  for (const SideRuntimeStats& side : stats.sides) types += side.data_types.size();
  // Only an estimate to avoid repeated growth: a longer document makes the string reallocate and
  // nothing is cut off. Two sides with three data types each and 10 route rows reserve 1024 + 3200
  // + 1500 + 700 = 6424 bytes. The opening brace is already in the buffer, and reserve() keeps it.
  out.text().reserve(1024 + stats.sides.size() * 1600 + types * 250 + rows * 70);
  out.key("sides").begin_array();
  for (const SideRuntimeStats& side : stats.sides) write_side(out, side);
  out.end_array();
  write_rows(out, "route_modes", stats.route_modes, [&](const RouteModeStats& row) {
    // A row that has only a cursor carries no mode; the null pointer then makes optional_string()
    // write null.
    out.key("selection_mode")
        .optional_string(row.selection_mode ? route_selection_mode_name(*row.selection_mode)
                                            : nullptr);
    out.key("cursor").u64(row.cursor);
  });
  write_rows(out, "route_overrides", stats.route_overrides, [&](const RouteOverrideStats& row) {
    out.key("dst_side_id").u64(row.dst_side_id);
    out.key("enabled").boolean(row.enabled);
  });
  write_rows(out, "typed_route_overrides", stats.typed_route_overrides,
             [&](const TypedRouteOverrideStats& row) {
               out.key("data_type").u64(row.data_type);
               out.key("dst_side_id").u64(row.dst_side_id);
               out.key("enabled").boolean(row.enabled);
             });
  write_rows(out, "route_weights", stats.route_weights, [&](const RouteWeightStats& row) {
    out.key("dst_side_id").u64(row.dst_side_id);
    out.key("weight").u64(row.weight);
  });
  write_rows(out, "route_priorities", stats.route_priorities, [&](const RoutePriorityStats& row) {
    out.key("dst_side_id").u64(row.dst_side_id);
    out.key("priority").u64(row.priority);
  });
  // From here on each group is a single nested object. Every begin_object() needs its end_object()
  // before the next outer key, or that key would land inside the group.
  out.key("queues").begin_object();
  write_fields(out, stats.queues, kQueueFields);
  out.end_object();
  out.key("reliable").begin_object();
  write_fields(out, stats.reliable, kReliableFields);
  out.end_object();
  out.key("discovery").begin_object();
  out.key("route_count").u64(stats.discovery.route_count);
  out.key("announcer_count").u64(stats.discovery.announcer_count);
  // Both times are written through optional_u64(), so the keys remain in the document with null
  // when there is no value.
  out.key("current_announce_interval_ms")
      .optional_u64(stats.discovery.current_announce_interval_ms);
  out.key("next_announce_ms").optional_u64(stats.discovery.next_announce_ms);
  out.key("poll_failures").u64(stats.discovery.poll_failures);
  out.key("topology_refused").u64(stats.discovery.topology_refused);
  out.end_object();
  out.key("total_handler_failures").u64(stats.total_handler_failures);
  out.key("total_handler_retries").u64(stats.total_handler_retries);
  // Closes the outermost object and moves the buffer out, so the writer is not used after this.
  return out.finish();
}

}  // namespace vrelmox
