// The Relay object, its sides and its queues: construction and the memory limits, the sender id,
// side slots with removal and its purge, the ingress and egress switches, the receive entry
// points, the transmit pop with its rule against starving low priorities, and the clears.
#include "relay/relay.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "config/stderr_lines.hpp"
#include "queue/queue_priority.hpp"
#include "support/node_access.hpp"
#include "support/relay_support.hpp"
#include "support/result_printers.hpp"
#include "wire_format/crc32.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::inspect;
using testing::make_test_packet;
using testing::pack_test_packet;
using testing::register_test_type;
using testing::TestRelay;

constexpr std::uint32_t kType = 741;      // priority 50
constexpr std::uint32_t kLowType = 742;   // priority 10
constexpr std::uint32_t kHighType = 743;  // priority 255, capped at 253 on the queues

// Registration takes no Relay, so one call serves both Relays in the chunk test. Tests that queue
// these types call it before making their first packet.
void register_types() {
  register_test_type(kType, 50);
  register_test_type(kLowType, 10);
  register_test_type(kHighType, 255);
}

// Gives the packed alternative of PacketForm: packed() holds the bytes and packet() is null. The
// priority test relies on this to choose an entry point.
PacketForm packed_form(std::uint32_t type) {
  return PacketForm(pack_test_packet(make_test_packet(type)));
}

// ---- construction ------------------------------------------------------------------------------

TEST(RelayTest, ANewRelayIsNamedRelayWithEmptyQueuesAndAnAnnouncementDue) {
  TestRelay made;
  Relay& relay = *made.relay;
  EXPECT_EQ(*relay.sender_id(), "RELAY");
  auto state = inspect(relay).state();
  for (std::uint64_t used :
       {state->tables.rx_queue.used_bytes(), state->tables.tx_queue.used_bytes(),
        state->tables.replay_queue.used_bytes()}) {
    EXPECT_EQ(used, 0u);
  }
  EXPECT_TRUE(state->tables.rx_queue.empty());
  EXPECT_EQ(state->discovery.current_announce_interval_ms, 250u);
  // A next time of 0 is not later than any clock reading, so the first announcement is due at
  // once.
  EXPECT_EQ(state->discovery.next_announce_ms, 0u);
  EXPECT_EQ(state->sides.size(), 0u);
}

TEST(RelayTest, TheSenderIdIsReplacedWholeAndOldHoldersKeepTheirs) {
  TestRelay made;
  // Keeps a handle to the old name across the changes below. If the setter edited the string in
  // place instead of swapping it, this holder would see "gateway".
  const SharedString before = made.relay->sender_id();
  for (std::string_view id : {"gateway", "@addr:7"}) {
    EXPECT_TRUE(made.relay->set_sender_id(id));
    EXPECT_EQ(*made.relay->sender_id(), id);
  }
  EXPECT_EQ(*before, "RELAY");
  // The empty name is refused (no node could know the Relay by it); the name stays.
  EXPECT_EQ(made.relay->set_sender_id("").error(), CoreError::bad_arg());
  // This is the last id the loop set, so the expected text depends on the order of that list.
  EXPECT_EQ(*made.relay->sender_id(), "@addr:7");
}

TEST(RelayTest, MemoryLimitsThatBreakTheRuleAreRefused) {
  // The fields are the byte budget, the number of recent ids, the starting bytes and the growth
  // factor. Each row breaks one rule and keeps the other fields acceptable, so the refusal points
  // at that rule. NaN needs its own row because it compares false with any bound: a check written
  // as "growth < 1" alone would let it through.
  const MemoryConfig bad[] = {
      {102400, 128, 0, 3.2},                                         // no starting slots
      {100, 128, 101, 3.2},                                          // start above the budget
      {102400, 0, 128, 3.2},                                         // no recent ids
      {102400, 128, 128, 0.5},                                       // shrinking growth
      {102400, 128, 128, std::numeric_limits<double>::quiet_NaN()},  // not a number
      {102400, 128, 128, std::numeric_limits<double>::infinity()},
  };
  for (const MemoryConfig& memory : bad) {
    auto made = Relay::try_create(memory, nullptr);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), ErrorKind::BadArg);
  }
  // The accepted edge of the same rules: starting bytes equal to the budget, a single recent id
  // and a growth of exactly 1.0. The defaults must pass too.
  for (const MemoryConfig& memory : {MemoryConfig{100, 1, 100, 1.0}, MemoryConfig{}}) {
    EXPECT_TRUE(Relay::try_create(memory, nullptr));
  }
}

