// End-to-end delivery of the packets a Router originates: which nodes a packet is for (the
// boards of the topology table that serve its endpoints, or the nodes it names), the pending
// entry kept until each of them acknowledges it, the retransmit scan that sends it again toward
// the silent ones and gives up after reliable_max_retries, and how the destinations follow the
// topology. Every function runs with the node's state lock held.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/registry.hpp"
#include "config/saturating.hpp"
#include "config/schema.hpp"
#include "config/tuning.hpp"
#include "discovery/announce.hpp"
#include "discovery/topology.hpp"
#include "discovery/topology_table.hpp"
#include "link/e2e_ack.hpp"
#include "link/link_tables.hpp"
#include "node/clock.hpp"
#include "node/node_state.hpp"
#include "queue/held_ids.hpp"
#include "queue/items.hpp"
#include "routing/node_routes.hpp"
#include "stats/counters.hpp"
#include "wire_format/node_key.hpp"

namespace vrelmox {

// Destination node key -> the side it was last found behind.
using E2eDestinations = std::map<std::uint64_t, std::uint64_t>;

// The destination search's view of a packet of `type` with `endpoints` (ascending) naming
// `named` nodes, sent by the node whose key is `own`: `served` are the endpoints the node's own
// handlers take (ascending); for a reliable type only the endpoints served elsewhere count.
E2eQuery make_e2e_query(std::uint32_t type, std::span<const std::uint32_t> endpoints,
                        std::span<const std::uint64_t> named, std::span<const std::uint32_t> served,
                        std::uint64_t own);

// What make_e2e_query reads: the packet's type, its endpoints (ascending) and the nodes it names,
// the endpoints the node's own handlers take (ascending), and the node's key; with
// `link_local`, all_endpoints_link_local of the endpoints as the caller read it already, and with
// `reliable`, whether the type is reliable (data_type_is_reliable) as the caller knows it.
struct E2eQuerySource {
  std::uint32_t type = 0;
  std::span<const std::uint32_t> endpoints;
  std::span<const std::uint64_t> named;
  std::span<const std::uint32_t> served;
  std::uint64_t own = 0;
  std::optional<bool> link_local;
  std::optional<bool> reliable;
};

// make_e2e_query into `query`, whose lists keep their room: a query made again in a kept entry
// allocates nothing.
void make_e2e_query_into(E2eQuery& query, const E2eQuerySource& source);

// True for a board that can be a destination: not "RELAY", not an acknowledgement sender.
bool e2e_destination_board(std::string_view name);

// True when the board `board` of the announcer `name` on the side `entry` says what the node
// serves: a board the announcer's topology described (its own, or a node's behind it). The board
// an announcer only claimed in its announce or address packet lists what it reaches, the
// endpoints of the nodes behind it included (a Relay or a transit Router passes them on): until
// it describes itself it is no destination. A node heard on the side itself (live at `now_ms`)
// is judged by its own word alone: a copy of its board another announcer carries may be made of
// what it reaches, by a node that never had its description. A copy listing nothing says only that
// the announcer heard of the node (it has not had its description yet, as after a restart).
bool e2e_serving_board(const SideTopology& entry, const TopologyAnnouncer& announcer,
                       std::string_view name, const TopologyBoard& board, std::uint64_t now_ms);

// True when the board `board` of the announcer `name` on the side `entry` is a node that is to
// deliver (and acknowledge) a packet naming the nodes `named` (their keys), or, naming none, a
// packet for `endpoints` (ascending): a node it names, else a node whose own description (its
// own topology packet, or a copy of its board when it is not heard on the side itself) lists one
// of the endpoints. Never "RELAY" or an acknowledgement sender; a node that only reaches the
// endpoints (a Relay, a transit Router) is not one either.
bool e2e_board_wanted(const SideTopology& entry, const TopologyAnnouncer& announcer,
                      std::string_view name, const TopologyBoard& board,
                      std::span<const std::uint64_t> named, std::span<const std::uint32_t> endpoints,
                      std::uint64_t now_ms);

// True when the topology shows the node with key `key` fewer hops away behind `side` than
// behind `other`.
bool e2e_side_nearer(const TopologyTable& topology, std::uint64_t side, std::uint64_t other,
                     std::uint64_t key);

// The most destinations one packet gets, and the most pending entries: at least 1.
std::uint64_t e2e_pending_limit();

// The most entries watched (E2eWatch): as many as the pending table sends in the lifetime of a
// packet, one table's worth each retransmit period (e2e_pending_limit() times
// e2e_copy_lifetime_ms() over reliable_retransmit_ms, rounded up), so that an origin within its
// capacity watches every open packet for all of its lifetime; and at least the watch's room
// (e2e_watch_room: as many packets as a receiver with the node's memory limits remembers).
std::uint64_t e2e_watch_limit(const E2ePending& pending);

// Moves the table's pass clock on to `now_ms` (the retransmit scan's reading) and `lag_ms` (how
// far the node's time lags the time that passed, ClockReading::lag_ms): the whole of the move
// but for what the node's time leapt by since the scan before (`leapt_ms`, ClockReading::
// leapt_ms), of which it counts at most one retransmit period (held_id_step_ms()); nothing when
// the clock went back.
void advance_e2e_clock(E2ePassClock& clock, std::uint64_t now_ms, std::uint64_t lag_ms = 0,
                       std::uint64_t leapt_ms = 0);

// The time on the table's pass clock since the entry's packet was first sent.
inline std::uint64_t e2e_entry_age(const E2ePending& pending, const E2ePendingEntry& entry) {
  return pending.clock.elapsed - std::min(entry.born, pending.clock.elapsed);
}

// True once a copy of the entry's packet may no longer go out: e2e_copy_lifetime_ms() has passed
// since the packet was first sent. The entry still waits for the acknowledgements of the copies
// on their way until the whole hold has passed (delivered_id_hold_ms()), and is given up then.
inline bool e2e_lifetime_over(const E2ePending& pending, const E2ePendingEntry& entry) {
  return e2e_entry_age(pending, entry) >= e2e_copy_lifetime_ms();
}

// True for an open entry (sent before discovery named its destinations) that every node
// discovery has named since acknowledged, at least one or the node itself (its own handlers took
// it): when it leaves, nothing is given up.
inline bool e2e_open_and_answered(const E2ePendingEntry& entry) {
  return entry.open && entry.destinations.empty() && (!entry.acked.empty() || entry.served_here);
}

// Notes the nodes the view shows now at `now_ms`, when the topology changed since they were last
// noted: a node it showed that is gone from them is missing from the view until it is shown
// again. A node restarted on the way to others describes nothing behind it at first, and those
// others drop out of the view until it has learned them again; a node falls silent, or leaves,
// and may come back.
// At most kMostMissingViewNodes of them are kept.
void note_e2e_view_nodes(E2ePending& pending, const TopologyTable& topology, std::uint64_t now_ms);
inline constexpr std::size_t kMostMissingViewNodes = 1024;

// Notes the node's view at `now_ms` and says whether it is young: the node's topology has held
// nodes for less than kAnnouncerLiveMs (a node that is there is heard within that time, or
// forgotten: until then discovery may not have shown every node serving a packet yet), or a node
// the view showed is missing from it, for less than that time since the latest loss. Either
// way discovery may show a node serving a packet (again) within the packet's lifetime: the
// packets sent meanwhile are watched for it. A topology holding no node starts the view again.
// A clock stepped back restarts the wait there. Settled, while the topology does not change,
// one test.
inline bool note_e2e_view(E2ePending& pending, const TopologyTable& topology,
                          std::uint64_t now_ms) {
  if (pending.view_settled && !topology.empty() && topology.stamp() == pending.view_stamp) {
    return false;
  }
  if (topology.empty()) {
    pending.view_since_ms.reset();
    pending.view_settled = pending.view_waited = false;
    pending.view_nodes.clear();
    pending.view_missing.clear();
    pending.view_stamp = topology.stamp();
    return true;
  }
  // A view marked settled (as a node's tables may be set up whole) has waited.
  if (pending.view_settled) pending.view_waited = true;
  note_e2e_view_nodes(pending, topology, now_ms);
  if (!pending.view_missing.empty() &&
      timer_age_ms(now_ms, pending.view_lost_ms) >= kAnnouncerLiveMs) {
    pending.view_missing.clear();  // gone for good, or shown only as a node that joined later
  }
  if (!pending.view_since_ms) pending.view_since_ms = now_ms;
  if (!pending.view_waited &&
      timer_age_ms(now_ms, *pending.view_since_ms) >= kAnnouncerLiveMs) {
    pending.view_waited = true;
  }
  pending.view_settled = pending.view_waited && pending.view_missing.empty();
  return !pending.view_settled;
}

// The boards behind fresh sides (present, link-local for a link-local packet, allowed for the
// node's own packets of the type) that the packet is for: the nodes it names, or when it names
// none every board serving one of its remote endpoints. Every node that is to deliver the packet
// is waited for, as only a node the packet is addressed to delivers it (a board serving fewer of
// a reliable packet's endpoints than another is one of them: a recorder beside a ground
// station). Never the node itself: it would never acknowledge its own packet. At most
// e2e_pending_limit() of them, each with the side it was found behind, the one with the fewest
// hops to it when several show it (else the last): a Relay on a leaf describes back the nodes it
// learned from this node, and the way through it leads back here.
template <class Kind>
E2eDestinations e2e_destinations(const NodeState<Kind>& state, const E2eQuery& query,
                                 std::uint64_t now_ms) {
  const std::uint64_t limit = e2e_pending_limit();
  E2eDestinations found;
  for (const auto& [side, entry] : state.tables.topology) {
    if (!topology_live(now_ms, entry.last_seen_ms)) continue;
    const NodeSide* record = state.sides.find(side);
    if (!record || (query.link_local && !record->link_local_enabled)) continue;
    if (!node_route_allowed(state, std::nullopt, query.type, side)) continue;
    for (const auto& [name, announcer] : entry.announcers) {
      if (!topology_live(now_ms, announcer.last_seen_ms)) continue;
      for (const TopologyBoard& board : announcer.routers) {
        if (!e2e_board_wanted(entry, announcer, name, board, query.named, query.remote, now_ms)) {
          continue;
        }
        const std::uint64_t key = sender_hash(board.sender_id);
        if (key == query.own) continue;
        const auto [place, first] = found.try_emplace(key, side);
        if (!first && place->second != side &&
            e2e_side_nearer(state.tables.topology, side, place->second, key)) {
          place->second = side;
        }
        if (found.size() >= limit) return found;
      }
    }
  }
  return found;
}

// Keeps the destinations behind a present side that takes packed bytes; for a type without
// reliable mode, also drops those behind a shared side (two or more live announcers).
template <class Kind>
void retain_eligible_sides(const NodeState<Kind>& state, std::uint32_t type,
                           E2eDestinations& destinations, std::uint64_t now_ms) {
  const bool unreliable = data_type_reliable_mode(type) == ReliableMode::None;
  std::erase_if(destinations, [&](const auto& entry) {
    const NodeSide* side = state.sides.find(entry.second);
    if (!side || side_tx_kind(*side->tx) == SideTxKind::Packet) return true;
    return unreliable && side_is_shared(state.tables.topology, entry.second, now_ms);
  });
}

using E2eEntries = std::map<std::uint64_t, E2ePendingEntry>;

// The scan's index of the entries not queued for a retransmission (E2ePending::due): an entry
// going in, or coming out (before its timing or queued mark changes, or it leaves the table).
void index_e2e_entry(E2ePending& pending, std::uint64_t identity, const E2ePendingEntry& entry);
void unindex_e2e_entry(E2ePending& pending, std::uint64_t identity, const E2ePendingEntry& entry);
// Takes the entry out of the table and of the scan's index; the entry after it.
E2eEntries::iterator erase_e2e_entry(E2ePending& pending, E2eEntries::iterator entry);

// Gives up the delivery of the entry `identity` (which the caller takes out of the table): counted
// in the node's end_to_end_given_up.
void give_up_e2e_entry(E2ePending& pending, NodeCounters& counters, std::uint64_t identity);

// An open entry every node discovery named acknowledged leaves the table (its retries ran out, or
// a full table pushed it out): it is watched for the rest of its lifetime, for the nodes
// discovery shows later. A node shown after that does not get it: it cannot be told from one that
// joined later. While the watch holds e2e_watch_limit() entries, the one first sent longest ago
// is let go, a delivery given up (counted in the node's end_to_end_given_up): a node shown
// within its lifetime would not get it. An entry whose lifetime is over is not watched.
void watch_e2e_entry(E2ePending& pending, NodeCounters& counters, std::uint64_t identity,
                     E2ePendingEntry&& entry);

// Lets go of the watched entries whose lifetime is over: uncounted, unless a node shown meanwhile
// still waited for one (it could not come back for want of room): a delivery given up.
void expire_e2e_watch(E2ePending& pending, NodeCounters& counters);

// Watched entries that discovery showed nodes serving (noted by the refresh) come back into the
// table, first sent longest ago first, as long as it has room (no owed delivery is pushed out),
// addressed to those nodes, with their retries anew and due
// at once at `now_ms`.
void bring_back_watched(E2ePending& pending, std::uint64_t now_ms);

// Asks the processor ahead for what watching a carried packet `identity` (watch_carried_e2e)
// reads first: its slot in the watch's index, and the entry a full watch lets go for it. The
// entries let go are the ones watched longest ago, which no recent work left in the caches: asked
// for a little before the watch, they come in meanwhile.
void prefetch_e2e_watch(const E2ePending& pending, std::uint64_t identity);

// A reliable packet the node sent before it heard anyone (its topology empty), that hop-by-hop
// reliability carries on every side it took: nothing is pending (the hops resend it, and the
// node in the middle passes it on to the nodes it knows serve it), but it is watched
// (watch_e2e_entry) as an open entry without destinations under `identity`, so that each node
// discovery shows serving it later, which that node in the middle may not have known yet, gets
// it addressed to it (reopen_e2e_entry) unless it acknowledged it already. `served_here`: the
// node's own handlers took it. Its lifetime starts at `now_ms`, the send's reading (the pass
// clock is moved on to it with `lag_ms` and `leapt_ms` first, as record_e2e_pending does).
// The entry's query is made from `source` (make_e2e_query) in the entry itself, and the packet
// copied into it: an entry taking the place of one that left allocates nothing.
void watch_carried_e2e(E2ePending& pending, NodeCounters& counters, std::uint64_t identity,
                       const PacketForm& packet, const E2eQuerySource& source, bool served_here,
                       std::uint64_t now_ms, std::uint64_t lag_ms = 0,
                       std::uint64_t leapt_ms = 0);


// Records `packet` (as it is sent, addressed to its destinations) under `identity`, sent at
// `now_ms` to `destinations`, replacing an entry of the same identity; entries leave while the
// table holds e2e_pending_limit(), the oldest first (an open one every named node acknowledged
// uncounted, and watched: watch_e2e_entry). With no destinations (a reliable packet sent before
// discovery named any node serving it) the entry waits for the refresh to name them and is sent
// again meanwhile where target selection sends it. Such an entry, and one sent while the node's
// view was `young` (note_e2e_view), is open: until its retries run out it takes in the nodes
// discovery shows later, and answered it is watched for the rest of its lifetime. An entry pushed
// out is a delivery given up (unless e2e_open_and_answered): counted in the node's
// end_to_end_given_up. (A sender that originates more tracked packets per retransmit period than
// the bound stops retransmitting its oldest ones early; reliable_max_end_to_end_pending raises the
// bound.) `served_here`: the node's own handlers took the packet; without destinations it is sent
// nowhere, waiting only for the nodes discovery shows later, gives way first in a full table and
// pushes no other entry out (it is then watched at once). Its lifetime starts at the table's pass
// clock, moved on to `now_ms`, `lag_ms` and `leapt_ms` first (advance_e2e_clock).
void record_e2e_pending(LinkTables& link, NodeCounters& counters, std::uint64_t identity,
                        PacketForm packet, E2eQuery query, E2eDestinations destinations,
                        std::uint64_t now_ms, bool young = false, bool served_here = false,
                        std::uint64_t lag_ms = 0, std::uint64_t leapt_ms = 0);

// An end-to-end acknowledgement of `identity` from the node `key` (none: a sender without a
// key, which stands for every destination): the node is noted as having the packet and leaves
// the entry's destinations, and the entry leaves when none is left; an open one (sent before
// discovery named its destinations, or while the view was young) is then watched for the nodes
// discovery shows later, for the rest of its lifetime (watch_e2e_entry). A watched entry notes
// the node too (it is not sent to it when discovery shows it), and leaves on an acknowledgement
// without a key. False when no entry, pending or watched, has the identity (the acknowledgement
// is not this node's to consume). The key is taken where the caller keeps it: a copy spilled and
// read back whole would wait for its halves' stores.
bool apply_e2e_ack(LinkTables& link, NodeCounters& counters, std::uint64_t identity,
                   const std::optional<std::uint64_t>& key);

// Brings every entry's destinations up to date with the topology: each destination takes the
// side the search now finds it behind; one that a fresh board names but that the search no longer
// finds (its own description shows it serves none of the packet's endpoints: it only passed them
// on) leaves; one the view does not show keeps the side it was last found behind (a view that
// loses a node for a moment, or a clock that jumps past the topology's expiry, loses no pending
// delivery: a node that is to deliver the packet leaves only by its acknowledgement, and the
// entry by the last one or when the scan gives it up). Nodes the search now finds that have not
// acknowledged the packet join its destinations (acknowledgements that came before discovery
// named a node are remembered, so such a node is not waited for); an entry left without any
// becomes open and, until some node acknowledged it, is sent again where target selection sends
// it. Nothing to do while neither the topology nor the routes changed since the last time.

template <class Kind>
void refresh_e2e_destinations(NodeState<Kind>& state, std::uint64_t now_ms) {
  E2ePending& pending = state.link.e2e_pending;
  const TopologyTable& topology = state.tables.topology;
  if (pending.refreshed_stamp == topology.stamp() &&
      pending.refreshed_routes == state.routes.changes) {
    return;
  }
  pending.refreshed_stamp = topology.stamp();
  pending.refreshed_routes = state.routes.changes;
  // Watched entries note the nodes discovery now shows serving them that have not acknowledged
  // them (bring_back_watched brings them back for those). The watched packets of one flow ask the
  // same question: the search runs once for each question.
  std::vector<std::pair<E2eQuery, E2eDestinations>> found_for;
  for (auto& [identity, entry] : pending.watched.entries) {
    auto asked = std::find_if(found_for.begin(), found_for.end(),
                              [&](const auto& done) { return done.first == entry.query; });
    if (asked == found_for.end()) {
      E2eDestinations found = e2e_destinations(state, entry.query, now_ms);
      retain_eligible_sides(state, entry.query.type, found, now_ms);
      asked = found_for.emplace(found_for.end(), entry.query, std::move(found));
    }
    for (const auto& [key, side] : asked->second) {
      if (std::find(entry.acked.begin(), entry.acked.end(), key) != entry.acked.end()) continue;
      entry.destinations.insert_or_assign(key, side);
    }
    if (!entry.destinations.empty()) pending.watched.waiting.emplace(entry.born, identity);
  }
  if (pending.entries.empty()) return;
  const std::uint64_t limit = e2e_pending_limit();
  E2eDestinations live;
  for (const auto& [side, entry] : topology) {
    if (live.size() >= limit) break;
    if (!topology_live(now_ms, entry.last_seen_ms)) continue;
    for (const auto& [name, announcer] : entry.announcers) {
      if (live.size() >= limit) break;
      if (!topology_live(now_ms, announcer.last_seen_ms)) continue;
      for (const TopologyBoard& board : announcer.routers) {
        // Only a node's own word (its own description, or a copy of it where it is not heard
        // itself) says what it serves: a node heard that has not described itself yet is out of
        // view for now, not a node found serving nothing.
        if (!e2e_destination_board(board.sender_id) ||
            !e2e_serving_board(entry, announcer, name, board, now_ms)) {
          continue;
        }
        live.insert_or_assign(sender_hash(board.sender_id), side);
        if (live.size() >= limit) break;
      }
    }
  }
  for (auto& [identity, entry] : pending.entries) {
    E2eDestinations fresh = e2e_destinations(state, entry.query, now_ms);
    for (auto it = entry.destinations.begin(); it != entry.destinations.end();) {
      if (const auto found = fresh.find(it->first); found != fresh.end()) {
        it->second = found->second;
        ++it;
      } else if (live.contains(it->first)) {
        // Heard, and now described as serving none of the packet's endpoints: a node that only
        // passed them on, which never acknowledges.
        it = entry.destinations.erase(it);
      } else {
        ++it;  // out of view for now: it keeps the side it was last found behind
      }
    }
    // Nodes the search finds now that neither wait nor acknowledged join: discovery may show a
    // node serving the packet only after it was sent.
    retain_eligible_sides(state, entry.query.type, fresh, now_ms);
    // A node joining for the first time starts the entry's retries anew: with only what was
    // left of them, a node shown late on a lossy path would be given up after a few attempts.
    for (const auto& [key, side] : fresh) {
      if (entry.destinations.size() >= limit) break;
      if (std::find(entry.acked.begin(), entry.acked.end(), key) != entry.acked.end()) continue;
      if (entry.destinations.try_emplace(key, side).second &&
          std::find(entry.joined.begin(), entry.joined.end(), key) == entry.joined.end() &&
          entry.joined.size() < limit) {
        entry.joined.push_back(key);
        entry.retries = 0;
      }
    }
    // Left without any, it waits for discovery to name them (again).
    entry.had_destinations = !entry.destinations.empty();
    if (!entry.had_destinations) entry.open = true;
  }
}

// The retransmit scan's work under the lock: expires the topology (a node of the view gone resets
// the announce schedule) and the identities held (delivered or passed on here), notes the view,
// refreshes the destinations, then for each entry not queued for a retransmission and last sent
// reliable_retransmit_ms ago or more: one more retry, or at reliable_max_retries the entry is given
// up (counted in the node's end_to_end_given_up). The identities to send again, ascending.
template <class Kind>
std::vector<std::uint64_t> scan_e2e_pending(NodeState<Kind>& state, std::uint64_t now_ms,
                                            std::uint64_t lag_ms = 0,
                                            std::uint64_t leapt_ms = 0) {
  if (expire_topology_noting_news(state.tables.topology, now_ms).news) {
    reset_announce_schedule(state.discovery, now_ms);
  }
  expire_held_ids(state.tables, now_ms);
  E2ePending& pending = state.link.e2e_pending;
  advance_e2e_clock(pending.clock, now_ms, lag_ms, leapt_ms);
  expire_e2e_watch(pending, state.counters);
  (void)note_e2e_view(pending, state.tables.topology, now_ms);
  refresh_e2e_destinations(state, now_ms);
  bring_back_watched(pending, now_ms);
  std::vector<std::uint64_t> due;
  if (pending.entries.empty()) return due;
  const std::uint64_t interval = runtime_tuning::reliable_retransmit_ms();
  const std::uint32_t max_retries = runtime_tuning::reliable_max_retries();
  // A clock stepped back past an entry's last send restarts its period there (the latest sends
  // are the last ones in the index).
  while (!pending.due.empty() && pending.due.rbegin()->first > now_ms) {
    const std::uint64_t identity = pending.due.rbegin()->second;
    pending.due.erase(std::prev(pending.due.end()));
    pending.due.emplace(now_ms, identity);
    pending.entries.at(identity).last_send_ms = now_ms;
  }
  // Only the entries last sent reliable_retransmit_ms ago or more are visited, oldest send first;
  // they are dealt with in ascending identity, as a walk of the whole table would. An entry whose
  // retries ran out, or whose lifetime is over, ends.
  std::vector<std::uint64_t> ended;
  const std::uint64_t hold = delivered_id_hold_ms();
  for (const auto& [sent_ms, identity] : pending.due) {
    if (now_ms - sent_ms < interval) break;
    const E2ePendingEntry& entry = pending.entries.at(identity);
    if (e2e_lifetime_over(pending, entry)) {
      // No copy goes out any more: an answered entry is done, an owed one waits for the
      // acknowledgements of the copies on their way until its hold is over.
      if (e2e_open_and_answered(entry) || e2e_entry_age(pending, entry) >= hold) {
        ended.push_back(identity);
      }
      continue;
    }
    (entry.retries >= max_retries ? ended : due).push_back(identity);
  }
  std::sort(ended.begin(), ended.end());
  for (std::uint64_t identity : ended) {
    const auto it = pending.entries.find(identity);
    // An open entry that every node discovery named acknowledged is done (watched for the rest
    // of its lifetime); any other is a delivery given up.
    if (e2e_open_and_answered(it->second)) {
      unindex_e2e_entry(pending, identity, it->second);
      watch_e2e_entry(pending, state.counters, identity, std::move(it->second));
      pending.entries.erase(it);
    } else {
      give_up_e2e_entry(pending, state.counters, identity);
      erase_e2e_entry(pending, it);
    }
  }
  std::sort(due.begin(), due.end());
  for (std::uint64_t identity : due) ++pending.entries.at(identity).retries;
  return due;
}

// Replaces the packet of the entry `identity`, when it is still there (the same packet
// addressed anew).
void replace_e2e_packet(LinkTables& link, std::uint64_t identity, const PacketForm& packet);

// Takes the entry `identity` out uncounted, pending or watched: its packet was refused to the
// host on every side, so there is no delivery to wait for (the host may send it again).
void withdraw_e2e_pending(LinkTables& link, std::uint64_t identity);

// Marks the entry `identity` queued for a retransmission; false when it is gone or already
// queued.
bool mark_e2e_queued(LinkTables& link, std::uint64_t identity);

// One retransmission of a pending entry: the packet and the sides of the destinations still
// awaited (ascending) that route permission allows for the node's own packets; for an entry
// whose destinations discovery has not named yet, `select`: the sides are target selection's.
struct E2eResend {
  PacketForm packet;
  RouteTargets targets;
  bool select = false;
  // The destinations still awaited, ascending, when the node chose them (the packet names none
  // of its own): the packet is to be addressed to them.
  std::optional<std::vector<std::uint64_t>> address;
  // The entry is open (sent before discovery named its destinations): the packet may have gone
  // to nobody in particular, and is addressed all the same.
  bool open = false;
};

// Takes the entry `identity` for a retransmission at `now_ms` (no longer queued, counts as sent
// now). None when it is gone, or when every destination has acknowledged it (the entry then
// leaves the table).
template <class Kind>
std::optional<E2eResend> take_e2e_resend(NodeState<Kind>& state, std::uint64_t identity,
                                         std::uint64_t now_ms, std::uint64_t lag_ms = 0,
                                         std::uint64_t leapt_ms = 0) {
  E2ePending& pending = state.link.e2e_pending;
  auto found = pending.entries.find(identity);
  if (found == pending.entries.end()) return std::nullopt;  // acknowledged or dropped meanwhile
  advance_e2e_clock(pending.clock, now_ms, lag_ms, leapt_ms);
  E2ePendingEntry& entry = found->second;
  unindex_e2e_entry(pending, identity, entry);
  entry.retransmit_queued = false;
  entry.last_send_ms = now_ms;
  index_e2e_entry(pending, identity, entry);
  // Its lifetime is over: no copy goes out (the next scan ends the entry).
  if (e2e_lifetime_over(pending, entry)) return std::nullopt;
  std::optional<std::vector<std::uint64_t>> address;
  if (entry.query.named.empty()) {
    address.emplace();
    for (const auto& [node, side] : entry.destinations) address->push_back(node);
  }
  if (entry.destinations.empty()) {
    // Served here, and discovery shows no other node serving it: there is nobody to send it to
    // (target selection keeps it here); it waits for the nodes discovery shows later.
    if (entry.served_here) return std::nullopt;
    // Destinations not named yet and nobody has it: it goes where target selection sends it.
    if ((!entry.had_destinations || entry.open) && entry.acked.empty()) {
      return E2eResend{entry.packet, {}, true, std::move(address)};
    }
    // Open, and every node discovery named has it: it waits for the others discovery shows.
    if (entry.open) return std::nullopt;
    erase_e2e_entry(pending, found);
    return std::nullopt;
  }
  std::vector<std::uint64_t> sides;
  for (const auto& [node, side] : entry.destinations) sides.push_back(side);
  std::sort(sides.begin(), sides.end());
  sides.erase(std::unique(sides.begin(), sides.end()), sides.end());
  E2eResend resend{entry.packet, {}, false, std::move(address), entry.open};
  for (std::uint64_t side : sides) {
    if (node_route_allowed(state, std::nullopt, entry.query.type, side)) {
      resend.targets.push_back(side);
    }
  }
  return resend;
}

}  // namespace vrelmox
