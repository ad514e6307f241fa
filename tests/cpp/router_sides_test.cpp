// Side slots, side removal with its purge, the ingress and egress switches and queue clearing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/stderr_lines.hpp"
#include "router/router.hpp"
#include "support/node_access.hpp"
#include "support/router_support.hpp"

namespace vrelmox {
namespace {

using testing::inspect;

using testing::make_test_packet;
using testing::make_test_router;
using testing::pack_test_packet;
using testing::recording_packed_tx;
using testing::register_test_type;
using testing::SideLog;

// The fixture registers this type before each test, and the packets, typed overrides and
// reliable-link records below share it, so the purge tests differ by side alone.
constexpr std::uint32_t kType = 310;

// gtest builds a new fixture for each test, so a test starts with an empty side table and its
// first add() gets id 0. Tests act through the router's calls and read the outcome through
// inspect(router), which also lets them plant state and queue work directly.
class RouterSidesTest : public ::testing::Test {
 protected:
  void SetUp() override { register_test_type(kType, 50); }

  // Returns the id that add_side gave, which is also the slot the tests look up. Each side added
  // here is handed the same log, so one look at the log covers them all.
  std::uint64_t add(const std::string& name = "side") {
    return router->add_side(make_shared_string(name), recording_packed_tx(log),
                            SideTransportConfig::plain(), false);
  }

  std::shared_ptr<SideLog> log = std::make_shared<SideLog>();
  testing::TestRouter made = make_test_router();
  // Bound to a member of made, so it must stay declared after made: members are initialised in the
  // order of their declaration.
  std::shared_ptr<Router>& router = made.router;
};

// Ids are slot numbers, so each step depends on what the earlier ones left behind and the steps
// can't be reordered on their own.
TEST_F(RouterSidesTest, LowestFreeSlotAndTrailingTrim) {
  struct Step {
    char op;           // 'a' add, 'r' remove
    std::uint64_t id;  // expected id of an add, or the id removed
    // Counts slots, not sides: removing 1 out of 0, 1 and 2 still leaves 3, because slot 2 is in
    // use.
    std::uint64_t table_size;
  };
  // In the last removals, 0 and 1 go first and the size stays 3, since side 2 holds the end of the
  // table. Removing 2 then drops all three empty slots at once, giving 0, and the next add starts
  // again at id 0.
  const Step steps[] = {
      {'a', 0, 1}, {'a', 1, 2}, {'a', 2, 3}, {'r', 1, 3}, {'a', 1, 3},  // a hole is filled first
      {'r', 2, 2}, {'a', 2, 3},               // a trailing empty slot is dropped
      {'r', 0, 3}, {'r', 1, 3}, {'r', 2, 0},  // removing the last side empties the table
      {'a', 0, 1},
  };
  for (const Step& step : steps) {
    if (step.op == 'a') {
      EXPECT_EQ(add(), step.id);
    } else {
      EXPECT_TRUE(router->remove_side(step.id)) << step.id;
    }
    EXPECT_EQ(inspect(router).state()->sides.size(), step.table_size);
  }
}

// Three kinds of absent id must give the same error: 0 is an empty slot inside the table, 2 is
// just past its end and 99 is far beyond it.
TEST_F(RouterSidesTest, UnknownSidesAreBadArg) {
  add();
  add();
  // Side 0 is removed rather than side 1, because removing the last side would trim its slot and
  // leave no hole to test.
  ASSERT_TRUE(router->remove_side(0));
  for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{2}, std::uint64_t{99}}) {
    // The braced list makes all three calls before the first status is checked, so this also shows
    // that a failed removal doesn't change the answer of the switches.
    for (Status status : {router->remove_side(id), router->set_side_ingress_enabled(id, false),
                          router->set_side_egress_enabled(id, false)}) {
      ASSERT_FALSE(status) << id;
      EXPECT_EQ(status.error().kind(), ErrorKind::BadArg);
    }
  }
}

