#include "discovery/topology_table.hpp"

#include <algorithm>
#include <atomic>

#include "config/registry.hpp"
#include "discovery/boards.hpp"
#include "wire_format/address_book.hpp"
#include "wire_format/node_key.hpp"

namespace vrelmox {

// ---- the table's stamp -------------------------------------------------------------------------

namespace {

// Stamps are unique in the process: a table never takes a stamp that another content had.
std::uint64_t next_topology_stamp() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

TopologyTable::TopologyTable() : stamp_(next_topology_stamp()) {}

void TopologyTable::restamp() {
  stamp_ = next_topology_stamp();
}

std::size_t TopologyTable::erase(std::uint64_t side) {
  if (side < heard_.size()) heard_[side] = false;
  const auto it = entries_.find(side);
  if (it == entries_.end()) return 0;
  restamp();
  entries_.erase(it);
  return 1;
}

// ---- side summaries ----------------------------------------------------------------------------

namespace {

// A side's summary as its announcers give it, the names held by pointer so that working it out
// copies no string. Reused across the sides of one call.
struct SummaryScratch {
  std::vector<std::uint32_t> endpoints;
  std::vector<std::uint32_t> network_variables;
  std::vector<const std::string*> sources;
  std::uint64_t last_seen_ms = 0;

  void compute(const SideTopology& side) {
    endpoints.clear();
    network_variables.clear();
    sources.clear();
    last_seen_ms = 0;
    for (const auto& [name, announcer] : side.announcers) {
      endpoints.insert(endpoints.end(), announcer.reachable_endpoints.begin(),
                       announcer.reachable_endpoints.end());
      network_variables.insert(network_variables.end(), announcer.network_variables.begin(),
                               announcer.network_variables.end());
      for (const std::string& source : announcer.reachable_timesync_sources) {
        sources.push_back(&source);
      }
      last_seen_ms = std::max(last_seen_ms, announcer.last_seen_ms);
    }
    sort_dedup_ids(endpoints);
    sort_dedup_ids(network_variables);
    std::sort(sources.begin(), sources.end(),
              [](const std::string* a, const std::string* b) { return *a < *b; });
    sources.erase(std::unique(sources.begin(), sources.end(),
                              [](const std::string* a, const std::string* b) { return *a == *b; }),
                  sources.end());
  }

  bool sources_match(const SideTopology& side) const {
    return std::equal(side.reachable_timesync_sources.begin(),
                      side.reachable_timesync_sources.end(), sources.begin(), sources.end(),
                      [](const std::string& a, const std::string* b) { return a == *b; });
  }

  bool matches(const SideTopology& side) const {
    return side.last_seen_ms == last_seen_ms && side.reachable_endpoints == endpoints &&
           side.network_variables == network_variables && sources_match(side);
  }

