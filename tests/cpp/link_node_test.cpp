// The link layer's receive and transmit steps driven over bare node tables of the Relay kind,
// with no node object around them: the steps a Relay will run between its lock and its
// callbacks, and the differences its node-kind policy makes (texts, callback attempts), and the
// announcer rule both kinds share.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "config/registry.hpp"
#include "config/tuning.hpp"
#include "link/frame_io.hpp"
#include "link/reliable_receive.hpp"
#include "link/reliable_transmit.hpp"
#include "link/side_send.hpp"
#include "node/node_state.hpp"
#include "stats/node_counters.hpp"
#include "support/result_printers.hpp"
#include "support/router_support.hpp"
#include "support/tuning_scope.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::make_test_packet;
using testing::register_test_type;

constexpr std::uint32_t kOrdered = 520;

std::uint64_t add_reliable_side(RelayNodeState& state, SideTx tx) {
  NodeSide side;
  side.tx = share_side_tx(std::move(tx));
  side.transport = std::make_shared<const SideTransportConfig>(SideTransportConfig::plain());
  side.reliable_enabled = true;
  side.side_name = make_shared_string("hop");
  return add_node_side(state, std::move(side), 0);
}

// The packed frame of sequence `seq` of a fresh packet of kOrdered.
// The frame numbered `seq`: the same bytes each time it is asked for again, as a copy of a frame is
// (a node tells its neighbour's new life by a different frame under a number it took already).
SharedBytes sequenced_frame(std::uint32_t seq) {
  static std::map<std::uint32_t, SharedBytes> made;
  if (auto found = made.find(seq); found != made.end()) return found->second;
  const Packet packet = make_test_packet(kOrdered);
  auto bytes = pack_packet_wire(packet, sequenced_header(seq, ReliableMode::Ordered),
                                packet.shape_override(), packet.sender_hashes(), std::nullopt);
  EXPECT_TRUE(bytes);
  made.emplace(seq, *bytes);
  return *bytes;
}

struct Frames {
  std::vector<std::vector<std::uint8_t>> sent;
  int failures_left = 0;  // calls that fail before the callback accepts frames
  int calls = 0;
};

SideTx recording_tx(std::shared_ptr<Frames> frames) {
  return SideTxPacked{[frames](std::span<const std::uint8_t> frame) -> Status {
    ++frames->calls;
    if (frames->failures_left > 0) {
      --frames->failures_left;
      return fail(CoreError::io("link down"));
    }
    frames->sent.emplace_back(frame.begin(), frame.end());
    return {};
  }};
}

// One side transmit of `packed` on a Relay's tables, as the node runs it around its lock.
Status relay_side_send(RelayNodeState& state, std::uint64_t side, std::uint32_t type,
                       const Packet& packet) {
  auto plan = plan_side_send(state, side, true);
  if (!plan) return fail(plan.error());
  if (!plan->reliable || reliable_stands_aside(state, side, 0)) return fail(CoreError::bad_arg());
  auto seq = reserve_sequence(state, side, type);
  if (!seq) return fail(seq.error());
  auto packed = pack_packet_wire(packet, sequenced_header(*seq, ReliableMode::Ordered),
                                 packet.shape_override(), packet.sender_hashes(), std::nullopt);
  if (!packed) return fail(packed.error());
  auto written = write_side_frames(state, side, *plan->tx, *plan->settings, *packed, 20);
  if (!written) return fail(written.error());
  const FramesOutcome outcome =
      transmit_frames(*plan->tx, written->frames, RelayKind::kRetriesSideTx, 0);
  if (!outcome.status) {
    record_side_tx_failure(state, side, *plan->tx, type, outcome.attempts);
    return outcome.status;
  }
  settle_side_frames(state, side, written->commit);
  record_side_tx(state, side, *plan->tx, type, outcome.bytes, true, outcome.attempts, 10, 20);
  commit_sequence(state, side, *plan->tx, type, *seq, *packed, 20);
  return {};
}

std::uint32_t sent_seq(const std::vector<std::uint8_t>& frame) {
  auto wire = read_checked_packet(frame);
  EXPECT_TRUE(wire);
  return wire->header.reliable->seq;
}

