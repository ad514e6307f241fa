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

bool e2e_board_wanted(const SideTopology& entry, const TopologyAnnouncer& announcer,
                      std::string_view name, const TopologyBoard& board,
                      std::span<const std::uint64_t> named, std::span<const std::uint32_t> endpoints,
                      std::uint64_t now_ms) {
  if (!e2e_destination_board(board.sender_id)) return false;
  // A node the packet names is what the host asked for, whatever it serves.
  if (!named.empty()) {
    return std::find(named.begin(), named.end(), sender_hash(board.sender_id)) != named.end();
  }
  if (!e2e_serving_board(entry, announcer, name, board, now_ms)) return false;
  // An announcer's own board is judged by what its topology said it serves, not by what its
  // address packets add (what it reaches: a Relay or a transit Router lists the endpoints of the
  // nodes behind it). A board it carries of another node is that node's own description, passed
  // on unchanged (topology_snapshot).
  const std::span<const std::uint32_t> serves =
      board.sender_id == name ? described_own_endpoints(announcer, board)
                              : std::span<const std::uint32_t>(board.endpoints);
  return std::any_of(serves.begin(), serves.end(), [&](std::uint32_t id) {
    return std::binary_search(endpoints.begin(), endpoints.end(), id);
  });
}

std::uint64_t e2e_pending_limit() {
  return std::max<std::uint64_t>(runtime_tuning::reliable_max_end_to_end_pending(), 1);
}

void give_up_e2e_entry(E2ePending& pending, NodeCounters& counters, std::uint64_t identity) {
  count_e2e_given_up(counters);
  if (pending.given_up_record) pending.given_up_record->push_back(identity);
}

void watch_e2e_entry(E2ePending& pending, std::uint64_t identity, E2ePendingEntry&& entry,
                     bool young) {
  if (!young) return;
  while (pending.watched.size() >= e2e_pending_limit()) pending.watched.pop_front();
  entry.retransmit_queued = false;
  pending.watched.emplace_back(identity, std::move(entry));
}

void watch_carried_e2e(E2ePending& pending, std::uint64_t identity, PacketForm packet,
                       E2eQuery query, bool served_here) {
  E2ePendingEntry entry{std::move(packet), std::move(query), {}, 0, 0, false, false};
  entry.open = true;
  entry.served_here = served_here;
  watch_e2e_entry(pending, identity, std::move(entry), true);
}

