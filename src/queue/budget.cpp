#include "queue/budget.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <string>
#include <utility>

#include "config/registry.hpp"
#include "config/saturating.hpp"
#include "config/stderr_lines.hpp"
#include "config/tuning.hpp"
#include "discovery/topology_table.hpp"
#include "queue/discovery_outbox.hpp"
#include "queue/packet_paths.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {

namespace {

// What a buffered reliable frame adds to its length.
constexpr std::uint64_t kBufferedFrameBytes = 16;
constexpr std::uint64_t kIdBytes = 4;

CoreError over_shared_budget() {
  return CoreError::packet_too_large("Item exceeds maximum shared queue budget");
}

std::uint64_t frame_bytes(const SharedBytes& frame) {
  return saturating_add<std::uint64_t>(frame ? frame->size() : 0, kBufferedFrameBytes);
}

std::uint64_t id_list_bytes(const std::vector<std::uint32_t>& ids) {
  return saturating_mul<std::uint64_t>(kIdBytes, ids.size());
}

// What the topology table keeps beside its records' own sizes: a std::map node's links and
// colour beside each side entry and announcer, and a string's bytes where they do not fit inside
// its record (and their terminator).
constexpr std::uint64_t kMapNodeBytes = 32;

std::uint64_t string_heap_bytes(const std::string& text) {
  static const std::uint64_t inline_bytes = std::string().capacity();
  return text.size() > inline_bytes ? text.size() + 1 : 0;
}

std::uint64_t name_bytes(const std::vector<std::string>& names) {
  std::uint64_t total = saturating_mul<std::uint64_t>(sizeof(std::string), names.size());
  for (const auto& name : names) total = saturating_add(total, string_heap_bytes(name));
  return total;
}

std::uint64_t board_bytes(const TopologyBoard& board) {
  std::uint64_t total = sizeof(TopologyBoard) + string_heap_bytes(board.sender_id);
  total = saturating_add(total, id_list_bytes(board.endpoints));
  total = saturating_add(total, name_bytes(board.timesync_sources));
  return saturating_add(total, board.connections.heap_bytes());
}

std::uint64_t announcer_bytes(const std::string& name, const TopologyAnnouncer& announcer) {
  std::uint64_t total = kMapNodeBytes + sizeof(std::string) + sizeof(TopologyAnnouncer);
  total = saturating_add(total, string_heap_bytes(name));
  total = saturating_add(total, id_list_bytes(announcer.reachable_endpoints));
  total = saturating_add(total, id_list_bytes(announcer.network_variables));
  total = saturating_add(total, name_bytes(announcer.reachable_timesync_sources));
  if (announcer.described_endpoints) {
    total = saturating_add(total, id_list_bytes(*announcer.described_endpoints));
  }
  for (const auto& board : announcer.routers) total = saturating_add(total, board_bytes(board));
  return total;
}

// Usage and count figures of every class, in class order. The id ring's and the side
// reassembly's figures are 0, so they are never a victim; a Router's replay figures are 0 too.
template <class Policy>
std::array<BudgetClassUsage, 7> class_usage(const NodeTables<Policy>& tables) {
  std::array<BudgetClassUsage, 7> usage{{
      {QueueBudgetClass::RxQueue, tables.rx_queue.used_bytes(), tables.rx_queue.length()},
      {QueueBudgetClass::TxQueue, tables.tx_queue.used_bytes(), tables.tx_queue.length()},
      {QueueBudgetClass::ReplayQueue, 0, 0},
      {QueueBudgetClass::RecentIds, 0, 0},
      {QueueBudgetClass::ReliableRxBuffer, map_bytes_used(tables.reliable_rx),
       buffered_frame_count(tables.reliable_rx)},
      {QueueBudgetClass::Topology, 0, 0},
      {QueueBudgetClass::SideReassembly, 0, 0},
  }};
  // The topology table is a victim only past its room: within it, what the node knows of the
  // network is not given up for queued work.
  if (const std::uint64_t topology = estimate_topology_bytes(tables);
      topology > topology_room(tables)) {
    usage[5] = {QueueBudgetClass::Topology, topology, tables.topology.size()};
  }
  if constexpr (Policy::kHasReplayQueue) {
    usage[1].usage = saturating_add(usage[1].usage, tables.discovery_outbox.used_bytes());
    usage[1].count = saturating_add(usage[1].count, tables.discovery_outbox.length());
    usage[2].usage = tables.replay_queue.used_bytes();
    usage[2].count = tables.replay_queue.length();
  }
  return usage;
}

// A packet this node forwards for a reliable stream: the node it came from may already have been
// told it arrived (a hop-by-hop acknowledgement), so nothing would send it again.
bool forwarded_reliable(const std::optional<std::uint64_t>& source, const PacketForm& packet) {
  if (!source) return false;
  auto type = packet_header_view(packet);
  return type && data_type_is_reliable(*type);
}

// Transmit work whose eviction goes before that of forwarded reliable frames: the node's own
// packets, packets of unreliable types, and retransmissions (their history sends them again).
bool expendable(const TxRecord& record) {
  const auto* to_side = std::get_if<TxItem::ToSide>(&record.item.value);
  return !to_side || !forwarded_reliable(to_side->source, to_side->packet);
}
bool expendable(const RelayTxItem& item) {
  return !forwarded_reliable(item.source, item.form);
}

// The kept bound on the total still holds: the schema registry's estimate and the topology
// table are the ones it was worked out with (admissions keep it in step with everything else).
// Debug builds check it against a fresh total.
template <class Policy>
[[gnu::always_inline]] inline bool total_bound_holds(const NodeTables<Policy>& tables) {
  if (tables.total_bound_topology != tables.topology.stamp() ||
      tables.total_bound_schema != SchemaRegistry::global().memory_bytes()) {
    return false;
  }
  assert(shared_queue_bytes_used(tables) <= tables.total_bound);
  return true;
}

// `bytes` more fit under the budget by the kept bound.
template <class Policy>
[[gnu::always_inline]] inline bool fits_under_total_bound(const NodeTables<Policy>& tables,
                                                          std::uint64_t bytes) {
  return saturating_add(tables.total_bound, bytes) <= tables.memory.max_queue_budget &&
         total_bound_holds(tables);
}

// Keeps `total` as the bound, a total worked out with the registry's estimate `schema`, read
// before it: a change made meanwhile only makes the kept bound look stale.
template <class Policy>
void keep_total_bound(NodeTables<Policy>& tables, std::uint64_t schema, std::uint64_t total) {
  tables.total_bound = total;
  tables.total_bound_schema = schema;
  tables.total_bound_topology = tables.topology.stamp();
}

// The usual admission: the bound kept from the last look at the total leaves room for the cost,
// so nothing would be evicted for it; false when it does not. Inlined into the queue pushes,
// which take this path nearly always.
template <class Policy>
[[gnu::always_inline]] inline bool admit_under_total_bound(NodeTables<Policy>& tables,
                                                           std::uint64_t cost) {
  if (!fits_under_total_bound(tables, cost)) return false;
  tables.total_bound += cost;
  return true;
}

template <class Policy>
Status admit_by_evicting(NodeTables<Policy>& tables, std::uint64_t cost, QueueBudgetClass cls);

template <class Policy, class Queue, class T>
[[gnu::always_inline]] inline Status push_budgeted(NodeTables<Policy>& tables, Queue& queue,
                                                   QueueBudgetClass cls, T&& record,
                                                   bool ahead_of_equals = false) {
  const std::uint64_t cost = QueueItemTraits<T>::cost(record);
  if (!admit_under_total_bound(tables, cost)) {
    if (Status admitted = admit_by_evicting(tables, cost, cls); !admitted) return admitted;
  }
  return queue.insert_by_priority(std::move(record), cost, ahead_of_equals);
}

}  // namespace

