// Several Routers and Relays in one process on one fake clock, their sides joined by in-memory
// links. A
// link carries frames in both directions; a frame handed to a side's transmit callback waits in
// the link until the network delivers it (or, for an immediate link, reaches the peer inside the
// callback). Links can drop, duplicate, reorder and corrupt frames, drawn from the network's
// seeded generator, and packet ids restart from the seed, so a failing run repeats exactly.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "config/error.hpp"
#include "link/side_transport.hpp"
#include "packet/packet.hpp"
#include "relay/relay.hpp"
#include "router/router.hpp"
#include "support/fake_clock.hpp"

namespace vrelmox::testing {

// Per-frame probabilities of a link's faults.
struct LinkFaults {
  double drop = 0;       // the frame is lost
  double duplicate = 0;  // the frame arrives twice
  double reorder = 0;    // the frame overtakes frames already in flight
  double corrupt = 0;    // one bit of the frame is flipped (packed sides only)
};

enum class SideKind { Packed, PackedWithPriority, Packet };

struct LinkOptions {
  SideKind kind = SideKind::Packed;
  LinkFaults faults;
  bool reliable = false;   // hop-by-hop reliability switch of both sides
  bool immediate = false;  // the peer receives inside the transmit callback
  // Both ends announce themselves on the link (discovery). Off, their route tables keep their own
  // announcements off it, so the link carries only what a test sends (and a node none of whose
  // links carries discovery never announces).
  bool discovery = false;
  SideTransportConfig settings = SideTransportConfig::plain();
  // How long a frame takes to cross the link, in the network's time: it is handed over at the
  // first delivery once that time has passed (0: at the next delivery, with no time passing).
  std::uint64_t delay_ms = 0;
};

// What travels on a link: packed frame bytes, or a packet on packet sides.
struct LinkFrame {
  std::vector<std::uint8_t> bytes;
  std::optional<Packet> packet;
  std::uint8_t priority = 0;
  std::uint64_t due_ms = 0;  // handed over once the network's time reaches it (a link's delay)
};

// Everything one handler was given, in order.
struct HandlerLog {
  std::vector<Packet> packets;
  std::vector<std::vector<std::uint8_t>> packed;
  std::size_t calls = 0;
  // Attempts that fail before the handler succeeds (each call uses one); -1: always fail.
  int failures_left = 0;

  std::size_t count() const { return packets.size() + packed.size(); }
};

// Handlers that append to `log`.
EndpointHandler recording_packet_handler(std::uint32_t endpoint, std::shared_ptr<HandlerLog> log);
EndpointHandler recording_packed_handler(std::uint32_t endpoint, std::shared_ptr<HandlerLog> log);

class TestNetwork {
 public:
  struct End {
    std::size_t node = 0;
    std::uint64_t side = 0;
  };
  struct Link {
    End a, b;
    LinkOptions options;
    std::deque<LinkFrame> to_b, to_a;  // in flight
    std::uint64_t sent_to_b = 0, sent_to_a = 0;
    std::uint64_t corrupted = 0;  // copies of frames handed over with a bit flipped, both ways
    std::vector<std::uint8_t> priorities;  // handed to PackedWithPriority callbacks, in order
    bool cut = false;                      // both sides removed; nothing travels any more
  };

  // The faults are drawn from `seed`, and the process's packet ids restart from it.
  explicit TestNetwork(std::uint64_t seed = 1, std::uint64_t start_ms = 1000);

  FakeTime& time() { return *time_; }
  // Moves the clock past the first moments of the sides connected so far, through which a
  // template side sends Full frames only: what is sent next may travel as Compact frames.
  void pass_sides_first_moments() { time_->advance(kNewSideFullOnlyMs); }

