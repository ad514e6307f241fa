// A node that yields its name to an older node of the same name and takes a new one: the nodes
// around it take its end-to-end acknowledgements, made under the new name, as its own at once.
// Each reading is sent once and acknowledged, none given up, and the older node keeps its name in
// every view.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "support/node_access.hpp"
#include "support/numbered_packets.hpp"
#include "support/sink_schema.hpp"
#include "support/test_network.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::HandlerLog;
using testing::inspect;
using testing::LinkOptions;
using testing::TestNetwork;

constexpr std::uint32_t kSink = 97;
constexpr std::uint32_t kReliable = 641;
constexpr std::uint16_t kReadings = 10;

std::set<std::string> known(Router& router) {
  std::set<std::string> names;
  for (const TopologyBoard& board : router.export_topology().routers) names.insert(board.sender_id);
  return names;
}

// Two Routers named "twin", the younger (built 50 ms later) the only one serving the sink, and a
// third Router "third" that sends it readings over a lossless link of its own. Where the sender
// stands:
enum class Shape {
  BesideTheRenamed,  // twin - twin' - third
  BesideBoth,        // a triangle: third hears both twins on sides of their own
  BehindARelay,      // third - relay - {twin, twin'}: both twins announced on one side of third
};

TEST(E2eRenamedNodeTest, AcknowledgementsUnderTheNewNameAreTheRenamedNodesOwn) {
  testing::register_reliable_sink("RENAMED", kSink, kReliable);
  struct Case {
    const char* name;
    Shape shape;
  };
  const Case cases[] = {
      {"beside the renamed node", Shape::BesideTheRenamed},
      {"beside both nodes of the name", Shape::BesideBoth},
      {"behind a Relay that both nodes of the name are on", Shape::BehindARelay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestNetwork net(3);
    LinkOptions options;
    options.discovery = true;
    const std::size_t older = net.add_node("twin");
    net.time().advance(50);
    auto log = std::make_shared<HandlerLog>();
    const std::size_t younger =
        net.add_node("twin", {testing::recording_packet_handler(kSink, log)});
    const std::size_t third = net.add_node("third");
    std::size_t sending = 0;  // the link the readings leave third on
    switch (c.shape) {
      case Shape::BesideTheRenamed:
        net.connect(older, younger, options);
        sending = net.connect(third, younger, options);
        break;
      case Shape::BesideBoth:
        net.connect(older, younger, options);
        net.connect(third, older, options);
        sending = net.connect(third, younger, options);
        break;
      case Shape::BehindARelay: {
        const std::size_t relay = net.add_relay("relay");
        net.connect(relay, older, options);
        net.connect(relay, younger, options);
        sending = net.connect(third, relay, options);
        break;
      }
    }
    std::uint64_t reading_frames = 0;
    net.tap = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
      auto header = peek_header(frame.bytes);
      if (link == sending && towards_b && header && header->data_type == kReliable) {
        ++reading_frames;
      }
    };
    // The younger yields the name; every view settles on both nodes under their names.
    net.run_for(3000);
    const std::string renamed = *net.node(younger).sender_id();
    ASSERT_NE(renamed, "twin");
    ASSERT_EQ(*net.node(older).sender_id(), "twin");
    const std::set<std::string> everyone{"twin", renamed, "third"};
    for (std::size_t node : {older, younger, third}) {
      ASSERT_TRUE(std::includes(known(net.node(node)).begin(), known(net.node(node)).end(),
                                everyone.begin(), everyone.end()))
          << node;
    }

    for (std::uint16_t i = 1; i <= kReadings; ++i) {
      ASSERT_TRUE(net.node(third).transmit_message(
          testing::numbered_packet(kReliable, std::span(&kSink, 1), i, "third")));
    }
    // Views are watched on the way: the older node never drops out of the sender's.
    for (int step = 0; step < 20; ++step) {
      net.run_for(250);
      ASSERT_TRUE(known(net.node(third)).contains("twin")) << step;
      ASSERT_TRUE(known(net.node(third)).contains(renamed)) << step;
    }
    const testing::Tally got = testing::tally(*log, kReadings);
    EXPECT_EQ(got.missing, 0u);
    EXPECT_EQ(got.copies, 0u);
    EXPECT_EQ(reading_frames, kReadings);
    auto state = inspect(net.node(third)).state();
    EXPECT_EQ(state->counters.end_to_end_given_up, 0u);
    EXPECT_TRUE(state->link.e2e_pending.entries.empty());
  }
}

}  // namespace
}  // namespace vrelmox
