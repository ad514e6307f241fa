// Nodes that restart, on the test network: a fresh Router or Relay takes a node's place on its
// links (TestNetwork::restart_node), as its process started again does, and the network carries
// on.
//
// - A star: ground, a board and two idle Routers on the sides of a Relay, discovery on, the
//   settings advised for lossy paths. The board logs a reliable reading every 20 ms to the
//   ground, the ground sends the board a command (a peer-to-peer datagram) every second, and the
//   board, the Relay and the ground restart one after another in several orders, with
//   hop-by-hop reliability on and off, on plain sides and on template sides of 1,200-byte
//   frames, lossless and at 5 % loss. Every reading is delivered once or counted (given up by the
//   board's life that sent it, or lost with that life while still pending); from the resend span
//   after each restart on, every reading arrives; each command runs at most once (at 5 % loss, at
//   most once in each life of the board: a command its previous life ran but had not yet
//   acknowledged runs again). The recovery figures are printed.
// - A sender that restarts on a hop-by-hop side (no discovery: the protocol is in force): its
//   new life's frames, numbered from 1 again, are delivered from the first, however many its
//   previous life sent, ordered and unordered, to a Router and to a Relay, and so is a burst
//   offered right after the restart.
// - A receiver that restarts on a hop-by-hop side takes its neighbour's stream where it stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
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

using testing::HandlerLog;
using testing::inspect;
using testing::LinkFrame;
using testing::LinkOptions;
using testing::TestNetwork;

constexpr std::uint32_t kSink = 121;
constexpr std::uint32_t kOrdered = 661, kUnordered = 662;
constexpr std::uint16_t kCommandPort = 40;
constexpr std::uint64_t kTickMs = 20;

void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.endpoint_exists(kSink)) return;
  ASSERT_TRUE(registry.register_endpoint(kSink, "RESTART_SINK", "", false));
  const std::uint32_t endpoints[] = {kSink};
  ASSERT_TRUE(registry.register_data_type(
      kOrdered, "RESTART_ORDERED", "", WireShape::make_dynamic(ElementKind::UInt8), endpoints,
      ReliableMode::Ordered, 30, E2eEncryptionPolicy::PreferOff));
  ASSERT_TRUE(registry.register_data_type(
      kUnordered, "RESTART_UNORDERED", "", WireShape::make_dynamic(ElementKind::UInt8), endpoints,
      ReliableMode::Unordered, 30, E2eEncryptionPolicy::PreferOff));
}

std::vector<std::uint8_t> number_bytes(std::uint32_t number) {
  return {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
          static_cast<std::uint8_t>(number >> 16)};
}

std::uint32_t number_of(std::span<const std::uint8_t> p) {
  return p.size() == 3 ? p[0] | p[1] << 8 | p[2] << 16 : 0;
}

Packet numbered(std::uint32_t type, const std::string& sender, std::uint64_t now,
                std::uint32_t number) {
  const std::uint32_t endpoint = kSink;
  return Packet::create(type, std::span(&endpoint, 1), sender, now, next_packet_id(),
                        number_bytes(number))
      .value();
}

void advised(RuntimeTuningConfig& t) {
  t.reliable_max_retries = 40;
  t.reliable_max_end_to_end_pending = 2048;
}

// The advised settings give a delivery 41 attempts 200 ms apart.
constexpr std::uint64_t kResendSpanMs = 41 * 200;

// ---- the star ----------------------------------------------------------------------------------

enum class Role { Ground, Relay, Board };

const char* role_name(Role role) {
  switch (role) {
    case Role::Ground:
      return "ground";
    case Role::Relay:
      return "relay";
    case Role::Board:
      return "board";
  }
  return "?";
}

struct Restart {
  Role role;
  std::uint64_t at_ms;
};

struct StarCase {
  const char* name;
  bool reliable;  // hop-by-hop reliability on every side
  bool framed;    // template sides of 1,200-byte frames, else plain sides
  double loss;    // each link loses this share of its frames, both ways
  std::vector<Restart> restarts;
  std::uint64_t run_ms;
};

