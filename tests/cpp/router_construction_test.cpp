// Building a Router: defaults and options, memory limits, identity, clocks and the state lock.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/tuning.hpp"
#include "router/router.hpp"
#include "support/fake_clock.hpp"
#include "support/node_access.hpp"
#include "support/router_support.hpp"

namespace vrelmox {
namespace {

using testing::inspect;

using testing::make_fake_clock;
using testing::make_test_router;

// No test here delivers a packet, so the handler only has to match the signature; its body is
// never what is being checked.
Status ok_handler(const Packet&) {
  return {};
}

// Pins the values a Router gets when the caller supplies handlers and nothing else. Other tests
// here start from the same config and change single fields, so a changed default shows up here
// first.
TEST(RouterConfigTest, DefaultsAroundTheHandlers) {
  // Endpoint 202 is the first number past the two reserved ones, 200 and 201, so this also shows
  // that the reserved range ends there.
  RouterConfig config = RouterConfig::from_handlers(
      {EndpointHandler::for_packets(5, ok_handler), EndpointHandler::for_packets(202, ok_handler)});
  EXPECT_EQ(config.address_mode, 0u);
  EXPECT_EQ(config.requested_address, 0u);
  EXPECT_FALSE(config.timesync.has_value());
  ASSERT_EQ(config.handlers->size(), 2u);  // the built-in error endpoint may have a handler
  // The callback list must be a real but empty list, not a null pointer; the left operand guards
  // the dereference on the right.
  EXPECT_TRUE(config.identity_callbacks && config.identity_callbacks->empty());
  // A null hostname is a valid state: the node then takes the device identifier as its name when
  // it is built.
  EXPECT_FALSE(config.hostname);
  // memory() gathers the four limits into one value, so this checks them as a group and the next
  // four lines pin the numbers themselves.
  EXPECT_EQ(config.memory(), MemoryConfig{});
  EXPECT_EQ(config.max_queue_budget, 102400u);
  EXPECT_EQ(config.max_recent_rx_ids, 128u);
  EXPECT_EQ(config.starting_queue_size, 128u);
  // An exact comparison of doubles is sound here because the value is stored from a literal and no
  // arithmetic touches it.
  EXPECT_EQ(config.queue_grow_step, 3.2);
  EXPECT_EQ(config.e2e_key_id, 0u);
  EXPECT_TRUE(config.reliable_enabled);
  EXPECT_EQ(config.e2e_mode, 2);
}

TEST(RouterConfigTest, ReservedEndpointsRefused) {
  // The list mixes an ordinary endpoint with a reserved one, so a single reserved entry is enough
  // to refuse the whole list.
  for (std::uint32_t endpoint : {200u, 201u}) {
    try {
      RouterConfig::from_handlers({EndpointHandler::for_packets(1, ok_handler),
                                   EndpointHandler::for_packets(endpoint, ok_handler)});
      // FAIL() returns from the test body, so it is not caught below, and a missed refusal of 200
      // means 201 is not tried.
      FAIL() << endpoint;
    } catch (const Panic& panic) {
      EXPECT_STREQ(panic.what(), "reserved internal endpoint handlers must not be user-registered");
    }
  }
}

// Accepted limits are kept unchanged and sized into the tables. The ring of recent ids takes 8
// bytes per id, so the default 128 ids give 1024 bytes.
TEST(RouterConstructionTest, MemoryLimitsShapeTheQueues) {
  struct Case {
    MemoryConfig limits;
    std::uint64_t recent_ids_bytes;
    std::uint64_t rx_capacity;
  };
  // The last two rows sit on the edge of what is accepted: 1000 ids take 8000 of 8001 bytes, and 1
  // id takes 8 of 9, which leaves one byte over in each case. The receive capacity is not the
  // starting size itself: 4096 gives 22, while 128 and 1 both give 1, so at least one slot exists.
  const Case cases[] = {
      {MemoryConfig{}, 1024, 1},
      {MemoryConfig{102400, 1, 128, 3.2}, 8, 1},
      {MemoryConfig{8001, 1000, 4096, 1.0}, 8000, 22},
      {MemoryConfig{9, 1, 1, 1.0}, 8, 1},
  };
  for (const Case& c : cases) {
    RouterConfig config = RouterConfig::from_handlers({});
    config.set_memory(c.limits);
    auto built = Router::try_from_config(std::move(config), std::make_unique<MonotonicClock>());
    ASSERT_TRUE(built) << c.limits.max_queue_budget;
    // The guard belongs to the loop body and is released before the next Router is built.
    auto state = inspect(*built).state();
    EXPECT_EQ(state->tables.memory, c.limits);
    EXPECT_EQ(state->tables.recent_rx_ids.max_bytes(), c.recent_ids_bytes);
    EXPECT_EQ(state->tables.rx_queue.capacity(), c.rx_capacity);
    // The send queue is bounded by the full budget; the bytes of the recent-id ring are not taken
    // off it.
    EXPECT_EQ(state->tables.tx_queue.max_bytes(), c.limits.max_queue_budget);
  }
}

TEST(RouterConstructionTest, BadMemoryLimitsRefused) {
  // NaN compares false with every number, so a check of the form "step below 1" would let it
  // through; infinity passes such a check as well. Both therefore need a row of their own.
  const double nan = std::nan("");
  // The row with budget 1024 is the counterpart of the accepted edge cases: 128 ids x 8 is exactly
  // 1024, and a ring equal to the budget is already too large.
  const MemoryConfig bad[] = {
      {102400, 0, 128, 3.2},                              // no recent ids
      {102400, 128, 0, 3.2},                              // no starting size
      {100, 128, 101, 3.2},                               // starting size above the budget
      {0, 128, 0, 3.2},        {102400, 128, 128, 0.99},  // shrinking growth
      {102400, 128, 128, nan}, {102400, 128, 128, INFINITY},
      // The recent-id ring (ids x 8 bytes) would take the whole budget: every receive would fail.
      {1024, 128, 128, 3.2},   {1, 1, 1, 1.0},
      {4096, std::numeric_limits<std::uint64_t>::max() / 4, 128, 3.2},  // ids x 8 overflows
  };
  for (const MemoryConfig& limits : bad) {
    RouterConfig config = RouterConfig::from_handlers({});
    // Setting bad limits does not fail by itself; the refusal comes from try_from_config, as an
    // error value and not as a Panic.
    config.set_memory(limits);
    auto built = Router::try_from_config(std::move(config), std::make_unique<MonotonicClock>());
    ASSERT_FALSE(built) << limits.max_queue_budget << " " << limits.queue_grow_step;
    EXPECT_EQ(built.error().kind(), ErrorKind::BadArg);
  }
  EXPECT_STREQ(kBadMemoryLimits, "bad memory limits");
}

// Follows name and address from the options into the identity and the address books. The address
// is the requested one only when the mode is not 0 and the request is not 0; otherwise it is
// derived from the name.
TEST(RouterConstructionTest, IdentityFromOptions) {
  struct Case {
    const char* hostname;  // null: the device identifier
    std::uint32_t address_mode;
    std::uint32_t requested;
    std::uint32_t address;
    std::uint32_t requested_after;
  };
  // A name of the form "@addr:17" yields address 17 directly, which gives a derived address that
  // can be read off the name.
  const Case cases[] = {
      {nullptr, 0, 0, 3132792940u, 0},  // "TEST_PLATFORM"
      {"abc", 0, 77, 617672232u, 0},    // the request counts only with an address mode
      {"abc", 1, 9, 9, 9},
      {"abc", 2, 9, 9, 9},
      {"abc", 1, 0, 617672232u, 0},  // a requested 0 falls back to the derived address
      {"@addr:17", 0, 0, 17, 0},
  };
  for (const Case& c : cases) {
    RouterConfig config = RouterConfig::from_handlers({});
    if (c.hostname) config.hostname = make_shared_string(c.hostname);
    config.address_mode = c.address_mode;
    config.requested_address = c.requested;
    // The fake clock stands at 7 ms, which the bounds on birth_ms below rely on.
    auto [time, router] = make_test_router(std::move(config), 7);
    const std::string name = c.hostname ? c.hostname : "TEST_PLATFORM";
    EXPECT_EQ(*router->sender_id(), name);
    EXPECT_EQ(router->current_address(), c.address) << name;
    const NodeIdentity id = router->identity();
    EXPECT_EQ(*id.hostname, name);
    EXPECT_EQ(id.address_mode, c.address_mode);
    // The identity keeps two values: configured_address repeats the option as given, while
    // requested_address is the request in force. With mode 0 and a request of 77 they are 77 and
    // 0.
    EXPECT_EQ(id.configured_address, c.requested);
    EXPECT_EQ(id.requested_address, c.requested_after);
    // The clock's milliseconds times a million, and below that a part of the process's own.
    EXPECT_GE(id.birth_ms, 7'000'000u + router->instance_number());
    // The process's own part is not known to the test, so the birth is held to a range and not to
    // one number.
    EXPECT_LT(id.birth_ms, 9'000'000u + router->instance_number());
    // Mixing in the instance number keeps two Routers of the same name apart; a rename later
    // replaces this with the plain hash.
    EXPECT_EQ(id.owner_hash, sender_hash(name) ^ router->instance_number());
    // The guard holds the state lock until the end of the iteration, so calls that need that lock,
    // such as current_address(), come before it.
    auto state = inspect(router).state();
    // A new node lists itself, and nothing else, in both directions: name to address and address
    // to name.
    ASSERT_EQ(state->books.hostnames.size(), 1u);
    EXPECT_EQ(state->books.hostnames.at(name).address, c.address);
    ASSERT_EQ(state->books.addresses.size(), 1u);
    EXPECT_EQ(state->books.addresses.at(c.address), name);
    EXPECT_EQ(state->discovery.current_announce_interval_ms, 250u);
    EXPECT_EQ(state->discovery.next_announce_ms, 0u);
  }
}

// The built-in clock counts from its own creation, in every process alike: a Router on it is
// born at the system's wall-clock time, so that the first Routers of one name in two processes
// are told apart and the younger yields the name.
TEST(RouterConstructionTest, ABirthOnTheBuiltInClockIsItsWallClockTime) {
  auto wall_ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  RouterConfig config = RouterConfig::from_handlers({});
  config.hostname = make_shared_string("C");
  // Wall time is read on both sides of the construction, so the birth must fall between the two
  // readings however long building takes.
  const std::uint64_t before = wall_ms();
  auto router = Router::from_config(config, std::make_unique<MonotonicClock>());
  const std::uint64_t after = wall_ms();
  const NodeIdentity id = router->identity();
  EXPECT_GE(id.birth_ms, before * 1'000'000 + router->instance_number());
  // The extra millisecond leaves room for the part below one millisecond: a birth within
  // millisecond "after" can reach almost (after + 1) x 1'000'000.
  EXPECT_LT(id.birth_ms, (after + 1) * 1'000'000 + router->instance_number());
}

// A name the network cannot carry (the empty one: every node refuses an address packet naming
// it) is refused where it is given, and the node keeps the name it has.
TEST(RouterConstructionTest, TheEmptyNameIsRefused) {
  RouterConfig config = RouterConfig::from_handlers({});
  config.hostname = make_shared_string("");
  auto built = Router::try_from_config(config, std::make_unique<MonotonicClock>());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), ErrorKind::BadArg);
  // The same refusal has two forms: try_from_config returns the error, from_config throws a Panic.
  EXPECT_THROW(Router::from_config(config, std::make_unique<MonotonicClock>()), Panic);

