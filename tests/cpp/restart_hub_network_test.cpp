// A hub Relay restarts in a lossy star of framed sides: the board, the ground and two idle
// Routers each on a side of the hub, sides of 48-byte frames, no hop-by-hop reliability, every
// link losing, duplicating, reordering and corrupting 10 % of its frames, the advised settings.
// The board logs a reliable reading every 20 ms to the ground. The restarted hub knows no route
// until its neighbours' address packets (several 48-byte chunks each, all of which must come
// through) reach it; it must forward the board's readings again within the board's resend span,
// so that nothing is lost, and every reading arrives once or is counted.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "support/restart_harness.hpp"
#include "support/result_printers.hpp"
#include "support/test_network.hpp"
#include "support/tuning_scope.hpp"

namespace vrelmox {
namespace {

using testing::LinkFaults;
using testing::LinkOptions;
using testing::RestartEvent;
using testing::restart;

constexpr std::uint32_t kSink = 171;
constexpr std::uint32_t kOrdered = 731;
constexpr testing::ReadingSchema kSchema{"RESTART_HUB", kSink, kOrdered};

struct HubCase {
  const char* name;
  std::uint64_t seed;
  SideTransportProfile profile;
  std::uint64_t restart_ms;  // the first restart; the second 17.3 s later
};

// The restarts fall at different points of the neighbours' announce schedules.
constexpr HubCase kCases[] = {
    {"ipv4_like, seed 1", 1, SideTransportProfile::Ipv4Like, 10000},
    {"ipv4_like, seed 2", 2, SideTransportProfile::Ipv4Like, 10700},
    {"ipv4_like, seed 3", 3, SideTransportProfile::Ipv4Like, 11400},
    {"ipv4_like, seed 4", 4, SideTransportProfile::Ipv4Like, 12100},
    {"ipv4_like, seed 5", 5, SideTransportProfile::Ipv4Like, 12800},
    {"ipv4_like, seed 6", 6, SideTransportProfile::Ipv4Like, 13500},
    {"ipv4_like, seed 7", 7, SideTransportProfile::Ipv4Like, 14200},
    {"ipv4_like, seed 8", 8, SideTransportProfile::Ipv4Like, 14900},
    {"template, seed 9", 9, SideTransportProfile::Template, 10350},
    {"template, seed 10", 10, SideTransportProfile::Template, 12450},
};

void run_hub_cases(std::span<const HubCase> cases) {
  testing::register_reading_schema(kSchema);
  testing::TuningScope tuning(+testing::restart_tuning);
  const LinkFaults faults{.drop = 0.1, .duplicate = 0.1, .reorder = 0.1, .corrupt = 0.1};
  for (const HubCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RestartHarness h({.schema = kSchema,
                               .seed = c.seed,
                               .queue_budget = 4u << 20,
                               .faults = faults,
                               .quiet = testing::QuietWindows::AllDied});
    const std::size_t hub = h.add_relay("hub");
    const std::size_t nodes[] = {h.add_board("board"), h.add_ground(), h.add_router("idle1"),
                                 h.add_router("idle2")};
    LinkOptions options{.faults = faults, .discovery = true};
    options.settings = SideTransportConfig::for_profile(c.profile, 48, 0, 64);
    for (const std::size_t node : nodes) h.net().connect(node, hub, options);
    // Settled by the first restart; by the second the neighbours announce every 5 s again.
    const RestartEvent events[] = {restart(hub, c.restart_ms), restart(hub, c.restart_ms + 17300)};
    h.run(1, events, c.restart_ms + 17300 + 12000);
    h.check(c.name);
  }
}

// In three parts, each short enough for a sanitizer build.
TEST(RestartHub, ARestartedHubForwardsAgainWithinTheResendSpanSeeds1To4) {
  run_hub_cases(std::span(kCases).subspan(0, 4));
}
TEST(RestartHub, ARestartedHubForwardsAgainWithinTheResendSpanSeeds5To8) {
  run_hub_cases(std::span(kCases).subspan(4, 4));
}
TEST(RestartHub, ARestartedHubForwardsAgainWithinTheResendSpanTemplateSides) {
  run_hub_cases(std::span(kCases).subspan(8));
}

}  // namespace
}  // namespace vrelmox
