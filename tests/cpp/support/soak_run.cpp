#include "support/soak_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/registry.hpp"
#include "config/tuning.hpp"
#include "discovery/announce.hpp"
#include "link/e2e_pending.hpp"
#include "link/side_frame.hpp"
#include "queue/packet_paths.hpp"
#include "services/p2p_frames.hpp"
#include "support/node_access.hpp"
#include "support/tuning_scope.hpp"
#include "wire_format/node_key.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox::testing {

namespace {

constexpr std::uint32_t kSoakSink = 110, kSoakOther = 111;
constexpr std::uint32_t kSoakOrdered = 641, kSoakUnordered = 642, kSoakPlain = 643;
constexpr std::uint16_t kDatagramPort = 30, kStreamPort = 31;
// The network's clock starts far from 0, so that a clock set back minutes stays above it.
constexpr std::uint64_t kStartMs = 1'000'000'000;
constexpr std::uint64_t kSendStepMs = 10;
constexpr std::uint64_t kDrainStepMs = 50;
// Long enough for 40 retries of every pending delivery and for every view to settle.
constexpr std::uint64_t kDrainMs = 45000;
constexpr std::uint64_t kIdleWindowMs = 20000;
constexpr std::uint64_t kStormFramesPerSecond = 50000;
constexpr std::size_t kDetailsPerKind = 6;
// How long after a node is back the network may take to carry again: a Relay forwards once its
// neighbours' next announcements reach it, and they announce at most 5 s apart (7.8 s measured).
constexpr std::uint64_t kRestartRecoveryMs = 8000;

void register_soak_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.endpoint_exists(kSoakSink)) return;
  ASSERT_TRUE(registry.register_endpoint(kSoakSink, "SOAK_SINK", "", false));
  ASSERT_TRUE(registry.register_endpoint(kSoakOther, "SOAK_OTHER", "", false));
  const std::uint32_t endpoints[] = {kSoakSink};
  for (auto [id, mode] : {std::pair{kSoakOrdered, ReliableMode::Ordered},
                          std::pair{kSoakUnordered, ReliableMode::Unordered},
                          std::pair{kSoakPlain, ReliableMode::None}}) {
    ASSERT_TRUE(registry.register_data_type(id, "SOAK_TYPE_" + std::to_string(id), "",
                                            WireShape::make_dynamic(ElementKind::UInt8),
                                            endpoints, mode, 30, E2eEncryptionPolicy::PreferOff));
  }
}

std::uint32_t type_of(SoakFlowKind kind) {
  switch (kind) {
    case SoakFlowKind::Ordered:
      return kSoakOrdered;
    case SoakFlowKind::Unordered:
      return kSoakUnordered;
    default:
      return kSoakPlain;
  }
}

bool p2p(SoakFlowKind kind) {
  return kind == SoakFlowKind::Datagram || kind == SoakFlowKind::Stream;
}

// Every payload of the soak is its mark: 'S', the flow, and the packet's number (24 bits).
struct Mark {
  std::size_t flow = 0;
  std::uint32_t number = 0;
};
std::vector<std::uint8_t> mark_bytes(std::size_t flow, std::uint32_t number) {
  return {'S', static_cast<std::uint8_t>(flow), static_cast<std::uint8_t>(number),
          static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number >> 16)};
}
std::optional<Mark> read_mark(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 5 || bytes[0] != 'S') return std::nullopt;
  return Mark{bytes[1], bytes[2] | std::uint32_t{bytes[3]} << 8 | std::uint32_t{bytes[4]} << 16};
}

// The payload of a packet held in either form (empty when it cannot be read).
std::vector<std::uint8_t> payload_of(const PacketForm& form) {
  if (const Packet* packet = form.packet()) {
    return {packet->payload().begin(), packet->payload().end()};
  }
  auto packet = unpack_packet((*form.packed())->span());
  if (!packet) return {};
  return {packet->payload().begin(), packet->payload().end()};
}

bool ends_with(const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& tail) {
  return bytes.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), bytes.rbegin());
}

// What the peer-to-peer ports of one Router were given.
struct P2pSeen {
  std::vector<std::pair<std::string, Mark>> datagrams;  // with the sending node's name
  std::vector<std::pair<std::string, Mark>> data;       // stream Data events
  std::map<std::string, std::uint64_t> accepted;        // Accepted events by peer
  std::vector<std::string> unreadable;
};

// What one flow offered and what came of it.
struct Ledger {
  std::uint32_t accepted = 0;
  // Of each accepted packet by number - 1: its identity, when the origin tracks it end to end,
  // and the nodes its origin's view showed it was for when it was sent (a bit per node).
  std::vector<std::optional<std::uint64_t>> identity;
  std::vector<std::uint32_t> shown;
  std::vector<std::uint64_t> sent_ms;  // by number - 1: when it was accepted, from the start
  // By number - 1: whether its origin's view was young when it was sent (it is then watched for
  // the nodes the view shows later within its lifetime).
  std::vector<bool> young;
  std::map<std::string, std::uint64_t> refused;  // offers refused, by error
  std::optional<std::uint32_t> stream;           // the stream open at the origin
  std::uint64_t streams_opened = 0;
  // Of each accepted stream frame by number - 1: the stream it went on (counted from 1, in the
  // order they were opened), and whether each stream ended (a Reset or Closed event at the
  // origin, or an operation refused for want of it) by number - 1.
  std::vector<std::uint32_t> stream_of;
  std::vector<bool> stream_ended;
  // Packets not offered while the origin was down (a process that is not running sends nothing).
  std::uint32_t skipped = 0;
};

// The figures summed over every node of the network.
struct NetFigures {
  std::uint64_t e2e_given_up = 0, hop_given_up = 0, gaps_skipped = 0, ids_forgotten = 0,
                evicted = 0, without_target = 0, forward_unremembered = 0, template_drops = 0,
                tx_failures = 0, late_copies = 0;
};

class SoakRun {
 public:
  SoakRun(const SoakDraw& draw, const SoakOptions& options)
      : draw_(draw), options_(options), net_(draw.seed, kStartMs) {}

  void build();
  void send();
  void drain();
  // The frames the links carried in the window, all links and both directions.
  std::uint64_t idle_frames();
  void check(SoakOutcome& outcome);
  std::string figures_line(std::uint64_t idle, std::optional<std::uint64_t> twin);
  bool storm() const { return storm_; }
  std::string idle_breakdown() const;
  // The packets each node's sides took, by node and data type.
  std::map<std::pair<std::size_t, std::uint32_t>, std::uint64_t> packets_sent();

