// Reliable delivery at rate with the default settings: a receiver never refuses a delivery for
// want of memory, so a lossless link delivers every reliable packet exactly once (and an Ordered
// type in order) at any rate its sender may send, end to end or hop by hop; up to a thousand
// deliveries a second per receiver no figure of anything lost, given up or forgotten moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "router/router.hpp"
#include "support/node_access.hpp"
#include "support/numbered_packets.hpp"
#include "support/result_printers.hpp"
#include "support/test_network.hpp"

namespace vrelmox {
namespace {

using testing::HandlerLog;
using testing::inspect;
using testing::LinkOptions;
using testing::numbers;
using testing::Tally;
using testing::tally;
using testing::TestNetwork;

constexpr std::uint32_t kGround = 83;
constexpr std::uint32_t kUnordered = 601, kOrdered = 602;

void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.endpoint_exists(kGround)) return;
  ASSERT_TRUE(registry.register_endpoint(kGround, "DELIVERY_RATE_GROUND", "", false));
  const std::uint32_t endpoints[] = {kGround};
  ASSERT_TRUE(registry.register_data_type(kUnordered, "DELIVERY_RATE_UNORDERED", "",
                                          WireShape::make_dynamic(ElementKind::UInt8), endpoints,
                                          ReliableMode::Unordered, 30,
                                          E2eEncryptionPolicy::PreferOff));
  ASSERT_TRUE(registry.register_data_type(kOrdered, "DELIVERY_RATE_ORDERED", "",
                                          WireShape::make_dynamic(ElementKind::UInt8), endpoints,
                                          ReliableMode::Ordered, 30,
                                          E2eEncryptionPolicy::PreferOff));
}

// Every figure of a node that says something was lost, given up, dropped or forgotten.
std::uint64_t loss_figures(Router& router) {
  const RuntimeStats stats = router.export_runtime_stats();
  return stats.reliable.reliable_frames_given_up + stats.reliable.reliable_gaps_skipped +
         stats.reliable.end_to_end_given_up + stats.reliable.delivered_ids_forgotten +
         stats.reliable.forwarded_ids_unremembered + stats.queues.queued_packets_evicted +
         stats.queues.received_packets_without_target;
}

// Boards, each on a lossless link of its own to one ground station serving kGround: end to end
// (the topology learned, hop-by-hop reliability standing aside) or hop by hop only (reliable
// links, no discovery). `learned` false: end to end as deployed, the nodes learning the topology
// by discovery alone, their views young.
struct Star {
  Star(std::size_t boards, bool end_to_end, bool learned = true) {
    register_schema();
    ground = net.add_node("rate-ground", {testing::recording_packet_handler(kGround, log)});
    LinkOptions options;
    options.reliable = !end_to_end;
    options.discovery = end_to_end && !learned;
    for (std::size_t i = 0; i < boards; ++i) {
      board.push_back(net.add_node("rate-board-" + std::to_string(i)));
      net.connect(board.back(), ground, options);
    }
    if (end_to_end && learned) net.learn_topology();
  }

  // Each board sends `per_second` packets of `type` a second (in bursts every 10 ms) for
  // `seconds`, numbered board by board; then the network settles.
  void send(std::uint32_t type, unsigned per_second, unsigned seconds) {
    const unsigned burst = per_second / 100;
    for (unsigned tick = 0; tick < seconds * 100; ++tick) {
      for (std::size_t b = 0; b < board.size(); ++b) {
        for (unsigned k = 0; k < burst; ++k) {
          const auto number = static_cast<std::uint16_t>(
              b * seconds * per_second + tick * burst + k + 1);
          Router& from = net.node(board[b]);
          ASSERT_TRUE(from.transmit_message(
              testing::numbered_packet(type, std::vector<std::uint32_t>{kGround}, number,
                                       net.name(board[b]))));
        }
      }
      net.run_for(10, 10);
    }
    net.run_for(5000);
  }

  std::uint64_t losses() {
    std::uint64_t total = loss_figures(net.node(ground));
    for (std::size_t b : board) total += loss_figures(net.node(b));
    return total;
  }

  TestNetwork net{53};
  std::shared_ptr<HandlerLog> log = std::make_shared<HandlerLog>();
  std::size_t ground = 0;
  std::vector<std::size_t> board;
};

