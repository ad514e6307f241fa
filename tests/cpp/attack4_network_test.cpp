// Tests from outside, as a deployment meets two changes: the end-to-end pass clock counting a
// move of the node's time longer than a clock step whole (host clocks that read 0 for a while at
// the origin, a forwarder or the receiver; hosts that stop calling for seconds), and a node
// restarting its announce schedule when a neighbour begins a new life (crash-looping Routers on a
// hub, Routers joining in turn, rings, trees and chains of Relays restarting on lossy framed
// sides). Every reading is delivered at most once per life of the ground, or counted; the idle
// network sends no more than twice what its untouched twin sends.
#include <gtest/gtest.h>


#include <algorithm>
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
#include "queue/packet_paths.hpp"
#include "support/network_names.hpp"
#include "support/node_access.hpp"
#include "support/restart_harness.hpp"
#include "support/result_printers.hpp"
#include "support/test_network.hpp"
#include "support/tuning_scope.hpp"

namespace vrelmox {
namespace {

using testing::inspect;
using testing::LinkFaults;
using testing::LinkOptions;
using testing::TestNetwork;

constexpr std::uint32_t kSink = 153;
constexpr std::uint32_t kOrdered = 693;
constexpr std::uint64_t kTickMs = 10;
constexpr std::uint64_t kResendSpanMs = 41 * 200;
// The network's clock starts a day in, as a host's clock reads: a clock set back a minute then
// reads a minute earlier, where one that started near 0 would read 0 (a failed clock) instead.
constexpr std::uint64_t kNetworkStartMs = 86'400'000;

void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.endpoint_exists(kSink)) return;
  ASSERT_TRUE(registry.register_endpoint(kSink, "ATTACK4_SINK", "", false));
  const std::uint32_t endpoints[] = {kSink};
  ASSERT_TRUE(registry.register_data_type(
      kOrdered, "ATTACK4_ORDERED", "", WireShape::make_dynamic(ElementKind::UInt8), endpoints,
      ReliableMode::Ordered, 30, E2eEncryptionPolicy::PreferOff));
}

void advised(RuntimeTuningConfig& t) {
  t.reliable_max_retries = 40;
  t.reliable_max_end_to_end_pending = 2048;
  t.reliable_max_return_routes = 2048;
}

std::vector<std::uint8_t> number_bytes(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n >> 16)};
}
std::uint32_t number_of(std::span<const std::uint8_t> p) {
  return p.size() == 3 ? p[0] | p[1] << 8 | p[2] << 16 : 0;
}

enum class Framing { Plain, Template, Ipv4Like48 };

struct NodeSpec {
  const char* name;
  bool relay;
};

struct Step {
  std::size_t node;
  std::uint64_t at_ms;
  std::int64_t ms;       // the step (negative: back)
  std::uint64_t for_ms;  // put right this much later (0: for good)
  bool reads_zero = false;  // instead of a step, the clock reads 0 for `for_ms`, then right again
  bool pause = false;       // instead of a step, the host calls the node not at all for `for_ms`
};

struct AttackCase {
  const char* name;
  std::vector<NodeSpec> nodes;  // node 0 is the ground, node 1 the board
  std::vector<std::pair<std::size_t, std::size_t>> links;
  bool reliable;
  Framing framing;
  LinkFaults faults;
  std::uint32_t per_second;
  std::vector<std::pair<std::size_t, std::uint64_t>> restarts;  // node, at
  std::vector<Step> steps;
  std::uint64_t late_ms;  // the ground's links carry nothing this long
  std::uint64_t run_ms;
  std::uint64_t seed = 17;
  std::uint64_t idle_after_ms = 0;  // more time before the idle window
  bool advised_budgets = true;      // 4 MiB queue budgets (false: the defaults)
};

struct Reading {
  std::uint64_t accepted_ms = 0;
  std::size_t board_life = 0;
  std::uint64_t identity = 0;
  std::vector<std::uint64_t> delivered_ms;
  std::vector<std::size_t> ground_lives;
};

