// Frames of a held reliable stream in a node's transmit queue, on bare node tables of both kinds:
// they wait while the node's other records leave, leave in their order once acknowledgements
// make room, keep fresh packets of the stream behind them, and are released with the stream
// once none is queued; an eviction takes one of them like any queued record, counted.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "config/tuning.hpp"
#include "link/reliable_transmit.hpp"
#include "node/node_state.hpp"
#include "support/result_printers.hpp"
#include "support/router_support.hpp"

namespace vrelmox {
namespace {

using testing::make_test_packet;
using testing::pack_test_packet;
using testing::register_test_type;

constexpr std::uint32_t kOrdered = 523;
constexpr std::uint64_t kHeldSide = 1, kOtherSide = 2;
constexpr std::uint8_t kPriority = 30;

// Records of each node kind for a side, and the frame a record carries. Relay items come from
// another side: forwarded frames of a reliable type, which the budget evicts last.
template <class Kind>
struct Records;
template <>
struct Records<RouterKind> {
  static TxRecord make(std::uint64_t side, const SharedBytes& frame) {
    return {{TxItem::ToSide{std::nullopt, PacketForm(frame), side}}, true, kPriority};
  }
  static const std::uint8_t* frame_of(const TxRecord& record) {
    return paths::bytes_of(*std::get<TxItem::ToSide>(record.item.value).packet.packed()).data();
  }
};
template <>
struct Records<RelayKind> {
  static RelayTxItem make(std::uint64_t side, const SharedBytes& frame) {
    return {std::uint64_t{7}, side, PacketForm(frame), kPriority};
  }
  static const std::uint8_t* frame_of(const RelayTxItem& item) {
    return paths::bytes_of(*item.form.packed()).data();
  }
};

template <class Kind>
class HeldStreamTest : public ::testing::Test {
 protected:
  using R = Records<Kind>;

  void SetUp() override {
    register_test_type(kOrdered, kPriority, ReliableMode::Ordered);
    for (std::uint8_t i = 0; i < 8; ++i) {
      frames.push_back(pack_test_packet(make_test_packet(kOrdered, std::vector<std::uint8_t>{i})));
    }
    // The held side's history is full: every number it handed out waits for acknowledgement.
    ReliableTxState& stream = state.link.reliable_tx[{kHeldSide, kOrdered}];
    for (std::uint32_t seq = 1; seq <= limit; ++seq) {
      stream.history.insert_or_assign(seq, ReliableHistoryEntry{frames[0], 0, 0, {}, false});
    }
    stream.next_seq = limit + 1;
  }

  // Queues frame `i` for `side`.
  void push(std::uint64_t side, std::size_t i) {
    ASSERT_TRUE(push_tx(state.tables, R::make(side, frames.at(i))));
  }
  // The frames, by index, of the records pop_sendable hands out until it finds none.
  std::vector<std::size_t> drain() {
    std::vector<std::size_t> out;
    while (auto record = pop_sendable(state)) {
      for (std::size_t i = 0; i < frames.size(); ++i) {
        if (paths::bytes_of(frames[i]).data() == R::frame_of(*record)) out.push_back(i);
      }
    }
    return out;
  }
  void acknowledge(std::uint32_t seq) {
    apply_reliable_ack(state.link, kHeldSide, kOrdered, seq, ReliableMode::Ordered);
  }
  // A frame of the held stream left: its number joins the history.
  void sent(std::uint32_t seq) {
    ReliableTxState& stream = state.link.reliable_tx[{kHeldSide, kOrdered}];
    stream.history.insert_or_assign(seq, ReliableHistoryEntry{frames[0], 0, 0, {}, false});
    stream.next_seq = seq + 1;
  }
  bool fresh_refused() { return !reserve_sequence(state, kHeldSide, kOrdered, false).has_value(); }

  const std::uint32_t limit = static_cast<std::uint32_t>(runtime_tuning::reliable_max_pending());
  NodeState<Kind> state{MemoryConfig{.max_queue_budget = 1 << 20}};
  std::vector<SharedBytes> frames;
};

using Kinds = ::testing::Types<RouterKind, RelayKind>;
TYPED_TEST_SUITE(HeldStreamTest, Kinds);

TYPED_TEST(HeldStreamTest, FramesWaitWhileOthersLeaveThenLeaveInOrderAndTheStreamIsReleased) {
  // Held frames 0, 2, 4 among frames 1, 3 for another side.
  for (std::size_t i = 0; i < 5; ++i) this->push(i % 2 == 0 ? kHeldSide : kOtherSide, i);
  hold_stream(this->state, kHeldSide, kOrdered);
  EXPECT_TRUE(this->fresh_refused());
  EXPECT_EQ(this->drain(), (std::vector<std::size_t>{1, 3}));
  const auto& queue = this->state.tables.tx_queue;
  EXPECT_EQ(queue.length(), 3u);
  EXPECT_EQ(queue.parked(), 3u);
  // A fresh frame of the stream queues behind its waiting frames; another side's still leaves.
  this->push(kHeldSide, 5);
  this->push(kOtherSide, 6);
  EXPECT_EQ(this->drain(), (std::vector<std::size_t>{6}));
  // Room for one frame: the first leaves, then the stream waits again.
  this->acknowledge(1);
  auto first = pop_sendable(this->state);
  ASSERT_TRUE(first);
  this->sent(this->limit + 1);
  EXPECT_EQ(this->drain(), (std::vector<std::size_t>{}));
  EXPECT_TRUE(this->fresh_refused());
  // Room for all: the rest leave in their order, and the stream is released.
  this->acknowledge(this->limit + 1);
  EXPECT_EQ(this->drain(), (std::vector<std::size_t>{2, 4, 5}));
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.used_bytes(), 0u);
  EXPECT_TRUE(queue.holds_none());
  EXPECT_FALSE(this->fresh_refused());
}

TYPED_TEST(HeldStreamTest, TheBudgetEvictsAWaitingFrameCountedAndTheRestStillLeave) {
  for (std::size_t i = 0; i < 3; ++i) this->push(kHeldSide, i);
  hold_stream(this->state, kHeldSide, kOrdered);
  EXPECT_EQ(this->drain(), (std::vector<std::size_t>{}));
  auto& tables = this->state.tables;
  const std::uint64_t bytes = tables.tx_queue.used_bytes();
  const std::uint64_t cost = QueueItemTraits<typename TypeParam::TxRecord>::cost(
      Records<TypeParam>::make(kHeldSide, this->frames[2]));
  // The newest waiting frame goes, counted as an eviction, its bytes with it.
  ASSERT_TRUE(evict_for_shared_budget(tables, QueueBudgetClass::TxQueue));
  EXPECT_EQ(tables.tx_queue.evictions(), 1u);
  EXPECT_EQ(tables.tx_queue.length(), 2u);
  EXPECT_EQ(tables.tx_queue.used_bytes(), bytes - cost);
  this->acknowledge(this->limit);
  EXPECT_EQ(this->drain(), (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(tables.tx_queue.holds_none());
}

}  // namespace
}  // namespace vrelmox