TEST(RelayTest, ARelayBuiltWithoutAClockReadsTheMonotonicClock) {
  auto relay = Relay::create({}, nullptr);
  // The pointer form of dynamic_cast gives null for another class, so this checks the concrete
  // type of the clock and not merely that there is one.
  EXPECT_NE(dynamic_cast<const MonotonicClock*>(&relay->clock()), nullptr);
}

TEST(RelayTest, QueuesAreSizedBySlotsFromTheMemoryLimits) {
  struct Case {
    MemoryConfig memory;
    std::uint64_t rx_capacity, tx_capacity, recent_bytes;
  };
  // Slots are whole divisions of the starting bytes, and each recent id takes 8 bytes. Row one: 64
  // / 32 = 2, 64 / 48 = 1 with 16 bytes left over, 128 * 8 = 1024. Row two: 128 / 32 = 4, 128 / 48
  // = 2, 16 * 8 = 128. In row three the ids would also need 128 bytes, but the budget is 64.
  const Case cases[] = {
      // Fixed queues: 64 starting bytes hold two 32-byte receive slots, one 48-byte transmit slot.
      {{102400, 128, 64, 1.0}, 2, 1, 1024},
      {{102400, 16, 128, 3.2}, 4, 2, 128},
      {{64, 16, 64, 3.2}, 2, 1, 64},  // the recent ids' bytes are capped by the budget
  };
  for (const Case& c : cases) {
    TestRelay made(c.memory);
    auto state = inspect(made.relay).state();
    EXPECT_EQ(state->tables.rx_queue.capacity(), c.rx_capacity);
    EXPECT_EQ(state->tables.tx_queue.capacity(), c.tx_capacity);
    EXPECT_EQ(state->tables.recent_rx_ids.max_bytes(), c.recent_bytes);
  }
  // A fixed queue never grows: a third received item takes the place of the last one.
  register_types();
  TestRelay fixed({102400, 128, 64, 1.0});
  const std::uint64_t side = fixed.add_packed();
  for (int i = 0; i < 3; ++i) {
    // The call succeeds on a full queue as well, so a caller gets no error for the displaced item;
    // it shows only in the length.
    ASSERT_TRUE(fixed.relay->rx_packet_from_side(side, make_test_packet(kType)));
  }
  EXPECT_EQ(inspect(fixed.relay).state()->tables.rx_queue.length(), 2u);
}

// ---- sides -------------------------------------------------------------------------------------

TEST(RelayTest, SideIdsTakeTheLowestFreeSlotAndRemovingTheHighestShortensTheTable) {
  struct Case {
    std::vector<std::uint64_t> removed;
    std::uint64_t table_size;
    std::uint64_t next_id;
  };
  // Removing side 2 cuts the last slot, leaving a size of 2. Removing side 1 leaves a hole,
  // because slot 2 is still in use; the size stays 3 and the hole is handed out next. Removing 1
  // and then 2 cuts both slots, since the trailing hole goes along with the last side.
  const Case cases[] = {
      {{2}, 2, 2},
      {{1}, 3, 1},
      {{1, 2}, 1, 1},
      {{0, 1, 2}, 0, 0},
  };
  for (const Case& c : cases) {
    TestRelay made;
    for (int i = 0; i < 3; ++i) made.add_packed();
    for (std::uint64_t side : c.removed) ASSERT_TRUE(made.relay->remove_side(side));
    EXPECT_EQ(inspect(made.relay).state()->sides.size(), c.table_size);
    EXPECT_EQ(made.add_packed(), c.next_id);
  }
}

