/*
 * Turns a topology snapshot into nested Python dicts and lists. The entry point at the end takes
 * one copy of the endpoint names and passes it by reference down through routes, announcers and
 * routers, so the same id gets the same name at every depth. Router and announcer dicts grow from
 * a shared builder that sets their common keys first, while routes and links build their own. The
 * order of the set calls is the key order that callers see, so a moved call changes the output.
 */
#include "python_api/topology_dict.hpp"

#include "python_api/py_object.hpp"
#include "stats/json_writer.hpp"

namespace vrelmox::py {

namespace {

// Looks names up in the caller's map, not in the registry, so a registration made while the dict
// is being built cannot make two of its lists disagree.
PyObject* endpoint_names(const EndpointNameMap& names, std::span<const std::uint32_t> ids) {
  return new_str_list(reachable_endpoint_names(ids, names));
}

// Element i of the list is made from items[i], so the snapshot's order carries over.
template <class T, class Make>
PyObject* dict_list(const std::vector<T>& items, Make&& make) {
  return new_list(items.size(), [&](std::size_t i) { return make(items[i]); });
}

// The four keys every node dict starts with: "sender_id", the endpoint names and ids, and the
// time sync sources.
DictBuilder node_dict(const EndpointNameMap& names, const std::string& sender_id,
                      std::span<const std::uint32_t> endpoints,
                      std::span<const std::string> timesync_sources) {
  DictBuilder dict;
  dict.set("sender_id", new_str(sender_id))
      .set("reachable_endpoints", endpoint_names(names, endpoints))
      .set("reachable_endpoint_ids", new_u32_list(endpoints))
      .set("reachable_timesync_sources", new_str_list(timesync_sources));
  // Handed back unfinished: the caller appends its own keys after these four and must call
  // finish() to get the Python object.
  return dict;
}

PyObject* router_dict(const EndpointNameMap& names, const TopologyBoard& board) {
  return node_dict(names, board.sender_id, board.endpoints, board.timesync_sources)
      .set("connections", new_str_list(board.connections.strings()))
      .finish();
}

PyObject* routers_list(const EndpointNameMap& names, const std::vector<TopologyBoard>& routers) {
  return dict_list(routers, [&](const TopologyBoard& board) { return router_dict(names, board); });
}

PyObject* announcer_dict(const EndpointNameMap& names, const TopologyAnnouncerView& announcer) {
  return node_dict(names, announcer.sender_id, announcer.reachable_endpoints,
                   announcer.reachable_timesync_sources)
      .set("routers", routers_list(names, announcer.routers))
      .set("last_seen_ms", new_int(announcer.last_seen_ms))
      .set("age_ms", new_int(announcer.age_ms))
      .finish();
}

PyObject* route_dict(const EndpointNameMap& names, const TopologyRouteView& route) {
  return DictBuilder()
      .set("side_id", new_int(route.side_id))
      .set("side_name", new_str(route.side_name))
      .set("reachable_endpoints", endpoint_names(names, route.reachable_endpoints))
      .set("reachable_endpoint_ids", new_u32_list(route.reachable_endpoints))
      .set("reachable_timesync_sources", new_str_list(route.reachable_timesync_sources))
      .set("announcers", dict_list(route.announcers,
                                   [&](const TopologyAnnouncerView& announcer) {
                                     // Third level of nesting: a route with two announcers of
                                     // three routers each runs router_dict six times, all with the
                                     // one names map.
                                     return announcer_dict(names, announcer);
                                   }))
      .set("last_seen_ms", new_int(route.last_seen_ms))
      .set("age_ms", new_int(route.age_ms))
      .finish();
}

// Links carry no endpoint ids, so this takes no names map and can be passed to dict_list as it is,
// without a lambda.
PyObject* link_dict(const TopologyLink& link) {
  return DictBuilder()
      .set("source", new_str(link.source))
      .set("target", new_str(link.target))
      .finish();
}

}  // namespace

PyObject* topology_to_dict(const TopologySnapshot& snapshot) {
  // One registry copy for the whole dict.
  const EndpointNameMap names = endpoint_name_map();
  return DictBuilder()
      .set("advertised_endpoints", endpoint_names(names, snapshot.advertised_endpoint_ids))
      .set("advertised_endpoint_ids", new_u32_list(snapshot.advertised_endpoint_ids))
      .set("advertised_timesync_sources", new_str_list(snapshot.advertised_timesync_sources))
      .set("routers", routers_list(names, snapshot.routers))
      .set("links", dict_list(snapshot.links, link_dict))
      .set("routes",
           dict_list(snapshot.routes,
                     [&](const TopologyRouteView& route) { return route_dict(names, route); }))
      .set("current_announce_interval_ms", new_int(snapshot.current_announce_interval_ms))
      .set("next_announce_ms", new_int(snapshot.next_announce_ms))
      .finish();
}

}  // namespace vrelmox::py