  config.hostname = make_shared_string("named");
  auto [time, router] = make_test_router(std::move(config));
  const NodeIdentity before = router->identity();
  // A refused rename must leave no trace, so name, address and time of change are compared with
  // the identity taken beforehand.
  EXPECT_EQ(router->set_sender_id("").error(), CoreError::bad_arg());
  EXPECT_EQ(*router->sender_id(), "named");
  EXPECT_EQ(router->identity().address, before.address);
  EXPECT_EQ(router->identity().changed_ms, before.changed_ms);
}

TEST(RouterConstructionTest, TwinsDifferByInstance) {
  RouterConfig config = RouterConfig::from_handlers({});
  config.hostname = make_shared_string("twin");
  // Both clocks read 3, so only the instance numbers can separate the twins. The two Routers must
  // be built back to back, because the next check expects consecutive numbers.
  auto first = Router::from_config(config, make_fake_clock(3).second);
  auto second = Router::from_config(config, make_fake_clock(3).second);
  EXPECT_EQ(second->instance_number(), first->instance_number() + 1);
  // The address depends on the name alone, so twins collide on it; owner hash and birth are what
  // tell them apart.
  EXPECT_EQ(first->current_address(), second->current_address());
  EXPECT_NE(first->identity().owner_hash, second->identity().owner_hash);
  EXPECT_NE(first->identity().birth_ms, second->identity().birth_ms);
  // Born at the same clock reading: the one built later is the younger.
  EXPECT_EQ(second->identity().birth_ms, first->identity().birth_ms + 1);
}