TEST_F(RouterSidesTest, AddStoresFreshRecordsAndResetsTheSchedule) {
  // The clock moves from 40 to 41 between the two adds, so the announce time of 41 checked at the
  // end can only come from the second one.
  made.time->set(40);
  const std::uint64_t id = add("radio");
  {
    // Plants values that a fresh record can't have, so the later 0 and 250 prove a reset and not
    // an untouched default. The state handle lives only in this block and is gone before the
    // router is called again.
    auto state = inspect(router).state();
    state->counters.sides[id].tx_packets = 5;
    state->discovery.current_announce_interval_ms = 8000;
  }
  ASSERT_TRUE(router->remove_side(id));
  made.time->set(41);
  // The same id must come back, or the checks below would look at a slot that never held the old
  // counters.
  ASSERT_EQ(add("again"), id);
  auto state = inspect(router).state();
  const NodeSide* side = state->sides.find(id);
  ASSERT_NE(side, nullptr);
  EXPECT_EQ(*side->side_name, "again");
  EXPECT_TRUE(side->ingress_enabled && side->egress_enabled);
  EXPECT_FALSE(side->link_local_enabled || side->reliable_enabled);
  EXPECT_EQ(state->counters.sides.at(id).tx_packets, 0u);
  EXPECT_TRUE(state->link.side_transport.contains(id));
  EXPECT_EQ(state->discovery.current_announce_interval_ms, 250u);
  EXPECT_EQ(state->discovery.next_announce_ms, 41u);
}

TEST_F(RouterSidesTest, RemovalPurgesEverythingAboutTheSide) {
  // Side 1 is the middle one of three, so entries for sides 0 and 2 can show that the purge takes
  // no more than it should.
  for (int i = 0; i < 3; ++i) add();
  const PacketForm form(make_test_packet(kType));
  {
    auto state = inspect(router).state();
    RouteTable& routes = state->routes;
    // The keys are source, then destination. Side 1 appears in both places and also behind the
    // absent source; only {0, 2} doesn't name it and must survive.
    routes.route_overrides[{1, 0}] = true;
    routes.route_overrides[{0, 1}] = true;
    routes.route_overrides[{0, 2}] = true;
    routes.route_overrides[{std::nullopt, 1}] = false;
    // The typed key is source, type, destination, so here side 1 is the destination.
    routes.typed_route_overrides[{2, kType, 1}] = true;
    routes.route_weights[{0, 1}] = 3;
    routes.route_priorities[{1, 2}] = 4;
    routes.route_modes[1] = 1;
    routes.route_modes[std::nullopt] = 2;
    routes.selection_cursors[1] = 7;
    routes.link_probes[1] = LinkProbe{};
    routes.timesync_holdoff[1] = 99;
    state->discovery.slow_link_announce_timers[1] = {};
    state->link.reliable_tx[{1, kType}] = {};
    state->link.reliable_tx[{2, kType}] = {};
    // Identity 11 leads back to side 1 and identity 12 to side 2. Only the first mapping may go,
    // while the order list keeps both.
    state->link.return_routes.routes[11] = 1;
    state->link.return_routes.routes[12] = 2;
    state->link.return_routes.order = {11, 12};
    state->tables.reliable_rx[{1, kType}].buffered[3] = make_shared_bytes({1, 2});
    state->tables.reliable_rx[{0, kType}] = {};
    state->tables.topology[1] = {};
    state->tables.topology[2] = {};
  }
  // The first and third items are bound for side 1 and must go. The second came from side 1 but is
  // headed for side 2, and it stays: outgoing work is judged by its destination, not its source.
  const TxItem work[] = {
      {TxItem::ToSide{std::nullopt, form, 1}},
      {TxItem::ToSide{1, form, 2}},
      {TxItem::ReliableResend{pack_test_packet(make_test_packet(kType)), 1}},
      {TxItem::Routed{form}},
      {TxItem::E2eRetransmit{5}},
  };
  for (const TxItem& item : work) ASSERT_TRUE(inspect(router).queue_tx(item, true, 9));
  // Received work is judged by its source instead, so of these three items only the one from side
  // 1 is purged.
  ASSERT_TRUE(inspect(router).queue_rx(1, form));
  ASSERT_TRUE(inspect(router).queue_rx(2, form));
  ASSERT_TRUE(inspect(router).queue_rx(std::nullopt, form));

  ASSERT_TRUE(router->remove_side(1));

  auto state = inspect(router).state();
  const RouteTable& routes = state->routes;
  using Pair = std::pair<SourceSide, std::uint64_t>;
  // Three of the four overrides named side 1 as source or destination, which leaves one.
  EXPECT_EQ(routes.route_overrides.size(), 1u);
  EXPECT_TRUE(routes.route_overrides.contains(Pair{0, 2}));
  EXPECT_TRUE(routes.typed_route_overrides.empty());
  EXPECT_TRUE(routes.route_weights.empty() && routes.route_priorities.empty());
  EXPECT_EQ(routes.route_modes.size(), 1u);  // the node's own mode stays
  EXPECT_TRUE(routes.selection_cursors.empty() && routes.link_probes.empty());
  EXPECT_TRUE(routes.timesync_holdoff.empty() && state->discovery.slow_link_announce_timers.empty());
  EXPECT_FALSE(state->counters.sides.contains(1));
  EXPECT_FALSE(state->link.side_transport.contains(1));
  // These records are keyed by side and type; the one for side 2 has the same type as the purged
  // one, so the side alone decides.
  EXPECT_EQ(state->link.reliable_tx.size(), 1u);
  EXPECT_EQ(state->link.return_routes.routes.size(), 1u);
  EXPECT_EQ(state->link.return_routes.order.size(), 2u);  // identities stay in the order
  EXPECT_EQ(state->tables.reliable_rx.size(), 1u);
  EXPECT_EQ(state->tables.topology.size(), 1u);
  // Work bound to side 1 is gone; work for other sides and routed work stays, in order.
  ASSERT_EQ(state->tables.tx_queue.length(), 3u);
  EXPECT_TRUE(std::holds_alternative<TxItem::ToSide>(state->tables.tx_queue[0].item.value));
  EXPECT_TRUE(std::holds_alternative<TxItem::Routed>(state->tables.tx_queue[1].item.value));
  EXPECT_TRUE(std::holds_alternative<TxItem::E2eRetransmit>(state->tables.tx_queue[2].item.value));
  ASSERT_EQ(state->tables.rx_queue.length(), 2u);
  EXPECT_EQ(state->tables.rx_queue[0].source, std::optional<std::uint64_t>(2));
  EXPECT_FALSE(state->tables.rx_queue[1].source.has_value());
  // What the side's peer sent and the node had taken in is counted as dropped.
  EXPECT_EQ(state->counters.received_packets_dropped, 1u);
}