 private:
  void tick(std::uint64_t step_ms);
  void apply_glitches();
  bool offer(std::size_t flow);
  bool offer_typed(std::size_t flow);
  bool offer_p2p(std::size_t flow);
  // The stream open at the flow's origin has ended.
  static void end_stream(Ledger& ledger) {
    if (!ledger.stream) return;
    ledger.stream.reset();
    ledger.stream_ended.back() = true;
  }
  bool refuse(Ledger& ledger, const std::string& why) {
    ++ledger.refused[why];
    return false;
  }
  std::optional<std::uint64_t> new_pending(std::size_t node, const std::set<std::uint64_t>& before,
                                           const std::vector<std::uint8_t>& mark);
  std::set<std::uint64_t> pending_ids(std::size_t node);
  std::set<std::string> hop_state();
  std::uint64_t carried();  // the frames handed to every link so far
  bool nothing_pending();   // no Router holds a pending end-to-end delivery
  void bind_p2p(std::size_t node);
  void stream_ended_at(std::size_t node, std::uint32_t stream);
  void add_node(std::size_t index);
  // Copies of each (flow, number) node `node` got, by flow.
  std::map<std::size_t, std::map<std::uint32_t, std::uint64_t>> received(std::size_t node,
                                                                         SoakOutcome& outcome);
  void check_flow(std::size_t flow, std::size_t at,
                  const std::map<std::uint32_t, std::uint64_t>& got, SoakOutcome& outcome);
  void check_given_up(SoakOutcome& outcome);
  bool past_capacity(std::size_t origin) const;
  // Hops from `origin` to every node over the drawn links (~0: not reached).
  std::vector<std::uint64_t> hops_from(std::size_t origin) const;
  // The packets a second `origin` originates tracked end to end (every flow but plain ones).
  std::uint64_t tracked_per_second(std::size_t origin) const;
  // The stretches of time (from the start) in which `origin` was past its capacity because its
  // view showed a node late: see check_given_up.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> shown_late_past_capacity(
      std::size_t origin) const;
  bool view_young(std::size_t origin);
  // Per node: the most packets tracked end to end it accepted within one send step (a host
  // offering at once what was refused before, such as packets for a sink not shown yet).
  std::vector<std::uint64_t> burst_;
  void check_errors(SoakOutcome& outcome);
  void check_settled(SoakOutcome& outcome);
  NetFigures net_figures();
  std::string name(std::size_t node) const {
    return draw_.nodes[node].named ? draw_.nodes[node].name : "RELAY";
  }
  void fault(SoakOutcome& outcome, const std::string& kind, const std::string& detail) {
    if (++fault_counts_[kind] <= kDetailsPerKind) outcome.details.push_back(kind + ": " + detail);
  }

  // ---- restarts: the hook where the run advances time, and what the checks learn from them
  // Where the records of what a node got end for each life of it that ended (their sizes when it
  // stopped): a copy at an index at or past one of them came in a later life.
  struct LifeEnd {
    std::size_t packets = 0, datagrams = 0, data = 0;
    std::map<std::string, std::uint64_t> accepted;  // streams accepted by peer, so far
  };
  using FlowNumber = std::pair<std::size_t, std::uint32_t>;
  void apply_restarts();
  void stop_for_restart(std::size_t node);
  void start_again(std::size_t node);
  std::set<FlowNumber> held_marks(std::size_t node);
  // The life of the node a copy came in (0: before its first restart).
  std::size_t life_of(std::size_t node, std::size_t index, std::size_t LifeEnd::*records) const;
  // The lives of the node each copy of each (flow, number) came in.
  const std::map<FlowNumber, std::vector<std::size_t>>& copy_lives(std::size_t node);
  bool twice_across_restart(std::size_t flow, std::uint32_t number, std::size_t at,
                            std::uint64_t copies);
  bool held_at_origin_restart(std::size_t flow, std::uint32_t number) const;
  std::optional<std::uint64_t> accepted_ms(std::size_t flow, std::uint32_t number) const;
  bool given_up_across_restart(std::size_t flow, std::uint32_t number) const;
  // The streams the node accepted from `peer` beyond those opened, when each of its lives took
  // no more than were opened; none otherwise.
  std::optional<std::uint64_t> accepted_again(std::size_t node, const std::string& peer,
                                              std::uint64_t opened) const;
  void tally_restarts(SoakOutcome& outcome);

  std::vector<int> restart_phase_;     // per restart: 0 to come, 1 down, 2 back
  std::vector<std::uint64_t> stopped_ms_, back_ms_;  // per restart, when it happened
  std::vector<std::vector<LifeEnd>> lives_;          // per node
  std::vector<std::set<std::uint32_t>> held_at_restart_;  // per flow: numbers its origin held
  std::map<std::size_t, std::map<FlowNumber, std::vector<std::size_t>>> copy_lives_;
  std::uint64_t lost_with_origin_ = 0, twice_across_ = 0, accepted_again_ = 0,
                given_up_across_ = 0;

  // The trace's printing: whether a payload is the traced packet's, and one line of it.
  bool traced(std::span<const std::uint8_t> payload) const;
  void trace(const std::string& line) const;
  void trace_hops();
  void trace_view();
  std::uint32_t shown_to_origin(std::size_t flow);
  // Notes, for each flow, the nodes its origin's view shows now (at every tick).
  void note_shown();
  // The lifetime of the packets of `flow` as their origin counts it (lifetime_at_origin).
  std::uint64_t lifetime_at_origin(std::size_t flow) const;
  // Whether the origin of `flow` showed node `at` at some time from `from_ms` to `to_ms`.
  bool shown_between(std::size_t flow, std::size_t at, std::uint64_t from_ms,
                     std::uint64_t to_ms) const;
  // Per flow, per node: the times (from the start, first and last tick of each stretch) the
  // flow's origin's view showed the node.
  std::vector<std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>>> shown_;
  std::uint64_t last_noted_ms_ = 0;
  // Packets missing at a node their origin's view did not show within their lifetime
  // (e2e_copy_lifetime_ms() from their sending): not sent there, not counted, not a fault.
  std::uint64_t shown_too_late_ = 0;
  std::string traced_view_;  // the traced flow's origin's destinations, as last printed

  const SoakDraw& draw_;
  const SoakOptions& options_;
  std::uint64_t elapsed_ms_ = 0;
  std::vector<std::shared_ptr<HandlerLog>> logs_;  // per node: its handler's (sinks only)
  std::vector<P2pSeen> seen_;                     // per node
  std::vector<Ledger> ledgers_;                   // per flow
  std::vector<std::vector<std::uint64_t>> given_up_;  // per node, the identities it gave up
  // Per node, the identities of those a full pending table pushed out.
  std::vector<std::vector<std::uint64_t>> pushed_out_;
  std::vector<bool> glitched_;
  std::vector<bool> put_right_;                 // steps put right again
  std::vector<std::uint64_t> bad_readings_;     // steps: the bad readings given so far
  std::uint64_t unquiet_ = 0;  // rounds of work that did not end in a quiet network
  std::map<std::string, std::uint64_t> fault_counts_;
  std::map<std::string, std::uint64_t> lost_plain_;  // plain packets missing, by receiver
  std::uint64_t missing_counted_ = 0;
  std::uint64_t lost_with_stream_ = 0;
  std::uint64_t given_up_flows_ = 0;  // packets of the flows their origins gave up
  // Of those, on lossless links, pushed out of the pending table of an origin past its capacity.
  std::uint64_t over_capacity_ = 0;
  // Of those, sent while a backlog owed to a node shown late was past it.
  std::uint64_t over_capacity_shown_late_ = 0;
  std::uint64_t delivered_ = 0;
  std::map<std::pair<std::size_t, std::uint32_t>, std::uint64_t> idle_by_sender_;
  std::set<std::string> hop_state_drained_;  // hop_state() when the drain ended
  bool storm_ = false;
  // Last, so that the nodes go first: their callbacks record into the tables above.
  TestNetwork net_;
};

void SoakRun::add_node(std::size_t index) {
  const SoakNode& node = draw_.nodes[index];
  const std::uint64_t budget = draw_.advised ? 4u << 20 : MemoryConfig{}.max_queue_budget;
  if (node.relay) {
    const MemoryConfig memory{.max_queue_budget = budget};
    node.named ? net_.add_relay(node.name, memory) : net_.add_unnamed_relay(memory);
    return;
  }
  std::vector<EndpointHandler> handlers;
  if (node.sink) {
    logs_[index] = std::make_shared<HandlerLog>();
    handlers.push_back(EndpointHandler::for_packets(
        kSoakSink, [this, index, log = logs_[index]](const Packet& packet) -> Status {
          if (traced(packet.payload())) trace("delivered at n" + std::to_string(index));
          log->packets.push_back(packet);
          return {};
        }));
  }
  if (node.other) {
    handlers.push_back(recording_packet_handler(kSoakOther, std::make_shared<HandlerLog>()));
  }
  net_.add_node(node.name, std::move(handlers),
                [budget](RouterConfig& config) { config.max_queue_budget = budget; });
  inspect(net_.node(index)).state()->link.e2e_pending.given_up_record = &given_up_[index];
  inspect(net_.node(index)).state()->link.e2e_pending.pushed_out_record = &pushed_out_[index];
  bind_p2p(index);
}

void SoakRun::bind_p2p(std::size_t node) {
  P2pSeen& seen = seen_[node];
  ASSERT_TRUE(net_.node(node).bind_p2p_port(
      kDatagramPort, std::make_shared<const std::function<Status(const P2pDatagramInfo&)>>(
                         [this, node, &seen](const P2pDatagramInfo& info) {
                           if (traced(info.payload)) {
                             trace("datagram delivered at n" + std::to_string(node));
                           }
                           const auto mark = read_mark(info.payload);
                           if (!mark) seen.unreadable.push_back("datagram");
                           if (mark) seen.datagrams.emplace_back(info.source_hostname, *mark);
                           return Status{};
                         })));
  ASSERT_TRUE(net_.node(node).bind_p2p_stream_port(
      kStreamPort, std::make_shared<const std::function<Status(const P2pStreamEvent&)>>(
                       [this, node, &seen](const P2pStreamEvent& event) {
                         if (options_.trace_flow) {
                           trace("stream event " +
                                 std::string(p2p_stream_event_name(event.kind)) + " at n" +
                                 std::to_string(node) + " stream " +
                                 std::to_string(event.stream_id) + " peer stream " +
                                 std::to_string(event.peer_stream_id) + " seq " +
                                 std::to_string(event.sequence) +
                                 (traced(event.payload) ? " (the traced packet)" : ""));
                         }
                         if (event.kind == StreamEventKind::Accepted) {
                           ++seen.accepted[std::string(event.peer_hostname)];
                         }
                         if (event.kind == StreamEventKind::Reset ||
                             event.kind == StreamEventKind::Closed) {
                           stream_ended_at(node, event.stream_id);
                         }
                         if (event.kind != StreamEventKind::Data) return Status{};
                         const auto mark = read_mark(event.payload);
                         if (!mark) seen.unreadable.push_back("stream data");
                         if (mark) seen.data.emplace_back(event.peer_hostname, *mark);
                         return Status{};
                       })));
}

void SoakRun::stream_ended_at(std::size_t node, std::uint32_t stream) {
  for (std::size_t f = 0; f < draw_.flows.size(); ++f) {
    const SoakFlow& flow = draw_.flows[f];
    if (flow.kind == SoakFlowKind::Stream && flow.origin == node && ledgers_[f].stream == stream) {
      end_stream(ledgers_[f]);
    }
  }
}

