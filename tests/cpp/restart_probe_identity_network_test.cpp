// Two Routers of one name and one owner hash (each the first Router of its process, or both
// named by the host), the second started later behind the same hub Relay: the younger yields the
// name within the hold-down and a little more, whatever its host's clock did after it took it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "support/test_network.hpp"

namespace vrelmox {
namespace {

using testing::LinkOptions;
using testing::TestNetwork;

TEST(RestartProbeIdentity, TwoRoutersOfOneNameSettleWhateverTheYoungersClockDid) {
  struct Case {
    const char* name;
    std::int64_t younger_step_ms;  // the younger's clock stepped this much right after it starts
  };
  const Case cases[] = {
      {"no step", 0},
      {"the younger's clock stepped back 60 s", -60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestNetwork net(7);
    const std::size_t ground = net.add_node("ground");
    const std::size_t hub = net.add_relay("hub");
    const std::size_t older = net.add_node("older");
    ASSERT_TRUE(net.node(older).set_sender_id("C"));
    const LinkOptions options{.discovery = true};
    net.connect(ground, hub, options);
    net.connect(older, hub, options);
    net.run_for(5000, 50);
    // The younger's clock reads a time of day far ahead of the network's time, as a host's clock
    // does, so that a step back is a clock set back that runs on from there (the test clock stops
    // at 0: stepped further back than its reading, it would stand still, which is no step).
    const std::size_t younger =
        net.add_node("younger", {}, {}, testing::ClockSkew{.offset_ms = 100'000});
    ASSERT_TRUE(net.node(younger).set_sender_id("C"));
    net.connect(younger, hub, options);
    net.step_clock(younger, c.younger_step_ms);
    std::optional<std::uint64_t> settled_after;
    for (std::uint64_t ms = 0; ms < 40000 && !settled_after; ms += 500) {
      net.run_for(500, 50);
      if (*net.node(older).sender_id() != *net.node(younger).sender_id()) settled_after = ms + 500;
    }
    std::printf("  %s: settled after %lld ms (older %s, younger %s)\n", c.name,
                settled_after ? static_cast<long long>(*settled_after) : -1LL,
                net.node(older).sender_id()->c_str(), net.node(younger).sender_id()->c_str());
    ASSERT_TRUE(settled_after.has_value());
    EXPECT_LE(*settled_after, 20000u);
    EXPECT_EQ(*net.node(older).sender_id(), "C");
  }
}

}  // namespace
}  // namespace vrelmox