TEST_F(RouterSidesTest, RemovalReportsABusyInterruptQueue) {
  add();
  const std::uint64_t id = add();
  {
    // Holding the flag stands in for an interrupt at work on the queue, so the removal can't get
    // at it.
    BusyFlagGuard held(inspect(router).isr_rx_flag());
    ASSERT_TRUE(held);
    // The error reports only the part that couldn't be done. A caller must not read it as "side
    // still present" and try again.
    const Status status = router->remove_side(id);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), CoreError::io("rx queue busy"));
  }
  // The side is gone all the same.
  EXPECT_EQ(inspect(router).state()->sides.size(), 1u);
  // The flag is free again by now, so this BadArg comes from the missing side and not from the
  // queue.
  EXPECT_EQ(router->remove_side(id).error().kind(), ErrorKind::BadArg);
}

TEST_F(RouterSidesTest, RemovalPurgesTheInterruptQueue) {
  add();
  add();
  const PacketForm form(make_test_packet(kType));
  {
    // The queue is reached only with the held flag as proof. The guard has to end with this block,
    // because remove_side would otherwise report a busy queue, as in the test above.
    BusyFlagGuard held(inspect(router).isr_rx_flag());
    BoundedDeque<RxItem>& isr = inspect(router).isr_rx_queue(held);
    for (std::optional<std::uint64_t> source :
         {std::optional<std::uint64_t>(1), std::optional<std::uint64_t>(0)}) {
      // The test writes into the deque itself, so it makes room first; inserting at length()
      // appends.
      if (isr.full()) isr.grow();
      isr.insert(isr.length(), RxItem{source, form, 1});
    }
  }
  ASSERT_TRUE(router->remove_side(1));
  BusyFlagGuard held(inspect(router).isr_rx_flag());
  ASSERT_EQ(inspect(router).isr_rx_queue(held).length(), 1u);
  EXPECT_EQ(inspect(router).isr_rx_queue(held)[0].source, std::optional<std::uint64_t>(0));
}

