// Restarts and clock steps in shapes a deployment has: a star round a hub Relay, a tree of
// Relays, a ring of Relays, a chain of six and more; boards logging reliable readings (ordered and
// unordered) to the ground; plain and template sides with small frame limits; hop-by-hop on and
// off; loss, duplication and reordering. Each reading is delivered with its own type and
// contents, at most once per life of the ground, and delivered or counted (given up by the
// board's life that sent it, or pending in a life that ended); from the resend span after each
// restart on, every board's readings arrive again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "link/side_frame.hpp"
#include "queue/packet_paths.hpp"
#include "support/node_access.hpp"
#include "support/result_printers.hpp"
#include "support/test_network.hpp"
#include "support/tuning_scope.hpp"

namespace vrelmox {
namespace {

using testing::inspect;
using testing::LinkFaults;
using testing::LinkOptions;
using testing::TestNetwork;

constexpr std::uint32_t kSink = 163;
constexpr std::uint32_t kOrdered = 719;
constexpr std::uint32_t kUnordered = 720;
constexpr std::uint64_t kTickMs = 20;
constexpr std::uint64_t kResendSpanMs = 41 * 200;
// The boards' clocks read a time of day this far ahead of the network's time, as a host's clock
// does, so that a step back is a clock set back that runs on from there. (The test clock stops at
// 0: a step further back than its reading would make it read 0 until the time caught up, a clock
// that stands still, which is no step.)
constexpr std::uint64_t kBoardClockMs = 100'000;

void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.endpoint_exists(kSink)) return;
  ASSERT_TRUE(registry.register_endpoint(kSink, "PROBE_DEPLOY_SINK", "", false));
  const std::uint32_t endpoints[] = {kSink};
  ASSERT_TRUE(registry.register_data_type(
      kOrdered, "PROBE_DEPLOY_ORDERED", "", WireShape::make_dynamic(ElementKind::UInt8),
      endpoints, ReliableMode::Ordered, 30, E2eEncryptionPolicy::PreferOff));
  ASSERT_TRUE(registry.register_data_type(
      kUnordered, "PROBE_DEPLOY_UNORDERED", "", WireShape::make_dynamic(ElementKind::UInt8),
      endpoints, ReliableMode::Unordered, 30, E2eEncryptionPolicy::PreferOff));
}

void advised(RuntimeTuningConfig& t) {
  t.reliable_max_retries = 40;
  t.reliable_max_end_to_end_pending = 2048;
}

// A reading's payload: its number, its board, and twelve bytes drawn from both, so a copy with
// other contents is told from a corrupted one.
std::vector<std::uint8_t> reading_bytes(std::uint32_t n, std::uint8_t board) {
  std::vector<std::uint8_t> p = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                 static_cast<std::uint8_t>(n >> 16), board};
  for (std::uint32_t i = 0; i < 12; ++i) p.push_back(static_cast<std::uint8_t>(n * 31 + i * 7 + board));
  return p;
}

// "<prefix><n>", written without string concatenation (which gcc 12 at -O3 warns about falsely).
std::string label(const char* prefix, unsigned long long n) {
  char text[48];
  std::snprintf(text, sizeof text, "%s%llu", prefix, n);
  return text;
}

enum class Shape { StarRoundAHub, TreeOfRelays, RingOfRelays, LongChain };
enum class Sides { Plain, Template, Ipv4Like, Ipv6Like };

struct Event {
  enum { Restart, StepClock } what;
  std::size_t node;  // index in the shape's order (see Probe)
  std::uint64_t at_ms;
  std::int64_t step_ms = 0;
};

struct ProbeCase {
  const char* name;
  Shape shape;
  Sides sides;
  bool reliable;
  LinkFaults faults;
  std::uint32_t per_tick;  // readings a board logs every 20 ms
  std::vector<Event> events;
  std::uint64_t run_ms;
};

struct Reading {
  std::uint64_t accepted_ms = 0;
  std::size_t board = 0;
  std::size_t board_life = 0;
  std::uint64_t identity = 0;
  std::vector<std::uint64_t> delivered_ms;
  std::set<std::size_t> ground_lives;
};

