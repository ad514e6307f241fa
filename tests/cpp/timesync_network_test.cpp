// Network time across nodes on the test network: the ANNOUNCE, REQUEST and RESPONSE exchange and
// its delay arithmetic, a consumer's clock converging on its source's within the slew bound and
// staying there, over one link and through a relay node, with and without a learned topology,
// over lossy links, and a silent source handing over to the best remaining one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "support/node_access.hpp"
#include "support/result_printers.hpp"
#include "support/test_network.hpp"
#include "timesync/civil_time.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::ClockSkew;
using testing::inspect;
using testing::LinkFrame;
using testing::TestNetwork;

constexpr std::uint64_t kMay17 = 1'715'947'200'000;  // 2024-05-17 12:00:00 UTC, Unix ms
constexpr std::uint64_t kStep = 10;                  // ms per round: each hop takes one round
constexpr double kSlew = 0.05;                       // the default 50000 ppm

std::function<void(RouterConfig&)> timesync(std::uint8_t role, std::uint64_t priority) {
  return [=](RouterConfig& config) {
    config.timesync = TimeSyncConfig{};
    config.timesync->role = role;
    config.timesync->priority = priority;
  };
}

// One round: the time moves on by one hop's latency, what is in flight arrives (answers to it
// leave at once), then every node runs its periodic work (its tick, its queues).
void round(TestNetwork& net) {
  net.time().advance(kStep);
  net.deliver();
  for (std::size_t i = 0; i < net.node_count(); ++i) {
    if (Status status = net.node(i).periodic(0); !status) net.errors.push_back(status.error());
  }
}

std::int64_t network_ms(Router& node) {
  const std::optional<NetworkTime> time = node.network_time();
  if (!time || !time->unix_time_ms) return -1;
  return static_cast<std::int64_t>(*time->unix_time_ms);
}

// The time sync packets handed to the links, in order, with the link and direction they took.
struct Seen {
  std::size_t link;
  bool towards_b;
  Packet packet;
};
struct Tracer {
  explicit Tracer(TestNetwork& net) {
    net.tap = [this](std::size_t link, bool towards_b, const LinkFrame& frame) {
      auto packet = unpack_packet(frame.bytes);
      if (packet && is_timesync_type(packet->data_type()))
        seen.push_back({link, towards_b, *packet});
    };
  }
  std::vector<Seen> seen;
};

// Follows a consumer against its source, one reading per round: the offset of the consumer's
// network time from the source's, and whether every change of the consumer's network time kept
// within the slew bound of its own clock's progress.
struct Convergence {
  Convergence(Router& source, Router& consumer) : source_(source), consumer_(consumer) {}

  void read() {
    const std::int64_t local = static_cast<std::int64_t>(consumer_.clock().now_ms());
    const std::int64_t net = network_ms(consumer_);
    const std::int64_t reference = network_ms(source_);
    if (net >= 0 && last_net_ >= 0) {
      const std::int64_t elapsed = local - last_local_;
      const std::int64_t moved = net - last_net_;
      // The network clock runs at the local rate, corrected by at most 5% of the elapsed time
      // (one millisecond for the readings' rounding); it never steps once set.
      if (std::abs(moved - elapsed) > static_cast<std::int64_t>(kSlew * elapsed) + 1) {
        ++slew_violations;
      }
    }
    if (net >= 0 && reference >= 0) offsets.push_back(net - reference);
    last_local_ = local;
    last_net_ = net;
  }

  // The largest distance from the source over readings [from, to).
  std::int64_t worst(std::size_t from, std::size_t to) const {
    std::int64_t worst = 0;
    for (std::size_t i = from; i < std::min(to, offsets.size()); ++i) {
      worst = std::max(worst, std::abs(offsets[i]));
    }
    return worst;
  }

  std::vector<std::int64_t> offsets;
  int slew_violations = 0;

 private:
  Router& source_;
  Router& consumer_;
  std::int64_t last_local_ = 0;
  std::int64_t last_net_ = -1;
};

// ---- one link ----------------------------------------------------------------------------------

