// The list operations that keep topology boards in one canonical form and combine them: board
// normalisation, the merge of board lists by sender id, the union of what a list of boards
// reaches, the undirected links between boards, and the byte-wise sort of names. Pure functions
// on values, shared by both node kinds.
//
// Names are ordered byte-wise (unsigned bytes, the shorter first on a common prefix), which is
// the order of std::string's own comparison.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery/topology.hpp"

namespace vrelmox {

// An undirected link between two routers, `source` before `target` byte-wise.
struct TopologyLink {
  std::string source;
  std::string target;

  friend bool operator==(const TopologyLink&, const TopologyLink&) = default;
  friend auto operator<=>(const TopologyLink&, const TopologyLink&) = default;
};

// Sorts byte-wise and drops repeated names.
void sort_dedup_names(std::vector<std::string>& names);
// Sorts ascending and drops repeated ids.
void sort_dedup_ids(std::vector<std::uint32_t>& ids);

// Each board: endpoints without 200 to 202, ascending and unique; time sync sources sorted and
// unique; connections without the board's own name, sorted and unique. Then the boards sorted
// by sender id with one board per sender id: of boards with one sender id the first in list
// order is kept whole (the sort is stable), so normalising the same list twice gives the same
// result.
void normalize_topology_boards(std::vector<TopologyBoard>& boards);

// Folds `extra` into `boards`: of boards with one sender id inside `boards` the last in list
// order stays; each board of `extra` is united field by field with the board of its sender id
// (created when absent); the result is normalised.
void merge_topology_boards(std::vector<TopologyBoard>& boards,
                           const std::vector<TopologyBoard>& extra);

// The endpoints (ascending, unique, without 200 to 202) and the time sync sources (sorted,
// unique; empty names kept) of all boards.
std::pair<std::vector<std::uint32_t>, std::vector<std::string>>
collect_reachable_endpoints_and_sources(const std::vector<TopologyBoard>& boards);

// One link per pair of names that a board's connection joins (self-connections left out),
// sorted and unique. A connection to a name without a board of its own still gives a link.
std::vector<TopologyLink> topology_links(const std::vector<TopologyBoard>& boards);

// A distance kUnreachedBoard: the board cannot be reached.
inline constexpr std::uint64_t kUnreachedBoard = ~std::uint64_t{0};

// The hop distance of each board of a normalised list (by index) from the board named `from`,
// over the links that both ends list (each board names the other among its connections), never
// passing through a board named `avoid` (empty: none is avoided); kUnreachedBoard for a board
// that cannot be reached so, and for every board when `from` has none. A link one end alone lists
// is what a board still says of a neighbour that no longer says it back: the neighbour forgot it
// (left, expired) or has not heard it yet, so it is no way to the board.
std::vector<std::uint64_t> two_way_distances(const std::vector<TopologyBoard>& boards,
                                             std::string_view from, std::string_view avoid);

}  // namespace vrelmox
