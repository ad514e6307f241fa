#include "stats/topology_json.hpp"

namespace vrelmox {

namespace {

// ,"key":
void key(std::string& out, const char* name, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out += name;
  out += "\":";
}

// "<prefix>endpoints":[names],"<prefix>endpoint_ids":[ids]
void endpoint_pair(std::string& out, const EndpointNameMap& names, const char* names_key,
                   const char* ids_key, std::span<const std::uint32_t> ids, bool first = false) {
  key(out, names_key, first);
  write_endpoint_names_json(out, names, ids);
  key(out, ids_key);
  write_json_u32_array(out, ids);
}

void node_fields(std::string& out, const EndpointNameMap& names, const std::string& sender_id,
                 std::span<const std::uint32_t> endpoints,
                 std::span<const std::string> timesync_sources) {
  key(out, "sender_id", true);
  write_json_string(out, sender_id);
  endpoint_pair(out, names, "reachable_endpoints", "reachable_endpoint_ids", endpoints);
  key(out, "reachable_timesync_sources");
  write_json_string_array(out, timesync_sources);
}

// An array of objects, write_fields(item) writing the members of each.
template <class T, class WriteFields>
void object_array(std::string& out, const std::vector<T>& items, WriteFields&& write_fields) {
  write_json_array(out, items.size(), [&](std::size_t i) {
    out.push_back('{');
    write_fields(items[i]);
    out.push_back('}');
  });
}

void routers_array(std::string& out, const EndpointNameMap& names,
                   const std::vector<TopologyBoard>& routers) {
  write_json_array(out, routers.size(),
                   [&](std::size_t i) { write_topology_node_json(out, names, routers[i]); });
}

void ages(std::string& out, std::uint64_t last_seen_ms, std::uint64_t age_ms) {
  key(out, "last_seen_ms");
  write_json_u64(out, last_seen_ms);
  key(out, "age_ms");
  write_json_u64(out, age_ms);
}

}  // namespace

void write_topology_node_json(std::string& out, const EndpointNameMap& names,
                              const TopologyBoard& board) {
  out.push_back('{');
  node_fields(out, names, board.sender_id, board.endpoints, board.timesync_sources);
  key(out, "connections");
  write_json_string_array(out, board.connections);
  out.push_back('}');
}

std::string write_topology_json(const TopologySnapshot& snapshot) {
  const EndpointNameMap names = endpoint_name_map();
  std::string out;
  out.push_back('{');
  endpoint_pair(out, names, "advertised_endpoints", "advertised_endpoint_ids",
                snapshot.advertised_endpoint_ids, true);
  key(out, "advertised_timesync_sources");
  write_json_string_array(out, snapshot.advertised_timesync_sources);
  key(out, "routers");
  routers_array(out, names, snapshot.routers);
  key(out, "links");
  object_array(out, snapshot.links, [&](const TopologyLink& link) {
    key(out, "source", true);
    write_json_string(out, link.source);
    key(out, "target");
    write_json_string(out, link.target);
  });
  key(out, "routes");
  object_array(out, snapshot.routes, [&](const TopologyRouteView& route) {
    key(out, "side_id", true);
    write_json_u64(out, route.side_id);
    key(out, "side_name");
    write_json_string(out, route.side_name);
    endpoint_pair(out, names, "reachable_endpoints", "reachable_endpoint_ids",
                  route.reachable_endpoints);
    key(out, "reachable_timesync_sources");
    write_json_string_array(out, route.reachable_timesync_sources);
    key(out, "announcers");
    object_array(out, route.announcers, [&](const TopologyAnnouncerView& announcer) {
      node_fields(out, names, announcer.sender_id, announcer.reachable_endpoints,
                  announcer.reachable_timesync_sources);
      key(out, "routers");
      routers_array(out, names, announcer.routers);
      ages(out, announcer.last_seen_ms, announcer.age_ms);
    });
    ages(out, route.last_seen_ms, route.age_ms);
  });
  key(out, "current_announce_interval_ms");
  write_json_u64(out, snapshot.current_announce_interval_ms);
  key(out, "next_announce_ms");
  write_json_u64(out, snapshot.next_announce_ms);
  out.push_back('}');
  return out;
}

}  // namespace vrelmox