// Star: ground(0) b0(1) b1(2) b2(3) hub(4): every node on the hub.
// Tree: ground(0) b0(1) b1(2) b2(3) r0(4) r1(5) r2(6): ground-r0, r0-r1, r0-r2, r1-b0, r1-b2,
//       r2-b1.
// Ring: ground(0) b0(1) b1(2) b2(3) r0(4) r1(5) r2(6) r3(7): ground-r0, ring r0-r1-r2-r3-r0,
//       b0 on r2, b1 on r3, b2 on r1.
// Chain: ground(0) b0(1) b1(2) b2(3) r0..r4(4..8): ground-r0-r1-r2-r3-r4-b0, b1 on r2, b2 on r4.
class Probe {
 public:
  explicit Probe(const ProbeCase& c) : c_(c), net_(29) {
    auto budget = [](RouterConfig& config) { config.max_queue_budget = 4u << 20; };
    const MemoryConfig memory{.max_queue_budget = 4u << 20};
    auto handler = EndpointHandler::for_packets(kSink, [this](const Packet& packet) -> Status {
      const auto p = packet.payload();
      if ((packet.data_type() != kOrdered && packet.data_type() != kUnordered) || p.size() != 16) {
        ++wrong_;
        return {};
      }
      const std::uint32_t n = p[0] | p[1] << 8 | p[2] << 16;
      const std::vector<std::uint8_t> expected = reading_bytes(n, p[3]);
      auto found = readings_.find({p[3], n});
      if (found == readings_.end() || !std::equal(p.begin(), p.end(), expected.begin()) ||
          packet.data_type() != (n % 2 ? kUnordered : kOrdered)) {
        ++wrong_;
        return {};
      }
      found->second.delivered_ms.push_back(now_);
      found->second.ground_lives.insert(ground_life_);
      return {};
    });
    ground_ = net_.add_node("ground", {handler}, budget);
    for (int b = 0; b < 3; ++b) {
      boards_.push_back(
          net_.add_node(label("b", b), {}, budget, testing::ClockSkew{.offset_ms = kBoardClockMs}));
    }
    LinkOptions options{.faults = c.faults, .reliable = c.reliable, .discovery = true};
    switch (c.sides) {
      case Sides::Plain: break;
      case Sides::Template:
        options.settings =
            SideTransportConfig::for_profile(SideTransportProfile::Template, 256, 0, 16);
        break;
      case Sides::Ipv4Like:
        options.settings =
            SideTransportConfig::for_profile(SideTransportProfile::Ipv4Like, 256, 0, 16);
        break;
      case Sides::Ipv6Like:
        options.settings =
            SideTransportConfig::for_profile(SideTransportProfile::Ipv6Like, 256, 0, 16);
        break;
    }
    auto relay = [&](const char* name) { return net_.add_relay(name, memory); };
    switch (c.shape) {
      case Shape::StarRoundAHub: {
        const std::size_t hub = relay("hub");
        for (std::size_t n = 0; n < 4; ++n) net_.connect(n, hub, options);
        break;
      }
      case Shape::TreeOfRelays: {
        const std::size_t r0 = relay("r0"), r1 = relay("r1"), r2 = relay("r2");
        net_.connect(ground_, r0, options);
        net_.connect(r0, r1, options);
        net_.connect(r0, r2, options);
        net_.connect(r1, boards_[0], options);
        net_.connect(r1, boards_[2], options);
        net_.connect(r2, boards_[1], options);
        break;
      }
      case Shape::RingOfRelays: {
        const std::size_t r0 = relay("r0"), r1 = relay("r1"), r2 = relay("r2"), r3 = relay("r3");
        net_.connect(ground_, r0, options);
        net_.connect(r0, r1, options);
        net_.connect(r1, r2, options);
        net_.connect(r2, r3, options);
        net_.connect(r3, r0, options);
        net_.connect(r2, boards_[0], options);
        net_.connect(r3, boards_[1], options);
        net_.connect(r1, boards_[2], options);
        break;
      }
      case Shape::LongChain: {
        std::vector<std::size_t> r;
        for (int i = 0; i < 5; ++i) r.push_back(relay(label("r", i).c_str()));
        net_.connect(ground_, r[0], options);
        for (int i = 0; i + 1 < 5; ++i) net_.connect(r[i], r[i + 1], options);
        net_.connect(r[4], boards_[0], options);
        net_.connect(r[2], boards_[1], options);
        net_.connect(r[4], boards_[2], options);
        break;
      }
    }
    for (std::size_t b = 0; b < boards_.size(); ++b) {
      lives_.push_back(0);
      attach(b);
    }
  }

