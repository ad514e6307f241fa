/*
 * Simulates a network of Routers and Relays inside one process, on a shared fake time and a seeded
 * random generator, so that a test can repeat a run. What a node transmits goes through the
 * callback from make_tx() into carry(), which applies the link's faults and either hands the frame
 * over at once or queues it in flight. deliver() then feeds queued frames to the receiving node,
 * and periodic() lets each node process and send. The run loops alternate the two until quiet()
 * holds, and run_for() and run_until_settled() also advance the time between such bursts. Nodes
 * and links are addressed by index, and a stopped node or a cut link keeps its slot so that the
 * other indexes stay valid.
 */
#include "support/test_network.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "discovery/topology_table.hpp"
#include "link/reliable_transmit.hpp"
#include "support/node_access.hpp"

namespace vrelmox::testing {

namespace {

Status attempt(HandlerLog& log) {
  ++log.calls;
  // Zero accepts and a positive count refuses that many calls, while a negative value is not
  // counted down and so refuses until the test changes it. With 2, the first two calls fail and
  // the third succeeds, leaving calls at 3.
  if (log.failures_left != 0) {
    if (log.failures_left > 0) --log.failures_left;
    return fail(CoreError::io("handler refused"));
  }
  return {};
}

}  // namespace

// The log is shared with the test, which reads it while the handler lives in the node. A refused
// packet adds to calls but not to packets, so packets holds just the accepted ones, and an item
// offered again after a refusal is recorded once.
EndpointHandler recording_packet_handler(std::uint32_t endpoint, std::shared_ptr<HandlerLog> log) {
  return EndpointHandler::for_packets(endpoint, [log](const Packet& packet) -> Status {
    if (Status status = attempt(*log); !status) return status;
    log->packets.push_back(packet);
    return {};
  });
}

EndpointHandler recording_packed_handler(std::uint32_t endpoint, std::shared_ptr<HandlerLog> log) {
  return EndpointHandler::for_packed(endpoint,
                                     [log](std::span<const std::uint8_t> bytes) -> Status {
                                       if (Status status = attempt(*log); !status) return status;
                                       log->packed.emplace_back(bytes.begin(), bytes.end());
                                       return {};
                                     });
}

TestNetwork::TestNetwork(std::uint64_t seed, std::uint64_t start_ms)
    : time_(std::make_shared<FakeTime>()), rng_(seed) {
  time_->set(start_ms);
  // Packet ids take bytes on the wire, so frame sizes, and with them every fault drawn after,
  // follow from where the ids start: from the seed, so that a run repeats exactly.
  restart_packet_ids(static_cast<std::uint32_t>(seed));
}

std::size_t TestNetwork::add_node(const std::string& name, std::vector<EndpointHandler> handlers,
                                  const std::function<void(RouterConfig&)>& adjust,
                                  ClockSkew skew) {
  // Gathered before the handlers are moved into the config. Sorted and without duplicates, since
  // two handlers may serve one endpoint; learn_topology() gives this list as the node's endpoints.
  std::vector<std::uint32_t> served;
  for (const EndpointHandler& handler : handlers) served.push_back(handler.endpoint);
  std::sort(served.begin(), served.end());
  served.erase(std::unique(served.begin(), served.end()), served.end());
  RouterConfig config = RouterConfig::from_handlers(std::move(handlers));
  config.hostname = make_shared_string(name);
  // Runs last, so it can override anything set above, the hostname included; names_ still records
  // the name passed in.
  if (adjust) adjust(config);
  Node made;
  made.config = std::move(config);
  made.skew = skew;
  nodes_.push_back(std::move(made));
  names_.push_back(name);
  served_.push_back(std::move(served));
  build_node(nodes_.size() - 1);
  return nodes_.size() - 1;
}

std::size_t TestNetwork::add_relay(const std::string& name, const MemoryConfig& memory) {
  return add_relay_node(name, memory);
}

std::size_t TestNetwork::add_unnamed_relay(const MemoryConfig& memory) {
  return add_relay_node(std::nullopt, memory);
}

// Builds the Relay before filing its name, because the name is read back from the Relay itself:
// one added without a name still needs an entry for learn_topology(). The empty served_ entry
// keeps nodes_, names_ and served_ aligned by index.
std::size_t TestNetwork::add_relay_node(std::optional<std::string> name,
                                        const MemoryConfig& memory) {
  Node made;
  made.relay_name = std::move(name);
  made.memory = memory;
  nodes_.push_back(std::move(made));
  build_node(nodes_.size() - 1);
  names_.push_back(std::string(*nodes_.back().relay->sender_id()));
  served_.emplace_back();
  return nodes_.size() - 1;
}

// Used for a node's first life and for each restart, so all it needs stays in the Node: a config
// means a Router, none means a Relay. Each life gets a new clock object over the shared time, with
// the node's own skew, step and clock faults.
void TestNetwork::build_node(std::size_t index) {
  Node& at = nodes_.at(index);
  auto clock = std::make_unique<FakeClock>(time_, at.skew, at.step, at.clock_faults);
  if (at.config) {
    at.router = Router::from_config(*at.config, std::move(clock));
    return;
  }
  at.relay = Relay::create(at.memory, std::move(clock));
  if (at.relay_name) {
    EXPECT_TRUE(at.relay->set_sender_id(*at.relay_name));
  }
}

// Frames on their way to the node are lost with it, but those it already sent stay in flight to
// its neighbours. The Router or Relay object remains until restart_node() replaces it, so its
// state can still be inspected.
void TestNetwork::stop_node(std::size_t index) {
  nodes_.at(index).stopped = true;
  for (const auto& link : links_) {
    if (link->a.node == index) link->to_a.clear();
    if (link->b.node == index) link->to_b.clear();
  }
}

// Gives the node a fresh life in the same slot: the old object and its state go, a new one is
// built from the kept settings, and its sides are added again on the links that are not cut. The
// far ends keep their sides and whatever they hold for them, as neighbours of a rebooted board
// would.
void TestNetwork::restart_node(std::size_t index, const std::function<void(std::size_t)>& adjust) {
  stop_node(index);
  Node& at = nodes_.at(index);
  // A Router's owner hash mixes in its number among the Routers its process built: a board
  // started again builds its Router first again, under the same name, and so carries the same
  // owner hash in each life. Here every node shares one process and the new life is a later
  // Router of it: it is given its old life's owner hash, as its board would have it. (Its birth
  // is read from its clock, later than the old life's, as on the board.)
  const std::optional<std::uint64_t> owner_hash =
      at.router ? std::optional(at.router->identity().owner_hash) : std::nullopt;
  at.router.reset();
  at.relay.reset();
  build_node(index);
  if (owner_hash) {
    auto state = inspect(*at.router).state();
    NodeIdentity identity = state->identity;
    identity.owner_hash = *owner_hash;
    // Must come before the assignment below, as it is given both the identity the books hold now
    // and the one that replaces it.
    file_own_identity(state->books, state->identity, identity, state->identity.changed_ms);
    state->identity = identity;
  }
  at.stopped = false;
  // The new node has no sides yet at this point, so what adjust changes is in place before the
  // first link is attached.
  if (adjust) adjust(index);
  for (std::size_t i = 0; i < links_.size(); ++i) {
    Link& link = *links_[i];
    if (link.cut) continue;
    for (bool near_a : {true, false}) {
      End& end = near_a ? link.a : link.b;
      const End& far = near_a ? link.b : link.a;
      if (end.node != index) continue;
      // The new life hands out its own side ids. The stored one must be replaced, or hand_over()
      // and cut() would go on using an id of the old life.
      end.side = add_side(index, "to-" + std::to_string(far.node), make_tx(i, near_a), link.options);
    }
  }
}

Router& TestNetwork::node(std::size_t index) {
  const Node& at = nodes_.at(index);
  if (!at.router) throw Panic("test network node is a Relay");
  return *at.router;
}

Relay& TestNetwork::relay(std::size_t index) {
  const Node& at = nodes_.at(index);
  if (!at.relay) throw Panic("test network node is a Router");
  return *at.relay;
}

// Returns the id the node gave the side, which the caller keeps in the link's End: frames are
// later received under it and cut() removes by it.
std::uint64_t TestNetwork::add_side(std::size_t index, const std::string& name, SideTx tx,
                                    const LinkOptions& options) {
  // Typed routes of the node's own announce type: the links that carry discovery are listed
  // true, the others false (a typed route makes the type an allow-list of its true sides).
  if (is_relay(index)) {
    Relay& r = relay(index);
    const std::uint64_t side =
        r.add_side(make_shared_string(name), std::move(tx), options.settings, options.reliable);
    EXPECT_TRUE(r.set_typed_route(std::nullopt, kTypeDiscoveryAnnounce, side, options.discovery));
    return side;
  }
  Router& router = node(index);
  const std::uint64_t side =
      router.add_side(make_shared_string(name), std::move(tx), options.settings, options.reliable);
  EXPECT_TRUE(
      router.set_typed_route(std::nullopt, kTypeDiscoveryAnnounce, side, options.discovery));
  return side;
}

// A stopped or paused node does no work and reports success, so the run loops can call this for
// every index.
Status TestNetwork::periodic(std::size_t index) {
  if (nodes_.at(index).stopped || nodes_.at(index).paused) return {};
  return is_relay(index) ? relay(index).periodic(0) : node(index).periodic(0);
}

namespace {

// True when a transmit record can only leave after time passes: it waits for room in the
// history of a held stream (acknowledgements or the retransmit scan make it).
template <class State>
bool waits_for_room(const State& state, std::uint64_t side, const PacketForm& packet) {
  // A packet whose header cannot be read gives no type and counts as not waiting, which keeps the
  // node busy.
  auto type = packet_header_view(packet);
  // Both conditions are needed: once a held stream has room again its packet can leave now, so the
  // node still has work to do.
  return type && state.tables.tx_queue.is_held({side, *type}) &&
         !history_has_room(state.link, {side, *type});
}

template <class State>
bool waits_for_room(const State& state, const TxRecord& record) {
  // A record of another kind than ToSide does not depend on a stream's history, so it counts as
  // work that can be done now.
  const auto* to_side = std::get_if<TxItem::ToSide>(&record.item.value);
  return to_side && waits_for_room(state, to_side->side, to_side->packet);
}

template <class State>
bool waits_for_room(const State& state, const RelayTxItem& item) {
  return waits_for_room(state, item.destination, item.form);
}

// Every transmit record of the node's queue waits for room.
template <class State>
bool transmit_quiet(const State& state) {
  return state.tables.tx_queue.all_of(
      [&](const auto& record) { return waits_for_room(state, record); });
}

}  // namespace

// Tells whether another periodic() at the same time would find nothing to do. Stopped and paused
// nodes count as quiet because periodic() skips them: whatever is left in their queues would
// otherwise keep run_until_quiet() going to its last round.
bool TestNetwork::node_quiet(std::size_t index) {
  if (nodes_.at(index).stopped || nodes_.at(index).paused) return true;
  if (is_relay(index)) {
    auto state = inspect(relay(index)).state();
    return transmit_quiet(*state) && state->tables.rx_queue.empty() &&
           state->tables.replay_queue.empty() && state->tables.discovery_outbox.empty();
  }
  auto state = inspect(node(index)).state();
  return transmit_quiet(*state) && state->tables.rx_queue.empty();
}

// The link is marked cut before the sides are removed, so carry() drops anything sent on it from
// here on. Both removals are tried even when the first fails, so that no end is left half
// attached; the first error is the one returned.
Status TestNetwork::cut(std::size_t index) {
  Link& link = *links_.at(index);
  link.cut = true;
  link.to_a.clear();
  link.to_b.clear();
  auto remove = [this](const End& end) {
    return is_relay(end.node) ? relay(end.node).remove_side(end.side)
                              : node(end.node).remove_side(end.side);
  };
  Status first = remove(link.a);
  Status second = remove(link.b);
  return first ? second : first;
}

// Writes into each node's topology table what discovery would have taught it, without sending a
// frame. Only a cut link breaks a path here; a stopped node still counts as present. Entries are
// stamped with the shared time, not with a node's skewed clock.
void TestNetwork::learn_topology() {
  std::vector<std::vector<std::size_t>> neighbours(nodes_.size());
  for (const auto& link : links_) {
    if (link->cut) continue;
    neighbours[link->a.node].push_back(link->b.node);
    neighbours[link->b.node].push_back(link->a.node);
  }
  const std::uint64_t now = time_->now_ms.load();
  // Each node lists itself as a time sync source while it is its own.
  std::vector<std::vector<std::string>> sources;
  for (const Node& at : nodes_) {
    sources.push_back(at.router ? inspect(at.router).own_timesync_sources()
                                : std::vector<std::string>());
  }
  for (const auto& link : links_) {
    if (link->cut) continue;
    // Each link is handled from both ends, since each side of a node has its own view. For a line
    // A-B-C, A learns through B the boards B and C, joined to each other, while B learns through A
    // the board A alone.
    for (auto [near, far] : {std::pair(link->a, link->b), std::pair(link->b, link->a)}) {
      // The nodes the far end reaches without the near one.
      std::vector<bool> reached(nodes_.size(), false);
      std::deque<std::size_t> queue{far.node};
      reached[far.node] = true;
      while (!queue.empty()) {
        const std::size_t at = queue.front();
        queue.pop_front();
        for (std::size_t next : neighbours[at]) {
          if (next == near.node || reached[next]) continue;
          reached[next] = true;
          queue.push_back(next);
        }
      }
      std::vector<TopologyBoard> boards;
      for (std::size_t node = 0; node < nodes_.size(); ++node) {
        if (!reached[node]) continue;
        TopologyBoard board;
        board.sender_id = names_[node];
        board.endpoints = served_[node];
        board.timesync_sources = sources[node];
        for (std::size_t next : neighbours[node]) {
          // The near node is not among the reached ones, so a board does not list its connection
          // back to the node that is learning.
          if (reached[next]) board.connections.push_back(names_[next]);
        }
        boards.push_back(std::move(board));
      }
      auto record = [&](TopologyTable& table) {
        record_announcer(table, near.side, names_[far.node], now,
                         [&](TopologyAnnouncer& announcer) {
                           // The boards can be moved out because record runs once for each
                           // direction of a link, in one of the two branches below.
                           return replace_routers(announcer, std::move(boards));
                         });
      };
      if (is_relay(near.node)) {
        record(inspect(relay(near.node)).state()->tables.topology);
      } else {
        auto state = inspect(node(near.node)).state();
        record(state->tables.topology);
        // A Router also keeps a flag for whether its view has settled. The table was filled by
        // hand, so the flag has to be set by hand too.
        state->link.e2e_pending.view_settled = true;
      }
    }
  }
}

// The link is stored before its sides are added, because make_tx() looks up its kind by index and
// the callbacks find it the same way. Links are held by pointer, so the reference taken here
// survives growth of links_.
std::size_t TestNetwork::connect(std::size_t a, std::size_t b, LinkOptions options) {
  const std::size_t index = links_.size();
  auto link = std::make_unique<Link>();
  link->options = options;
  link->a.node = a;
  link->b.node = b;
  links_.push_back(std::move(link));
  Link& made = *links_.back();
  made.a.side = add_side(a, "to-" + std::to_string(b), make_tx(index, true), options);
  made.b.side = add_side(b, "to-" + std::to_string(a), make_tx(index, false), options);
  return index;
}

// Makes the callback a node sends through, matching the link's kind. It reports success whatever
// carry() does with the frame, so a loss is as silent to the sender as on a real wire. The
// callback holds this and the link's index: the network must stay at its address while a node can
// still send.
SideTx TestNetwork::make_tx(std::size_t index, bool towards_b) {
  switch (links_.at(index)->options.kind) {
    case SideKind::Packed:
      return SideTxPacked{[this, index, towards_b](std::span<const std::uint8_t> bytes) {
        carry(*links_[index], towards_b, LinkFrame{{bytes.begin(), bytes.end()}, std::nullopt, 0});
        return Status{};
      }};
    case SideKind::PackedWithPriority:
      return SideTxPackedWithPriority{
          [this, index, towards_b](std::span<const std::uint8_t> bytes, std::uint8_t priority) {
            carry(*links_[index], towards_b,
                  LinkFrame{{bytes.begin(), bytes.end()}, std::nullopt, priority});
            return Status{};
          }};
    case SideKind::Packet:
      return SideTxPacket{[this, index, towards_b](const Packet& packet) {
        // The packet travels as an object with no bytes, so the corrupt fault does not touch this
        // kind of link.
        carry(*links_[index], towards_b, LinkFrame{{}, packet, 0});
        return Status{};
      }};
  }
  return SideTxPacked{};
}

std::size_t TestNetwork::index_of(const Link& link) const {
  for (std::size_t i = 0; i < links_.size(); ++i) {
    if (links_[i].get() == &link) return i;
  }
  throw Panic("test network link of another network");
}

// A zero probability returns before drawing, so a fault that is switched off takes no number from
// the generator and does not shift the draws of the others.
bool TestNetwork::chance(double p) {
  return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p;
}

// The order of the steps is part of what tests see. A frame on a cut link is not counted at all,
// one to a stopped or paused node is counted but not shown to tap, and tap sees a frame before
// lose or a random fault can take it. Each random fault draws from the same generator, so
// reordering these steps changes what a given seed produces.
void TestNetwork::carry(Link& link, bool towards_b, LinkFrame frame) {
  if (link.cut) return;
  // What is sent to a stopped node is lost.
  const Node& to = nodes_.at((towards_b ? link.b : link.a).node);
  if (to.stopped || to.paused) {
    (towards_b ? link.sent_to_b : link.sent_to_a)++;
    return;
  }
  (towards_b ? link.sent_to_b : link.sent_to_a)++;
  if (tap) tap(index_of(link), towards_b, frame);
  if (lose && lose(index_of(link), towards_b, frame)) return;
  // Noted before the random drop, so the list also holds the priorities of frames that are then
  // lost.
  if (link.options.kind == SideKind::PackedWithPriority) link.priorities.push_back(frame.priority);
  const LinkFaults& faults = link.options.faults;
  if (chance(faults.drop)) return;
  bool corrupted = false;
  if (!frame.bytes.empty() && chance(faults.corrupt)) {
    // Picks one bit of the whole frame and flips it. In a 4-byte frame the bit is 0 to 31; bit 19
    // is in byte 2 (19 / 8) with mask 1 << 3, that is 0x08.
    const std::size_t bit = rng_() % (frame.bytes.size() * 8);
    frame.bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    corrupted = true;
  }
  frame.due_ms = time_->now_ms.load() + link.options.delay_ms;
  const int copies = chance(faults.duplicate) ? 2 : 1;
  // Counts copies, not frames: a corrupted frame that is also duplicated adds 2, since the
  // receiver may refuse each copy.
  if (corrupted) link.corrupted += static_cast<std::uint64_t>(copies);
  for (int i = 0; i < copies; ++i) {
    // The receiver runs inside the sender's own transmit call, so the link's delay and reorder
    // settings have no effect here. The sender still sees success, and a refusal is filed as a
    // receive error.
    if (link.options.immediate) {
      if (Status status = hand_over(link, towards_b, frame); !status) {
        note_receive_error(status.error());
      }
      continue;
    }
    std::deque<LinkFrame>& flight = towards_b ? link.to_b : link.to_a;
    if (!flight.empty() && chance(faults.reorder)) {
      // The position is drawn from 0 to size - 1, so the frame overtakes at least the last one in
      // flight: with three waiting it lands at 0, 1 or 2. On a link with a delay this shows only
      // among frames handed over by the same deliver(), which takes them by due time first.
      flight.insert(flight.begin() + static_cast<std::ptrdiff_t>(rng_() % flight.size()), frame);
    } else {
      flight.push_back(frame);
    }
  }
}

// A refusal for lack of queue room is counted as well as listed: it lands in errors too, so a test
// can tell how many of the errors are of this sort.
void TestNetwork::note_receive_error(const CoreError& error) {
  if (error == CoreError::packet_too_large("Item exceeds maximum shared queue budget")) {
    ++receives_refused_for_room;
  }
  errors.push_back(error);
}

// Uses the typed receive call when the frame carries a packet and the packed one otherwise. The
// side is read from the link at this moment, so a frame that arrives after a restart goes to the
// side of the new life.
Status TestNetwork::hand_over(const Link& link, bool towards_b, const LinkFrame& frame) {
  const End& to = towards_b ? link.b : link.a;
  if (is_relay(to.node)) {
    Relay& receiver = relay(to.node);
    if (frame.packet) return receiver.rx_packet_from_side(to.side, *frame.packet);
    return receiver.rx_packed_from_side(to.side, frame.bytes);
  }
  Router& receiver = node(to.node);
  if (frame.packet) return receiver.receive_packet_from_side(to.side, *frame.packet);
  return receiver.receive_packed_from_side(to.side, frame.bytes);
}

// Returns how many frames were handed over, refused ones included. Links are served in index
// order, towards b first, which keeps a run repeatable.
std::size_t TestNetwork::deliver() {
  std::size_t delivered = 0;
  for (std::size_t i = 0; i < links_.size(); ++i) {
    for (bool towards_b : {true, false}) {
      // Frames sent while these are received wait for the next delivery, and so do frames whose
      // link delay has not passed yet (in their order).
      std::deque<LinkFrame>& flight = towards_b ? links_[i]->to_b : links_[i]->to_a;
      std::deque<LinkFrame> batch;
      if (links_[i]->options.delay_ms == 0) {
        batch.swap(flight);
      } else {
        const std::uint64_t now = time_->now_ms.load();
        std::deque<LinkFrame> waiting;
        // A frame sent at 100 on a link with a delay of 30 is due from 130 on. Those not yet due
        // go back in the order they had.
        for (LinkFrame& frame : flight) {
          (frame.due_ms <= now ? batch : waiting).push_back(std::move(frame));
        }
        flight.swap(waiting);
      }
      for (const LinkFrame& frame : batch) {
        ++delivered;
        if (Status status = hand_over(*links_[i], towards_b, frame); !status) {
          note_receive_error(status.error());
        }
      }
    }
  }
  return delivered;
}

bool TestNetwork::quiet() {
  // A frame still crossing a link's delay waits for time to pass: it keeps nothing busy now.
  const std::uint64_t now = time_->now_ms.load();
  auto due = [now](const std::deque<LinkFrame>& flight) {
    return std::any_of(flight.begin(), flight.end(),
                       [now](const LinkFrame& frame) { return frame.due_ms <= now; });
  };
  for (const auto& link : links_) {
    if (due(link->to_a) || due(link->to_b)) return false;
  }
  for (std::size_t index = 0; index < nodes_.size(); ++index) {
    if (!node_quiet(index)) return false;
  }
  return true;
}

// Returns the round after which nothing was left to do, counted from 1, or nothing when the
// network is still busy after max_rounds. The shared time is not advanced here, so work that waits
// for time, such as a delayed frame, is left for run_for() or run_until_settled().
std::optional<std::size_t> TestNetwork::run_until_quiet(std::size_t max_rounds) {
  for (std::size_t round = 1; round <= max_rounds; ++round) {
    deliver();
    for (std::size_t index = 0; index < nodes_.size(); ++index) {
      if (Status status = periodic(index); !status) errors.push_back(status.error());
    }
    if (quiet()) return round;
  }
  return std::nullopt;
}

// The time moves in whole steps, so it can pass ms: 100 with a step of 30 advances four times, to
// 120. step_ms must be above zero or the loop does not end. The last call handles what came due at
// the final step.
void TestNetwork::run_for(std::uint64_t ms, std::uint64_t step_ms) {
  for (std::uint64_t elapsed = 0; elapsed < ms; elapsed += step_ms) {
    run_until_quiet();
    time_->advance(step_ms);
  }
  run_until_quiet();
}

// Looks at the hop-by-hop streams alone: no sender may still hold frames in its history, and no
// receiver may hold buffered or delivered entries. Packets pending end to end are not considered.
// A stopped node is skipped, but a running neighbour that still holds frames for it keeps this
// false.
bool TestNetwork::reliable_settled() {
  auto settled = [](const auto& state) {
    for (const auto& [key, stream] : state.link.reliable_tx) {
      if (!stream.history.empty()) return false;
    }
    for (const auto& [key, stream] : state.tables.reliable_rx) {
      if (!stream.buffered.empty() || !stream.delivered.empty()) return false;
    }
    return true;
  };
  for (const Node& at : nodes_) {
    if (at.stopped) continue;
    const bool node_settled =
        at.relay ? settled(*inspect(at.relay).state()) : settled(*inspect(at.router).state());
    if (!node_settled) return false;
  }
  return true;
}

// Returns the time advanced until the streams settled, 0 when they already had. It returns nothing
// in two cases: a burst did not become quiet, or the limit passed. The limit itself is still
// checked: with 100 and a step of 50 it looks at 0, 50 and 100, and on failure leaves the time 150
// later.
std::optional<std::uint64_t> TestNetwork::run_until_settled(std::uint64_t max_ms,
                                                            std::uint64_t step_ms) {
  for (std::uint64_t elapsed = 0; elapsed <= max_ms; elapsed += step_ms) {
    if (!run_until_quiet()) return std::nullopt;
    if (reliable_settled()) return elapsed;
    time_->advance(step_ms);
  }
  return std::nullopt;
}

}  // namespace vrelmox::testing