void EvictedAnnouncers::note(std::uint64_t side, const std::string& name,
                             const TopologyAnnouncer& announcer) {
  names_.insert_or_assign(std::pair(side, name), Evicted{announcer.last_seen_ms, 0});
  while (names_.size() > kMaxNames) {
    names_.erase(std::min_element(names_.begin(), names_.end(), [](const auto& a, const auto& b) {
      return a.second.last_seen_ms < b.second.last_seen_ms;
    }));
  }
}

bool EvictedAnnouncers::relearned(std::uint64_t side, std::string_view name, std::uint32_t type,
                                  std::uint64_t now_ms) {
  if (names_.empty()) return false;
  std::erase_if(names_, [&](const auto& entry) {
    return now_ms > saturating_add(entry.second.last_seen_ms, kRelearnWindowMs);
  });
  const auto it = names_.find(std::pair(side, std::string(name)));
  if (it == names_.end()) return false;
  const std::uint32_t bit = 1u << (type % 32);
  if (it->second.types_relearned & bit) return false;
  it->second.types_relearned |= bit;
  return true;
}

void EvictedAnnouncers::forget(std::string_view name) {
  if (names_.empty()) return;
  std::erase_if(names_, [&](const auto& entry) { return entry.first.second == name; });
}

void print_queue_budget_warning(std::string_view text) {
  std::string line = "vrelmox queue budget warning: ";
  line.append(text);
  write_stderr_line(line);
}