void SoakRun::build() {
  register_soak_schema();
  const std::size_t n = draw_.nodes.size();
  logs_.resize(n);
  seen_.resize(n);
  given_up_.resize(n);
  pushed_out_.resize(n);
  glitched_.assign(draw_.glitches.size(), false);
  restart_phase_.assign(draw_.restarts.size(), 0);
  stopped_ms_.assign(draw_.restarts.size(), 0);
  back_ms_.assign(draw_.restarts.size(), 0);
  lives_.resize(n);
  held_at_restart_.resize(draw_.flows.size());
  put_right_.assign(draw_.glitches.size(), false);
  bad_readings_.assign(draw_.glitches.size(), 0);
  ledgers_.resize(draw_.flows.size());
  burst_.assign(n, 0);
  shown_.assign(draw_.flows.size(),
                std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>>(
                    draw_.nodes.size()));
  for (std::size_t i = 0; i < n; ++i) add_node(i);
  for (const SoakLink& link : draw_.links) {
    LinkOptions options;
    options.discovery = true;
    options.reliable = link.reliable;
    options.faults = draw_.faults;
    options.delay_ms = draw_.delay_ms;
    if (link.framed) options.settings = SideTransportConfig::small_packets(48);
    net_.connect(link.a, link.b, options);
  }
  if (draw_.late_ms != 0) {
    // A sink switched on late: its links carry nothing until then.
    net_.lose = [this](std::size_t at, bool, const LinkFrame&) {
      const TestNetwork::Link& link = net_.link(at);
      return elapsed_ms_ < draw_.late_ms &&
             (link.a.node == draw_.late_node || link.b.node == draw_.late_node);
    };
  }
  if (options_.trace_flow) trace_hops();
}

bool SoakRun::traced(std::span<const std::uint8_t> payload) const {
  if (!options_.trace_flow) return false;
  const std::vector<std::uint8_t> mark = mark_bytes(*options_.trace_flow, options_.trace_number);
  return ends_with(std::vector<std::uint8_t>(payload.begin(), payload.end()), mark);
}

void SoakRun::trace(const std::string& line) const {
  std::printf("    trace +%llu ms: %s\n", static_cast<unsigned long long>(elapsed_ms_),
              line.c_str());
}

// The nodes the origin of `flow` would send a packet of the flow to now (a bit per node), as
// its view of the network shows them.
std::uint32_t SoakRun::shown_to_origin(std::size_t flow) {
  const SoakFlow& drawn = draw_.flows.at(flow);
  const std::uint32_t endpoint = kSoakSink;
  std::vector<std::uint32_t> served;
  if (draw_.nodes[drawn.origin].sink) served.push_back(kSoakSink);
  std::vector<std::uint64_t> named;
  if (p2p(drawn.kind)) named.push_back(sender_hash(name(drawn.to)));
  const std::uint64_t own = sender_hash(draw_.nodes[drawn.origin].name);
  const E2eQuery query = make_e2e_query(p2p(drawn.kind) ? kTypeP2pMessage : type_of(drawn.kind),
                                        std::span(&endpoint, 1), named, served, own);
  const std::uint64_t now = net_.node(drawn.origin).clock().now_ms();
  std::uint32_t shown = 0;
  auto state = inspect(net_.node(drawn.origin)).state();
  for (const auto& [key, side] : e2e_destinations(*state, query, now)) {
    for (std::size_t i = 0; i < draw_.nodes.size(); ++i) {
      if (sender_hash(name(i)) == key) shown |= 1u << i;
    }
  }
  return shown;
}

// The traced flow's origin's destinations, printed when they change.
void SoakRun::trace_view() {
  const std::uint32_t shown = shown_to_origin(*options_.trace_flow);
  std::string view;
  for (std::size_t i = 0; i < draw_.nodes.size(); ++i) {
    if (shown & (1u << i)) view += " n" + std::to_string(i);
  }
  const std::size_t flow = *options_.trace_flow;
  auto state = inspect(net_.node(draw_.flows[flow].origin)).state();
  view += state->link.e2e_pending.view_settled ? " (view settled)" : " (view young)";
  // The traced packet's pending entry at its origin, once it is sent.
  const Ledger& ledger = ledgers_[flow];
  const std::optional<std::uint64_t> identity =
      options_.trace_number <= ledger.accepted ? ledger.identity[options_.trace_number - 1]
                                               : std::nullopt;
  const auto entry = identity ? state->link.e2e_pending.entries.find(*identity)
                              : state->link.e2e_pending.entries.end();
  if (entry != state->link.e2e_pending.entries.end()) {
    view += "; its entry: " + std::to_string(entry->second.retries) + " retries, to";
    for (const auto& [key, side] : entry->second.destinations) {
      for (std::size_t i = 0; i < draw_.nodes.size(); ++i) {
        if (sender_hash(name(i)) == key) {
          view += " n" + std::to_string(i) + " by side " + std::to_string(side);
        }
      }
    }
    view += std::string(entry->second.open ? ", open" : "") +
            (entry->second.acked.empty() ? "" : ", answered by " +
                                                    std::to_string(entry->second.acked.size()));
  }
  // Where the origin's topology shows each node: side, announcer.
  for (std::size_t i = 0; i < draw_.nodes.size(); ++i) {
    if (!(shown & (1u << i))) continue;
    view += "; n" + std::to_string(i) + " behind";
    for (const auto& [side, side_entry] : state->tables.topology) {
      for (const auto& [announcer, heard] : side_entry.announcers) {
        for (const TopologyBoard& board : heard.routers) {
          if (board.sender_id != name(i)) continue;
          view += " side " + std::to_string(side) + " (" + announcer + ")";
        }
      }
    }
  }
  if (view == traced_view_) return;
  traced_view_ = view;
  trace("the origin's destinations:" + view);
}

void SoakRun::trace_hops() {
  net_.tap = [this](std::size_t at, bool towards_b, const LinkFrame& frame) {
    std::optional<Packet> unpacked;
    if (!frame.packet) {
      auto read = unpack_packet(frame.bytes);
      if (!read) {
        // A side frame of a framed side (or damaged): named when the traced packet's mark is
        // among its bytes, with the frame's kind.
        const std::vector<std::uint8_t> mark =
            mark_bytes(*options_.trace_flow, options_.trace_number);
        if (std::search(frame.bytes.begin(), frame.bytes.end(), mark.begin(), mark.end()) ==
            frame.bytes.end()) {
          return;
        }
        const TestNetwork::Link& link = net_.link(at);
        const auto kind = side_frame_kind_byte(frame.bytes);
        trace("n" + std::to_string(towards_b ? link.a.node : link.b.node) + " -> n" +
              std::to_string(towards_b ? link.b.node : link.a.node) + " side frame kind " +
              (kind ? std::to_string(*kind) : std::string("?")) + ", " +
              std::to_string(frame.bytes.size()) + " bytes");
        return;
      }
      unpacked = std::move(*read);
    }
    const Packet& packet = frame.packet ? *frame.packet : *unpacked;
    if (!traced(packet.payload())) return;
    const TestNetwork::Link& link = net_.link(at);
    const auto wire = read_packet_header(frame.bytes);
    std::string line = "n" + std::to_string(towards_b ? link.a.node : link.b.node) + " -> n" +
                       std::to_string(towards_b ? link.b.node : link.a.node) + " type " +
                       std::to_string(packet.data_type()) + " naming " +
                       std::to_string(packet.sender_hashes().size()) + " node(s)";
    if (wire && wire->reliable) {
      line += ", hop seq " + std::to_string(wire->reliable->seq) + " flags " +
              std::to_string(wire->reliable->flags);
    }
    trace(line);
  };
}

void SoakRun::apply_glitches() {
  for (std::size_t k = 0; k < draw_.glitches.size(); ++k) {
    const SoakGlitch& glitch = draw_.glitches[k];
    if (glitch.kind == SoakGlitchKind::Step && glitched_[k]) {
      // While the step holds: a reading of 0 now and then; then the clock put right.
      const std::uint64_t since = elapsed_ms_ - glitch.at_ms;
      const bool holds = glitch.for_ms == 0 || since < glitch.for_ms;
      if (holds && glitch.bad_every_ms != 0 && since / glitch.bad_every_ms != bad_readings_[k]) {
        bad_readings_[k] = since / glitch.bad_every_ms;
        net_.glitch_clock(glitch.node, 0);
      }
      if (!holds && !put_right_[k]) {
        put_right_[k] = true;
        net_.step_clock(glitch.node, -glitch.ms);
      }
      continue;
    }
    if (glitched_[k] || glitch.at_ms > elapsed_ms_) continue;
    glitched_[k] = true;
    if (glitch.kind == SoakGlitchKind::Step) {
      net_.step_clock(glitch.node, glitch.ms);
      continue;
    }
    const std::int64_t now = static_cast<std::int64_t>(net_.time().now_ms.load());
    const std::uint64_t reading =
        glitch.ms == kSoakZeroReading ? 0 : static_cast<std::uint64_t>(std::max<std::int64_t>(
                                                0, now + glitch.ms));
    net_.glitch_clock(glitch.node, reading, glitch.after);
  }
}

void SoakRun::note_shown() {
  for (std::size_t f = 0; f < draw_.flows.size(); ++f) {
    if (ledgers_[f].accepted == 0 || draw_.flows[f].kind == SoakFlowKind::Plain) continue;
    const std::uint32_t shown = shown_to_origin(f);
    for (std::size_t i = 0; i < draw_.nodes.size(); ++i) {
      if (!(shown & (1u << i))) continue;
      auto& stretches = shown_[f][i];
      if (!stretches.empty() && stretches.back().second == last_noted_ms_) {
        stretches.back().second = elapsed_ms_;
      } else {
        stretches.emplace_back(elapsed_ms_, elapsed_ms_);
      }
    }
  }
  last_noted_ms_ = elapsed_ms_;
}