  // Writes the fields that differ.
  void store(SideTopology& side) const {
    if (side.reachable_endpoints != endpoints) side.reachable_endpoints = endpoints;
    if (side.network_variables != network_variables) side.network_variables = network_variables;
    if (!sources_match(side)) {
      side.reachable_timesync_sources.clear();
      side.reachable_timesync_sources.reserve(sources.size());
      for (const std::string* source : sources) side.reachable_timesync_sources.push_back(*source);
    }
    side.last_seen_ms = last_seen_ms;
  }
};

bool announcer_expired(const TopologyAnnouncer& announcer, std::uint64_t now_ms) {
  return !topology_live(now_ms, announcer.last_seen_ms);
}

bool side_has_expired_announcer(const SideTopology& side, std::uint64_t now_ms) {
  return std::any_of(side.announcers.begin(), side.announcers.end(), [&](const auto& announcer) {
    return announcer_expired(announcer.second, now_ms);
  });
}

// The earliest last-seen time of the table's announcers (the largest time for a table without
// any: nothing to expire).
std::uint64_t oldest_announcer_seen(const TopologyTable& table) {
  std::uint64_t oldest = UINT64_MAX;
  for (const auto& [side, entry] : table) {
    for (const auto& [name, announcer] : entry.announcers) {
      oldest = std::min(oldest, announcer.last_seen_ms);
    }
  }
  return oldest;
}

// True when expiry at `now_ms` would change the side: an announcer to remove, no announcer at
// all, or a summary that its announcers no longer give.
bool side_needs_expiry(const SideTopology& side, std::uint64_t now_ms, SummaryScratch& scratch) {
  if (side.announcers.empty() || side_has_expired_announcer(side, now_ms)) return true;
  scratch.compute(side);
  return !scratch.matches(side);
}

// Stores `value` unless it equals what is stored; true when it did.
template <class T>
bool replace_if_changed(T& stored, T value) {
  if (stored == value) return false;
  stored = std::move(value);
  return true;
}

// Sorts a list of endpoint ids as a board stores it: without 200 to 202, ascending, unique.
void normalise_board_endpoints(std::vector<std::uint32_t>& ids) {
  std::erase_if(ids, [](std::uint32_t id) { return is_builtin_endpoint(id); });
  sort_dedup_ids(ids);
}

// What a node says it reaches (its announce and address packets) lists its own part and that of
// the routers behind it. An item (endpoint or time sync source) that one of the other boards it
// described lists, and that its own board does not list already, stays that board's: the node
// is not taken for a destination or a time source of what it only passes on, and what it says it
// reaches agrees with the boards it describes, so recording the two in turn settles instead of
// changing the table (and restarting announcements) every time.
template <class T>
void leave_to_described_boards(const TopologyAnnouncer& announcer, std::string_view name,
                               std::vector<T>& items, std::vector<T> TopologyBoard::*list) {
  static const std::vector<T> kNone;
  const std::vector<T>* own = &kNone;
  for (const TopologyBoard& board : announcer.routers) {
    if (board.sender_id == name) own = &(board.*list);
  }
  auto holds = [](const std::vector<T>& values, const T& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
  };
  for (const TopologyBoard& board : announcer.routers) {
    if (board.sender_id == name) continue;
    std::erase_if(items,
                  [&](const T& item) { return holds(board.*list, item) && !holds(*own, item); });
  }
}

}  // namespace

void recompute_side_summary(SideTopology& side) {
  SummaryScratch scratch;
  scratch.compute(side);
  scratch.store(side);
}

// ---- boards of an announcer --------------------------------------------------------------------

TopologyBoard& board_entry(TopologyAnnouncer& announcer, std::string_view name) {
  for (TopologyBoard& board : announcer.routers) {
    if (board.sender_id == name) return board;
  }
  TopologyBoard& added = announcer.routers.emplace_back();
  added.sender_id = std::string(name);
  return added;
}

void refresh_side_boards(TopologyAnnouncer& announcer) {
  normalize_topology_boards(announcer.routers);
  auto [endpoints, sources] = collect_reachable_endpoints_and_sources(announcer.routers);
  announcer.reachable_endpoints = std::move(endpoints);
  announcer.reachable_timesync_sources = std::move(sources);
}

void retain_nonzero_entries(TopologyTable& table) {
  bool any_empty = std::any_of(table.begin(), table.end(),
                               [](const auto& entry) { return entry.second.announcers.empty(); });
  if (!any_empty) return;
  std::erase_if(table.edit(), [](const auto& entry) { return entry.second.announcers.empty(); });
}

// ---- recording ---------------------------------------------------------------------------------

void touch_announcer(TopologyTable& table, std::uint64_t side, const std::string& name,
                     std::uint64_t now_ms) {
  SideTopology& entry = table[side];
  entry.announcers[name].last_seen_ms = now_ms;
  recompute_side_summary(entry);
}

bool replace_own_endpoints(TopologyAnnouncer& announcer, std::string_view name,
                           std::vector<std::uint32_t> endpoints) {
  leave_to_described_boards(announcer, name, endpoints, &TopologyBoard::endpoints);
  normalise_board_endpoints(endpoints);
  return replace_if_changed(board_entry(announcer, name).endpoints, std::move(endpoints));
}

void leave_to_side_boards(const TopologyTable& table, std::uint64_t side, std::string_view name,
                          std::vector<std::uint32_t>& endpoints) {
  const auto entry = table.find(side);
  if (entry == table.end() || endpoints.empty()) return;
  const std::vector<std::uint32_t>* own = nullptr;
  bool self_described = false;
  if (const auto self = entry->second.announcers.find(std::string(name));
      self != entry->second.announcers.end()) {
    self_described = self->second.described;
    for (const TopologyBoard& board : self->second.routers) {
      if (board.sender_id == name) own = &board.endpoints;
    }
  }
  auto holds = [](const std::vector<std::uint32_t>* values, std::uint32_t value) {
    return values && std::find(values->begin(), values->end(), value) != values->end();
  };
  for (const auto& [announcer_name, announcer] : entry->second.announcers) {
    if (announcer_name == name) continue;
    for (const TopologyBoard& board : announcer.routers) {
      // A node the other announcer describes as lying behind it. The other announcer's own
      // board is a claim like this one (two nodes of a shared side may serve the same endpoint),
      // unless both described themselves: then what this node's own description does not list
      // it only passes on (a node that passes discovery on, a Relay, leaves out of its topology
      // the boards of the nodes whose own topology it passes on to the side).
      if (board.sender_id == name) continue;
      if (board.sender_id == announcer_name && !(announcer.described && self_described)) {
        continue;
      }
      std::erase_if(endpoints, [&](std::uint32_t id) {
        return holds(&board.endpoints, id) && !holds(own, id);
      });
    }
  }
}

bool replace_own_timesync_sources(TopologyAnnouncer& announcer, std::string_view name,
                                  std::vector<std::string> sources) {
  leave_to_described_boards(announcer, name, sources, &TopologyBoard::timesync_sources);
  sort_dedup_names(sources);
  return replace_if_changed(board_entry(announcer, name).timesync_sources, std::move(sources));
}

bool replace_routers(TopologyAnnouncer& announcer, std::vector<TopologyBoard> routers) {
  normalize_topology_boards(routers);
  announcer.described = true;
  return replace_if_changed(announcer.routers, std::move(routers));
}

bool replace_address_facts(TopologyAnnouncer& announcer, std::string_view name,
                           std::vector<std::uint32_t> endpoints, std::vector<std::string> sources,
                           std::vector<std::uint32_t> network_variables) {
  const bool endpoints_changed = replace_own_endpoints(announcer, name, std::move(endpoints));
  const bool sources_changed = replace_own_timesync_sources(announcer, name, std::move(sources));
  sort_dedup_ids(network_variables);
  const bool variables_changed =
      replace_if_changed(announcer.network_variables, std::move(network_variables));
  return endpoints_changed || sources_changed || variables_changed;
}

// ---- leave and expiry --------------------------------------------------------------------------

bool forget_node(TopologyTable& table, std::string_view name) {
  const TopologyTable before = table;  // the same content keeps the same stamp
  for (auto& [side, entry] : table.edit()) {
    if (auto it = entry.announcers.find(std::string(name)); it != entry.announcers.end()) {
      entry.announcers.erase(it);
    }
    for (auto& [announcer_name, announcer] : entry.announcers) {
      std::erase_if(announcer.routers,
                    [&](const TopologyBoard& board) { return board.sender_id == name; });
      for (TopologyBoard& board : announcer.routers) board.connections.erase(name);
      refresh_side_boards(announcer);
    }
    recompute_side_summary(entry);
  }
  retain_nonzero_entries(table);
  if (table == before) {
    table = before;
    return false;
  }
  return true;
}

bool TopologyTable::refresh_heard(std::uint64_t now_ms) {
  const std::uint64_t heard_at = std::min(last_pass_ms_, now_ms);
  last_pass_ms_ = now_ms;
  if (!any_heard_) return false;
  any_heard_ = false;
  bool revived = false;
  for (std::uint64_t side = 0; side < heard_.size(); ++side) {
    if (!heard_[side]) continue;
    heard_[side] = false;
    const auto it = entries_.find(side);
    if (it == entries_.end() || it->second.announcers.size() != 1) continue;
    TopologyAnnouncer& announcer = it->second.announcers.begin()->second;
    if (announcer.last_seen_ms >= heard_at) continue;
    revived = revived || (!topology_live(now_ms, announcer.last_seen_ms) &&
                          topology_live(now_ms, heard_at));
    announcer.last_seen_ms = heard_at;
    it->second.last_seen_ms = std::max(it->second.last_seen_ms, heard_at);
  }
  if (revived) restamp();
  return revived;
}

bool expire_topology(TopologyTable& table, std::uint64_t now_ms) {
  // Neighbours heard since the last pass are live, whatever became of their announcements.
  const bool revived = table.refresh_heard(now_ms);
  // The summaries are worked out again only when the table changed since a pass found it quiet:
  // otherwise only an announcer grown too old calls for a pass, and none has while the oldest
  // the pass saw is live.
  const std::optional<std::uint64_t> oldest = table.quiet_oldest_seen();
  if (oldest && topology_live(now_ms, *oldest)) return revived;
  SummaryScratch scratch;
  const bool work = std::any_of(table.begin(), table.end(), [&](const auto& entry) {
    return oldest ? side_has_expired_announcer(entry.second, now_ms)
                  : side_needs_expiry(entry.second, now_ms, scratch);
  });
  if (!work) {
    table.note_quiet(oldest_announcer_seen(table));
    return revived;
  }
  auto& entries = table.edit();
  for (auto it = entries.begin(); it != entries.end();) {
    SideTopology& side = it->second;
    std::erase_if(side.announcers, [&](const auto& announcer) {
      return announcer_expired(announcer.second, now_ms);
    });
    scratch.compute(side);
    scratch.store(side);
    it = side.announcers.empty() ? entries.erase(it) : std::next(it);
  }
  table.note_quiet(oldest_announcer_seen(table));
  return true;
}

namespace {

// The board the announcer described of itself; none before its topology packet (or without it).
const TopologyBoard* own_board_of(const std::string& name, const TopologyAnnouncer& announcer) {
  for (const TopologyBoard& board : announcer.routers) {
    if (board.sender_id == name) return &board;
  }
  return nullptr;
}

}  // namespace

bool announcer_in_view(const SideTopology& entry, const std::string& name,
                       const TopologyAnnouncer& announcer, std::uint64_t now_ms) {
  if (announcer.relay) return true;
  bool relayed = false;
  const TopologyBoard* own = own_board_of(name, announcer);
  for (const auto& [relay_name, relay] : entry.announcers) {
    if (!relay.relay || !topology_live(now_ms, relay.last_seen_ms)) continue;
    relayed = true;
    const TopologyBoard* relay_board = own_board_of(relay_name, relay);
    if (relay_board && relay_board->connections.contains_sorted(name) &&
        (!announcer.described || (own && own->connections.contains_sorted(relay_name)))) {
      return true;
    }
  }
  return !relayed;
}

TopologyExpiry expire_topology_noting_news(TopologyTable& table, std::uint64_t now_ms) {
  TopologyExpiry expiry;
  // Looked at only when expiry may remove something: the quiet note tells when it cannot.
  const std::optional<std::uint64_t> oldest = table.quiet_oldest_seen();
  if (!oldest || !topology_live(now_ms, *oldest)) {
    for (const auto& [side, entry] : table) {
      for (const auto& [name, announcer] : entry.announcers) {
        if (!topology_live(now_ms, announcer.last_seen_ms) &&
            announcer_in_view(entry, name, announcer, now_ms)) {
          expiry.news = true;
        }
      }
    }
  }
  expiry.changed = expire_topology(table, now_ms);
  expiry.news = expiry.news && expiry.changed;
  return expiry;
}

std::optional<std::uint64_t> announcer_heard_at(const TopologyTable& table, std::uint64_t side,
                                                std::string_view sender) {
  const auto entry = table.find(side);
  if (entry == table.end()) return std::nullopt;
  const auto& announcers = entry->second.announcers;
  if (const auto it = announcers.find(std::string(sender)); it != announcers.end()) {
    return it->second.last_seen_ms;
  }
  const std::optional<std::uint32_t> number = addr_name_number(sender);
  if (!number) return std::nullopt;
  for (const auto& [name, announcer] : announcers) {
    if (!unnamed_wire_address(name) && wire_source_address(name) == *number) {
      return announcer.last_seen_ms;
    }
  }
  return std::nullopt;
}

bool topology_hears(const TopologyTable& table, std::string_view name, std::uint64_t now_ms) {
  for (const auto& [side, entry] : table) {
    if (!topology_live(now_ms, entry.last_seen_ms)) continue;
    for (const auto& [announcer_name, announcer] : entry.announcers) {
      if (!topology_live(now_ms, announcer.last_seen_ms)) continue;
      if (announcer_name == name) return true;
      for (const TopologyBoard& board : announcer.routers) {
        if (board.sender_id == name) return true;
      }
    }
  }
  return false;
}

}  // namespace vrelmox
