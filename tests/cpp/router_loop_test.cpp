// The queue-processing loops and the host entry points, on a fake clock: a transmit costs
// `tx_cost_ms` and a local delivery `rx_cost_ms` of clock time.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "router/router.hpp"
#include "support/node_access.hpp"
#include "support/router_support.hpp"

namespace vrelmox {
namespace {

using testing::inspect;
using testing::keep_announcements_off;

using testing::FakeTime;
using testing::kTestEndpoint;
using testing::make_fake_clock;
using testing::make_test_packet;
using testing::register_test_type;

// Registered again before each test here, with the same arguments.
constexpr std::uint32_t kType = 330;

// The two callbacks are the source of elapsed time: each notes an event and then moves the fake
// clock by its cost. A budget in milliseconds therefore turns into an exact number of records,
// independent of the machine's speed.
class RouterLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_test_type(kType, 50);
    // The clock moves into the Router while the fixture keeps the FakeTime behind it, which is how
    // the callbacks can advance the time the Router reads.
    auto [fake, clock] = make_fake_clock(1000);
    time = fake;
    RouterConfig config = RouterConfig::from_handlers(
        {EndpointHandler::for_packets(kTestEndpoint, [this](const Packet&) {
          events.push_back("rx");
          time->advance(rx_cost_ms);
          return Status{};
        })});
    router = Router::from_config(std::move(config), std::move(clock));
    // The first side added, so its id is 0; the route override below and the counter checks rely
    // on that.
    keep_announcements_off(
        *router, router->add_side(make_shared_string("link"),
                                  SideTxPacked{[this](std::span<const std::uint8_t>) -> Status {
                                    // The event and the cost are recorded before the failure
                                    // check, so failed attempts count and take time too.
                                    events.push_back("tx");
                                    time->advance(tx_cost_ms);
                                    if (tx_fails) return fail(CoreError::io("link down"));
                                    return {};
                                  }},
                                  SideTransportConfig::plain(), false));
    // Received work comes in on a side of its own that forwards nowhere, and outgoing work is
    // the Router's own (internal), so "tx" and "rx" count only the queued records.
    in_side = router->add_side(make_shared_string("in"), SideTxPacked{},
                               SideTransportConfig::plain(), false);
    auto state = inspect(router).state();
    // Keys are a source and a destination side, with nullopt for the Router itself. Without the
    // first override a received packet could be forwarded to the link and add a "tx"; without the
    // second the Router's own packets could also go out on the "in" side.
    state->routes.route_overrides[{in_side, 0}] = false;
    state->routes.route_overrides[{std::nullopt, in_side}] = false;
  }

  // Fills the queues directly, without running any loop. A failed ASSERT in here leaves this
  // helper but not the calling test, which then goes on with less work queued.
  void queue_work(int tx, int rx) {
    for (int i = 0; i < tx; ++i) {
      ASSERT_TRUE(router->enqueue_tx_item(
          {TxItem::Routed{PacketForm(testing::make_remote_test_packet(kType))}}, true));
    }
    for (int i = 0; i < rx; ++i) {
      ASSERT_TRUE(inspect(router).queue_rx(in_side, PacketForm(make_test_packet(kType))));
    }
  }

  int count(const std::string& event) const {
    return static_cast<int>(std::count(events.begin(), events.end(), event));
  }

  // Returns the lengths in the order transmit, receive.
  std::pair<std::uint64_t, std::uint64_t> queued() {
    auto state = inspect(router).state();
    return {state->tables.tx_queue.length(), state->tables.rx_queue.length()};
  }

  std::shared_ptr<FakeTime> time;
  std::shared_ptr<Router> router;
  std::uint64_t in_side = 0;
  // Keeps the order of callbacks as well as their number, which the alternation test needs.
  std::vector<std::string> events;
  // Read at each callback, so a test can change the costs between runs.
  std::uint64_t tx_cost_ms = 1;
  std::uint64_t rx_cost_ms = 1;
  bool tx_fails = false;
};