TEST(RelayTest, SwitchesAndRemovalOfAnUnknownSideAreBadArgAndChangeNothing) {
  TestRelay made;
  made.add_packed();
  made.add_packed();
  ASSERT_TRUE(made.relay->remove_side(0));
  // The clock moves after the valid removal and before the refused calls. A refused call that
  // still restarted the announce schedule would leave 5000 as the next time, which the last check
  // rules out.
  made.time->set(5000);
  // Three kinds of unknown id: 0 is a hole inside the table, 2 is the first index past its end,
  // and 99 lies far beyond it.
  for (std::uint64_t side : {std::uint64_t{0}, std::uint64_t{2}, std::uint64_t{99}}) {
    for (Status status :
         {made.relay->remove_side(side), made.relay->set_side_ingress_enabled(side, false),
          made.relay->set_side_egress_enabled(side, false)}) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().kind(), ErrorKind::BadArg);
    }
  }
  EXPECT_NE(inspect(made.relay).state()->discovery.next_announce_ms, 5000u);
}

TEST(RelayTest, EverySideChangeRestartsTheAnnounceSchedule) {
  TestRelay made;
  const std::uint64_t side = made.add_packed();
  made.add_packed();
  // The Status argument is evaluated before the body runs, so the side change has already happened
  // when the state is read. A failed ASSERT_TRUE leaves only this lambda, and the test goes on
  // with its next step.
  auto expect_reset = [&](std::uint64_t at, Status status) {
    ASSERT_TRUE(status);
    auto state = inspect(made.relay).state();
    EXPECT_EQ(state->discovery.current_announce_interval_ms, 250u);
    EXPECT_EQ(state->discovery.next_announce_ms, at);
  };
  // Puts in an interval and a next time that differ from the expected 250 and `at`, so a change
  // that leaves the schedule alone cannot pass by chance.
  auto move_on = [&](std::uint64_t at) {
    inspect(made.relay).state()->discovery = DiscoveryTiming{5000, 1, {}, {}};
    made.time->set(at);
  };
  move_on(2000);
  expect_reset(2000, made.relay->set_side_ingress_enabled(side, false));
  move_on(3000);
  // Nothing above turned egress off, so setting a switch to the value it already has restarts the
  // schedule too.
  expect_reset(3000, made.relay->set_side_egress_enabled(side, true));
  move_on(4000);
  expect_reset(4000, made.relay->remove_side(1));
  move_on(6000);
  made.add_packed();
  // add_packed returns an id and not a Status, so a default, successful Status stands in to reuse
  // the check.
  expect_reset(6000, Status{});
}

