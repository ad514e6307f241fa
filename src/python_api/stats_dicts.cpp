/*
 * Turns the core's statistics records into plain Python dicts and lists, one builder per record
 * type, nested the way the records are. Runs of plain counters come from field tables that pair a
 * key with a member pointer, while booleans, strings, optional values and nested records are set
 * by hand around them. Route rows share one path that writes the source side first and then lets a
 * lambda add the keys of its own row type. The code only reads the records it is given and keeps
 * no state between calls. Python dicts keep insertion order, so the order of the set calls is the
 * order of keys a script sees.
 */
#include "python_api/stats_dicts.hpp"

#include "python_api/py_object.hpp"
#include "stats/json_writer.hpp"

namespace vrelmox::py {

namespace {

// None means that the value is absent, which keeps it apart from a real 0.
PyObject* optional_int(const std::optional<std::uint64_t>& value) {
  if (!value) Py_RETURN_NONE;
  return new_int(*value);
}

// Only a null pointer becomes None; an empty string still becomes a str.
PyObject* optional_str(const char* text) {
  if (text == nullptr) Py_RETURN_NONE;
  return new_str(text);
}

// Reads each member through its pointer and returns the same builder, so that a caller can go on
// chaining or finish it. It makes integers only, so fields of another kind have to be set outside
// the tables.
template <class Record, std::size_t N>
DictBuilder& set_fields(DictBuilder& dict, const Record& record,
                        const std::array<StatsField<Record>, N>& fields) {
  // data() passes the name on without its length, so the names in the tables must end in a null
  // character, as string literals do.
  for (const auto& field : fields) dict.set(field.name.data(), new_int(record.*field.member));
  return dict;
}

// Calls make once per row, in the order of the vector; no rows give an empty list, not None.
template <class Row, class Make>
PyObject* dict_list(const std::vector<Row>& rows, Make&& make) {
  return new_list(rows.size(), [&](std::size_t i) { return make(rows[i]); });
}

PyObject* adaptive_dict(const AdaptiveStats& adaptive) {
  DictBuilder dict;
  // Set by hand because the table route would turn the flag into an integer.
  dict.set("auto_balancing_enabled", new_bool(adaptive.auto_balancing_enabled));
  return set_fields(dict, adaptive, kAdaptiveFields).finish();
}

PyObject* data_type_dict(const DataTypeRuntimeStats& type) {
  DictBuilder dict;
  dict.set("data_type", new_int(type.data_type));
  // The counters sit in a nested record, and the table's member pointers belong to that record's
  // type, so type.counters is passed and not type itself.
  return set_fields(dict, type.counters, kDataTypeFields).finish();
}

// The three field tables all read s.counters but are applied apart, with hand-set keys between
// them. Merging them or moving a call would change the key order of the dict.
PyObject* side_dict(const SideRuntimeStats& s) {
  DictBuilder dict;
  dict.set("side_id", new_int(s.side_id))
      .set("side_name", new_str(s.side_name))
      .set("reliable_enabled", new_bool(s.reliable_enabled))
      .set("link_local_enabled", new_bool(s.link_local_enabled))
      .set("header_template_enabled", new_bool(s.header_template_enabled))
      .set("max_frame_bytes", new_int(s.max_frame_bytes))
      .set("compact_header_target_bytes", new_int(s.compact_header_target_bytes))
      .set("side_transport_profile", new_str(s.side_transport_profile))
      .set("ingress_enabled", new_bool(s.ingress_enabled))
      .set("egress_enabled", new_bool(s.egress_enabled));
  set_fields(dict, s.counters, kSideTrafficFields);
  set_fields(dict, s.counters, kSideFramingFields);
  // These two are optional, so they cannot go through a table of integer members; when unset they
  // appear as None, and the keys are present either way.
  dict.set("side_transport_min_compact_overhead_bytes",
           optional_int(s.counters.side_transport_min_compact_overhead_bytes))
      .set("side_transport_max_compact_overhead_bytes",
           optional_int(s.counters.side_transport_max_compact_overhead_bytes));
  set_fields(dict, s.counters, kSideTemplateFields);
  // Template counts and their limit are members of the side record itself, not of its counters,
  // and so are set directly. The nested dict and the list of per-type dicts come last.
  return dict.set("side_transport_tx_template_count", new_int(s.side_transport_tx_template_count))
      .set("side_transport_rx_template_count", new_int(s.side_transport_rx_template_count))
      .set("max_side_transport_templates", new_int(s.max_side_transport_templates))
      .set("adaptive", adaptive_dict(s.adaptive))
      .set("data_types", dict_list(s.data_types, data_type_dict))
      .finish();
}

// A route row's dict: "src_side_id" (None for the node's own packets), then the row's own keys.
template <class Row, class SetRest>
PyObject* route_row_dict(const Row& row, SetRest&& set_rest) {
  // The source side goes in before set_rest runs, so it leads each row and the lambdas need not
  // repeat it.
  DictBuilder dict;
  dict.set("src_side_id", optional_int(row.src_side_id));
  set_rest(dict, row);
  return dict.finish();
}

// set_rest is passed on as an lvalue and not forwarded, because the same callable is used again
// for each row.
template <class Row, class SetRest>
PyObject* route_rows(const std::vector<Row>& rows, SetRest&& set_rest) {
  return dict_list(rows, [&](const Row& row) { return route_row_dict(row, set_rest); });
}

// For records made up only of table fields; a record with optional or boolean members needs a
// builder of its own.
template <class Record, std::size_t N>
PyObject* fields_dict(const Record& record, const std::array<StatsField<Record>, N>& fields) {
  DictBuilder dict;
  return set_fields(dict, record, fields).finish();
}

}  // namespace

PyObject* client_stats_to_dict(const ClientStats& stats) {
  // One registry copy for the whole dict.
  const EndpointNameMap names = endpoint_name_map();
  // The chain runs on a temporary builder that lives until the end of the full expression, so
  // finish() can still use it. Endpoint names and endpoint ids are both made from
  // reachable_endpoint_ids, the names by way of the map taken above.
  return DictBuilder()
      .set("sender_id", new_str(stats.sender_id))
      .set("connected", new_bool(stats.connected))
      .set("side_ids", new_list(stats.side_ids.size(),
                                [&](std::size_t i) { return new_int(stats.side_ids[i]); }))
      .set("side_names", new_str_list(stats.side_names))
      .set("last_seen_ms", optional_int(stats.last_seen_ms))
      .set("age_ms", optional_int(stats.age_ms))
      .set("reachable_endpoints",
           new_str_list(reachable_endpoint_names(stats.reachable_endpoint_ids, names)))
      .set("reachable_endpoint_ids", new_u32_list(stats.reachable_endpoint_ids))
      .set("reachable_timesync_sources", new_str_list(stats.reachable_timesync_sources))
      .set("packets_sent", new_int(stats.packets_sent))
      .set("packets_received", new_int(stats.packets_received))
      .set("bytes_sent", new_int(stats.bytes_sent))
      .set("bytes_received", new_int(stats.bytes_received))
      .finish();
}

// The route lists differ only in the lambda given to route_rows. A new kind of route row needs its
// lambda and a src_side_id member, nothing more.
PyObject* runtime_stats_to_dict(const RuntimeStats& stats) {
  const DiscoveryStats& d = stats.discovery;
  return DictBuilder()
      .set("sides", dict_list(stats.sides, side_dict))
      .set("route_modes",
           route_rows(stats.route_modes,
                      [](DictBuilder& dict, const RouteModeStats& row) {
                        // Two steps lead to None here: an unset mode picks the null pointer, and
                        // optional_str turns that into None. The name lookup runs only when a mode
                        // is set, so the optional is never read while empty.
                        dict.set("selection_mode",
                                 optional_str(row.selection_mode
                                                  ? route_selection_mode_name(*row.selection_mode)
                                                  : nullptr))
                            .set("cursor", new_int(row.cursor));
                      }))
      .set("route_overrides", route_rows(stats.route_overrides,
                                         [](DictBuilder& dict, const RouteOverrideStats& row) {
                                           // An override from side 2 to side 5 that is switched
                                           // off comes out as src_side_id 2, dst_side_id 5,
                                           // enabled False.
                                           dict.set("dst_side_id", new_int(row.dst_side_id))
                                               .set("enabled", new_bool(row.enabled));
                                         }))
      .set("typed_route_overrides",
           route_rows(stats.typed_route_overrides,
                      [](DictBuilder& dict, const TypedRouteOverrideStats& row) {
                        // The same shape as a plain override with the data type added, which is
                        // given as its number and not as a name.
                        dict.set("data_type", new_int(row.data_type))
                            .set("dst_side_id", new_int(row.dst_side_id))
                            .set("enabled", new_bool(row.enabled));
                      }))
      .set("route_weights", route_rows(stats.route_weights,
                                       [](DictBuilder& dict, const RouteWeightStats& row) {
                                         dict.set("dst_side_id", new_int(row.dst_side_id))
                                             .set("weight", new_int(row.weight));
                                       }))
      .set("route_priorities", route_rows(stats.route_priorities,
                                          [](DictBuilder& dict, const RoutePriorityStats& row) {
                                            // Weight and priority stay in separate lists, so a
                                            // script that wants both for one pair of sides has to
                                            // match the rows by src_side_id and dst_side_id.
                                            dict.set("dst_side_id", new_int(row.dst_side_id))
                                                .set("priority", new_int(row.priority));
                                          }))
      .set("queues", fields_dict(stats.queues, kQueueFields))
      .set("reliable", fields_dict(stats.reliable, kReliableFields))
      .set("discovery",
           DictBuilder()
               .set("route_count", new_int(d.route_count))
               .set("announcer_count", new_int(d.announcer_count))
               .set("current_announce_interval_ms", optional_int(d.current_announce_interval_ms))
               .set("next_announce_ms", optional_int(d.next_announce_ms))
               .set("poll_failures", new_int(d.poll_failures))
               .set("topology_refused", new_int(d.topology_refused))
               .finish())
      .set("total_handler_failures", new_int(stats.total_handler_failures))
      .set("total_handler_retries", new_int(stats.total_handler_retries))
      .finish();
}

}  // namespace vrelmox::py