TEST(RouterConstructionTest, TimeSyncStateFromOptions) {
  struct Case {
    std::optional<std::uint32_t> max_slew_ppm;  // absent: no time sync
    std::uint32_t clock_slew;
  };
  // The clock's slew limit stays below 1000000 ppm, the full rate: a request for 1000000 becomes
  // 999999. Without time sync the clock still exists and uses 50000.
  for (const Case& c : {Case{std::nullopt, 50000}, Case{50000, 50000}, Case{1000000, 999999}}) {
    RouterConfig config = RouterConfig::from_handlers({});
    config.hostname = make_shared_string("clockwork");
    if (c.max_slew_ppm) {
      config.timesync = TimeSyncConfig{};
      config.timesync->max_slew_ppm = *c.max_slew_ppm;
    }
    auto [time, router] = make_test_router(std::move(config));
    auto state = inspect(router).timesync();
    EXPECT_EQ(state->config.has_value(), c.max_slew_ppm.has_value());
    EXPECT_EQ(state->tracker.has_value(), c.max_slew_ppm.has_value());
    if (state->tracker) {
      // The node knows itself by its sender id, not by the process-wide device identifier.
      EXPECT_EQ(state->tracker->own_source_name, "clockwork");
      EXPECT_EQ(state->tracker->config.max_slew_ppm, *c.max_slew_ppm);  // kept unclamped
      EXPECT_FALSE(state->tracker->selected_source.has_value());
    }
    EXPECT_EQ(state->clock.max_slew_ppm, c.clock_slew);
    EXPECT_FALSE(state->clock.set);
    EXPECT_EQ(state->request_counter, 1u);
    EXPECT_FALSE(state->pending_request.has_value());
    EXPECT_TRUE(state->time_entries.empty() && state->samples.empty());
  }
}

