// Header templates on the test network, Router and Relay receivers alike: a template side loses
// only the frames that went astray (the same packets a canonical side loses under the same
// faults, all of them without loss however the frames are reordered), and every retransmission,
// hop-by-hop or end-to-end, travels as a Full frame that a peer which lost the template reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "support/framed_link.hpp"
#include "support/node_access.hpp"
#include "support/reliable_streams.hpp"
#include "support/result_printers.hpp"
#include "support/router_support.hpp"
#include "support/test_network.hpp"

namespace vrelmox {
namespace {

using testing::HandlerLog;
using testing::LinkFaults;
using testing::LinkFrame;
using testing::LinkOptions;
using testing::TestNetwork;

constexpr std::uint32_t kEndpoint = 88;
constexpr std::uint32_t kPlain = 586;     // no reliability: what is lost stays lost
constexpr std::uint32_t kReliable = 587;  // unordered

void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.endpoint_exists(kEndpoint)) return;
  ASSERT_TRUE(registry.register_endpoint(kEndpoint, "TEMPLATE_NET_ENDPOINT", "", false));
  const std::uint32_t endpoints[] = {kEndpoint};
  for (auto [id, mode] : {std::pair{kPlain, ReliableMode::None},
                          std::pair{kReliable, ReliableMode::Unordered}}) {
    ASSERT_TRUE(registry.register_data_type(id, "TEMPLATE_NET_" + std::to_string(id), "",
                                            WireShape::make_static(ElementKind::UInt32, 2),
                                            endpoints, mode, 40, E2eEncryptionPolicy::PreferOff));
  }
}

SideTransportConfig template_side(std::uint64_t max_frame_bytes = 0) {
  return SideTransportConfig::for_profile(SideTransportProfile::Ipv6Like, max_frame_bytes, 0,
                                          kDefaultMaxSideTransportTemplates);
}

// The numbers {n, ~n} of `type` from A a handler was given, in order, each payload checked.
std::vector<std::uint32_t> numbers(const HandlerLog& log, std::uint32_t type) {
  return testing::numbers_from(log, type, "tpl-a");
}

// A sender A whose side carries `settings` toward the receiver: a Router R (A - R) or a Relay X
// that passes everything on to R over a plain side (A - X - R).
struct Sender {
  Sender(bool relay_receives, std::uint64_t seed, const SideTransportConfig& settings,
         LinkFaults faults)
      : net(seed) {
    register_schema();
    a = net.add_node("tpl-a");
    r = net.add_node("tpl-r", {testing::recording_packet_handler(kEndpoint, log)});
    LinkOptions framed{.faults = faults, .settings = settings};
    if (relay_receives) {
      const std::size_t x = net.add_relay("tpl-x");
      framed_link = net.connect(a, x, framed);
      net.connect(x, r);
    } else {
      framed_link = net.connect(a, r, framed);
    }
    net.pass_sides_first_moments();
  }

  // Offers number n, delivering what is in flight every `deliver_every` packets.
  void stream(std::uint32_t type, std::uint32_t count, std::uint32_t deliver_every) {
    for (std::uint32_t n = 0; n < count; ++n) {
      const std::uint32_t values[] = {n, ~n};
      ASSERT_TRUE(net.node(a).log_now_at_u32(type, 5000 + 7 * n, values, 2));
      if (n % deliver_every == deliver_every - 1) net.deliver();
    }
    ASSERT_TRUE(net.run_until_quiet());
  }

  TestNetwork net;
  std::shared_ptr<HandlerLog> log = std::make_shared<HandlerLog>();
  std::size_t a = 0, r = 0, framed_link = 0;
};