// A packet's lifetime as its origin counts it: a clock the origin follows when it leaps ages its
// packets by up to a retransmit period at each glitch, so a packet's lifetime may end that much
// sooner than the network's time says.
std::uint64_t SoakRun::lifetime_at_origin(std::size_t flow) const {
  const std::uint64_t lifetime = e2e_copy_lifetime_ms();
  std::uint64_t margin = 0;
  for (const SoakGlitch& glitch : draw_.glitches) {
    if (glitch.node == draw_.flows[flow].origin) {
      margin += runtime_tuning::reliable_retransmit_ms();
    }
  }
  return lifetime - std::min(lifetime, margin);
}

bool SoakRun::shown_between(std::size_t flow, std::size_t at, std::uint64_t from_ms,
                            std::uint64_t to_ms) const {
  for (const auto& [first, last] : shown_[flow][at]) {
    if (first <= to_ms && last >= from_ms) return true;
  }
  return false;
}

void SoakRun::tick(std::uint64_t step_ms) {
  apply_glitches();
  apply_restarts();
  note_shown();
  if (options_.trace_flow) trace_view();
  if (!net_.run_until_quiet()) ++unquiet_;
  net_.time().advance(step_ms);
  elapsed_ms_ += step_ms;
}

void SoakRun::send() {
  const std::uint64_t end = draw_.start_after_ms + draw_.send_ms;
  while (elapsed_ms_ < end) {
    if (elapsed_ms_ >= draw_.start_after_ms) {
      const std::uint64_t sending = elapsed_ms_ - draw_.start_after_ms + kSendStepMs;
      std::vector<std::uint64_t> accepted(draw_.nodes.size(), 0);
      for (std::size_t f = 0; f < draw_.flows.size(); ++f) {
        const std::uint64_t owed = draw_.flows[f].per_second * sending / 1000;
        Ledger& ledger = ledgers_[f];
        if (net_.stopped(draw_.flows[f].origin)) {
          ledger.skipped = static_cast<std::uint32_t>(owed - std::min<std::uint64_t>(
                                                                 owed, ledger.accepted));
          continue;
        }
        const std::uint64_t before = ledger.accepted;
        while (ledger.accepted + ledger.skipped < owed && offer(f)) {
        }
        if (draw_.flows[f].kind != SoakFlowKind::Plain) {
          accepted[draw_.flows[f].origin] += ledgers_[f].accepted - before;
        }
      }
      for (std::size_t i = 0; i < accepted.size(); ++i) {
        burst_[i] = std::max(burst_[i], accepted[i]);
      }
    }
    tick(kSendStepMs);
  }
}

std::uint64_t SoakRun::carried() {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < net_.link_count(); ++i) {
    total += net_.link(i).sent_to_a + net_.link(i).sent_to_b;
  }
  return total;
}

bool SoakRun::nothing_pending() {
  for (std::size_t i = 0; i < draw_.nodes.size(); ++i) {
    if (!draw_.nodes[i].relay &&
        !inspect(net_.node(i)).state()->link.e2e_pending.entries.empty()) {
      return false;
    }
  }
  return true;
}

// A network whose links carry more than kStormFramesPerSecond in a second that began with
// nothing pending has copies going round a cycle: the drain ends there (the checks of the
// packets still hold), and the idle window is a second long. A loud second while deliveries are
// owed is no storm: a backlog sent again to a node that came back crosses a long chain for a
// round trip or more after its origin's last pending entry was acknowledged, and the copies and
// acknowledgements still on their way end by themselves.
void SoakRun::drain() {
  std::uint64_t second_start = carried();
  bool owed = !nothing_pending();  // as the second began
  for (std::uint64_t t = 0; t < kDrainMs; t += kDrainStepMs) {
    tick(kDrainStepMs);
    if ((t + kDrainStepMs) % 1000 != 0) continue;
    const std::uint64_t now = carried();
    storm_ = now - second_start > kStormFramesPerSecond;
    second_start = now;
    const bool owed_now = !nothing_pending();
    if (storm_ && !owed && !owed_now) break;
    owed = owed_now;
  }
  hop_state_drained_ = hop_state();
}

// Discovery keeps hop-by-hop streams busy on an idle network: what must not happen is a frame
// still awaiting its acknowledgement, or a gap still waited for, a whole idle window later.
std::set<std::string> SoakRun::hop_state() {
  std::set<std::string> out;
  auto add = [&](std::size_t node, auto& state) {
    const std::string at = "n" + std::to_string(node) + " side " ;
    for (auto& [key, stream] : state.link.reliable_tx) {
      for (const auto& [seq, entry] : stream.history) {
        out.insert(at + std::to_string(key.first) + " type " + std::to_string(key.second) +
                   ": frame " + std::to_string(seq) + " unacknowledged");
      }
    }
    for (const auto& [key, stream] : state.tables.reliable_rx) {
      if (stream.buffered.empty() && stream.delivered.empty()) continue;
      out.insert(at + std::to_string(key.first) + " type " + std::to_string(key.second) +
                 ": frame " + std::to_string(stream.expected) + " waited for");
    }
  };
  for (std::size_t i = 0; i < draw_.nodes.size(); ++i) {
    if (net_.is_relay(i)) {
      add(i, *inspect(net_.relay(i)).state());
    } else {
      add(i, *inspect(net_.node(i)).state());
    }
  }
  return out;
}

std::uint64_t SoakRun::idle_frames() {
  const std::uint64_t before = carried();
  const auto sent_before = packets_sent();
  const std::uint64_t window = storm_ ? 1000 : kIdleWindowMs;
  for (std::uint64_t t = 0; t < window; t += kDrainStepMs) tick(kDrainStepMs);
  idle_by_sender_ = packets_sent();
  for (auto& [key, count] : idle_by_sender_) {
    const auto earlier = sent_before.find(key);
    if (earlier != sent_before.end()) count -= earlier->second;
  }
  return (carried() - before) * (kIdleWindowMs / window);
}

std::map<std::pair<std::size_t, std::uint32_t>, std::uint64_t> SoakRun::packets_sent() {
  std::map<std::pair<std::size_t, std::uint32_t>, std::uint64_t> sent;
  auto add = [&](std::size_t node, const NodeCounters& counters) {
    for (const auto& [side, record] : counters.sides) {
      for (const auto& [type, figures] : record.data_types) {
        sent[{node, type}] += figures.tx_packets;
      }
    }
  };
  for (std::size_t i = 0; i < draw_.nodes.size(); ++i) {
    if (net_.is_relay(i)) {
      add(i, inspect(net_.relay(i)).state()->counters);
    } else {
      add(i, inspect(net_.node(i)).state()->counters);
    }
  }
  return sent;
}

std::string SoakRun::idle_breakdown() const {
  std::string out = "idle packets sent by node/type:";
  for (const auto& [key, count] : idle_by_sender_) {
    if (count == 0) continue;
    out += " n" + std::to_string(key.first) + "/" + std::to_string(key.second) + " " +
           std::to_string(count) + ";";
  }
  return out;
}

bool SoakRun::offer(std::size_t flow) {
  return p2p(draw_.flows[flow].kind) ? offer_p2p(flow) : offer_typed(flow);
}

bool SoakRun::offer_typed(std::size_t flow) {
  const SoakFlow& drawn = draw_.flows[flow];
  Ledger& ledger = ledgers_[flow];
  const std::uint32_t endpoint = kSoakSink;
  const Packet packet =
      Packet::create(type_of(drawn.kind), std::span(&endpoint, 1), draw_.nodes[drawn.origin].name,
                     net_.time().now_ms.load(), next_packet_id(),
                     mark_bytes(flow, ledger.accepted + 1))
          .value();
  if (Status sent = net_.node(drawn.origin).transmit_message(packet); !sent) {
    return refuse(ledger, sent.error().debug_text());
  }
  ++ledger.accepted;
  ledger.identity.push_back(packet_identity(PacketForm(packet)));
  ledger.shown.push_back(shown_to_origin(flow));
  ledger.sent_ms.push_back(elapsed_ms_);
  ledger.young.push_back(view_young(drawn.origin));
  if (traced(packet.payload())) trace("accepted at its origin");
  return true;
}

std::set<std::uint64_t> SoakRun::pending_ids(std::size_t node) {
  std::set<std::uint64_t> ids;
  for (const auto& [id, entry] : inspect(net_.node(node)).state()->link.e2e_pending.entries) {
    ids.insert(id);
  }
  return ids;
}

std::optional<std::uint64_t> SoakRun::new_pending(std::size_t node,
                                                  const std::set<std::uint64_t>& before,
                                                  const std::vector<std::uint8_t>& mark) {
  for (const auto& [id, entry] : inspect(net_.node(node)).state()->link.e2e_pending.entries) {
    if (!before.contains(id) && ends_with(payload_of(entry.packet), mark)) return id;
  }
  return std::nullopt;
}