// Checks that options reach the Router's own config and that nothing is queued, counted or
// scheduled per side before a side is added.
TEST(RouterConstructionTest, FreshStateIsEmpty) {
  RouterConfig config = RouterConfig::from_handlers({});
  config.e2e_mode = 3;
  config.e2e_key_id = 12;
  auto [time, router] = make_test_router(std::move(config));
  EXPECT_EQ(router->config().e2e_mode, 3);
  EXPECT_EQ(router->config().e2e_key_id, 12u);
  EXPECT_FALSE(router->side_tx_in_progress());
  EXPECT_FALSE(router->network_time().has_value());
  auto state = inspect(router).state();
  EXPECT_EQ(state->sides.size(), 0u);
  EXPECT_TRUE(state->tables.rx_queue.empty() && state->tables.tx_queue.empty());
  EXPECT_EQ(state->tables.tx_starvation_count, 0);
  EXPECT_TRUE(state->routes.route_overrides.empty() && state->routes.link_probes.empty());
  EXPECT_TRUE(state->counters.sides.empty());
  EXPECT_EQ(state->counters.total_handler_failures, 0u);
  EXPECT_TRUE(state->link.side_transport.empty() && state->link.reliable_tx.empty());
  EXPECT_TRUE(state->network_variables.enabled.empty());
  EXPECT_TRUE(state->p2p.streams.empty());
  EXPECT_TRUE(state->tables.topology.empty() && state->discovery.slow_link_announce_timers.empty());
}

TEST(RouterIdentityTest, RenameUpdatesBooksAndSchedule) {
  // Declared before the router because the callback refers to it; locals are destroyed in reverse
  // order, so the list outlives the Router.
  std::vector<IdentityChange> events;
  RouterConfig config = RouterConfig::from_handlers({});
  config.hostname = make_shared_string("a");
  config.identity_callbacks = std::make_shared<const std::vector<IdentityCallback>>(
      std::vector<IdentityCallback>{[&events](const IdentityChange& change) -> Status {
        events.push_back(change);
        return fail(CoreError::generic());  // dropped: renaming cannot fail
      }});
  auto [time, router] = make_test_router(std::move(config), 5);
  const NodeIdentity before = router->identity();
  // Moving the clock from 5 to 900 lets the time of change be told from the time of birth, which a
  // rename must not alter.
  time->set(900);
  router->set_sender_id("b");

  EXPECT_EQ(*router->sender_id(), "b");
  const NodeIdentity after = router->identity();
  EXPECT_EQ(after.address, node_address_from_sender_id("b"));
  EXPECT_EQ(after.owner_hash, sender_hash("b"));  // no instance number mixed in
  EXPECT_EQ(after.birth_ms, before.birth_ms);
  EXPECT_EQ(after.changed_ms, 900u);
  {
    auto state = inspect(router).state();
    // The old name has to go from both books, or the node would still answer to a name it gave up.
    EXPECT_FALSE(state->books.hostnames.contains("a"));
    ASSERT_TRUE(state->books.hostnames.contains("b"));
    EXPECT_EQ(state->books.hostnames.at("b").address, after.address);
    EXPECT_EQ(state->books.addresses.size(), 1u);
    EXPECT_EQ(state->books.addresses.at(after.address), "b");
    EXPECT_EQ(state->discovery.current_announce_interval_ms, 250u);
    // The rename sets the next announcement to the current reading, 900, instead of waiting out
    // the interval.
    EXPECT_EQ(state->discovery.next_announce_ms, 900u);
  }
  // Exactly one event also shows that building the Router does not report its first name as a
  // change.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].old_hostname, "a");
  EXPECT_EQ(*events[0].new_hostname, "b");
  EXPECT_EQ(events[0].old_address, before.address);
  EXPECT_EQ(events[0].new_address, after.address);
  EXPECT_EQ(events[0].reason, 0);
}