std::optional<QueueBudgetClass> choose_budget_victim(std::span<const BudgetClassUsage> classes) {
  const BudgetClassUsage* victim = nullptr;
  for (const auto& candidate : classes) {
    if (candidate.usage == 0 || candidate.count == 0) continue;
    // Later classes win ties, except that the reliable receive buffer loses every tie.
    const bool wins =
        !victim || candidate.usage > victim->usage ||
        (candidate.usage == victim->usage && candidate.cls != QueueBudgetClass::ReliableRxBuffer);
    if (wins) victim = &candidate;
  }
  if (!victim) return std::nullopt;
  return victim->cls;
}

std::uint64_t buffered_frame_count(const ReliableRxMap& states) {
  std::uint64_t count = 0;
  for (const auto& [key, state] : states) {
    count = saturating_add<std::uint64_t>(count, state.buffered.size());
  }
  return count;
}

std::uint64_t map_bytes_used(const ReliableRxMap& states) {
  std::uint64_t total = 0;
  for (const auto& [key, state] : states) {
    for (const auto& [seq, frame] : state.buffered)
      total = saturating_add(total, frame_bytes(frame));
  }
  return total;
}

std::uint64_t side_entry_bytes(const SideTopology& entry) {
  std::uint64_t total = kMapNodeBytes + sizeof(TopologyTable::value_type);
  total = saturating_add(total, id_list_bytes(entry.reachable_endpoints));
  total = saturating_add(total, id_list_bytes(entry.network_variables));
  total = saturating_add(total, name_bytes(entry.reachable_timesync_sources));
  for (const auto& [name, announcer] : entry.announcers) {
    total = saturating_add(total, announcer_bytes(name, announcer));
  }
  return total;
}

std::uint64_t estimate_topology_bytes(const TopologyTable& table) {
  std::uint64_t total = 0;
  for (const auto& [side, entry] : table) total = saturating_add(total, side_entry_bytes(entry));
  return total;
}

std::uint64_t charged_schema_bytes(std::uint64_t max_queue_budget) {
  return std::min(SchemaRegistry::global().memory_bytes(), max_queue_budget / 2);
}

template <class Policy>
std::uint64_t shared_queue_bytes_used(const NodeTables<Policy>& tables) {
  std::uint64_t total = saturating_add(tables.rx_queue.used_bytes(), tables.tx_queue.used_bytes());
  if constexpr (Policy::kHasReplayQueue) {
    total = saturating_add(total, tables.replay_queue.used_bytes());
    total = saturating_add(total, tables.discovery_outbox.used_bytes());
  }
  total = saturating_add(total, tables.recent_rx_ids.max_bytes());
  if (!tables.delivered_ids.empty()) {
    total = saturating_add(total, tables.delivered_ids.used_bytes());
  }
  if (!tables.forwarded_ids.empty()) {
    total = saturating_add(total, tables.forwarded_ids.used_bytes());
  }
  if (!tables.reliable_rx.empty())
    total = saturating_add(total, map_bytes_used(tables.reliable_rx));
  total = saturating_add(total, tables.side_reassembly_bytes);
  total = saturating_add(total, charged_schema_bytes(tables.memory.max_queue_budget));
  if (tables.topology.empty()) return total;
  return saturating_add(total, estimate_topology_bytes(tables));
}