// What one reading came to.
struct Reading {
  std::uint64_t accepted_ms = 0;
  std::size_t board_life = 0;
  std::uint64_t identity = 0;
  std::vector<std::uint64_t> delivered_ms;  // at the ground, any life
  std::set<std::size_t> ground_lives;       // the ground's lives that took it
};

class Star {
 public:
  explicit Star(const StarCase& c) : case_(c), net_(11) {
    auto budget = [](RouterConfig& config) { config.max_queue_budget = 4u << 20; };
    ground_ = net_.add_node("ground", {reading_handler()}, budget);
    relay_ = net_.add_relay("relay", MemoryConfig{.max_queue_budget = 4u << 20});
    board_ = net_.add_node("board", {}, budget);
    const std::size_t idle1 = net_.add_node("idle1", {}, budget);
    const std::size_t idle2 = net_.add_node("idle2", {}, budget);
    LinkOptions options{.faults = {.drop = c.loss}, .reliable = c.reliable, .discovery = true};
    if (c.framed) {
      options.settings =
          SideTransportConfig::for_profile(SideTransportProfile::Template, 1200, 0, 64);
    }
    for (std::size_t node : {ground_, board_, idle1, idle2}) net_.connect(node, relay_, options);
    attach_board();
    attach_ground();
  }

  void run() {
    std::size_t next_restart = 0;
    std::uint32_t next_reading = 1, next_command = 1;
    for (std::uint64_t ms = 0; ms < case_.run_ms; ms += kTickMs) {
      now_ = ms;
      while (next_restart < case_.restarts.size() && case_.restarts[next_restart].at_ms == ms) {
        restart(case_.restarts[next_restart++].role);
      }
      if (offer_reading(next_reading)) ++next_reading;
      if (ms % 1000 == 0 || pending_command_) {
        pending_command_ = !offer_command(next_command);
        if (!pending_command_) ++next_command;
      }
      net_.run_until_quiet();
      net_.time().advance(kTickMs);
    }
    now_ = case_.run_ms;
    net_.run_for(kResendSpanMs + 2000, 100);
  }

  void check() {
    std::map<std::size_t, std::set<std::uint64_t>> given_up;  // board life -> identities
    for (std::size_t life = 0; life < board_given_up_.size(); ++life) {
      given_up[life].insert(board_given_up_[life].begin(), board_given_up_[life].end());
    }
    std::uint64_t delivered = 0, counted = 0, lost_with_origin = 0, uncounted = 0, twice = 0;
    std::vector<std::string> faults;
    for (const auto& [number, reading] : readings_) {
      // Within one life of the ground a reading is taken once; a later life takes it again
      // only when a loss kept its acknowledgement from the board.
      const std::size_t copies = reading.delivered_ms.size();
      if (copies > reading.ground_lives.size() || (copies > 1 && case_.loss == 0)) {
        ++twice;
        if (faults.size() < 8) faults.push_back("twice: " + std::to_string(number));
      }
      if (copies > 0) {
        ++delivered;
      } else if (given_up[reading.board_life].contains(reading.identity)) {
        ++counted;
      } else if (died_pending_.contains(reading.identity)) {
        ++lost_with_origin;
      } else {
        ++uncounted;
        if (faults.size() < 8) {
          faults.push_back("uncounted: " + std::to_string(number) + " accepted at " +
                           std::to_string(reading.accepted_ms));
        }
      }
    }
    std::printf("  %s: %zu readings, %llu delivered, %llu counted given up, %llu lost with "
                "their origin's life\n",
                case_.name, readings_.size(), static_cast<unsigned long long>(delivered),
                static_cast<unsigned long long>(counted),
                static_cast<unsigned long long>(lost_with_origin));
    EXPECT_EQ(uncounted, 0u) << ::testing::PrintToString(faults);
    EXPECT_EQ(twice, 0u) << ::testing::PrintToString(faults);
    check_recovery();
    check_commands();
    EXPECT_EQ(net_.errors, std::vector<CoreError>{});
  }

 private:
  EndpointHandler reading_handler() {
    return EndpointHandler::for_packets(kSink, [this](const Packet& packet) -> Status {
      auto found = readings_.find(number_of(packet.payload()));
      if (found != readings_.end()) {
        found->second.delivered_ms.push_back(now_);
        found->second.ground_lives.insert(ground_life_);
      }
      return {};
    });
  }