// Work taken in from a side carries the side's generation, so nothing queued for a removed side
// is ever credited to a later side that takes the same id: neither an item a removal left in the
// busy interrupt queue nor one pushed by a receive that raced the removal. Such an item fails the
// side check when it is processed and is dropped; the new side sees nothing of it.
TEST_F(RouterSidesTest, StaleItemsNeverReachALaterSideOfTheSameId) {
  // This side stays throughout, so a stale item that was wrongly let through would have somewhere
  // to be forwarded and the empty log at the end means something.
  add("out");
  const std::uint64_t id = add("in");
  // Must be read before the removal, since the record goes with the side.
  const std::uint64_t old_generation = inspect(router).state()->sides.find(id)->generation;
  const PacketForm form(pack_test_packet(make_test_packet(kType)));
  {
    BusyFlagGuard held(inspect(router).isr_rx_flag());
    BoundedDeque<RxItem>& isr = inspect(router).isr_rx_queue(held);
    if (isr.full()) isr.grow();
    // The last field ties the item to the old side. With the guard still held, the removal below
    // can't purge the item, so it outlives its side.
    isr.insert(isr.length(), RxItem{id, form, 1, old_generation});
    EXPECT_EQ(router->remove_side(id).error(), CoreError::io("rx queue busy"));
  }
  // The successor must take the same id; with another id, the id alone would already tell the
  // items apart.
  ASSERT_EQ(add("successor"), id);
  const std::uint64_t new_generation = inspect(router).state()->sides.find(id)->generation;
  EXPECT_GT(new_generation, old_generation);
  // The receive that checked the old side before the removal pushes after the new add.
  ASSERT_TRUE(inspect(router).queue_rx(id, form, old_generation));

  // Both fail the side check ("router: invalid side id"): dropped and counted, and the call
  // goes on.
  forget_stderr_lines();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(router->process_rx_queue(0));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "HandlerError(\"router: invalid side id\")"),
            std::string::npos);
  // One drop is the item left in the interrupt queue, the other the late receive, so a single call
  // worked through both queues.
  EXPECT_EQ(router->export_runtime_stats().queues.received_packets_dropped, 2u);
  EXPECT_TRUE(router->process_rx_queue(0));  // both dropped
  EXPECT_TRUE(log->frames.empty());          // nothing forwarded
  auto state = inspect(router).state();
  EXPECT_EQ(state->counters.sides.at(id).rx_packets, 0u);
  EXPECT_EQ(state->tables.rx_queue.length(), 0u);
}

TEST_F(RouterSidesTest, QueuedReceivesCarryTheSideGeneration) {
  // Adding, removing and adding again gives id 0 twice but a new generation. With a first side, a
  // wrong default could pass unnoticed.
  add();
  ASSERT_TRUE(router->remove_side(0));
  const std::uint64_t id = add();
  const Packet packet = make_test_packet(kType);
  // Both ways into the queue, a packet object and its packed bytes, have to stamp the item
  // themselves.
  ASSERT_TRUE(router->rx_packet_to_queue_from_side(id, packet));
  ASSERT_TRUE(router->rx_packed_packet_to_queue_from_side(id, *pack_test_packet(packet)));
  auto state = inspect(router).state();
  const std::uint64_t generation = state->sides.find(id)->generation;
  ASSERT_EQ(state->tables.rx_queue.length(), 2u);
  for (std::uint64_t i = 0; i < 2; ++i) {
    EXPECT_EQ(state->tables.rx_queue[i].side_generation, generation) << i;
  }
  EXPECT_EQ(generation, 2u);  // the first side of the table was generation 1
}

TEST_F(RouterSidesTest, SwitchesAndTheEgressPurge) {
  for (int i = 0; i < 4; ++i) add();
  const PacketForm form(make_test_packet(kType));
  // Two items are bound for side 3, as a send and as a resend; one is for side 2 and one is not
  // yet bound to a side. Switching off egress on side 3 must leave the last two.
  ASSERT_TRUE(inspect(router).queue_tx({TxItem::ToSide{std::nullopt, form, 3}}, true, 9));
  ASSERT_TRUE(inspect(router).queue_tx(
      {TxItem::ReliableResend{pack_test_packet(make_test_packet(kType)), 3}}, true, 9));
  ASSERT_TRUE(inspect(router).queue_tx({TxItem::ToSide{std::nullopt, form, 2}}, true, 9));
  ASSERT_TRUE(inspect(router).queue_tx({TxItem::Routed{form}}, true, 9));
  made.time->set(70);

  ASSERT_TRUE(router->set_side_egress_enabled(3, false));
  {
    auto state = inspect(router).state();
    EXPECT_FALSE(state->sides.find(3)->egress_enabled);
    EXPECT_EQ(state->tables.tx_queue.length(), 2u);
    // The switch also restarts the announce schedule, so the next announcement is due at the
    // current time, 70.
    EXPECT_EQ(state->discovery.next_announce_ms, 70u);
  }
  ASSERT_TRUE(router->set_side_egress_enabled(3, true));  // restores nothing
  ASSERT_TRUE(router->set_side_ingress_enabled(2, false));
  made.time->set(71);
  // Sets the value the switch already has. The schedule still moves to 71, so a repeated call is
  // not a no-op.
  ASSERT_TRUE(router->set_side_ingress_enabled(2, false));
  auto state = inspect(router).state();
  EXPECT_TRUE(state->sides.find(3)->egress_enabled);
  EXPECT_FALSE(state->sides.find(2)->ingress_enabled);
  EXPECT_EQ(state->tables.tx_queue.length(), 2u);  // ingress leaves queued work alone
  EXPECT_EQ(state->discovery.next_announce_ms, 71u);
}