namespace {

// An admission the kept bound does not cover. Out of line: the queue pushes, which admit first,
// seldom come here.
template <class Policy>
[[gnu::noinline]] Status admit_by_evicting(NodeTables<Policy>& tables, std::uint64_t cost,
                                           QueueBudgetClass cls) {
  const std::uint64_t budget = tables.memory.max_queue_budget;
  if (cost > budget) return fail(over_shared_budget());
  const std::uint64_t schema = SchemaRegistry::global().memory_bytes();
  // Every pass recomputes the total from the tables and evicts one unit: held partial frames
  // first (a peer sends again what it means to deliver), then from the class with the largest
  // share. Delivered identities are no class: forgetting one before its hold ends would let a
  // late copy be delivered again, so they leave only when their hold ends.
  for (;;) {
    const std::uint64_t total = shared_queue_bytes_used(tables);
    if (saturating_add(total, cost) <= budget) {
      keep_total_bound(tables, schema, total + cost);
      return {};
    }
    // Frames that complete no packet take only free room, and give it back first.
    if (cls == QueueBudgetClass::SideReassembly) return fail(over_shared_budget());
    if (yield_partial_frame(tables)) continue;
    const std::optional<QueueBudgetClass> victim = choose_budget_victim(class_usage(tables));
    if (victim == QueueBudgetClass::Topology) {
      print_queue_budget_warning("topology data is using the largest queue budget share");
      if (evict_topology_route(tables)) continue;
    } else if (victim && evict_for_shared_budget(tables, *victim)) {
      continue;
    }
    // The topology class gives up none of its table for its own admissions (a received schema,
    // the table's growth): only a table past its room is a victim, chosen above.
    if (cls == QueueBudgetClass::Topology || !evict_for_shared_budget(tables, cls)) {
      return fail(over_shared_budget());
    }
  }
}

}  // namespace

template <class Policy>
Status admit_to_shared_budget(NodeTables<Policy>& tables, std::uint64_t cost,
                              QueueBudgetClass cls) {
  if (admit_under_total_bound(tables, cost)) return {};
  return admit_by_evicting(tables, cost, cls);
}

namespace {

// For a received packet waiting in a Relay's receive queue that is of a discovery type the Relay
// holds back for its sides (held_discovery_type): when its sender was last heard on the side it
// came in on (0: not heard there). None for any other packet.
std::optional<std::uint64_t> received_discovery_heard_at(const TopologyTable& table,
                                                         const RelayRxItem& item) {
  std::uint32_t type = 0;
  std::string_view sender;
  std::optional<PacketHeader> header;
  if (const Packet* packet = item.form.packet()) {
    type = packet->data_type();
    sender = packet->sender_view();
  } else {
    auto peeked = peek_header(paths::bytes_of(*item.form.packed()));
    if (!peeked || !peeked->sender) return std::nullopt;
    header = std::move(*peeked);
    type = header->data_type;
    sender = *header->sender;
  }
  if (!held_discovery_type(type)) return std::nullopt;
  return announcer_heard_at(table, item.side, sender).value_or(0);
}

// The receive queue gives up its back record, except on a Relay whose back record is a discovery
// packet it passes on: of those of the lowest priority, the one of the sender it heard most
// recently goes (the newest among equals; one of a sender it has not heard goes last). Nodes
// that announce in step reach a hub in the same order every time: giving up the newest would
// silence the same ones, round after round, until every node forgot them.
template <class Policy>
bool evict_received(NodeTables<Policy>& tables) {
  auto& queue = tables.rx_queue;
  if constexpr (Policy::kHasReplayQueue) {
    if (queue.empty() || !received_discovery_heard_at(tables.topology, queue.back())) {
      return queue.evict_one();
    }
    const std::uint8_t lowest = queue.lowest_priority();
    const RelayRxItem* victim = nullptr;
    std::uint64_t latest = 0;
    for (std::uint64_t i = queue.length(); i-- > 0 && queue[i].priority == lowest;) {
      const std::optional<std::uint64_t> heard =
          received_discovery_heard_at(tables.topology, queue[i]);
      if (heard && (!victim || *heard > latest)) {
        victim = &queue[i];
        latest = *heard;
      }
    }
    note_discovery_dropped(tables);
    return queue.evict_one([&](const RelayRxItem& item) { return &item == victim; });
  }
  return queue.evict_one();
}

}  // namespace

