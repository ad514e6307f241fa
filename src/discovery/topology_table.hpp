// The operations on a node's topology table, run with the node's state lock held: finding an
// announcer's board, refreshing an announcer after its boards changed, the side summaries,
// recording a discovery packet from an announcer, forgetting a node that leaves, and expiry. None
// of them fails. The same operations serve both node kinds (a Relay's announcers keep their
// network-variable lists empty). The shared-side test and the live-announcer count are in
// discovery/announce.hpp; the byte estimate and the budget eviction in queue/budget.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery/topology.hpp"

namespace vrelmox {

// The first board of the announcer's routers named `name`; a new empty board of that name is
// appended when there is none.
TopologyBoard& board_entry(TopologyAnnouncer& announcer, std::string_view name);

// Normalises the announcer's routers and derives its reachable endpoints and time sync sources
// from them; its network variables and last-seen time stay.
void refresh_side_boards(TopologyAnnouncer& announcer);

// The side's reachable endpoints, network variables and time sync sources (unions over its
// announcers, sorted and unique) and its last-seen time (their latest; 0 without announcers).
void recompute_side_summary(SideTopology& side);

// Removes the side entries that have no announcers.
void retain_nonzero_entries(TopologyTable& table);

// Removes the announcers silent for more than 30000 ms, recomputes every side's summary and
// removes the sides left without announcers. True when the table changed; the table keeps its
// stamp when it did not.
bool expire_topology(TopologyTable& table, std::uint64_t now_ms);

// True when the announcer `name` of the side `entry` takes part in the node's view, whatever its
// age: a neighbour of the node's own (a Relay, or any announcer of a side where no live Relay is
// heard), or a node heard through a Relay there that a live Relay of the side describes a link to
// that it lists too (one whose topology packet has not come lists every Relay of its side).
bool announcer_in_view(const SideTopology& entry, const std::string& name,
                       const TopologyAnnouncer& announcer, std::uint64_t now_ms);

// Expiry (expire_topology) that also says whether it is news for the network: whether an
// announcer it removed took part in the view (announcer_in_view) until it fell silent. An
// announcer the view had left out (a node behind a Relay that no longer describes it) goes
// without a word: nothing the node announces changes with it.
struct TopologyExpiry {
  bool changed = false;
  bool news = false;
};
TopologyExpiry expire_topology_noting_news(TopologyTable& table, std::uint64_t now_ms);

// Records a discovery packet of the announcer `name` heard on `side`: the side's entry and the
// announcer are created when absent, `edit(announcer)` changes the announcer and says whether
// its content changed, then the announcer is refreshed, its last-seen time set to now and the
// side's summary recomputed. Returns the edit's answer; a packet that only repeats what is
// stored refreshes the last-seen times and reports no change.
template <class Edit>
bool record_announcer(TopologyTable& table, std::uint64_t side, const std::string& name,
                      std::uint64_t now_ms, Edit&& edit) {
  SideTopology& entry = table[side];
  TopologyAnnouncer& announcer = entry.announcers[name];
  const bool changed = std::forward<Edit>(edit)(announcer);
  refresh_side_boards(announcer);
  announcer.last_seen_ms = now_ms;
  recompute_side_summary(entry);
  return changed;
}

// Drops from `endpoints`, which the announcer `name` says it reaches on `side`, those that a node
// another announcer there describes behind it lists while `name`'s own board does not: they are
// that node's, reached through `name` (a Relay, or a Router whose own description has not
// arrived, announces what lies behind it as its own). Without this a node that only passes
// packets on would be taken for one that serves them, and waited for end to end.
void leave_to_side_boards(const TopologyTable& table, std::uint64_t side, std::string_view name,
                          std::vector<std::uint32_t>& endpoints);

// What the announcer's own board `own` says its node serves in the node's own words: the
// endpoints its last topology packet listed there (a table filled from topology packets alone
// holds just those on the board). Nothing while it has described nothing: its board then holds
// only what its announce and address packets say it reaches, which for a node that passes
// packets on (a Relay, a transit Router) lists the endpoints of the nodes behind it.
inline std::span<const std::uint32_t> described_own_endpoints(const TopologyAnnouncer& announcer,
                                                              const TopologyBoard& own) {
  if (!announcer.described) return {};
  if (announcer.described_endpoints) return *announcer.described_endpoints;
  return own.endpoints;
}

// Refreshes (or creates) the announcer `name` on `side` without an edit and without refreshing
// its boards: a packet that says nothing about the topology still shows the node is there.
void touch_announcer(TopologyTable& table, std::uint64_t side, const std::string& name,
                     std::uint64_t now_ms);

// The edits of record_announcer, each true when the stored content changes. A new list is
// compared in the form the announcer would store it (boards normalised, endpoints 200 to 202
// dropped), so the same payload recorded again is no change.
// An endpoint or time sync source that another board of the announcer lists and its own board
// does not is left to that board: the lists a node announces name what it reaches, its own part
// and the routers' behind it.
// ANNOUNCE: the endpoints of the announcer's own board.
bool replace_own_endpoints(TopologyAnnouncer& announcer, std::string_view name,
                           std::vector<std::uint32_t> endpoints);
// TIMESYNC_SOURCES: the time sync sources of its own board.
bool replace_own_timesync_sources(TopologyAnnouncer& announcer, std::string_view name,
                                  std::vector<std::string> sources);
// TOPOLOGY: all of its routers.
bool replace_routers(TopologyAnnouncer& announcer, std::vector<TopologyBoard> routers);
// ADDRESS: its own board's endpoints and sources and its network variables (a Relay passes
// none).
bool replace_address_facts(TopologyAnnouncer& announcer, std::string_view name,
                           std::vector<std::uint32_t> endpoints, std::vector<std::string> sources,
                           std::vector<std::uint32_t> network_variables);

// When the node `sender` (its name, or "@addr:" and the wire address of a name the side holds)
// was last heard on `side`: the last-seen time of its announcer there; none when the side holds
// no such announcer.
std::optional<std::uint64_t> announcer_heard_at(const TopologyTable& table, std::uint64_t side,
                                                std::string_view sender);

// True when the node `name` is heard at `now_ms`: a live announcer of a live side is that node or
// describes a board of it (the node is heard through it).
bool topology_hears(const TopologyTable& table, std::string_view name, std::uint64_t now_ms);

// The node `name` leaves: its announcer goes from every side, its boards from every other
// announcer's routers and its name from their connections; summaries are recomputed and sides
// left without announcers removed. True when the table changed; the table keeps its stamp when
// it did not.
bool forget_node(TopologyTable& table, std::string_view name);

}  // namespace vrelmox
