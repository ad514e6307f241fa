// The ring of frames a reliable stream keeps: entries stay in ascending sequence order whatever
// the ring's storage does (growth while its start is in the middle of the storage, entries taken
// from either end or the middle, one put in below the highest), and lookups find exactly the
// entries kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "link/reliable_history.hpp"

namespace vrelmox {
namespace {

std::vector<std::uint32_t> sequences(const ReliableHistory& history) {
  std::vector<std::uint32_t> out;
  for (const auto& [seq, entry] : history) out.push_back(seq);
  return out;
}

void add(ReliableHistory& history, std::uint32_t first, std::uint32_t last) {
  for (std::uint32_t seq = first; seq <= last; ++seq) {
    history.insert_or_assign(seq, ReliableHistoryEntry{nullptr, seq, 0, {}, false});
  }
}

TEST(ReliableHistoryTest, EntriesStayInSequenceOrderThroughEveryChangeOfTheRing) {
  using Seqs = std::vector<std::uint32_t>;
  ReliableHistory history;
  EXPECT_TRUE(history.empty());
  EXPECT_FALSE(history.erase(1));
  history.erase_through(5);  // nothing to take
  add(history, 1, 3);
  history.erase_through(2);  // the ring's start moves into its storage
  add(history, 4, 9);        // grows while wrapped
  EXPECT_EQ(sequences(history), (Seqs{3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(history.erase(6));  // from the middle
  EXPECT_FALSE(history.erase(6));
  EXPECT_TRUE(history.erase(9));  // from the high end
  EXPECT_EQ(sequences(history), (Seqs{3, 4, 5, 7, 8}));
  history[6].sent_ms = 66;  // put back below the highest
  EXPECT_EQ(sequences(history), (Seqs{3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(history.size(), 6u);
  history.erase_through(4);
  add(history, 10, 20);
  history.erase_through(17);
  EXPECT_EQ(sequences(history), (Seqs{18, 19, 20}));
  // Given below the highest, an entry still takes its place in order.
  history.insert_or_assign(16, ReliableHistoryEntry{nullptr, 16, 0, {}, false});
  add(history, 21, 21);
  EXPECT_EQ(sequences(history), (Seqs{16, 18, 19, 20, 21}));
  EXPECT_EQ(history.at(16).sent_ms, 16u);
}

TEST(ReliableHistoryTest, LookupsFindExactlyTheEntriesKept) {
  ReliableHistory history;
  add(history, 10, 14);
  history.erase(12);
  for (std::uint32_t seq : {9u, 12u, 15u}) {
    SCOPED_TRACE(seq);
    EXPECT_EQ(history.find(seq), nullptr);
    EXPECT_FALSE(history.contains(seq));
    EXPECT_THROW(history.at(seq), std::out_of_range);
  }
  for (std::uint32_t seq : {10u, 11u, 13u, 14u}) {
    SCOPED_TRACE(seq);
    ASSERT_NE(history.find(seq), nullptr);
    EXPECT_EQ(history.at(seq).sent_ms, seq);
  }
  // A sequence given again replaces its entry.
  history.insert_or_assign(13, ReliableHistoryEntry{nullptr, 99, 0, {}, false});
  EXPECT_EQ(history.at(13).sent_ms, 99u);
  EXPECT_EQ(history.size(), 4u);
}

}  // namespace
}  // namespace vrelmox