struct RateCase {
  const char* name;
  bool end_to_end;
  std::uint32_t type;
  unsigned per_second;
  unsigned seconds;
  // At this rate the defaults keep every figure still (above it the receiver may forget the
  // oldest delivered identities, counted, and still delivers each packet once).
  bool figures_still;
};

// One board into the ground station, lossless, defaults: every packet arrives exactly once, an
// Ordered type in order. (Before, a receiver with no room to remember a delivery refused it: at
// 500 a second end to end some never arrived, and an Ordered stream's refused packets came late
// and out of order when their origin sent them again; hop by hop the refused ones were lost
// for good, uncounted.)
TEST(DeliveryRateTest, ALosslessLinkDeliversEveryReliablePacketOnceAtAnyRate) {
  const RateCase cases[] = {
      {"end to end, 500/s", true, kUnordered, 500, 4, true},
      {"end to end, 1000/s", true, kUnordered, 1000, 4, true},
      {"end to end, Ordered, 1000/s", true, kOrdered, 1000, 4, true},
      {"end to end, 2000/s", true, kUnordered, 2000, 2, false},
      {"hop by hop, 600/s", false, kUnordered, 600, 3, true},
      {"hop by hop, Ordered, 2000/s", false, kOrdered, 2000, 2, false},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Star star(1, c.end_to_end);
    star.send(c.type, c.per_second, c.seconds);
    const std::uint64_t count = std::uint64_t{c.per_second} * c.seconds;
    const Tally got = tally(*star.log, count);
    EXPECT_EQ(got.missing, 0u);
    EXPECT_EQ(got.copies, 0u);
    if (c.type == kOrdered) {
      const std::vector<std::uint16_t> in_order = numbers(*star.log);
      EXPECT_TRUE(std::is_sorted(in_order.begin(), in_order.end()));
    }
    if (c.figures_still) {
      EXPECT_EQ(star.losses(), 0u);
    }
    EXPECT_TRUE(star.net.errors.empty());
  }
}

// Five boards at 100 a second each into one ground station: the ground's memory of deliveries
// is shared by every origin, and takes them all.
TEST(DeliveryRateTest, FiveBoardsIntoOneGroundStationLoseNothing) {
  constexpr unsigned kSeconds = 6;
  Star star(5, true);
  star.send(kUnordered, 100, kSeconds);
  const Tally got = tally(*star.log, 5 * 100 * kSeconds);
  EXPECT_EQ(got.missing, 0u);
  EXPECT_EQ(got.copies, 0u);
  EXPECT_EQ(star.losses(), 0u);
  EXPECT_TRUE(star.net.errors.empty());
}

// A ground station of five direct links whose view is still young, as every deployment's is in
// its first half minute: a node of three sides or more remembers the sides of the packets it
// passes on while it may not have seen every cycle yet, and the ground passes nothing on, so
// its delivered identities keep all their room. (Before, every packet such a node received
// was held as passed on when its routes would have let it out anywhere: at 5 x 200 a second
// the ground forgot delivered identities and counted passed-on packets it never sent.)
TEST(DeliveryRateTest, AGroundStationOfManyLinksHoldsNothingItOnlyDelivers) {
  constexpr unsigned kSeconds = 3;
  Star star(5, true, false);
  star.net.run_for(1500);
  star.send(kUnordered, 200, kSeconds);
  const Tally got = tally(*star.log, 5 * 200 * kSeconds);
  EXPECT_EQ(got.missing, 0u);
  EXPECT_EQ(got.copies, 0u);
  const RuntimeStats ground = star.net.node(star.ground).export_runtime_stats();
  EXPECT_EQ(ground.reliable.delivered_ids_forgotten, 0u);
  EXPECT_EQ(ground.reliable.forwarded_ids_unremembered, 0u);
  std::uint64_t relayed = 0;
  for (const SideRuntimeStats& side : ground.sides) relayed += side.counters.relayed_tx_packets;
  EXPECT_EQ(relayed, 0u);
  EXPECT_EQ(star.losses(), 0u);
  EXPECT_TRUE(star.net.errors.empty());
}

}  // namespace
}  // namespace vrelmox
