#include "link/e2e_pending.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "routing/target_selection.hpp"

namespace vrelmox {

E2eQuery make_e2e_query(std::uint32_t type, std::span<const std::uint32_t> endpoints,
                        std::span<const std::uint64_t> named, std::span<const std::uint32_t> served,
                        std::uint64_t own) {
  E2eQuery query;
  make_e2e_query_into(query, E2eQuerySource{type, endpoints, named, served, own});
  return query;
}

namespace {

// True when `list` holds `values`. The lists are short (a packet's endpoints, the nodes it
// names): compared in place rather than by a call.
template <class T>
bool same_list(const std::vector<T>& list, std::span<const T> values) {
  if (list.size() != values.size()) return false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (list[i] != values[i]) return false;
  }
  return true;
}

}  // namespace

void make_e2e_query_into(E2eQuery& query, const E2eQuerySource& source) {
  query.own = source.own;
  query.type = source.type;
  query.link_local =
      source.link_local ? *source.link_local : all_endpoints_link_local(source.endpoints);
  // A reliable packet counts only the endpoints no handler here takes. With no handler here, or
  // for another type, the endpoints count as they are: lists that hold them already (a kept
  // entry taking the place of one of the same flow) are left as they are.
  if (source.served.empty() ||
      !(source.reliable ? *source.reliable : data_type_is_reliable(source.type))) {
    if (!same_list(query.remote, source.endpoints)) {
      query.remote.assign(source.endpoints.begin(), source.endpoints.end());
    }
  } else {
    remote_endpoints_into(query.remote, source.endpoints, source.served, true);
  }
  if (!same_list(query.named, source.named)) {
    query.named.assign(source.named.begin(), source.named.end());
  }
}

bool e2e_destination_board(std::string_view name) {
  return name != "RELAY" && !is_e2e_ack_sender(name);
}

bool e2e_serving_board(const SideTopology& entry, const TopologyAnnouncer& announcer,
                       std::string_view name, const TopologyBoard& board, std::uint64_t now_ms) {
  if (board.sender_id == name) return announcer.described;
  // A copy listing nothing is a node the announcer has heard of but has not had the description
  // of yet (a node that just started again knows its neighbours' names before what they serve):
  // not the node's word that it serves nothing.
  if (board.endpoints.empty()) return false;
  const auto heard = entry.announcers.find(board.sender_id);
  return heard == entry.announcers.end() || !topology_live(now_ms, heard->second.last_seen_ms);
}

