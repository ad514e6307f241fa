// Tests: restarts in turn in shapes other than one star: a ring of Relays, a chain
// of Relays, a board behind a Router; hop-by-hop on and off, plain and template sides, lossless
// and at 5 % loss; a board restarted twice in quick succession. The board logs a reliable reading
// every 20 ms to the ground. Every reading is delivered at most once (per life of the ground) and
// delivered or counted (given up by the board's life that sent it, or pending in a life that
// ended); from the resend span after each restart on, every reading arrives.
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
#include "queue/packet_paths.hpp"
#include "support/node_access.hpp"
#include "support/result_printers.hpp"
#include "support/test_network.hpp"
#include "support/tuning_scope.hpp"

namespace vrelmox {
namespace {

using testing::inspect;
using testing::LinkOptions;
using testing::TestNetwork;

constexpr std::uint32_t kSink = 151;
constexpr std::uint32_t kOrdered = 691;
constexpr std::uint64_t kTickMs = 20;
constexpr std::uint64_t kResendSpanMs = 41 * 200;

void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.endpoint_exists(kSink)) return;
  ASSERT_TRUE(registry.register_endpoint(kSink, "PROBE_SHAPES_SINK", "", false));
  const std::uint32_t endpoints[] = {kSink};
  ASSERT_TRUE(registry.register_data_type(
      kOrdered, "PROBE_SHAPES_ORDERED", "", WireShape::make_dynamic(ElementKind::UInt8),
      endpoints, ReliableMode::Ordered, 30, E2eEncryptionPolicy::PreferOff));
}

void advised(RuntimeTuningConfig& t) {
  t.reliable_max_retries = 40;
  t.reliable_max_end_to_end_pending = 2048;
}

std::vector<std::uint8_t> number_bytes(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n >> 16)};
}
std::uint32_t number_of(std::span<const std::uint8_t> p) {
  return p.size() == 3 ? p[0] | p[1] << 8 | p[2] << 16 : 0;
}

enum class Shape { RingOfRelays, ChainOfRelays, BehindARouter };

struct ShapeCase {
  const char* name;
  Shape shape;
  bool reliable;
  bool framed;
  double loss;
  // node index in the network's order (see Net) -> restart time
  std::vector<std::pair<std::size_t, std::uint64_t>> restarts;
  std::uint64_t run_ms;
};

struct Reading {
  std::uint64_t accepted_ms = 0;
  std::size_t board_life = 0;
  std::uint64_t identity = 0;
  std::vector<std::uint64_t> delivered_ms;
  std::set<std::size_t> ground_lives;
};

// Ring: ground(0) board(1) r0(2) r1(3) r2(4); ground on r0, board on r2, ring r0-r1-r2-r0.
// Chain: ground(0) board(1) r0(2) r1(3) r2(4); ground - r0 - r1 - r2 - board.
// Behind a Router: ground(0) board(1) relay(2) mid(3): ground - relay - mid - board (mid a
// Router that passes packets on).
class Shapes {
 public:
  explicit Shapes(const ShapeCase& c) : c_(c), net_(17) {
    auto budget = [](RouterConfig& config) { config.max_queue_budget = 4u << 20; };
    const MemoryConfig memory{.max_queue_budget = 4u << 20};
    auto handler = EndpointHandler::for_packets(kSink, [this](const Packet& packet) -> Status {
      auto found = readings_.find(number_of(packet.payload()));
      if (found != readings_.end()) {
        found->second.delivered_ms.push_back(now_);
        found->second.ground_lives.insert(ground_life_);
      }
      return {};
    });
    ground_ = net_.add_node("ground", {handler}, budget);
    board_ = net_.add_node("board", {}, budget);
    LinkOptions options{.faults = {.drop = c.loss}, .reliable = c.reliable, .discovery = true};
    if (c.framed) {
      options.settings =
          SideTransportConfig::for_profile(SideTransportProfile::Template, 1200, 0, 64);
    }
    if (c.shape == Shape::BehindARouter) {
      const std::size_t relay = net_.add_relay("relay", memory);
      const std::size_t mid = net_.add_node("mid", {}, budget);
      net_.connect(ground_, relay, options);
      net_.connect(relay, mid, options);
      net_.connect(mid, board_, options);
    } else {
      const std::size_t r0 = net_.add_relay("r0", memory);
      const std::size_t r1 = net_.add_relay("r1", memory);
      const std::size_t r2 = net_.add_relay("r2", memory);
      net_.connect(ground_, r0, options);
      net_.connect(r0, r1, options);
      net_.connect(r1, r2, options);
      if (c.shape == Shape::RingOfRelays) net_.connect(r2, r0, options);
      net_.connect(r2, board_, options);
    }
    attach_board();
  }