// Each phase measures its share from its own start. At 3 ms per transmit the send phase overruns
// its 5 ms and receive still gets 5 records; when only 2 records wait to be sent, the 3 ms left
// over are not passed on to receive.
TEST_F(RouterLoopTest, BudgetSplitsBetweenTransmitAndReceive) {
  struct Case {
    std::uint32_t budget;
    int tx_queued, rx_queued;
    std::uint64_t tx_cost;
    int sent, received;
  };
  const Case cases[] = {
      {10, 20, 20, 1, 5, 5},  // transmit while less than 10 >> 1 has elapsed
      {11, 20, 20, 1, 5, 6},  // receive gets the odd millisecond
      {10, 20, 20, 3, 2, 5},  // 3 ms, then 6 ms >= 5: the phase ends
      {1, 20, 20, 1, 1, 1},   // a share of 0 still handles one record
      {10, 0, 20, 1, 0, 5},   // nothing to send ends the transmit phase at once
      {10, 2, 20, 1, 2, 5},  {10, 20, 0, 1, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    // Most cases leave records behind, such as 15 of each after the first, and they would add to
    // the next case's counts.
    router->clear_queues();
    events.clear();
    tx_cost_ms = c.tx_cost;
    queue_work(c.tx_queued, c.rx_queued);
    ASSERT_TRUE(router->process_all_queues(c.budget));
    EXPECT_EQ(count("tx"), c.sent);
    EXPECT_EQ(count("rx"), c.received);
    // What was not handled must still be queued, so a record lost or taken twice shows up here.
    const auto [tx_left, rx_left] = queued();
    EXPECT_EQ(tx_left, static_cast<std::uint64_t>(c.tx_queued - c.sent));
    EXPECT_EQ(rx_left, static_cast<std::uint64_t>(c.rx_queued - c.received));
  }
}

TEST_F(RouterLoopTest, WithoutBudgetRoundsAlternateUntilBothQueuesAreEmpty) {
  queue_work(3, 2);
  // A budget of 0 means no time limit. Each round sends one record and then receives one; with 3
  // and 2 queued, the third round finds only a transmit.
  ASSERT_TRUE(router->process_all_queues(0));
  EXPECT_EQ(events, (std::vector<std::string>{"tx", "rx", "tx", "rx", "tx"}));
  EXPECT_EQ(queued(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  events.clear();
  // An empty transmit queue must not end the rounds while received work remains.
  queue_work(0, 3);
  ASSERT_TRUE(router->process_all_queues(0));
  EXPECT_EQ(events, (std::vector<std::string>{"rx", "rx", "rx"}));
}

// A single-queue loop spends the whole budget on its own queue: 4 ms at 1 ms per record handles 4,
// where process_all_queues would give each direction 2. The other queue must stay untouched.
TEST_F(RouterLoopTest, SingleQueueLoopsAndTheirBudgets) {
  struct Case {
    bool transmit;  // process_tx_queue, else process_rx_queue
    std::uint32_t budget;
    int handled;
  };
  for (const Case& c : {Case{true, 0, 6}, Case{true, 4, 4}, Case{false, 0, 6}, Case{false, 3, 3},
                        Case{true, 1, 1}}) {
    SCOPED_TRACE(std::string(c.transmit ? "tx " : "rx ") + std::to_string(c.budget));
    router->clear_queues();
    events.clear();
    queue_work(6, 6);
    ASSERT_TRUE(c.transmit ? router->process_tx_queue(c.budget)
                           : router->process_rx_queue(c.budget));
    EXPECT_EQ(count(c.transmit ? "tx" : "rx"), c.handled);
    EXPECT_EQ(count(c.transmit ? "rx" : "tx"), 0);
  }
}

// Two records wait in each direction, so the counts tell which queues an entry point drains. Both
// polls must leave the waiting records alone.
TEST_F(RouterLoopTest, EntryPoints) {
  struct Case {
    const char* name;
    std::function<Status(Router&)> call;
    int sent, received;
  };
  const Case cases[] = {
      {"periodic", [](Router& r) { return r.periodic(0); }, 2, 2},
      {"periodic_no_timesync", [](Router& r) { return r.periodic_no_timesync(0); }, 2, 2},
      {"process_all_queues", [](Router& r) { return r.process_all_queues(0); }, 2, 2},
      {"process_rx_queue", [](Router& r) { return r.process_rx_queue(0); }, 0, 2},
      {"process_tx_queue", [](Router& r) { return r.process_tx_queue(0); }, 2, 0},
      {"poll_timesync",
       [](Router& r) -> Status {
         // The poll returns a result carrying a value, so the wrapper keeps just its success or
         // error to fit the table's signature.
         auto queued = r.poll_timesync();
         if (!queued) return fail(queued.error());
         return {};
       },
       0, 0},
      {"poll_discovery",
       [](Router& r) -> Status {
         auto announced = r.poll_discovery();
         if (!announced) return fail(announced.error());
         return {};
       },
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    router->clear_queues();
    events.clear();
    queue_work(2, 2);
    ASSERT_TRUE(c.call(*router));
    EXPECT_EQ(count("tx"), c.sent);
    EXPECT_EQ(count("rx"), c.received);
  }
}

TEST_F(RouterLoopTest, QueuedDiscoveryGoesFirst) {
  queue_work(0, 2);
  // Queued after two ordinary records, yet expected at position 0, so discovery packets overtake
  // waiting work.
  const Packet announce = make_test_packet(kTypeDiscoveryAnnounce);
  ASSERT_TRUE(inspect(router).queue_rx(std::nullopt, PacketForm(announce)));
  {
    auto state = inspect(router).state();
    ASSERT_EQ(state->tables.rx_queue.length(), 3u);
    EXPECT_EQ(rx_queue_has_discovery(state->tables.rx_queue), std::optional<std::uint64_t>(0));
  }
  // A transmit loop takes the discovery packet although host records wait in front of it...
  auto processed = router->process_queued_discovery();
  ASSERT_TRUE(processed);
  EXPECT_TRUE(*processed);
  EXPECT_EQ(queued(), (std::pair<std::uint64_t, std::uint64_t>{0, 2}));
  EXPECT_EQ(events, std::vector<std::string>{});  // no handler serves the discovery endpoint
  // The two ordinary records are still queued, but this call takes discovery work alone and
  // reports false when there is none.
  EXPECT_FALSE(*router->process_queued_discovery());
  // ...and a pass that finds only queued discovery work counts as work.
  ASSERT_TRUE(inspect(router).queue_rx(std::nullopt, PacketForm(announce)));
  // With the transmit queue emptied, the pass has to keep going on received work alone. The two
  // "rx" events are the records queued at the start.
  router->clear_tx_queue();
  ASSERT_TRUE(router->process_all_queues(0));
  EXPECT_EQ(queued(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(count("rx"), 2);
}

TEST_F(RouterLoopTest, AnErrorStopsTheLoopAndLeavesTheRestQueued) {
  tx_fails = true;
  queue_work(3, 1);
  // The first record uses up its attempts and ends the loop. The caller sees the handler error,
  // not the callback's own "link down".
  const Status status = router->process_tx_queue(0);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), CoreError::handler("tx handler failed"));
  EXPECT_EQ(count("tx"), 3);  // one record, max_handler_retries attempts
  // The failure report to the locally served endpoint waits behind the two records.
  EXPECT_EQ(queued(), (std::pair<std::uint64_t, std::uint64_t>{3, 1}));
  auto state = inspect(router).state();
  // Both counters go up once for the failed record, not once per attempt.
  EXPECT_EQ(state->counters.sides.at(0).tx_handler_failures, 1u);
  EXPECT_EQ(state->counters.total_handler_failures, 1u);
}

TEST_F(RouterLoopTest, BusyInterruptQueue) {
  queue_work(1, 2);
  // Holding the flag stands in for an interrupt handler that is using the queue; it stays held
  // until the test ends.
  BusyFlagGuard held(inspect(router).isr_rx_flag());
  // Every transmit pass looks at the interrupt queue for discovery work first.
  for (const Status& status : {router->process_tx_queue(0), router->process_all_queues(0)}) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), CoreError::io("rx queue busy"));
  }
  // The receive loop falls back to the receive queue.
  ASSERT_TRUE(router->process_rx_queue(0));
  EXPECT_EQ(count("rx"), 2);
  EXPECT_EQ(queued(), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
}

TEST_F(RouterLoopTest, InterruptQueueIsServedFirst) {
  queue_work(0, 1);
  {
    // The interrupt queue is reached through a held guard. The inner scope releases the flag
    // before the receive loop runs, which would otherwise find the queue busy.
    BusyFlagGuard held(inspect(router).isr_rx_flag());
    BoundedDeque<RxItem>& isr = inspect(router).isr_rx_queue(held);
    isr.insert(0, RxItem{std::nullopt, PacketForm(make_test_packet(kType, {{9}}, "isr")), 1});
  }
  // One record costs 1 ms, which uses up the budget. The empty interrupt queue and the one record
  // left in the receive queue show which was taken first.
  ASSERT_TRUE(router->process_rx_queue(1));  // one record within the budget
  BusyFlagGuard held(inspect(router).isr_rx_flag());
  EXPECT_TRUE(inspect(router).isr_rx_queue(held).empty());
  EXPECT_EQ(inspect(router).state()->tables.rx_queue.length(), 1u);
}

TEST(RouterSideTxTest, CallbacksRunWithoutLocksAndReleaseTheBusyFlag) {
  register_test_type(kType, 50);
  auto [time, clock] = make_fake_clock();
  auto router = Router::from_config(RouterConfig::from_handlers({}), std::move(clock));
  // Holds the result of the nested send, and being non-empty afterwards it also stops later
  // callbacks from sending again.
  std::vector<Status> inner;
  bool throw_now = false;
  router->add_side(make_shared_string("loop"),
                   SideTxPacked{[&](std::span<const std::uint8_t>) -> Status {
                     if (throw_now) throw std::runtime_error("host fault");
                     EXPECT_TRUE(router->side_tx_in_progress());
                     // Re-entering the send path from a callback: the work waits in the queue.
                     if (inner.empty()) {
                       inner.push_back(router->send_tx_item(
                           {TxItem::Routed{PacketForm(make_test_packet(kType))}}, false, false));
                     }
                     return {};
                   }},
                   SideTransportConfig::plain(), false);
  keep_announcements_off(*router, 0);
  ASSERT_TRUE(
      router->send_tx_item({TxItem::Routed{PacketForm(make_test_packet(kType))}}, false, false));
  ASSERT_EQ(inner.size(), 1u);
  // Success here means the nested send was accepted for later, not that it reached the side.
  EXPECT_TRUE(inner[0]);
  EXPECT_FALSE(router->side_tx_in_progress());
  {
    auto state = inspect(router).state();
    ASSERT_EQ(state->tables.tx_queue.length(), 1u);
    // The nested packet was passed in as Routed but waits as a ToSide record for side 0, marked
    // internal. The transmit counter stands at 1 because just the outer packet has gone out.
    const auto* requeued = std::get_if<TxItem::ToSide>(&state->tables.tx_queue[0].item.value);
    ASSERT_NE(requeued, nullptr);
    EXPECT_EQ(requeued->side, 0u);
    EXPECT_TRUE(state->tables.tx_queue[0].internal);
    EXPECT_EQ(state->counters.sides.at(0).tx_packets, 1u);
  }
  // A fault thrown by a callback releases the flag and leaves the state usable: no Router lock
  // was held around the call.
  throw_now = true;
  // The waiting record triggers the throwing callback, and the exception passes through the loop
  // to the caller. The record has already left the queue by then and is not put back, so the
  // length ends at 0.
  EXPECT_THROW((void)router->process_tx_queue(0), std::runtime_error);
  EXPECT_FALSE(router->side_tx_in_progress());
  EXPECT_EQ(inspect(router).state()->tables.tx_queue.length(), 0u);
}

}  // namespace
}  // namespace vrelmox
