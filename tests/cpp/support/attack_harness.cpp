/*
 * Runs one attack case against a simulated network and judges what became of every reading the
 * board managed to send. run_case() builds two Attack objects, a quiet twin and the real case, and
 * lets each run() to the end before check() compares them. Within a run, the send loop files each
 * accepted packet in readings_, the sink handler on node 0 adds deliveries to the same entry, and
 * restart() saves what the board's ending life still held. check() then sorts the readings by
 * those records, so it is meaningful only after run() has finished.
 */
#include "support/attack_harness.hpp"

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
#include "support/node_access.hpp"
#include "support/result_printers.hpp"
#include "support/test_network.hpp"
#include "support/tuning_scope.hpp"

namespace vrelmox::testing::attack {

void advised(RuntimeTuningConfig& t) {

  t.reliable_max_retries = 40;
  t.reliable_max_end_to_end_pending = 2048;
  t.reliable_max_return_routes = 2048;
}

// Changes nothing, but gives run_case() a function of the same signature as advised() to choose.
void defaults(RuntimeTuningConfig&) {}

namespace {

constexpr std::uint32_t kSink = 152;
constexpr std::uint32_t kOrdered = 692;
// Restarts, steps and their ends are matched by equality against multiples of this tick, so their
// times must be multiples of 10.
constexpr std::uint64_t kTickMs = 10;
// Comes to 8200 ms, so run() drains for 2 * 8200 + 4000 = 20400 ms after the traffic, whichever
// tuning is in force.
constexpr std::uint64_t kResendSpanMs = 41 * 200;

void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  // The registry is global to the process and every run_case() comes through here, so later calls
  // must stop before registering the same ids again.
  if (registry.endpoint_exists(kSink)) return;
  ASSERT_TRUE(registry.register_endpoint(kSink, "ATTACK_SINK", "", false));
  const std::uint32_t endpoints[] = {kSink};
  ASSERT_TRUE(registry.register_data_type(
      kOrdered, "ATTACK_ORDERED", "", WireShape::make_dynamic(ElementKind::UInt8), endpoints,
      ReliableMode::Ordered, 30, E2eEncryptionPolicy::PreferOff));
}


// Three bytes, low byte first: 70000 becomes 112, 17, 1. Numbers from 2^24 up would lose their
// high bits and be taken for earlier readings.
std::vector<std::uint8_t> number_bytes(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n >> 16)};
}
// The inverse of number_bytes(). A payload of any other size gives 0, which matches no reading
// because run() numbers from 1.
std::uint32_t number_of(std::span<const std::uint8_t> p) {
  return p.size() == 3 ? p[0] | p[1] << 8 | p[2] << 16 : 0;
}





// What is known of one accepted reading. delivered_ms and ground_lives grow together, one entry
// per delivery, so the same index in both describes the same arrival.
struct Reading {
  std::uint64_t accepted_ms = 0;
  std::size_t board_life = 0;
  std::uint64_t identity = 0;
  std::vector<std::uint64_t> delivered_ms;
  std::vector<std::size_t> ground_lives;
};

