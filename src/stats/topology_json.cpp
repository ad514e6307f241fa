/*
 * Turns a topology snapshot into JSON text by streaming keys and values, in call order, into one
 * writer that is passed by reference through the helpers. Small helpers write bare members, and
 * node_object and object_array put the braces and brackets around them, so nesting in the output
 * follows nesting of the calls. Both entry points share node_object, which gives a router the same
 * shape alone, in the top-level list or under an announcer.
 */
#include "stats/topology_json.hpp"

namespace vrelmox {

namespace {

// "<names_key>":[names],"<ids_key>":[ids]
void endpoint_pair(JsonWriter& out, const EndpointNameMap& names, const char* names_key,
                   const char* ids_key, std::span<const std::uint32_t> ids) {
  out.key(names_key).endpoint_names(names, ids);
  out.key(ids_key).u32_array(ids);
}

// Writes members without braces, so the caller must have an object open. Router objects add their
// connections after these members, announcer objects their routers and ages.
void node_fields(JsonWriter& out, const EndpointNameMap& names, const std::string& sender_id,
                 std::span<const std::uint32_t> endpoints,
                 std::span<const std::string> timesync_sources) {
  out.key("sender_id").string(sender_id);
  endpoint_pair(out, names, "reachable_endpoints", "reachable_endpoint_ids", endpoints);
  out.key("reachable_timesync_sources").string_array(timesync_sources);
}

void node_object(JsonWriter& out, const EndpointNameMap& names, const TopologyBoard& board) {
  out.begin_object();
  node_fields(out, names, board.sender_id, board.endpoints, board.timesync_sources);
  out.key("connections").string_array(board.connections.strings());
  out.end_object();
}

// An array of objects, write_fields(item) writing the members of each.
template <class T, class WriteFields>
void object_array(JsonWriter& out, const std::vector<T>& items, WriteFields&& write_fields) {
  // An empty list still gives an array, with no objects in it. write_fields must leave the item's
  // object open, since the loop closes it.
  out.begin_array();
  for (const T& item : items) {
    out.begin_object();
    write_fields(item);
    out.end_object();
  }
  out.end_array();
}

void routers_array(JsonWriter& out, const EndpointNameMap& names,
                   const std::vector<TopologyBoard>& routers) {
  out.begin_array();
  for (const TopologyBoard& board : routers) node_object(out, names, board);
  out.end_array();
}

void ages(JsonWriter& out, std::uint64_t last_seen_ms, std::uint64_t age_ms) {
  out.key("last_seen_ms").u64(last_seen_ms);
  out.key("age_ms").u64(age_ms);
}

}  // namespace

void write_topology_node_json(std::string& out, const EndpointNameMap& names,
                              const TopologyBoard& board) {
  JsonWriter writer;
  node_object(writer, names, board);
  // Appends, so text already in the caller's string stays in front of the node object.
  out += writer.finish();
}

std::string write_topology_json(const TopologySnapshot& snapshot) {
  // Fetched once and handed down by reference, so the names throughout the document come from the
  // same map.
  const EndpointNameMap names = endpoint_name_map();
  JsonObjectWriter out;
  endpoint_pair(out, names, "advertised_endpoints", "advertised_endpoint_ids",
                snapshot.advertised_endpoint_ids);
  out.key("advertised_timesync_sources").string_array(snapshot.advertised_timesync_sources);
  // The key and its array are written by separate calls, so nothing may be written between them.
  out.key("routers");
  routers_array(out, names, snapshot.routers);
  out.key("links");
  object_array(out, snapshot.links, [&](const TopologyLink& link) {
    out.key("source").string(link.source);
    out.key("target").string(link.target);
  });
  out.key("routes");
  object_array(out, snapshot.routes, [&](const TopologyRouteView& route) {
    out.key("side_id").u64(route.side_id);
    out.key("side_name").string(route.side_name);
    endpoint_pair(out, names, "reachable_endpoints", "reachable_endpoint_ids",
                  route.reachable_endpoints);
    out.key("reachable_timesync_sources").string_array(route.reachable_timesync_sources);
    out.key("announcers");
    // Runs inside the route's callback on the same writer: the announcer array is closed again
    // before the route's own ages are written.
    object_array(out, route.announcers, [&](const TopologyAnnouncerView& announcer) {
      node_fields(out, names, announcer.sender_id, announcer.reachable_endpoints,
                  announcer.reachable_timesync_sources);
      out.key("routers");
      routers_array(out, names, announcer.routers);
      ages(out, announcer.last_seen_ms, announcer.age_ms);
    });
    ages(out, route.last_seen_ms, route.age_ms);
  });
  out.key("current_announce_interval_ms").u64(snapshot.current_announce_interval_ms);
  out.key("next_announce_ms").u64(snapshot.next_announce_ms);
  return out.finish();
}

}  // namespace vrelmox
