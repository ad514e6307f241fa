// The queues and tables of a node that grow with traffic, and the shared queue budget that keeps
// them, together with the schema registry, under the node's max_queue_budget.
//
// The Router and the Relay each embed one NodeTables in their locked state; they differ only by
// their node-kind policy (queue/node_kind.hpp: record types, the Relay's replay queue). Every
// function here takes the tables of a node whose state lock the caller holds; the budget's total
// also takes the schema registry's lock, which comes after any node lock.
//
// The topology table has a room of its own within the budget (topology_room): what discovery
// adds past it is refused and counted, never traded for another node's entry, and within it the
// table is never a victim of queued work; the queues keep a quarter of the budget.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "config/error.hpp"
#include "config/shared.hpp"
#include "discovery/topology.hpp"
#include "link/reliable_rx.hpp"
#include "queue/bounded_deque.hpp"
#include "queue/discovery_outbox.hpp"
#include "queue/held_ids.hpp"
#include "queue/items.hpp"
#include "queue/memory_config.hpp"
#include "queue/node_kind.hpp"
#include "queue/priority_queue.hpp"
#include "queue/transmit_queue.hpp"

namespace vrelmox {

// The class of bytes being admitted, and of an eviction, in class order. The Router has no
// ReplayQueue, so its numbering skips it (budget_class_number). SideReassembly is what packed
// sides hold of frames that complete no packet yet (unfinished chunk transfers, Compact frames
// waiting for their template): admitted only into room the budget has free (it evicts nothing,
// and is refused when there is none), and the first to give way when other work needs room
// (NodeTables::yield_partial_frame), so that frames a peer never completes cannot push out the
// node's queued traffic, its topology or anything else it holds.
enum class QueueBudgetClass : std::uint8_t {
  RxQueue,
  TxQueue,
  ReplayQueue,
  RecentIds,
  ReliableRxBuffer,
  Topology,
  SideReassembly,
};

// The class's number on a node of this policy: 0 RxQueue, 1 TxQueue, then (Relay) 2 ReplayQueue,
// then RecentIds, ReliableRxBuffer, Topology, SideReassembly.
template <class Policy>
constexpr std::uint8_t budget_class_number(QueueBudgetClass cls) {
  const auto n = static_cast<std::uint8_t>(cls);
  return Policy::kHasReplayQueue || cls < QueueBudgetClass::ReplayQueue ? n : n - 1;
}

template <bool HasReplayQueue>
struct ReplayQueueMember {
  explicit ReplayQueueMember(const MemoryConfig&) {}
};

template <>
struct ReplayQueueMember<true> {
  explicit ReplayQueueMember(const MemoryConfig& memory)
      : replay_queue(memory.max_queue_budget, memory.starting_queue_size, memory.queue_grow_step) {}
  PriorityQueue<RelayReplayItem> replay_queue;
  // The discovery a Relay holds back, counted with its transmit queue (discovery_outbox.hpp).
  DiscoveryOutbox discovery_outbox;
};

// The announcers the shared budget evicted, by side and name, with the time they were last
// heard: the node forgot them itself to make room, so what it hears of them again is what it
// knew, not news of the network. The first packet of each discovery type that records
// such an announcer again counts as no change (relearned), so that the node's own evictions never
// reset its announce schedule (the resets whose announcements would fill its neighbours' tables,
// and its own, again). A name is kept for kRelearnWindowMs after it was last heard, and at most
// kMaxNames at once (the oldest go first).
class EvictedAnnouncers {
 public:
  static constexpr std::size_t kMaxNames = 1024;
  // As long as the node would have kept the announcer: one not heard for longer would be gone by
  // expiry, and hearing it again is news.
  static constexpr std::uint64_t kRelearnWindowMs = 30000;

  // An announcer of `side` the budget evicted.
  void note(std::uint64_t side, const std::string& name, const TopologyAnnouncer& announcer);
  // True when this is the first packet of `type` recording the evicted announcer `name` on
  // `side` again at `now_ms` (the caller counts its change as none).
  bool relearned(std::uint64_t side, std::string_view name, std::uint32_t type,
                 std::uint64_t now_ms);
  // A node that left: hearing it again is news.
  void forget(std::string_view name);
  bool empty() const { return names_.empty(); }
  void clear() { names_.clear(); }