template <class Policy>
bool evict_for_shared_budget(NodeTables<Policy>& tables, QueueBudgetClass cls) {
  switch (cls) {
    case QueueBudgetClass::RxQueue:
      return evict_received(tables);
    case QueueBudgetClass::TxQueue:
      // A Relay's held discovery goes after its queued transmit work: a newer announcement
      // brings what it held again.
      if constexpr (Policy::kHasReplayQueue) {
        if (tables.tx_queue.empty()) {
          if (tables.discovery_outbox.empty()) return false;
          note_discovery_dropped(tables);
          return tables.discovery_outbox.evict_one();
        }
      }
      return tables.tx_queue.evict_one(
          [](const typename Policy::TxRecord& record) { return expendable(record); });
    case QueueBudgetClass::ReplayQueue:
      if constexpr (Policy::kHasReplayQueue) return tables.replay_queue.evict_one();
      return false;
    case QueueBudgetClass::RecentIds:
      return tables.recent_rx_ids.pop_front().has_value();
    case QueueBudgetClass::ReliableRxBuffer:
      for (auto& [key, state] : tables.reliable_rx) {
        if (state.buffered.empty()) continue;
        state.buffered.erase(state.buffered.begin());
        return true;
      }
      return false;
    case QueueBudgetClass::Topology:
      return evict_topology_route(tables);
    case QueueBudgetClass::SideReassembly:
      return false;
  }
  return false;
}

template <class Policy>
bool evict_topology_route(NodeTables<Policy>& tables) {
  auto& table = tables.topology;
  if (table.empty()) return false;
  // The announcer heard longest ago, alone: a side entry may hold every node the node knows (a
  // Router's one side facing a Relay), and forgetting it whole would forget the network.
  std::optional<std::pair<std::uint64_t, std::string>> oldest;
  std::uint64_t oldest_seen = 0;
  for (const auto& [side, entry] : table) {
    for (const auto& [name, announcer] : entry.announcers) {
      if (!oldest || announcer.last_seen_ms < oldest_seen) {
        oldest.emplace(side, name);
        oldest_seen = announcer.last_seen_ms;
      }
    }
  }
  if (!oldest) {
    table.erase(table.begin());  // an entry without announcers (the table keeps none)
  } else {
    SideTopology& entry = table.edit().at(oldest->first);
    const auto announcer = entry.announcers.find(oldest->second);
    tables.evicted_announcers.note(oldest->first, oldest->second, announcer->second);
    entry.announcers.erase(announcer);
    if (entry.announcers.empty()) {
      table.erase(oldest->first);
    } else {
      recompute_side_summary(entry);
    }
  }
  print_queue_budget_warning("topology route evicted because shared queue budget is full");
  return true;
}

template <class Policy>
void enforce_shared_queue_budget(NodeTables<Policy>& tables) {
  tables.total_bound = std::numeric_limits<std::uint64_t>::max();
  // Only held partial frames and topology entries give way here: without any there is nothing
  // to total.
  if (tables.topology.empty() && tables.side_reassembly_items == 0) return;
  while (tables.side_reassembly_items > 0 &&
         shared_queue_bytes_used(tables) > tables.memory.max_queue_budget &&
         yield_partial_frame(tables)) {
  }
  // The queues make room among themselves when they next admit: the table gives up only what
  // it holds past its room.
  while (!tables.topology.empty() && estimate_topology_bytes(tables) > topology_room(tables)) {
    evict_topology_route(tables);
  }
}

template <class Policy>
std::uint64_t topology_room(const NodeTables<Policy>& tables) {
  const std::uint64_t budget = tables.memory.max_queue_budget;
  const std::uint64_t kept = saturating_add(
      saturating_add(budget / 4, tables.recent_rx_ids.max_bytes()), charged_schema_bytes(budget));
  return kept < budget ? budget - kept : 0;
}

template <class Policy>
bool keep_topology_growth(NodeTables<Policy>& tables, std::uint64_t growth) {
  // The table holds the growth already: it must stay within its room, and the shared total
  // within the budget.
  return growth == 0 || topology_fits(tables);
}