TEST_F(RouterSidesTest, ClearingQueues) {
  const PacketForm form(make_test_packet(kType));
  // Puts one item in each of the three queues. An ASSERT that fails in here leaves only the
  // lambda, not the test.
  const auto fill = [&] {
    ASSERT_TRUE(inspect(router).queue_tx({TxItem::Routed{form}}, false, 9));
    ASSERT_TRUE(inspect(router).queue_rx(std::nullopt, form));
    BusyFlagGuard held(inspect(router).isr_rx_flag());
    BoundedDeque<RxItem>& isr = inspect(router).isr_rx_queue(held);
    if (isr.full()) isr.grow();
    isr.insert(isr.length(), RxItem{std::nullopt, form, 1});
  };
  // Gives the lengths in the order transmit, receive, interrupt. It takes the interrupt flag
  // itself, so it must not be called while a test still holds a guard.
  const auto lengths = [&] {
    auto state = inspect(router).state();
    BusyFlagGuard held(inspect(router).isr_rx_flag());
    return std::vector<std::uint64_t>{state->tables.tx_queue.length(),
                                      state->tables.rx_queue.length(),
                                      inspect(router).isr_rx_queue(held).length()};
  };
  fill();
  // Set to a nonzero value so that the check below proves that clearing the transmit queue resets
  // it.
  inspect(router).state()->tables.tx_starvation_count = 5;
  router->clear_tx_queue();
  EXPECT_EQ(lengths(), (std::vector<std::uint64_t>{0, 1, 1}));
  EXPECT_EQ(inspect(router).state()->tables.tx_starvation_count, 0);
  EXPECT_EQ(inspect(router).state()->tables.tx_queue.used_bytes(), 0u);
  // Clears the interrupt queue along with the receive queue, taking the lengths from 0, 1, 1 to 0,
  // 0, 0.
  router->clear_rx_queue();
  EXPECT_EQ(lengths(), (std::vector<std::uint64_t>{0, 0, 0}));
  fill();
  {
    BusyFlagGuard held(inspect(router).isr_rx_flag());  // a busy interrupt queue is skipped
    router->clear_queues();
  }
  EXPECT_EQ(lengths(), (std::vector<std::uint64_t>{0, 0, 1}));
  // With the flag free again, a second call takes the item that the first one had to leave.
  router->clear_queues();
  EXPECT_EQ(lengths(), (std::vector<std::uint64_t>{0, 0, 0}));
}

// Checks each profile by name, so parsing and naming must be exact inverses for the four names
// listed.
TEST(SideTransportTest, ProfilesStoreTheirSettings) {
  struct Case {
    const char* name;
    std::uint64_t target_given;
    std::uint64_t target_stored;
    bool templates;
    bool omits_timestamps;
  };
  // A given target of 0 selects the profile's own default, 40 or 20, while 33 is kept. The first
  // two profiles store 0 even when 33 is given.
  const Case cases[] = {
      {"canonical", 33, 0, false, false}, {"template", 33, 0, true, false},
      {"ipv6_like", 0, 40, true, false},  {"ipv6_like", 33, 33, true, false},
      {"ipv4_like", 0, 20, true, true},   {"ipv4_like", 33, 33, true, true},
  };
  for (const Case& c : cases) {
    auto profile = parse_side_transport_profile(c.name);
    ASSERT_TRUE(profile) << c.name;
    EXPECT_STREQ(side_transport_profile_name(*profile), c.name);
    const auto config = SideTransportConfig::for_profile(*profile, 256, c.target_given, 16);
    EXPECT_EQ(config.compact_header_target_bytes, c.target_stored) << c.name;
    EXPECT_EQ(config.header_template_enabled, c.templates) << c.name;
    EXPECT_EQ(config.timestamp_omission_enabled, c.omits_timestamps) << c.name;
    EXPECT_EQ(config.max_frame_bytes, 256u);
    EXPECT_EQ(config.max_side_transport_templates, 16u);
    // Holds for ipv4_like as well: the profile turns timestamp omission on but selects no types
    // for it.
    EXPECT_TRUE(config.timestamp_omission_types.none());
  }
  // Names are matched with their case.
  EXPECT_FALSE(parse_side_transport_profile("IPV4_LIKE"));
  const auto small = SideTransportConfig::small_packets(64);
  // Templates are on here although the profile is canonical, so code must read the flag and not
  // derive it from the profile.
  EXPECT_TRUE(small.header_template_enabled);
  EXPECT_EQ(small.side_transport_profile, SideTransportProfile::Canonical);
  EXPECT_EQ(SideTransportConfig::plain().max_side_transport_templates, 64u);
}

}  // namespace
}  // namespace vrelmox
