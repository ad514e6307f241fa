// What a received discovery packet changes in a node's topology table, over the locked tables:
// each packet refreshes (or creates) its sender's announcer on the side it came in on and
// replaces what the packet describes; a leave forgets the node everywhere. The node decodes the
// payload and resolves the sender's name first; after each recording it runs the common tail
// (shared budget, end-to-end destinations, and an announce reset when the content changed), so
// that the network hears of a change within one short announce interval. Both node kinds record
// alike; link-local endpoints are kept only on link-local sides.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/registry.hpp"
#include "discovery/address_payload.hpp"
#include "discovery/announce.hpp"
#include "discovery/boards.hpp"
#include "discovery/identity.hpp"
#include "discovery/payloads.hpp"
#include "discovery/schema_payload.hpp"
#include "discovery/snapshot.hpp"
#include "discovery/topology_table.hpp"
#include "link/e2e_pending.hpp"
#include "link/frame_io.hpp"
#include "link/side_transport.hpp"
#include "node/clock.hpp"
#include "node/node_state.hpp"
#include "queue/budget.hpp"

namespace vrelmox {

// True when the side a packet came in on keeps link-local endpoints: a present side with its
// link-local switch on.
template <class Kind>
bool side_is_link_local(const NodeState<Kind>& state, std::uint64_t side) {
  const NodeSide* record = state.sides.find(side);
  return record != nullptr && record->link_local_enabled;
}

// The payload of a received discovery packet that the topology table records, decoded before
// the node's lock: the endpoints of an ANNOUNCE, the sources of a TIMESYNC_SOURCES, the boards
// of a TOPOLOGY, the record of an ADDRESS; the other types carry nothing read here.
struct HeardDiscovery {
  std::uint32_t type = 0;
  std::vector<std::uint32_t> endpoints;
  std::vector<std::string> sources;
  std::vector<TopologyBoard> boards;
  std::optional<AddressRecord> address;
};
// The reader's error for a malformed payload.
Result<HeardDiscovery> decode_heard(const Packet& packet);

// The sender name of a topology packet: `name` as resolved, except that a sender still known
// only as "@addr:" and a number takes the name of the first board whose wire source address is
// that number.
std::string topology_sender_name(std::string name, std::string_view sender,
                                 const std::vector<TopologyBoard>& boards);

// The name the table gives a sender: an "@addr:" name whose number is the wire source address of
// a name the table holds (by ascending side, announcers in name order, each announcer's name and
// then its boards' names) becomes that name; any other sender stays as it is.
std::string topology_canonical_name(const TopologyTable& table, std::string_view sender);

// The name a node gives a sender from everything it has heard. A packet whose sender's name this
// process never packed comes in from "@addr:" and the sender's wire source address (a node in
// another process); the node names it by its identity books (a Router's: addresses and
// hostnames filed from address packets), then by its topology table (announcers and the boards
// they described). A sender no one named stays as it is.
std::string sender_name(const TopologyTable& table, const IdentityBooks* books,
                        std::string_view sender);

// Takes out of boards a node described what it says of nodes held down after their leave: their
// boards and their names among the connections.
void drop_held_down(const DiscoveryTiming& timing, std::vector<TopologyBoard>& boards,
                    std::uint64_t now_ms);

// A packet of `sender` recorded under another `name`: the announcer kept on the side under the
// sender id leaves, the node being known by its name now. One its link capabilities showed to be
// a Relay leaves that mark to `name` (created, as last seen with it, when not heard yet).
void drop_alias_announcer(TopologyTable& table, std::uint64_t side, std::string_view sender,
                          std::string_view name);

// An address packet of the node owning `owner_hash` came in on `side` under `name`: an announcer
// there that the same owner (alone) announced under another name is that node under the name it
// had before it yielded it to an older node of the same name. It leaves the side at once, rather
// than when it expires: until then the node would be taken for two, and a packet for it sent to
// its former name, which it acknowledges under its new one, waited for in vain. Not on a side a
// Relay announces on (nodes of one name behind it are not told apart there). True when one left.
bool drop_former_names(TopologyTable& table, std::uint64_t side, std::string_view name,
                       std::uint64_t owner_hash);

// Notes the owner hash an address packet gave for the announcer.
void note_announcer_owner(TopologyAnnouncer& announcer, std::uint64_t owner_hash);

// Files the birth an address packet of the announcer gave; true when the announcer had another
// filed: the node of that name started (again) since its last address packet on the side.
bool note_announcer_birth(TopologyAnnouncer& announcer, std::uint64_t birth_ms);

// The recording tail after a packet was recorded: the shared budget, the end-to-end
// destinations, and a reset of the announce schedule when the content changed (held back while
// the table keeps changing: reset_for_heard_change).
template <class Kind>
void finish_discovery_record(NodeState<Kind>& state, bool changed, std::uint64_t now_ms) {
  enforce_shared_queue_budget(state.tables);
  refresh_e2e_destinations(state, now_ms);
  if (changed) reset_for_heard_change(state.discovery, now_ms);
}

// What the table held of `name` on `side` before a packet of it is recorded, to put back when
// the node has no room for what the packet adds.
struct TopologyUndo {
  bool had_side = false;
  std::optional<TopologyAnnouncer> announcer;
  std::uint64_t side_bytes = 0;  // the side entry's charge (side_entry_bytes)
};
TopologyUndo topology_undo_point(const TopologyTable& table, std::uint64_t side,
                                 const std::string& name);
// The bytes the side entry grew by since the undo point (0 when it did not grow).
std::uint64_t topology_growth(const TopologyTable& table, std::uint64_t side,
                              const TopologyUndo& undo);
// Puts `name`'s announcer on `side` back as it was: a new one leaves (with its side entry when
// it made one), one that was there takes its content back and is seen at `now_ms` (it is there).
void put_topology_back(TopologyTable& table, std::uint64_t side, const std::string& name,
                       TopologyUndo undo, std::uint64_t now_ms);

// The nodes `name`'s announcer on `side` names (itself and the boards it described).
std::vector<std::string> announcer_names(const TopologyTable& table, std::uint64_t side,
                                         const std::string& name);
// True when the table holds every one of `names`, as an announcer or a board an announcer
// described, or as the node it belongs to.
bool topology_holds_all(const TopologyTable& table, const std::vector<std::string>& names);

// A packet of one of the node's own neighbours (announcer_linked) that the table has no room for
// takes the room of announcers the view leaves out (announcers_outside_view), those heard
// longest ago first: what a neighbour says is what joins the nodes behind it to the view, and
// those announcers give the view nothing (a Router behind a Relay whose description found no
// room would otherwise hold the nodes it hears through the Relay for good, and know none of
// them). True when that made room; otherwise the table is left as it was. Those that leave
// are noted as evicted: hearing them again is not news.
template <class Policy>
bool make_room_outside_view(NodeTables<Policy>& tables, std::uint64_t side,
                            const std::string& name, std::uint64_t now_ms) {
  if (!announcer_linked(tables.topology, side, name, now_ms)) return false;
  auto outside = announcers_outside_view(tables.topology, now_ms);
  std::erase_if(outside, [&](const auto& heard) { return heard == std::pair(side, name); });
  if (outside.empty()) return false;
  auto seen = [&](const std::pair<std::uint64_t, std::string>& heard) {
    return tables.topology.at(heard.first).announcers.at(heard.second).last_seen_ms;
  };
  std::ranges::stable_sort(outside, {}, seen);
  const TopologyTable before = tables.topology;
  EvictedAnnouncers noted = tables.evicted_announcers;
  for (const auto& [from, heard] : outside) {
    SideTopology& entry = tables.topology.edit().at(from);
    const auto announcer = entry.announcers.find(heard);
    noted.note(from, heard, announcer->second);
    entry.announcers.erase(announcer);
    if (entry.announcers.empty()) {
      tables.topology.erase(from);
    } else {
      recompute_side_summary(entry);
    }
    if (topology_fits(tables)) {
      tables.evicted_announcers = std::move(noted);
      return true;
    }
  }
  tables.topology = before;
  return false;
}

// Records a packet of `name` heard on `side` within the node's room for the topology
// (topology_room): `record()` changes the table and says whether the content changed; what it
// grew the table by past that room is put back (keep_topology_growth), so that a node whose
// budget cannot hold the whole network keeps the view it has instead of trading one node for
// another. A packet put back that named a node the table does not hold left that node out of the
// view, and is counted (note_topology_refused). The answer of `record()`, false when put back.
template <class Policy, class Record>
bool record_in_room(NodeTables<Policy>& tables, std::uint64_t side, const std::string& name,
                    std::uint64_t now_ms, Record&& record) {
  TopologyUndo undo = topology_undo_point(tables.topology, side, name);
  const bool changed = std::forward<Record>(record)();
  if (keep_topology_growth(tables, topology_growth(tables.topology, side, undo))) return changed;
  if (make_room_outside_view(tables, side, name, now_ms)) return changed;
  const std::vector<std::string> named = announcer_names(tables.topology, side, name);
  put_topology_back(tables.topology, side, name, std::move(undo), now_ms);
  if (!topology_holds_all(tables.topology, named)) note_topology_refused(tables);
  return false;
}

// Records a packet of `name` on `side` (record_announcer with `edit`) within the node's room.
template <class Kind, class Edit>
bool record_heard_announcer(NodeState<Kind>& state, std::uint64_t side, const std::string& name,
                            std::uint64_t now_ms, Edit&& edit) {
  return record_in_room(state.tables, side, name, now_ms, [&] {
    return record_announcer(state.tables.topology, side, name, now_ms, std::forward<Edit>(edit));
  });
}

// What a packet of `type` changed in `name`'s announcer on `side`, as something heard: nothing
// when the node had evicted the announcer itself to make room in its shared budget and this is the
// first packet of the type recording it again (EvictedAnnouncers): a change the node made to
// itself is not news of the network, and must not reset the announce schedule.
template <class Kind>
bool heard_change(NodeState<Kind>& state, std::uint64_t side, std::string_view name,
                  std::uint32_t type, std::uint64_t now_ms, bool changed) {
  return changed && !state.tables.evicted_announcers.relearned(side, name, type, now_ms);
}

// Refreshes (or creates) `name`'s announcer on `side` for a packet that says nothing about the
// topology: it only shows the node is there. No change.
template <class Kind>
bool record_presence(NodeState<Kind>& state, std::uint64_t side, const std::string& name,
                     std::uint64_t now_ms) {
  lift_hold_down(state.discovery, name);
  record_in_room(state.tables, side, name, now_ms, [&] {
    touch_announcer(state.tables.topology, side, name, now_ms);
    return false;
  });
  return false;
}

// LINK_CAPABILITIES: only a Relay sends them. Their sender is heard on the side as any packet
// shows (created when it was not heard there yet) and taken for a Relay there from then on, so
// that the nodes heard through it are known for nodes behind it, not this node's own neighbours,
// from its first announcement on. Noting it is a change: this node's own board then names the
// Relay alone among the nodes of that side.
template <class Kind>
void record_relay_announcer(NodeState<Kind>& state, std::uint64_t side, const std::string& name,
                            std::uint64_t now_ms) {
  record_presence(state, side, name, now_ms);
  const bool changed = note_relay_announcer(state.tables.topology, side, name);
  finish_discovery_record(state, changed, now_ms);
}

// ANNOUNCE: the endpoints of `name`'s own board (link-local ones only on a link-local side). An
// empty ANNOUNCE is the light announcement a node sends on a slow side between its full ones: it
// shows the node is there and keeps the endpoints of its last full announcement.
template <class Kind>
bool record_announced_endpoints(NodeState<Kind>& state, std::uint64_t side, const std::string& name,
                                std::vector<std::uint32_t> endpoints, std::uint64_t now_ms) {
  if (endpoints.empty()) return record_presence(state, side, name, now_ms);
  if (!side_is_link_local(state, side)) retain_non_link_local_endpoints(endpoints);
  lift_hold_down(state.discovery, name);
  leave_to_side_boards(state.tables.topology, side, name, endpoints);
  const bool changed =
      record_heard_announcer(state, side, name, now_ms, [&](TopologyAnnouncer& announcer) {
        return replace_own_endpoints(announcer, name, std::move(endpoints));
      });
  return heard_change(state, side, name, kTypeDiscoveryAnnounce, now_ms, changed);
}

// TIMESYNC_SOURCES: the time sync sources of `name`'s own board.
template <class Kind>
bool record_timesync_sources(NodeState<Kind>& state, std::uint64_t side, const std::string& name,
                             std::vector<std::string> sources, std::uint64_t now_ms) {
  lift_hold_down(state.discovery, name);
  const bool changed =
      record_heard_announcer(state, side, name, now_ms, [&](TopologyAnnouncer& announcer) {
        return replace_own_timesync_sources(announcer, name, std::move(sources));
      });
  return heard_change(state, side, name, kTypeDiscoveryTimesyncSources, now_ms, changed);
}

// TOPOLOGY: all the boards `name` described (names already resolved; link-local endpoints only
// on a link-local side; nothing of the nodes held down after their leave).
template <class Kind>
bool record_topology_boards(NodeState<Kind>& state, std::uint64_t side, const std::string& name,
                            std::vector<TopologyBoard> boards, std::uint64_t now_ms) {
  lift_hold_down(state.discovery, name);
  drop_held_down(state.discovery, boards, now_ms);
  if (!side_is_link_local(state, side)) {
    for (TopologyBoard& board : boards) retain_non_link_local_endpoints(board.endpoints);
  }
  std::vector<std::uint32_t> own;
  for (const TopologyBoard& board : boards) {
    if (board.sender_id == name) own = board.endpoints;
  }
  sort_dedup_ids(own);
  const bool changed =
      record_heard_announcer(state, side, name, now_ms, [&](TopologyAnnouncer& announcer) {
        announcer.described_endpoints = std::move(own);
        return replace_routers(announcer, std::move(boards));
      });
  return heard_change(state, side, name, kTypeDiscoveryTopology, now_ms, changed);
}

// ADDRESS: `name`'s own board takes the record's endpoints (link-local ones only on a link-local
// side) and time sync sources, its announcer the record's network variables (none on a node
// kind that keeps none), its owner hash and its birth. An announcer kept under the packet's
// sender id, when that differs from the name, leaves the side: the node is known by its name now.
// So does one that the same owner announced under another name (drop_former_names). A birth other
// than the one filed for the name on the side shows a node started again there: its side numbers
// its templates from 1 anew, so the side's frame reader forgets the templates it holds of the
// peer (note_peer_started_over), and no Compact frame of the new life that comes after the record
// is read with one of the old life's. The record may have come from further away, passed on by a
// Relay: then that costs only a template refresh of the side's peer, and the announce schedule
// does not take it for the peer's new life (answer_relayed_birth).
template <class Kind>
bool record_address_facts(NodeState<Kind>& state, std::uint64_t side, std::string_view sender,
                          const std::string& name, AddressRecord record, std::uint64_t now_ms,
                          bool keep_network_variables) {
  if (!side_is_link_local(state, side)) retain_non_link_local_endpoints(record.endpoints);
  TopologyTable& table = state.tables.topology;
  drop_alias_announcer(table, side, sender, name);
  const bool renamed = drop_former_names(table, side, name, record.owner_hash);
  lift_hold_down(state.discovery, name);
  leave_to_side_boards(table, side, name, record.endpoints);
  std::vector<std::uint32_t> variables;
  if (keep_network_variables) variables = std::move(record.network_variables);
  bool started_again = false;
  const bool changed =
      record_heard_announcer(state, side, name, now_ms, [&](TopologyAnnouncer& announcer) {
        started_again = note_announcer_birth(announcer, record.birth_ms);
        note_announcer_owner(announcer, record.owner_hash);
        return replace_address_facts(announcer, name, std::move(record.endpoints),
                                     std::move(record.timesync_sources), std::move(variables));
      });
  if (started_again) {
    note_peer_started_over(state.link.side_transport, state.counters, side,
                           reassembly_account(state));
    answer_relayed_birth(state.discovery, state.link.side_transport, state.tables.topology, side,
                         name, now_ms);
  }
  return heard_change(state, side, name, kTypeDiscoveryAddress, now_ms, changed) || renamed;
}

// The names in boards a TOPOLOGY packet described, as the node gives them (sender_name): each
// board's sender and its connections.
void name_topology_boards(const TopologyTable& table, const IdentityBooks* books,
                          std::vector<TopologyBoard>& boards);

// What an ANNOUNCE, a TIMESYNC_SOURCES or a TOPOLOGY packet (its names given already) of `name`
// on `side` described, recorded with the common tail; a packet of any other type refreshes its
// sender's presence. The names of the boards a TOPOLOGY packet changed: the node learns to name
// their end-to-end acknowledgements.
template <class Kind>
std::vector<std::string> record_heard_facts(NodeState<Kind>& state, std::uint64_t side,
                                            const std::string& name, HeardDiscovery heard,
                                            std::uint64_t now_ms) {
  std::vector<std::string> learned;
  bool changed = false;
  switch (heard.type) {
    case kTypeDiscoveryAnnounce:
      changed = record_announced_endpoints(state, side, name, std::move(heard.endpoints), now_ms);
      break;
    case kTypeDiscoveryTimesyncSources:
      changed = record_timesync_sources(state, side, name, std::move(heard.sources), now_ms);
      break;
    case kTypeDiscoveryTopology:
      changed = record_topology_boards(state, side, name, std::move(heard.boards), now_ms);
      if (changed) {
        for (const TopologyBoard& board :
             state.tables.topology.at(side).announcers.at(name).routers) {
          learned.push_back(board.sender_id);
        }
      }
      break;
    default:
      record_presence(state, side, name, now_ms);
      break;
  }
  finish_discovery_record(state, changed, now_ms);
  return learned;
}

// LEAVE: `name` leaves every side. True when the table changed; the name is then held down, the
// end-to-end destinations follow and the announce schedule is reset, damped as every change
// heard is (reset_for_heard_change): churn of leaves and rejoins cannot hold it at 250 ms.
template <class Kind>
bool forget_leaving_node(NodeState<Kind>& state, std::string_view name, std::uint64_t now_ms) {
  state.tables.evicted_announcers.forget(name);
  if (!forget_node(state.tables.topology, name)) return false;
  hold_down(state.discovery, name, now_ms);
  reset_for_heard_change(state.discovery, now_ms);
  refresh_e2e_destinations(state, now_ms);
  return true;
}

// SCHEMA: a received schema merged into the process-wide registry for a node whose tables are
// behind `mutex`. The schema's estimate is admitted to the shared budget (topology class) under
// the lock; the merge, bounded by the node's max_queue_budget, is made without it; after a merge
// that changed the registry, the shared budget is kept (the registry counts in it) and the
// announce schedule reset, under the lock again with a reading of `clock` taken before it.
template <class State>
Status merge_received_schema(RouterMutex<State>& mutex, const Clock& clock, const Packet& packet) {
  auto schema = decode_discovery_schema(packet);
  if (!schema) return fail(schema.error());
  std::uint64_t limit = 0;
  {
    auto state = mutex.lock();
    if (Status admitted = admit_to_shared_budget(state->tables, schema->estimated_bytes(),
                                                 QueueBudgetClass::Topology);
        !admitted) {
      return admitted;
    }
    limit = state->tables.memory.max_queue_budget;
  }
  auto merged = SchemaRegistry::global().apply_schema(std::move(*schema), limit);
  if (!merged) return fail(merged.error());
  if (merged->changed()) {
    const std::uint64_t now = clock.now_ms();
    auto state = mutex.lock();
    enforce_shared_queue_budget(state->tables);
    reset_for_heard_change(state->discovery, now);
  }
  return {};
}

// Makes this process's packet reader name the end-to-end acknowledgements of the given nodes:
// an acknowledgement carries its sender ("E2EACK:" and the node's name) only as a 32-bit wire
// address, which a reader in another process can name only once it has heard the node's name.
void learn_ack_senders(std::span<const std::string> names);
void learn_ack_senders(const std::vector<TopologyBoard>& boards);

// Makes this process's packet reader name a node that sent its own address packet: a packet
// carries its sender only as a 32-bit wire address, read as "@addr:" and the number until the
// process knows the name. The record's `hostname` is learnt when the packet's `sender` is that
// name or its wire address ("@addr:" and the same number); an address packet whose sender is
// another node's teaches nothing.
void learn_sender_name(std::string_view sender, const std::string& hostname);

}  // namespace vrelmox