// As a host's front end does, a datagram or a stream goes only to a name the node resolves.
bool SoakRun::offer_p2p(std::size_t flow) {
  const SoakFlow& drawn = draw_.flows[flow];
  Ledger& ledger = ledgers_[flow];
  Router& origin = net_.node(drawn.origin);
  const std::optional<NodeIdentity> to = origin.resolve_hostname_address(name(drawn.to));
  if (!to) return refuse(ledger, "not resolved");
  if (drawn.kind == SoakFlowKind::Stream && !ledger.stream) {
    Result<std::uint32_t> opened = origin.open_p2p_stream(*to, kStreamPort, kStreamPort);
    if (!opened) return refuse(ledger, "open: " + opened.error().debug_text());
    ledger.stream = *opened;
    ++ledger.streams_opened;
    ledger.stream_ended.push_back(false);
  }
  const std::vector<std::uint8_t> mark = mark_bytes(flow, ledger.accepted + 1);
  const std::set<std::uint64_t> before = pending_ids(drawn.origin);
  const Status sent =
      drawn.kind == SoakFlowKind::Datagram
          ? origin.send_p2p_datagram(*to, kDatagramPort, kDatagramPort, mark)
          : origin.p2p_stream_op(*ledger.stream, kP2pStreamData, mark);
  if (!sent) {
    if (drawn.kind == SoakFlowKind::Stream && sent.error() == CoreError::bad_arg()) {
      end_stream(ledger);  // released meanwhile: opened again on the next offer
    }
    return refuse(ledger, sent.error().debug_text());
  }
  ++ledger.accepted;
  ledger.identity.push_back(new_pending(drawn.origin, before, mark));
  ledger.shown.push_back(shown_to_origin(flow));
  ledger.sent_ms.push_back(elapsed_ms_);
  ledger.young.push_back(view_young(drawn.origin));
  if (drawn.kind == SoakFlowKind::Stream) {
    ledger.stream_of.push_back(static_cast<std::uint32_t>(ledger.streams_opened));
  }
  if (traced(mark)) {
    trace(std::string("accepted at its origin, ") +
          (ledger.identity.back() ? "pending end to end" : "not pending"));
  }
  return true;
}

std::map<std::size_t, std::map<std::uint32_t, std::uint64_t>> SoakRun::received(
    std::size_t node, SoakOutcome& outcome) {
  std::map<std::size_t, std::map<std::uint32_t, std::uint64_t>> got;
  const std::string at = " at n" + std::to_string(node);
  // A copy counts when it carries a mark of a flow of its kind, from that flow's origin.
  auto take = [&](std::optional<Mark> mark, std::string_view from, auto kind_fits) {
    if (!mark || mark->flow >= draw_.flows.size()) {
      fault(outcome, "altered", "unreadable payload" + at);
      return;
    }
    const SoakFlow& flow = draw_.flows[mark->flow];
    const bool for_node = p2p(flow.kind) ? flow.to == node : draw_.nodes[node].sink;
    if (!for_node) {
      fault(outcome, "misdelivered", "flow " + std::to_string(mark->flow) + " #" +
                                         std::to_string(mark->number) + " from " +
                                         std::string(from) + at);
      return;
    }
    if (!kind_fits(flow) || from != name(flow.origin)) {
      fault(outcome, "altered", "flow " + std::to_string(mark->flow) + " #" +
                                    std::to_string(mark->number) + " from " + std::string(from) +
                                    at);
      return;
    }
    ++got[mark->flow][mark->number];
    ++delivered_;
  };
  if (logs_[node]) {
    for (const Packet& packet : logs_[node]->packets) {
      take(read_mark(packet.payload()), packet.sender_view(), [&](const SoakFlow& flow) {
        return !p2p(flow.kind) && type_of(flow.kind) == packet.data_type();
      });
    }
  }
  for (const auto& [from, mark] : seen_[node].datagrams) {
    take(mark, from, [](const SoakFlow& flow) { return flow.kind == SoakFlowKind::Datagram; });
  }
  for (const auto& [from, mark] : seen_[node].data) {
    take(mark, from, [](const SoakFlow& flow) { return flow.kind == SoakFlowKind::Stream; });
  }
  for (const std::string& what : seen_[node].unreadable) {
    fault(outcome, "altered", "unreadable " + what + at);
  }
  return got;
}

void SoakRun::check_flow(std::size_t flow, std::size_t at,
                         const std::map<std::uint32_t, std::uint64_t>& got,
                         SoakOutcome& outcome) {
  const SoakFlow& drawn = draw_.flows[flow];
  const Ledger& ledger = ledgers_[flow];
  const std::set<std::uint64_t> gave_up(given_up_[drawn.origin].begin(),
                                        given_up_[drawn.origin].end());
  auto which = [&](std::uint32_t number) {
    return "flow " + std::to_string(flow) + " (n" + std::to_string(drawn.origin) + " " +
           std::string(soak_flow_name(drawn.kind)) + ") #" + std::to_string(number) + " at n" +
           std::to_string(at);
  };
  for (std::uint32_t number = 1; number <= ledger.accepted; ++number) {
    const auto found = got.find(number);
    const std::uint64_t copies = found == got.end() ? 0 : found->second;
    if (copies > 1 && !twice_across_restart(flow, number, at, copies)) {
      fault(outcome, "duplicate", which(number) + ": " + std::to_string(copies));
    }
    if (copies > 0) continue;
    if (drawn.kind == SoakFlowKind::Plain) {
      ++lost_plain_[draw_.nodes[at].name];
      continue;
    }
    const std::optional<std::uint64_t> identity = ledger.identity[number - 1];
    if (identity && gave_up.contains(*identity)) {
      ++missing_counted_;
      continue;
    }
    if (drawn.kind == SoakFlowKind::Stream &&
        ledger.stream_ended[ledger.stream_of[number - 1] - 1]) {
      ++lost_with_stream_;  // its origin heard that the stream it went on ended
      continue;
    }
    // A node the origin's view did not show within the packet's lifetime does not get it, and
    // that is not counted (it cannot be told from a node that joined later).
    const std::uint64_t sent = ledger.sent_ms[number - 1];
    if (!shown_between(flow, at, sent, sent + lifetime_at_origin(flow))) {
      ++shown_too_late_;
      continue;
    }
    if (held_at_origin_restart(flow, number)) {
      ++lost_with_origin_;
      continue;
    }
    const bool shown = ledger.shown[number - 1] & (1u << at);
    fault(outcome, shown ? "missing uncounted" : "missing uncounted, shown to its origin later",
          which(number) + (identity ? "" : " (never pending at its origin)"));
  }
  for (const auto& [number, copies] : got) {
    if (number == 0 || number > ledger.accepted) {
      fault(outcome, "delivered though refused", which(number));
    }
  }
}

std::vector<std::uint64_t> SoakRun::hops_from(std::size_t origin) const {
  std::vector<std::uint64_t> hops(draw_.nodes.size(), ~std::uint64_t{0});
  std::vector<std::size_t> queue{origin};
  hops[origin] = 0;
  for (std::size_t next = 0; next < queue.size(); ++next) {
    const std::size_t at = queue[next];
    for (const SoakLink& link : draw_.links) {
      const std::size_t other = link.a == at ? link.b : link.b == at ? link.a : at;
      if (other == at || hops[other] != ~std::uint64_t{0}) continue;
      hops[other] = hops[at] + 1;
      queue.push_back(other);
    }
  }
  return hops;
}

std::uint64_t SoakRun::tracked_per_second(std::size_t origin) const {
  std::uint64_t tracked = 0;
  for (const SoakFlow& flow : draw_.flows) {
    if (flow.kind != SoakFlowKind::Plain && flow.origin == origin) tracked += flow.per_second;
  }
  return tracked;
}

bool SoakRun::view_young(std::size_t origin) {
  return !inspect(net_.node(origin)).state()->link.e2e_pending.view_settled;
}

// Whether the node originates more packets tracked end to end than the README's rule for its
// pending table allows: reliable_max_end_to_end_pending at least one and a half times the tracked
// packets a second (every flow but plain typed packets: datagrams and stream frames are tracked
// too, at their drawn rates) times the round trip plus reliable_retransmit_ms. The round trip is
// the one to the node farthest from the origin: two crossings of each link on the way, each
// taking the link's delay and up to a tick of the network's processing.
bool SoakRun::past_capacity(std::size_t origin) const {
  std::uint64_t all_tracked = 0;
  for (const SoakFlow& flow : draw_.flows) {
    if (flow.kind != SoakFlowKind::Plain) all_tracked += flow.per_second;
  }
  const std::uint64_t tracked = tracked_per_second(origin);
  std::uint64_t farthest = 0;
  for (std::uint64_t h : hops_from(origin)) {
    if (h != ~std::uint64_t{0}) farthest = std::max(farthest, h);
  }
  const std::uint64_t round_trip_ms = 2 * farthest * (draw_.delay_ms + kSendStepMs);
  // The return routes are the other bound the README gives: a node passing on more tracked
  // packets within a round trip beyond it than reliable_max_return_routes loses the way back
  // of the oldest ones' acknowledgements (every tracked packet of the network may pass one node).
  const bool routes_short = 3 * all_tracked * round_trip_ms >
                            2 * runtime_tuning::reliable_max_return_routes() * 1000;
  // A burst needs room at once: packets accepted together wait together.
  const bool burst_past =
      3 * burst_[origin] > 2 * runtime_tuning::reliable_max_end_to_end_pending();
  return routes_short || burst_past ||
         3 * tracked * (round_trip_ms + runtime_tuning::reliable_retransmit_ms()) >
             2 * runtime_tuning::reliable_max_end_to_end_pending() * 1000;
}