TEST(RelayTest, RemovingASideForgetsItsRoutesQueuedItemsAndState) {
  register_types();
  TestRelay made;
  for (int i = 0; i < 3; ++i) made.add_packed();
  Relay& relay = *made.relay;
  // Routes naming side 1 as source or destination, and routes between 0 and 2 that stay.
  ASSERT_TRUE(relay.set_route(1, 0, true));
  ASSERT_TRUE(relay.set_route(0, 1, false));
  ASSERT_TRUE(relay.set_typed_route(1, kType, 2, true));
  ASSERT_TRUE(relay.set_route_weight(2, 1, 4));
  ASSERT_TRUE(relay.set_route_priority(std::nullopt, 1, 3));
  ASSERT_TRUE(relay.set_source_route_mode(1, 1));
  ASSERT_TRUE(relay.set_route(0, 2, true));
  ASSERT_TRUE(relay.set_route_weight(2, 0, 4));
  ASSERT_TRUE(relay.note_side_link_probe_sample(1, 1000, 0, 10));
  // Queued work from and to side 1, and work between the others.
  ASSERT_TRUE(relay.rx_packet_from_side(1, make_test_packet(kType)));
  ASSERT_TRUE(relay.rx_packet_from_side(0, make_test_packet(kType)));
  auto relay_state = inspect(relay);
  // The arguments are source, destination and form. Of the four items queued here only the one
  // from 2 to 0 does not name side 1, and it is the one that must survive.
  ASSERT_TRUE(relay_state.queue_tx(1, 2, packed_form(kType)));
  ASSERT_TRUE(relay_state.queue_tx(0, 1, packed_form(kType)));
  ASSERT_TRUE(relay_state.queue_tx(std::nullopt, 1, packed_form(kType)));
  ASSERT_TRUE(relay_state.queue_tx(2, 0, packed_form(kLowType)));
  const SharedBytes frame = pack_test_packet(make_test_packet(kType));
  ASSERT_TRUE(relay_state.queue_replay(RelayReplayItem{frame, 1, 66}));
  ASSERT_TRUE(relay_state.queue_replay(RelayReplayItem{frame, 2, 66}));
  {
    auto state = relay_state.state();
    state->link.reliable_tx[{1, kType}].next_seq = 9;
    state->tables.reliable_rx[{1, kType}].expected = 4;
    // Side 1 is the value here and 77 the key, so removal has to find this entry by what it points
    // to, unlike the entries around it that carry the side in their key.
    state->link.return_routes.routes[77] = 1;
    state->tables.topology[1].announcers["n"].last_seen_ms = 1;
  }

  ASSERT_TRUE(relay.remove_side(1));
  auto state = relay_state.state();
  const RouteTable& routes = state->routes;
  EXPECT_EQ(routes.route_overrides, (decltype(routes.route_overrides){{{0, 2}, true}}));
  for (const auto& [key, enabled] : routes.typed_route_overrides) {
    EXPECT_NE(std::get<0>(key), SourceSide(1));
    EXPECT_NE(std::get<2>(key), 1u);
  }
  EXPECT_EQ(routes.typed_route_overrides.size(), 2u);  // the announce types of sides 0 and 2
  EXPECT_EQ(routes.route_weights, (decltype(routes.route_weights){{{2, 0}, 4}}));
  EXPECT_TRUE(routes.route_priorities.empty());
  EXPECT_FALSE(routes.route_modes.contains(1));
  EXPECT_FALSE(routes.link_probes.contains(1));
  ASSERT_EQ(state->tables.rx_queue.length(), 1u);
  EXPECT_EQ(state->tables.rx_queue[0].side, 0u);
  ASSERT_EQ(state->tables.tx_queue.length(), 1u);
  EXPECT_EQ(state->tables.tx_queue[0].source, SourceSide(2));
  // The purge must give back the bytes of what it takes out. If it did not, the queue would go on
  // charging for items that are gone, and the total would no longer match the one item left.
  EXPECT_EQ(state->tables.tx_queue.used_bytes(),
            relay_tx_item_byte_cost(state->tables.tx_queue[0]));
  ASSERT_EQ(state->tables.replay_queue.length(), 1u);
  EXPECT_EQ(state->tables.replay_queue[0].destination, 2u);
  EXPECT_EQ(state->tables.replay_queue.used_bytes(), frame->size());
  EXPECT_TRUE(state->link.reliable_tx.empty());
  EXPECT_TRUE(state->tables.reliable_rx.empty());
  EXPECT_FALSE(state->link.return_routes.routes.contains(77));
  EXPECT_FALSE(state->tables.topology.contains(1));
  EXPECT_FALSE(state->counters.sides.contains(1));
  // What the side's peer sent and the Relay had taken in (received, or waiting to go on) is
  // counted as dropped; what waited to go to the side left with it.
  EXPECT_EQ(state->counters.received_packets_dropped, 2u);
}

TEST(RelayTest, ASideInAReusedSlotStartsAfresh) {
  TestRelay made;
  made.add_packed();
  {
    // The braces end this state handle before remove_side is called on the same Relay; the other
    // tests likewise let go of a handle before their next Relay call.
    auto state = inspect(made.relay).state();
    state->counters.sides[0].tx_packets = 5;
    state->counters.sides[0].data_types[kType].rx_packets = 2;
    // A new peer in this slot has not been sent any header template, so an id remembered from the
    // earlier side must not carry over.
    state->link.side_transport[0].tx_template_ids[1] = 1;
  }
  ASSERT_TRUE(made.relay->remove_side(0));
  EXPECT_EQ(made.add_packed(), 0u);
  auto state = inspect(made.relay).state();
  EXPECT_EQ(state->counters.sides.at(0).tx_packets, 0u);
  EXPECT_TRUE(state->counters.sides.at(0).data_types.empty());
  EXPECT_TRUE(state->link.side_transport.at(0).tx_template_ids.empty());
}