namespace {

// The nodes the topology shows that may serve packets, by key, ascending: every node described
// (by itself, or by a copy that lists what it serves) other than the node itself, a Relay left at
// its default name and an acknowledgement sender.
std::vector<std::uint64_t> e2e_view_nodes(const TopologyTable& topology) {
  std::vector<std::uint64_t> keys;
  for (const auto& [side, entry] : topology) {
    for (const auto& [name, announcer] : entry.announcers) {
      for (const TopologyBoard& board : announcer.routers) {
        if (!e2e_destination_board(board.sender_id) || board.sender_id == topology.owner()) {
          continue;
        }
        if (board.sender_id == name ? !announcer.described : board.endpoints.empty()) continue;
        keys.push_back(sender_hash(board.sender_id));
      }
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace

void note_e2e_view_nodes(E2ePending& pending, const TopologyTable& topology,
                         std::uint64_t now_ms) {
  if (pending.view_stamp == topology.stamp()) return;
  pending.view_stamp = topology.stamp();
  std::vector<std::uint64_t> shown = e2e_view_nodes(topology);
  std::vector<std::uint64_t> lost;
  std::set_difference(pending.view_nodes.begin(), pending.view_nodes.end(), shown.begin(),
                      shown.end(), std::back_inserter(lost));
  std::vector<std::uint64_t> missing;
  std::set_union(pending.view_missing.begin(), pending.view_missing.end(), lost.begin(),
                 lost.end(), std::back_inserter(missing));
  pending.view_missing.clear();
  std::set_difference(missing.begin(), missing.end(), shown.begin(), shown.end(),
                      std::back_inserter(pending.view_missing));
  // Peers that describe ever other nodes would grow the list for as long as they keep losing
  // some: it keeps a bounded part of them, which keeps the view young all the same.
  if (pending.view_missing.size() > kMostMissingViewNodes) {
    pending.view_missing.resize(kMostMissingViewNodes);
  }
  if (!lost.empty()) pending.view_lost_ms = now_ms;
  pending.view_nodes = std::move(shown);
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

bool e2e_side_nearer(const TopologyTable& topology, std::uint64_t side, std::uint64_t other,
                     std::uint64_t key) {
  const std::optional<std::uint64_t> here = side_distance_to(topology, side, key);
  const std::optional<std::uint64_t> there = side_distance_to(topology, other, key);
  return here && (!there || *here < *there);
}

std::uint64_t e2e_pending_limit() {
  return std::max<std::uint64_t>(runtime_tuning::reliable_max_end_to_end_pending(), 1);
}

std::uint64_t e2e_watch_limit(const E2ePending& pending) {
  const std::uint64_t period =
      std::max<std::uint64_t>(runtime_tuning::reliable_retransmit_ms(), 1);
  const std::uint64_t periods =
      std::max<std::uint64_t>((e2e_copy_lifetime_ms() + period - 1) / period, 1);
  return std::max(saturating_mul<std::uint64_t>(e2e_pending_limit(), periods),
                  pending.watched.room);
}

void advance_e2e_clock(E2ePassClock& clock, std::uint64_t now_ms, std::uint64_t lag_ms,
                       std::uint64_t leapt_ms) {
  now_ms = saturating_add<std::uint64_t>(now_ms, lag_ms);
  if (clock.started && now_ms > clock.last_ms) {
    // The part of the gap the clock's witness saw pass (a host clock that read 0 or junk for a
    // while and then right again, a stall, the scans' own cadence) is time the receivers' clocks
    // ran on through: it counts whole. A leap of the node's time beyond it (a host clock set on,
    // taken at once) counts a period at most, as the receivers' expiry passes count it.
    const std::uint64_t gap = now_ms - clock.last_ms;
    const std::uint64_t leapt =
        std::min(gap, saturating_sub<std::uint64_t>(leapt_ms, clock.last_leapt_ms));
    clock.elapsed = saturating_add<std::uint64_t>(
        clock.elapsed, gap - leapt + std::min(leapt, held_id_step_ms()));
  }
  clock.last_ms = now_ms;
  clock.last_leapt_ms = std::max(clock.last_leapt_ms, leapt_ms);
  clock.started = true;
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

namespace {

// The entry of the place, or the entries' end when it has left the watch or was watched anew
// since. Found where it was put, unless an entry that left moved it.
E2eWatchEntries::iterator place_entry(E2eWatch& watch, const E2eWatchPlace& place) {
  if (const auto put = watch.entries.at_seq(place.position, place.seq);
      put != watch.entries.end()) {
    return put;
  }
  const auto found = watch.entries.find(place.identity);
  return found != watch.entries.end() && watch.entries.seq(found) == place.seq
             ? found
             : watch.entries.end();
}

// True when the place's entry has left the watch, or was watched anew since.
bool stale_place(E2eWatch& watch, const E2eWatchPlace& place) {
  return place_entry(watch, place) == watch.entries.end();
}

// How far ahead of its front the line is asked for (prefetch_e2e_watch): two lines of places.
constexpr std::size_t kWatchLineAhead = 2 * 64 / sizeof(E2eWatchPlace);

// drop_stale_front's way once the front's entry is not where it was put.
[[gnu::noinline]] E2eWatchEntries::iterator drop_stale_places(E2eWatch& watch) {
  while (!watch.by_birth.empty()) {
    const auto found = place_entry(watch, watch.by_birth.front());
    if (found != watch.entries.end()) return found;
    watch.by_birth.pop_front();
  }
  return watch.entries.end();
}

// Drops the stale places at the front of the line: the front is then the place of the watched
// entry first sent longest ago, if any, whose entry is returned (else the entries' end).
E2eWatchEntries::iterator drop_stale_front(E2eWatch& watch) {
  // Usually the front's entry is still where it was put.
  if (!watch.by_birth.empty()) {
    const E2eWatchPlace& front = watch.by_birth.front();
    if (const auto put = watch.entries.at_seq(front.position, front.seq);
        put != watch.entries.end()) {
      return put;
    }
  }
  return drop_stale_places(watch);
}

// Sweeps the stale places out of the line once they may outnumber the entries: each sweep takes
// as long as the places swept out took to gather.
void sweep_watch_line(E2eWatch& watch) {
  if (watch.by_birth.size() > 2 * watch.entries.size() + 16) {
    watch.by_birth.sweep([&](const E2eWatchPlace& place) { return stale_place(watch, place); });
  }
}

// Takes the watched entry `identity` out; false when the watch has none. Its place goes stale
// (sweep_watch_line). The entry's room is kept spare (E2eWatchEntries).
bool unwatch(E2ePending& pending, std::uint64_t identity) {
  E2eWatch& watch = pending.watched;
  const auto found = watch.entries.find(identity);
  if (found == watch.entries.end()) return false;
  if (!watch.waiting.empty()) watch.waiting.erase({found->second.born, identity});
  watch.entries.erase(found);
  sweep_watch_line(watch);
  return true;
}

// Gives up a watched entry (let go before its lifetime ended, or a node shown meanwhile never got
// it): counted, and noted as pushed out.
void give_up_watched(E2ePending& pending, NodeCounters& counters, std::uint64_t identity) {
  give_up_e2e_entry(pending, counters, identity);
  if (pending.pushed_out_record) pending.pushed_out_record->push_back(identity);
  unwatch(pending, identity);
}

// e2e_watch_limit(pending), worked out again only once the tuning settings or the watch's room
// changed since it last was.
std::uint64_t watch_limit(E2ePending& pending) {
  E2eWatch::Limit& limit = pending.watched.limit;
  // Read before the settings the limit is worked out from (runtime_tuning::changes).
  const std::uint64_t changes = runtime_tuning::changes();
  if (!limit.known || limit.changes != changes || limit.room != pending.watched.room) [[unlikely]] {
    limit = E2eWatch::Limit{e2e_watch_limit(pending), changes, pending.watched.room, true};
  }
  return limit.value;
}

// A new watched entry `identity` (the watch has none of that identity) first sent at `born`, in
// its place: a spare one, whose entry the caller fills in, or a new one holding `make()`. While
// the watch holds e2e_watch_limit() entries, the one first sent longest ago is let go before its
// lifetime ended (a node shown within it would not get it): the last one let go leaves its entry
// to the new one. `free`: the empty index slot finding `identity` stopped at
// (E2eWatchEntries::slot), or kNoSlot.
template <class Make>
E2ePendingEntry& new_watched_entry(E2ePending& pending, NodeCounters& counters,
                                   std::uint64_t identity, std::uint64_t born, Make&& make,
                                   std::size_t free = E2eWatchEntries::kNoSlot) {
  E2eWatch& watch = pending.watched;
  const std::uint64_t seq = watch.watched++;
  E2ePendingEntry* kept = nullptr;
  std::size_t position = 0;
  // The address of the packet copy a rekeyed entry keeps, which the caller's copy reuses (a
  // spare's may have been moved out: none is noted for it).
  std::uintptr_t held = 0;
  if (!watch.entries.empty()) {
    const std::uint64_t limit = watch_limit(pending);
    while (watch.entries.size() >= limit) {
      // The entry of the front's place, as the look for a stale place found it.
      const auto found = drop_stale_front(watch);
      const std::uint64_t oldest = watch.by_birth.front().identity;
      if (watch.entries.size() > limit) {
        give_up_watched(pending, counters, oldest);
        free = E2eWatchEntries::kNoSlot;  // the index changed
        continue;
      }
      give_up_e2e_entry(pending, counters, oldest);
      if (pending.pushed_out_record) pending.pushed_out_record->push_back(oldest);
      if (!watch.waiting.empty()) watch.waiting.erase({found->second.born, oldest});
      kept = &watch.entries.rekey(found, identity, seq, free);
      position = static_cast<std::size_t>(found - watch.entries.begin());
      held = E2eWatchEntries::held_address(*kept);
      // Its place, the line's front, goes stale with it: it leaves now rather than be looked up
      // again by the next drop_stale_front.
      watch.by_birth.pop_front();
      break;
    }
  }
  if (!kept) {
    kept = watch.entries.add_spare(identity, seq);
    if (!kept) kept = &watch.entries.add(identity, seq, std::forward<Make>(make)());
    position = watch.entries.size() - 1;
  }
  watch.by_birth.insert(E2eWatchPlace{born, identity, seq, position, held});
  sweep_watch_line(watch);
  return *kept;
}

}  // namespace

void watch_e2e_entry(E2ePending& pending, NodeCounters& counters, std::uint64_t identity,
                     E2ePendingEntry&& entry) {
  unwatch(pending, identity);
  if (e2e_lifetime_over(pending, entry)) return;
  entry.retransmit_queued = false;
  entry.destinations.clear();
  bool made = false;
  E2ePendingEntry& kept = new_watched_entry(pending, counters, identity, entry.born, [&] {
    made = true;
    return std::move(entry);
  });
  if (!made) kept = std::move(entry);
}

void expire_e2e_watch(E2ePending& pending, NodeCounters& counters) {
  E2eWatch& watch = pending.watched;
  const std::uint64_t lifetime = e2e_copy_lifetime_ms();
  while (true) {
    drop_stale_front(watch);
    if (watch.by_birth.empty()) break;
    const std::uint64_t born = watch.by_birth.front().born;
    const std::uint64_t identity = watch.by_birth.front().identity;
    if (pending.clock.elapsed - std::min(born, pending.clock.elapsed) < lifetime) break;
    if (watch.waiting.contains({born, identity})) {
      give_up_watched(pending, counters, identity);  // a node shown meanwhile never got it
    } else {
      unwatch(pending, identity);
    }
  }
}

namespace {

// copy_packet_into's way for a packet shared as it is, kept out of its usual way.
[[gnu::noinline, gnu::cold]] void share_packet_into(PacketForm& held, const PacketForm& packet) {
  held = packet;
}

// `held` made a copy of `packet`: a packet viewed for the call is copied into the packet `held`
// keeps when nothing else shares it; any other form is shared.
void copy_packet_into(PacketForm& held, const PacketForm& packet) {
  const auto* viewed = std::get_if<SharedPacket>(&packet.value);
  auto* kept = std::get_if<SharedPacket>(&held.value);
  if (viewed && viewed->viewing() && kept) [[likely]] {
    kept->assign_copy(**viewed);
  } else {
    share_packet_into(held, packet);
  }
}

}  // namespace

void prefetch_e2e_watch(const E2ePending& pending, std::uint64_t identity) {
  const E2eWatch& watch = pending.watched;
  if (watch.by_birth.empty()) return;
  watch.entries.prefetch_slot(identity);
  const E2eWatchPlace& front = watch.by_birth.front();
  watch.entries.prefetch_entry(front.identity, front.position);
  E2eWatchEntries::prefetch_held(front.held);
  // The line's front moves on by a place a packet, too rarely for the processor to see a
  // stream in it: the places a few packets on are asked for too.
  if (watch.by_birth.size() > kWatchLineAhead) {
    prefetch_line(&watch.by_birth[kWatchLineAhead]);
  }
}

namespace {

// Sets the watched entry of a carried packet first sent at `born` (its packet and lists set
// already): its query and the rest of its fields.
void fill_carried(E2ePendingEntry& entry, const E2eQuerySource& source, bool served_here,
                  std::uint64_t born) {
  make_e2e_query_into(entry.query, source);
  entry.last_send_ms = 0;
  entry.retries = 0;
  entry.had_destinations = false;
  entry.retransmit_queued = false;
  entry.open = true;
  entry.served_here = served_here;
  entry.seq = 0;
  entry.born = born;
}

// watch_carried_e2e in any state of the watch.
[[gnu::noinline, gnu::cold]] void watch_carried_anyhow(
    E2ePending& pending, NodeCounters& counters, std::uint64_t identity, const PacketForm& packet,
    const E2eQuerySource& source, bool served_here, std::uint64_t now_ms, std::uint64_t lag_ms,
    std::uint64_t leapt_ms) {
  // Usually not watched yet: the slot its search stopped at is where it goes.
  std::size_t free = pending.watched.entries.slot(identity);
  if (pending.watched.entries.at_slot(free) != pending.watched.entries.end()) {
    unwatch(pending, identity);
    free = E2eWatchEntries::kNoSlot;
  }
  // Born at the send: the pass clock last moved at the scan before, and the watch lasts all of
  // the packet's lifetime. Its lifetime is not over.
  advance_e2e_clock(pending.clock, now_ms, lag_ms, leapt_ms);
  bool made = false;
  E2ePendingEntry& entry = new_watched_entry(
      pending, counters, identity, pending.clock.elapsed,
      [&] {
        made = true;
        return E2ePendingEntry{packet, {}, {}, 0, 0, false, false};
      },
      free);
  if (!made) copy_packet_into(entry.packet, packet);
  // A spare entry was emptied when its entry left (unwatch); the rest is set here.
  fill_carried(entry, source, served_here, pending.clock.elapsed);
}

}  // namespace

void watch_carried_e2e(E2ePending& pending, NodeCounters& counters, std::uint64_t identity,
                       const PacketForm& packet, const E2eQuerySource& source, bool served_here,
                       std::uint64_t now_ms, std::uint64_t lag_ms, std::uint64_t leapt_ms) {
  // Usually the watch is full, at its bound as last worked out, its front's entry where it was
  // put, none of its entries waiting, no record asked for, and the packet is not watched yet: the
  // front's entry is let go (new_watched_entry) and taken over here, on a short way of its own.
  E2eWatch& watch = pending.watched;
  E2eWatchEntries& entries = watch.entries;
  if (!entries.empty() && !watch.by_birth.empty() && watch.waiting.empty() &&
      !pending.given_up_record && !pending.pushed_out_record && watch.limit.known &&
      watch.limit.value == entries.size() && watch.limit.room == watch.room &&
      watch.limit.changes == runtime_tuning::changes()) [[likely]] {
    const E2eWatchPlace& front = watch.by_birth.front();
    const std::size_t position = front.position;
    const auto oldest = entries.at_seq(position, front.seq);
    const std::size_t free = entries.slot(identity);
    if (oldest != entries.end() && entries.at_slot(free) == entries.end()) [[likely]] {
      // Born at the send (watch_carried_anyhow).
      advance_e2e_clock(pending.clock, now_ms, lag_ms, leapt_ms);
      const std::uint64_t seq = watch.watched++;
      // Let go before its lifetime ended: a delivery given up.
      count_e2e_given_up(counters);
      E2ePendingEntry& entry = entries.rekey(oldest, identity, seq, free);
      // Its place, the line's front, goes stale with it: it leaves now.
      watch.by_birth.pop_front();
      watch.by_birth.insert(E2eWatchPlace{pending.clock.elapsed, identity, seq, position,
                                          E2eWatchEntries::held_address(entry)});
      sweep_watch_line(watch);
      copy_packet_into(entry.packet, packet);
      fill_carried(entry, source, served_here, pending.clock.elapsed);
      return;
    }
  }
  watch_carried_anyhow(pending, counters, identity, packet, source, served_here, now_ms, lag_ms,
                       leapt_ms);
}

namespace {

// An acknowledgement of a watched entry (apply_e2e_ack): false when none has the identity.
bool note_watched_ack(E2ePending& pending, std::uint64_t identity,
                      const std::optional<std::uint64_t>& key) {
  if (pending.watched.empty()) return false;
  const auto found = pending.watched.entries.find(identity);
  if (found == pending.watched.entries.end()) return false;
  if (!key) {
    unwatch(pending, identity);
    return true;
  }
  E2ePendingEntry& entry = found->second;
  std::vector<std::uint64_t>& acked = entry.acked;
  // Usually the first node to acknowledge it: the list has room for one at any limit (at least 1).
  if (acked.empty()) {
    acked.push_back(*key);
  } else if (std::find(acked.begin(), acked.end(), *key) == acked.end() &&
             acked.size() < e2e_pending_limit()) {
    acked.push_back(*key);
  }
  // A node it waited to come back for has it.
  if (!entry.destinations.empty() && entry.destinations.erase(*key) != 0 &&
      entry.destinations.empty()) {
    pending.watched.waiting.erase({entry.born, identity});
  }
  return true;
}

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

// Room for one more entry while the table holds e2e_pending_limit(): the oldest leaves, given up
// (counted) unless it is an open entry every node discovery named has acknowledged (then it is
// watched for the rest of its lifetime). False when the entry to be recorded is not to push
// anything out (`yields`).
bool make_e2e_room(E2ePending& pending, NodeCounters& counters, bool yields) {
  const std::uint64_t limit = e2e_pending_limit();
  while (!pending.entries.empty() && pending.entries.size() >= limit) {
    if (yields) return false;
    while (!entry_at(pending, pending.order.front())) pending.order.pop_front();
    const auto oldest = pending.entries.find(pending.order.front().identity);
    pending.order.pop_front();
    if (e2e_open_and_answered(oldest->second)) {
      const std::uint64_t identity = oldest->first;
      unindex_e2e_entry(pending, identity, oldest->second);
      E2ePendingEntry answered = std::move(oldest->second);
      pending.entries.erase(oldest);
      watch_e2e_entry(pending, counters, identity, std::move(answered));
      continue;
    }
    // Still in the table, it is not acknowledged yet: a delivery given up.
    give_up_e2e_entry(pending, counters, oldest->first);
    if (pending.pushed_out_record) pending.pushed_out_record->push_back(oldest->first);
    erase_e2e_entry(pending, oldest);
  }
  return true;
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

void bring_back_watched(E2ePending& pending, std::uint64_t now_ms) {
  E2eWatch& watch = pending.watched;
  const std::uint64_t limit = e2e_pending_limit();
  const std::uint64_t interval = runtime_tuning::reliable_retransmit_ms();
  while (!watch.waiting.empty()) {
    if (pending.entries.size() >= limit) return;
    const std::uint64_t identity = watch.waiting.begin()->second;
    const auto found = watch.entries.find(identity);
    E2ePendingEntry entry = std::move(found->second);
    unwatch(pending, identity);
    entry.had_destinations = true;
    entry.open = true;
    entry.retries = 0;
    entry.retransmit_queued = false;
    // Due at once: the nodes shown have not had it yet.
    entry.last_send_ms = now_ms >= interval ? now_ms - interval : 0;
    store_e2e_entry(pending, identity, std::move(entry));
  }
}

void record_e2e_pending(LinkTables& link, NodeCounters& counters, std::uint64_t identity,
                        PacketForm packet, E2eQuery query, E2eDestinations destinations,
                        std::uint64_t now_ms, bool young, bool served_here,
                        std::uint64_t lag_ms, std::uint64_t leapt_ms) {
  E2ePending& pending = link.e2e_pending;
  take_out_e2e_entry(pending, identity);
  unwatch(pending, identity);
  const bool had = !destinations.empty();
  E2ePendingEntry entry{
      std::move(packet), std::move(query), std::move(destinations), now_ms, 0, had, false};
  // Sent before discovery named a destination, or while it may not have shown them all yet:
  // open to the ones it shows later.
  entry.open = !had || young;
  entry.served_here = served_here;
  // The pass clock last moved at the scan before: brought to the send's reading, so that the
  // packet's lifetime starts when it is sent and its watch lasts all of it.
  advance_e2e_clock(pending.clock, now_ms, lag_ms, leapt_ms);
  entry.born = pending.clock.elapsed;
  // Taken by the node's own handlers and owed to no node shown yet: nothing is waited for, so it
  // is watched at once, for the nodes discovery shows later.
  if (e2e_open_and_answered(entry)) {
    watch_e2e_entry(pending, counters, identity, std::move(entry));
    return;
  }
  // Every entry is in the order: while the table is full, an open entry that every named node
  // acknowledged leaves first, else the oldest.
  make_e2e_room(pending, counters, false);
  store_e2e_entry(pending, identity, std::move(entry));
}

bool apply_e2e_ack(LinkTables& link, NodeCounters& counters, std::uint64_t identity,
                   const std::optional<std::uint64_t>& key) {
  E2ePending& pending = link.e2e_pending;
  auto found = pending.entries.find(identity);
  if (found == pending.entries.end()) return note_watched_ack(pending, identity, key);
  E2ePendingEntry& entry = found->second;
  if (key && std::find(entry.acked.begin(), entry.acked.end(), *key) == entry.acked.end() &&
      entry.acked.size() < e2e_pending_limit()) {
    // Noted, so that the topology does not make it a destination again.
    entry.acked.push_back(*key);
  }
  if (key) {
    entry.destinations.erase(*key);
    if (!entry.destinations.empty()) return true;
    // An open entry every node it was sent for acknowledged is watched for the nodes discovery
    // shows later, for the rest of its lifetime; one sent to nobody in particular and not
    // acknowledged by a node with a key yet stays.
    if (entry.open) {
      if (!e2e_open_and_answered(entry)) return true;
      unindex_e2e_entry(pending, identity, entry);
      E2ePendingEntry answered = std::move(entry);
      pending.entries.erase(found);
      watch_e2e_entry(pending, counters, identity, std::move(answered));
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
  E2ePending& pending = link.e2e_pending;
  if (pending.entries.contains(identity)) {
    take_out_e2e_entry(pending, identity);
  } else {
    unwatch(pending, identity);
  }
}

bool mark_e2e_queued(LinkTables& link, std::uint64_t identity) {
  auto found = link.e2e_pending.entries.find(identity);
  if (found == link.e2e_pending.entries.end() || found->second.retransmit_queued) return false;
  unindex_e2e_entry(link.e2e_pending, identity, found->second);
  found->second.retransmit_queued = true;
  return true;
}

}  // namespace vrelmox
