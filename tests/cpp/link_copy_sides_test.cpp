// Where a node holds the sides of what it passes on: a node of three sides or more, while its
// view is young or its topology shows a cycle through it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "link/receive_steps.hpp"
#include "link/return_routes.hpp"

namespace vrelmox {
namespace {

// (side, announcer, the boards it described)
using Heard = std::vector<std::tuple<std::uint64_t, std::string, std::vector<std::string>>>;

TopologyTable table_of(const Heard& heard) {
  TopologyTable table;
  for (const auto& [side, name, boards] : heard) {
    TopologyAnnouncer& announcer = table[side].announcers[name];
    for (const std::string& board : boards) announcer.routers.push_back(TopologyBoard{board});
  }
  return table;
}

TEST(CopySidesTest, ACycleIsANodeBehindTwoSidesOtherThanTheNodeItself) {
  struct Case {
    const char* what;
    Heard heard;
    bool cycle;
  };
  const Case cases[] = {
      {"a star's hub: each node behind its own side, the hub's board behind all",
       {{0, "a", {"a", "hub"}}, {1, "b", {"b", "hub"}}, {2, "c", {"c", "hub"}}},
       false},
      {"a fork of a tree",
       {{0, "a", {"a", "x", "y"}}, {1, "b", {"b"}}, {2, "c", {"c", "z"}}},
       false},
      {"where a ring is entered: d described behind both ring sides",
       {{0, "a", {"a"}}, {1, "c", {"c", "d"}}, {2, "e", {"e", "d"}}},
       true},
      {"an announcer heard behind two sides", {{0, "a", {}}, {1, "c", {}}, {2, "c", {}}}, true},
      {"one side, several announcers", {{0, "a", {"b"}}, {0, "b", {"a"}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(topology_shows_cycle(table_of(c.heard), "hub"), c.cycle);
  }
}

TEST(CopySidesTest, ANodeHoldsWhileItsViewIsYoungOrShowsACycle) {
  NodeState<RelayKind> node{MemoryConfig{}};
  for (int i = 0; i < 3; ++i) node.sides.add(NodeSide{});
  const Heard star = {{0, "a", {"a"}}, {1, "b", {"b"}}, {2, "c", {"c"}}};
  const Heard ring = {{0, "a", {"a"}}, {1, "c", {"c", "d"}}, {2, "e", {"e", "d"}}};
  struct Step {
    const char* what;
    const Heard* heard;  // null: the topology holds no node
    std::uint64_t now_ms;
    bool holds;
  };
  const Step steps[] = {
      {"nothing heard yet", nullptr, 1000, true},
      {"a star heard", &star, 2000, true},
      {"young until the topology has held nodes that long", &star, 2000 + kAnnouncerLiveMs - 1,
       true},
      {"settled on a star", &star, 2000 + kAnnouncerLiveMs, false},
      {"a cycle shown", &ring, 40000, true},
      {"the cycle gone again", &star, 40001, false},
      {"a clock stepped back leaves a settled view settled", &star, 1500, false},
      {"forgotten, the view starts again", nullptr, 90000, true},
      {"heard again", &star, 90001, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    node.tables.topology = s.heard ? table_of(*s.heard) : TopologyTable{};
    note_copy_sides_view(node, "hub", s.now_ms);
    EXPECT_EQ(holds_copy_sides(node), s.holds);
  }
  // A node of two sides never holds.
  ASSERT_TRUE(node.sides.remove(2));
  node.tables.topology = table_of(ring);
  note_copy_sides_view(node, "hub", 100000);
  EXPECT_FALSE(holds_copy_sides(node));
}

// A holding node remembers the side of a packet only once it sends the packet on: a packet it only
// takes in (delivered here, or going nowhere) holds no room, and a copy of a packet it sent on
// that comes back on another side ends here, however often copies come round that way (the side
// held stays where the origin's copies come from, unless the topology shows the origin nearer
// on the other side), while its origin's next copy goes on. The return route stays with the side
// held: a copy that ends here does not turn the packet's acknowledgement back into the cycle it
// came round (where every node of the cycle took the last copy's side, acknowledgements would go
// round for ever).
TEST(CopySidesTest, OnlyAPacketSentOnIsHeldWithItsSide) {
  NodeState<RelayKind> node{MemoryConfig{}};
  for (int i = 0; i < 3; ++i) node.sides.add(NodeSide{});
  note_copy_sides_view(node, "hub", 1000);  // nothing heard yet: the view is young
  ASSERT_TRUE(holds_copy_sides(node));

  EXPECT_FALSE(judge_copy(node, 0, 7, "").circled);  // taken in, not sent on
  EXPECT_EQ(node.tables.forwarded_ids.side_of(7), nullptr);
  EXPECT_TRUE(node.tables.forwarded_ids.empty());

  EXPECT_FALSE(judge_copy(node, 0, 9, "").circled);
  note_copy_passed_on(node, 0, 9);  // target selection sent it on
  ASSERT_NE(node.tables.forwarded_ids.side_of(9), nullptr);
  struct Copy {
    const char* what;
    std::uint64_t side;
    bool sent_again;
    bool circled;
  };
  const Copy copies[] = {
      {"its origin's next copy", 0, true, false},
      {"a copy come round a cycle", 2, false, true},
      {"another copy come round the same way", 2, false, true},
      {"its origin's copy after them", 0, true, false},
  };
  for (const Copy& c : copies) {
    SCOPED_TRACE(c.what);
    const CopyVerdict verdict = judge_copy(node, c.side, 9, "");
    EXPECT_EQ(verdict.sent_again, c.sent_again);
    EXPECT_EQ(verdict.circled, c.circled);
    EXPECT_EQ(return_route(node.link.return_routes, 9), std::optional<std::uint64_t>(0));
  }
  EXPECT_EQ(node.tables.forwarded_ids.side_of(7), nullptr);

  // A node of two sides holds nothing it passes on.
  NodeState<RelayKind> two{MemoryConfig{}};
  for (int i = 0; i < 2; ++i) two.sides.add(NodeSide{});
  note_copy_sides_view(two, "hub", 1000);
  note_copy_passed_on(two, 0, 9);
  EXPECT_TRUE(two.tables.forwarded_ids.empty());
}

}  // namespace
}  // namespace vrelmox
