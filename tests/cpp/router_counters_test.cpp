// The side and data-type counters as the Router's paths move them: receive, local delivery,
// transmit with retries, transmit failure, forwarding, and saturation.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "config/callback_retries.hpp"
#include "config/registry.hpp"
#include "config/tuning.hpp"
#include "router/router.hpp"
#include "support/node_access.hpp"
#include "support/result_printers.hpp"
#include "support/router_support.hpp"
#include "support/test_network.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::inspect;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kType = 550;

// Two plain, unreliable sides let a test choose a path: it feeds traffic through `in`, which takes
// whatever it is sent, and steers transmit outcomes on `out` through `refusals` and
// `stop_retries`. Checks then read the counters straight from the Router's state.
class RouterCountersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::register_test_type(kType, 40);
    log = std::make_shared<testing::HandlerLog>();
    RouterConfig config = RouterConfig::from_handlers(
        {testing::recording_packet_handler(testing::kTestEndpoint, log)});
    config.hostname = make_shared_string("count-node");
    router = testing::make_test_router(std::move(config)).router;
    in = router->add_side(make_shared_string("in"), SideTxPacked{[](auto) { return Status{}; }},
                          SideTransportConfig::plain(), false);
    // The callback captures `this` and reads the fixture's fields when it is called, so a test can
    // change them after SetUp. The router must not transmit on `out` once the fixture is gone.
    out = router->add_side(make_shared_string("out"),
                           SideTxPacked{[this](std::span<const std::uint8_t>) -> Status {
                             ++out_calls;
                             if (refusals != 0) {
                               // Only a positive count runs down: 3 refuses three calls and takes
                               // the fourth, while -1 stays -1 and refuses for good.
                               if (refusals > 0) --refusals;
                               if (stop_retries) set_callback_retries_stopped(true);
                               return fail(CoreError::io("busy wire"));
                             }
                             return {};
                           }},
                           SideTransportConfig::plain(), false);
    saved = RuntimeTuningConfig::get();
  }
  // The tuning is process-wide, so a changed max_handler_retries would otherwise carry over into
  // later tests.
  void TearDown() override { ASSERT_TRUE(RuntimeTuningConfig::set(saved)); }

  // Returns a copy, so a stored result does not follow later traffic and has to be fetched again
  // after each send or receive.
  SideCounters side(std::uint64_t id) { return inspect(router).state()->counters.sides.at(id); }
  NodeCounters node() { return inspect(router).state()->counters; }

  std::shared_ptr<testing::HandlerLog> log;
  std::shared_ptr<Router> router;
  std::uint64_t in = 0, out = 0;
  int refusals = 0;
  int out_calls = 0;
  bool stop_retries = false;  // a refusal also stops this thread's retries
  RuntimeTuningConfig saved;
};

TEST_F(RouterCountersTest, ReceiveAndLocalDelivery) {
  // Served here and by another node: delivered here and forwarded.
  const Packet packet = testing::make_remote_test_packet(kType);
  const SharedBytes bytes = testing::pack_test_packet(packet);
  ASSERT_TRUE(router->receive_packed_from_side(in, *bytes));
  ASSERT_EQ(log->packets.size(), 1u);
  SideCounters s = side(in);
  EXPECT_EQ(s.rx_packets, 1u);
  EXPECT_EQ(s.relayed_rx_packets, 1u);
  EXPECT_EQ(s.rx_bytes, bytes->size());
  EXPECT_EQ(s.relayed_rx_bytes, bytes->size());
  EXPECT_EQ(s.local_delivery_packets, 1u);
  // Refers into the copy `s`, so its checks must come before `s` is replaced below.
  const DataTypeCounters& t = s.data_types.at(kType);
  EXPECT_EQ(t.rx_packets, 2u);  // receipt and delivery
  EXPECT_EQ(t.relayed_rx_packets, 1u);
  // Delivery adds a packet but no bytes: two packets are counted above, yet only one packed length
  // here.
  EXPECT_EQ(t.rx_bytes, bytes->size());
  // A decoded packet counts the length it has packed in plaintext; a duplicate counts too.
  ASSERT_TRUE(router->receive_packet_from_side(in, packet));
  s = side(in);
  EXPECT_EQ(s.rx_packets, 2u);
  EXPECT_EQ(s.rx_bytes, 2 * bytes->size());
  // The repeated packet counts as received but does not reach the handler a second time.
  EXPECT_EQ(s.local_delivery_packets, 1u);
  // The forwarded copy is relayed traffic on the way out.
  EXPECT_EQ(side(out).relayed_tx_packets, 1u);
  // Still one length after two receipts, because the duplicate was not forwarded.
  EXPECT_EQ(side(out).relayed_tx_bytes, bytes->size());
}