template <class Policy>
bool topology_fits(NodeTables<Policy>& tables) {
  return estimate_topology_bytes(tables) <= topology_room(tables) &&
         admit_to_shared_budget(tables, 0, QueueBudgetClass::Topology);
}

template <class Policy>
void note_discovery_dropped(NodeTables<Policy>& tables) {
  if (tables.discovery_drop_reported) return;
  tables.discovery_drop_reported = true;
  print_queue_budget_warning(
      "discovery dropped for want of queue room: nodes may miss announcements and lose nodes "
      "from their views (raise max_queue_budget on the Relays; the runtime statistics count them "
      "as queued_packets_evicted)");
}

template <class Policy>
void note_topology_refused(NodeTables<Policy>& tables) {
  if (tables.topology_refused++ == 0) {
    print_queue_budget_warning(
        "topology table is full: nodes it has no room for stay unknown here (raise "
        "max_queue_budget; the runtime statistics count them as topology_refused)");
  }
}

template <class Policy>
Status store_budgeted_entry(NodeTables<Policy>& tables, std::uint64_t side, std::uint32_t data_type,
                            std::uint32_t seq, SharedBytes frame) {
  const ReliableRxKey key{side, data_type};
  if (auto it = tables.reliable_rx.find(key);
      it != tables.reliable_rx.end() && it->second.buffered.contains(seq)) {
    return {};
  }
  if (auto admitted =
          admit_to_shared_budget(tables, frame_bytes(frame), QueueBudgetClass::ReliableRxBuffer);
      !admitted) {
    return admitted;
  }
  auto& buffered = tables.reliable_rx[key].buffered;
  if (!buffered.empty() && buffered.size() >= runtime_tuning::reliable_max_pending()) {
    buffered.erase(buffered.begin());
  }
  buffered.emplace(seq, std::move(frame));
  return {};
}

std::uint64_t delivered_id_hold_ms() {
  const std::uint64_t lifetime = saturating_mul<std::uint64_t>(
      runtime_tuning::reliable_retransmit_ms(),
      saturating_add<std::uint64_t>(runtime_tuning::reliable_max_retries(), 1));
  return saturating_mul<std::uint64_t>(lifetime, 2);
}

std::uint64_t e2e_copy_lifetime_ms() {
  const std::uint64_t hold = delivered_id_hold_ms();
  return hold - hold / 8;
}

std::uint64_t e2e_copy_hold_ms() {
  return (delivered_id_hold_ms() - e2e_copy_lifetime_ms()) / 2;
}

std::uint64_t e2e_hop_resend_span_ms() {
  return delivered_id_hold_ms() / 2;
}

std::uint64_t held_id_step_ms() {
  return std::max<std::uint64_t>(runtime_tuning::reliable_retransmit_ms(), 1);
}

namespace {

// The bytes by which one more held identity of `cost` bytes would overrun the held identities'
// limit or the shared budget (0: it fits), without evicting anything but held partial frames:
// checked by the bound kept from one look at the shared total, as admissions are, or by a fresh
// look.
template <class Policy>
std::uint64_t held_id_shortfall(NodeTables<Policy>& tables, std::uint64_t cost) {
  const std::uint64_t held = saturating_add(
      saturating_add(tables.delivered_ids.used_bytes(), tables.forwarded_ids.used_bytes()), cost);
  const std::uint64_t limit = delivered_ids_limit(tables.memory);
  const std::uint64_t over_limit = held > limit ? held - limit : 0;
  if (fits_under_total_bound(tables, cost)) return over_limit;
  const std::uint64_t budget = tables.memory.max_queue_budget;
  const std::uint64_t schema = SchemaRegistry::global().memory_bytes();
  std::uint64_t total = shared_queue_bytes_used(tables);
  // Held partial frames give way before any held identity does.
  while (saturating_add(total, cost) > budget && yield_partial_frame(tables)) {
    total = shared_queue_bytes_used(tables);
  }
  if (saturating_add(total, cost) > budget) {
    return std::max(over_limit, saturating_add(total, cost) - budget);
  }
  keep_total_bound(tables, schema, total);
  return over_limit;
}

// Records `identity` (with `side`) in `ids`, one of the node's held-identity tables, and counts
// it in the kept bound on the shared total. When the table's cost per identity grew with it
// (a larger index), every identity costs more: the bound is dropped for a fresh look.
template <class Policy>
void record_held_id(NodeTables<Policy>& tables, HeldIds& ids, std::uint64_t identity,
                    std::uint64_t side = 0) {
  const std::uint64_t cost = ids.bytes_per_id();
  ids.record(identity, side);
  tables.total_bound = ids.bytes_per_id() == cost ? saturating_add(tables.total_bound, cost)
                                                  : std::numeric_limits<std::uint64_t>::max();
}

}  // namespace