class Attack {
 public:
  // start_ms_ is read from net_, so net_ must stay declared ahead of it. The handler and the
  // network hooks capture this, so the object must stay where it was built.
  explicit Attack(const AttackCase& c)
      : c_(c), net_(c.seed, kNetworkStartMs), start_ms_(net_.time().now_ms.load()) {
    const bool big = c.advised_budgets;
    auto budget = [big](RouterConfig& config) {
      if (big) config.max_queue_budget = 4u << 20;
    };
    // The same 4 MiB budget in the form the relays take; the other nodes receive it through the
    // budget callback.
    const MemoryConfig memory = big ? MemoryConfig{.max_queue_budget = 4u << 20} : MemoryConfig{};
    auto handler = EndpointHandler::for_packets(kSink, [this](const Packet& packet) -> Status {
      auto found = readings_.find(number_of(packet.payload()));
      if (found != readings_.end()) {
        found->second.delivered_ms.push_back(net_.time().now_ms.load() - start_ms_);
        found->second.ground_lives.push_back(ground_life_);
      }
      return {};
    });
    // Position in the list is the node's number everywhere else, so the order must be kept. Only a
    // non-relay at position 0 gets the handler; without it no delivery would be recorded.
    for (std::size_t i = 0; i < c.nodes.size(); ++i) {
      if (c.nodes[i].relay && c.nodes[i].unnamed) {
        net_.add_unnamed_relay(memory);
      } else if (c.nodes[i].relay) {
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
    for (std::size_t i = 0; i < c.links.size(); ++i) {
      // Each link works on its own copy, so a delay given for one does not carry over to the next.
      LinkOptions link = options;
      if (i < c.delays_ms.size()) link.delay_ms = c.delays_ms[i];
      net_.connect(c.links[i].first, c.links[i].second, link);
    }
    net_.lose = [this](std::size_t link, bool, const testing::LinkFrame&) {
      const auto& l = net_.link(link);
      // Drops frames both ways on every link that touches the ground. now_ stops at run_ms, so
      // late_ms must not exceed run_ms or the ground would stay cut off through the drain as well.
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
      // Takes entries strictly in list order, so restarts must be sorted by time: one that is out
      // of order or off the tick is never matched and holds back all those behind it. The steps
      // below follow the same rule.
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
        // Keeps the sum of the board's clock steps, because the packets below are stamped here and
        // not by the node.
        if (s.node == 1) board_step_ += s.ms;
        // The end must fall on a tick before run_ms, or the loop ends with the clock still
        // stepped. A pause has the same limit.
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
      // Carries fractions between ticks: at 50 a second each tick adds 0.5, so a reading goes out
      // every second tick.
      owed += c_.per_second * kTickMs / 1000.0;
      // A stalled board's host logs nothing while it stalls.
      while (owed >= 1 && net_.paused(1)) owed -= 1;
      while (owed >= 1) {
        owed -= 1;
        // The stamp follows the board's stepped clock: with the network at 86400000 and a step of
        // -60000 it is 86340000. The sum is signed so that a negative step can be added.
        const Packet packet =
            Packet::create(kOrdered, std::span(&kSink, 1), "board",
                           static_cast<std::uint64_t>(
                               static_cast<std::int64_t>(net_.time().now_ms.load()) + board_step_),
                           next_packet_id(), number_bytes(number))
                .value();
        if (net_.node(1).transmit_message(packet)) {
          // The number advances only on acceptance, so a refused one is used again and accepted
          // readings are numbered without gaps.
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
    // Gives outstanding readings time to be delivered or given up before the records are read.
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

  // The counting window in run() lasts 10000 ms, hence the 10; the two must change together. The
  // division rounds down.
  std::uint64_t idle_per_s() const { return idle_frames_ / 10; }

  // `twin_idle`: what the same network idles at when it carried nothing, met no restart and no
  // clock step.
  void check(std::uint64_t twin_idle) {
    std::uint64_t delivered = 0, counted = 0, died = 0, uncounted = 0, twice = 0,
                  uncounted_late = 0, uncounted_pending = 0, given_up_unsettled = 0;
    std::uint64_t first_uncounted = ~std::uint64_t{0}, last_uncounted = 0;
    std::vector<std::string> faults;
    for (const auto& [number, r] : readings_) {
      std::set<std::size_t> lives(r.ground_lives.begin(), r.ground_lives.end());
      // One delivery per life of the ground is allowed. Arrivals in lives 0 and 1 make 2 against 2
      // and pass; two in life 0 make 2 against 1 and count as twice.
      if (r.delivered_ms.size() > lives.size()) {
        ++twice;
        if (faults.size() < 8) {
          faults.push_back("twice " + std::to_string(number) + " at " +
                           std::to_string(r.delivered_ms[0]) + "," +
                           std::to_string(r.delivered_ms[1]));
        }
      }
      // The order of these branches decides the verdict: delivery outranks being given up, and a
      // give-up counts only in the board life that sent the reading. What none of them claims is
      // uncounted, which fails the case.
      if (!r.delivered_ms.empty()) {
        ++delivered;
      } else if (given_up_[r.board_life].contains(r.identity)) {
        ++counted;
        if (c_.carries_again_ms && !sent_while_settling(r.accepted_ms)) {
          ++given_up_unsettled;
          if (faults.size() < 8) {
            faults.push_back("given up " + std::to_string(number) + " sent at " +
                             std::to_string(r.accepted_ms));
          }
        }
      } else if (died_pending_.contains(r.identity)) {
        // The late_ms test comes first because without it every case would excuse the readings of
        // its first 6000 ms. With late_ms at 10000, those accepted before 16000 are excused.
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
    EXPECT_EQ(given_up_unsettled, 0u) << "given up long after a restart "
                                      << ::testing::PrintToString(faults);
    // Repeats are held against the network only if the ground forgot no delivered id early, since
    // a forgotten id can no longer be recognised when it comes again.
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
    // Damaged frames can raise errors of their own, so a clean error list is demanded only where
    // no corruption is injected.
    if (c_.faults.corrupt == 0) {
      EXPECT_EQ(net_.errors.size(), 0u);
    }
  }

 private:
  // Gives the board's current life its own list to record give-ups in. Must run after every
  // restart of node 1, once board_life_ has advanced, so that the list's index equals the life's
  // number.
  void attach_board() {
    given_up_store_.emplace_back();
    inspect(net_.node(1)).state()->link.e2e_pending.given_up_record = &given_up_store_.back();
  }
  void restart(std::size_t node) {
    if (node == 1) {
      // Read before the node restarts, while the ending life's pending entries can still be
      // reached.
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
      // The count belongs to the life about to end, so it is added before the restart; run() adds
      // that of the last life.
      forgotten_ += net_.node(0).export_runtime_stats().reliable.delivered_ids_forgotten;
    }
    net_.restart_node(node);
    if (node == 0) ++ground_life_;
  }
  // True when `sent_ms` falls within carries_again_ms after a restart.
  bool sent_while_settling(std::uint64_t sent_ms) const {
    return std::any_of(c_.restarts.begin(), c_.restarts.end(), [&](const auto& restart) {
      // The first comparison keeps the unsigned subtraction from wrapping for readings sent before
      // the restart. With carries_again_ms at 5000 and a restart at 20000, readings sent from
      // 20000 to 25000 inclusive qualify.
      return sent_ms >= restart.second && sent_ms - restart.second <= c_.carries_again_ms;
    });
  }
  // Copies into sets, so it can be called repeatedly as the lists grow without counting anything
  // twice.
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
  // A deque because the nodes hold pointers to its elements: adding at the back leaves them valid,
  // where a vector might move them.
  std::deque<std::vector<std::uint64_t>> given_up_store_;
  std::map<std::size_t, std::set<std::uint64_t>> given_up_;
  std::set<std::uint64_t> died_pending_;
  std::set<std::uint64_t> still_pending_;  // at the board once the network drained
  std::vector<std::pair<std::uint64_t, std::size_t>> resume_;  // at, node
};


}  // namespace

void run_case(const AttackCase& c, bool advised_settings) {
  register_schema();
  // Made before either network, so the twin and the case run under the same tuning and their idle
  // rates can be compared.
  testing::TuningScope tuning(advised_settings ? +advised : +defaults);
  SCOPED_TRACE(c.name);
  // Keeps the seed, nodes, links, faults and framing, so that only the traffic and disturbances
  // differ from the case.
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


std::vector<NodeSpec> tree_nodes() {
  return {{"ground", false}, {"board", false}, {"b0", true},
          {"r1", true},      {"r2", false},    {"g1", false}};
}
// Pairs of positions in tree_nodes(). A reading crosses all five links: board, r2, b0, r1, g1,
// ground.
std::vector<std::pair<std::size_t, std::size_t>> tree_links() {
  return {{2, 3}, {2, 4}, {3, 5}, {5, 0}, {4, 1}};
}
}  // namespace vrelmox::testing::attack