TEST(LinkNodeTest, RelaySideTransmitSequencesCountsAndKeepsHistory) {
  register_test_type(kOrdered, 30, ReliableMode::Ordered);
  RelayNodeState state{MemoryConfig{}};
  auto frames = std::make_shared<Frames>();
  const std::uint64_t side = add_reliable_side(state, recording_tx(frames));

  for (int n = 0; n < 3; ++n) {
    ASSERT_TRUE(relay_side_send(state, side, kOrdered, make_test_packet(kOrdered)));
  }
  ASSERT_EQ(frames->sent.size(), 3u);
  EXPECT_EQ(sent_seq(frames->sent[0]), 1u);
  EXPECT_EQ(sent_seq(frames->sent[2]), 3u);
  const SideCounters& counters = state.counters.sides.at(side);
  EXPECT_EQ(counters.relayed_tx_packets, 3u);
  EXPECT_EQ(counters.tx_retries, 0u);
  EXPECT_EQ(state.routes.link_probes.at(side).sample_count, 3u);

  // An acknowledgement of 2 leaves only 3 waiting.
  apply_reliable_ack(state.link, side, kOrdered, 2, ReliableMode::Ordered);
  const ReliableTxState& stream = state.link.reliable_tx.at({side, kOrdered});
  EXPECT_EQ(stream.pending, (std::deque<std::uint32_t>{3}));
  EXPECT_EQ(stream.next_seq, 4u);

  // A Relay calls a refusing callback once, and the failure takes no sequence number.
  frames->failures_left = 1;
  const int calls = frames->calls;
  EXPECT_EQ(relay_side_send(state, side, kOrdered, make_test_packet(kOrdered)).error(),
            CoreError::io("link down"));
  EXPECT_EQ(frames->calls, calls + 1);
  EXPECT_EQ(state.counters.sides.at(side).tx_handler_failures, 1u);
  EXPECT_EQ(state.counters.sides.at(side).tx_retries, 1u);
  EXPECT_EQ(state.link.reliable_tx.at({side, kOrdered}).next_seq, 4u);
}

TEST(LinkNodeTest, RelayTextsAndFullHistory) {
  register_test_type(kOrdered, 30, ReliableMode::Ordered);
  RelayNodeState state{MemoryConfig{}};
  auto frames = std::make_shared<Frames>();
  const std::uint64_t side = add_reliable_side(state, recording_tx(frames));

  EXPECT_EQ(plan_side_send(state, side + 1, true).error(),
            CoreError::handler("relay: invalid side id"));
  const std::uint8_t bytes[] = {1, 2, 3};
  ASSERT_TRUE(set_side_switch(state, side, &NodeSide::ingress_enabled, false, 0));
  EXPECT_EQ(open_side_frame(state, side, bytes, 0).error(),
            CoreError::handler("relay: ingress disabled for side id"));

  const RuntimeTuningConfig saved = RuntimeTuningConfig::get();
  RuntimeTuningConfig small = saved;
  small.reliable_max_pending = 1;
  ASSERT_TRUE(RuntimeTuningConfig::set(small));
  ASSERT_TRUE(relay_side_send(state, side, kOrdered, make_test_packet(kOrdered)));
  EXPECT_EQ(relay_side_send(state, side, kOrdered, make_test_packet(kOrdered)).error(),
            CoreError::packet_too_large("relay reliable history full"));
  ASSERT_TRUE(RuntimeTuningConfig::set(saved));
  EXPECT_EQ(frames->sent.size(), 1u);
}

