// The far node of an even ring of Routers: O - A - X - B - O, with the sink F behind X (X - T -
// F), 20 ms links. O logs to A, X, B and F from its first millisecond, before discovery has shown
// it (or X) F: its first packets go both ways round to A, X and B. X, as far from O one way as
// the other, passes the copy that comes in first on (to B or A) and holds its side for the
// packet; O sends the packets again for F, once it shows, by the side it picked for F. Every
// packet reaches F once, and a packet sent both ways round once F is shown passes into X's
// branch once.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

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
constexpr std::uint32_t kReliable = 652;

struct RingRun {
  std::uint16_t accepted = 0;
  testing::Tally at_f;
  std::uint64_t given_up = 0;
  // The copies X passed on to T, by packet number.
  std::map<std::uint16_t, std::uint64_t> into_branch;
  std::uint16_t late_from = 0;  // the first packet sent once O's view showed F
};

// What T is: a Router, a named Relay, or a Relay left at "RELAY".
enum class Branch : std::uint8_t { Router, NamedRelay, UnnamedRelay };

// `b_first`: X's link to B is made before its link to A, so that X takes B's copy of a packet
// sent both ways first; O's first side is A's, the one it picks for F.
RingRun run_ring(bool b_first, Branch branch_node = Branch::Router) {
  testing::register_reliable_sink("RING", kSink, kReliable);
  TestNetwork net(7);
  auto log = [](std::shared_ptr<HandlerLog> into) {
    return std::vector<EndpointHandler>{testing::recording_packet_handler(kSink, std::move(into))};
  };
  auto at_f = std::make_shared<HandlerLog>();
  const std::size_t o = net.add_node("ring-o");
  const std::size_t a = net.add_node("ring-a", log(std::make_shared<HandlerLog>()));
  const std::size_t x = net.add_node("ring-x", log(std::make_shared<HandlerLog>()));
  const std::size_t b = net.add_node("ring-b", log(std::make_shared<HandlerLog>()));
  const std::size_t t = branch_node == Branch::Router       ? net.add_node("ring-t")
                        : branch_node == Branch::NamedRelay ? net.add_relay("ring-t")
                                                            : net.add_unnamed_relay();
  const std::size_t f = net.add_node("ring-f", log(at_f));
  LinkOptions options;
  options.discovery = true;
  options.delay_ms = 20;
  net.connect(o, a, options);
  if (b_first) net.connect(x, b, options);
  net.connect(a, x, options);
  if (!b_first) net.connect(x, b, options);
  net.connect(b, o, options);
  const std::size_t branch = net.connect(x, t, options);
  net.connect(t, f, options);
  RingRun run;
  net.lose = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
    if (link != branch || !towards_b) return false;
    if (const auto packet = unpack_packet(frame.bytes);
        packet && packet->data_type() == kReliable && packet->payload().size() == 2) {
      ++run.into_branch[static_cast<std::uint16_t>(packet->payload()[0] |
                                                   packet->payload()[1] << 8)];
    }
    return false;
  };
  // 40 packets a second for 2 s (numbered as O takes them), then the network drains.
  for (int i = 0; i < 80; ++i) {
    const auto number = static_cast<std::uint16_t>(run.accepted + 1);
    if (run.late_from == 0 &&
        testing::shows_destination(net.node(o), "ring-f", kSink, kReliable, false)) {
      run.late_from = number;
    }
    const Packet packet =
        testing::numbered_packet(kReliable, std::span(&kSink, 1), number, "ring-o");
    if (net.node(o).transmit_message(packet)) ++run.accepted;
    net.run_for(25, 5);
  }
  // The last acknowledgements come back in steps as fine as the traffic's (in coarser ones they
  // would come after a retransmit period, and the packets be sent again).
  net.run_for(1000, 5);
  net.run_for(9000, 50);
  run.at_f = testing::tally(*at_f, run.accepted);
  run.given_up = inspect(net.node(o)).state()->counters.end_to_end_given_up;
  return run;
}

// Whichever copy X holds, the resends for F get past it, and the copy X takes second of a
// packet sent both ways round ends there. (With B's copy held, X ended every resend that came by
// A as a copy that came round, for O shows as near behind A as behind B, which X took for the
// topology not telling: the packets sent before F was shown were given up.)
TEST(E2eEvenRingTest, TheFarNodePassesResendsByEitherShortestWayOnce) {
  for (const bool b_first : {true, false}) {
    SCOPED_TRACE(b_first ? "X takes B's copy first" : "X takes A's copy first");
    const RingRun run = run_ring(b_first);
    EXPECT_GE(run.accepted, 70u);
    EXPECT_EQ(run.at_f.missing, 0u);
    EXPECT_EQ(run.at_f.copies, 0u);
    EXPECT_EQ(run.given_up, 0u);
    // O's view shows F only some packets in: the packets before reach F by resends.
    ASSERT_GT(run.late_from, 1u);
    ASSERT_LT(run.late_from, run.accepted);
    for (std::uint16_t n = run.late_from; n <= run.accepted; ++n) {
      const auto copies = run.into_branch.find(n);
      EXPECT_EQ(copies == run.into_branch.end() ? 0u : copies->second, 1u) << "packet " << n;
    }
  }
}

// T a Relay, named or left at "RELAY": X hears F through it on its third side, where the hops
// to O read as fewer than they are, if at all. No fewer than behind A or B, they tell O is no
// nearer there, and X judges the copies by A and B as above. (Before, X ended the resends that
// came by A while it held B's copy: 3 packets given up.)
TEST(E2eEvenRingTest, ARelayBehindTheFarNodeLetsEachPacketIntoItsBranchOnce) {
  for (const Branch branch : {Branch::NamedRelay, Branch::UnnamedRelay}) {
    for (const bool b_first : {true, false}) {
      SCOPED_TRACE(std::string(branch == Branch::NamedRelay ? "T a named Relay, " : "T unnamed, ") +
                   (b_first ? "X takes B's copy first" : "X takes A's copy first"));
      const RingRun run = run_ring(b_first, branch);
      EXPECT_GE(run.accepted, 70u);
      EXPECT_EQ(run.at_f.missing, 0u);
      EXPECT_EQ(run.at_f.copies, 0u);
      EXPECT_EQ(run.given_up, 0u);
      ASSERT_GT(run.late_from, 1u);
      ASSERT_LT(run.late_from, run.accepted);
      for (std::uint16_t n = run.late_from; n <= run.accepted; ++n) {
        const auto copies = run.into_branch.find(n);
        EXPECT_EQ(copies == run.into_branch.end() ? 0u : copies->second, 1u) << "packet " << n;
      }
    }
  }
}

}  // namespace
}  // namespace vrelmox
