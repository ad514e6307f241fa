// Hop-by-hop reliable delivery between Routers on the test network, discovery off, links that
// lose, duplicate, reorder and damage frames in both directions: every packet of a reliable type
// arrives exactly once (in order for an ordered type) over two nodes and over a chain of three,
// on plain packed sides and on small-frame sides; a burst outage loses nothing the retries can
// recover and the stream moves on after a longer one; sides without the protocol get stripped
// frames and no control traffic; the protocol stands aside while an announcer is heard; a side
// added again under the same id starts its streams at 1 at both ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "config/tuning.hpp"
#include "router/router.hpp"
#include "support/node_access.hpp"
#include "support/reliable_streams.hpp"
#include "support/result_printers.hpp"
#include "support/router_support.hpp"
#include "support/test_network.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::HandlerLog;
using testing::inspect;
using testing::LinkFaults;
using testing::LinkFrame;
using testing::LinkOptions;
using testing::numbers_from;
using testing::run_streams;
using testing::Stream;
using testing::TestNetwork;
using testing::Traffic;

constexpr std::uint32_t kEndpoint = 97;
constexpr std::uint32_t kElsewhere = 98;  // served by no node: packets travel past kEndpoint's
constexpr std::uint32_t kOrdered = 590;
constexpr std::uint32_t kUnordered = 591;

void register_schema() {
  testing::register_stream_types("HOP_TEST", kEndpoint, kElsewhere, kOrdered, kUnordered);
}

class ReliableNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { register_schema(); }

  // A fresh network on `seed`, with no node.
  void reset(std::uint64_t seed) {
    net = TestNetwork(seed);
    logs.clear();
    names.clear();
  }

  std::size_t add(const std::string& name) {
    logs.push_back(std::make_shared<HandlerLog>());
    names.push_back(name);
    return net.add_node(name, {testing::recording_packet_handler(kEndpoint, logs.back())});
  }

  void run(std::vector<Stream>& streams, std::uint64_t step_ms = 25,
           const std::function<void(std::uint64_t round)>& each_round = {}) {
    run_streams(net, streams, step_ms, each_round);
  }

  // Every number a stream's node took arrived exactly once at `to` (in order for an ordered
  // type).
  void expect_exactly_once(const Stream& s, std::size_t to) {
    SCOPED_TRACE("to " + names[to]);
    testing::expect_exactly_once(s, *logs[to], names[s.node], s.type == kOrdered);
  }

  SideCounters counters(std::size_t node, std::uint64_t side) {
    return inspect(net.node(node)).state()->counters.sides[side];
  }

  TestNetwork net{1};
  std::vector<std::shared_ptr<HandlerLog>> logs;
  std::vector<std::string> names;
};

LinkOptions lossy(double drop) {
  return LinkOptions{.faults = {.drop = drop, .duplicate = 0.1, .reorder = 0.3, .corrupt = 0.05},
                     .reliable = true};
}

// ---- exactly once ------------------------------------------------------------------------------

TEST_F(ReliableNetworkTest, TwoNodesBothWaysOverLossyLinks) {
  for (double drop : {0.1, 0.3}) {
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(::testing::PrintToString(drop) + " seed " + std::to_string(seed));
      reset(seed);
      const std::size_t a = add("hop-a");
      const std::size_t b = add("hop-b");
      const std::size_t link = net.connect(a, b, lossy(drop));
      Traffic traffic;
      traffic.watch(net);
      std::vector<Stream> streams = {
          {a, kOrdered, 80}, {b, kOrdered, 80}, {a, kUnordered, 40}, {b, kUnordered, 40}};
      run(streams);
      for (const Stream& s : streams) {
        EXPECT_EQ(s.accepted.size(), s.count);
        expect_exactly_once(s, s.node == a ? b : a);
      }
      EXPECT_TRUE(net.errors.empty()) << net.errors.front().debug_text();
      // The Part's exchanges all took place: acknowledgements, partial acknowledgements and
      // requests (for gaps and for damaged frames), and frames sent again.
      EXPECT_GT(traffic.controls[kTypeReliableAck], 0u);
      EXPECT_GT(traffic.controls[kTypeReliablePartialAck], 0u);
      EXPECT_GT(traffic.controls[kTypeReliablePacketRequest], 0u);
      EXPECT_GT(traffic.resends, 0u);
      // At a tenth lost nothing runs out of retries; at 30 % an unordered frame whose
      // acknowledgements were all lost may be given up by its sender after it arrived.
      for (auto [node, side] : {std::pair{a, net.link(link).a.side}, {b, net.link(link).b.side}}) {
        if (drop < 0.2) {
          EXPECT_EQ(counters(node, side).reliable_frames_given_up, 0u);
        }
        EXPECT_EQ(counters(node, side).reliable_gaps_skipped, 0u);
      }
    }
  }
}