TEST(TimeSyncNetworkTest, TheExchangeOverOneLink) {
  TestNetwork net;
  const std::size_t source = net.add_node("source", {}, timesync(1, 10));
  const std::size_t consumer = net.add_node("consumer", {}, timesync(0, 100), {3, 0});
  net.connect(source, consumer);
  Tracer tracer(net);
  net.node(source).set_local_network_clock(civil_from_unix_ms(kMay17));
  for (int i = 0; i < 10; ++i) round(net);

  // ANNOUNCE from the source, REQUEST of the consumer, RESPONSE of the source, in that order.
  ASSERT_GE(tracer.seen.size(), 3u);
  const Packet& announce = tracer.seen[0].packet;
  const Packet& request = tracer.seen[1].packet;
  const Packet& response = tracer.seen[2].packet;
  EXPECT_EQ(announce.data_type(), kTypeTimeSyncAnnounce);
  EXPECT_EQ(announce.sender_view(), "source");
  EXPECT_TRUE(tracer.seen[0].towards_b);
  EXPECT_EQ(announce.data_as_u64().value()[0], 10u);
  EXPECT_EQ(request.data_type(), kTypeTimeSyncRequest);
  EXPECT_EQ(request.sender_view(), "consumer");
  EXPECT_FALSE(tracer.seen[1].towards_b);
  const std::vector<std::uint64_t> asked = request.data_as_u64().value();
  EXPECT_EQ(asked[0], 1u);
  EXPECT_EQ(response.data_type(), kTypeTimeSyncResponse);
  const std::vector<std::uint64_t> answered = response.data_as_u64().value();
  EXPECT_EQ(answered[0], 1u);
  EXPECT_EQ(answered[1], asked[1]);  // the consumer's own clock, echoed
  EXPECT_EQ(answered[2], answered[3]);

  // One round each way: the request was decided one round before the source answered, and the
  // answer arrived one round later, so the consumer moves the source's time on by one round.
  auto timesync = inspect(net.node(consumer)).timesync();
  const TimeSample& sample = timesync->samples.at("source");
  EXPECT_EQ(sample.received_ms - asked[1], 2 * kStep);
  EXPECT_EQ(sample.time_ms, answered[3] + kStep);
  EXPECT_TRUE(net.errors.empty());
}

TEST(TimeSyncNetworkTest, AConsumerConvergesAndStaysWithinTheSlewBound) {
  // The consumer's clock runs 300 ppm fast and its own earlier setting put it 0.8 s behind the
  // source (within the distance it slews rather than steps): it closes in at the slew rate,
  // never runs past the source, and then stays within a round of it.
  TestNetwork net;
  const std::size_t source = net.add_node("source", {}, timesync(1, 10));
  const std::size_t consumer = net.add_node("consumer", {}, timesync(0, 100), {0, 300});
  net.connect(source, consumer);
  net.node(source).set_local_network_clock(civil_from_unix_ms(kMay17));
  net.node(consumer).set_local_network_clock(civil_from_unix_ms(kMay17 - 800));
  Convergence follow(net.node(source), net.node(consumer));
  const std::size_t rounds = 12'000;  // 120 s
  for (std::size_t i = 0; i < rounds; ++i) {
    round(net);
    follow.read();
  }
  EXPECT_EQ(follow.slew_violations, 0);
  ASSERT_EQ(follow.offsets.size(), rounds);
  // Closing in: 0.8 s at 5% takes 16 s; the distance never grows and never overshoots.
  EXPECT_LT(follow.offsets[0], -700);
  EXPECT_GT(follow.offsets[1000], -300);
  EXPECT_LT(follow.offsets[1000], -150);
  for (std::size_t i = 1; i < 6000; ++i) {
    ASSERT_LE(follow.offsets[i], 2 * static_cast<std::int64_t>(kStep)) << i;
    ASSERT_GE(follow.offsets[i] + 2, follow.offsets[i - 1]) << i;
  }
  // Then, over many poll periods, within about one round's latency of the source.
  EXPECT_LE(follow.worst(7000, rounds), 2 * static_cast<std::int64_t>(kStep));
  EXPECT_LE(follow.worst(10'000, rounds), follow.worst(7000, 10'000));
  EXPECT_TRUE(net.errors.empty());
}