  // Adds a Router with this hostname and these handlers; `adjust` may change its configuration.
  // Its clock reads the network's time, departing from it by `skew`.
  std::size_t add_node(const std::string& name, std::vector<EndpointHandler> handlers = {},
                       const std::function<void(RouterConfig&)>& adjust = {}, ClockSkew skew = {});
  // Sets the clock of the node at `index` anew, `ms` later (negative: earlier), as its host's
  // clock may be stepped.
  void step_clock(std::size_t index, std::int64_t ms) { nodes_.at(index).step->fetch_add(ms); }
  // The next reading of the node's clock (or the one after `after` good readings) gives `ms`,
  // once or for `reads` readings, as a host clock that failed or returned junk does.
  void glitch_clock(std::size_t index, std::uint64_t ms, std::uint64_t after = 0,
                    std::uint64_t reads = 1,
                    std::uint64_t until_ms = ClockFaults::kNone) {
    ClockFaults& faults = *nodes_.at(index).clock_faults;
    faults.glitch_after.store(after);
    faults.glitch_reads.store(reads);
    faults.glitch_until_ms.store(until_ms);
    faults.glitch_ms.store(ms);
  }
  // From now on every reading of the node's clock gives `ms`, until end_clock_glitch.
  void glitch_clock_until_ended(std::size_t index, std::uint64_t ms) {
    glitch_clock(index, ms, 0, ~std::uint64_t{0});
  }
  // Every reading of the node's clock gives `ms` for the next `duration_ms` of the time.
  void glitch_clock_for(std::size_t index, std::uint64_t ms, std::uint64_t duration_ms) {
    glitch_clock(index, ms, 0, ~std::uint64_t{0}, time_->now_ms.load() + duration_ms);
  }
  void end_clock_glitch(std::size_t index) {
    nodes_.at(index).clock_faults->glitch_ms.store(ClockFaults::kNone);
  }
  // From now on, every reading of the node's clock moves it back by `ms` (0: stops it).
  void run_clock_backwards(std::size_t index, std::int64_t ms) {
    nodes_.at(index).clock_faults->per_read_ms.store(-ms);
  }
  // Adds a Relay whose sender id is `name`, built with these memory limits.
  std::size_t add_relay(const std::string& name, const MemoryConfig& memory = {});
  // Adds a Relay left at its default sender id "RELAY" (its name here too), as a host that never
  // names its Relays has them.
  std::size_t add_unnamed_relay(const MemoryConfig& memory = {});
  // The node at `index` stops, as its process ending does: frames in flight to it are lost, what
  // its links bring it from now on too, and it runs no more. Frames it sent are still on their
  // way. Its Router or Relay stays readable until restart_node replaces it.
  void stop_node(std::size_t index);
  // A fresh Router or Relay takes the slot of node `index`, as its process started again does:
  // built as the old one was (name, handlers, configuration, clock, memory limits; a Router with
  // its old life's owner hash, as a board's Router started again has it), with a side
  // on each of its links that were not cut, in link order, each with the link's options. Frames
  // in flight to the old node are lost; the links carry to the new one from now on. References
  // to the old node are left dangling: ask node() or relay() again. `adjust`, when given, runs
  // on the new node before its sides are added (the routes a host sets at start).
  void restart_node(std::size_t index, const std::function<void(std::size_t)>& adjust = {});
  bool stopped(std::size_t index) const { return nodes_.at(index).stopped; }
  // The node's host stops calling it (true) or calls it again (false), as a stalled process
  // does: while paused it runs no periodic and what its links bring it is lost; its clock runs on.
  void pause_node(std::size_t index, bool paused) { nodes_.at(index).paused = paused; }
  bool paused(std::size_t index) const { return nodes_.at(index).paused; }
  // The Router or the Relay at `index` (a Panic for a node of the other kind).
  Router& node(std::size_t index);
  Relay& relay(std::size_t index);
  bool is_relay(std::size_t index) const { return nodes_.at(index).relay != nullptr; }
  // The name the node was added with (a Router's hostname, a Relay's sender id).
  const std::string& name(std::size_t index) const { return names_.at(index); }
  std::size_t node_count() const { return nodes_.size(); }

  // Joins a new side of node `a` to a new side of node `b`; returns the link's index.
  std::size_t connect(std::size_t a, std::size_t b, LinkOptions options = {});
  Link& link(std::size_t index) { return *links_.at(index); }
  std::size_t link_count() const { return links_.size(); }
  // Removes the link's side on both nodes (the first removal's error is returned) and drops what
  // is in flight on it.
  Status cut(std::size_t index);

