// The shared byte buffer: one allocation per buffer, copies that share it, and views of borrowed
// bytes that never outlive the call that made them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "config/shared.hpp"

namespace {

std::atomic<long> g_allocations{0};
std::atomic<long> g_frees{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) g_frees.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  if (p) g_frees.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}

namespace vrelmox {
namespace {

using Bytes = std::vector<std::uint8_t>;

long allocations_during(auto&& f) {
  const long before = g_allocations.load();
  f();
  return g_allocations.load() - before;
}

TEST(SharedBytesTest, OneAllocationHoldsCountLengthAndBytes) {
  const Bytes source{1, 2, 3, 4, 5};
  SharedBytes bytes;
  EXPECT_EQ(allocations_during([&] { bytes = make_shared_bytes(source); }), 1);
  EXPECT_EQ(*bytes, source);
  EXPECT_EQ(bytes->size(), 5u);
  EXPECT_EQ(bytes.use_count(), 1);

  SharedBytes copy;
  EXPECT_EQ(allocations_during([&] { copy = bytes; }), 0);
  EXPECT_EQ(copy, bytes);  // the same buffer
  EXPECT_EQ(bytes.use_count(), 2);
  SharedBytes moved(std::move(copy));
  EXPECT_FALSE(copy);  // NOLINT: a moved-from holder is null
  EXPECT_EQ(bytes.use_count(), 2);
  moved = nullptr;
  EXPECT_EQ(bytes.use_count(), 1);

  // Empty buffers are buffers too; null is not.
  const SharedBytes empty = make_shared_bytes(Bytes{});
  EXPECT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(SharedBytes());
}

TEST(SharedBytesTest, WriterKeepsWhatWasWritten) {
  SharedBytesWriter writer(8);
  EXPECT_EQ(writer.capacity(), 8u);
  for (std::uint8_t i = 0; i < 8; ++i) writer.data()[i] = i;
  const SharedBytes bytes = std::move(writer).finish(3);
  EXPECT_EQ(*bytes, (Bytes{0, 1, 2}));
  // An abandoned writer frees its buffer (the sanitizers see a leak otherwise).
  SharedBytesWriter abandoned(16);
}

// Only the one holder of owned bytes may write them in place, or shorten them: a copy that
// shares them, a view of borrowed bytes and null get nothing to write and stay as they are.
TEST(SharedBytesTest, OnlyTheSoleHolderOfOwnedBytesMayWriteThem) {
  SharedBytes bytes = make_shared_bytes(Bytes{1, 2, 3, 4});
  std::uint8_t* sole = bytes.sole_writable();
  ASSERT_NE(sole, nullptr);
  sole[0] = 9;
  bytes.shrink_sole(2);
  EXPECT_EQ(*bytes, (Bytes{9, 2}));
  bytes.shrink_sole(8);  // never longer than it is
  EXPECT_EQ(*bytes, (Bytes{9, 2}));

  SharedBytes copy = bytes;
  EXPECT_EQ(bytes.sole_writable(), nullptr);
  EXPECT_EQ(copy.sole_writable(), nullptr);
  copy.shrink_sole(1);
  EXPECT_EQ(*bytes, (Bytes{9, 2}));
  copy = nullptr;
  EXPECT_NE(bytes.sole_writable(), nullptr);

  Bytes frame{1, 2, 3};
  const BorrowedBytes borrowed(frame);
  SharedBytes view(borrowed);
  EXPECT_EQ(view.sole_writable(), nullptr);
  view.shrink_sole(1);
  EXPECT_EQ(*view, frame);
  EXPECT_EQ(SharedBytes().sole_writable(), nullptr);
}

// A copy goes into a spare buffer held alone with room for it, taking it without allocating;
// otherwise into a new buffer, the spare left as it was.
TEST(SharedBytesTest, ACopyReusesASpareBufferHeldAloneWithRoom) {
  enum class Spare { Alone, Recycled, Shared, View, Null };
  const Bytes source{7, 8, 9};
  const struct {
    const char* name;
    Spare spare;
    Bytes bytes;
    bool reused;
  } cases[] = {
      {"held alone, longer", Spare::Alone, {1, 2, 3, 4}, true},
      {"held alone, as long", Spare::Alone, {1, 2, 3}, true},
      {"held alone, shorter", Spare::Alone, {1, 2}, false},
      {"a recycled block, shorter, with room in its block", Spare::Recycled, {1, 2}, true},
      {"shared", Spare::Shared, {1, 2, 3, 4}, false},
      {"a view", Spare::View, {1, 2, 3, 4}, false},
      {"null", Spare::Null, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BorrowedBytes borrowed(c.bytes);
    // Made where it stays: a view moved or copied would become bytes of its own.
    SharedBytes spare = c.spare == Spare::View       ? SharedBytes(borrowed)
                        : c.spare == Spare::Null     ? SharedBytes()
                        : c.spare == Spare::Recycled ? SharedBytes::recycled_copy_of(c.bytes)
                                                     : make_shared_bytes(c.bytes);
    const SharedBytes other = c.spare == Spare::Shared ? spare : SharedBytes();
    const ByteBuffer* buffer = spare.get();
    SharedBytes copy;
    EXPECT_EQ(allocations_during([&] { copy = SharedBytes::copy_reusing(spare, source); }),
              c.reused ? 0 : 1);
    EXPECT_EQ(*copy, source);
    EXPECT_EQ(copy.get() == buffer, c.reused);
    EXPECT_EQ(!spare, c.reused || c.spare == Spare::Null);
    if (spare) {
      EXPECT_EQ(*spare, c.bytes);
    }
  }
}

TEST(SharedBytesTest, ViewsOfBorrowedBytesBecomeCopiesWhenKept) {
  Bytes frame{9, 8, 7};
  const BorrowedBytes borrowed(frame);
  SharedBytes view(borrowed);
  EXPECT_TRUE(view.borrowed());
  EXPECT_EQ(view->data(), frame.data());  // no copy while the call runs
  EXPECT_EQ(view.use_count(), 1);

  SharedBytes copy;
  EXPECT_EQ(allocations_during([&] { copy = view; }), 1);
  SharedBytes moved;
  EXPECT_EQ(allocations_during([&] { moved = std::move(view); }), 1);
  for (const SharedBytes* kept : {&copy, &moved}) {
    EXPECT_FALSE(kept->borrowed());
    EXPECT_NE((*kept)->data(), frame.data());
    EXPECT_EQ(**kept, (Bytes{9, 8, 7}));
  }
  EXPECT_TRUE(view.borrowed()) << "the view stays where it was made";
  frame[0] = 0;  // the caller's bytes change or go away; the kept copies do not
  EXPECT_EQ(*copy, (Bytes{9, 8, 7}));
  EXPECT_EQ((*view)[0], 0);
}

TEST(SharedBytesTest, RecycledCopiesReuseTheThreadsSpareBlockOfTheirSize) {
  // Each case runs on a thread of its own, which starts with no spare: a first copy of `first`
  // bytes is released, then a copy of `second` bytes is made.
  struct Case {
    const char* name;
    std::size_t first;
    std::size_t second;
    bool reused;  // the second copy is made in the first one's block, with no allocation
  };
  const Case cases[] = {
      {"the same length", 100, 100, true},
      {"a length the heap rounds alike", 97, 110, true},
      {"a longer one", 100, 120, false},
      {"a shorter one", 100, 64, false},
      {"empty, then empty", 0, 0, true},
      {"empty, then a few bytes", 0, 16, true},
      {"the longest kept", 2048, 2048, true},
      {"longer than any kept", 2049, 2049, false},
  };
  for (const Case& c : cases) {
    std::thread([&] {
      SCOPED_TRACE(c.name);
      const Bytes first(c.first, 1);
      const std::uint8_t* first_block = nullptr;
      {
        const SharedBytes bytes = SharedBytes::recycled_copy_of(first);
        first_block = bytes->data();
        EXPECT_EQ(*bytes, first);
      }
      Bytes second(c.second);
      for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<std::uint8_t>(i);
      SharedBytes bytes;
      const long allocated =
          allocations_during([&] { bytes = SharedBytes::recycled_copy_of(second); });
      EXPECT_EQ(allocated, c.reused ? 0 : 1);
      EXPECT_EQ(bytes->data() == first_block, c.reused);
      EXPECT_EQ(*bytes, second);
      EXPECT_EQ(bytes->size(), c.second);
      EXPECT_EQ(bytes.use_count(), 1);
    }).join();
  }
}

// A writer asked for a recycled block takes the thread's spare when the spare was made for the
// same room, which a recycled writer rounds up to 64 bytes: the packets of one stream differ in
// length by a few bytes, and each is written in the block the last one left. A fresh writer
// neither takes the spare nor leaves one.
TEST(SharedBytesTest, RecycledWritersReuseTheThreadsSpareBlock) {
  struct Case {
    const char* name;
    std::size_t first;
    std::size_t second;
    bool reused;  // the second buffer is written in the first one's block, with no allocation
  };
  const Case cases[] = {
      {"the same length", 40, 40, true},
      {"a few bytes longer", 40, 61, true},
      {"a few bytes shorter", 60, 33, true},
      {"past the next 64 bytes", 60, 70, false},
      {"longer than any kept", 2049, 2049, false},
  };
  // Fills a recycled writer of `size` bytes with a count and keeps all but the last byte.
  auto written = [](std::size_t size) {
    SharedBytesWriter writer(size, BufferBlock::Recycled);
    for (std::size_t i = 0; i < size; ++i) writer.data()[i] = static_cast<std::uint8_t>(i);
    return std::move(writer).finish(size - 1);
  };
  for (const Case& c : cases) {
    std::thread([&] {
      SCOPED_TRACE(c.name);
      const std::uint8_t* first_block = written(c.first)->data();  // released at once
      SharedBytes second;
      EXPECT_EQ(allocations_during([&] { second = written(c.second); }), c.reused ? 0 : 1);
      EXPECT_EQ(second->data() == first_block, c.reused);
      EXPECT_EQ(second->size(), c.second - 1);
      EXPECT_EQ((*second)[c.second - 2], static_cast<std::uint8_t>(c.second - 2));
    }).join();
  }
  std::thread([&] {
    const std::uint8_t* block = written(40)->data();
    SharedBytes fresh;
    EXPECT_EQ(allocations_during(
                  [&] { fresh = std::move(SharedBytesWriter(40, BufferBlock::Fresh)).finish(40); }),
              1);
    EXPECT_NE(fresh->data(), block);
    fresh = nullptr;  // back to the heap: the spare is still the recycled block
    EXPECT_EQ(written(40)->data(), block);
  }).join();
}

// The frees between the end of `work`, run on a thread of its own, and the end of that thread.
long frees_as_thread_ends(auto&& work) {
  long at_end = 0;
  std::thread([&] {
    work();
    at_end = g_frees.load();
  }).join();
  return g_frees.load() - at_end;
}

TEST(SharedBytesTest, AThreadKeepsTwoSpareBlocksAndFreesThemWhenItEnds) {
  const Bytes packet(100, 7);
  const long without_spare = frees_as_thread_ends([&] { (void)make_shared_bytes(packet); });
  const long with_spares = frees_as_thread_ends([&] {
    // Three copies alive at once, released in turn: the third released takes the place of the
    // first, which goes back to the heap.
    SharedBytes a = SharedBytes::recycled_copy_of(packet);
    SharedBytes b = SharedBytes::recycled_copy_of(packet);
    SharedBytes c = SharedBytes::recycled_copy_of(packet);
    const std::uint8_t* second = b->data();
    const std::uint8_t* third = c->data();
    a = nullptr;
    b = nullptr;
    const long before = g_frees.load();
    c = nullptr;
    EXPECT_EQ(g_frees.load() - before, 1) << "the oldest spare is freed";
    // The spares are reused, the latest first.
    SharedBytes d = SharedBytes::recycled_copy_of(packet);
    SharedBytes e = SharedBytes::recycled_copy_of(packet);
    EXPECT_EQ(d->data(), third);
    EXPECT_EQ(e->data(), second);
    // Held by another copy, a block stays where it is: only spares are reused.
    const SharedBytes shared = e;
    e = nullptr;
    EXPECT_EQ(allocations_during([&] { e = SharedBytes::recycled_copy_of(packet); }), 1);
    EXPECT_NE(e->data(), second);
    EXPECT_EQ(*shared, packet);
    d = nullptr;
    e = nullptr;
  });
  // The two spares the thread held (the last two copies released) are freed as it ends.
  EXPECT_EQ(with_spares, without_spare + 2);
}

TEST(SharedBytesTest, CopiesOfTwoSizesTakingTurnsAllocateNothing) {
  // A forwarding hop that keeps each frame until the next hop acknowledges it: the
  // acknowledgement (short) and the next frame (long) are copied in, then the acknowledgement
  // releases the frame kept before and is released itself.
  std::thread([] {
    const Bytes frame(100, 1);
    const Bytes ack(40, 2);
    SharedBytes kept = SharedBytes::recycled_copy_of(frame);
    const auto hop = [&] {
      SharedBytes acknowledgement = SharedBytes::recycled_copy_of(ack);
      SharedBytes next = SharedBytes::recycled_copy_of(frame);
      kept = std::move(next);
      acknowledgement = nullptr;
    };
    hop();  // the first acknowledgement's block is new
    EXPECT_EQ(allocations_during([&] {
                for (int i = 0; i < 4; ++i) hop();
              }),
              0);
    EXPECT_EQ(*kept, frame);
  }).join();
}

}  // namespace
}  // namespace vrelmox
