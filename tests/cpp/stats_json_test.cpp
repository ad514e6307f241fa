// The JSON writer shared by the exports (escaping, arrays, endpoint names) and the topology
// document, checked byte for byte and against an independent JSON reader.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "stats/json_writer.hpp"
#include "stats/topology_json.hpp"
#include "support/discovery_helpers.hpp"

namespace vrelmox {
namespace {

using testing::board;

// Compares the JSON text that the stats writers produce with complete expected strings, from one
// escaped string up to the whole topology document, so a changed separator, escape or key order
// fails. The writers append to a string the caller owns, and json_string wraps the string writer
// for table-driven cases. example_snapshot feeds both topology tests: one compares bytes, the
// other parses the same text and compares decoded values with the snapshot. Endpoint names depend
// on the process-wide schema registry, so those tests rely on which ids are registered when they
// run.
std::string json_string(std::string_view text) {
  std::string out;
  write_json_string(out, text);
  return out;
}

TEST(JsonWriterTest, Escaping) {
  struct Case {
    std::string text;
    std::string written;
  };
  const std::vector<Case> cases{
      {"", R"("")"},
      {"a\"b\\", R"("a\"b\\")"},
      {"\t\n\r", R"("\t\n\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\b\f", R"("\u0008\u000c")"},
      {"\x7f", R"("\u007f")"},
      {"\xc2\x80\xc2\x85\xc2\x9f", R"("\u0080\u0085\u009f")"},
      {"\xc2\xa0\xc3\xa9/", "\"\xc2\xa0\xc3\xa9/\""},  // U+00A0, U+00E9 and solidus unchanged
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},    // U+1F600
  };
  for (const Case& c : cases) EXPECT_EQ(json_string(c.text), c.written) << c.written;
  // Four characters become eight: two enclosing quotes, a and b as they are, and two characters
  // each for the quote and the backslash.
  EXPECT_EQ(json_string("a\"b\\").size(), 8u);
}

TEST(JsonWriterTest, ArraysAndNumbers) {
  std::string out;
  const std::vector<std::uint32_t> ids{0, 7, 4294967295u};
  // All five calls write into the same string, which proves that a writer neither clears what is
  // there nor adds a separator after its own value.
  write_json_u32_array(out, ids);
  write_json_u32_array(out, {});
  const std::vector<std::string> names{"x", "y\""};
  write_json_string_array(out, names);
  write_json_string_array(out, {});
  write_json_u64(out, 18446744073709551615ull);
  EXPECT_EQ(out, R"([0,7,4294967295][]["x","y\""][]18446744073709551615)");
}

TEST(JsonWriterTest, EndpointNames) {
  const EndpointNameMap names{{5, "FIVE"}, {201, "VRELMOX_DISCOVERY"}};
  std::string out;
  // Id 300 has no entry in the map and gets a name made from its number. The repeated 5 must come
  // out twice, since names stay in step with the ids and are not deduplicated.
  const std::vector<std::uint32_t> ids{5, 300, 5};
  write_endpoint_names_json(out, names, ids);
  EXPECT_EQ(out, R"(["FIVE","endpoint_300","FIVE"])");
  EXPECT_EQ(reachable_endpoint_names(ids, names),
            (std::vector<std::string>{"FIVE", "endpoint_300", "FIVE"}));

  // The map of the registry as it is now: a removed endpoint falls back to its generated name.
  auto& registry = SchemaRegistry::global();
  // The registry outlives this test, so 150 is removed again below; leaving it registered would
  // change the names other tests in the process see.
  ASSERT_TRUE(registry.register_endpoint(150, "JSON_TEST_150", "", false));
  EXPECT_EQ(endpoint_name_map().at(150), "JSON_TEST_150");
  EXPECT_EQ(endpoint_name_map().at(201), "VRELMOX_DISCOVERY");
  ASSERT_TRUE(registry.remove_endpoint(150));
  EXPECT_FALSE(endpoint_name_map().contains(150));
}

TEST(TopologyJsonTest, NothingLearned) {
  const TopologySnapshot snapshot{{}, {}, {}, {}, {}, 250, 0};
  EXPECT_EQ(write_topology_json(snapshot),
            R"({"advertised_endpoints":[],"advertised_endpoint_ids":[],)"
            R"("advertised_timesync_sources":[],"routers":[],"links":[],"routes":[],)"
            R"("current_announce_interval_ms":250,"next_announce_ms":0})");
}

TopologySnapshot example_snapshot() {
  TopologySnapshot snapshot;
  // One id with a registered name and one without, so the document shows both forms. Registering
  // 333 elsewhere in this process would break the expected bytes.
  snapshot.advertised_endpoint_ids = {201, 333};
  snapshot.advertised_timesync_sources = {"gps"};
  // The arguments to board are the sender, its endpoint ids, its connections and its time sources,
  // as the expected document shows.
  snapshot.routers = {board("me", {333}, {"peer\"1"}), board("peer\"1", {}, {"me"}, {"gps"})};
  snapshot.links = {{"me", "peer\"1"}};
  TopologyRouteView route;
  route.side_id = 3;
  route.side_name = "radio\t1";
  route.reachable_endpoints = {333};
  route.reachable_timesync_sources = {"gps"};
  route.announcers = {{"peer\"1", {333}, {"gps"}, {board("peer\"1", {}, {}, {"gps"})}, 10, 5}};
  route.last_seen_ms = 10;
  route.age_ms = 5;
  // The second route has an empty name and empty lists, which must appear as "" and [] and not be
  // left out.
  snapshot.routes = {route, TopologyRouteView{4, "", {}, {}, {}, 0, 15}};
  snapshot.current_announce_interval_ms = 5000;
  snapshot.next_announce_ms = 18446744073709551615ull;
  return snapshot;
}

TEST(TopologyJsonTest, DocumentBytes) {
  EXPECT_EQ(
      write_topology_json(example_snapshot()),
      R"({"advertised_endpoints":["VRELMOX_DISCOVERY","endpoint_333"],)"
      R"("advertised_endpoint_ids":[201,333],"advertised_timesync_sources":["gps"],)"
      R"("routers":[{"sender_id":"me","reachable_endpoints":["endpoint_333"],)"
      R"("reachable_endpoint_ids":[333],"reachable_timesync_sources":[],)"
      R"("connections":["peer\"1"]},)"
      R"({"sender_id":"peer\"1","reachable_endpoints":[],"reachable_endpoint_ids":[],)"
      R"("reachable_timesync_sources":["gps"],"connections":["me"]}],)"
      R"("links":[{"source":"me","target":"peer\"1"}],)"
      R"("routes":[{"side_id":3,"side_name":"radio\t1","reachable_endpoints":["endpoint_333"],)"
      R"("reachable_endpoint_ids":[333],"reachable_timesync_sources":["gps"],)"
      R"("announcers":[{"sender_id":"peer\"1","reachable_endpoints":["endpoint_333"],)"
      R"("reachable_endpoint_ids":[333],"reachable_timesync_sources":["gps"],)"
      R"("routers":[{"sender_id":"peer\"1","reachable_endpoints":[],)"
      R"("reachable_endpoint_ids":[],"reachable_timesync_sources":["gps"],)"
      R"("connections":[]}],"last_seen_ms":10,"age_ms":5}],"last_seen_ms":10,"age_ms":5},)"
      R"({"side_id":4,"side_name":"","reachable_endpoints":[],"reachable_endpoint_ids":[],)"
      R"("reachable_timesync_sources":[],"announcers":[],"last_seen_ms":0,"age_ms":15}],)"
      R"("current_announce_interval_ms":5000,"next_announce_ms":18446744073709551615})");
}

