// Nodes that start after their neighbours, or start again, on framed sides: the Full frames their
// neighbours sent before they were there went to no one, and the neighbours' sides teach every
// stream's template again once they hear them, so a node learns the network as soon as on a side
// that sends each packet whole. Each framing the README advises, on a Relay with one side per
// Router and on a direct link between two Routers.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "link/side_transport.hpp"
#include "support/test_network.hpp"

namespace vrelmox {
namespace {

using testing::LinkOptions;
using testing::TestNetwork;

constexpr std::uint64_t kStepMs = 10;

bool lists(Router& router, const std::string& name) {
  for (const TopologyBoard& board : router.export_topology().routers) {
    if (board.sender_id == name) return true;
  }
  return false;
}

struct Framing {
  const char* name;
  SideTransportConfig settings;
};

enum class Shape { RelayHub, Direct };

// The ground and the sensor on `shape`, every side with `framing`: the Relay (when there is one)
// runs from 0 ms, the ground from 10 ms and the sensor from `sensor_start_ms`. When
// `restart_after_ms` is set, the sensor's process ends that long after its start (everything
// settled by then) and a new one starts 300 ms later. The milliseconds from the sensor's (last)
// start until each of the two lists the other, or none within 20 s.
struct Learned {
  std::optional<std::uint64_t> sensor_knows_ground;
  std::optional<std::uint64_t> ground_knows_sensor;
};

Learned run_join(const Framing& framing, Shape shape, std::uint64_t sensor_start_ms,
                 std::optional<std::uint64_t> restart_after_ms = std::nullopt) {
  TestNetwork net(5);
  LinkOptions options;
  options.discovery = true;
  options.settings = framing.settings;
  const std::size_t ground = net.add_node("ground");
  const std::size_t sensor = net.add_node("sensor");
  if (shape == Shape::RelayHub) {
    const std::size_t relay = net.add_relay("relay");
    net.connect(relay, ground, options);
    net.connect(relay, sensor, options);
  } else {
    net.connect(ground, sensor, options);
  }
  net.stop_node(ground);
  net.stop_node(sensor);
  const std::uint64_t t0 = net.time().now_ms.load();
  auto at = [&] { return net.time().now_ms.load() - t0; };
  auto until = [&](std::uint64_t ms) {
    while (at() < ms) {
      net.run_until_quiet();
      net.time().advance(kStepMs);
    }
  };
  until(10);
  net.restart_node(ground);
  until(sensor_start_ms);
  net.restart_node(sensor);
  std::uint64_t started = at();
  if (restart_after_ms) {
    until(sensor_start_ms + *restart_after_ms);
    EXPECT_TRUE(lists(net.node(sensor), "ground") && lists(net.node(ground), "sensor"));
    net.stop_node(sensor);
    until(at() + 300);
    net.restart_node(sensor);
    started = at();
  }
  Learned learned;
  while (at() < started + 20000 && !(learned.sensor_knows_ground && learned.ground_knows_sensor)) {
    net.run_until_quiet();
    if (!learned.sensor_knows_ground && lists(net.node(sensor), "ground")) {
      learned.sensor_knows_ground = at() - started;
    }
    if (!learned.ground_knows_sensor && lists(net.node(ground), "sensor")) {
      learned.ground_knows_sensor = at() - started;
    }
    net.time().advance(kStepMs);
  }
  return learned;
}

const Framing kFramings[] = {
    {"plain packed", SideTransportConfig::plain()},
    {"template, 1200-byte frames (UDP)",
     SideTransportConfig::for_profile(SideTransportProfile::Template, 1200, 0,
                                      kDefaultMaxSideTransportTemplates)},
    {"ipv4_like, 64-byte frames (radio)",
     SideTransportConfig::for_profile(SideTransportProfile::Ipv4Like, 64, 0,
                                      kDefaultMaxSideTransportTemplates)},
};

// About a second: a node started after its neighbours learns the network in no longer on any
// framing (on plain sides it takes up to 400 ms here, waiting for the next announcement).
constexpr std::uint64_t kPromptMs = 1000;

std::string shape_name(Shape shape) {
  return shape == Shape::RelayHub ? "a Relay with a side per Router" : "a direct link";
}

TEST(TemplateSideJoinTest, ANodeStartedAfterItsNeighboursLearnsTheNetworkWithinASecond) {
  for (Shape shape : {Shape::RelayHub, Shape::Direct}) {
    for (const Framing& framing : kFramings) {
      for (std::uint64_t start : {200u, 600u}) {
        SCOPED_TRACE(shape_name(shape) + ", " + framing.name + ", the sensor started at " +
                     std::to_string(start) + " ms");
        const Learned learned = run_join(framing, shape, start);
        ASSERT_TRUE(learned.sensor_knows_ground && learned.ground_knows_sensor);
        EXPECT_LE(*learned.sensor_knows_ground, kPromptMs);
        EXPECT_LE(*learned.ground_knows_sensor, kPromptMs);
      }
    }
  }
}

TEST(TemplateSideJoinTest, ANodeStartedAgainLearnsTheNetworkWithinASecond) {
  for (Shape shape : {Shape::RelayHub, Shape::Direct}) {
    for (const Framing& framing : kFramings) {
      SCOPED_TRACE(shape_name(shape) + ", " + framing.name);
      const Learned learned = run_join(framing, shape, 200, 3000);
      ASSERT_TRUE(learned.sensor_knows_ground && learned.ground_knows_sensor);
      EXPECT_LE(*learned.sensor_knows_ground, kPromptMs);
      EXPECT_LE(*learned.ground_knows_sensor, kPromptMs);
    }
  }
}

}  // namespace
}  // namespace vrelmox
