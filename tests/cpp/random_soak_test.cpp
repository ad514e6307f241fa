// The randomised soak: networks of 3 to 10 Routers and Relays drawn from seeds (see
// support/soak_draw.hpp for what a draw holds and support/soak_run.hpp for what each run
// checks). The long run is outside the default test run; run it with scripts/soak.sh, which
// builds this test in a Release build and runs
//   build/soak/tests/random_soak_test --gtest_also_run_disabled_tests --gtest_filter='*ManySeeds*'
// (about a second a seed on average; a ring of Relays that storms takes up to half a minute).
// VRELMOX_SOAK_SEED is the first seed (default 1), VRELMOX_SOAK_SEEDS how many (default 200),
// and VRELMOX_SOAK_WITHOUT a comma-separated list of features to keep out of the draws
// (support/soak_draw.hpp lists them, e.g. VRELMOX_SOAK_WITHOUT=ring-relay,busy). Each seed
// prints its network, its traffic, its figures and a one-line verdict; the run ends with the
// count of clean and failed seeds by class of draw. A failing seed is rerun alone with
// VRELMOX_SOAK_SEED=<seed> VRELMOX_SOAK_SEEDS=1 and the same VRELMOX_SOAK_WITHOUT;
// VRELMOX_SOAK_VERBOSE=1 prints all the evidence of each fault, and
// VRELMOX_SOAK_TRACE=<flow>:<number> the way of one packet (flows are numbered from 0 in the
// order the traffic line lists them).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/soak_draw.hpp"
#include "support/soak_run.hpp"

