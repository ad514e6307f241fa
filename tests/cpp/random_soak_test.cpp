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
//
// On links that lose nothing no origin may give a packet up, but for an origin past its
// documented capacity: one whose reliable_max_end_to_end_pending is below one and a half times
// the packets it originates tracked end to end (typed reliable packets, datagrams and stream
// frames) a second times the round trip plus reliable_retransmit_ms (the README's rule: about 100
// a second with the defaults over a fast link; the busy draws offer 300 to 600) pushes its oldest
// pending packets out of its full table, each counted in end_to_end_given_up. So may an origin
// whose view shows a sink late (far away, or switched on late) when the packets it sent for that
// sink while its view was young, all owed to it at once, and those it sends within the round trip
// to it plus reliable_retransmit_ms are past the same rule.
// Those are counted overflow ("past the origin's capacity" in the figures), not a fault; a packet
// given up any other way on lossless links is.
#include <gtest/gtest.h>

#include <algorithm>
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

using testing::env_number;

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

// The limits a seed that found a fault is drawn with: `without` (as VRELMOX_SOAK_WITHOUT lists the
// features), no late sink unless `late_sinks` and no restart unless `restarts` (each drawn only
// since most of these seeds were found, so that each still shows its own fault alone).
SoakLimits found_limits(const char* without, bool late_sinks = false, bool restarts = false) {
  SoakLimits limits = SoakLimits::parse(without);
  if (!late_sinks) limits.without.insert("late-sink");
  if (!restarts) limits.without.insert("restart");
  return limits;
}

