// The statistics exports of two Routers, and of a Relay between two Routers, after the fixed
// traffic of tests/data/stats_golden/script.json, each equal to its golden document written by
// hand from the export rules (see the README beside them).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>

#include "config/registry.hpp"
#include "stats/client_stats.hpp"
#include "stats/runtime_stats.hpp"
#include "stats/topology_json.hpp"
#include "support/discovery_helpers.hpp"
#include "support/test_network.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

const std::string kDir = std::string(VRELMOX_TEST_DATA_DIR) + "/stats_golden/";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The golden document as the export writes it: the whitespace outside strings removed, and the
// schema registry's estimate put in for {{schema}} and {{schema+N}}.
std::string golden(const std::string& name) {
  const std::string laid_out = read_file(kDir + name);
  std::string text;
  bool in_string = false;
  for (std::size_t i = 0; i < laid_out.size(); ++i) {
    const char c = laid_out[i];
    if (in_string) {
      text.push_back(c);
      if (c == '\\') {
        text.push_back(laid_out[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      text.push_back(c);
    } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      text.push_back(c);
    }
  }
  const std::uint64_t schema = SchemaRegistry::global().memory_bytes();
  const std::regex token(R"(\{\{schema(\+(\d+))?\}\})");
  std::string out;
  auto at = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), token), end; it != end; ++it) {
    out.append(at, (*it)[0].first);
    const std::uint64_t plus = (*it)[2].matched ? std::stoull((*it)[2].str()) : 0;
    out += std::to_string(schema + plus);
    at = (*it)[0].second;
  }
  out.append(at, text.cend());
  return out;
}

std::vector<std::uint8_t> frame(const nlohmann::json& script, const char* name) {
  return testing::hex(script["frames"][name].get<std::string>());
}

// The script's schema registered, and the sensor's name taught to the wire address book, as
// any packet the sensor packs teaches it.
void register_script_schema(const nlohmann::json& script) {
  SchemaRegistry& registry = SchemaRegistry::global();
  for (const auto& endpoint : script["schema"]["endpoints"]) {
    ASSERT_TRUE(registry.register_endpoint(endpoint[0], endpoint[1].get<std::string>(), "", false));
  }
  const auto& type = script["schema"]["data_type"];
  const auto endpoints = type["endpoints"].get<std::vector<std::uint32_t>>();
  ASSERT_TRUE(registry.register_data_type(
      type["id"], type["name"].get<std::string>(), "",
      WireShape::make_static(*ElementKind::from_code(type["kind"]), type["count"]), endpoints,
      ReliableMode::None, 0, E2eEncryptionPolicy::PreferOff));
  // The wire address book learns the sensor's name, as it does from any packet the sensor packs.
  auto named =
      Packet::create(type["id"], endpoints, "sensor-one", 0, 1, std::vector<std::uint8_t>(4, 0));
  ASSERT_TRUE(named);
  ASSERT_TRUE(pack_packet(*named));
}

TEST(StatsGoldenTest, TwoRoutersAfterAFixedScript) {
  const auto script = nlohmann::json::parse(read_file(kDir + "script.json"));
  register_script_schema(script);
  const auto& type = script["schema"]["data_type"];

  testing::TestNetwork net(1, 1000);
  auto desk = std::make_shared<testing::HandlerLog>();
  const std::size_t sensor = net.add_node("sensor-one");
  const std::size_t ground =
      net.add_node("ground-one", {testing::recording_packet_handler(230, desk)});
  const std::size_t link = net.connect(sensor, ground);
  ASSERT_TRUE(net.node(ground).enable_network_variable(type["id"], true, true));
  for (const char* reading : {"reading_a", "reading_b"}) {
    const auto bytes = frame(script, reading);
    ASSERT_TRUE(net.node(sensor).transmit_packed_message(make_shared_bytes(bytes)));
  }
  net.inject(link, true, testing::LinkFrame{frame(script, "announce"), std::nullopt, 0});
  ASSERT_TRUE(net.run_until_quiet());
  EXPECT_TRUE(net.errors.empty());
  // Each reading reached the ground station's handler once.
  ASSERT_EQ(desk->packets.size(), 2u);
  EXPECT_EQ(desk->packets[0].packet_id(), 17u);
  EXPECT_EQ(desk->packets[1].packet_id(), 19u);
  const auto cached = net.node(ground).cached_network_variable(type["id"]);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->packet_id(), 19u);
  net.time().set(1250);

  Router& g = net.node(ground);
  const auto client = g.client_stats("sensor-one");
  ASSERT_TRUE(client);
  EXPECT_EQ(write_client_stats_json(*client), golden("ground_client_stats.json"));
  EXPECT_EQ(write_runtime_stats_json(g.export_runtime_stats()),
            golden("ground_runtime_stats.json"));
  EXPECT_EQ(g.export_memory_layout_json(), golden("ground_memory_layout.json"));
  EXPECT_EQ(write_runtime_stats_json(net.node(sensor).export_runtime_stats()),
            golden("sensor_runtime_stats.json"));
  EXPECT_FALSE(net.node(sensor).client_stats("ground-one"));
}

// sensor-one - relay-one - ground-one: the Relay forwards both readings (before it knows any
// topology, to its one other side), then hears the announcement on its side 0 and passes it on.
TEST(StatsGoldenTest, ARelayBetweenTwoRoutersAfterTheScriptsFrames) {
  const auto script = nlohmann::json::parse(read_file(kDir + "script.json"));
  register_script_schema(script);

  testing::TestNetwork net(1, 1000);
  auto desk = std::make_shared<testing::HandlerLog>();
  const std::size_t sensor = net.add_node("sensor-one");
  const std::size_t relay = net.add_relay("relay-one");
  const std::size_t ground =
      net.add_node("ground-one", {testing::recording_packet_handler(230, desk)});
  const std::size_t link = net.connect(sensor, relay);
  net.connect(relay, ground);
  for (const char* reading : {"reading_a", "reading_b"}) {
    const auto bytes = frame(script, reading);
    ASSERT_TRUE(net.node(sensor).transmit_packed_message(make_shared_bytes(bytes)));
  }
  ASSERT_TRUE(net.run_until_quiet());
  net.inject(link, true, testing::LinkFrame{frame(script, "announce"), std::nullopt, 0});
  ASSERT_TRUE(net.run_until_quiet());
  EXPECT_TRUE(net.errors.empty());
  ASSERT_EQ(desk->packets.size(), 2u);
  EXPECT_TRUE(net.node(ground).client_stats("sensor-one"));
  net.time().set(1250);

  Relay& r = net.relay(relay);
  const auto client = r.client_stats("sensor-one");
  ASSERT_TRUE(client);
  EXPECT_EQ(write_client_stats_json(*client), golden("relay_client_stats.json"));
  EXPECT_EQ(write_runtime_stats_json(r.export_runtime_stats()), golden("relay_runtime_stats.json"));
  EXPECT_EQ(r.export_memory_layout_json(), golden("relay_memory_layout.json"));
  EXPECT_EQ(write_topology_json(r.export_topology()), golden("relay_topology.json"));
  EXPECT_FALSE(r.client_stats("ground-one"));
}

}  // namespace
}  // namespace vrelmox