TEST_F(ReliableNetworkTest, ChainOfThreeEndToEndOverTwoHops) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    reset(seed);
    const std::size_t a = add("chain-a");
    const std::size_t b = add("chain-b");
    const std::size_t c = add("chain-c");
    net.connect(a, b, lossy(0.2));
    net.connect(b, c, lossy(0.2));
    std::vector<Stream> streams = {{a, kOrdered, 60}, {c, kOrdered, 60}, {a, kUnordered, 30}};
    run(streams);
    for (const Stream& s : streams) {
      EXPECT_EQ(s.accepted.size(), s.count);
      expect_exactly_once(s, b);  // the middle node serves the endpoint too
      expect_exactly_once(s, s.node == a ? c : a);
    }
    EXPECT_TRUE(net.errors.empty());
  }
}

// ---- outages -----------------------------------------------------------------------------------

// The link from A to B drops everything (both ways) for `outage_ms`, starting after a quarter of
// the stream was offered.
struct Outage {
  std::uint64_t outage_ms;
  bool recovered_all;
};

TEST_F(ReliableNetworkTest, BurstOutageLosesNothingTheRetriesCanRecover) {
  const std::uint64_t period = runtime_tuning::reliable_retransmit_ms();
  const std::uint64_t retries = runtime_tuning::reliable_max_retries();
  // Shorter than the retries last: every frame gets through afterwards. Longer: frames are given
  // up, counted, and the stream moves on past them.
  // Over plain packed sides and over small-frame sides (40-byte frames, header templates).
  const SideTransportConfig sides[] = {
      SideTransportConfig::plain(),
      SideTransportConfig::for_profile(SideTransportProfile::Ipv4Like, 40, 0, 16)};
  for (const SideTransportConfig& settings : sides)
    for (const Outage& o : {Outage{4 * period, true}, Outage{(retries + 6) * period, false}}) {
      SCOPED_TRACE(std::to_string(o.outage_ms) + " ms, frames of " +
                   std::to_string(settings.max_frame_bytes));
      reset(7);
      const std::size_t a = add("burst-a");
      const std::size_t b = add("burst-b");
      LinkOptions options = lossy(0.1);
      options.settings = settings;
      const std::size_t link = net.connect(a, b, options);
      const std::uint64_t step = 25;
      const std::uint64_t start = 40;
      const std::uint64_t end = start + o.outage_ms / step;
      std::vector<Stream> streams = {{a, kOrdered, 160}, {b, kUnordered, 80}};
      run(streams, step, [&](std::uint64_t round) {
        if (round == start) net.link(link).options.faults.drop = 1.0;
        if (round == end) net.link(link).options.faults.drop = 0.1;
      });
      const SideCounters sender = counters(a, net.link(link).a.side);
      const SideCounters receiver = counters(b, net.link(link).b.side);
      const std::vector<std::uint32_t> got = numbers_from(*logs[b], kOrdered, "burst-a");
      // Never twice, never out of order, whatever was lost.
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
      EXPECT_EQ(std::set<std::uint32_t>(got.begin(), got.end()).size(), got.size());
      if (o.recovered_all) {
        expect_exactly_once(streams[0], b);
        expect_exactly_once(streams[1], a);
        EXPECT_EQ(sender.reliable_frames_given_up, 0u);
        EXPECT_EQ(receiver.reliable_gaps_skipped, 0u);
      } else {
        // Only what was given up is missing; everything taken after the outage arrived.
        const std::size_t missing = streams[0].accepted.size() - got.size();
        EXPECT_GT(sender.reliable_frames_given_up, 0u);
        EXPECT_LE(missing, sender.reliable_frames_given_up);
        EXPECT_GT(receiver.reliable_gaps_skipped, 0u);
        EXPECT_EQ(got.back(), streams[0].accepted.back());
        const std::uint32_t after = streams[0].accepted.back() - 40;
        EXPECT_EQ(std::count_if(got.begin(), got.end(), [&](std::uint32_t n) { return n > after; }),
                  40);
      }
      EXPECT_TRUE(net.run_until_settled());
    }
}

// ---- small-frame sides -------------------------------------------------------------------------