class Attack {
 public:
  explicit Attack(const AttackCase& c)
      : c_(c), net_(c.seed, kNetworkStartMs), start_ms_(net_.time().now_ms.load()) {
    const bool big = c.advised_budgets;
    auto budget = [big](RouterConfig& config) {
      if (big) config.max_queue_budget = 4u << 20;
    };
    const MemoryConfig memory = big ? MemoryConfig{.max_queue_budget = 4u << 20} : MemoryConfig{};
    auto handler = EndpointHandler::for_packets(kSink, [this](const Packet& packet) -> Status {
      auto found = readings_.find(number_of(packet.payload()));
      if (found != readings_.end()) {
        found->second.delivered_ms.push_back(net_.time().now_ms.load() - start_ms_);
        found->second.ground_lives.push_back(ground_life_);
      }
      return {};
    });
    for (std::size_t i = 0; i < c.nodes.size(); ++i) {
      if (c.nodes[i].relay) {
        net_.add_relay(c.nodes[i].name, memory);
      } else if (i == 0) {
        net_.add_node(c.nodes[i].name, {handler}, budget);
      } else {
        net_.add_node(c.nodes[i].name, {}, budget);
      }
    }
    LinkOptions options{.faults = c.faults, .reliable = c.reliable, .discovery = true};
    if (c.framing == Framing::Template) {
      options.settings =
          SideTransportConfig::for_profile(SideTransportProfile::Template, 1200, 0, 64);
    } else if (c.framing == Framing::Ipv4Like48) {
      options.settings =
          SideTransportConfig::for_profile(SideTransportProfile::Ipv4Like, 48, 0, 64);
    }
    for (const auto& [a, b] : c.links) net_.connect(a, b, options);
    net_.lose = [this](std::size_t link, bool, const testing::LinkFrame&) {
      const auto& l = net_.link(link);
      if (now_ < c_.late_ms && (l.a.node == 0 || l.b.node == 0)) return true;
      return false;
    };
    net_.tap = [this](std::size_t link, bool towards_b, const testing::LinkFrame&) {
      if (counting_idle_) {
        ++idle_frames_;
        ++idle_by_link_[{link, towards_b}];
      }
    };
    attach_board();
  }

