/*
 * Brings topology board lists into a sorted normal form and derives merged lists, unions, links
 * and hop distances from them. A merge gathers boards in a map keyed by sender id, appends the raw
 * lists and leaves ordering and duplicates to one normalising pass at the end. The distance search
 * depends on that normal form, because it finds boards and connections by binary search; the union
 * and link functions take boards in any order. Nothing is kept between calls.
 */
#include "discovery/boards.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "config/registry.hpp"

namespace vrelmox {

namespace {

void drop_builtin_endpoints(std::vector<std::uint32_t>& ids) {
  std::erase_if(ids, [](std::uint32_t id) { return is_builtin_endpoint(id); });
}

// True when the list is strictly ascending (sorted, no repeats).
template <class T>
bool strictly_ascending(const std::vector<T>& items) {
  // Searches for a neighbouring pair that does not ascend, so equal neighbours fail too: 3, 3 is
  // rejected, while an empty or one-element list passes.
  return std::adjacent_find(items.begin(), items.end(),
                            [](const T& a, const T& b) { return !(a < b); }) == items.end();
}

// The own-name lookup needs sorted connections, so it stays behind the sorted_unique test that
// guards it.
bool board_normalised(const TopologyBoard& board) {
  return strictly_ascending(board.endpoints) &&
         std::none_of(board.endpoints.begin(), board.endpoints.end(), is_builtin_endpoint) &&
         strictly_ascending(board.timesync_sources) && board.connections.sorted_unique() &&
         !board.connections.contains_sorted(board.sender_id);
}

// Lists that are stored normalised are normalised again after every change; checking first
// spares them the sorts (and the stable sort's buffer).
bool boards_normalised(const std::vector<TopologyBoard>& boards) {
  for (std::size_t i = 0; i < boards.size(); ++i) {
    if (!board_normalised(boards[i])) return false;
    if (i != 0 && !(boards[i - 1].sender_id < boards[i].sender_id)) return false;
  }
  return true;
}

// Has to establish every condition board_normalised tests; a condition added to one belongs in the
// other, or lists would be normalised again on each call.
void normalize_board(TopologyBoard& board) {
  drop_builtin_endpoints(board.endpoints);
  sort_dedup_ids(board.endpoints);
  sort_dedup_names(board.timesync_sources);
  board.connections.erase(board.sender_id);
  board.connections.sort_unique();
}

template <class T>
void append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

void sort_dedup_names(std::vector<std::string>& names) {
  if (names.size() < 2) return;
  std::sort(names.begin(), names.end());
  // unique removes only adjacent repeats, hence the sort first: b, a, b becomes a, b, b and then
  // a, b.
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

void sort_dedup_ids(std::vector<std::uint32_t>& ids) {
  if (ids.size() < 2) return;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

void normalize_topology_boards(std::vector<TopologyBoard>& boards) {
  if (boards_normalised(boards)) return;
  for (TopologyBoard& board : boards) normalize_board(board);
  // Comes after the loop so that a lone board still has its own lists normalised.
  if (boards.size() < 2) return;
  std::stable_sort(
      boards.begin(), boards.end(),
      [](const TopologyBoard& a, const TopologyBoard& b) { return a.sender_id < b.sender_id; });
  boards.erase(std::unique(boards.begin(), boards.end(),
                           [](const TopologyBoard& a, const TopologyBoard& b) {
                             return a.sender_id == b.sender_id;
                           }),
               boards.end());
}

void merge_topology_boards(std::vector<TopologyBoard>& boards,
                           const std::vector<TopologyBoard>& extra) {
  std::map<std::string, TopologyBoard> merged;
  // The boards are moved from here, so `extra` must not be the same vector as `boards`.
  for (TopologyBoard& board : boards) merged.insert_or_assign(board.sender_id, std::move(board));
  for (const TopologyBoard& board : extra) {
    auto [it, inserted] = merged.try_emplace(board.sender_id);
    TopologyBoard& into = it->second;
    // A board just created by try_emplace has no sender id yet; the map key alone would be lost
    // when the values are moved out below.
    if (inserted) into.sender_id = board.sender_id;
    append(into.endpoints, board.endpoints);
    append(into.timesync_sources, board.timesync_sources);
    into.connections.append(board.connections);
  }
  boards.clear();
  boards.reserve(merged.size());
  for (auto& [name, board] : merged) boards.push_back(std::move(board));
  // The map already yields ascending sender ids, but appended lists can be unsorted or repeat:
  // endpoints 1, 5 and 3, 5 join as 1, 5, 3, 5 and end as 1, 3, 5.
  normalize_topology_boards(boards);
}

std::pair<std::vector<std::uint32_t>, std::vector<std::string>>
collect_reachable_endpoints_and_sources(const std::vector<TopologyBoard>& boards) {
  std::vector<std::uint32_t> endpoints;
  std::vector<std::string> sources;
  for (const TopologyBoard& board : boards) {
    append(endpoints, board.endpoints);
    append(sources, board.timesync_sources);
  }
  sort_dedup_ids(endpoints);
  drop_builtin_endpoints(endpoints);
  sort_dedup_names(sources);
  return {std::move(endpoints), std::move(sources)};
}

std::vector<TopologyLink> topology_links(const std::vector<TopologyBoard>& boards) {
  std::vector<TopologyLink> links;
  for (const TopologyBoard& board : boards) {
    for (std::string_view peer : board.connections) {
      if (peer == board.sender_id) continue;
      // Putting the smaller name first makes a link listed from both ends two equal entries, which
      // the sort and unique below reduce to one.
      if (peer < board.sender_id) {
        links.push_back({std::string(peer), board.sender_id});
      } else {
        links.push_back({board.sender_id, std::string(peer)});
      }
    }
  }
  std::sort(links.begin(), links.end());
  links.erase(std::unique(links.begin(), links.end()), links.end());
  return links;
}

namespace {

// The index of the board named `name` in a normalised list (sorted by name), or none.
std::optional<std::size_t> board_index(const std::vector<TopologyBoard>& boards,
                                       std::string_view name) {
  const auto it = std::lower_bound(
      boards.begin(), boards.end(), name,
      [](const TopologyBoard& board, std::string_view key) { return board.sender_id < key; });
  // lower_bound gives the first name not less than the key, which may be another board: looking up
  // b among a, c lands on c.
  if (it == boards.end() || it->sender_id != name) return std::nullopt;
  return static_cast<std::size_t>(it - boards.begin());
}

bool lists(const TopologyBoard& board, std::string_view name) {
  return board.connections.contains_sorted(name);
}

}  // namespace

// Breadth-first search in which the distance array doubles as the visited mark. With a-b and b-c
// listed by both ends and a-c listed by a alone, the distances from a are 0, 1, 2.
std::vector<std::uint64_t> two_way_distances(const std::vector<TopologyBoard>& boards,
                                             std::string_view from, std::string_view avoid) {
  std::vector<std::uint64_t> distance(boards.size(), kUnreachedBoard);
  const std::optional<std::size_t> start = board_index(boards, from);
  if (!start || (!avoid.empty() && from == avoid)) return distance;
  distance[*start] = 0;
  std::vector<std::size_t> queue{*start};
  // The queue grows inside the loop, so its size is read anew each time; a board enters at most
  // once, which bounds the search.
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const TopologyBoard& at = boards[queue[head]];
    for (std::string_view peer : at.connections) {
      if (!avoid.empty() && peer == avoid) continue;
      const std::optional<std::size_t> next = board_index(boards, peer);
      if (!next || distance[*next] != kUnreachedBoard || !lists(boards[*next], at.sender_id)) {
        continue;
      }
      distance[*next] = distance[queue[head]] + 1;
      queue.push_back(*next);
    }
  }
  return distance;
}

}  // namespace vrelmox