 private:
  struct Evicted {
    std::uint64_t last_seen_ms = 0;
    std::uint32_t types_relearned = 0;  // bit (type mod 32) of each type recorded since
  };
  std::map<std::pair<std::uint64_t, std::string>, Evicted, std::less<>> names_;
};

// A node's queues and budgeted tables. The constructor builds every queue from the memory
// limits; limits that break MemoryConfig::valid() are fatal there (Panic).
template <class Policy>
struct NodeTables : ReplayQueueMember<Policy::kHasReplayQueue> {
  using RxRecord = typename Policy::RxRecord;
  using TxRecord = typename Policy::TxRecord;

  explicit NodeTables(const MemoryConfig& limits)
      : ReplayQueueMember<Policy::kHasReplayQueue>(limits),
        memory(limits),
        rx_queue(limits.max_queue_budget, limits.starting_queue_size, limits.queue_grow_step),
        tx_queue(limits.max_queue_budget, limits.starting_queue_size, limits.queue_grow_step),
        recent_rx_ids(limits.recent_rx_ids_bytes(), limits.recent_rx_ids_bytes(),
                      limits.queue_grow_step) {}

  MemoryConfig memory;
  PriorityQueue<RxRecord> rx_queue;
  TransmitQueue<TxRecord, typename Policy::TxStreamOf> tx_queue;
  RecentRxIds recent_rx_ids;
  // Identities delivered and acknowledged end to end here (a Router's), budgeted with the
  // recent-id ring.
  HeldIds delivered_ids;
  // Delivered identities forgotten before their hold ended to make room for newer ones
  // (check_and_remember_delivery): a copy of one of them, sent again, would be delivered again.
  std::uint64_t delivered_ids_forgotten = 0;
  // Identities of packets end-to-end delivery covers that the node passed on, each with the
  // side its last copy came in on (remember_copy_side).
  HeldIds forwarded_ids{true};
  // A bound on the shared total kept from the last look at it: the total then, plus every
  // admission (and delivered identity) since, so that an admission it leaves within the budget
  // needs no new look. Everything else in the total grows only through an admission, except the
  // schema registry's estimate and the topology table, so the bound holds while the estimate and
  // the table's stamp are the ones kept beside it. Enforcement drops it.
  std::uint64_t total_bound = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total_bound_schema = 0;
  std::uint64_t total_bound_topology = 0;
  ReliableRxMap reliable_rx;
  TopologyTable topology;
  EvictedAnnouncers evicted_announcers;
  // Discovery packets the topology table had no room for (topology_room) that named a node it
  // does not hold, since the node was made; the first one is reported once on standard error.
  std::uint64_t topology_refused = 0;
  // Discovery a Relay passes on (or its own) was given up for want of queue room, reported on
  // standard error (the drops count in queued_packets_evicted).
  bool discovery_drop_reported = false;
  // The bytes and items the packed sides' readers hold of frames that complete no packet yet,
  // summed over the sides (kept by the side frame reader, link/side_transport.hpp).
  std::uint64_t side_reassembly_bytes = 0;
  std::uint64_t side_reassembly_items = 0;
  // Lets go of the partial frame held longest, for other work that needs room; false when the
  // sides hold none. Set by the node that owns the side frame readers' state (node/node_state.hpp);
  // without it nothing gives way.
  struct PartialFrameYield {
    bool (*drop_oldest)(void* owner) = nullptr;
    void* owner = nullptr;
  } yield_partial_frame;
  // The topology table's byte estimate and the table's stamp when it was worked out: the shared
  // total reads the estimate at every admission, and the table changes far less often (every
  // change takes a new stamp, unique in the process; 0 is none).
  mutable std::uint64_t topology_estimate = 0;
  mutable std::uint64_t topology_estimate_stamp = 0;
  // Consecutive transmit pops that passed over a lower queued priority.
  std::uint8_t tx_starvation_count = 0;
};

using RouterTables = NodeTables<RouterQueuePolicy>;
using RelayTables = NodeTables<RelayQueuePolicy>;

// Queue pushes: admit the record's cost to the shared budget in the queue's class, then insert
// it by priority under the queue's own limits. Errors: PacketTooLarge ("Item exceeds maximum
// shared queue budget", "Item exceeds maximum byte budget"), Io ("priority queue saturated").
// On failure nothing is queued (the record is left unmoved for the caller to drop); evictions
// made on the way stand. A transmit record that was taken off the queue and could not leave yet
// goes back `ahead_of_equals`, where it was.
template <class Policy>
Status push_rx(NodeTables<Policy>& tables, typename Policy::RxRecord&& record);
template <class Policy>
Status push_tx(NodeTables<Policy>& tables, typename Policy::TxRecord&& record,
               bool ahead_of_equals = false);
Status push_replay(RelayTables& tables, RelayReplayItem&& item);

// The transmit pop with the starvation rule, on the node's transmit counter.
template <class Policy>
std::optional<typename Policy::TxRecord> pop_next(NodeTables<Policy>& tables) {
  return tables.tx_queue.pop_next(tables.tx_starvation_count);
}
// The same, handing the record to `use(TxRecord&&)` where it waits (PriorityQueue::pop_next_into);
// false when the queue is empty.
template <class Policy, class Use>
bool pop_next_into(NodeTables<Policy>& tables, Use&& use) {
  return tables.tx_queue.pop_next_into(tables.tx_starvation_count, use);
}

// Makes room for `cost` more bytes under max_queue_budget by letting go of held partial frames,
// then evicting from the class with the largest share (never delivered identities), then from
// `cls` itself; PacketTooLarge ("Item exceeds maximum shared queue budget") when the cost alone
// exceeds the budget or nothing is left to evict. SideReassembly bytes are admitted only into
// free room: nothing is evicted for them. A cost the kept bound (NodeTables::total_bound) leaves
// within the budget is admitted without working the total out: nothing would be evicted for it.
template <class Policy>
Status admit_to_shared_budget(NodeTables<Policy>& tables, std::uint64_t cost, QueueBudgetClass cls);

// Removes one unit of the class; false when it had nothing. Queues give up their back record
// (lowest priority, newest among equals): the one a priority push would evict.
template <class Policy>
bool evict_for_shared_budget(NodeTables<Policy>& tables, QueueBudgetClass cls);

// Removes the announcer heard longest ago (the lowest side id, then the first name, among
// equals), with its side entry when it was the last there, and prints the warning line; false
// when the table is empty. The node notes it (EvictedAnnouncers) to learn it again as it was.
template <class Policy>
bool evict_topology_route(NodeTables<Policy>& tables);

// Lets go of held partial frames while the shared total is over the budget, and evicts topology
// announcers while the table holds more than its room (topology_room). What the node knows of
// the network is never given up for queued work the queues' own share can hold.
template <class Policy>
void enforce_shared_queue_budget(NodeTables<Policy>& tables);

// The most the topology table may hold: the budget less a quarter kept for the queues and what
// else the node keeps for good (the recent-id ring, the schema registry's charge). A table
// within it is no victim of the budget: the queues, the held identities and the partial frames
// make room among themselves in their quarter (and in what the table leaves free).
template <class Policy>
std::uint64_t topology_room(const NodeTables<Policy>& tables);

// After a discovery packet grew the topology table by `growth` bytes: true when the growth may
// stay, the table within topology_room and the shared total made within the budget as for any
// admission (queued work may be evicted, never the table). False when there is no such room:
// the caller puts the table back as it was (note_topology_refused).
template <class Policy>
bool keep_topology_growth(NodeTables<Policy>& tables, std::uint64_t growth);
// True when the table is within topology_room and the shared total within the budget (room
// made as for any admission of nothing more).
template <class Policy>
bool topology_fits(NodeTables<Policy>& tables);

// A discovery packet put back for want of room named a node the table does not hold: the node
// stays out of the view, counted in topology_refused and, the first time, reported on standard
// error. A packet put back that named only nodes the table holds left no node out (what the
// table keeps of them stands) and is not counted.
template <class Policy>
void note_topology_refused(NodeTables<Policy>& tables);

// A Relay gave up discovery it passes on, or its own, for want of queue room (counted in
// queued_packets_evicted where it was given up): the nodes behind it may miss an announcement,
// and forget a node they miss for long. The first time, standard error says so.
template <class Policy>
void note_discovery_dropped(NodeTables<Policy>& tables);

// Lets go of the partial frame held longest (NodeTables::yield_partial_frame); false when none.
template <class Policy>
bool yield_partial_frame(NodeTables<Policy>& tables) {
  return tables.side_reassembly_items > 0 && tables.yield_partial_frame.drop_oldest &&
         tables.yield_partial_frame.drop_oldest(tables.yield_partial_frame.owner);
}

// Buffers an early reliable frame of (side, data type) under `seq`, admitted in the
// ReliableRxBuffer class at its length + 16. A sequence already buffered keeps its frame and
// succeeds without admission; a full buffer (reliable_max_pending) drops its lowest sequence.
template <class Policy>
Status store_budgeted_entry(NodeTables<Policy>& tables, std::uint64_t side, std::uint32_t data_type,
                            std::uint32_t seq, SharedBytes frame);

// The duplicate filter's step on the recent-id ring: true when `identity` is already recorded
// there or among the identities delivered end to end; otherwise the oldest ids leave while the
// ring holds max_recent_rx_ids or more, the id is admitted (cost 0, RecentIds class) and
// recorded, and the answer is false.
template <class Policy>
Result<bool> check_and_record_recent_id(NodeTables<Policy>& tables, std::uint64_t identity);
// The recording half of it, for an identity the caller found absent.
template <class Policy>
Status record_recent_id(NodeTables<Policy>& tables, std::uint64_t identity);

// The key a packet addressed to other nodes only is recorded under in the ring: apart from its
// identity, so that the copy seen in passing does not make a later copy addressed to this node
// (its originator learned more of the network and named it) a duplicate that is acknowledged
// yet never delivered.
inline std::uint64_t passing_id(std::uint64_t identity) {
  return identity ^ 0xA5C3E1F0B4D29687ull;
}
// check_and_record_recent_id for a copy addressed to other nodes only: true when the packet was
// seen here in either form (delivered, or in passing); otherwise it is recorded under passing_id
// and the answer is false.
template <class Policy>
Result<bool> check_and_record_passing_id(NodeTables<Policy>& tables, std::uint64_t identity);

// The duplicate filter's step for a packet that, when new, is delivered here and acknowledged
// end to end: a copy of an identity recorded in the recent-id ring or among the delivered
// identities is a Duplicate; a new one is remembered as delivered (delivered_ids) and recorded in
// the ring (New). A delivery never waits for memory: when the delivered identities have no free
// room (within delivered_ids_limit together with the identities passed on, and the shared total
// within the budget) the oldest of them, the nearest the end of its hold, are forgotten to make
// it, each counted in delivered_ids_forgotten (a table with none left to forget holds the new one
// all the same: one identity beyond its room at most). Remembering evicts nothing else.
enum class DeliveryFilter : std::uint8_t { New, Duplicate };
template <class Policy>
Result<DeliveryFilter> check_and_remember_delivery(NodeTables<Policy>& tables,
                                                   std::uint64_t identity);
// The bytes the held identities (delivered and passed on, together) may take: half the node's
// max_queue_budget, so that what the node remembers never leaves its queues without room.
inline std::uint64_t delivered_ids_limit(const MemoryConfig& memory) {
  return memory.max_queue_budget / 2;
}
// The packets an origin with these limits watches for nodes shown late (E2eWatch): as many as
// it remembers delivered identities in its budget (4,266 with the defaults), so that a node
// watches what it sends at the rates it could itself take in. The watched packets are kept outside
// the budget.
inline std::uint64_t e2e_watch_room(const MemoryConfig& memory) {
  return delivered_ids_limit(memory) / HeldIds::kBytesPerId;
}
// The held identities' expiry pass at `now_ms` (a Router's end-to-end retransmit scan runs it,
// a Relay's discovery poll), counting at most held_id_step_ms() since the pass before. The
// transmit queue takes `now_ms` as the time records set aside from now on wait since.
template <class Policy>
void expire_held_ids(NodeTables<Policy>& tables, std::uint64_t now_ms) {
  const std::uint64_t hold = delivered_id_hold_ms(), step = held_id_step_ms();
  tables.delivered_ids.expire(now_ms, hold, step);
  tables.forwarded_ids.expire(now_ms, hold, step);
  tables.tx_queue.set_park_stamp(now_ms);
}

// How a copy of a packet end-to-end delivery covers came, by the side the packet's last copy
// came in on: the first copy the node holds (or one it keeps no side for), its origin sending it
// again (the last copy's side), or a copy that went round a cycle (another side).
enum class CopyWay : std::uint8_t { First, SentAgain, Circled };
struct CopySide {
  CopyWay way = CopyWay::First;
  // A packet passed on that found no room to be remembered with its side.
  bool unremembered = false;
};
// Looks `identity`, come in on `side`, up among the identities passed on; a held identity takes
// `side` as its last (as a return route does, so that after a copy came round once, the origin's
// next copy is taken for a resend again). One not held is recorded with `side` when the packet
// goes on from here (`goes_on`; a copy that goes nowhere cannot come round), in free room only,
// as delivered identities are (nothing evicted, within delivered_ids_limit together with them);
// with no room it is not recorded (`unremembered`).
template <class Policy>
CopySide remember_copy_side(NodeTables<Policy>& tables, std::uint64_t identity, std::uint64_t side,
                            bool goes_on);

// What the process-wide schema registry counts in a node's total: its estimate, at most half
// of the node's max_queue_budget, so that no schema the registry accepts leaves a node without
// room for its queues (the registry is bounded on its own: documents and peers' schemas are
// refused past their byte limits).
std::uint64_t charged_schema_bytes(std::uint64_t max_queue_budget);

// The node-wide total: receive, transmit and replay queue bytes, the recent-id ring's whole byte
// limit and the delivered identities, buffered reliable frames, the side reassembly bytes, the
// schema registry's estimate (charged_schema_bytes) and the topology estimate.
template <class Policy>
std::uint64_t shared_queue_bytes_used(const NodeTables<Policy>& tables);

// Buffered reliable frames: the sum of (frame length + 16), and their number.
std::uint64_t map_bytes_used(const ReliableRxMap& states);
std::uint64_t buffered_frame_count(const ReliableRxMap& states);

// The bytes the topology table keeps, as the budget charges them: each record's own size (and a
// map node's links beside a side entry and an announcer), 4 bytes a listed id, a listed name's
// string record and its bytes where they do not fit inside it, and each board's connections as
// their compact list holds them. Both node kinds keep the same records.
std::uint64_t estimate_topology_bytes(const TopologyTable& table);
// The same for one side entry, its announcers included.
std::uint64_t side_entry_bytes(const SideTopology& entry);
// The node's topology estimate, worked out again only when the table changed since the last time.
template <class Policy>
std::uint64_t estimate_topology_bytes(const NodeTables<Policy>& tables) {
  if (tables.topology_estimate_stamp != tables.topology.stamp()) {
    tables.topology_estimate = estimate_topology_bytes(tables.topology);
    tables.topology_estimate_stamp = tables.topology.stamp();
  }
  assert(tables.topology_estimate == estimate_topology_bytes(tables.topology));
  return tables.topology_estimate;
}

// A class's usage and count figures for the victim choice.
struct BudgetClassUsage {
  QueueBudgetClass cls;
  std::uint64_t usage;
  std::uint64_t count;
};

// Among the classes whose usage and count are both above 0 (given in class order), the one with
// the largest usage; on equal usage any class beats ReliableRxBuffer, otherwise the later class
// wins. Absent when no class qualifies.
std::optional<QueueBudgetClass> choose_budget_victim(std::span<const BudgetClassUsage> classes);

// Writes "vrelmox queue budget warning: {text}" as one line to standard error.
void print_queue_budget_warning(std::string_view text);

extern template Status push_rx(RouterTables&, RxItem&&);
extern template Status push_rx(RelayTables&, RelayRxItem&&);
extern template Status push_tx(RouterTables&, TxRecord&&, bool);
extern template Status push_tx(RelayTables&, RelayTxItem&&, bool);
extern template Status admit_to_shared_budget(RouterTables&, std::uint64_t, QueueBudgetClass);
extern template Status admit_to_shared_budget(RelayTables&, std::uint64_t, QueueBudgetClass);
extern template bool evict_for_shared_budget(RouterTables&, QueueBudgetClass);
extern template bool evict_for_shared_budget(RelayTables&, QueueBudgetClass);
extern template bool evict_topology_route(RouterTables&);
extern template bool evict_topology_route(RelayTables&);
extern template void enforce_shared_queue_budget(RouterTables&);
extern template void enforce_shared_queue_budget(RelayTables&);
extern template std::uint64_t topology_room(const RouterTables&);
extern template std::uint64_t topology_room(const RelayTables&);
extern template bool keep_topology_growth(RouterTables&, std::uint64_t);
extern template bool keep_topology_growth(RelayTables&, std::uint64_t);
extern template Status store_budgeted_entry(RouterTables&, std::uint64_t, std::uint32_t,
                                            std::uint32_t, SharedBytes);
extern template Status store_budgeted_entry(RelayTables&, std::uint64_t, std::uint32_t,
                                            std::uint32_t, SharedBytes);
extern template std::uint64_t shared_queue_bytes_used(const RouterTables&);
extern template std::uint64_t shared_queue_bytes_used(const RelayTables&);
extern template Result<bool> check_and_record_recent_id(RouterTables&, std::uint64_t);
extern template Result<bool> check_and_record_recent_id(RelayTables&, std::uint64_t);
extern template Result<bool> check_and_record_passing_id(RouterTables&, std::uint64_t);
extern template Status record_recent_id(RouterTables&, std::uint64_t);
extern template Status record_recent_id(RelayTables&, std::uint64_t);
extern template Result<DeliveryFilter> check_and_remember_delivery(RouterTables&, std::uint64_t);
extern template Result<DeliveryFilter> check_and_remember_delivery(RelayTables&, std::uint64_t);
extern template CopySide remember_copy_side(RouterTables&, std::uint64_t, std::uint64_t, bool);
extern template CopySide remember_copy_side(RelayTables&, std::uint64_t, std::uint64_t, bool);

}  // namespace vrelmox