  // Fills every node's topology table as discovery would, at the current time: on each side the
  // node at the other end announced itself and described every node it reaches without coming
  // back through this one (each board with the endpoints its handlers serve, itself as a time
  // sync source while it is its own, and its links).
  // Hop-by-hop reliability then stands aside on those sides for end-to-end reliability. What
  // is learned is all there is: each Router's view counts as settled (it waits for no node
  // discovery might still show).
  void learn_topology();

  // Puts a frame on link `index` as if the node at its near end had sent it (a node the test
  // speaks for); the link's faults apply as to any frame.
  void inject(std::size_t index, bool towards_b, LinkFrame frame) {
    carry(*links_.at(index), towards_b, std::move(frame));
  }

  // Hands every frame now in flight to its receiver; the number of frames delivered.
  std::size_t deliver();
  // Rounds of {deliver, every node's periodic(0)} until nothing is in flight and no node has
  // queued work (a Relay: received, transmit or replay items) that can be done before time
  // passes (a frame waiting for room in a full history waits for acknowledgements or resends).
  // The number of rounds, or none when it was not quiet after `max_rounds`.
  std::optional<std::size_t> run_until_quiet(std::size_t max_rounds = 200);

  bool quiet();

  // Rounds until quiet, then the clock moved on by `step_ms`, again and again for `ms` in all
  // (discovery's announcements, expiry and retransmissions run on the way).
  void run_for(std::uint64_t ms, std::uint64_t step_ms = 50);

  // Rounds until quiet, then the clock moved on by `step_ms`, until quiet with no hop-by-hop
  // frame awaiting acknowledgement and no received stream waiting on a gap at any node. The
  // milliseconds it took, or none when that was not reached within `max_ms`.
  std::optional<std::uint64_t> run_until_settled(std::uint64_t max_ms = 60000,
                                                 std::uint64_t step_ms = 50);
  bool reliable_settled();

  // The node's loop: periodic(0) of the Router or the Relay at `node`.
  Status periodic(std::size_t node);

  // Errors the receive calls and the periodic calls returned, in order.
  std::vector<CoreError> errors;
  // Of them, receive calls refused because the node's budget had no free room for a frame that
  // completes no packet yet (a chunk or a waiting Compact frame takes only free room): the
  // refusal a busy node gives its host while its queues fill the budget.
  std::uint64_t receives_refused_for_room = 0;
  // Called with every frame a side hands to its link, before the link's faults touch it.
  std::function<void(std::size_t link, bool towards_b, const LinkFrame& frame)> tap;
  // Asked about every frame a side hands to its link, after the tap: true loses the frame (a
  // fault aimed at some frames only, such as one direction's announcements).
  std::function<bool(std::size_t link, bool towards_b, const LinkFrame& frame)> lose;

 private:
  SideTx make_tx(std::size_t link, bool towards_b);
  void carry(Link& link, bool towards_b, LinkFrame frame);
  std::size_t index_of(const Link& link) const;
  Status hand_over(const Link& link, bool towards_b, const LinkFrame& frame);
  void note_receive_error(const CoreError& error);
  bool chance(double p);

  // One node of the network: a Router or a Relay.
  struct Node {
    std::shared_ptr<Router> router;
    std::shared_ptr<Relay> relay;
    ClockStep step = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<ClockFaults> clock_faults = std::make_shared<ClockFaults>();
    // How the node was built, for restart_node: a Router's configuration and clock skew, a
    // Relay's sender id (none: left at "RELAY") and memory limits.
    std::optional<RouterConfig> config;
    ClockSkew skew;
    std::optional<std::string> relay_name;
    MemoryConfig memory;
    bool stopped = false;  // stop_node: it runs no more and what comes to it is lost
    bool paused = false;   // pause_node: as stopped, until resumed
  };
  std::size_t add_relay_node(std::optional<std::string> name, const MemoryConfig& memory);
  std::uint64_t add_side(std::size_t node, const std::string& name, SideTx tx,
                         const LinkOptions& options);
  void build_node(std::size_t index);
  bool node_quiet(std::size_t node);

  std::shared_ptr<FakeTime> time_;
  std::mt19937_64 rng_;
  std::vector<Node> nodes_;
  std::vector<std::string> names_;
  std::vector<std::vector<std::uint32_t>> served_;  // per node, the endpoints it serves
  std::vector<std::unique_ptr<Link>> links_;
};

}  // namespace vrelmox::testing