  void run() {
    std::size_t next = 0, next_step = 0;
    std::vector<std::pair<std::uint64_t, Step>> put_right;
    std::uint32_t number = 1;
    double owed = 0;
    for (std::uint64_t ms = 0; ms < c_.run_ms; ms += kTickMs) {
      now_ = ms;
      while (next < c_.restarts.size() && c_.restarts[next].second == ms) {
        restart(c_.restarts[next++].first);
      }
      while (next_step < c_.steps.size() && c_.steps[next_step].at_ms == ms) {
        const Step& s = c_.steps[next_step++];
        if (s.reads_zero) {
          net_.glitch_clock_for(s.node, 0, s.for_ms);
          continue;
        }
        if (s.pause) {
          net_.pause_node(s.node, true);
          resume_.push_back({ms + s.for_ms, s.node});
          continue;
        }
        net_.step_clock(s.node, s.ms);
        if (s.node == 1) board_step_ += s.ms;
        if (s.for_ms) put_right.push_back({ms + s.for_ms, s});
      }
      for (auto it = put_right.begin(); it != put_right.end();) {
        if (it->first == ms) {
          net_.step_clock(it->second.node, -it->second.ms);
          if (it->second.node == 1) board_step_ -= it->second.ms;
          it = put_right.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = resume_.begin(); it != resume_.end();) {
        if (it->first == ms) {
          net_.pause_node(it->second, false);
          it = resume_.erase(it);
        } else {
          ++it;
        }
      }
      owed += c_.per_second * kTickMs / 1000.0;
      // A stalled board's host logs nothing while it stalls.
      while (owed >= 1 && net_.paused(1)) owed -= 1;
      while (owed >= 1) {
        owed -= 1;
        const Packet packet =
            Packet::create(kOrdered, std::span(&kSink, 1), "board",
                           static_cast<std::uint64_t>(
                               static_cast<std::int64_t>(net_.time().now_ms.load()) + board_step_),
                           next_packet_id(), number_bytes(number))
                .value();
        if (net_.node(1).transmit_message(packet)) {
          Reading& r = readings_[number++];
          r.accepted_ms = now_;
          r.board_life = board_life_;
          r.identity = packet_identity(PacketForm(packet));
        } else {
          ++refused_;
        }
      }
      net_.run_until_quiet();
      net_.time().advance(kTickMs);
    }
    now_ = c_.run_ms;
    net_.run_for(2 * kResendSpanMs + 4000, 100);
    sync_given_up();
    for (const auto& [identity, entry] :
         inspect(net_.node(1)).state()->link.e2e_pending.entries) {
      still_pending_.insert(identity);
    }
    forgotten_ += net_.node(0).export_runtime_stats().reliable.delivered_ids_forgotten;
    if (c_.idle_after_ms) {
      net_.run_for(c_.idle_after_ms, 100);
      sync_given_up();  // what was given up meanwhile
    }
    counting_idle_ = true;
    net_.run_for(10000, 100);
    counting_idle_ = false;
  }

  std::uint64_t idle_per_s() const { return idle_frames_ / 10; }

  // `twin_idle`: what the same network idles at when it carried nothing, met no restart and no
  // clock step.
  void check(std::uint64_t twin_idle) {
    std::uint64_t delivered = 0, counted = 0, died = 0, uncounted = 0, twice = 0,
                  uncounted_late = 0, uncounted_pending = 0;
    std::uint64_t first_uncounted = ~std::uint64_t{0}, last_uncounted = 0;
    std::vector<std::string> faults;
    for (const auto& [number, r] : readings_) {
      std::set<std::size_t> lives(r.ground_lives.begin(), r.ground_lives.end());
      if (r.delivered_ms.size() > lives.size()) {
        ++twice;
        if (faults.size() < 8) {
          faults.push_back("twice " + std::to_string(number) + " at " +
                           std::to_string(r.delivered_ms[0]) + "," +
                           std::to_string(r.delivered_ms[1]));
        }
      }
      if (!r.delivered_ms.empty()) {
        ++delivered;
      } else if (given_up_[r.board_life].contains(r.identity)) {
        ++counted;
      } else if (died_pending_.contains(r.identity)) {
        ++died;
      } else if (c_.late_ms && r.accepted_ms < c_.late_ms + 6000) {
        ++uncounted_late;  // sent before the board could have seen the late ground
      } else {
        ++uncounted;
        if (still_pending_.contains(r.identity)) ++uncounted_pending;
        first_uncounted = std::min(first_uncounted, r.accepted_ms);
        last_uncounted = std::max(last_uncounted, r.accepted_ms);
        if (faults.size() < 8) {
          faults.push_back("uncounted " + std::to_string(number) + " at " +
                           std::to_string(r.accepted_ms));
        }
      }
    }
    const std::uint64_t idle_per_s = this->idle_per_s();
    std::printf("  %s: %zu readings (%llu refused), %llu delivered, %llu given up, %llu died, "
                "%llu uncounted (+%llu before the late sink showed), %llu twice, ground "
                "forgot %llu early; idle %llu frames/s on %zu links (%llu untouched)\n",
                c_.name, readings_.size(), static_cast<unsigned long long>(refused_),
                static_cast<unsigned long long>(delivered),
                static_cast<unsigned long long>(counted), static_cast<unsigned long long>(died),
                static_cast<unsigned long long>(uncounted),
                static_cast<unsigned long long>(uncounted_late),
                static_cast<unsigned long long>(twice),
                static_cast<unsigned long long>(forgotten_),
                static_cast<unsigned long long>(idle_per_s), net_.link_count(),
                static_cast<unsigned long long>(twin_idle));
    for (const std::string& f : faults) std::printf("    %s\n", f.c_str());
    if (uncounted) {
      std::printf("    uncounted accepted %llu..%llu ms, %llu still pending at the board\n",
                  static_cast<unsigned long long>(first_uncounted),
                  static_cast<unsigned long long>(last_uncounted),
                  static_cast<unsigned long long>(uncounted_pending));
    }
    if (idle_per_s > 2 * twin_idle + net_.link_count()) {
      std::string line = "    idle frames by sender -> receiver:";
      for (const auto& [key, count] : idle_by_link_) {
        const auto& l = net_.link(key.first);
        const std::size_t from = key.second ? l.a.node : l.b.node;
        const std::size_t to = key.second ? l.b.node : l.a.node;
        line += " " + net_.name(from) + "->" + net_.name(to) + " " + std::to_string(count);
      }
      std::printf("%s\n", line.c_str());
    }
    EXPECT_EQ(uncounted, 0u) << ::testing::PrintToString(faults);
    if (forgotten_ == 0) {
      EXPECT_EQ(twice, 0u) << ::testing::PrintToString(faults);
    }
    // Once idle, no more than twice what the untouched network sends, plus a frame a second on
    // each link.
    EXPECT_LE(idle_per_s, 2 * twin_idle + net_.link_count()) << "idle traffic";
    std::size_t shown = 0;
    for (const CoreError& e : net_.errors) {
      if (shown++ < 4) std::printf("    error: %s\n", ::testing::PrintToString(e).c_str());
    }
    if (c_.faults.corrupt == 0) {
      EXPECT_EQ(net_.errors.size(), 0u);
    }
  }

 private:
  void attach_board() {
    given_up_store_.emplace_back();
    inspect(net_.node(1)).state()->link.e2e_pending.given_up_record = &given_up_store_.back();
  }
  void restart(std::size_t node) {
    if (node == 1) {
      for (const auto& [identity, entry] :
           inspect(net_.node(1)).state()->link.e2e_pending.entries) {
        died_pending_.insert(identity);
      }
      sync_given_up();
      net_.restart_node(1);
      ++board_life_;
      attach_board();
      return;
    }
    if (node == 0) {
      forgotten_ += net_.node(0).export_runtime_stats().reliable.delivered_ids_forgotten;
    }
    net_.restart_node(node);
    if (node == 0) ++ground_life_;
  }
  void sync_given_up() {
    for (std::size_t life = 0; life < given_up_store_.size(); ++life) {
      given_up_[life].insert(given_up_store_[life].begin(), given_up_store_[life].end());
    }
  }

  AttackCase c_;
  TestNetwork net_;
  std::uint64_t start_ms_ = 0;  // the network's time at the start: readings count from it
  std::uint64_t now_ = 0;
  std::int64_t board_step_ = 0;  // the board stamps its packets with its own clock
  std::size_t board_life_ = 0, ground_life_ = 0;
  std::uint64_t refused_ = 0, forgotten_ = 0, idle_frames_ = 0;
  bool counting_idle_ = false;
  std::map<std::uint32_t, Reading> readings_;
  std::map<std::pair<std::size_t, bool>, std::uint64_t> idle_by_link_;
  std::deque<std::vector<std::uint64_t>> given_up_store_;
  std::map<std::size_t, std::set<std::uint64_t>> given_up_;
  std::set<std::uint64_t> died_pending_;
  std::set<std::uint64_t> still_pending_;  // at the board once the network drained
  std::vector<std::pair<std::uint64_t, std::size_t>> resume_;  // at, node
};

void defaults(RuntimeTuningConfig&) {}

void run_case(const AttackCase& c, bool advised_settings = true) {
  register_schema();
  testing::TuningScope tuning(advised_settings ? +advised : +defaults);
  SCOPED_TRACE(c.name);
  AttackCase untouched = c;
  untouched.per_second = 0;
  untouched.restarts.clear();
  untouched.steps.clear();
  untouched.late_ms = 0;
  Attack twin(untouched);
  twin.run();
  Attack a(c);
  a.run();
  a.check(twin.idle_per_s());
}

constexpr LinkFaults kFive{.drop = 0.05, .duplicate = 0.05, .reorder = 0.05, .corrupt = 0.05};
constexpr LinkFaults kTen{.drop = 0.1, .duplicate = 0.1, .reorder = 0.1, .corrupt = 0.1};

// ground(0) board(1): a mixed tree, backbone Relay b0 with Relay r1 (ground behind Router g1)
// and Router r2 (board).
std::vector<NodeSpec> tree_nodes() {
  return {{"ground", false}, {"board", false}, {"b0", true},
          {"r1", true},      {"r2", false},    {"g1", false}};
}
std::vector<std::pair<std::size_t, std::size_t>> tree_links() {
  return {{2, 3}, {2, 4}, {3, 5}, {5, 0}, {4, 1}};
}
constexpr std::size_t kForwardingRouter = 4;  // r2, beside the board
constexpr std::size_t kRelay = 3;             // r1

Step zero(std::size_t node, std::uint64_t at, std::uint64_t for_ms) {
  return {node, at, 0, for_ms, true};
}
Step stall(std::size_t node, std::uint64_t at, std::uint64_t for_ms) {
  return {node, at, 0, for_ms, false, true};
}

// A host clock that reads 0 for 3 s, 10 s or 60 s, then right again, at the origin, at a
// forwarding Router, at a Relay and at the receiver, on links losing 5 % and 10 %.
TEST(Attack4NetworkTest, ClocksReadingZeroForAWhile) {
  struct Z {
    std::size_t node;
    std::uint64_t for_ms;
  };
  for (const Z z : {Z{1, 3000}, Z{1, 10000}, Z{1, 60000}, Z{kForwardingRouter, 3000},
                    Z{kForwardingRouter, 10000}, Z{kForwardingRouter, 60000}, Z{kRelay, 10000},
                    Z{0, 3000}, Z{0, 10000}, Z{0, 60000}}) {
    const std::string name = "tree, node " + std::to_string(z.node) + " reads 0 for " +
                             std::to_string(z.for_ms) + " ms";
    for (const Framing framing : {Framing::Plain, Framing::Ipv4Like48}) {
      AttackCase c{name.c_str(), tree_nodes(), tree_links(), framing == Framing::Plain, framing,
                   framing == Framing::Plain ? kFive : kTen, 50, {}, {zero(z.node, 4000, z.for_ms)},
                   0, 4000 + z.for_ms + 6000};
      run_case(c);
    }
  }
}

// A host that does not call its node for 3 to 20 s: the origin, the receiver, a forwarder.
TEST(Attack4NetworkTest, HostsThatStopCallingForAWhile) {
  struct P {
    std::size_t node;
    std::uint64_t for_ms;
  };
  for (const P p : {P{1, 3000}, P{1, 8000}, P{1, 20000}, P{0, 3000}, P{0, 8000}, P{0, 20000},
                    P{kForwardingRouter, 5000}, P{kRelay, 12000}}) {
    const std::string name = "tree, node " + std::to_string(p.node) + " stalls " +
                             std::to_string(p.for_ms) + " ms";
    for (const Framing framing : {Framing::Plain, Framing::Ipv4Like48}) {
      AttackCase c{name.c_str(), tree_nodes(), tree_links(), framing == Framing::Plain, framing,
                   framing == Framing::Plain ? kFive : kTen, 50, {}, {stall(p.node, 4000, p.for_ms)},
                   0, 4000 + p.for_ms + 6000};
      run_case(c);
    }
  }
}

// Clocks set back and forward by 3 s to 90 s and put right 1 to 30 s later, at the origin, the
// forwarder and the receiver, with the advised settings and with the defaults.
TEST(Attack4NetworkTest, ClocksSetAndPutRight) {
  const std::vector<Step> patterns[] = {
      {{1, 3000, 3000, 1000}, {1, 8000, -3000, 1000}},
      {{1, 3000, 90000, 5000}},
      {{1, 3000, -90000, 30000}},
      {{1, 3000, 30000, 0}},
      {{kForwardingRouter, 3000, 60000, 4000}, {0, 9000, -60000, 4000}},
      {{0, 3000, 60000, 0}},
      {{0, 3000, 10000, 2000}, {1, 6000, 10000, 2000}},
  };
  int i = 0;
  for (const auto& steps : patterns) {
    for (const bool advised_settings : {true, false}) {
      const std::string name = "tree, clock pattern " + std::to_string(i) +
                               (advised_settings ? ", advised" : ", defaults");
      AttackCase c{name.c_str(), tree_nodes(), tree_links(), true, Framing::Plain, kFive, 50,
                   {}, steps, 0, 40000};
      c.advised_budgets = advised_settings;
      run_case(c, advised_settings);
    }
    ++i;
  }
}

// The defaults (no advised settings), zero clocks and stalls at the origin and receiver.
TEST(Attack4NetworkTest, DefaultsWithZeroClocksAndStalls) {
  const std::vector<Step> patterns[] = {
      {zero(1, 4000, 10000)}, {zero(0, 4000, 10000)}, {stall(1, 4000, 8000)},
      {stall(0, 4000, 8000)}, {zero(1, 4000, 3000), stall(0, 9000, 5000)},
  };
  int i = 0;
  for (const auto& steps : patterns) {
    const std::string name = "tree, defaults, pattern " + std::to_string(i++);
    AttackCase c{name.c_str(), tree_nodes(), tree_links(), true, Framing::Plain, kFive, 50, {},
                 steps, 0, 24000};
    c.advised_budgets = false;
    run_case(c, false);
  }
}

// Gaps just under a clock step, again and again (a clock reading 0 for 1.9 s every 2.5 s, a host
// that does not call for 1.9 s every 2.3 s) at `node`, through 28 s of readings.
struct RepeatedGap {
  std::size_t node;
  bool pause;
  std::uint64_t every_ms;
  std::uint64_t seed = 17;
};

void repeated_gaps(const RepeatedGap r) {
  std::vector<Step> steps;
  for (std::uint64_t at = 2000; at < 30000; at += r.every_ms) {
    steps.push_back(r.pause ? stall(r.node, at, 1900) : zero(r.node, at, 1900));
  }
  const std::string name = "tree, node " + std::to_string(r.node) +
                           (r.pause ? " stalls" : " reads 0") + " 1.9 s every " +
                           std::to_string(r.every_ms) + " ms";
  for (const Framing framing : {Framing::Plain, Framing::Ipv4Like48}) {
    AttackCase c{name.c_str(), tree_nodes(), tree_links(), framing == Framing::Plain, framing,
                 framing == Framing::Plain ? kFive : kTen, 50, {}, steps, 0, 34000, r.seed};
    run_case(c);
  }
}

// At the receiver and at a forwarder: every reading once or counted.
TEST(Attack4NetworkTest, RepeatedGapsJustUnderAClockStepAtTheReceiverOrAForwarder) {
  for (const RepeatedGap r : {RepeatedGap{0, false, 2500}, RepeatedGap{0, true, 2300},
                              RepeatedGap{kForwardingRouter, false, 2500}}) {
    repeated_gaps(r);
  }
}

// FAULT: at the origin, each gap of 1.9 s counts one retransmit period on its pass clock, so the
// clock falls behind the receivers' (about 0.8 s counted per 2.5 s passed) and the origin sends
// copies long after the receivers forgot the reading. Observed on the 48-byte sides losing 10 %
// (no hop-by-hop), the ground forgetting nothing early: clock reading 0 for 1.9 s every 2.5 s, 48
// of 1700 readings delivered twice (e.g. #42 at 830 ms and again at 24100 ms); host stalling
// 1.9 s every 2.3 s, 13 of 465 twice (#12 at 430 ms and 32700 ms). The plain hop-by-hop sides:
// none. Counting every gap whole mends it (none twice over seeds 17 to 24) but ages packets by a
// leap of the host clock of up to 2 s that the node takes at once (soak seed 1121: a sink shown
// just before the lifetime the network's time gives misses 61 packets uncounted); telling the two
// apart needs the time the clock's witness saw pass between the scans. Seed 18 for the stalled
// case: on seed 17 its framed run idles one frame a second above the bound whatever the clock
// counts (idle levels on those sides run 15 to 68 frames a second over seeds 17 to 24).
TEST(Attack4NetworkTest, DISABLED_RepeatedGapsJustUnderAClockStepAtTheOriginSendNoLateCopy) {
  repeated_gaps({1, false, 2500});
  repeated_gaps({1, true, 2300, 18});
}

// ---- Discovery: neighbours' new lives restart the announce schedule ----

struct StormCase {
  const char* name;
  std::size_t relays;  // in a ring (1: a hub)
  std::size_t routers_per_relay;
  Framing framing;
  LinkFaults faults;
  std::vector<std::pair<std::size_t, std::uint64_t>> restarts;  // node index, at
  std::uint64_t join_apart_ms = 0;
  std::uint64_t run_ms = 30000;
};

struct StormResult {
  double during_per_s = 0;    // frames/s over the run
  double hub_per_s = 0;       // of which the Relays sent
  double idle_per_s = 0;      // frames/s in 10 s, 30 s after the run
  std::size_t missing = 0;    // nodes not knowing some node at the end
  std::size_t links = 0;
};

StormResult run_storm(const StormCase& c, bool untouched) {
  TestNetwork net(23, kNetworkStartMs);
  LinkOptions options{.faults = c.faults, .discovery = true};
  if (c.framing == Framing::Ipv4Like48) {
    options.settings = SideTransportConfig::for_profile(SideTransportProfile::Ipv4Like, 48, 0, 64);
  } else if (c.framing == Framing::Template) {
    options.settings = SideTransportConfig::for_profile(SideTransportProfile::Template, 1200, 0, 64);
  }
  std::vector<std::size_t> relays;
  for (std::size_t r = 0; r < c.relays; ++r) {
    relays.push_back(net.add_relay("relay" + std::to_string(r)));
    if (r > 0) net.connect(relays[r - 1], relays[r], options);
  }
  if (c.relays > 2) net.connect(relays.back(), relays.front(), options);
  std::uint64_t frames = 0, relay_frames = 0;
  bool counting = false;
  net.tap = [&](std::size_t link, bool towards_b, const testing::LinkFrame&) {
    if (!counting) return;
    ++frames;
    const auto& l = net.link(link);
    if (net.is_relay(towards_b ? l.a.node : l.b.node)) ++relay_frames;
  };
  for (std::size_t r = 0; r < c.relays; ++r) {
    for (std::size_t i = 0; i < c.routers_per_relay; ++i) {
      if (c.join_apart_ms && !untouched) net.run_for(c.join_apart_ms, 50);
      const std::size_t n = net.add_node("n" + std::to_string(r) + "_" + std::to_string(i));
      net.connect(relays[r], n, options);
    }
  }
  if (c.join_apart_ms && untouched) {
    net.run_for(c.join_apart_ms * c.relays * c.routers_per_relay, 50);
  }
  counting = true;
  std::size_t next = 0;
  for (std::uint64_t ms = 0; ms < c.run_ms; ms += 50) {
    while (!untouched && next < c.restarts.size() && c.restarts[next].second == ms) {
      net.restart_node(c.restarts[next++].first);
    }
    net.run_until_quiet();
    net.time().advance(50);
  }
  counting = false;
  StormResult result;
  result.links = net.link_count();
  result.during_per_s = frames * 1000.0 / c.run_ms;
  result.hub_per_s = relay_frames * 1000.0 / c.run_ms;
  net.run_for(30000, 100);
  frames = 0;
  counting = true;
  net.run_for(10000, 100);
  counting = false;
  result.idle_per_s = frames / 10.0;
  std::set<std::string> everyone;
  for (std::size_t i = 0; i < net.node_count(); ++i) everyone.insert(net.name(i));
  for (std::size_t i = 0; i < net.node_count(); ++i) {
    std::set<std::string> known = testing::names_known_by(net, i);
    known.insert(net.name(i));
    if (!std::includes(known.begin(), known.end(), everyone.begin(), everyone.end())) {
      ++result.missing;
    }
  }
  return result;
}

void storm(const StormCase& c, double max_ratio_during) {
  SCOPED_TRACE(c.name);
  const StormResult twin = run_storm(c, true);
  const StormResult r = run_storm(c, false);
  std::printf("  %s: during %.1f frames/s (relays %.1f), twin %.1f (relays %.1f); idle after "
              "%.1f, twin %.1f; %zu nodes missing someone (twin %zu), %zu links\n",
              c.name, r.during_per_s, r.hub_per_s, twin.during_per_s, twin.hub_per_s,
              r.idle_per_s, twin.idle_per_s, r.missing, twin.missing, r.links);
  if (c.faults.drop == 0) {
    EXPECT_EQ(r.missing, 0u);
  }
  EXPECT_LE(r.idle_per_s, 2 * twin.idle_per_s + r.links) << "idle traffic after";
  EXPECT_LE(r.during_per_s, max_ratio_during * twin.during_per_s)
      << "traffic during the restarts";
}

// All eight Routers on a hub restart in turn 500 ms apart, three rounds; all crash-loop in turn
// (each restarts every 5.2 s); 24 join 200 ms apart. The traffic meanwhile is the restarts' own
// (within 5 times the untouched twin's), and the network falls back to its twin's idle traffic.
TEST(Attack4NetworkTest, HubWithRoutersRestartingInTurn) {
  std::vector<std::pair<std::size_t, std::uint64_t>> turns, all_loop;
  for (std::uint64_t round = 0, at = 1000; round < 3; ++round) {
    for (std::size_t n = 1; n <= 8; ++n, at += 500) turns.push_back({n, at});
  }
  for (std::uint64_t at = 1000, n = 1; at < 26000; at += 650, n = n % 8 + 1) {
    all_loop.push_back({n, at});
  }
  for (const Framing framing : {Framing::Plain, Framing::Ipv4Like48}) {
    const LinkFaults faults = framing == Framing::Plain ? LinkFaults{} : kTen;
    storm({"hub of 8, restarts in turn", 1, 8, framing, faults, turns}, 5);
    storm({"hub of 8, all crash-loop in turn every 5.2 s", 1, 8, framing, faults, all_loop}, 7);
    storm({"hub of 24 joined 200 ms apart", 1, 24, framing, faults, {}, 200}, 2);
  }
}

// One Router of thirty on a hub crash-loops (restarts every 700 ms for 20 s). Its restarts are
// its own side's business, yet every new life it shows (answered once per 5 s) restarts the
// hub's announce schedule on all thirty sides. Observed, plain sides: 1774 frames/s meanwhile
// (the hub 1716), against 742 for the untouched twin and 880 with the schedule left alone on new
// lives; 48-byte frames at 10 %: 2780 against 1343 (twin) and 1475. Hub of 8: 168 against 57
// (twin) and 99.
TEST(Attack4NetworkTest, DISABLED_OneCrashLoopingRouterDoesNotDoubleTheHubsTraffic) {
  std::vector<std::pair<std::size_t, std::uint64_t>> loop;
  for (std::uint64_t at = 1000; at < 21000; at += 700) loop.push_back({1, at / 50 * 50});
  for (const Framing framing : {Framing::Plain, Framing::Ipv4Like48}) {
    const LinkFaults faults = framing == Framing::Plain ? LinkFaults{} : kTen;
    storm({"hub of 30, one crash-loops", 1, 30, framing, faults, loop}, 1.5);
    storm({"hub of 8, one crash-loops", 1, 8, framing, faults, loop}, 2);
  }
}

// A ring of four Relays, two Routers on each: a Relay restarts, a Router restarts; the resets
// must not echo round the ring.
TEST(Attack4NetworkTest, RingOfRelaysRestartsDoNotEcho) {
  for (const Framing framing : {Framing::Plain, Framing::Ipv4Like48}) {
    const LinkFaults faults = framing == Framing::Plain ? LinkFaults{} : kTen;
    storm({"ring of 4 relays, relay1 restarts, then a router", 4, 2, framing, faults,
           {{1, 2000}, {6, 9000}, {0, 16000}}},
          4);
  }
}

// ---- A Relay restarting on lossy framed sides, no hop-by-hop: forwards again within the span
// ----

constexpr std::uint32_t kHubSink = 154;
constexpr std::uint32_t kHubOrdered = 694;
constexpr testing::ReadingSchema kReadings{"ATTACK4_RESTART", kHubSink, kHubOrdered};

enum class RelayShape { Tree, Chain, Ring };

void relay_restart(RelayShape shape, std::uint64_t seed, std::uint64_t restart_ms,
                   const char* name) {
  SCOPED_TRACE(name);
  testing::register_reading_schema(kReadings);
  testing::TuningScope tuning(+testing::restart_tuning);
  testing::RestartHarness h({.schema = kReadings,
                             .seed = seed,
                             .queue_budget = 4u << 20,
                             .faults = kTen,
                             .quiet = testing::QuietWindows::AllDied});
  LinkOptions options{.faults = kTen, .discovery = true};
  options.settings = SideTransportConfig::for_profile(SideTransportProfile::Ipv4Like, 48, 0, 64);
  const std::size_t board = h.add_board("board");
  const std::size_t ground = h.add_ground();
  std::vector<std::size_t> relays;
  for (int i = 0; i < 3; ++i) relays.push_back(h.add_relay("rl" + std::to_string(i)));
  std::size_t restarted = relays[1];
  switch (shape) {
    case RelayShape::Tree:  // rl0 backbone; board on rl1, ground on rl2
      h.net().connect(relays[0], relays[1], options);
      h.net().connect(relays[0], relays[2], options);
      h.net().connect(board, relays[1], options);
      h.net().connect(ground, relays[2], options);
      restarted = relays[0];
      break;
    case RelayShape::Chain:  // board - rl0 - rl1 - rl2 - ground
      h.net().connect(board, relays[0], options);
      h.net().connect(relays[0], relays[1], options);
      h.net().connect(relays[1], relays[2], options);
      h.net().connect(relays[2], ground, options);
      break;
    case RelayShape::Ring:  // rl0 rl1 rl2 in a ring; board on rl0, ground on rl1
      h.net().connect(relays[0], relays[1], options);
      h.net().connect(relays[1], relays[2], options);
      h.net().connect(relays[2], relays[0], options);
      h.net().connect(board, relays[0], options);
      h.net().connect(ground, relays[1], options);
      break;
  }
  const testing::RestartEvent events[] = {testing::restart(restarted, restart_ms),
                                          testing::restart(restarted, restart_ms + 17300)};
  h.run(1, events, restart_ms + 17300 + 12000);
  h.check(name);
}

TEST(Attack4NetworkTest, RestartedRelayForwardsAgainWithinTheSpan) {
  relay_restart(RelayShape::Tree, 1, 10000, "tree, backbone restarts, seed 1");
  relay_restart(RelayShape::Tree, 2, 12100, "tree, backbone restarts, seed 2");
  relay_restart(RelayShape::Chain, 3, 10700, "chain, middle relay restarts, seed 3");
  relay_restart(RelayShape::Chain, 4, 13500, "chain, middle relay restarts, seed 4");
  relay_restart(RelayShape::Ring, 5, 11400, "ring, relay rl1 (ground's) restarts, seed 5");
  relay_restart(RelayShape::Ring, 7, 10350, "ring, relay rl1 (ground's) restarts, seed 7");
  relay_restart(RelayShape::Ring, 8, 12450, "ring, relay rl1 (ground's) restarts, seed 8");
  relay_restart(RelayShape::Ring, 9, 13100, "ring, relay rl1 (ground's) restarts, seed 9");
  relay_restart(RelayShape::Ring, 10, 10700, "ring, relay rl1 (ground's) restarts, seed 10");
}

// A ring of three Relays on 48-byte sides losing, duplicating, reordering and corrupting 10 %,
// no hop-by-hop; the ground's Relay restarts twice. Observed: after the first restart the board's
// readings arrive again 2980 ms later, after the second 3400 ms later, and one reading logged
// more than the resend span after the second restart is given up (counted, not lost). With the
// announce schedule left alone on new lives: 2860 ms and 10560 ms, 20 given up after the span.
TEST(Attack4NetworkTest, DISABLED_RestartedRelayInARingForwardsEveryReadingAfterTheSpan) {
  relay_restart(RelayShape::Ring, 6, 14900, "ring, relay rl1 (ground's) restarts, seed 6");
}

}  // namespace
}  // namespace vrelmox