// Packets travel as Full and Compact frames in 40-byte chunks; a lost Full frame leaves its
// Compact frames unreadable until a resend (a Full frame again) brings the template back.
TEST_F(ReliableNetworkTest, SmallFrameSidesRecoverLostTemplates) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    reset(seed);
    const std::size_t a = add("radio-a");
    const std::size_t b = add("radio-b");
    LinkOptions options = lossy(0.2);
    options.settings = SideTransportConfig::for_profile(SideTransportProfile::Ipv4Like, 40, 0, 16);
    const std::size_t link = net.connect(a, b, options);
    net.pass_sides_first_moments();
    std::vector<Stream> streams = {{a, kOrdered, 80}, {b, kOrdered, 40}, {a, kUnordered, 40}};
    run(streams);
    for (const Stream& s : streams) expect_exactly_once(s, s.node == a ? b : a);
    // Damaged side frames are refused by the frame reader; nothing else fails.
    for (const CoreError& error : net.errors) {
      EXPECT_EQ(error, CoreError::unpack("side transport crc32 mismatch"));
    }
    const SideCounters sent = counters(a, net.link(link).a.side);
    EXPECT_GT(sent.side_transport_compact_frames, 40u);
    EXPECT_GT(sent.side_transport_full_frames, 5u);
  }
}

// ---- where the protocol is not in force --------------------------------------------------------

TEST_F(ReliableNetworkTest, SidesWithoutTheProtocolGetStrippedFramesAndNoControlTraffic) {
  const std::size_t a = add("strip-a");
  const std::size_t b = add("strip-b");
  const std::size_t c = add("strip-c");
  net.connect(a, b, LinkOptions{.reliable = true});
  net.connect(b, c, LinkOptions{.reliable = false});
  std::map<std::size_t, Traffic> per_link;
  net.tap = [&](std::size_t link, bool towards_b, const LinkFrame& frame) {
    per_link[link].count(link, towards_b, frame);
  };
  std::vector<Stream> streams = {{a, kOrdered, 10}, {c, kOrdered, 10}};
  run(streams);
  expect_exactly_once(streams[0], c);
  expect_exactly_once(streams[1], a);
  // A to B: sequenced and acknowledged. B to C: the same packets flagged unsequenced, with their
  // acknowledgements kept off the link.
  EXPECT_EQ(per_link[0].sequenced, 20u);
  EXPECT_EQ(per_link[0].controls[kTypeReliableAck], 20u);
  EXPECT_EQ(per_link[0].unsequenced, 0u);
  EXPECT_EQ(per_link[1].sequenced, 0u);
  EXPECT_EQ(per_link[1].unsequenced, 20u);
  EXPECT_TRUE(per_link[1].controls.empty());
}