namespace {

// The duplicate filter's steady state on a busy node: the ring holds its limit and the node is
// within its budget (admitting 0 bytes evicts nothing), so the new id takes the oldest one's
// place. False, with nothing changed, when the ring or the budget is in any other state.
template <class Policy>
bool replace_oldest_recent_id(NodeTables<Policy>& tables, std::uint64_t identity) {
  return tables.recent_rx_ids.length() == tables.memory.max_recent_rx_ids &&
         fits_under_total_bound(tables, 0) &&
         tables.recent_rx_ids.replace_oldest(identity, tables.memory.max_recent_rx_ids);
}

// Recording in any other state: the oldest ids leave while the ring holds its limit or more,
// then the id is admitted (cost 0, which may evict for a node over its budget) and appended.
// Out of line: a busy node seldom comes here.
template <class Policy>
[[gnu::noinline]] Status append_recent_id(NodeTables<Policy>& tables, std::uint64_t identity) {
  while (!tables.recent_rx_ids.empty() &&
         tables.recent_rx_ids.length() >= tables.memory.max_recent_rx_ids) {
    tables.recent_rx_ids.pop_front();
  }
  if (Status admitted = admit_to_shared_budget(tables, 0, QueueBudgetClass::RecentIds); !admitted) {
    return admitted;
  }
  return tables.recent_rx_ids.push(identity);
}

}  // namespace

template <class Policy>
Status record_recent_id(NodeTables<Policy>& tables, std::uint64_t identity) {
  if (replace_oldest_recent_id(tables, identity)) return {};
  return append_recent_id(tables, identity);
}

template <class Policy>
Result<DeliveryFilter> check_and_remember_delivery(NodeTables<Policy>& tables,
                                                   std::uint64_t identity) {
  if (tables.recent_rx_ids.contains(identity)) return DeliveryFilter::Duplicate;
  HeldIds& delivered = tables.delivered_ids;
  if (!delivered.empty() && delivered.contains(identity)) return DeliveryFilter::Duplicate;
  // No free room: the oldest delivered identities make it, as many as it takes.
  const std::uint64_t cost = delivered.bytes_per_id();
  for (std::uint64_t short_by = held_id_shortfall(tables, cost);
       short_by != 0 && delivered.pop_oldest(); short_by -= std::min(short_by, cost)) {
    tables.delivered_ids_forgotten = saturating_add<std::uint64_t>(tables.delivered_ids_forgotten, 1);
  }
  // Recording in the ring evicts nothing that the room just found depends on: it admits no bytes.
  if (Status recorded = record_recent_id(tables, identity); !recorded) {
    return fail(recorded.error());
  }
  record_held_id(tables, delivered, identity);
  return DeliveryFilter::New;
}

template <class Policy>
CopySide remember_copy_side(NodeTables<Policy>& tables, std::uint64_t identity, std::uint64_t side,
                            bool goes_on) {
  if (std::uint64_t* last = tables.forwarded_ids.side_of(identity)) {
    const CopyWay way = *last == side ? CopyWay::SentAgain : CopyWay::Circled;
    *last = side;
    return {way};
  }
  if (!goes_on) return {};
  if (held_id_shortfall(tables, tables.forwarded_ids.bytes_per_id()) != 0) {
    return {CopyWay::First, true};
  }
  record_held_id(tables, tables.forwarded_ids, identity, side);
  return {};
}