  P2pDatagramCallback command_callback() {
    return std::make_shared<const std::function<Status(const P2pDatagramInfo&)>>(
        [this](const P2pDatagramInfo& info) {
          runs_[number_of(info.payload)].push_back(board_life_);
          return Status{};
        });
  }

  void attach_board() {
    board_given_up_.emplace_back();
    inspect(net_.node(board_)).state()->link.e2e_pending.given_up_record =
        &board_given_up_.back();
    ASSERT_TRUE(net_.node(board_).bind_p2p_port(kCommandPort, command_callback()));
  }
  void attach_ground() {}  // the ground's handler is its configuration's: nothing to attach

  void restart(Role role) {
    restarted_at_.emplace_back(role, now_);
    switch (role) {
      case Role::Board: {
        // What the board still owed is lost with it.
        for (const auto& [identity, entry] :
             inspect(net_.node(board_)).state()->link.e2e_pending.entries) {
          died_pending_.insert(identity);
        }
        net_.restart_node(board_);
        ++board_life_;
        attach_board();
        break;
      }
      case Role::Ground:
        net_.restart_node(ground_);
        ++ground_life_;
        attach_ground();
        break;
      case Role::Relay:
        net_.restart_node(relay_);
        break;
    }
  }

  bool offer_reading(std::uint32_t number) {
    const Packet packet = numbered(kOrdered, "board", net_.time().now_ms.load(), number);
    if (!net_.node(board_).transmit_message(packet)) return false;
    Reading& reading = readings_[number];
    reading.accepted_ms = now_;
    reading.board_life = board_life_;
    reading.identity = packet_identity(PacketForm(packet));
    return true;
  }

  bool offer_command(std::uint32_t number) {
    Router& ground = net_.node(ground_);
    const std::optional<NodeIdentity> board = ground.resolve_hostname_address("board");
    if (!board) return false;
    if (!ground.send_p2p_datagram(*board, kCommandPort, kCommandPort, number_bytes(number))) {
      return false;
    }
    commands_sent_.insert(number);
    return true;
  }

  // From the resend span after each restart until the next, every reading arrives; the time from
  // each restart to the first delivery of a reading sent after it is printed.
  void check_recovery() {
    for (std::size_t i = 0; i < restarted_at_.size(); ++i) {
      const auto [role, at] = restarted_at_[i];
      const std::uint64_t until =
          i + 1 < restarted_at_.size() ? restarted_at_[i + 1].second : case_.run_ms;
      std::optional<std::uint64_t> first;
      std::uint64_t missing = 0;
      for (const auto& [number, reading] : readings_) {
        if (reading.accepted_ms < at || reading.accepted_ms >= until) continue;
        if (!reading.delivered_ms.empty()) {
          const std::uint64_t got = reading.delivered_ms.front();
          if (!first || got < *first) first = got;
        }
        // (A reading the board still owed when it restarted itself is lost with it.)
        if (reading.accepted_ms >= at + kResendSpanMs && reading.delivered_ms.empty() &&
            !died_pending_.contains(reading.identity)) {
          ++missing;
        }
      }
      std::printf("    %s restart at %llu ms: first reading sent after it delivered %lld ms "
                  "later\n",
                  role_name(role), static_cast<unsigned long long>(at),
                  first ? static_cast<long long>(*first - at) : -1LL);
      ASSERT_TRUE(first.has_value()) << role_name(role) << " at " << at;
      EXPECT_LE(*first - at, kResendSpanMs) << role_name(role) << " at " << at;
      EXPECT_EQ(missing, 0u) << role_name(role) << " at " << at;
    }
  }