TEST(RelayTest, EgressOffDropsWhatWaitsForTheSideAndKeepsWhatCameFromIt) {
  register_types();
  TestRelay made;
  made.add_packed();
  made.add_packed();
  auto relay = inspect(made.relay);
  ASSERT_TRUE(relay.queue_tx(0, 1, packed_form(kType)));
  // Side 1 is the source here, not the destination. Turning its egress off keeps this item,
  // whereas removing the side would drop it.
  ASSERT_TRUE(relay.queue_tx(1, 0, packed_form(kType)));
  const SharedBytes frame = pack_test_packet(make_test_packet(kType));
  ASSERT_TRUE(relay.queue_replay(RelayReplayItem{frame, 1, 66}));
  ASSERT_TRUE(made.relay->set_side_egress_enabled(1, false));
  // The purge happens when the switch goes off, not when a pop finds the side closed, so turning
  // egress on again before any pop cannot save the items.
  ASSERT_TRUE(made.relay->set_side_egress_enabled(1, true));  // restores nothing
  auto state = relay.state();
  ASSERT_EQ(state->tables.tx_queue.length(), 1u);
  EXPECT_EQ(state->tables.tx_queue[0].destination, 0u);
  EXPECT_TRUE(state->tables.replay_queue.empty());
  EXPECT_EQ(state->tables.replay_queue.used_bytes(), 0u);
}

// ---- receive entry points ----------------------------------------------------------------------

TEST(RelayTest, ReceivingOnAnUnknownOrClosedSideQueuesNothing) {
  register_types();
  TestRelay made;
  const std::uint64_t side = made.add_packed();
  ASSERT_TRUE(made.relay->set_side_ingress_enabled(side, false));
  const Packet packet = make_test_packet(kType);
  const SharedBytes bytes = pack_test_packet(packet);
  struct Case {
    std::uint64_t side;
    const char* text;
  };
  // Side 0 exists with its ingress off, and 7 was never added. Both give HandlerError here, while
  // the switches and remove_side answer BadArg for an unknown side; callers that tell errors apart
  // by kind depend on the difference.
  for (const Case& c :
       {Case{side, "relay: ingress disabled for side id"}, Case{7, "relay: invalid side id"}}) {
    for (Status status : {made.relay->rx_packet_from_side(c.side, packet),
                          made.relay->rx_packed_from_side(c.side, *bytes)}) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().kind(), ErrorKind::HandlerError);
      EXPECT_EQ(status.error().text(), c.text);
    }
  }
  EXPECT_TRUE(inspect(made.relay).state()->tables.rx_queue.empty());
}