TEST_F(RouterCountersTest, TransmitRetriesAndFailures) {
  RuntimeTuningConfig tuning = saved;
  tuning.max_handler_retries = 4;
  ASSERT_TRUE(RuntimeTuningConfig::set(tuning));
  // Closes the route from the node itself to `in`, so the result of the send and the node totals
  // depend on `out` alone.
  inspect(router).state()->routes.route_overrides[{std::nullopt, in}] = false;
  // Taken at the fourth attempt: three retries on the side and the type, none node-wide.
  refusals = 3;
  ASSERT_TRUE(router->send_tx_item(
      TxItem{TxItem::Routed{PacketForm(testing::make_remote_test_packet(kType))}}, true, false));
  SideCounters s = side(out);
  EXPECT_EQ(s.tx_packets, 1u);
  // The packet started at this node, so it counts as transmitted but not as relayed, unlike the
  // forwarded copy in the test above.
  EXPECT_EQ(s.relayed_tx_packets, 0u);
  EXPECT_EQ(s.tx_retries, 3u);
  EXPECT_EQ(s.total_handler_retries, 3u);
  EXPECT_EQ(s.data_types.at(kType).tx_retries, 3u);
  EXPECT_EQ(node().total_handler_retries, 0u);
  // Refused on every attempt: one failure, max_handler_retries retries everywhere.
  refusals = -1;
  ::testing::internal::CaptureStderr();
  // Stderr is captured around the call to keep what the failing send prints out of the test
  // output.
  EXPECT_FALSE(router->send_tx_item(
      TxItem{TxItem::Routed{PacketForm(testing::make_remote_test_packet(kType))}}, true, false));
  (void)::testing::internal::GetCapturedStderr();
  s = side(out);
  EXPECT_EQ(s.tx_packets, 1u);
  EXPECT_EQ(s.tx_handler_failures, 1u);
  // A send taken at call n adds n - 1 retries, while one refused to the end adds all its calls.
  // Both sends here made four calls: the first adds 3, the second 4.
  EXPECT_EQ(s.tx_retries, 3u + 4u);
  EXPECT_EQ(s.total_handler_retries, 3u + 4u);
  EXPECT_EQ(s.data_types.at(kType).handler_failures, 1u);
  EXPECT_EQ(s.data_types.at(kType).tx_retries, 3u + 4u);
  EXPECT_EQ(node().total_handler_failures, 1u);
  // 4 and not 7: the three retries of the send that succeeded in the end stay out of the node
  // total.
  EXPECT_EQ(node().total_handler_retries, 4u);
}

TEST_F(RouterCountersTest, StoppedRetriesEndAtOnceAndCountTheCallsMade) {
  RuntimeTuningConfig tuning = saved;
  // Far above the single call expected, so a stop that had no effect would show clearly in
  // `out_calls`.
  tuning.max_handler_retries = 1000;
  ASSERT_TRUE(RuntimeTuningConfig::set(tuning));
  inspect(router).state()->routes.route_overrides[{std::nullopt, in}] = false;
  refusals = -1;
  stop_retries = true;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(router->send_tx_item(
      TxItem{TxItem::Routed{PacketForm(testing::make_remote_test_packet(kType))}}, true, false));
  (void)::testing::internal::GetCapturedStderr();
  // The setter returns the previous value, which proves the callback left the flag set. Clearing
  // it matters as well: it belongs to the thread and would cut short retries in later tests.
  EXPECT_TRUE(set_callback_retries_stopped(false));
  EXPECT_EQ(out_calls, 1);
  EXPECT_EQ(side(out).tx_handler_failures, 1u);
  // A failed send counts the calls made, so one refused call gives 1 although nothing was offered
  // again.
  EXPECT_EQ(side(out).tx_retries, 1u);
  EXPECT_EQ(node().total_handler_retries, 1u);
}

TEST_F(RouterCountersTest, AChunkedPacketCountsOnlyTheCallsMadeAgain) {
  RuntimeTuningConfig tuning = saved;
  tuning.max_handler_retries = 4;
  ASSERT_TRUE(RuntimeTuningConfig::set(tuning));
  // Each chunk is one call when the callback takes it: only a chunk refused and offered again
  // is a retry, and a chunk refused to the end counts its calls as a whole packet refused would.
  const struct {
    int refuse_second;  // times the callback refuses the packet's second chunk; -1: always
    // With 2, the second chunk is offered three times and then taken: one packet, two retries.
    // With -1, it is refused at all four attempts: no packet, four retries, one failure.
    std::uint64_t packets, retries, failures;
  } cases[] = {{0, 1, 0, 0}, {2, 1, 2, 0}, {-1, 0, 4, 1}};
  const Packet big = testing::make_test_packet(kType, std::vector<std::uint8_t>(60, 1));
  for (const auto& c : cases) {
    // This `refusals` hides the fixture's member, so `out` is unaffected.
    int calls = 0, refusals = c.refuse_second;
    const std::uint64_t chunked = router->add_side(
        make_shared_string("chunked"), SideTxPacked{[&](std::span<const std::uint8_t>) -> Status {
          // The first chunk is taken at call 1. A refused second chunk comes back as call 3, so
          // the test is on "2 or later", not on 2 alone.
          if (++calls >= 2 && refusals != 0) {
            if (refusals > 0) --refusals;
            return fail(CoreError::io("busy wire"));
          }
          return {};
        }},
        SideTransportConfig::small_packets(32), false);
    ::testing::internal::CaptureStderr();
    const Status sent = router->send_tx_item(
        TxItem{TxItem::ToSide{std::nullopt, PacketForm(big), chunked}}, true, false);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(sent.has_value(), c.failures == 0) << c.refuse_second;
    const SideCounters s = side(chunked);
    if (c.failures == 0) {
      // Refused calls are allowed for: with two refusals there must be at least six calls, which
      // still means four chunks.
      EXPECT_GT(calls, 3 + c.refuse_second) << "the packet must go as several chunks";
    }
    EXPECT_EQ(s.tx_packets, c.packets) << c.refuse_second;
    EXPECT_EQ(s.tx_retries, c.retries) << c.refuse_second;
    EXPECT_EQ(s.total_handler_retries, c.retries) << c.refuse_second;
    EXPECT_EQ(s.data_types.at(kType).tx_retries, c.retries) << c.refuse_second;
    EXPECT_EQ(s.tx_handler_failures, c.failures) << c.refuse_second;
    // The callback holds references to this iteration's locals, so the side has to go before they
    // do.
    ASSERT_TRUE(router->remove_side(chunked));
  }
}

