// Boards (Routers) log reliable readings to a ground Router through a network a test builds,
// while nodes restart and clocks step. The harness keeps what became of every reading and checks
// that each arrives with its own type and contents, at most once per life of the ground, or is
// counted (given up by the board's life that sent it, or pending in a life that ended); and that
// from the resend span after each restart on, every board's readings arrive again.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/test_network.hpp"

namespace vrelmox::testing {

// Boards log their readings every tick; from the resend span after a restart on, every board's
// readings arrive again.
inline constexpr std::uint64_t kReadingTickMs = 20;
inline constexpr std::uint64_t kResendSpanMs = 41 * 200;

// The sink endpoint and the reading types, registered (once per process) as "<prefix>_SINK",
// "<prefix>_ORDERED" and "<prefix>_UNORDERED". With an unordered type, odd readings go as
// unordered and even ones as ordered; without one (0), all go as ordered.
struct ReadingSchema {
  const char* prefix;
  std::uint32_t sink;
  std::uint32_t ordered;
  std::uint32_t unordered = 0;
};
void register_reading_schema(const ReadingSchema& schema);

// Tuning for the restart runs: retries enough to outlast a restart, room for every pending reading.
void restart_tuning(RuntimeTuningConfig& t);

// A reading's payload: its number, its board, and twelve bytes drawn from both, so a copy with
// other contents is told from a corrupted one.
std::vector<std::uint8_t> reading_bytes(std::uint32_t n, std::uint8_t board);

// Something done to a node at a time of the run: a restart, or its clock stepped by `step_ms`.
struct RestartEvent {
  enum { Restart, StepClock } what;
  std::size_t node;  // index in the network
  std::uint64_t at_ms;
  std::int64_t step_ms = 0;
};
RestartEvent restart(std::size_t node, std::uint64_t at);
RestartEvent step(std::size_t node, std::uint64_t at, std::int64_t ms);

// The windows between restarts in which a board's readings need not show the network carrying
// again.
enum class QuietWindows {
  None,             // every board's every window is checked
  AllDied,          // a window every reading of which died with its board's life
  AllDiedOrGivenUp  // ... or was given up by it
};

struct RestartSetup {
  ReadingSchema schema;
  std::uint64_t seed;
  std::uint64_t start_ms = 1000;
  std::uint64_t queue_budget;  // of every node
  // The links' faults: without loss or duplication, a second copy in one life of the ground is
  // wrong; with corruption, the receivers refuse the frames their checksum finds damaged, and
  // those errors are expected.
  LinkFaults faults;
  // A reading's payload: reading_bytes, or its number alone in three bytes (one board only).
  bool tagged = true;
  std::uint32_t first_number = 0;
  // A board's restart ends the deliveries it watched as well as those pending.
  bool watched_die = true;
  QuietWindows quiet = QuietWindows::AllDied;
};

class RestartHarness {
 public:
  explicit RestartHarness(const RestartSetup& setup);

  TestNetwork& net() { return net_; }
  // Nodes, each with the setup's queue budget; the ground takes the readings.
  std::size_t add_ground(const std::string& name = "ground");
  std::size_t add_board(const std::string& name, ClockSkew skew = {});
  std::size_t add_router(const std::string& name);  // passes packets on
  std::size_t add_relay(const std::string& name);
  std::size_t add_unnamed_relay();
  std::size_t ground() const { return ground_; }
  std::size_t board(std::size_t b) const { return boards_.at(b); }

  // Once the network is built: every board logs `per_tick` readings each tick until `run_ms`,
  // the events coming at their times; then the network runs past the resend span.
  void run(std::uint32_t per_tick, std::span<const RestartEvent> events, std::uint64_t run_ms);
  // What became of the readings, under `name`.
  void check(const char* name);

 private:
  struct Reading {
    std::uint64_t accepted_ms = 0;
    std::size_t board = 0;
    std::size_t board_life = 0;
    std::uint64_t identity = 0;
    std::vector<std::uint64_t> delivered_ms;
    std::set<std::size_t> ground_lives;
  };
  using Key = std::pair<std::size_t, std::uint32_t>;  // board, number

  std::vector<std::uint8_t> payload(std::uint32_t n, std::size_t board) const;
  std::uint32_t type_of(std::uint32_t n) const;
  void take(const Packet& packet);
  void attach(std::size_t b);
  void restart_node(std::size_t node);
  void sync_given_up();
  bool given_up(const Reading& r) {
    return given_up_[{r.board, r.board_life}].contains(r.identity);
  }

  RestartSetup setup_;
  TestNetwork net_;
  std::size_t ground_ = 0;
  std::vector<std::size_t> boards_;
  std::map<std::size_t, std::size_t> board_index_;  // node -> board
  std::vector<std::size_t> lives_;
  std::uint64_t now_ = 0;
  std::uint64_t run_ms_ = 0;
  std::size_t ground_life_ = 0;
  std::uint64_t wrong_ = 0, refused_ = 0, unquiet_ = 0;
  std::map<Key, Reading> readings_;
  std::deque<std::vector<std::uint64_t>> given_up_store_;
  std::map<std::pair<std::size_t, std::size_t>, std::vector<std::uint64_t>*> store_of_;
  std::map<std::pair<std::size_t, std::size_t>, std::set<std::uint64_t>> given_up_;
  std::set<std::uint64_t> died_pending_;
  std::vector<std::pair<std::size_t, std::uint64_t>> restarted_;
};

}  // namespace vrelmox::testing