TEST(RelayTest, ReceivedItemsAreQueuedAtTheirQueuePriority) {
  register_types();
  TestRelay made;
  const std::uint64_t side = made.add_packed();
  struct Case {
    PacketForm form;
    std::uint8_t priority;
  };
  // A named variable is needed because the span passed to Packet::create points at it and does not
  // own the value.
  const std::uint32_t endpoint = kEndpointDiscovery;
  const Packet request = Packet::create(kTypeManagedVariableRequest, std::span(&endpoint, 1),
                                        "peer", 0, 1, std::vector<std::uint8_t>{1, 0, 0, 0})
                             .value();
  // The cases are listed in falling priority, so index i finds the same item whether the queue is
  // kept by arrival or by priority. A new case should keep that order.
  const Case cases[] = {
      {PacketForm(request), 254},
      {packed_form(kHighType), 253},  // a host type never reaches the control priorities
      {packed_form(kType), 50},
  };
  for (const Case& c : cases) {
    // The form chooses the entry point, so both are covered: the request goes in as a Packet and
    // the other two as packed bytes.
    if (const Packet* packet = c.form.packet()) {
      ASSERT_TRUE(made.relay->rx_packet_from_side(side, *packet));
    } else {
      ASSERT_TRUE(made.relay->rx_packed_from_side(side, **c.form.packed()));
    }
  }
  auto state = inspect(made.relay).state();
  ASSERT_EQ(state->tables.rx_queue.length(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(state->tables.rx_queue[i].priority, cases[i].priority) << i;
    EXPECT_EQ(state->tables.rx_queue[i].side, side);
  }
}

TEST(RelayTest, BadInputAtTheEntryPointsIsRefusedAndQueuesNothing) {
  register_types();
  TestRelay made;
  const std::uint64_t side = made.add_packed();
  SharedBytes damaged = pack_test_packet(make_test_packet(kType));
  std::vector<std::uint8_t> flipped = *damaged;
  // The last byte belongs to the checksum trailer, so one flipped bit there makes the trailer
  // disagree with an otherwise intact packet.
  flipped[flipped.size() - 1] ^= 0x40;
  // Three bytes cannot even hold the four-byte trailer, so this input tests the length check ahead
  // of any checksum.
  const std::vector<std::uint8_t> short_bytes = {1, 2, 3};
  for (const auto& bytes : {flipped, short_bytes}) {
    Status status = made.relay->rx_packed_from_side(side, bytes);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), ErrorKind::Unpack);
  }
  EXPECT_TRUE(inspect(made.relay).state()->tables.rx_queue.empty());
  // A sound trailer over a header that ends after its type: the header is read when the item is
  // processed, and refused then: dropped and counted, never the processing call's error.
  std::vector<std::uint8_t> cut = {0x00, 0x01, 0xE5, 0x05};  // flags, NEP, type 741
  const std::uint32_t crc = crc32_slice16(0, cut);
  // Appends the checksum with its lowest byte first, the order the entry point expects, so the cut
  // frame gets past the trailer check and reaches the queue.
  for (int i = 0; i < 4; ++i) cut.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  ASSERT_TRUE(made.relay->rx_packed_from_side(side, cut));
  forget_stderr_lines();
  ::testing::internal::CaptureStderr();
  const Status status = made.relay->process_rx_queue(0);
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(status);
  // rfind with position 0 can match only at the start of the text, which makes this a prefix test;
  // the detail after "Unpack(" is left open.
  EXPECT_EQ(written.rfind("Received packet dropped on device RELAY (side 0): Unpack(", 0), 0u)
      << written;
  EXPECT_EQ(made.relay->export_runtime_stats().queues.received_packets_dropped, 1u);
  EXPECT_TRUE(inspect(made.relay).state()->tables.rx_queue.empty());
}

TEST(RelayTest, AFrameThatFailsWhenProcessedIsDroppedAndCountedAndTheCallGoesOn) {
  // Frames a faulty peer sent, whose trailer is sound, queued between two good packets: every
  // processing call succeeds and forwards the good packets. A frame whose header fails to read
  // is dropped, counted and reported; a payload that does not inflate is passed on as it came (a
  // Relay does not open a plain packet's payload), never both.
  register_types();
  using Process = Status (Relay::*)(std::uint32_t);
  for (Process process : {&Relay::periodic, &Relay::process_all_queues, &Relay::process_rx_queue}) {
    std::uint64_t dropped_in_all = 0;
    for (const testing::MalformedFrame& frame : testing::malformed_frames(kType)) {
      SCOPED_TRACE(frame.name);
      TestRelay made;
      // The first side added gets id 0, and the expected report names "side 0"; adding `out` first
      // would break that text.
      const std::uint64_t in = made.add_packed();
      const std::uint64_t out = made.add_packed();
      ASSERT_TRUE(made.relay->rx_packed_from_side(in, *pack_test_packet(make_test_packet(kType))));
      ASSERT_TRUE(made.relay->rx_packed_from_side(in, frame.bytes));
      ASSERT_TRUE(made.relay->rx_packed_from_side(in, *pack_test_packet(make_test_packet(kType))));
      forget_stderr_lines();
      ::testing::internal::CaptureStderr();
      const Status status = ((*made.relay).*process)(0);
      const std::string written = ::testing::internal::GetCapturedStderr();
      EXPECT_TRUE(status);
      // process_rx_queue only moves packets on to the transmit queue, so a transmit run is needed
      // before frames can be counted. The other two calls have already sent them.
      if (process == &Relay::process_rx_queue) {
        ASSERT_TRUE(made.relay->process_tx_queue(0));
      }
      const std::uint64_t dropped =
          made.relay->export_runtime_stats().queues.received_packets_dropped;
      EXPECT_LE(dropped, 1u);
      // Three frames went in. If the middle one is dropped, 2 come out; if it is passed on as it
      // came, 3 do. The good packets on either side of it must arrive in both cases.
      EXPECT_EQ(made.log(out).frames.size(), 3u - dropped);
      if (dropped == 1) {
        EXPECT_EQ(written.rfind("Received packet dropped on device RELAY (side 0): Unpack(\"", 0),
                  0u)
            << written;
      }
      dropped_in_all += dropped;
    }
    // Two frames of the malformed set have a header that cannot be read, and each processing call
    // must drop exactly those. Adding another such frame to the set changes this number.
    EXPECT_EQ(dropped_in_all, 2u);
  }
}