TEST(TemplateSideNetworkTest, ATemplateSideLosesOnlyTheFramesThatWentAstray) {
  struct Case {
    const char* name;
    LinkFaults faults;
  };
  const Case cases[] = {
      {"30 % reordering, no loss", {.reorder = 0.3}},
      {"10 % loss", {.drop = 0.1}},
      {"10 % loss, 30 % reordering, repeats", {.drop = 0.1, .duplicate = 0.1, .reorder = 0.3}},
  };
  for (const bool relay : {false, true}) {
    for (const Case& c : cases) {
      for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(std::string(relay ? "relay: " : "router: ") + c.name + " seed " +
                     std::to_string(seed));
        // The same stream under the same faults on a canonical side (each packet its own
        // frame) and on a template side.
        Sender canonical(relay, seed, SideTransportConfig::plain(), c.faults);
        Sender templated(relay, seed, template_side(), c.faults);
        canonical.stream(kPlain, 200, 3);
        templated.stream(kPlain, 200, 3);
        std::vector<std::uint32_t> expected = numbers(*canonical.log, kPlain);
        std::vector<std::uint32_t> got = numbers(*templated.log, kPlain);
        std::sort(expected.begin(), expected.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);
        if (c.faults.drop == 0) {
          EXPECT_EQ(got.size(), 200u);
        }
        EXPECT_EQ(templated.net.errors, std::vector<CoreError>{});
        EXPECT_GT(testing::inspect(templated.net.node(templated.a))
                      .state()
                      ->counters.sides.at(templated.net.link(templated.framed_link).a.side)
                      .side_transport_compact_frames,
                  150u);
      }
    }
  }
}

// The side frame kind of every frame handed to the framed link's side at A, by packet number.
struct FrameKinds {
  void watch(TestNetwork& net, std::size_t link) {
    net.tap = [this, link](std::size_t at, bool towards_b, const LinkFrame& frame) {
      if (at != link || !towards_b || frame.bytes.size() < 8) return;
      kinds.push_back(frame.bytes[3]);
    };
  }
  std::vector<std::uint8_t> kinds;
};

TEST(TemplateSideNetworkTest, RetransmissionsOfBothLevelsTravelAsFullFrames) {
  constexpr std::uint8_t kFull = 1;
  for (const bool end_to_end : {false, true}) {
    SCOPED_TRACE(end_to_end ? "end to end" : "hop by hop");
    register_schema();
    TestNetwork net;
    auto log = std::make_shared<HandlerLog>();
    const std::size_t a = net.add_node("tpl-a");
    const std::size_t r =
        net.add_node("tpl-r", {testing::recording_packet_handler(kEndpoint, log)});
    const std::size_t link = net.connect(
        a, r, LinkOptions{.reliable = !end_to_end, .settings = template_side()});
    net.pass_sides_first_moments();
    // With the topology known, hop-by-hop reliability stands aside for end-to-end delivery.
    if (end_to_end) net.learn_topology();
    // A has heard R: its side relies on the Full frames it sends from then on.
    testing::PacketFields hello;
    hello.type = kPlain;
    hello.endpoints = {kEndpoint};
    hello.sender = "tpl-r";
    hello.payload = std::vector<std::uint8_t>(8, 0);
    const SharedBytes hello_bytes = testing::pack_fields(hello);
    net.inject(link, false, LinkFrame{{hello_bytes->begin(), hello_bytes->end()}, {}, 0});
    ASSERT_TRUE(net.run_until_quiet());
    FrameKinds sent;
    sent.watch(net, link);
    // Packet 0 (a Full frame) arrives; packets 1 and 2 (Compact frames) are lost, and so is
    // everything until R's template is gone: R keeps only templates it is taught again.
    for (std::uint32_t n = 0; n < 3; ++n) {
      if (n == 1) net.link(link).options.faults.drop = 1.0;
      const std::uint32_t values[] = {n, ~n};
      ASSERT_TRUE(net.node(a).log_now_u32(kReliable, values, 2));
      ASSERT_TRUE(net.run_until_quiet());
    }
    ASSERT_EQ(sent.kinds.size(), 3u);
    EXPECT_EQ(sent.kinds[0], kFull);
    EXPECT_NE(sent.kinds[1], kFull);
    EXPECT_NE(sent.kinds[2], kFull);
    {
      // R loses the template (as to an eviction).
      auto state = testing::inspect(net.node(r)).state();
      SideTransportState& framing = state->link.side_transport.begin()->second;
      framing.rx_templates.clear();
      framing.rx_template_order.clear();
      framing.rx_timestamp_contexts.clear();
    }
    net.link(link).options.faults.drop = 0;
    sent.kinds.clear();
    net.time().advance(250);
    ASSERT_TRUE(net.run_until_quiet());
    // Both resends went out whole, and R, without the template, read them.
    EXPECT_EQ(sent.kinds, (std::vector<std::uint8_t>{kFull, kFull}));
    std::vector<std::uint32_t> got = numbers(*log, kReliable);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(net.errors, std::vector<CoreError>{});
  }
}

}  // namespace
}  // namespace vrelmox