// A node the origin's view shows only after the origin sent packets for it while its view was
// young is owed, at once, every one of those sent within a lifetime before: the origin brings
// them back from its watch into its pending table, beside the packets it goes on sending. When
// that backlog plus the tracked packets it sends within the round trip to that node and
// reliable_retransmit_ms is past the README's rule (with its margin of a half), the table
// overflows: from a lifetime before the node was shown (the backlog) to a lifetime after (what it
// sends while the backlog drains) its oldest entries may be pushed out, counted. Each such stretch
// is returned.
std::vector<std::pair<std::uint64_t, std::uint64_t>> SoakRun::shown_late_past_capacity(
    std::size_t origin) const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stretches;
  const std::uint64_t lifetime = e2e_copy_lifetime_ms();
  const std::vector<std::uint64_t> hops = hops_from(origin);
  const std::uint64_t tracked = tracked_per_second(origin);
  const std::uint64_t limit = runtime_tuning::reliable_max_end_to_end_pending();
  for (std::size_t at = 0; at < draw_.nodes.size(); ++at) {
    if (at == origin || hops[at] == ~std::uint64_t{0}) continue;
    const std::uint64_t round_trip_ms = 2 * hops[at] * (draw_.delay_ms + kSendStepMs);
    // Each time the view began to show the node, for any flow of the origin.
    std::set<std::uint64_t> shown_at;
    for (std::size_t f = 0; f < draw_.flows.size(); ++f) {
      if (draw_.flows[f].origin != origin) continue;
      for (const auto& [first, last] : shown_[f][at]) shown_at.insert(first);
    }
    for (const std::uint64_t first : shown_at) {
      std::uint64_t backlog = 0;
      for (std::size_t f = 0; f < draw_.flows.size(); ++f) {
        if (draw_.flows[f].origin != origin || !shown_between(f, at, first, first)) continue;
        const Ledger& ledger = ledgers_[f];
        for (std::uint32_t n = 0; n < ledger.accepted; ++n) {
          const std::uint64_t sent = ledger.sent_ms[n];
          if (ledger.identity[n] && ledger.young[n] && !(ledger.shown[n] & (1u << at)) &&
              sent < first && sent + lifetime > first) {
            ++backlog;
          }
        }
      }
      if (backlog == 0) continue;
      if (3 * (backlog * 1000 + tracked * (round_trip_ms +
                                           runtime_tuning::reliable_retransmit_ms())) >
          2 * limit * 1000) {
        stretches.emplace_back(first - std::min(first, lifetime), first + lifetime);
      }
    }
  }
  return stretches;
}

// The packets of the flows that their origins gave up. On links that lose nothing, nothing may
// be given up: each was delivered, or could have been. The one exception is the documented
// capacity: an origin past it (past_capacity) stops retransmitting its oldest packets early,
// each pushed out of its full pending table, or misses acknowledgements whose way back a busy
// node forgot, and counts them in end_to_end_given_up; those are counted overflow, not a fault.
// A packet given up any other way on lossless links (its retries ran out, or pushed out at an
// origin within its capacity) is a fault.
void SoakRun::check_given_up(SoakOutcome& outcome) {
  const LinkFaults& faults = draw_.faults;
  const bool lossless = faults.drop == 0 && faults.duplicate == 0 && faults.reorder == 0 &&
                        faults.corrupt == 0;
  for (std::size_t f = 0; f < draw_.flows.size(); ++f) {
    const std::size_t origin = draw_.flows[f].origin;
    const std::set<std::uint64_t> gave_up(given_up_[origin].begin(), given_up_[origin].end());
    const std::set<std::uint64_t> pushed_out(pushed_out_[origin].begin(),
                                             pushed_out_[origin].end());
    const bool overflows = past_capacity(origin);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> shown_late =
        shown_late_past_capacity(origin);
    for (std::uint32_t number = 1; number <= ledgers_[f].accepted; ++number) {
      const std::optional<std::uint64_t> identity = ledgers_[f].identity[number - 1];
      if (!identity || !gave_up.contains(*identity)) continue;
      ++given_up_flows_;
      if (!lossless) continue;
      // Sent while a sink was switched off, or while the packets its links lost then come back
      // for it (within a packet's lifetime after): a late sink's links lose copies as a lossy
      // link would, and what comes back for it fills the pending table at once.
      const std::uint64_t sent = ledgers_[f].sent_ms[number - 1];
      if (draw_.late_ms != 0 && sent < draw_.late_ms + e2e_copy_lifetime_ms()) continue;
      if (overflows) {
        ++over_capacity_;
        continue;
      }
      if (given_up_across_restart(f, number)) {
        ++given_up_across_;
        continue;
      }
      // Sent while a backlog owed to a node shown late was past the origin's capacity.
      if (std::any_of(shown_late.begin(), shown_late.end(), [sent](const auto& stretch) {
            return sent >= stretch.first && sent < stretch.second;
          })) {
        ++over_capacity_;
        ++over_capacity_shown_late_;
        continue;
      }
      fault(outcome, "given up on lossless links",
            "flow " + std::to_string(f) + " #" + std::to_string(number) +
                (pushed_out.contains(*identity) ? " (pushed out, origin within its capacity)"
                                                : " (retries ran out)"));
    }
  }
}

// A frame a link corrupted may fail its receive call once (each copy of it at most), and a
// receive may be refused while the node's budget has no free room for a frame that completes no
// packet yet (its sender sends it again or counts it; what is missing is checked above);
// anything else failing is a fault.
void SoakRun::check_errors(SoakOutcome& outcome) {
  std::uint64_t corrupted = 0;
  for (std::size_t i = 0; i < net_.link_count(); ++i) corrupted += net_.link(i).corrupted;
  std::map<std::string, std::uint64_t> kinds;
  for (const CoreError& error : net_.errors) ++kinds[error.debug_text()];
  const std::string no_room =
      CoreError::packet_too_large("Item exceeds maximum shared queue budget").debug_text();
  if (auto found = kinds.find(no_room); found != kinds.end()) {
    found->second -= std::min(found->second, net_.receives_refused_for_room);
    if (found->second == 0) kinds.erase(found);
  }
  std::uint64_t of_corruption = 0;
  for (const auto& [text, count] : kinds) {
    const bool checksum = text.find("crc32 mismatch") != std::string::npos;
    if (checksum && corrupted > 0) {
      of_corruption += count;
      continue;
    }
    fault(outcome, "call errors", std::to_string(count) + " x " + text);
  }
  if (of_corruption > corrupted) {
    fault(outcome, "call errors",
          std::to_string(of_corruption) + " checksum errors for " + std::to_string(corrupted) +
              " corrupted frame copies");
  }
}

void SoakRun::check_settled(SoakOutcome& outcome) {
  for (std::size_t i = 0; i < draw_.nodes.size(); ++i) {
    if (draw_.nodes[i].relay) continue;
    const std::size_t left = inspect(net_.node(i)).state()->link.e2e_pending.entries.size();
    if (left > 0) {
      fault(outcome, "not settled", std::to_string(left) + " deliveries still pending at n" +
                                        std::to_string(i));
    }
  }
  if (storm_) return;  // its idle window is too short to tell
  for (const std::string& still : hop_state()) {
    if (hop_state_drained_.contains(still)) fault(outcome, "not settled", still);
  }
}

// ---- restarts

// Stops each drawn node at its time and starts it again when its while is over.
void SoakRun::apply_restarts() {
  for (std::size_t k = 0; k < draw_.restarts.size(); ++k) {
    const SoakRestart& restart = draw_.restarts[k];
    if (restart_phase_[k] == 0 && elapsed_ms_ >= restart.at_ms) {
      restart_phase_[k] = 1;
      stopped_ms_[k] = elapsed_ms_;
      stop_for_restart(restart.node);
    }
    if (restart_phase_[k] == 1 && elapsed_ms_ >= restart.at_ms + restart.down_ms) {
      restart_phase_[k] = 2;
      back_ms_[k] = elapsed_ms_;
      start_again(restart.node);
    }
  }
}

// The packets of the node's own flows it holds to send or send again: in its transmit queue and
// in its sides' hop-by-hop histories.
std::set<SoakRun::FlowNumber> SoakRun::held_marks(std::size_t node) {
  std::set<FlowNumber> out;
  auto note = [&](std::span<const std::uint8_t> payload) {
    const auto mark = read_mark(payload);
    if (mark && mark->flow < draw_.flows.size() && draw_.flows[mark->flow].origin == node) {
      out.emplace(mark->flow, mark->number);
    }
  };
  auto note_packed = [&](const SharedBytes& bytes) {
    if (auto packet = unpack_packet(bytes->span())) note(packet->payload());
  };
  auto state = inspect(net_.node(node)).state();
  state->tables.tx_queue.all_of([&](const TxRecord& record) {
    if (const auto* routed = std::get_if<TxItem::Routed>(&record.item.value)) {
      note(payload_of(routed->packet));
    } else if (const auto* to_side = std::get_if<TxItem::ToSide>(&record.item.value)) {
      note(payload_of(to_side->packet));
    } else if (const auto* resend = std::get_if<TxItem::ReliableResend>(&record.item.value)) {
      note_packed(resend->frame);
    }
    return true;
  });
  for (const auto& [key, stream] : state->link.reliable_tx) {
    for (const auto& [seq, entry] : stream.history) note_packed(entry.bytes);
  }
  return out;
}