  void run() {
    std::size_t next = 0;
    std::uint32_t number = 1;
    for (std::uint64_t ms = 0; ms < c_.run_ms; ms += kTickMs) {
      now_ = ms;
      while (next < c_.restarts.size() && c_.restarts[next].second == ms) {
        restart(c_.restarts[next++].first);
      }
      const Packet packet =
          Packet::create(kOrdered, std::span(&kSink, 1), "board", net_.time().now_ms.load(),
                         next_packet_id(), number_bytes(number))
              .value();
      if (net_.node(board_).transmit_message(packet)) {
        Reading& r = readings_[number++];
        r.accepted_ms = now_;
        r.board_life = board_life_;
        r.identity = packet_identity(PacketForm(packet));
      }
      net_.run_until_quiet();
      net_.time().advance(kTickMs);
    }
    now_ = c_.run_ms;
    net_.run_for(kResendSpanMs + 4000, 100);
  }

  void check() {
    std::uint64_t delivered = 0, counted = 0, died = 0, uncounted = 0, twice = 0;
    std::vector<std::string> faults;
    for (const auto& [number, r] : readings_) {
      const std::size_t copies = r.delivered_ms.size();
      if (copies > r.ground_lives.size() || (copies > 1 && c_.loss == 0)) {
        ++twice;
        if (faults.size() < 8) faults.push_back("twice " + std::to_string(number));
      }
      if (copies > 0) {
        ++delivered;
      } else if (given_up_[r.board_life].contains(r.identity)) {
        ++counted;
      } else if (died_pending_.contains(r.identity)) {
        ++died;
      } else {
        ++uncounted;
        if (faults.size() < 8) {
          faults.push_back("uncounted " + std::to_string(number) + " at " +
                           std::to_string(r.accepted_ms));
        }
      }
    }
    std::printf("  %s: %zu readings, %llu delivered, %llu given up, %llu died, %llu uncounted, "
                "%llu twice\n",
                c_.name, readings_.size(), static_cast<unsigned long long>(delivered),
                static_cast<unsigned long long>(counted), static_cast<unsigned long long>(died),
                static_cast<unsigned long long>(uncounted),
                static_cast<unsigned long long>(twice));
    EXPECT_EQ(uncounted, 0u) << ::testing::PrintToString(faults);
    EXPECT_EQ(twice, 0u) << ::testing::PrintToString(faults);
    for (std::size_t i = 0; i < restarted_.size(); ++i) {
      const auto [node, at] = restarted_[i];
      const std::uint64_t until = i + 1 < restarted_.size() ? restarted_[i + 1].second : c_.run_ms;
      std::uint64_t missing = 0;
      std::int64_t first = -1;
      for (const auto& [number, r] : readings_) {
        if (r.accepted_ms < at || r.accepted_ms >= until) continue;
        if (!r.delivered_ms.empty() &&
            (first < 0 || static_cast<std::int64_t>(r.delivered_ms.front() - at) < first)) {
          first = static_cast<std::int64_t>(r.delivered_ms.front() - at);
        }
        if (r.accepted_ms >= at + kResendSpanMs && r.delivered_ms.empty() &&
            !died_pending_.contains(r.identity)) {
          ++missing;
        }
      }
      std::printf("    %s restarted at %llu ms: first new reading %lld ms later, %llu missing "
                  "after the span\n",
                  net_.name(node).c_str(), static_cast<unsigned long long>(at),
                  static_cast<long long>(first), static_cast<unsigned long long>(missing));
      EXPECT_GE(first, 0) << net_.name(node) << " at " << at;
      EXPECT_LE(first, static_cast<std::int64_t>(kResendSpanMs)) << net_.name(node) << " at " << at;
      EXPECT_EQ(missing, 0u) << net_.name(node) << " at " << at;
    }
    EXPECT_EQ(net_.errors, std::vector<CoreError>{});
  }

