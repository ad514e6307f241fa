#include "link/e2e_pending.hpp"

#include <algorithm>
#include <utility>

#include "routing/target_selection.hpp"

namespace vrelmox {

E2eQuery make_e2e_query(std::uint32_t type, std::span<const std::uint32_t> endpoints,
                        std::span<const std::uint64_t> named, std::span<const std::uint32_t> served,
                        std::uint64_t own) {
  E2eQuery query;
  query.own = own;
  query.type = type;
  query.link_local = all_endpoints_link_local(endpoints);
  // A reliable packet counts only the endpoints no handler here takes.
  query.remote = remote_endpoints(endpoints, served, data_type_is_reliable(type));
  query.named.assign(named.begin(), named.end());
  return query;
}

bool e2e_destination_board(std::string_view name) {
  return name != "RELAY" && !is_e2e_ack_sender(name);
}

bool e2e_serving_board(const SideTopology& entry, const TopologyAnnouncer& announcer,
                       std::string_view name, const TopologyBoard& board, std::uint64_t now_ms) {
  if (board.sender_id == name) return announcer.described;
  const auto heard = entry.announcers.find(board.sender_id);
  return heard == entry.announcers.end() || !topology_live(now_ms, heard->second.last_seen_ms);
}

std::uint64_t e2e_pending_limit() {
  return std::max<std::uint64_t>(runtime_tuning::reliable_max_end_to_end_pending(), 1);
}

void give_up_e2e_entry(E2ePending& pending, NodeCounters& counters, std::uint64_t identity) {
  count_e2e_given_up(counters);
  if (pending.given_up_record) pending.given_up_record->push_back(identity);
}

void index_e2e_entry(E2ePending& pending, std::uint64_t identity, const E2ePendingEntry& entry) {
  if (!entry.retransmit_queued) pending.due.emplace(entry.last_send_ms, identity);
}

void unindex_e2e_entry(E2ePending& pending, std::uint64_t identity,
                       const E2ePendingEntry& entry) {
  if (!entry.retransmit_queued) pending.due.erase({entry.last_send_ms, identity});
}

E2eEntries::iterator erase_e2e_entry(E2ePending& pending, E2eEntries::iterator entry) {
  unindex_e2e_entry(pending, entry->first, entry->second);
  return pending.entries.erase(entry);
}

void watch_e2e_entry(E2ePending& pending, std::uint64_t identity, E2ePendingEntry&& entry,
                     bool young) {
  if (!young) return;
  while (pending.watched.size() >= e2e_pending_limit()) pending.watched.pop_front();
  entry.retransmit_queued = false;
  pending.watched.emplace_back(identity, std::move(entry));
}

namespace {

// The entry a place in a line stands for, or null when the place is stale.
E2ePendingEntry* entry_at(E2ePending& pending, const E2eLinePlace& place) {
  const auto found = pending.entries.find(place.identity);
  return found != pending.entries.end() && found->second.seq == place.seq ? &found->second
                                                                          : nullptr;
}

// Sweeps the stale places out of `line` once they may outnumber the live ones (more places
// than twice `live` and a few): each sweep takes as long as the places swept out took to
// gather, so a recording costs the same at any table size.
void sweep_line(E2ePending& pending, std::deque<E2eLinePlace>& line, std::size_t live) {
  if (line.size() <= 2 * live + 16) return;
  std::erase_if(line, [&](const E2eLinePlace& place) { return !entry_at(pending, place); });
}

// Takes out the oldest open entry every named node acknowledged, uncounted: nothing it was sent
// for is missing; it is watched while the view is `young`. False when there is none.
bool leave_answered(E2ePending& pending, bool young) {
  while (!pending.answered.empty()) {
    const E2eLinePlace place = pending.answered.front();
    pending.answered.pop_front();
    E2ePendingEntry* entry = entry_at(pending, place);
    if (entry && e2e_open_and_answered(*entry)) {
      unindex_e2e_entry(pending, place.identity, *entry);
      watch_e2e_entry(pending, place.identity, std::move(*entry), young);
      pending.entries.erase(place.identity);
      return true;
    }
  }
  return false;
}

// Room for one more entry while the table holds e2e_pending_limit(): an answered open entry
// leaves first, else the oldest, given up (counted) unless answered. False when the entry to be
// recorded is not to push anything out (`yields`) and only the oldest could leave.
bool make_e2e_room(E2ePending& pending, NodeCounters& counters, bool young, bool yields) {
  const std::uint64_t limit = e2e_pending_limit();
  while (!pending.entries.empty() && pending.entries.size() >= limit) {
    if (leave_answered(pending, young)) continue;
    if (yields) return false;
    while (!entry_at(pending, pending.order.front())) pending.order.pop_front();
    const auto oldest = pending.entries.find(pending.order.front().identity);
    // Still in the table, it is not acknowledged yet: a delivery given up (unless it is an open
    // one that every node discovery named has acknowledged).
    if (!e2e_open_and_answered(oldest->second)) {
      give_up_e2e_entry(pending, counters, oldest->first);
    }
    erase_e2e_entry(pending, oldest);
    pending.order.pop_front();
  }
  return true;
}

// Notes the open entry `identity`, every node it was sent for having acknowledged it, in the
// answered line (at most e2e_pending_limit() places, stale ones swept first).
void note_answered(E2ePending& pending, std::uint64_t identity, const E2ePendingEntry& entry) {
  const std::uint64_t limit = e2e_pending_limit();
  if (pending.answered.size() >= limit) {
    std::erase_if(pending.answered, [&](const E2eLinePlace& place) {
      const E2ePendingEntry* held = entry_at(pending, place);
      return !held || !e2e_open_and_answered(*held);
    });
  }
  if (pending.answered.size() < limit) pending.answered.push_back({identity, entry.seq});
}

// Stores `entry` under `identity` as the newest recording (an entry of that identity already
// taken out), indexed for the scan.
void store_e2e_entry(E2ePending& pending, std::uint64_t identity, E2ePendingEntry&& entry) {
  entry.seq = pending.recorded++;
  pending.order.push_back({identity, entry.seq});
  index_e2e_entry(pending, identity, entry);
  pending.entries.insert_or_assign(identity, std::move(entry));
  sweep_line(pending, pending.order, pending.entries.size());
}

// Takes out the entry `identity` when there is one (its places go stale).
void take_out_e2e_entry(E2ePending& pending, std::uint64_t identity) {
  if (const auto found = pending.entries.find(identity); found != pending.entries.end()) {
    erase_e2e_entry(pending, found);
  }
}

}  // namespace

void reopen_e2e_entry(E2ePending& pending, NodeCounters& counters, std::uint64_t identity,
                      E2ePendingEntry&& entry, E2eDestinations destinations, std::uint64_t now_ms) {
  take_out_e2e_entry(pending, identity);
  make_e2e_room(pending, counters, true, false);
  entry.destinations = std::move(destinations);
  entry.had_destinations = true;
  entry.open = true;
  entry.retries = 0;
  entry.retransmit_queued = false;
  // Due at the scan that brought it back: the node shown has not had it yet.
  const std::uint64_t interval = runtime_tuning::reliable_retransmit_ms();
  entry.last_send_ms = now_ms >= interval ? now_ms - interval : 0;
  store_e2e_entry(pending, identity, std::move(entry));
}

void record_e2e_pending(LinkTables& link, NodeCounters& counters, std::uint64_t identity,
                        PacketForm packet, E2eQuery query, E2eDestinations destinations,
                        std::uint64_t now_ms, bool young, bool served_here) {
  E2ePending& pending = link.e2e_pending;
  take_out_e2e_entry(pending, identity);
  // Every entry is in the order: while the table is full, an open entry that every named node
  // acknowledged leaves first, else the oldest. One taken by the node's own handlers and owed
  // to no node shown yet pushes out no delivery that is owed, and is not kept.
  if (!make_e2e_room(pending, counters, young, served_here && destinations.empty())) return;
  const bool had = !destinations.empty();
  E2ePendingEntry entry{
      std::move(packet), std::move(query), std::move(destinations), now_ms, 0, had, false};
  // Sent before discovery named a destination, or while it may not have shown them all yet:
  // open to the ones it shows later.
  entry.open = !had || young;
  entry.served_here = served_here;
  const bool answered = e2e_open_and_answered(entry);
  store_e2e_entry(pending, identity, std::move(entry));
  // Taken by the node's own handlers, with no other node shown serving it: the first to give way.
  if (answered) note_answered(pending, identity, pending.entries.at(identity));
}

bool apply_e2e_ack(LinkTables& link, std::uint64_t identity, std::optional<std::uint64_t> key) {
  E2ePending& pending = link.e2e_pending;
  auto found = pending.entries.find(identity);
  if (found == pending.entries.end()) return false;
  E2ePendingEntry& entry = found->second;
  if (key && std::find(entry.acked.begin(), entry.acked.end(), *key) == entry.acked.end() &&
      entry.acked.size() < e2e_pending_limit()) {
    // Noted, so that the topology does not make it a destination again.
    entry.acked.push_back(*key);
  }
  if (key) {
    entry.destinations.erase(*key);
    if (!entry.destinations.empty()) return true;
    // An open entry stays for the nodes discovery shows later, first in line to give way.
    if (entry.open) {
      if (e2e_open_and_answered(entry)) note_answered(pending, identity, entry);
      return true;
    }
  }
  erase_e2e_entry(pending, found);
  return true;
}

void replace_e2e_packet(LinkTables& link, std::uint64_t identity, const PacketForm& packet) {
  auto found = link.e2e_pending.entries.find(identity);
  if (found != link.e2e_pending.entries.end()) found->second.packet = packet;
}

void withdraw_e2e_pending(LinkTables& link, std::uint64_t identity) {
  take_out_e2e_entry(link.e2e_pending, identity);
}

bool mark_e2e_queued(LinkTables& link, std::uint64_t identity) {
  auto found = link.e2e_pending.entries.find(identity);
  if (found == link.e2e_pending.entries.end() || found->second.retransmit_queued) return false;
  unindex_e2e_entry(link.e2e_pending, identity, found->second);
  found->second.retransmit_queued = true;
  return true;
}

}  // namespace vrelmox