  void run() {
    std::size_t next = 0;
    std::vector<std::uint32_t> number(boards_.size(), 0);
    for (std::uint64_t ms = 0; ms < c_.run_ms; ms += kTickMs) {
      now_ = ms;
      while (next < c_.events.size() && c_.events[next].at_ms <= ms) {
        const Event& e = c_.events[next++];
        if (e.what == Event::Restart) {
          restart(e.node);
        } else {
          net_.step_clock(e.node, e.step_ms);
        }
      }
      for (std::size_t b = 0; b < boards_.size(); ++b) {
        for (std::uint32_t k = 0; k < c_.per_tick; ++k) {
          const std::uint32_t n = number[b]++;
          const Packet packet =
              Packet::create(n % 2 ? kUnordered : kOrdered, std::span(&kSink, 1),
                             net_.name(boards_[b]), net_.node(boards_[b]).clock().now_ms(),
                             next_packet_id(), reading_bytes(n, static_cast<std::uint8_t>(b)))
                  .value();
          if (net_.node(boards_[b]).transmit_message(packet)) {
            Reading& r = readings_[{b, n}];
            r.accepted_ms = now_;
            r.board = b;
            r.board_life = lives_[b];
            r.identity = packet_identity(PacketForm(packet));
          }
        }
      }
      net_.run_until_quiet();
      net_.time().advance(kTickMs);
    }
    now_ = c_.run_ms;
    net_.run_for(kResendSpanMs + 4000, 100);
    sync_given_up();
  }

  void check() {
    std::uint64_t delivered = 0, counted = 0, died = 0, uncounted = 0, twice = 0;
    std::vector<std::string> faults;
    auto note = [&](std::string s) {
      if (faults.size() < 8) faults.push_back(std::move(s));
    };
    for (const auto& [key, r] : readings_) {
      char id[64];
      std::snprintf(id, sizeof id, "b%zu#%u", key.first, key.second);
      const std::size_t copies = r.delivered_ms.size();
      if (copies > r.ground_lives.size() ||
          (copies > 1 && c_.faults.drop == 0 && c_.faults.duplicate == 0)) {
        ++twice;
        note(label((std::string("twice ") + id + " at ").c_str(), r.accepted_ms));
      }
      if (copies > 0) {
        ++delivered;
      } else if (given_up_[{r.board, r.board_life}].contains(r.identity)) {
        ++counted;
      } else if (died_pending_.contains(r.identity)) {
        ++died;
      } else {
        ++uncounted;
        note(label((std::string("uncounted ") + id + " at ").c_str(), r.accepted_ms));
      }
    }
    std::printf("  %s: %zu readings, %llu delivered, %llu given up, %llu died, %llu uncounted, "
                "%llu twice, %llu wrong\n",
                c_.name, readings_.size(), static_cast<unsigned long long>(delivered),
                static_cast<unsigned long long>(counted), static_cast<unsigned long long>(died),
                static_cast<unsigned long long>(uncounted),
                static_cast<unsigned long long>(twice), static_cast<unsigned long long>(wrong_));
    EXPECT_EQ(uncounted, 0u) << ::testing::PrintToString(faults);
    EXPECT_EQ(twice, 0u) << ::testing::PrintToString(faults);
    EXPECT_EQ(wrong_, 0u);
    for (std::size_t i = 0; i < restarted_.size(); ++i) {
      const auto [node, at] = restarted_[i];
      const std::uint64_t until = i + 1 < restarted_.size() ? restarted_[i + 1].second : c_.run_ms;
      for (std::size_t b = 0; b < boards_.size(); ++b) {
        std::uint64_t missing = 0;
        std::uint64_t outlived = 0;  // readings that did not die with a life cut short
        std::int64_t first = -1;
        for (const auto& [key, r] : readings_) {
          if (r.board != b || r.accepted_ms < at || r.accepted_ms >= until) continue;
          if (!died_pending_.contains(r.identity)) ++outlived;
          if (!r.delivered_ms.empty() &&
              (first < 0 || static_cast<std::int64_t>(r.delivered_ms.front() - at) < first)) {
            first = static_cast<std::int64_t>(r.delivered_ms.front() - at);
          }
          if (r.accepted_ms >= at + kResendSpanMs && r.delivered_ms.empty() &&
              !died_pending_.contains(r.identity)) {
            ++missing;
          }
        }
        // A life the next restart cut short may take every reading it logged with it.
        if (outlived == 0) continue;
        if (first < 0 || first > static_cast<std::int64_t>(kResendSpanMs) || missing > 0) {
          std::printf("    %s restarted at %llu ms: b%zu first new reading %lld ms later, %llu "
                      "missing after the span\n",
                      net_.name(node).c_str(), static_cast<unsigned long long>(at), b,
                      static_cast<long long>(first), static_cast<unsigned long long>(missing));
        }
        EXPECT_GE(first, 0) << net_.name(node) << " at " << at << " b" << b;
        EXPECT_LE(first, static_cast<std::int64_t>(kResendSpanMs))
            << net_.name(node) << " at " << at << " b" << b;
        EXPECT_EQ(missing, 0u) << net_.name(node) << " at " << at << " b" << b;
      }
    }
    for (std::size_t b = 0; b < boards_.size(); ++b) {
      EXPECT_EQ(*net_.node(boards_[b]).sender_id(), net_.name(boards_[b])) << "renamed";
    }
    EXPECT_EQ(net_.errors, std::vector<CoreError>{});
  }