 private:
  void attach_board() {
    given_up_store_.emplace_back();
    inspect(net_.node(board_)).state()->link.e2e_pending.given_up_record =
        &given_up_store_.back();
  }
  void restart(std::size_t node) {
    restarted_.emplace_back(node, now_);
    if (node == board_) {
      for (const auto& [identity, entry] :
           inspect(net_.node(board_)).state()->link.e2e_pending.entries) {
        died_pending_.insert(identity);
      }
      sync_given_up();
      net_.restart_node(board_);
      ++board_life_;
      attach_board();
      return;
    }
    net_.restart_node(node);
    if (node == ground_) ++ground_life_;
  }
  void sync_given_up() {
    for (std::size_t life = 0; life < given_up_store_.size(); ++life) {
      given_up_[life].insert(given_up_store_[life].begin(), given_up_store_[life].end());
    }
  }

 public:
  void finish() { sync_given_up(); }

 private:
  ShapeCase c_;
  TestNetwork net_;
  std::size_t ground_ = 0, board_ = 0;
  std::uint64_t now_ = 0;
  std::size_t board_life_ = 0, ground_life_ = 0;
  std::map<std::uint32_t, Reading> readings_;
  std::deque<std::vector<std::uint64_t>> given_up_store_;
  std::map<std::size_t, std::set<std::uint64_t>> given_up_;
  std::set<std::uint64_t> died_pending_;
  std::vector<std::pair<std::size_t, std::uint64_t>> restarted_;
};

void run_cases(std::span<const ShapeCase> cases) {
  register_schema();
  testing::TuningScope tuning(+advised);
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Shapes s(c);
    s.run();
    s.finish();
    s.check();
  }
}

TEST(RestartShapesTest, RestartsInTurnInRingsChainsAndBehindRouters) {
  const ShapeCase cases[] = {
      {"ring: r1, r0, board, ground, r2; hop, framed", Shape::RingOfRelays, true, true, 0.0,
       {{3, 10000}, {2, 20000}, {1, 30000}, {0, 40000}, {4, 50000}}, 62000},
      {"ring: r1, r0, board, ground, r2; hop, framed, 5 %", Shape::RingOfRelays, true, true, 0.05,
       {{3, 10000}, {2, 20000}, {1, 30000}, {0, 40000}, {4, 50000}}, 62000},
      {"chain: board, r1, ground, r0; hop off, plain, 5 %", Shape::ChainOfRelays, false, false,
       0.05, {{1, 10000}, {3, 20000}, {0, 30000}, {2, 40000}}, 52000},
      {"chain: board, r2, r1; hop, plain", Shape::ChainOfRelays, true, false, 0.0,
       {{1, 10000}, {4, 20000}, {3, 30000}}, 42000},
      {"behind a router: board, mid, relay, ground; hop, framed", Shape::BehindARouter, true,
       true, 0.0, {{1, 10000}, {3, 20000}, {2, 30000}, {0, 40000}}, 52000},
      {"behind a router: mid, board; hop off, framed, 5 %", Shape::BehindARouter, false, true,
       0.05, {{3, 10000}, {1, 20000}}, 32000},
  };
  run_cases(cases);
}

// The board restarts twice in quick succession (its second life lives 300 ms or 1 s), and the
// ground likewise.
TEST(RestartShapesTest, QuickSuccessiveRestarts) {
  const ShapeCase cases[] = {
      {"board twice 300 ms apart; hop, framed", Shape::ChainOfRelays, true, true, 0.0,
       {{1, 10000}, {1, 10300}}, 22000},
      {"board twice 1 s apart; hop, plain, 5 %", Shape::ChainOfRelays, true, false, 0.05,
       {{1, 10000}, {1, 11000}}, 22000},
      {"ground twice 300 ms apart; hop, framed", Shape::ChainOfRelays, true, true, 0.0,
       {{0, 10000}, {0, 10300}}, 22000},
      {"relay next to board twice 300 ms apart; hop, framed", Shape::ChainOfRelays, true, true,
       0.0, {{4, 10000}, {4, 10300}}, 22000},
  };
  run_cases(cases);
}

}  // namespace
}  // namespace vrelmox