// As its process ending does: what the node got so far is its ended life's; what its flows'
// packets it still held (pending end to end or watched, queued, in a hop-by-hop history) dies
// with it.
void SoakRun::stop_for_restart(std::size_t node) {
  if (options_.trace_flow) trace("n" + std::to_string(node) + " stops");
  LifeEnd end;
  end.packets = logs_[node] ? logs_[node]->packets.size() : 0;
  end.datagrams = seen_[node].datagrams.size();
  end.data = seen_[node].data.size();
  end.accepted = seen_[node].accepted;
  lives_[node].push_back(std::move(end));
  if (!net_.is_relay(node)) {
    // Pending end to end, or watched for the nodes its view shows later within their lifetime.
    std::set<std::uint64_t> pending = pending_ids(node);
    {
      auto state = inspect(net_.node(node)).state();
      for (const auto& [id, entry] : state->link.e2e_pending.watched.entries) pending.insert(id);
    }
    const std::set<FlowNumber> queued = held_marks(node);
    for (std::size_t f = 0; f < draw_.flows.size(); ++f) {
      if (draw_.flows[f].origin != node) continue;
      const Ledger& ledger = ledgers_[f];
      for (std::uint32_t number = 1; number <= ledger.accepted; ++number) {
        const std::optional<std::uint64_t> identity = ledger.identity[number - 1];
        if ((identity && pending.contains(*identity)) || queued.contains({f, number})) {
          held_at_restart_[f].insert(number);
        }
      }
    }
  }
  net_.stop_node(node);
}

// A fresh Router or Relay in the node's place, set up as the run set up the first (its records
// of given-up deliveries, its peer-to-peer ports); its flows' streams died with the old one.
void SoakRun::start_again(std::size_t node) {
  if (options_.trace_flow) trace("n" + std::to_string(node) + " starts again");
  net_.restart_node(node, [this](std::size_t index) {
    if (net_.is_relay(index)) return;
    {
      auto state = inspect(net_.node(index)).state();
      state->link.e2e_pending.given_up_record = &given_up_[index];
      state->link.e2e_pending.pushed_out_record = &pushed_out_[index];
    }
    bind_p2p(index);
  });
  for (std::size_t f = 0; f < draw_.flows.size(); ++f) {
    if (draw_.flows[f].origin == node) ledgers_[f].stream.reset();
  }
}

std::size_t SoakRun::life_of(std::size_t node, std::size_t index,
                             std::size_t LifeEnd::*records) const {
  std::size_t life = 0;
  for (const LifeEnd& end : lives_[node]) life += end.*records <= index ? 1 : 0;
  return life;
}

const std::map<SoakRun::FlowNumber, std::vector<std::size_t>>& SoakRun::copy_lives(
    std::size_t node) {
  if (const auto found = copy_lives_.find(node); found != copy_lives_.end()) return found->second;
  std::map<FlowNumber, std::vector<std::size_t>>& lives = copy_lives_[node];
  auto note = [&](std::optional<Mark> mark, std::size_t life) {
    if (mark) lives[{mark->flow, mark->number}].push_back(life);
  };
  if (logs_[node]) {
    const std::vector<Packet>& packets = logs_[node]->packets;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      note(read_mark(packets[i].payload()), life_of(node, i, &LifeEnd::packets));
    }
  }
  const P2pSeen& seen = seen_[node];
  for (std::size_t i = 0; i < seen.datagrams.size(); ++i) {
    note(seen.datagrams[i].second, life_of(node, i, &LifeEnd::datagrams));
  }
  for (std::size_t i = 0; i < seen.data.size(); ++i) {
    note(seen.data[i].second, life_of(node, i, &LifeEnd::data));
  }
  return lives;
}

// Copies of one packet at a restarted receiver, each in a different life of it: the first
// before a restart, the others after it.
bool SoakRun::twice_across_restart(std::size_t flow, std::uint32_t number, std::size_t at,
                                   std::uint64_t copies) {
  if (lives_[at].empty()) return false;
  const auto found = copy_lives(at).find({flow, number});
  if (found == copy_lives(at).end() || found->second.size() != copies) return false;
  const std::set<std::size_t> distinct(found->second.begin(), found->second.end());
  if (distinct.size() != copies) return false;
  twice_across_ += copies - 1;
  return true;
}

bool SoakRun::held_at_origin_restart(std::size_t flow, std::uint32_t number) const {
  return held_at_restart_[flow].contains(number);
}

std::optional<std::uint64_t> SoakRun::accepted_ms(std::size_t flow, std::uint32_t number) const {
  const Ledger& ledger = ledgers_[flow];
  if (number == 0 || number > ledger.sent_ms.size()) return std::nullopt;
  return ledger.sent_ms[number - 1];
}

// Whether the packet's attempts overlapped a node's down time or the recovery after it.
bool SoakRun::given_up_across_restart(std::size_t flow, std::uint32_t number) const {
  const std::optional<std::uint64_t> at = accepted_ms(flow, number);
  if (!at) return false;
  const std::uint64_t attempts_ms = (runtime_tuning::reliable_max_retries() + 1ull) *
                                    runtime_tuning::reliable_retransmit_ms();
  for (std::size_t k = 0; k < draw_.restarts.size(); ++k) {
    if (restart_phase_[k] == 0) continue;
    if (*at + attempts_ms >= stopped_ms_[k] && *at <= back_ms_[k] + kRestartRecoveryMs) {
      return true;
    }
  }
  return false;
}

std::optional<std::uint64_t> SoakRun::accepted_again(std::size_t node, const std::string& peer,
                                                     std::uint64_t opened) const {
  if (lives_[node].empty()) return std::nullopt;
  auto count = [&](const std::map<std::string, std::uint64_t>& accepted) -> std::uint64_t {
    const auto found = accepted.find(peer);
    return found == accepted.end() ? 0 : found->second;
  };
  std::uint64_t before = 0;
  for (std::size_t life = 0; life <= lives_[node].size(); ++life) {
    const std::uint64_t so_far = life < lives_[node].size() ? count(lives_[node][life].accepted)
                                                            : count(seen_[node].accepted);
    if (so_far - before > opened) return std::nullopt;
    before = so_far;
  }
  return before - opened;
}

// What each rule about restarts excused, and what came of the packets sent to a node while it
// was down.
void SoakRun::tally_restarts(SoakOutcome& outcome) {
  if (draw_.restarts.empty()) return;
  std::uint64_t down_delivered = 0, down_counted = 0, down_plain_lost = 0;
  for (std::size_t k = 0; k < draw_.restarts.size(); ++k) {
    if (restart_phase_[k] != 2) continue;
    const std::size_t node = draw_.restarts[k].node;
    if (draw_.nodes[node].relay) continue;
    for (std::size_t f = 0; f < draw_.flows.size(); ++f) {
      const SoakFlow& flow = draw_.flows[f];
      const bool for_node = p2p(flow.kind) ? flow.to == node : draw_.nodes[node].sink;
      if (!for_node || flow.origin == node) continue;
      const std::set<std::uint64_t> gave_up(given_up_[flow.origin].begin(),
                                            given_up_[flow.origin].end());
      for (std::uint32_t number = 1; number <= ledgers_[f].accepted; ++number) {
        const std::optional<std::uint64_t> at = accepted_ms(f, number);
        if (!at || *at <= stopped_ms_[k] || *at > back_ms_[k]) continue;
        const std::optional<std::uint64_t> identity = ledgers_[f].identity[number - 1];
        if (copy_lives(node).contains({f, number})) {
          ++down_delivered;
        } else if (identity && gave_up.contains(*identity)) {
          ++down_counted;
        } else if (flow.kind == SoakFlowKind::Plain) {
          ++down_plain_lost;
        }
      }
    }
  }
  auto add = [&](std::uint64_t count, const std::string& what) {
    if (count > 0) outcome.excused.push_back(std::to_string(count) + " " + what);
  };
  add(lost_with_origin_, "missing, held by their origin at its restart");
  add(twice_across_, "copies again after the receiver's restart, the first before it");
  add(accepted_again_, "streams accepted again after the receiver's restart");
  add(given_up_across_, "given up on lossless links across a restart");
  outcome.excused.push_back("sent to a node while it was down: " +
                            std::to_string(down_delivered) + " delivered after it came back, " +
                            std::to_string(down_counted) + " counted at their origin, " +
                            std::to_string(down_plain_lost) + " plain lost");
}