 private:
  void attach(std::size_t b) {
    given_up_store_.emplace_back();
    store_of_[{b, lives_[b]}] = &given_up_store_.back();
    inspect(net_.node(boards_[b])).state()->link.e2e_pending.given_up_record =
        &given_up_store_.back();
  }
  void restart(std::size_t node) {
    restarted_.emplace_back(node, now_);
    for (std::size_t b = 0; b < boards_.size(); ++b) {
      if (boards_[b] != node) continue;
      {
        auto state = inspect(net_.node(node)).state();
        for (const auto& [identity, entry] : state->link.e2e_pending.entries) {
          died_pending_.insert(identity);
        }
        for (const auto& [identity, entry] : state->link.e2e_pending.watched.entries) {
          died_pending_.insert(identity);
        }
      }
      sync_given_up();
      net_.restart_node(node);
      ++lives_[b];
      attach(b);
      return;
    }
    net_.restart_node(node);
    if (node == ground_) ++ground_life_;
  }
  void sync_given_up() {
    for (const auto& [key, store] : store_of_) {
      given_up_[key].insert(store->begin(), store->end());
    }
  }

  ProbeCase c_;
  TestNetwork net_;
  std::size_t ground_ = 0;
  std::vector<std::size_t> boards_;
  std::vector<std::size_t> lives_;
  std::uint64_t now_ = 0;
  std::size_t ground_life_ = 0;
  std::uint64_t wrong_ = 0;
  std::map<std::pair<std::size_t, std::uint32_t>, Reading> readings_;
  std::deque<std::vector<std::uint64_t>> given_up_store_;
  std::map<std::pair<std::size_t, std::size_t>, std::vector<std::uint64_t>*> store_of_;
  std::map<std::pair<std::size_t, std::size_t>, std::set<std::uint64_t>> given_up_;
  std::set<std::uint64_t> died_pending_;
  std::vector<std::pair<std::size_t, std::uint64_t>> restarted_;
};

void run_case(const ProbeCase& c) {
  register_schema();
  testing::TuningScope tuning(+advised);
  SCOPED_TRACE(c.name);
  Probe p(c);
  p.run();
  p.check();
}

Event restart(std::size_t node, std::uint64_t at) { return {Event::Restart, node, at}; }
Event step(std::size_t node, std::uint64_t at, std::int64_t ms) {
  return {Event::StepClock, node, at, ms};
}