namespace vrelmox {
namespace {

using testing::draw_soak;
using testing::run_soak;
using testing::SoakDraw;
using testing::SoakLimits;
using testing::SoakOutcome;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

void print_run(const SoakDraw& draw, const SoakOutcome& outcome, bool verbose) {
  std::printf("seed %llu: %s\n  traffic %s\n  %s\n  verdict: %s\n",
              static_cast<unsigned long long>(draw.seed), draw.shape_line().c_str(),
              draw.traffic_line().c_str(), outcome.figures.c_str(), outcome.verdict().c_str());
  const std::size_t shown = verbose ? outcome.details.size() : std::min<std::size_t>(
                                                                   outcome.details.size(), 8);
  for (std::size_t i = 0; i < shown; ++i) std::printf("    %s\n", outcome.details[i].c_str());
  std::fflush(stdout);
}

TEST(RandomSoak, DISABLED_ManySeeds) {
  const std::uint64_t first = env_number("VRELMOX_SOAK_SEED", 1);
  const std::uint64_t count = env_number("VRELMOX_SOAK_SEEDS", 200);
  const bool verbose = env_number("VRELMOX_SOAK_VERBOSE", 0) != 0;
  const SoakLimits limits = SoakLimits::from_env();
  testing::SoakOptions options;
  if (const char* trace = std::getenv("VRELMOX_SOAK_TRACE"); trace && *trace) {
    char* rest = nullptr;
    options.trace_flow = std::strtoull(trace, &rest, 10);
    const unsigned long number = *rest == ':' ? std::strtoul(rest + 1, nullptr, 10) : 1;
    options.trace_number = static_cast<std::uint32_t>(number);
  }
  std::printf("soak of seeds %llu to %llu, without: %s\n", static_cast<unsigned long long>(first),
              static_cast<unsigned long long>(first + count - 1),
              limits.without.empty() ? "nothing" : limits.text().c_str());
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> tally;  // clean, failed
  std::vector<std::uint64_t> failed;
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    const SoakDraw draw = draw_soak(seed, limits);
    const SoakOutcome outcome = run_soak(draw, options);
    print_run(draw, outcome, verbose);
    if (!outcome.clean()) failed.push_back(seed);
    tally["all"].first += outcome.clean();
    tally["all"].second += !outcome.clean();
    for (const std::string& kind : draw.classes()) {
      (outcome.clean() ? tally[kind].first : tally[kind].second) += 1;
    }
  }
  std::printf("\nclean / failed by class of draw:\n");
  for (const auto& [kind, counts] : tally) {
    std::printf("  %-26s %4llu clean %4llu failed\n", kind.c_str(),
                static_cast<unsigned long long>(counts.first),
                static_cast<unsigned long long>(counts.second));
  }
  std::string seeds;
  for (std::uint64_t seed : failed) {
    seeds += ' ';
    seeds += std::to_string(seed);
  }
  std::printf("failed seeds:%s\n", seeds.empty() ? " none" : seeds.c_str());
  EXPECT_TRUE(failed.empty());
}

// Seeds that found a fault, each run as the soak runs it and expected clean. A failure prints
// the run as the soak does.
void expect_clean(std::initializer_list<std::uint64_t> seeds, bool twin_idle = false) {
  testing::SoakOptions options;
  options.twin_idle = twin_idle;
  for (std::uint64_t seed : seeds) {
    const SoakDraw draw = draw_soak(seed);
    const SoakOutcome outcome = run_soak(draw, options);
    if (!outcome.clean()) print_run(draw, outcome, true);
    EXPECT_TRUE(outcome.clean()) << "seed " << seed << ": " << outcome.verdict();
  }
}

// Chains and a ring of Routers and Relays, lossless (54) or nearly: datagrams and stream frames
// for a node went on past it to every node beyond, which took them as their own (and accepted
// the streams).
TEST(RandomSoak, DatagramsAndStreamFramesReachOnlyTheirNode) {
  expect_clean({1, 8, 54});
}

// A stream's first data frame overtook the open frame that makes the stream at the receiver
// (the open lost once or reordered on an impaired link): it was dropped there, acknowledged,
// and never counted.
TEST(RandomSoak, StreamFramesAheadOfTheirOpenStillArriveOnce) {
  expect_clean({29, 197, 206});
}

// Seeds of faults the soak found that are fixed elsewhere, each expected clean once its fault is
// fixed; outside the default run (--gtest_also_run_disabled_tests), as they fail until then.
// Each seed shows its fault alone (its only failed check); the diagnoses are in the comments.
struct FaultSeeds {
  const char* name;
  std::vector<std::uint64_t> seeds;
  bool twin_idle = false;  // the fault is the idle traffic: the Routers twin bounds it
  const char* without = "";  // the features kept out of the draws (VRELMOX_SOAK_WITHOUT)
};

class SoakFaultSeeds : public ::testing::TestWithParam<FaultSeeds> {};

TEST_P(SoakFaultSeeds, DISABLED_RunClean) {
  testing::SoakOptions options;
  options.twin_idle = GetParam().twin_idle;
  const SoakLimits limits = SoakLimits::parse(GetParam().without);
  for (std::uint64_t seed : GetParam().seeds) {
    const SoakDraw draw = draw_soak(seed, limits);
    const SoakOutcome outcome = run_soak(draw, options);
    print_run(draw, outcome, false);
    EXPECT_TRUE(outcome.clean()) << "seed " << seed << ": " << outcome.verdict();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Found, SoakFaultSeeds,
    ::testing::Values(
        // Datagrams and stream frames delivered twice (duplicate): a receiver keeps type 18 out
        // of a second delivery only by its 128-identity recent-id ring, which its other
        // traffic flushes before the origin's retransmissions (acknowledgement lost) arrive.
        // With max_recent_rx_ids 4096 these seeds run clean.
        FaultSeeds{"PeerToPeerCopiesDeliveredTwice", {9, 16, 22, 47, 80, 93}},
        // Above ~450 deliveries a second into one Router, with the defaults, on lossless links
        // (given up on lossless links): the receiver refuses deliveries it has no room to
        // remember (end_to_end_deliveries_refused), and the origin gives them up.
        FaultSeeds{"BusyReceiverRefusesDeliveries", {164, 468, 470, 471, 569}},
        // Rings made of Relays on lossless links (given up on lossless links): the sinks'
        // end-to-end acknowledgements do not come back round the ring, and the origin gives up
        // packets its sinks delivered.
        FaultSeeds{"RelayRingLosesAcknowledgements", {152, 316, 325, 361}},
        // Rings made of Relays (idle traffic): discovery's packets and their hop
        // acknowledgements go round the ring for ever, 10 to 300 times what the same ring of
        // Routers sends.
        FaultSeeds{"RelayRingStormsWhenIdle", {7, 215, 286, 536}, true},
        // A sink the origin's view shows only after the origin's first packets left (missing
        // uncounted, not shown to its origin): while the view is young the origin keeps at most
        // reliable_max_end_to_end_pending answered packets pending and as many watched, and
        // none once the view has settled; the others are lost to the late sink and counted
        // nowhere.
        FaultSeeds{"LateShownSinkMissesEarlierPackets", {42, 68, 86, 108, 147, 180}},
        // A receiver whose clock is set 5 minutes on (a leap under an hour is taken as time
        // that passed) forgets at once every delivered identity it held, and delivers again the
        // copies its origins still resend (duplicate, typed reliable packets).
        FaultSeeds{"ReceiverClockLeapDeliversTwice", {262, 515}},
        // A hub Router with Relays on leaf links: each Relay describes back to the hub the
        // nodes it learned from the hub, so the hub's view shows every node behind every leaf
        // Relay as well; following the topology, the pending deliveries move to the last such
        // side, a dead end, and a directly linked sink never gets them (given up on lossless
        // links).
        FaultSeeds{"LeafRelayEchoMisroutesRetransmissions", {258}},
        // A ring of three Routers with a sink on a branch, on lossless framed links (given up on
        // lossless links): the sinks on the ring acknowledge each packet, the one on the branch
        // delivers it but its acknowledgement never reaches the origin, whose 32-entry table
        // then pushes the packet out and counts it given up. Not diagnosed further.
        FaultSeeds{"BranchSinkAcknowledgementsLostOnARingOfRouters",
                   {167},
                   false,
                   "ring-relay,busy,datagram,stream"}),
    [](const ::testing::TestParamInfo<FaultSeeds>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace vrelmox