template <class Policy>
Result<bool> check_and_record_recent_id(NodeTables<Policy>& tables, std::uint64_t identity) {
  if (tables.recent_rx_ids.contains(identity)) return true;
  if (!tables.delivered_ids.empty() && tables.delivered_ids.contains(identity)) return true;
  if (Status recorded = record_recent_id(tables, identity); !recorded) {
    return fail(recorded.error());
  }
  return false;
}

template <class Policy>
Result<bool> check_and_record_passing_id(NodeTables<Policy>& tables, std::uint64_t identity) {
  const std::uint64_t passing = passing_id(identity);
  if (tables.recent_rx_ids.contains(identity) || tables.recent_rx_ids.contains(passing)) {
    return true;
  }
  if (!tables.delivered_ids.empty() && tables.delivered_ids.contains(identity)) return true;
  if (Status recorded = record_recent_id(tables, passing); !recorded) {
    return fail(recorded.error());
  }
  return false;
}

template <class Policy>
Status push_rx(NodeTables<Policy>& tables, typename Policy::RxRecord&& record) {
  return push_budgeted(tables, tables.rx_queue, QueueBudgetClass::RxQueue, std::move(record));
}

template <class Policy>
Status push_tx(NodeTables<Policy>& tables, typename Policy::TxRecord&& record,
               bool ahead_of_equals) {
  return push_budgeted(tables, tables.tx_queue, QueueBudgetClass::TxQueue, std::move(record),
                       ahead_of_equals);
}

Status push_replay(RelayTables& tables, RelayReplayItem&& item) {
  return push_budgeted(tables, tables.replay_queue, QueueBudgetClass::ReplayQueue, std::move(item));
}

template Status push_rx(RouterTables&, RxItem&&);
template Status push_rx(RelayTables&, RelayRxItem&&);
template Status push_tx(RouterTables&, TxRecord&&, bool);
template Status push_tx(RelayTables&, RelayTxItem&&, bool);
template Status admit_to_shared_budget(RouterTables&, std::uint64_t, QueueBudgetClass);
template Status admit_to_shared_budget(RelayTables&, std::uint64_t, QueueBudgetClass);
template bool evict_for_shared_budget(RouterTables&, QueueBudgetClass);
template bool evict_for_shared_budget(RelayTables&, QueueBudgetClass);
template bool evict_topology_route(RouterTables&);
template bool evict_topology_route(RelayTables&);
template void enforce_shared_queue_budget(RouterTables&);
template void enforce_shared_queue_budget(RelayTables&);
template std::uint64_t topology_room(const RouterTables&);
template std::uint64_t topology_room(const RelayTables&);
template bool keep_topology_growth(RouterTables&, std::uint64_t);
template bool keep_topology_growth(RelayTables&, std::uint64_t);
template bool topology_fits(RouterTables&);
template bool topology_fits(RelayTables&);
template void note_discovery_dropped(RouterTables&);
template void note_discovery_dropped(RelayTables&);
template void note_topology_refused(RouterTables&);
template void note_topology_refused(RelayTables&);
template Status store_budgeted_entry(RouterTables&, std::uint64_t, std::uint32_t, std::uint32_t,
                                     SharedBytes);
template Status store_budgeted_entry(RelayTables&, std::uint64_t, std::uint32_t, std::uint32_t,
                                     SharedBytes);
template std::uint64_t shared_queue_bytes_used(const RouterTables&);
template std::uint64_t shared_queue_bytes_used(const RelayTables&);
template Result<bool> check_and_record_recent_id(RouterTables&, std::uint64_t);
template Result<bool> check_and_record_recent_id(RelayTables&, std::uint64_t);
template Result<bool> check_and_record_passing_id(RouterTables&, std::uint64_t);
template Status record_recent_id(RouterTables&, std::uint64_t);
template Status record_recent_id(RelayTables&, std::uint64_t);
template Result<DeliveryFilter> check_and_remember_delivery(RouterTables&, std::uint64_t);
template Result<DeliveryFilter> check_and_remember_delivery(RelayTables&, std::uint64_t);
template CopySide remember_copy_side(RouterTables&, std::uint64_t, std::uint64_t, bool);
template CopySide remember_copy_side(RelayTables&, std::uint64_t, std::uint64_t, bool);

}  // namespace vrelmox