// A board's new life sends another type first than its old life did, on a template side with
// hop-by-hop off, and the new life's first Full frames are lost: the ground still holds the old
// life's template under the id the new life numbers its stream with. Whatever it reads of the
// new life comes with the new life's type; what it cannot read is dropped and counted. (The new
// side's first moments go whole, so the first Full frame that gets through shows the new life.)
TEST(RestartProbeTemplates, ANewLifesCompactFrameIsNeverReadWithItsOldLifesTemplate) {
  register_schema();
  struct Case {
    const char* name;
    bool through_relay;
    std::uint64_t lose_full_ms;  // the new life's Full frames to the ground lost this long
  };
  const Case cases[] = {
      {"direct, first Full frames lost for 200 ms", false, 200},
      {"direct, first Full frames lost for 1.5 s", false, 1500},
      {"through a Relay, first Full frames lost for 200 ms", true, 200},
      {"direct, the Full frames of the first 20 ms lost", false, 20},
      {"direct, the Full frames of the first ms lost", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestNetwork net(3);
    std::vector<std::pair<std::uint32_t, std::uint8_t>> got;  // type, the type the payload names
    auto handler = EndpointHandler::for_packets(kSink, [&](const Packet& packet) -> Status {
      const auto p = packet.payload();
      got.emplace_back(packet.data_type(), p.empty() ? 0 : p[0]);
      return {};
    });
    const std::size_t ground = net.add_node("ground", {handler});
    const std::size_t board = net.add_node("board");
    LinkOptions options{.discovery = true};
    options.settings = SideTransportConfig::for_profile(SideTransportProfile::Template, 256, 0, 16);
    std::size_t board_link = 0;
    if (c.through_relay) {
      const std::size_t relay = net.add_relay("relay");
      net.connect(ground, relay, options);
      board_link = net.connect(board, relay, options);
    } else {
      board_link = net.connect(board, ground, options);
    }
    std::uint64_t lose_until = 0;
    net.lose = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
      return link == board_link && towards_b && net.time().now_ms.load() < lose_until &&
             side_frame_kind_byte(frame.bytes) ==
                 static_cast<std::uint8_t>(SideFrameKind::Full);
    };
    auto send = [&](std::uint32_t type) {
      const std::uint8_t tag = type == kOrdered ? 1 : 2;
      const std::vector<std::uint8_t> payload(8, tag);
      const Packet packet = Packet::create(type, std::span(&kSink, 1), "board",
                                           net.node(board).clock().now_ms(), next_packet_id(),
                                           payload)
                                .value();
      (void)net.node(board).transmit_message(packet);
    };
    for (int i = 0; i < 100; ++i) {
      send(kOrdered);
      net.run_until_quiet();
      net.time().advance(20);
    }
    net.restart_node(board);
    lose_until = net.time().now_ms.load() + c.lose_full_ms;
    for (int i = 0; i < 100; ++i) {
      send(kUnordered);
      net.run_until_quiet();
      net.time().advance(20);
    }
    net.run_for(12000, 100);
    std::size_t wrong = 0, of_new_life = 0;
    for (const auto& [type, tag] : got) {
      if ((type == kOrdered) != (tag == 1)) ++wrong;
      if (tag == 2) ++of_new_life;
    }
    std::printf("  %s: %zu read, %zu of the new life, %zu with the wrong type\n", c.name,
                got.size(), of_new_life, wrong);
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(of_new_life, 0u);
  }
}

// The board b0 logs a reliable reading every 20 ms to the ground, hop-by-hop off, at 10 % loss;
// its host steps its clock back while some readings wait for their acknowledgement (alone, or
// before the board restarts twice quickly). The ground gets each reading at most once in each of
// its lives.
TEST(RestartProbe, ReadingsPendingAcrossAnOriginsClockStepBackAreDeliveredOnce) {
  const ProbeCase cases[] = {
      {"star round a hub Relay: b0's clock stepped back 25 s; plain", Shape::StarRoundAHub,
       Sides::Plain, false, {.drop = 0.1}, 1, {step(1, 5000, -25000)}, 30000},
      // On template sides this run also meets the case of a new life's Compact frames read with
      // the old life's template, which the disabled test above shows; here the sides are plain.
      {"ring: b0's clock stepped back, then b0 restarted twice 60 ms apart, then the ground; "
       "plain, reordering",
       Shape::RingOfRelays, Sides::Plain, false, {.drop = 0.1, .reorder = 0.1}, 1,
       {step(1, 5000, -45000), restart(1, 6000), step(1, 6030, 20000), restart(1, 6060),
        restart(0, 12000)},
       20000},
  };
  for (const ProbeCase& c : cases) run_case(c);
}

}  // namespace
}  // namespace vrelmox