namespace {

// The watched entry of `identity`, or the end of the watch.
auto find_watched(E2ePending& pending, std::uint64_t identity) {
  return std::find_if(pending.watched.begin(), pending.watched.end(),
                      [&](const auto& watched) { return watched.first == identity; });
}

// An acknowledgement of a watched entry (apply_e2e_ack): false when none has the identity.
bool note_watched_ack(E2ePending& pending, std::uint64_t identity,
                      std::optional<std::uint64_t> key) {
  if (pending.watched.empty()) return false;
  const auto found = find_watched(pending, identity);
  if (found == pending.watched.end()) return false;
  if (!key) {
    pending.watched.erase(found);
    return true;
  }
  std::vector<std::uint64_t>& acked = found->second.acked;
  if (std::find(acked.begin(), acked.end(), *key) == acked.end() &&
      acked.size() < e2e_pending_limit()) {
    acked.push_back(*key);
  }
  return true;
}

// Takes out the oldest open entry every named node acknowledged, uncounted: nothing it was sent
// for is missing; it is watched while the view is `young`. False when there is none.
bool leave_answered(E2ePending& pending, bool young) {
  while (!pending.answered.empty()) {
    const auto found = pending.entries.find(pending.answered.front());
    pending.answered.pop_front();
    if (found != pending.entries.end() && e2e_open_and_answered(found->second)) {
      watch_e2e_entry(pending, found->first, std::move(found->second), young);
      pending.entries.erase(found);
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
    while (!pending.entries.contains(pending.order.front())) pending.order.pop_front();
    const auto oldest = pending.entries.find(pending.order.front());
    // Still in the table, it is not acknowledged yet: a delivery given up (unless it is an open
    // one that every node discovery named has acknowledged).
    if (!e2e_open_and_answered(oldest->second)) {
      give_up_e2e_entry(pending, counters, oldest->first);
    }
    pending.entries.erase(oldest);
    pending.order.pop_front();
  }
  return true;
}

// Identities of entries that have left, and `identity` (it becomes the newest), leave the order
// and the answered line.
void sweep_e2e_order(E2ePending& pending, std::uint64_t identity) {
  std::erase_if(pending.order, [&](std::uint64_t key) {
    return key == identity || !pending.entries.contains(key);
  });
  if (!pending.answered.empty()) {
    std::erase_if(pending.answered, [&](std::uint64_t key) {
      const auto found = pending.entries.find(key);
      return key == identity || found == pending.entries.end() ||
             !e2e_open_and_answered(found->second);
    });
  }
}

}  // namespace

void reopen_e2e_entry(E2ePending& pending, NodeCounters& counters, std::uint64_t identity,
                      E2ePendingEntry&& entry, E2eDestinations destinations, std::uint64_t now_ms) {
  sweep_e2e_order(pending, identity);
  pending.entries.erase(identity);
  make_e2e_room(pending, counters, true, false);
  entry.destinations = std::move(destinations);
  entry.had_destinations = true;
  entry.open = true;
  entry.retries = 0;
  entry.retransmit_queued = false;
  // Due at the scan that brought it back: the node shown has not had it yet.
  const std::uint64_t interval = runtime_tuning::reliable_retransmit_ms();
  entry.last_send_ms = now_ms >= interval ? now_ms - interval : 0;
  pending.entries.insert_or_assign(identity, std::move(entry));
  pending.order.push_back(identity);
}

void record_e2e_pending(LinkTables& link, NodeCounters& counters, std::uint64_t identity,
                        PacketForm packet, E2eQuery query, E2eDestinations destinations,
                        std::uint64_t now_ms, bool young, bool served_here) {
  E2ePending& pending = link.e2e_pending;
  const std::uint64_t limit = e2e_pending_limit();
  sweep_e2e_order(pending, identity);
  pending.entries.erase(identity);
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
  pending.entries.insert_or_assign(identity, std::move(entry));
  pending.order.push_back(identity);
  // Taken by the node's own handlers, with no other node shown serving it: the first to give way.
  if (answered && pending.answered.size() < limit) pending.answered.push_back(identity);
}

bool apply_e2e_ack(LinkTables& link, std::uint64_t identity, std::optional<std::uint64_t> key) {
  auto found = link.e2e_pending.entries.find(identity);
  if (found == link.e2e_pending.entries.end()) {
    return note_watched_ack(link.e2e_pending, identity, key);
  }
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
      if (e2e_open_and_answered(entry) && link.e2e_pending.answered.size() < e2e_pending_limit()) {
        link.e2e_pending.answered.push_back(identity);
      }
      return true;
    }
  }
  link.e2e_pending.entries.erase(found);
  return true;
}

void replace_e2e_packet(LinkTables& link, std::uint64_t identity, const PacketForm& packet) {
  auto found = link.e2e_pending.entries.find(identity);
  if (found != link.e2e_pending.entries.end()) found->second.packet = packet;
}

void withdraw_e2e_pending(LinkTables& link, std::uint64_t identity) {
  E2ePending& pending = link.e2e_pending;
  if (pending.entries.erase(identity) == 0 && !pending.watched.empty()) {
    if (const auto found = find_watched(pending, identity); found != pending.watched.end()) {
      pending.watched.erase(found);
    }
  }
}

bool mark_e2e_queued(LinkTables& link, std::uint64_t identity) {
  auto found = link.e2e_pending.entries.find(identity);
  if (found == link.e2e_pending.entries.end() || found->second.retransmit_queued) return false;
  found->second.retransmit_queued = true;
  return true;
}

}  // namespace vrelmox