TEST(RelayTest, ChunksOfATransferQueueOnlyTheCompletedPacket) {
  register_types();
  // A sender whose side cuts every packet into 32-byte chunks.
  TestRelay sender;
  const std::uint64_t out = sender.add_packed(false, SideTransportConfig::small_packets(32));
  const Packet packet = make_test_packet(kType, std::vector<std::uint8_t>(60, 7), "far");
  ASSERT_TRUE(inspect(sender.relay).queue_tx(std::nullopt, out, PacketForm(packet)));
  ASSERT_TRUE(sender.relay->process_tx_queue(0));
  const auto& chunks = sender.log(out).frames;
  // More than two chunks means at least one is neither first nor last, so the receiver is tested
  // on a middle chunk as well.
  ASSERT_GT(chunks.size(), 2u);

  TestRelay receiver;
  // The receiving side has default settings and is not told to cut packets, yet it must still put
  // the chunks together.
  const std::uint64_t in = receiver.add_packed();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ASSERT_TRUE(receiver.relay->rx_packed_from_side(in, chunks[i]));
    EXPECT_EQ(inspect(receiver.relay).state()->tables.rx_queue.length(),
              i + 1 == chunks.size() ? 1u : 0u);
  }
  // Copies the item, because the state handle it is read through is a temporary that ends with
  // this statement.
  const RelayRxItem item = inspect(receiver.relay).state()->tables.rx_queue[0];
  EXPECT_EQ(unpack_packet(**item.form.packed()).value().payload().size(), 60u);
}

// ---- the transmit pop --------------------------------------------------------------------------

TEST(RelayTest, TheNinthPopServesALowPriorityThatHigherOnesKeepPassing) {
  register_types();
  TestRelay made;
  made.add_packed();
  auto relay = inspect(made.relay);
  // These items carry an explicit priority of 200 rather than their type's 50. With ten of them,
  // higher work is still waiting at the ninth pop, so the low item can come out there only through
  // the starvation rule.
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(relay.queue_tx(RelayTxItem{{}, 0, packed_form(kType), 200}));
  ASSERT_TRUE(relay.queue_tx(RelayTxItem{{}, 0, packed_form(kLowType), 10}));
  std::vector<std::uint8_t> popped;
  for (int i = 0; i < 10; ++i) {
    auto dispatch = relay.pop_tx();
    ASSERT_TRUE(dispatch);
    // Tells the items apart by their type's own priority, 50 or 10, and records the priority they
    // were queued with, 200 or 10.
    popped.push_back(packet_queue_priority(dispatch->form).value() == 50 ? 200 : 10);
  }
  EXPECT_EQ(popped, (std::vector<std::uint8_t>{200, 200, 200, 200, 200, 200, 200, 200, 10, 200}));
  // Pops one to eight each pass over the low item, the ninth serves it and the count starts again.
  // The tenth leaves only an item of equal priority behind, which does not count as passed over.
  EXPECT_EQ(relay.state()->tables.tx_starvation_count, 0u);
}

