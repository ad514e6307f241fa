// What the C Relay constructors set up inside the core Relay: the clock (the host's function, or
// a monotonic clock without one) and the memory limits. The C interface's objects are linked
// into this test, so the handle's box can be opened.
#include <gtest/gtest.h>

#include <cstdint>

#include "c_api/relay_handle.hpp"
#include "node/host_call.hpp"
#include "vrelmox.h"

namespace vrelmox {
namespace {

// A C Relay released at the end of the test.
struct Handle {
  RelayHandle h;
  explicit Handle(RelayHandle handle) : h(handle) {}
  ~Handle() { vrel_relay_free(h); }
  Relay& relay() const { return *h->relay; }
};

std::uint64_t read_user(void* user) {
  return *static_cast<const std::uint64_t*>(user);
}

TEST(CapiRelayTest, ClockIsTheHostsOrMonotonic) {
  std::uint64_t now = 1234;
  Handle hosted(vrel_relay_new(read_user, &now));
  ASSERT_NE(hosted.h, nullptr);
  EXPECT_EQ(hosted.relay().clock().now_ms(), 1234u);
  EXPECT_EQ(hosted.relay().clock().now_ns(), 1234000000u);
  // The node reads its host clock through the plausibility check: a leap of more than 2 s is
  // held back until the readings after it ran on a second, then followed. Following it moves the
  // host reading the node stamps with (saturating in nanoseconds past UINT64_MAX / 1,000,000 ms)
  // but not the node's own time, which every timer counts.
  now = UINT64_MAX / 1'000'000 + 1;
  {
    const HostCallScope call;  // each reading in a host call of its own, as from C
    EXPECT_EQ(hosted.relay().clock().reading().host_ms, 1234u);
  }
  now += 1000;
  {
    // Read in a later host call than the leap: the leap is followed.
    const HostCallScope later_call;
    const ClockReading followed = hosted.relay().clock().reading();
    EXPECT_EQ(followed.host_ms, now);
    EXPECT_LT(followed.ms, 1234u + 60'000u);  // the node's time did not leap with it
    EXPECT_EQ(followed.ns, HostClock::ms_to_ns_saturating(followed.ms));
    EXPECT_EQ(HostClock::ms_to_ns_saturating(now), UINT64_MAX);
  }

  // A clock stuck at 0 would stop every timer of the Relay: without a function it counts from
  // construction.
  Handle plain(vrel_relay_new(nullptr, nullptr));
  ASSERT_NE(plain.h, nullptr);
  EXPECT_NE(dynamic_cast<const MonotonicClock*>(&plain.relay().clock()), nullptr);
  Handle with_memory(vrel_relay_new_with_memory(nullptr, nullptr, nullptr));
  ASSERT_NE(with_memory.h, nullptr);
  EXPECT_NE(dynamic_cast<const MonotonicClock*>(&with_memory.relay().clock()), nullptr);
}

TEST(CapiRelayTest, MemoryLimitsAreTheGivenOrTheDefaults) {
  Handle defaults(vrel_relay_new(nullptr, nullptr));
  EXPECT_EQ(defaults.relay().memory().max_queue_budget, 102400u);
  EXPECT_EQ(defaults.relay().memory().max_recent_rx_ids, 128u);
  EXPECT_EQ(defaults.relay().memory().starting_queue_size, 128u);
  EXPECT_EQ(defaults.relay().memory().queue_grow_step, 3.2);

  const ::MemoryConfig limits{4096, 16, 64, 1.0};
  Handle given(vrel_relay_new_with_memory(nullptr, nullptr, &limits));
  ASSERT_NE(given.h, nullptr);
  EXPECT_EQ(given.relay().memory().max_queue_budget, 4096u);
  EXPECT_EQ(given.relay().memory().max_recent_rx_ids, 16u);
  EXPECT_EQ(given.relay().memory().starting_queue_size, 64u);
  EXPECT_EQ(given.relay().memory().queue_grow_step, 1.0);
}

}  // namespace
}  // namespace vrelmox
