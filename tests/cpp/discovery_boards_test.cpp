// Board lists: normalisation (one board per sender id, the first in list order kept), the merge
// by sender id, the union of what boards reach, the undirected links and the byte-wise order of
// names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/boards.hpp"
#include "support/discovery_helpers.hpp"

namespace vrelmox {
namespace {

using Names = std::vector<std::string>;
using testing::board;
using Ids = std::vector<std::uint32_t>;

TEST(BoardsTest, NormalisingABoardSortsItsListsAndDropsSelfAndBuiltins) {
  std::vector<TopologyBoard> boards{
      board("self", {202, 7, 200, 7, 201}, {"B", "A", "A", "self"}, {"t2", "t1", "t2"})};
  normalize_topology_boards(boards);
  EXPECT_EQ(boards, (std::vector{board("self", {7}, {"A", "B"}, {"t1", "t2"})}));
}

TEST(BoardsTest, DuplicateSenderIdsKeepTheFirstBoardWhole) {
  // Stable: the first of the boards named B in payload order stays, never a union of both.
  std::vector<TopologyBoard> boards{board("B", {1}), board("A"), board("B", {2})};
  normalize_topology_boards(boards);
  EXPECT_EQ(boards, (std::vector{board("A"), board("B", {1})}));

  // So normalising the same list again gives the same result.
  std::vector<TopologyBoard> again{board("B", {1}), board("A"), board("B", {2})};
  normalize_topology_boards(again);
  EXPECT_EQ(again, boards);
}

TEST(BoardsTest, NamesAreOrderedByUnsignedBytesShorterFirst) {
  Names names{"\xC3\xA9", "b", "ab", "a", "b", "\x7F", ""};
  sort_dedup_names(names);
  EXPECT_EQ(names, (Names{"", "a", "ab", "b", "\x7F", "\xC3\xA9"}));
}

TEST(BoardsTest, MergeUnitesExtraBoardsFieldByField) {
  struct Case {
    const char* name;
    std::vector<TopologyBoard> boards;
    std::vector<TopologyBoard> extra;
    std::vector<TopologyBoard> merged;
  };
  const std::vector<Case> cases{
      {"extra boards of one name unite",
       {},
       {board("X", {5}, {"Y"}), board("X", {3})},
       {board("X", {3, 5}, {"Y"})}},
      {"the last duplicate of boards stays before the merge",
       {board("X", {1}), board("X", {2})},
       {board("X", {5})},
       {board("X", {2, 5})}},
      {"new names are added in order, lists normalised",
       {board("M", {9}, {"M", "N"})},
       {board("A", {201, 4}), board("M", {9, 8}, {"K"})},
       {board("A", {4}), board("M", {8, 9}, {"K", "N"})}},
      {"empty stays empty", {}, {}, {}},
  };
  for (const Case& c : cases) {
    auto boards = c.boards;
    merge_topology_boards(boards, c.extra);
    EXPECT_EQ(boards, c.merged) << c.name;
  }
}

TEST(BoardsTest, ReachableEndpointsAndSourcesAreTheUnionWithoutBuiltins) {
  const std::vector<TopologyBoard> boards{board("A", {201, 9}, {}, {"s1", ""}),
                                          board("B", {9, 200}, {}, {"s0"})};
  const auto [endpoints, sources] = collect_reachable_endpoints_and_sources(boards);
  EXPECT_EQ(endpoints, (Ids{9}));
  EXPECT_EQ(sources, (Names{"", "s0", "s1"}));

  const auto [no_endpoints, no_sources] = collect_reachable_endpoints_and_sources({});
  EXPECT_TRUE(no_endpoints.empty() && no_sources.empty());
}

TEST(BoardsTest, LinksAreUndirectedAndListedOnce) {
  const std::vector<TopologyBoard> boards{board("A", {}, {"B", "C"}), board("B", {}, {"A"}),
                                          board("D", {}, {"D", "Z"})};
  EXPECT_EQ(topology_links(boards),
            (std::vector<TopologyLink>{{"A", "B"}, {"A", "C"}, {"D", "Z"}}));
  EXPECT_TRUE(topology_links({}).empty());
}

// A board's connections are kept as one block of name bytes and one of end offsets: the names
// read back as they were added, whatever their bytes (the empty name and bytes past 0x7F
// included), sort byte-wise without repeats, and take their length and 4 bytes each.
TEST(BoardsTest, ConnectionsKeepTheirNamesCompactly) {
  const std::string high("\xc3\xa9t\xc3\xa9", 5);
  NameList list{"zeta", "", "alpha", high, "alpha"};
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list, (Names{"zeta", "", "alpha", high, "alpha"}));
  EXPECT_EQ(list[3], high);
  EXPECT_EQ(list.heap_bytes(), 4 + 0 + 5 + 5 + 5 + 5 * 4u);
  EXPECT_FALSE(list.sorted_unique());
  EXPECT_TRUE(list.contains("alpha"));
  EXPECT_FALSE(list.contains("alp"));

  list.sort_unique();
  EXPECT_EQ(list, (Names{"", "alpha", "zeta", high}));  // unsigned bytes: 0xC3 sorts last
  EXPECT_TRUE(list.sorted_unique());
  EXPECT_TRUE(list.contains_sorted("zeta"));
  EXPECT_FALSE(list.contains_sorted("omega"));

  EXPECT_TRUE(list.erase("alpha"));
  EXPECT_FALSE(list.erase("alpha"));
  EXPECT_EQ(list.erase_if([](std::string_view name) { return name.empty(); }), 1u);
  EXPECT_EQ(list, (Names{"zeta", high}));
  list.append(NameList{"mu"});
  list.push_back("nu");
  EXPECT_EQ(list.strings(), (Names{"zeta", high, "mu", "nu"}));
  EXPECT_EQ(list, (NameList{"zeta", high, "mu", "nu"}));
  EXPECT_NE(list, (NameList{"zeta", high, "mu"}));
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.heap_bytes(), 0u);
}

}  // namespace
}  // namespace vrelmox