// ---- through a relay node ----------------------------------------------------------------------

struct Chain {
  // source - relay - consumer; every clock of its own (offsets keep the nodes' request times
  // apart, drift keeps the clocks moving apart).
  explicit Chain(std::uint64_t seed = 1, testing::LinkFaults faults = {}) : net(seed) {
    source = net.add_node("source", {}, timesync(1, 10), {0, -200});
    relay = net.add_node("relay", {}, timesync(0, 100), {7, 150});
    consumer = net.add_node("consumer", {}, timesync(0, 100), {13, 400});
    testing::LinkOptions options;
    options.faults = faults;
    first = net.connect(source, relay, options);
    second = net.connect(relay, consumer, options);
    net.node(source).set_local_network_clock(civil_from_unix_ms(kMay17));
  }
  TestNetwork net;
  std::size_t source = 0, relay = 0, consumer = 0, first = 0, second = 0;
};

TEST(TimeSyncNetworkTest, TheExchangeThroughARelayNode) {
  Chain chain;
  TestNetwork& net = chain.net;
  Tracer tracer(net);
  Convergence follow(net.node(chain.source), net.node(chain.consumer));
  for (int i = 0; i < 6000; ++i) {  // 60 s
    round(net);
    follow.read();
  }
  // The consumer's REQUEST crosses the relay to the source, whose RESPONSE crosses back.
  auto crossing = [&](std::uint32_t type, const char* sender, std::size_t link, bool towards_b) {
    return std::count_if(tracer.seen.begin(), tracer.seen.end(), [&](const Seen& s) {
      return s.packet.data_type() == type && s.packet.sender_view() == sender && s.link == link &&
             s.towards_b == towards_b;
    });
  };
  EXPECT_GT(crossing(kTypeTimeSyncAnnounce, "source", chain.second, true), 50);
  EXPECT_GT(crossing(kTypeTimeSyncRequest, "consumer", chain.first, false), 50);
  EXPECT_GT(crossing(kTypeTimeSyncResponse, "source", chain.second, true), 50);
  {
    auto relay = inspect(net.node(chain.relay)).timesync();
    auto consumer = inspect(net.node(chain.consumer)).timesync();
    EXPECT_EQ(relay->tracker->selected_source, "source");
    EXPECT_EQ(consumer->tracker->selected_source, "source");
    EXPECT_GT(consumer->request_counter, 50u);  // about one request a second
  }
  EXPECT_EQ(follow.slew_violations, 0);
  EXPECT_LE(follow.worst(1000, 6000), 4 * static_cast<std::int64_t>(kStep));
  EXPECT_LE(std::abs(network_ms(net.node(chain.relay)) - network_ms(net.node(chain.source))),
            2 * static_cast<std::int64_t>(kStep));
  EXPECT_TRUE(net.errors.empty());
}

TEST(TimeSyncNetworkTest, ALearnedTopologyKeepsTimeSyncFlowing) {
  // Once discovery has described the network, a REQUEST goes toward the side behind which its
  // source was heard, and ANNOUNCE and RESPONSE packets, whose sender is behind the side they
  // came from, travel on to the other sides.
  Chain chain;
  TestNetwork& net = chain.net;
  Convergence follow(net.node(chain.source), net.node(chain.consumer));
  for (int i = 0; i < 6000; ++i) {
    if (i % 1000 == 0) net.learn_topology();  // kept fresh, as discovery would
    round(net);
    follow.read();
  }
  EXPECT_EQ(inspect(net.node(chain.consumer)).timesync()->tracker->selected_source, "source");
  const TopologySnapshot seen = net.node(chain.consumer).export_topology();
  EXPECT_EQ(seen.advertised_timesync_sources, std::vector<std::string>{"source"});
  EXPECT_EQ(follow.slew_violations, 0);
  EXPECT_LE(follow.worst(1000, 6000), 4 * static_cast<std::int64_t>(kStep));
  EXPECT_TRUE(net.errors.empty());
}