TEST(TopologyJsonTest, AnIndependentReaderSeesTheSnapshot) {
  const TopologySnapshot snapshot = example_snapshot();
  // ordered_json keeps members in the order read; plain nlohmann::json would sort the keys and
  // make the order check below meaningless.
  const auto doc = nlohmann::ordered_json::parse(write_topology_json(snapshot));
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"advertised_endpoints", "advertised_endpoint_ids",
                                      "advertised_timesync_sources", "routers", "links", "routes",
                                      "current_announce_interval_ms", "next_announce_ms"}));
  EXPECT_EQ(doc["routers"][1]["sender_id"], "peer\"1");
  EXPECT_EQ(doc["routes"][0]["side_name"], "radio\t1");
  EXPECT_EQ(doc["routes"][0]["announcers"][0]["routers"][0]["reachable_timesync_sources"][0],
            "gps");
  // Reading it back as a 64-bit integer is exact, whereas a detour through double would round the
  // largest value.
  EXPECT_EQ(doc["next_announce_ms"].get<std::uint64_t>(), snapshot.next_announce_ms);
  EXPECT_EQ(doc["advertised_endpoint_ids"].get<std::vector<std::uint32_t>>(),
            snapshot.advertised_endpoint_ids);
}

}  // namespace
}  // namespace vrelmox