TEST(LinkNodeTest, RelayReliableReceiveBuffersReleasesAndAcknowledges) {
  register_test_type(kOrdered, 30, ReliableMode::Ordered);
  RelayNodeState state{MemoryConfig{}};
  const std::uint64_t side = add_reliable_side(state, recording_tx(std::make_shared<Frames>()));
  auto receive = [&](const SharedBytes& frame) {
    auto outcome =
        reliable_receive(state, side, frame, read_checked_packet(*frame), ReliableMode::Ordered);
    EXPECT_TRUE(outcome);
    return std::move(*outcome);
  };
  auto replies = [](const ReliableRxOutcome& outcome) {
    std::vector<std::vector<std::uint32_t>> out;
    for (const ReliableControl& c : outcome.replies) out.push_back({c.control_type, c.seq});
    return out;
  };
  using Replies = std::vector<std::vector<std::uint32_t>>;

  // Frame 2 before 1: buffered, answered with a partial ack of 2 and a request for 1.
  const SharedBytes second = sequenced_frame(2);
  ReliableRxOutcome early = receive(second);
  EXPECT_FALSE(early.deliver);
  EXPECT_EQ(replies(early),
            (Replies{{kTypeReliablePartialAck, 2}, {kTypeReliablePacketRequest, 1}}));
  EXPECT_EQ(state.tables.reliable_rx.at({side, kOrdered}).buffered.size(), 1u);

  // Frame 1 releases 2; both are acknowledged with one ack of 2.
  ReliableRxOutcome in_order = receive(sequenced_frame(1));
  EXPECT_TRUE(in_order.deliver);
  ASSERT_EQ(in_order.successors.size(), 1u);
  EXPECT_EQ(*in_order.successors[0], *second);
  EXPECT_EQ(replies(in_order), (Replies{{kTypeReliableAck, 2}}));
  EXPECT_EQ(state.tables.reliable_rx.at({side, kOrdered}).expected, 3u);

  // A repeat is acknowledged again and not delivered.
  ReliableRxOutcome repeat = receive(sequenced_frame(1));
  EXPECT_FALSE(repeat.deliver);
  EXPECT_EQ(replies(repeat), (Replies{{kTypeReliableAck, 2}}));

  // A damaged frame ahead of the stream asks for the expected one.
  std::vector<std::uint8_t> damaged = *sequenced_frame(5);
  damaged.back() ^= 0x01;
  const SharedBytes broken = make_shared_bytes(std::move(damaged));
  ReliableRxOutcome request = receive(broken);
  EXPECT_FALSE(request.deliver);
  EXPECT_EQ(replies(request), (Replies{{kTypeReliablePacketRequest, 3}}));
}