  // Each command runs at most once in each life of the board (lossless: at most once in all),
  // and every command sent from the resend span after the last restart on runs.
  void check_commands() {
    std::uint64_t twice = 0;
    for (const auto& [number, lives] : runs_) {
      const std::set<std::size_t> distinct(lives.begin(), lives.end());
      if (distinct.size() != lives.size() || (case_.loss == 0 && lives.size() > 1)) ++twice;
    }
    EXPECT_EQ(twice, 0u);
    const std::uint64_t last = restarted_at_.empty() ? 0 : restarted_at_.back().second;
    std::uint64_t sent_late = 0, ran_late = 0;
    for (std::uint32_t number : commands_sent_) {
      if (number * 1000 < last + kResendSpanMs + 1000) continue;
      ++sent_late;
      ran_late += runs_.contains(number);
    }
    EXPECT_EQ(ran_late, sent_late);
  }

  StarCase case_;
  TestNetwork net_;
  std::size_t ground_ = 0, relay_ = 0, board_ = 0;
  std::uint64_t now_ = 0;
  std::size_t board_life_ = 0, ground_life_ = 0;
  std::map<std::uint32_t, Reading> readings_;
  std::deque<std::vector<std::uint64_t>> board_given_up_;
  std::set<std::uint64_t> died_pending_;
  std::vector<std::pair<Role, std::uint64_t>> restarted_at_;
  bool pending_command_ = false;
  std::set<std::uint32_t> commands_sent_;
  std::map<std::uint32_t, std::vector<std::size_t>> runs_;  // command -> board lives that ran it
};

void run_star_cases(std::span<const StarCase> cases) {
  register_schema();
  testing::TuningScope tuning(+advised);
  for (const StarCase& c : cases) {
    SCOPED_TRACE(c.name);
    Star star(c);
    star.run();
    star.check();
  }
}

TEST(RestartNetwork, TheStarCarriesAgainAfterEveryRestart) {
  const StarCase cases[] = {
      // The board restarts, then the Relay: before, the Relay's frames to the ground were taken
      // for old copies, and the network delivered nothing from then on.
      {"board then relay, hop by hop, framed", true, true, 0.0,
       {{Role::Board, 4000}, {Role::Relay, 8000}}, 18000},
      {"board then relay, hop by hop, framed, 5 % loss", true, true, 0.05,
       {{Role::Board, 4000}, {Role::Relay, 8000}}, 18000},
      // A Relay restart with hop-by-hop sides stopped forwarding for longer than the resend span.
      {"ground, board, relay, hop by hop, plain", true, false, 0.0,
       {{Role::Ground, 4000}, {Role::Board, 8000}, {Role::Relay, 12000}}, 22000},
  };
  run_star_cases(cases);
}

// More orders and settings, outside the default run (about a minute in a Debug build):
//   build/test/tests/restart_network_test --gtest_also_run_disabled_tests
TEST(RestartNetwork, DISABLED_TheStarCarriesAgainInEveryOrder) {
  const StarCase cases[] = {
      {"relay alone, hop by hop, plain", true, false, 0.0, {{Role::Relay, 10000}}, 25000},
      {"relay alone, hop by hop, framed, 5 % loss", true, true, 0.05, {{Role::Relay, 10000}},
       25000},
      {"relay, ground, board, hop by hop off, framed", false, true, 0.0,
       {{Role::Relay, 10000}, {Role::Ground, 20000}, {Role::Board, 30000}}, 45000},
      {"board, relay, ground, hop by hop off, plain, 5 % loss", false, false, 0.05,
       {{Role::Board, 10000}, {Role::Relay, 20000}, {Role::Ground, 30000}}, 45000},
      {"relay, board, ground, hop by hop, framed, 5 % loss", true, true, 0.05,
       {{Role::Relay, 10000}, {Role::Board, 20000}, {Role::Ground, 30000}}, 45000},
      {"board, ground, relay, hop by hop off, framed", false, true, 0.0,
       {{Role::Board, 10000}, {Role::Ground, 20000}, {Role::Relay, 30000}}, 45000},
  };
  run_star_cases(cases);
}

// ---- hop by hop, discovery off -----------------------------------------------------------------

// A sender, a Relay and a sink in a row on hop-by-hop sides without discovery (the protocol is in
// force on both links). One node restarts after the sender's first life sent `before` packets;
// then the sender sends `after` packets, one every 10 ms, or all at once (a burst: what the
// history has no room for is refused, "router reliable history full", and offered again on the
// next tick). Every packet sent after the restart arrives exactly once.
struct HopCase {
  const char* name;
  std::size_t restarting;  // 0 the sender, 1 the Relay, 2 the sink
  std::uint32_t type;
  std::uint32_t before;
  std::uint32_t after;
  bool burst;
};