// Each thread keeps the sender ids it read of a few Routers; a rename is seen at once by every
// thread, whatever Routers it read in between.
TEST(RouterIdentityTest, EveryThreadSeesARenameAtOnce) {
  std::vector<std::shared_ptr<Router>> routers;
  for (int i = 0; i < 6; ++i) {
    RouterConfig config = RouterConfig::from_handlers({});
    config.hostname = make_shared_string("node-" + std::to_string(i));
    routers.push_back(make_test_router(std::move(config)).router);
  }
  // Reads all six names in turn, so between two reads of one Router the thread has read the five
  // others.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& router : routers) out.push_back(*router->sender_id());
    return out;
  };
  const std::vector<std::string> before = names();
  std::vector<std::string> expected = before;
  for (int i : {0, 4, 5}) {
    routers[i]->set_sender_id("renamed-" + std::to_string(i));
    expected[i] = "renamed-" + std::to_string(i);
    // The calling thread has already read the old name of this Router, so a stale remembered id
    // would show here.
    EXPECT_EQ(names(), expected);
  }
  std::vector<std::string> seen;
  // A new thread starts with nothing remembered. join() orders its write to seen before the read
  // below, so no lock is needed.
  std::thread([&] { seen = names(); }).join();
  EXPECT_EQ(seen, expected);
  routers[4]->set_sender_id("again");
  expected[4] = "again";
  std::thread([&] { seen = names(); }).join();
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(names(), expected);
}

TEST(RouterIdentityTest, ConfiguredAddressSurvivesRename) {
  RouterConfig config = RouterConfig::from_handlers({});
  config.hostname = make_shared_string("a");
  config.address_mode = 1;
  config.requested_address = 9;
  auto [time, router] = make_test_router(std::move(config));
  // The new name would derive address 44, but the configured 9 stays; only the owner hash follows
  // the name and becomes 44.
  router->set_sender_id("@addr:44");
  EXPECT_EQ(router->current_address(), 9u);
  EXPECT_EQ(router->identity().requested_address, 9u);
  EXPECT_EQ(router->identity().owner_hash, 44u);
  auto state = inspect(router).state();
  EXPECT_EQ(state->books.addresses.at(9), "@addr:44");
}

TEST(RouterLockTest, FaultUnderTheStateLockPoisonsTheRouter) {
  auto [time, router] = make_test_router();
  // The guard is destroyed while the exception unwinds, and that is what marks the state as
  // poisoned; a normal release does not.
  EXPECT_THROW(
      {
        auto state = inspect(router).state();
        throw std::runtime_error("fault while the state is locked");
      },
      std::runtime_error);
  // Every later operation that needs the state fails the same way.
  const std::function<void()> operations[] = {
      [&] { router->current_address(); },           [&] { router->set_sender_id("x"); },
      [&] { (void)router->remove_side(0); },        [&] { router->clear_queues(); },
      [&] { (void)router->process_all_queues(0); },
  };
  // The rename to "x" is among these and must fail before it changes the published name, which is
  // read again after the loop.
  for (const auto& operation : operations) {
    try {
      operation();
      FAIL() << "the poisoned state was locked";
    } catch (const Panic& panic) {
      EXPECT_STREQ(panic.what(), "RouterMutex poisoned");
    }
  }
  // The sender id has its own mutex, untouched by the fault.
  EXPECT_EQ(*router->sender_id(), "TEST_PLATFORM");
}

}  // namespace
}  // namespace vrelmox