// Seeds that found a fault, each run as the soak ran it then and expected clean. A failure
// prints the run as the soak does. `without`: the features kept out of the draws, as
// VRELMOX_SOAK_WITHOUT lists them.
void expect_clean(std::initializer_list<std::uint64_t> seeds, bool twin_idle = false,
                  const char* without = "", bool late_sinks = false, bool restarts = false) {
  testing::SoakOptions options;
  options.twin_idle = twin_idle;
  const SoakLimits limits = found_limits(without, late_sinks, restarts);
  for (std::uint64_t seed : seeds) {
    const SoakDraw draw = draw_soak(seed, limits);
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

// A receiver whose clock is set 5 minutes on (a leap under an hour is taken as time that passed)
// forgot at once every delivered identity it held, and delivered again the copies its origins
// still sent (typed reliable packets delivered twice). (Seed 262 shows it too: among the seeds
// of fixed faults below, as it takes longer.)
TEST(RandomSoak, AReceiverWhoseClockLeapsDeliversNoCopy) {
  expect_clean({515});
}

// Datagrams and stream frames to a node that is itself busy were kept out of a second delivery
// only by the 128-identity recent-id ring, which the node's other traffic flushed before the
// origin's copies (their acknowledgements lost) came. (More seeds below.)
TEST(RandomSoak, PeerToPeerCopiesArriveOnceAtABusyNode) {
  expect_clean({47, 93});
}

// Above ~450 deliveries a second into one Router, with the defaults, on lossless links: the
// receiver refused deliveries it had no room to remember, and their origins gave them up. It now
// forgets its oldest identities instead (counted); what an origin still gives up is the counted
// overflow of an origin past its capacity (569: 404 tracked packets a second against 160).
// (More seeds below.)
TEST(RandomSoak, BusyReceiversLoseNothingUncounted) {
  expect_clean({569});
}

// Copies of a packet delivered again after the receiver's memory of it had ended, counted nowhere.
// 7016 (a chain of seven Routers, framed, 10 % impaired, 20 ms links, advised settings): the
// origin let a packet go unanswered, its view then showed the sink again and it sent the packet
// once more, 10 s after the sink had taken it; and a node in the middle kept forty of its
// origin's copies waiting for room in a full history, sending them on over twenty seconds. 1071
// (defaults): a sink shown late got resends 3.8 s after it had taken the packet. 3258 and 7335 (a
// Relay hub): copies waiting in a hop's buffer behind a gap, or for room, released seconds later.
// 9091 (a tree of Routers and Relays, advised settings): the same, and an idle storm, copies of
// the data type going round (the Relays' copies released from their hop buffers were not judged
// as copies come round).
TEST(RandomSoak, NoCopyIsSentAfterItsReceiversForgotThePacket) {
  expect_clean({7016, 1071, 3258, 7335});
  expect_clean({9091}, true, "defaults");
}

// Packets missing, uncounted, at a sink its origin's view showed within their lifetime: the
// origin let a packet go once every node shown so far had it (or, serving it itself, with none
// shown), watched at most reliable_max_end_to_end_pending of them, and nothing once its view had
// settled (9005, 9105, 9208, 42, 86, 147); it dropped a destination it heard but whose own
// description had not come yet (7053); a Router acknowledged, unseen, a copy addressed to it that
// came round a ring after the first copy had passed it for others (822).
TEST(RandomSoak, ASinkShownWithinAPacketsLifetimeGetsItOrItIsCounted) {
  expect_clean({9005, 9105, 9208, 7053, 822, 42, 86, 147});
}

// Deliveries given up on links that lose nothing: an unnamed Relay on a dead-end branch seemed
// one hop from a sink beside another unnamed Relay, and the resends took the dead end (9132,
// 7327); a sender past what the README's rule (with its margin) gives its pending table, on a
// long tree of 20 ms links, is counted overflow, not a fault (1067); a busy chain of 20 ms links
// with the advised settings lost the way back of its acknowledgements in the 128 return routes
// (9382; the advised settings now keep 2048).
TEST(RandomSoak, NothingIsGivenUpOnLosslessLinks) {
  expect_clean({9132, 7327, 1067, 9382});
}

// A hub Router with Relays on leaf links: each Relay described back to the hub the nodes it
// learned from the hub, so the hub's view showed every node behind every leaf Relay as well;
// following the topology, the pending deliveries moved to the last such side, a dead end, and a
// directly linked sink never got them (given up on lossless links).
TEST(RandomSoak, RetransmissionsFollowNoLeafRelaysEcho) {
  expect_clean({258});
}

// A ring of three Routers, the origin on it and a sink on a branch off it, 20 ms links that lose
// nothing: a copy that went round moved the return route and the side held, and the sink's
// acknowledgements were lost (given up on lossless links).
TEST(RandomSoak, ABranchSinkOnARingOfRoutersIsAcknowledged) {
  expect_clean({167}, false, "ring-relay,busy,datagram,stream");
}

// A ring of three Routers fed through a Relay, framed links with 10 % of every impairment: a
// Compact frame whose template's Full frame was lost waited at the receiver for seconds and was
// delivered again once the sink's memory of the packet had lapsed (typed reliable packets
// delivered three times).
TEST(RandomSoak, ACompactFrameHeldForItsTemplateIsNotDeliveredLate) {
  expect_clean({196}, false, "ring-relay");
}

// A sink switched on late (its links carry nothing for the first 1 or 2 s): each packet its
// origin's view shows it within the packet's lifetime reaches it once or is counted. 33: the
// packets the origin could not send before (no route yet) went at once when the sink showed, more
// than the pending table holds (counted overflow); 1121: the origin's clock leapt, so its packets'
// lifetime ended a period sooner than the network's time says, just before the sink showed.
TEST(RandomSoak, ASinkSwitchedOnLateGetsItsPacketsOrTheyCount) {
  expect_clean({33, 1121}, false, "", true);
}

// Rings of 8 Relays, each with two Routers on branches, 2 % impaired, the defaults: idle, they
// send a steady 120 to 145 frames a second, 9 times their Routers twin, as each Relay's
// announcement goes round the whole ring both ways. That is what a ring of Relays sends, not a
// storm: the bound grows with the ring (idle traffic).
TEST(RandomSoak, ALongRingOfRelaysIdlesWithinItsBound) {
  expect_clean({776, 1354}, true, "", true);
}

// Seeds of faults the soak found, now fixed, each expected clean (many more seeds of the faults
// the fixed-seed tests above show); outside the default run (--gtest_also_run_disabled_tests) as they take 5 to 30 s a group under the
// sanitizers. Each seed showed its fault alone (its only failed check).
struct FaultSeeds {
  const char* name;
  std::vector<std::uint64_t> seeds;
  bool twin_idle = false;  // the fault is the idle traffic: the Routers twin bounds it
  const char* without = "";  // the features kept out of the draws (VRELMOX_SOAK_WITHOUT)
  bool restarts = false;  // drawn with restarts and late sinks, as the soak draws them now
};

class SoakFaultSeeds : public ::testing::TestWithParam<FaultSeeds> {};

TEST_P(SoakFaultSeeds, DISABLED_RunClean) {
  testing::SoakOptions options;
  options.twin_idle = GetParam().twin_idle;
  const SoakLimits limits =
      found_limits(GetParam().without, GetParam().restarts, GetParam().restarts);
  for (std::uint64_t seed : GetParam().seeds) {
    const SoakDraw draw = draw_soak(seed, limits);
    const SoakOutcome outcome = run_soak(draw, options);
    print_run(draw, outcome, false);
    EXPECT_TRUE(outcome.clean()) << "seed " << seed << ": " << outcome.verdict();
  }
}

// A node that restarted mid-transfer on sides of 48-byte frames: its new life numbered its
// chunked transfers from 1 again, and the next node, still holding the first pieces of the old
// life's transfers under those ids, refused the new pieces ("side chunk total mismatch", a call
// error) or joined old and new pieces into a damaged packet. (20: a Relay restarts; 40: the sink.)
TEST(RandomSoak, ARestartedNodesChunkedTransfersAreNotTakenForTheOldOnes) {
  expect_clean({20, 40}, false, "", false, true);
}

// A node that restarted on sides of header templates: its new life numbered its templates from 1
// again, and the next node read the new life's Compact frames with the old life's templates under
// those ids, failing the call ("side compact flags mismatch") or, where the flags happened to
// match, rebuilding packets of another stream; a Compact frame it held for a template of the old
// life was rebuilt with the new life's template of that id. (More seeds below.)
TEST(RandomSoak, ARestartedNodesTemplatesAreNotTakenForTheOldOnes) {
  expect_clean({368, 802}, false, "", true, true);
}

// The restarts come from a stream of numbers of their own: a seed draws the same network, traffic,
// glitches and late sink with them or without. They stop the nodes the traffic depends on, one after
// another, each for tens of milliseconds to a few seconds, while the traffic lasts.
TEST(RandomSoak, RestartsAreDrawnBesideTheRestOfTheDraw) {
  const SoakLimits without = SoakLimits::parse("restart");
  std::uint64_t with_restarts = 0;
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    const SoakDraw draw = draw_soak(seed);
    const SoakDraw plain = draw_soak(seed, without);
    EXPECT_TRUE(plain.restarts.empty());
    EXPECT_EQ(draw.shape_line(), plain.shape_line());
    const std::string traffic = draw.traffic_line();
    EXPECT_EQ(traffic.substr(0, traffic.find("; restart ")), plain.traffic_line());
    with_restarts += !draw.restarts.empty();
    std::uint64_t free_from = 0;
    for (const testing::SoakRestart& restart : draw.restarts) {
      EXPECT_GE(restart.at_ms, std::max(free_from, draw.start_after_ms)) << seed;
      EXPECT_LE(restart.at_ms, draw.start_after_ms + draw.send_ms) << seed;
      EXPECT_GE(restart.down_ms, 20u);
      EXPECT_LE(restart.down_ms, 3500u);
      EXPECT_NE(draw.restart_role(restart), "") << seed;
      free_from = restart.at_ms + restart.down_ms;
    }
    const auto classes = draw.classes();
    EXPECT_EQ(std::count(classes.begin(), classes.end(), "restarts"), !draw.restarts.empty());
    EXPECT_TRUE(draw.routers_twin().restarts.empty());
  }
  EXPECT_GT(with_restarts, 60u);
  EXPECT_LT(with_restarts, 180u);
}

// FAULT: a ring of three Routers and two unnamed Relays with Routers off it, lossless links, some
// framed, hop-by-hop reliability off everywhere, the advised settings: four packets of one flow
// (#1 among them) are given up on lossless links, their retries run out (counted in
// end_to_end_given_up, not lost silently). The library before this round did the same. Seed 46579
// of the soak.
TEST(RandomSoak, DISABLED_ARingWithUnnamedRelaysGivesNothingUpOnLosslessLinks) {
  expect_clean({46579}, false, "", true, true);
}

INSTANTIATE_TEST_SUITE_P(
    Found, SoakFaultSeeds,
    ::testing::Values(
        FaultSeeds{"ReceiverClockLeapDeliversTwice", {262}},
        FaultSeeds{"PeerToPeerCopiesDeliveredTwice", {9, 16, 22, 80}},
        FaultSeeds{"BusyReceiverRefusesDeliveries", {164, 468, 470, 471}},
        // Rings made of Relays on lossless links (given up on lossless links): the sinks'
        // end-to-end acknowledgements did not come back round the ring, and the origin gave up
        // packets its sinks delivered.
        FaultSeeds{"RelayRingLosesAcknowledgements", {152, 316, 325, 361}},
        // Rings made of Relays (idle traffic): discovery's packets and their hop
        // acknowledgements went round the ring for ever, 10 to 300 times what the same ring of
        // Routers sends.
        FaultSeeds{"RelayRingStormsWhenIdle", {7, 215, 286, 536}, true},
        // More seeds of ASinkShownWithinAPacketsLifetimeGetsItOrItIsCounted.
        FaultSeeds{"LateShownSinkMissesEarlierPackets",
                   {68, 108, 180, 9157, 9213, 9354, 1139, 7331}},
        // A Router in the middle of a star restarted: its new life passed on the sinks behind it
        // before they had described themselves to it (boards listing nothing), and an origin
        // took that for the sinks saying they serve nothing: it dropped them from its pending
        // deliveries, uncounted, while the packets never reached them.
        FaultSeeds{"RestartedMiddleNodeDropsAnOwedSink", {1292}, false, "", true},
        // A stream's receiver restarted: a data frame naming its old life's stream reached the
        // new life before the open its origin sent again, and was acknowledged though no stream
        // took it; the reset that answered it was lost (its sender relay restarted for seconds),
        // so the frame was lost uncounted at the origin.
        FaultSeeds{"RestartedStreamReceiverAcknowledgesAFrameItDropped", {1455}, false, "", true},
        // A node restarted while its clock was set back and read 0 now and then: its first
        // reading was 0, and each later 0 started the confirmation of its real readings over, so
        // its time stood still; the neighbours' hop-by-hop streams it joined midway waited for
        // their frame 1 for ever (not settled).
        FaultSeeds{"RestartedNodesTimeStoodStillAtAFirstReadingOf0",
                   {283, 768, 1440, 1821, 2027},
                   false,
                   "",
                   true},
        // A Router restarted on a ring of Relays heard its previous life's address packets still
        // going round (its name, its owner hash, an older birth), took them for an older node of
        // its name and renamed itself: its packets came from a name nobody expected.
        FaultSeeds{"RestartedRouterTakesItsPreviousLifeForAnotherNode", {149}, false, "", true},
        // More seeds of ARestartedNodesTemplatesAreNotTakenForTheOldOnes.
        FaultSeeds{"RestartedNodesTemplatesMisread",
                   {108, 195, 306, 377, 762, 932, 3085, 3106, 3392},
                   false,
                   "",
                   true},
        // A ring of three Routers, a sink switched on late, lossless links (datagrams delivered
        // three times, idle traffic): copies of a datagram came round the ring to the node that
        // sent it, which passed them on again, so they went round for ever, reaching the sink
        // again each time it had forgotten them, and each copy the sink took again sent one more
        // acknowledgement round the ring.
        FaultSeeds{"DatagramCopiesGoRoundARing", {3328}, false, "", true},
        // A sink switched on late, shown to an origin sending hundreds of packets a second while
        // its view was young: the packets sent between two of its retransmit scans took the
        // earlier scan's time as their first send, so their watch ended up to a scan early and a
        // sink shown within their lifetime never got them, uncounted.
        FaultSeeds{"PacketsSentBetweenScansWatchedTooShort", {6955}, false, "", true},
        // A node restarted while a peer held a stream the node's previous life had opened, and
        // opened one of its own to it: the new life numbered its streams from 1 again, so the
        // peer's accept, sent again for the previous life's stream 1, was taken for the stream 1
        // the new life had accepted from that peer, and the peer's next open frame of its own
        // stream was accepted a second time.
        FaultSeeds{"RestartedNodeAcceptsAPeersStreamTwice",
                   {10907, 12195, 13578},
                   false,
                   "",
                   true},
        // A ring of four Routers entered beside it at a Router, template sides, hop-by-hop on,
        // 10 % of every fault: a packet the entry Router held behind a gap in its origin's
        // ordered stream was passed on when the gap filled without being held with its side, so
        // a copy that came back round was taken for a new packet, and every later lap for its
        // origin sending it again: it went round for ever and a sink delivered it again once its
        // hold of the identity ended.
        FaultSeeds{"ReleasedPacketGoesRoundARingOfRouters", {11197}, false, "", true},
        // A chain of Routers and Relays, hop-by-hop on, 10 % of every fault: a Router whose clock
        // was set back 2 s kept a frame in its hop-by-hop history while its next node (a Relay)
        // was down; its time stood still for those 2 s, so the frame's age fell 2 s short, and it
        // sent the frame to the restarted Relay after its receivers' memory of the packet ended:
        // the sink delivered it again.
        FaultSeeds{"HopCopySentPastItsSpanAfterAClockSetBack", {18009}, false, "", true},
        // A chain of ten (Relays in the middle, hop-by-hop off, the advised settings), its
        // receiver's next node restarted for 2 s under 538 packets a second: the origin sent the
        // backlog again every retransmit period until the acknowledgements came back, and its
        // last pending entry was acknowledged while the last copies and their acknowledgements
        // still crossed the chain. The drain took that loud second for copies going round a
        // cycle and measured the idle traffic in the next second, the tail of the backlog, as a
        // storm; the network is quiet a second later.
        FaultSeeds{"BacklogTailTakenForAStorm", {23047}, true, "", true}),
    [](const ::testing::TestParamInfo<FaultSeeds>& param) {
      return std::string(param.param.name);
    });

// A chain of ten (Routers and Relays, template sides, lossless, the defaults: 32 pending end to
// end): n7's view shows its third sink n0, seven hops away, only at +820 ms, when it has sent 35
// packets of its ordered flow (43 a second) for it while its view was young; all owed to n0 at
// once, with the ones it sends within the round trip (210 ms) and a retransmit period, they
// overflow its pending table, which pushes out 6 (2 that n0 never got, 4 it did), each counted in
// end_to_end_given_up: counted overflow, not a fault (the soak took it for one while the origin's
// steady rate was within its capacity).
TEST(RandomSoak, ABacklogOwedToASinkShownLateOverflowsCounted) {
  expect_clean({12499}, false, "", true, true);
}

// A star of seven Routers, its hub switched on at 2 s, template sides of 48-byte frames, 10 % of
// every fault, the defaults (100 KiB budget): the six leaves hand the hub their backlogs at once,
// its transmit queue holds 470 packets, 85 KB of the budget, and for 150 ms its receives of chunks
// and waiting Compact frames, which take only free room, are refused (60 of them). The refusal is
// the host's to see, and the senders send those frames again or count them: not a fault (the soak
// took every refused receive for one).
TEST(RandomSoak, AHubSwitchedOnLateRefusesChunksWhileItsQueuesFillItsBudget) {
  expect_clean({401912}, false, "", true, true);
}

}  // namespace
}  // namespace vrelmox