TEST(CallbackRetriesTest, CallsUntilSuccessTheLimitOrAStop) {
  const RuntimeTuningConfig saved = RuntimeTuningConfig::get();
  RuntimeTuningConfig tuning = saved;
  tuning.max_handler_retries = 4;
  ASSERT_TRUE(RuntimeTuningConfig::set(tuning));
  const struct {
    int succeed_at;  // 0: never
    int stop_at;     // 0: never
    std::uint64_t attempts;
    bool ok;
  } cases[] = {
      {1, 0, 1, true}, {3, 0, 3, true}, {0, 0, 4, false}, {0, 2, 2, false}, {0, 1, 1, false}};
  for (const auto& c : cases) {
    int calls = 0;
    const CallbackAttempts out = call_with_retries([&]() -> Status {
      ++calls;
      // The stop is raised inside a call, which still counts: with stop_at 2 the second call is
      // refused and no third follows. Calls start at 1, so 0 never matches.
      if (calls == c.stop_at) set_callback_retries_stopped(true);
      if (calls == c.succeed_at) return {};
      return fail(CoreError::io("refused"));
    });
    EXPECT_EQ(out.attempts, c.attempts) << c.succeed_at << " " << c.stop_at;
    EXPECT_EQ(out.status.has_value(), c.ok);
    EXPECT_EQ(static_cast<std::uint64_t>(calls), c.attempts);
    // Also clears the flag, without which the next case would start with retries already stopped.
    EXPECT_EQ(set_callback_retries_stopped(false), c.stop_at != 0);
  }
  ASSERT_TRUE(RuntimeTuningConfig::set(saved));
}

TEST_F(RouterCountersTest, CountersSaturate) {
  {
    auto state = inspect(router).state();
    SideCounters& s = state->counters.sides[out];
    // Room for one more byte only: a wrapping sum would turn a packet of n bytes into n - 2, and
    // the packet count into 0.
    s.tx_bytes = kMax - 1;
    s.tx_packets = kMax;
  }
  ASSERT_TRUE(router->send_tx_item(
      TxItem{TxItem::ToSide{std::nullopt, PacketForm(testing::make_test_packet(kType)), out}}, true,
      false));
  EXPECT_EQ(side(out).tx_bytes, kMax);
  EXPECT_EQ(side(out).tx_packets, kMax);
  EXPECT_EQ(side(out).data_types.at(kType).tx_packets, 1u);
  // A side added under a removed side's id starts from zero.
  ASSERT_TRUE(router->remove_side(out));
  const std::uint64_t again = router->add_side(make_shared_string("again"), SideTxPacked{},
                                               SideTransportConfig::plain(), false);
  // The id must really be reused, or the zero checks below would say nothing about counters left
  // by the removed side.
  EXPECT_EQ(again, out);
  EXPECT_EQ(side(again).tx_bytes, 0u);
  EXPECT_TRUE(side(again).data_types.empty());
}

TEST(RelayCountersTest, EverySendIsRelayedAndFailuresCountOnce) {
  NodeCounters counters;
  count_relay_side_tx(counters, 2, 9, 40);
  count_relay_side_tx_failure(counters, 2, 9);
  const SideCounters& s = counters.sides.at(2);
  EXPECT_EQ(s.tx_packets, 1u);
  EXPECT_EQ(s.relayed_tx_bytes, 40u);
  // The failure call alone adds this retry, to the side and to the node, and leaves tx_packets at
  // 1.
  EXPECT_EQ(s.tx_retries, 1u);
  EXPECT_EQ(s.tx_handler_failures, 1u);
  EXPECT_EQ(s.total_handler_retries, 1u);
  EXPECT_EQ(s.data_types.at(9).handler_failures, 1u);
  EXPECT_EQ(counters.total_handler_failures, 1u);
  EXPECT_EQ(counters.total_handler_retries, 1u);
}

}  // namespace
}  // namespace vrelmox