// The three cases of the announcer rule, with topology entries written straight into the tables
// (discovery is off): no announcer, hop by hop carries the stream; a live announcer heard at both
// ends, no sequencing and no acknowledgements; the announcer silent for more than 30000 ms, hop by
// hop again.
TEST_F(ReliableNetworkTest, ProtocolStandsAsideWhileAnAnnouncerIsHeard) {
  const std::size_t a = add("ann-a");
  const std::size_t b = add("ann-b");
  const std::size_t link = net.connect(a, b, LinkOptions{.reliable = true});
  Traffic traffic;
  traffic.watch(net);
  auto offer = [&](std::uint32_t first) {
    std::vector<Stream> streams = {{a, kOrdered, first + 5, first}};
    run(streams);
    Traffic seen = traffic;
    traffic = Traffic{};
    return seen;
  };
  const Traffic before = offer(0);
  EXPECT_EQ(before.sequenced, 5u);
  EXPECT_EQ(before.controls.at(kTypeReliableAck), 5u);

  // Each end hears the other announce itself, reaching both endpoints: the packets are tracked
  // end to end instead, and their acknowledgements are end-to-end ones.
  testing::learn_neighbour(net.node(a), net.link(link).a.side, "ann-b", {kEndpoint, kElsewhere});
  testing::learn_neighbour(net.node(b), net.link(link).b.side, "ann-a", {kEndpoint, kElsewhere});
  const Traffic during = offer(5);
  EXPECT_EQ(during.sequenced, 0u);
  EXPECT_EQ(during.unsequenced, 5u);
  EXPECT_TRUE(during.controls.empty());
  EXPECT_TRUE(inspect(net.node(a)).state()->link.e2e_pending.entries.empty());

  // The nodes' loops forget the announcer once nothing at all has been heard from it for more
  // than 30000 ms (its frames keep it live as much as its announcements; discovery's poll would
  // forget it before each send).
  net.time().set(net.time().now_ms.load() + 30001);
  ASSERT_TRUE(net.run_until_settled());
  const Traffic after = offer(10);
  EXPECT_EQ(after.sequenced, 5u);
  EXPECT_EQ(after.controls.at(kTypeReliableAck), 5u);
  // The stream went on from where it stood before the announcer was heard.
  EXPECT_TRUE(after.seen.contains({link, true, kOrdered, 6}));
  EXPECT_EQ(numbers_from(*logs[b], kOrdered, "ann-a"),
            (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
}

// ---- sides added again -------------------------------------------------------------------------

TEST_F(ReliableNetworkTest, SideAddedAgainStartsItsStreamsAtOneAtBothEnds) {
  const std::size_t a = add("again-a");
  const std::size_t b = add("again-b");
  const std::size_t first = net.connect(a, b, LinkOptions{.reliable = true});
  std::vector<Stream> streams = {{a, kOrdered, 7}};
  run(streams);
  ASSERT_TRUE(net.node(a).remove_side(net.link(first).a.side));
  ASSERT_TRUE(net.node(b).remove_side(net.link(first).b.side));
  const std::size_t second = net.connect(a, b, LinkOptions{.reliable = true});
  EXPECT_EQ(net.link(second).a.side, net.link(first).a.side);
  EXPECT_EQ(net.link(second).b.side, net.link(first).b.side);
  Traffic traffic;
  traffic.watch(net);
  std::vector<Stream> again = {{a, kOrdered, 10, 7}};
  run(again);
  EXPECT_TRUE(traffic.seen.contains({second, true, kOrdered, 1}));
  EXPECT_FALSE(traffic.seen.contains({second, true, kOrdered, 8}));
  EXPECT_EQ(numbers_from(*logs[b], kOrdered, "again-a"),
            (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// ---- start-up on lossless links, and a receiver whose clock runs backwards ---------------------

TEST_F(ReliableNetworkTest, ALosslessLinkResendsNothingAndGivesNothingUpFromTheStart) {
  // Routers that announce themselves on reliable links: nothing is handed to a link twice
  // byte for byte, and no side counts a frame given up, on a pair and on a chain of four.
  for (std::size_t count : {std::size_t{2}, std::size_t{4}}) {
    SCOPED_TRACE(std::to_string(count) + " Routers");
    reset(1);
    std::vector<std::size_t> nodes;
    for (std::size_t i = 0; i < count; ++i) nodes.push_back(add("start-" + std::to_string(i)));
    std::vector<std::size_t> links;
    for (std::size_t i = 0; i + 1 < count; ++i) {
      links.push_back(
          net.connect(nodes[i], nodes[i + 1], LinkOptions{.reliable = true, .discovery = true}));
    }
    std::map<std::pair<std::size_t, bool>, std::set<std::vector<std::uint8_t>>> handed;
    std::size_t repeated = 0;
    net.tap = [&](std::size_t link, bool towards_b, const LinkFrame& frame) {
      repeated += !handed[{link, towards_b}].insert(frame.bytes).second;
    };
    net.run_for(5000, 10);
    EXPECT_EQ(repeated, 0u);
    for (std::size_t link : links) {
      for (auto end : {net.link(link).a, net.link(link).b}) {
        EXPECT_EQ(counters(end.node, end.side).reliable_frames_given_up, 0u)
            << names[end.node] << " side " << end.side;
      }
    }
    EXPECT_TRUE(net.errors.empty());
  }
}

TEST_F(ReliableNetworkTest, AReceiverWhoseClockKeepsGoingBackStillAcknowledges) {
  // The receiver's clock reads 50 ms less at every reading (more than the time moves on between
  // readings), for good. With discovery on, its announcements stop but it still acknowledges the
  // sender's discovery frames, so the sender keeps it in view and its packets are for it end to
  // end (the sender serves nothing itself); with discovery off every frame is numbered hop by
  // hop. Either way every packet arrives once, both levels of acknowledgement still come back
  // from a receiver for which no time passes, the sender's history never fills, and it keeps
  // nothing unacknowledged and gives nothing up.
  for (bool discovery : {true, false}) {
    SCOPED_TRACE(discovery ? "discovery on" : "discovery off");
    net = TestNetwork(1, 1'000'000'000);
    logs.clear();
    names.clear();
    logs.push_back(std::make_shared<HandlerLog>());
    names.push_back("back-a");
    const std::size_t a = net.add_node("back-a");
    const std::size_t b = add("back-b");
    const std::size_t link =
        net.connect(a, b, LinkOptions{.reliable = true, .discovery = discovery});
    net.run_for(2000, 10);
    net.run_clock_backwards(b, 50);
    net.run_for(40'000, 100);
    std::vector<Stream> streams = {{a, kOrdered, 200}, {a, kUnordered, 100}};
    run(streams);
    for (const Stream& s : streams) {
      EXPECT_EQ(s.accepted.size(), s.count);
      expect_exactly_once(s, b);
    }
    EXPECT_TRUE(net.reliable_settled());
    EXPECT_EQ(counters(a, net.link(link).a.side).reliable_frames_given_up, 0u);
    EXPECT_EQ(inspect(net.node(a)).state()->counters.end_to_end_given_up, 0u);
    EXPECT_TRUE(net.errors.empty());
  }
}

}  // namespace
}  // namespace vrelmox