// A plan made earlier in a call holds while the side keeps the callback, settings and switches it
// was made of: a side removed, or another side that took its id, or a neighbour heard on it since,
// needs a plan of its own.
TEST(LinkNodeTest, APlanHoldsWhileItsSideKeepsWhatItWasMadeOf) {
  struct Case {
    const char* what;
    void (*change)(RelayNodeState& state, std::uint64_t side);
    bool node_reliable;
    bool holds;
  };
  const Case cases[] = {
      {"unchanged", [](RelayNodeState&, std::uint64_t) {}, true, true},
      {"node switch off", [](RelayNodeState&, std::uint64_t) {}, false, false},
      {"side removed",
       [](RelayNodeState& state, std::uint64_t side) { remove_node_side(state, side, 0); }, true,
       false},
      {"id taken by another side",
       [](RelayNodeState& state, std::uint64_t side) {
         remove_node_side(state, side, 0);
         ASSERT_EQ(add_reliable_side(state, recording_tx(std::make_shared<Frames>())), side);
       },
       true, false},
      {"neighbour heard",
       [](RelayNodeState& state, std::uint64_t side) {
         state.tables.topology[side].announcers["a"].last_seen_ms = 1;
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RelayNodeState state{MemoryConfig{}};
    const std::uint64_t side = add_reliable_side(state, recording_tx(std::make_shared<Frames>()));
    const SideSendPlan plan = plan_side_send(state, side, true).value();
    c.change(state, side);
    EXPECT_EQ(side_send_plan_holds(state, plan, side, c.node_reliable), c.holds);
  }
}

TEST(LinkNodeTest, ReliabilityStandsAsideForAnyLiveAnnouncerOnBothKinds) {
  RelayNodeState relay{MemoryConfig{}};
  RouterNodeState router{MemoryConfig{}};
  const std::uint64_t now = 100000;
  for (auto* topology : {&relay.tables.topology, &router.tables.topology}) {
    (*topology)[0].announcers["a"].last_seen_ms = now;
    (*topology)[1].announcers["a"].last_seen_ms = now;
    (*topology)[1].announcers["b"].last_seen_ms = now - 30000;
    (*topology)[2].announcers["a"].last_seen_ms = now - 30001;  // heard too long ago
    (*topology)[3].announcers["a"].last_seen_ms = now + 500;    // ahead of the clock: age 0
  }
  // One live announcer is enough on either kind; a shared side (two) is one case of it.
  for (std::uint64_t side : {0, 1, 3}) {
    EXPECT_TRUE(reliable_stands_aside(router, side, now)) << side;
    EXPECT_TRUE(reliable_stands_aside(relay, side, now)) << side;
  }
  for (std::uint64_t side : {2, 4}) {
    EXPECT_FALSE(reliable_stands_aside(router, side, now)) << side;
    EXPECT_FALSE(reliable_stands_aside(relay, side, now)) << side;
  }
}

// Where a neighbour announced itself hop-by-hop stands aside, but for discovery's reliable
// packets on a side that is not shared, while their stream's history has room.
TEST(LinkNodeTest, DiscoveryKeepsHopByHopBesideASingleNeighbour) {
  register_test_type(kOrdered, 30, ReliableMode::Ordered);
  testing::TuningScope tuning([](RuntimeTuningConfig& t) { t.reliable_max_pending = 2; });
  RelayNodeState relay{MemoryConfig{}};
  RouterNodeState router{MemoryConfig{}};
  const std::uint64_t now = 100000;
  auto prepare = [&](auto& state) {
    state.tables.topology[0].announcers["a"].last_seen_ms = now;  // one neighbour
    state.tables.topology[1].announcers["a"].last_seen_ms = now;  // shared
    state.tables.topology[1].announcers["b"].last_seen_ms = now;
    // Side 4 faces a Relay, which passes on the discovery of the node behind it.
    state.tables.topology[4].announcers["relay"].last_seen_ms = now;
    state.tables.topology[4].announcers["relay"].relay = true;
    state.tables.topology[4].announcers["behind"].last_seen_ms = now;
    // Side 3's topology stream holds reliable_max_pending frames.
    state.tables.topology[3].announcers["a"].last_seen_ms = now;
    ReliableTxState& full = state.link.reliable_tx[{3, kTypeDiscoveryTopology}];
    for (std::uint32_t seq : {1u, 2u}) full.history[seq];
  };
  prepare(relay);
  prepare(router);
  struct Case {
    std::uint64_t side;
    std::uint32_t type;
    bool numbered;
  };
  const Case cases[] = {
      {0, kTypeDiscoveryTopology, true},
      {0, kTypeDiscoverySchema, true},
      {0, kTypeDiscoveryTopologyRequest, true},
      {0, kTypeDiscoverySchemaRequest, true},
      {0, kTypeDiscoveryAddress, true},
      {0, kTypeDiscoveryAnnounce, false},     // no reliable mode: never numbered
      {0, kTypeManagedVariableValue, false},  // not discovery's
      {0, kTypeP2pMessage, false},            // followed end to end
      {0, kOrdered, false},                   // a user type: end to end, where it names nodes
      {1, kTypeDiscoveryTopology, false},     // shared: nobody in particular acknowledges
      {2, kTypeDiscoveryTopology, true},      // nobody heard: the protocol is in force
      {2, kOrdered, true},
      {3, kTypeDiscoveryTopology, false},  // the history is full: goes unsequenced
      {3, kTypeDiscoveryAddress, true},
      {4, kTypeDiscoveryTopology, true},  // the Relay alone takes its frames
      {4, kOrdered, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("side " + std::to_string(c.side) + ", type " + std::to_string(c.type));
    EXPECT_EQ(hop_by_hop_numbers(router, c.side, c.type, now), c.numbered);
    EXPECT_EQ(hop_by_hop_numbers(relay, c.side, c.type, now), c.numbered);
  }
}

}  // namespace
}  // namespace vrelmox