TEST(RestartNetwork, HopByHopStreamsCarryOnAfterARestart) {
  register_schema();
  const HopCase cases[] = {
      // The sink took the sender's old frames as copies of what it had: 5 of 600 lost and none
      // counted after a first life of 5, 100 lost after one of 100, none of a burst of 150.
      {"sender restarts after 5", 0, kOrdered, 5, 600, false},
      {"sender restarts after 100", 0, kOrdered, 100, 600, false},
      {"sender restarts after 100, unordered", 0, kUnordered, 100, 600, false},
      {"sender restarts after 40, then a burst", 0, kOrdered, 40, 150, true},
      // The Relay's new life numbers from 1 toward the sink, and takes the sender's stream in
      // the middle.
      {"relay restarts after 100", 1, kOrdered, 100, 600, false},
      {"relay restarts after 100, unordered", 1, kUnordered, 100, 600, false},
      {"sink restarts after 100", 2, kOrdered, 100, 600, false},
  };
  for (const HopCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestNetwork net(5);
    auto log = std::make_shared<HandlerLog>();
    const std::size_t sender = net.add_node("sender");
    const std::size_t relay = net.add_relay("relay");
    const std::size_t sink = net.add_node("sink", {testing::recording_packet_handler(kSink, log)});
    const LinkOptions hop{.reliable = true};
    net.connect(sender, relay, hop);
    net.connect(relay, sink, hop);
    const std::size_t nodes[] = {sender, relay, sink};
    std::uint32_t number = 1;
    auto offer = [&](std::uint32_t n) {
      return static_cast<bool>(net.node(sender).transmit_message(
          numbered(c.type, "sender", net.time().now_ms.load(), n)));
    };
    for (; number <= c.before; ++number) {
      ASSERT_TRUE(offer(number));
      net.run_until_quiet();
      net.time().advance(10);
    }
    ASSERT_TRUE(net.run_until_settled(20000).has_value());
    net.restart_node(nodes[c.restarting]);
    log->packets.clear();
    const std::uint32_t first_after = number;
    std::uint64_t refused = 0;
    while (number < first_after + c.after) {
      do {
        if (!offer(number)) {
          ++refused;
          break;
        }
        ++number;
      } while (c.burst && number < first_after + c.after);
      net.run_until_quiet();
      net.time().advance(10);
    }
    const std::optional<std::uint64_t> settled = net.run_until_settled(60000);
    ASSERT_TRUE(settled.has_value());
    std::map<std::uint32_t, std::size_t> copies;
    std::vector<std::uint32_t> order;
    for (const Packet& p : log->packets) {
      const std::uint32_t n = number_of(p.payload());
      if (n >= first_after) {
        ++copies[n];
        order.push_back(n);
      }
    }
    std::uint64_t missing = 0, twice = 0;
    for (std::uint32_t n = first_after; n < first_after + c.after; ++n) {
      missing += !copies.contains(n);
      twice += copies.contains(n) && copies[n] > 1;
    }
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(twice, 0u);
    EXPECT_TRUE(c.type != kOrdered || std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(c.burst, refused > 0);
    EXPECT_EQ(net.errors, std::vector<CoreError>{});
  }
}

// ---- identity across a restart ----------------------------------------------------------------

// A Router's owner hash mixes in its number among the Routers of its process, and a board started
// again builds its Router first again: the new life carries the name and owner hash of the old,
// in its identity and in its own book entry, and a later birth.
TEST(RestartNetwork, ARestartedRouterKeepsItsNameAndOwnerHash) {
  TestNetwork net(9);
  const std::size_t board = net.add_node("board");
  net.add_node("other");  // a Router built after the board in the same process
  const NodeIdentity old_life = net.node(board).identity();
  net.time().advance(1000);
  net.restart_node(board);
  const NodeIdentity new_life = net.node(board).identity();
  EXPECT_EQ(*new_life.hostname, "board");
  EXPECT_EQ(new_life.owner_hash, old_life.owner_hash);
  EXPECT_EQ(new_life.address, old_life.address);
  EXPECT_GT(new_life.birth_ms, old_life.birth_ms);
  const std::optional<NodeIdentity> filed = net.node(board).resolve_hostname_address("board");
  ASSERT_TRUE(filed.has_value());
  EXPECT_EQ(filed->owner_hash, old_life.owner_hash);
}

// ---- chunked transfers across a sender's restart ----------------------------------------------

// A sender on 48-byte frame sides (each packet goes in pieces, a chunked transfer), straight to a
// sink or through a Relay, no hop-by-hop reliability nor discovery. The first life's packet loses
// its last piece, so the next node holds its other pieces; the sender restarts and its new life
// sends a packet in as many pieces, or in more. The new life's packet arrives once, whole, and no
// call fails: its transfer is not taken for the old one's (the same id: its pieces refused as
// "side chunk total mismatch", or joined with the old pieces into a damaged packet).
struct ChunkCase {
  const char* name;
  bool through_relay;
  std::size_t old_payload, new_payload;  // bytes; equal sizes go in as many pieces
};

TEST(RestartNetwork, ANewLifesChunkedTransfersAreNotJoinedToTheOldOnes) {
  register_schema();
  const ChunkCase cases[] = {
      {"to the sink, as many pieces", false, 120, 120},
      {"to the sink, more pieces", false, 120, 200},
      {"through a Relay, as many pieces", true, 120, 120},
      {"through a Relay, more pieces", true, 120, 200},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestNetwork net(7);
    auto log = std::make_shared<HandlerLog>();
    const std::size_t sender = net.add_node("sender");
    const std::size_t sink = net.add_node("sink", {testing::recording_packet_handler(kSink, log)});
    const LinkOptions framed{.settings = SideTransportConfig::small_packets(48)};
    const std::size_t first_link =
        net.connect(sender, c.through_relay ? net.add_relay("relay") : sink, framed);
    if (c.through_relay) net.connect(2, sink, framed);
    // The sender's first life loses the last piece of each transfer on its way out.
    bool first_life = true;
    net.lose = [&](std::size_t link, bool towards_b, const LinkFrame& frame) {
      if (!first_life || link != first_link || !towards_b) return false;
      auto side_frame = parse_side_frame(frame.bytes);
      if (!side_frame || !*side_frame || (*side_frame)->kind != SideFrameKind::Chunk) {
        return false;
      }
      auto chunk = parse_side_chunk((*side_frame)->body);
      return chunk && chunk->index + 1 == chunk->count;
    };
    const std::uint32_t endpoint = kSink;
    auto send = [&](std::size_t bytes, std::uint8_t fill) {
      const Packet packet =
          Packet::create(kUnordered, std::span(&endpoint, 1), "sender", net.time().now_ms.load(),
                         next_packet_id(), std::vector<std::uint8_t>(bytes, fill))
              .value();
      ASSERT_TRUE(net.node(sender).transmit_message(packet));
      net.run_until_quiet();
    };
    send(c.old_payload, 0xAA);
    EXPECT_EQ(log->packets.size(), 0u);
    net.restart_node(sender);
    first_life = false;
    send(c.new_payload, 0xBB);
    EXPECT_EQ(net.errors, std::vector<CoreError>{});
    EXPECT_EQ(log->packets.size(), 1u);
    if (log->packets.size() == 1) {
      EXPECT_EQ(std::vector<std::uint8_t>(log->packets[0].payload().begin(),
                                          log->packets[0].payload().end()),
                std::vector<std::uint8_t>(c.new_payload, 0xBB));
    }
  }
}

// ---- header templates across a sender's restart -----------------------------------------------

// A sender on a template side, straight to a sink or through a Relay, no hop-by-hop reliability
// nor discovery. Its first life sends two streams in turn, A then B (template ids 1 and 2), and
// every Full frame of B is lost on the way, so the next node holds B's Compact frames, waiting
// for their template. The sender restarts while they wait, and its new life sends B first, then
// A: it gives ids 1 and 2 to the other streams. No frame is read with a template of the other
// life: no packet arrives under the other stream's type, every packet of the new life arrives
// once, every A packet of the old life once, and the B frames the next node held are counted
// dropped there.
TEST(RestartNetwork, ANewLifesTemplatesNeverRebuildTheOldLifesFrames) {
  register_schema();
  for (const bool through_relay : {false, true}) {
    SCOPED_TRACE(through_relay ? "through a Relay" : "to the sink");
    TestNetwork net(11);
    auto log = std::make_shared<HandlerLog>();
    const std::size_t sender = net.add_node("sender");
    const std::size_t sink = net.add_node("sink", {testing::recording_packet_handler(kSink, log)});
    const LinkOptions framed{.settings = SideTransportConfig::for_profile(
                                 SideTransportProfile::Template, 0, 0,
                                 kDefaultMaxSideTransportTemplates)};
    const std::size_t holder = through_relay ? net.add_relay("relay") : sink;
    const std::size_t first_link = net.connect(sender, holder, framed);
    if (through_relay) net.connect(holder, sink);
    net.pass_sides_first_moments();
    bool first_life = true;
    std::uint64_t held_b_frames = 0;  // B's Compact frames of the first life that got through
    net.lose = [&](std::size_t link, bool towards_b, const LinkFrame& frame) {
      if (!first_life || link != first_link || !towards_b) return false;
      auto side_frame = parse_side_frame(frame.bytes);
      if (!side_frame || !*side_frame || (*side_frame)->body.size() < 2) return false;
      const SideFrameKind kind = (*side_frame)->kind;
      const std::uint8_t id = (*side_frame)->body[kind == SideFrameKind::Full ? 0 : 1];
      if (id != 2) return false;
      held_b_frames += kind != SideFrameKind::Full;
      return kind == SideFrameKind::Full;
    };
    const std::uint32_t endpoint = kSink;
    auto send = [&](std::uint8_t stream, std::uint8_t number) {
      const Packet packet =
          Packet::create(stream == 'A' ? kOrdered : kUnordered, std::span(&endpoint, 1),
                         "sender", net.time().now_ms.load(), next_packet_id(),
                         std::vector<std::uint8_t>{stream, number})
              .value();
      ASSERT_TRUE(net.node(sender).transmit_message(packet));
      net.run_until_quiet();
      net.time().advance(10);
    };
    constexpr std::uint8_t kEach = 20;
    for (std::uint8_t n = 0; n < kEach; ++n) {
      send('A', n);
      send('B', n);
    }
    ASSERT_GT(held_b_frames, 0u);
    net.restart_node(sender);
    first_life = false;
    for (std::uint8_t n = kEach; n < 2 * kEach; ++n) {
      send('B', n);
      send('A', n);
    }
    ASSERT_TRUE(net.run_until_settled(20000).has_value());

    std::map<std::pair<std::uint8_t, std::uint8_t>, int> copies;
    for (const Packet& p : log->packets) {
      ASSERT_EQ(p.payload().size(), 2u);
      const std::uint8_t stream = p.payload()[0];
      EXPECT_EQ(p.data_type(), stream == 'A' ? kOrdered : kUnordered)
          << "stream " << stream << " #" << int(p.payload()[1]) << " under the other's type";
      ++copies[{stream, p.payload()[1]}];
    }
    for (std::uint8_t n = 0; n < 2 * kEach; ++n) {
      EXPECT_EQ((copies[{'A', n}]), 1) << "A #" << int(n);
      EXPECT_EQ((copies[{'B', n}]), n < kEach ? 0 : 1) << "B #" << int(n);
    }
    const std::uint64_t holder_side = net.link(first_link).b.side;
    const std::uint64_t dropped =
        through_relay ? inspect(net.relay(holder)).state()->counters.sides[holder_side]
                            .side_transport_unknown_template_drops
                      : inspect(net.node(holder)).state()->counters.sides[holder_side]
                            .side_transport_unknown_template_drops;
    EXPECT_EQ(dropped, held_b_frames);
    EXPECT_EQ(net.errors, std::vector<CoreError>{});
  }
}

}  // namespace
}  // namespace vrelmox