TEST(TimeSyncNetworkTest, LostAndRepeatedPacketsDoNotStopTheExchange) {
  // A third of the frames lost, some duplicated or reordered: a REQUEST or RESPONSE that is lost
  // is given up after the request interval and asked again.
  testing::LinkFaults faults;
  faults.drop = 0.3;
  faults.duplicate = 0.1;
  faults.reorder = 0.1;
  Chain chain(5, faults);
  TestNetwork& net = chain.net;
  Convergence follow(net.node(chain.source), net.node(chain.consumer));
  for (int i = 0; i < 12'000; ++i) {  // 120 s
    round(net);
    follow.read();
  }
  auto consumer = inspect(net.node(chain.consumer)).timesync();
  EXPECT_EQ(consumer->tracker->selected_source, "source");
  EXPECT_GT(consumer->request_counter, 80u);  // kept asking, about once a second
  EXPECT_EQ(follow.slew_violations, 0);
  EXPECT_LE(follow.worst(6000, 12'000), 4 * static_cast<std::int64_t>(kStep));
  EXPECT_TRUE(net.errors.empty());
}

// ---- a source falls silent ---------------------------------------------------------------------

TEST(TimeSyncNetworkTest, TheBestRemainingSourceTakesOver) {
  // Two sources on either side of the consumer, the first preferred. Their clocks were set 2 s
  // apart; the second follows the first while it speaks.
  TestNetwork net;
  const std::size_t first = net.add_node("first", {}, timesync(1, 10));
  const std::size_t consumer = net.add_node("consumer", {}, timesync(0, 100), {5, 0});
  const std::size_t second = net.add_node("second", {}, timesync(1, 20), {9, 0});
  const std::size_t to_first = net.connect(first, consumer);
  net.connect(consumer, second);
  net.node(first).set_local_network_clock(civil_from_unix_ms(kMay17));
  net.node(second).set_local_network_clock(civil_from_unix_ms(kMay17 + 2000));
  auto selected = [&](std::size_t node) {
    return inspect(net.node(node)).timesync()->tracker->selected_source;
  };
  for (int i = 0; i < 3000; ++i) {
    if (i % 1000 == 0) net.learn_topology();
    round(net);
  }
  EXPECT_EQ(selected(consumer), "first");
  EXPECT_EQ(selected(second), "first");
  EXPECT_LE(std::abs(network_ms(net.node(consumer)) - network_ms(net.node(first))),
            2 * static_cast<std::int64_t>(kStep));

  // The first source falls silent: nothing it sends arrives any more.
  net.link(to_first).options.faults.drop = 1.0;
  const std::uint64_t silent_at = net.time().now_ms.load();
  std::optional<std::uint64_t> switched_at;
  Convergence follow(net.node(second), net.node(consumer));
  for (int i = 0; i < 3000; ++i) {
    if (i % 1000 == 0) net.learn_topology();
    round(net);
    follow.read();
    if (!switched_at && selected(consumer) == "second") switched_at = net.time().now_ms.load();
  }
  // Dropped after its source timeout (5 s, counted from the last announcement heard), then the
  // second source, now its own, is followed and asked.
  ASSERT_TRUE(switched_at);
  EXPECT_GT(*switched_at, silent_at + 4000);
  EXPECT_LT(*switched_at, silent_at + 7000);
  auto timesync = inspect(net.node(consumer)).timesync();
  EXPECT_FALSE(timesync->tracker->sources.contains("first"));
  EXPECT_TRUE(timesync->samples.contains("second"));
  EXPECT_EQ(follow.slew_violations, 0);
  EXPECT_LE(follow.worst(2500, 3000), 2 * static_cast<std::int64_t>(kStep));
  EXPECT_TRUE(net.errors.empty());
}

// ---- a host clock set back ---------------------------------------------------------------------

TEST(TimeSyncNetworkTest, AClockSetBackTenSecondsNeitherFreezesTheTimeNorStopsTheExchange) {
  // The host of one end sets its clock back 10 s. The consumer stays within 1 s of its source
  // from a few seconds on, and the node whose clock went back keeps its cadence: the consumer
  // asks every second, the source announces every second (else the consumer would drop it).
  for (bool source_steps : {false, true}) {
    SCOPED_TRACE(source_steps ? "the source's clock" : "the consumer's clock");
    TestNetwork net;
    const std::size_t source = net.add_node("source", {}, timesync(1, 10));
    const std::size_t consumer = net.add_node("consumer", {}, timesync(0, 100), {3, 0});
    net.connect(source, consumer);
    net.node(source).set_local_network_clock(civil_from_unix_ms(kMay17));
    Tracer tracer(net);
    for (int i = 0; i < 1000; ++i) round(net);
    ASSERT_LE(std::abs(network_ms(net.node(consumer)) - network_ms(net.node(source))),
              2 * static_cast<std::int64_t>(kStep));

    const std::size_t stepped = source_steps ? source : consumer;
    const std::uint32_t cadence_type =
        source_steps ? kTypeTimeSyncAnnounce : kTypeTimeSyncRequest;
    net.step_clock(stepped, -10'000);
    std::vector<std::int64_t> offsets;
    std::vector<std::size_t> per_second;  // the stepped node's packets in each second after it
    std::size_t counted = tracer.seen.size();
    for (int second = 0; second < 30; ++second) {
      std::size_t sent = 0;
      for (int i = 0; i < 100; ++i) {
        round(net);
        offsets.push_back(network_ms(net.node(consumer)) - network_ms(net.node(source)));
      }
      for (; counted < tracer.seen.size(); ++counted) {
        const Packet& packet = tracer.seen[counted].packet;
        sent += packet.data_type() == cadence_type &&
                packet.sender_view() == (source_steps ? "source" : "consumer");
      }
      per_second.push_back(sent);
    }
    std::int64_t worst = 0;
    for (std::size_t i = 300; i < offsets.size(); ++i) {
      worst = std::max(worst, std::abs(offsets[i]));
    }
    EXPECT_LE(worst, 1000);
    for (std::size_t second = 0; second < per_second.size(); ++second) {
      EXPECT_GE(per_second[second], 1u) << "second " << second;
    }
    EXPECT_EQ(inspect(net.node(consumer)).timesync()->tracker->selected_source, "source");
    EXPECT_TRUE(net.errors.empty());
  }
}

// ---- bad clock readings and host clocks set forward or back ----------------------------------

// A source and a consumer whose host clocks read about 5,000,000 ms (as a clock counting from a
// board's start does), in step after 10 s.
struct Pair {
  Pair() : net(1, 5'000'000) {
    source = net.add_node("source", {}, timesync(1, 10));
    consumer = net.add_node("consumer", {}, timesync(0, 100), {3, 0});
    net.connect(source, consumer);
    net.node(source).set_local_network_clock(civil_from_unix_ms(kMay17));
    for (int i = 0; i < 1000; ++i) round(net);
  }
  std::int64_t offset() { return network_ms(net.node(consumer)) - network_ms(net.node(source)); }
  TestNetwork net;
  std::size_t source = 0, consumer = 0;
};

TEST(TimeSyncNetworkTest, OneBadClockReadingMovesNoNodesNetworkTime) {
  // A host clock that fails once reads 0 (or junk, or years ahead) once, then reads on as
  // before: no node's network time moves by more than the time that really passed.
  for (bool at_source : {true, false}) {
    for (std::uint64_t bad :
         {std::uint64_t{0}, std::uint64_t{4'000'000}, std::uint64_t{10'000'000'000'000}}) {
      SCOPED_TRACE(std::string(at_source ? "source" : "consumer") + " reads " +
                   std::to_string(bad));
      Pair pair;
      ASSERT_LE(std::abs(pair.offset()), 2 * static_cast<std::int64_t>(kStep));
      const std::size_t glitched = at_source ? pair.source : pair.consumer;
      const std::int64_t source_before = network_ms(pair.net.node(pair.source));
      const std::int64_t consumer_before = network_ms(pair.net.node(pair.consumer));
      pair.net.glitch_clock(glitched, bad);
      const std::int64_t during = network_ms(pair.net.node(glitched));  // takes the bad reading
      EXPECT_LE(std::abs(during - (at_source ? source_before : consumer_before)), 1);
      for (int i = 0; i < 102; ++i) round(pair.net);  // 1020 ms
      EXPECT_NEAR(network_ms(pair.net.node(pair.source)) - source_before, 1020, 5);
      EXPECT_NEAR(network_ms(pair.net.node(pair.consumer)) - consumer_before, 1020, 5);
      EXPECT_LE(std::abs(pair.offset()), 2 * static_cast<std::int64_t>(kStep));
      EXPECT_TRUE(pair.net.errors.empty());
    }
  }
}

TEST(TimeSyncNetworkTest, AFollowerWhoseHostClockIsSetRejoinsItsSourceWithinSeconds) {
  // The consumer's host clock is set 60 s forward or back: within two request intervals the
  // consumer is back within a round or two of its source (stepping to it), and stays there.
  for (std::int64_t step : {std::int64_t{60'000}, std::int64_t{-60'000}, std::int64_t{2'500}}) {
    SCOPED_TRACE("set by " + std::to_string(step) + " ms");
    Pair pair;
    pair.net.step_clock(pair.consumer, step);
    std::vector<std::int64_t> offsets;
    for (int i = 0; i < 1000; ++i) {
      round(pair.net);
      offsets.push_back(pair.offset());
    }
    std::int64_t worst = 0;
    for (std::size_t i = 250; i < offsets.size(); ++i) {
      worst = std::max(worst, std::abs(offsets[i]));
    }
    EXPECT_LE(worst, 2 * static_cast<std::int64_t>(kStep));
    EXPECT_TRUE(pair.net.errors.empty());
  }
}

// How long a node's host clock reads bad: every reading of one of its calls, of three rounds, or
// of a second of rounds.
enum class BadStretch { OneCall, ThreeRounds, OneSecond };

TEST(TimeSyncNetworkTest, BadReadingsForACallSeveralCallsOrASecondMoveNoNodesNetworkTime) {
  // The source's (or the consumer's) host clock reads 0 (a callback that failed), junk years
  // ahead, half an hour ahead or half an hour back, for one whole call of the node, for three
  // rounds of calls or for a second, then reads on as before. No node's network time moves by
  // more than the time that passed, during the stretch or after it, and the consumer stays with
  // its source.
  const std::uint64_t kHalfHour = 1'800'000;
  for (bool at_source : {true, false}) {
    for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{10'000'000'000'000},
                              5'000'000 + kHalfHour, 5'000'000 - kHalfHour}) {
      for (BadStretch stretch :
           {BadStretch::OneCall, BadStretch::ThreeRounds, BadStretch::OneSecond}) {
        SCOPED_TRACE(std::string(at_source ? "source" : "consumer") + " reads " +
                     std::to_string(bad) + " for " +
                     (stretch == BadStretch::OneCall       ? "one call"
                      : stretch == BadStretch::ThreeRounds ? "three rounds"
                                                           : "a second"));
        Pair pair;
        const std::size_t glitched = at_source ? pair.source : pair.consumer;
        const std::int64_t start_ms = static_cast<std::int64_t>(pair.net.time().now_ms.load());
        const std::int64_t source_before = network_ms(pair.net.node(pair.source));
        const std::int64_t consumer_before = network_ms(pair.net.node(pair.consumer));
        auto passed = [&] {
          return static_cast<std::int64_t>(pair.net.time().now_ms.load()) - start_ms;
        };
        std::int64_t worst_lead = 0;  // the most the glitched node's time ran ahead of the clock
        auto watch = [&] {
          const std::int64_t moved = network_ms(pair.net.node(glitched)) -
                                     (at_source ? source_before : consumer_before);
          worst_lead = std::max(worst_lead, moved - passed());
        };
        pair.net.glitch_clock_until_ended(glitched, bad);
        if (stretch == BadStretch::OneCall) {
          ASSERT_TRUE(pair.net.periodic(glitched));  // the time sync tick, discovery, the queues
          watch();
        } else {
          for (int i = 0; i < (stretch == BadStretch::ThreeRounds ? 3 : 100); ++i) {
            round(pair.net);
            watch();
          }
        }
        pair.net.end_clock_glitch(glitched);
        for (int i = 0; i < 300; ++i) {
          round(pair.net);
          watch();
        }
        // The consumer steers toward its source, never more than a round past it.
        EXPECT_LE(worst_lead, at_source ? 5 : static_cast<std::int64_t>(kStep));
        EXPECT_NEAR(network_ms(pair.net.node(pair.source)) - source_before, passed(), 5);
        EXPECT_NEAR(network_ms(pair.net.node(pair.consumer)) - consumer_before, passed(), 20);
        EXPECT_LE(std::abs(pair.offset()), 2 * static_cast<std::int64_t>(kStep));
        EXPECT_TRUE(pair.net.errors.empty());
      }
    }
  }
}

TEST(TimeSyncNetworkTest, OneReadingAheadLeavesNoLead) {
  // One reading of the source's host clock lies ahead, by 1.5 s, 30 s, half an hour or an hour,
  // then the clock reads on as before: a second later the source's network time (and so the
  // network's) has moved by the time that passed, not by the reading's lead. A lead of up to 2 s
  // is time that passed between two readings for the moment it is read; the source's time then
  // stands still until its clock has caught up with that reading.
  for (std::uint64_t ahead : {std::uint64_t{1500}, std::uint64_t{30'000}, std::uint64_t{1'800'000},
                              std::uint64_t{3'600'000}}) {
    SCOPED_TRACE("ahead by " + std::to_string(ahead));
    Pair pair;
    const std::uint64_t start_ms = pair.net.time().now_ms.load();
    const std::int64_t source_before = network_ms(pair.net.node(pair.source));
    const std::int64_t consumer_before = network_ms(pair.net.node(pair.consumer));
    pair.net.glitch_clock(pair.source, start_ms + ahead);
    for (int i = 0; i < 300; ++i) round(pair.net);
    const std::int64_t passed = static_cast<std::int64_t>(pair.net.time().now_ms.load() - start_ms);
    EXPECT_NEAR(network_ms(pair.net.node(pair.source)) - source_before, passed, 5);
    EXPECT_NEAR(network_ms(pair.net.node(pair.consumer)) - consumer_before, passed, 20);
    EXPECT_LE(std::abs(pair.offset()), 2 * static_cast<std::int64_t>(kStep));
    EXPECT_TRUE(pair.net.errors.empty());
  }
}

TEST(TimeSyncNetworkTest, ASourceWhoseHostClockIsSetKeepsTheTimeItWasGiven) {
  // The source's network time was set by its host (set_local_network_clock); then its host clock
  // is set an hour forward (or back). The time it was given runs on as time passes, through the
  // setting and after the source follows it, and the consumer stays with it.
  for (std::int64_t step : {std::int64_t{3'600'000}, std::int64_t{-3'600'000}}) {
    SCOPED_TRACE("set by " + std::to_string(step));
    Pair pair;
    const std::uint64_t start_ms = pair.net.time().now_ms.load();
    const std::int64_t before = network_ms(pair.net.node(pair.source));
    pair.net.step_clock(pair.source, step);
    std::vector<std::int64_t> moved;  // after each round of 10 ms
    for (int i = 0; i < 300; ++i) {
      round(pair.net);
      moved.push_back(network_ms(pair.net.node(pair.source)) - before);
    }
    EXPECT_NEAR(moved[97], 980, 20);
    EXPECT_NEAR(moved[100], 1010, 20);  // followed from round 101
    const std::int64_t passed = static_cast<std::int64_t>(pair.net.time().now_ms.load() - start_ms);
    EXPECT_NEAR(moved.back(), passed, 20);
    EXPECT_LE(std::abs(pair.offset()), 2 * static_cast<std::int64_t>(kStep));
    EXPECT_TRUE(pair.net.errors.empty());
  }
}

}  // namespace
}  // namespace vrelmox