TEST(RelayTest, EqualPrioritiesLeaveInArrivalOrder) {
  register_types();
  TestRelay made;
  made.add_packed();
  made.add_packed();
  made.add_packed();
  auto relay = inspect(made.relay);
  // 2, 0, 1 is neither rising nor falling, so a queue that broke ties by side id would fail.
  for (std::uint64_t side : {2, 0, 1}) {
    ASSERT_TRUE(relay.queue_tx(std::nullopt, side, packed_form(kType)));
  }
  std::vector<std::uint64_t> order;
  while (auto dispatch = relay.pop_tx()) order.push_back(dispatch->destination);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 0, 1}));
  EXPECT_EQ(relay.state()->tables.tx_starvation_count, 0u);
}

TEST(RelayTest, APopPassesOverItemsForSidesThatAreGone) {
  register_types();
  TestRelay made;
  made.add_packed();
  auto relay = inspect(made.relay);
  // Queueing accepts a destination that does not exist; the side is looked up at the pop. This
  // item has the highest priority, so the first pop meets it before the one for side 0.
  ASSERT_TRUE(relay.queue_tx(std::nullopt, 5, packed_form(kHighType)));
  ASSERT_TRUE(relay.queue_tx(std::nullopt, 0, packed_form(kType)));
  ASSERT_TRUE(relay.queue_tx(std::nullopt, 9, packed_form(kLowType)));
  auto dispatch = relay.pop_tx();
  ASSERT_TRUE(dispatch);
  EXPECT_EQ(dispatch->destination, 0u);
  EXPECT_EQ(dispatch->source, std::nullopt);
  // The item for side 9 is still queued here. The pop discards it, finds nothing else and reports
  // that there is no work.
  EXPECT_FALSE(relay.pop_tx());
  auto state = relay.state();
  EXPECT_TRUE(state->tables.tx_queue.empty());
  EXPECT_EQ(state->tables.tx_queue.used_bytes(), 0u);
}

// ---- clears ------------------------------------------------------------------------------------

TEST(RelayTest, ClearsEmptyTheirQueues) {
  register_types();
  struct Case {
    void (Relay::*clear)();
    bool rx_left, tx_left, replay_left;
  };
  // Replay items wait to be sent, so clearing the transmit queue empties the replay queue too,
  // while clearing the receive queue touches neither.
  const Case cases[] = {
      {&Relay::clear_queues, false, false, false},
      {&Relay::clear_rx_queue, false, true, true},
      {&Relay::clear_tx_queue, true, false, false},
  };
  for (const Case& c : cases) {
    TestRelay made;
    const std::uint64_t side = made.add_packed();
    auto relay = inspect(made.relay);
    ASSERT_TRUE(made.relay->rx_packet_from_side(side, make_test_packet(kType)));
    ASSERT_TRUE(relay.queue_tx(std::nullopt, side, packed_form(kType)));
    ASSERT_TRUE(
        relay.queue_replay(RelayReplayItem{pack_test_packet(make_test_packet(kType)), side, 66}));
    // Plants a count that only a transmit clear should reset. Left at 3 over an empty queue, it
    // would let a low item added later jump ahead too soon.
    relay.state()->tables.tx_starvation_count = 3;
    ((*made.relay).*c.clear)();
    auto state = relay.state();
    EXPECT_EQ(!state->tables.rx_queue.empty(), c.rx_left);
    EXPECT_EQ(!state->tables.tx_queue.empty(), c.tx_left);
    EXPECT_EQ(!state->tables.replay_queue.empty(), c.replay_left);
    EXPECT_EQ(state->tables.rx_queue.used_bytes() != 0, c.rx_left);
    EXPECT_EQ(state->tables.tx_queue.used_bytes() != 0, c.tx_left);
    EXPECT_EQ(state->tables.tx_starvation_count, c.tx_left ? 3u : 0u);
  }
}

}  // namespace
}  // namespace vrelmox