NetFigures SoakRun::net_figures() {
  NetFigures sum;
  auto add = [&](const NodeCounters& counters) {
    sum.e2e_given_up += counters.end_to_end_given_up;
    sum.without_target += counters.received_packets_without_target;
    sum.forward_unremembered += counters.forwarded_ids_unremembered;
    sum.late_copies += counters.late_copies_dropped;
    for (const auto& [side, record] : counters.sides) {
      sum.hop_given_up += record.reliable_frames_given_up;
      sum.gaps_skipped += record.reliable_gaps_skipped;
      sum.template_drops += record.side_transport_unknown_template_drops;
      sum.tx_failures += record.tx_handler_failures;
    }
  };
  for (std::size_t i = 0; i < draw_.nodes.size(); ++i) {
    const RuntimeStats stats = net_.is_relay(i) ? net_.relay(i).export_runtime_stats()
                                                : net_.node(i).export_runtime_stats();
    sum.evicted += stats.queues.queued_packets_evicted;
    sum.ids_forgotten += stats.reliable.delivered_ids_forgotten;
    if (net_.is_relay(i)) {
      add(inspect(net_.relay(i)).state()->counters);
    } else {
      add(inspect(net_.node(i)).state()->counters);
    }
  }
  return sum;
}

void SoakRun::check(SoakOutcome& outcome) {
  for (std::size_t node = 0; node < draw_.nodes.size(); ++node) {
    if (draw_.nodes[node].relay) continue;
    const auto got = received(node, outcome);
    for (std::size_t f = 0; f < draw_.flows.size(); ++f) {
      const SoakFlow& flow = draw_.flows[f];
      const bool for_node = p2p(flow.kind) ? flow.to == node : draw_.nodes[node].sink;
      if (!for_node) continue;
      const auto of_flow = got.find(f);
      check_flow(f, node, of_flow == got.end() ? std::map<std::uint32_t, std::uint64_t>{}
                                               : of_flow->second,
                 outcome);
    }
    for (const auto& [peer, count] : seen_[node].accepted) {
      std::uint64_t opened = 0;
      for (std::size_t f = 0; f < draw_.flows.size(); ++f) {
        const SoakFlow& flow = draw_.flows[f];
        if (flow.kind == SoakFlowKind::Stream && flow.to == node && name(flow.origin) == peer) {
          opened += ledgers_[f].streams_opened;
        }
      }
      if (count <= opened) continue;
      if (const auto again = accepted_again(node, peer, opened)) {
        accepted_again_ += *again;
        continue;
      }
      fault(outcome, "duplicate", std::to_string(count) + " streams accepted from " + peer +
                                      " at n" + std::to_string(node) + " for " +
                                      std::to_string(opened) + " opened");
    }
  }
  check_given_up(outcome);
  check_errors(outcome);
  check_settled(outcome);
  tally_restarts(outcome);
  for (const auto& [kind, count] : fault_counts_) {
    outcome.faults.push_back(std::to_string(count) + " " + kind);
  }
}

std::string SoakRun::figures_line(std::uint64_t idle, std::optional<std::uint64_t> twin) {
  std::ostringstream out;
  std::map<std::string, std::uint64_t> refused;
  out << "accepted";
  for (std::size_t f = 0; f < ledgers_.size(); ++f) {
    out << " " << ledgers_[f].accepted;
    for (const auto& [why, count] : ledgers_[f].refused) refused[why] += count;
  }
  out << "; refused";
  for (const auto& [why, count] : refused) out << " " << count << " x " << why << ";";
  if (refused.empty()) out << " none;";
  const NetFigures figures = net_figures();
  out << " delivered " << delivered_ << ", given up " << given_up_flows_
      << " (missing at a node " << missing_counted_ << ", past the origin's capacity "
      << over_capacity_ << ", of them with a backlog for a node shown late "
      << over_capacity_shown_late_ << "), missing where not shown in their lifetime "
      << shown_too_late_;
  std::uint64_t plain_lost = 0;
  for (const auto& [node, count] : lost_plain_) plain_lost += count;
  out << ", plain lost " << plain_lost << ", stream frames lost with their stream "
      << lost_with_stream_ << "; figures: e2e given up " << figures.e2e_given_up
      << ", hop given up " << figures.hop_given_up << ", gaps skipped " << figures.gaps_skipped
      << ", identities forgotten " << figures.ids_forgotten << ", evicted " << figures.evicted
      << ", without target " << figures.without_target << ", forwards unremembered "
      << figures.forward_unremembered << ", late copies dropped " << figures.late_copies
      << ", template drops " << figures.template_drops
      << ", tx failures " << figures.tx_failures << "; idle " << idle * 1000 / kIdleWindowMs
      << " frames/s";
  if (twin) out << " (as Routers " << *twin * 1000 / kIdleWindowMs << ")";
  out << "; unquiet rounds " << unquiet_ << ", call errors " << net_.errors.size()
      << " (receives refused for room " << net_.receives_refused_for_room << ")";
  return out.str();
}

}  // namespace

std::string SoakOutcome::verdict() const {
  std::string out = faults.empty() ? "clean" : "FAILED:";
  for (const std::string& fault : faults) out += " " + fault + ";";
  if (!excused.empty()) out += faults.empty() ? "; restarts excused:" : " restarts excused:";
  for (std::size_t i = 0; i < excused.size(); ++i) {
    out += (i == 0 ? " " : "; ") + excused[i];
  }
  return out;
}

}  // namespace vrelmox::testing

namespace vrelmox::testing {

namespace {

void advised_tuning(RuntimeTuningConfig& t) {
  t.reliable_max_retries = 40;
  t.reliable_max_end_to_end_pending = 2048;
  t.reliable_max_return_routes = 2048;
}

void default_tuning(RuntimeTuningConfig&) {}

// The idle network may send up to this many times what the same shape made of Routers sends,
// and a frame a second on each link more: a Relay passes each neighbour's discovery packets on
// to its other sides, so a Relay hub of a star sends its degree times what a Router hub sends;
// copies going round a cycle send hundreds of times more.
constexpr std::uint64_t kIdleFactor = 8;

// The packets of a Relay's announcement on a side that the soak's Relays send: its link
// capabilities, the endpoints it reaches and its topology.
constexpr std::uint64_t kRelayAnnouncePackets = 3;

// What a ring made of Relays alone sends in the idle window beyond what its Routers twin bounds.
// A Relay passes every discovery packet on, and its own announcement leaves on each side under a
// packet id of its own, so the two copies never meet as duplicates: each goes on round the whole
// ring until it comes back to the Relay that made it. Every announcement of every Relay thus
// crosses each link of the ring both ways (and on a link with hop-by-hop reliability is
// acknowledged there), where a Router's crosses its own links once: the ring's idle traffic grows
// with the square of its Relays, its twin's with its links, and no fixed factor holds. A ring of
// 8 Relays at 2 % impairment, idle for two minutes, sends a steady 120 frames a second, 9 times
// its twin; nothing grows. In some five-second spans it sends twice that, when a lost copy has
// made a Relay hear a node the long way round (or forget it that way when it expires) and
// announce at once, as a change heard makes it. Each Relay announces at least every
// kMaxAnnounceIntervalMs once its view is settled.
std::uint64_t relay_ring_allowance(const SoakDraw& draw) {
  if (draw.shape != SoakShape::Ring) return 0;
  for (std::size_t i = 0; i < draw.ring_size; ++i) {
    if (!draw.nodes[i].relay) return 0;
  }
  std::uint64_t crossings = 0;  // of one packet, both ways round, with the hop acknowledgements
  for (const SoakLink& link : draw.links) {
    if (link.a < draw.ring_size && link.b < draw.ring_size) crossings += link.reliable ? 4 : 2;
  }
  const std::uint64_t announcements = kIdleWindowMs / kMaxAnnounceIntervalMs * draw.ring_size;
  return announcements * kRelayAnnouncePackets * crossings;
}

}  // namespace

SoakOutcome run_soak(const SoakDraw& draw, const SoakOptions& options) {
  SoakOutcome outcome;
  TuningScope tuning(draw.advised ? advised_tuning : default_tuning);
  try {
    SoakRun run(draw, options);
    run.build();
    run.send();
    run.drain();
    const std::uint64_t idle = run.idle_frames();
    std::optional<std::uint64_t> twin;
    if (options.twin_idle) {
      const SoakDraw routers = draw.routers_twin();
      const SoakOptions quiet;
      SoakRun idle_routers(routers, quiet);
      idle_routers.build();
      idle_routers.drain();
      twin = idle_routers.idle_frames();
    }
    run.check(outcome);
    const std::uint64_t allowed =
        twin ? *twin * kIdleFactor + draw.links.size() * kIdleWindowMs / 1000 +
                   relay_ring_allowance(draw)
             : idle;
    if (idle > allowed) {
      outcome.faults.push_back(run.storm() ? "idle traffic (a storm)" : "idle traffic");
      outcome.details.push_back("idle traffic: " + std::to_string(idle) + " frames in " +
                                std::to_string(kIdleWindowMs) + " ms, allowed " +
                                std::to_string(allowed));
      outcome.details.push_back(run.idle_breakdown());
    }
    outcome.figures = run.figures_line(idle, twin);
  } catch (const std::exception& error) {
    outcome.faults.push_back("exception");
    outcome.details.push_back(std::string("exception: ") + error.what());
  }
  return outcome;
}

}  // namespace vrelmox::testing
