// The shared byte buffer: one allocation per buffer, copies that share it, and views of borrowed
// bytes that never outlive the call that made them.
#include <gtest/gtest.h>

#include <algorithm>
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

// The two ways to a recycled block: a copy of given bytes, whose block is made for its length
// rounded up to 16 bytes (as the heap rounds it), and a writer, whose block a recycled writer
// rounds up to 64 bytes (the packets of one stream differ in length by a few bytes, and each is
// written in the block the last one left).
enum class RecycledBy { Copy, Writer };

// `size` bytes counting from 0.
Bytes counting(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

// `bytes` in a recycled block, made the given way (a writer is given one byte more than it keeps,
// as a packer asks for the most it may write).
SharedBytes recycled(RecycledBy by, const Bytes& bytes) {
  if (by == RecycledBy::Copy) return SharedBytes::recycled_copy_of(bytes);
  SharedBytesWriter writer(bytes.size() + 1, BufferBlock::Recycled);
  std::copy(bytes.begin(), bytes.end(), writer.data());
  writer.data()[bytes.size()] = 0xee;
  return std::move(writer).finish(bytes.size());
}

TEST(SharedBytesTest, RecycledBuffersReuseTheThreadsSpareBlockOfTheirRoom) {
  // Each case runs on a thread of its own, which starts with no spare: a first buffer of `first`
  // bytes is released, then a buffer of `second` bytes is made the same way.
  struct Case {
    const char* name;
    RecycledBy by;
    std::size_t first;
    std::size_t second;
    bool reused;  // the second buffer is made in the first one's block, with no allocation
  };
  using enum RecycledBy;
  const Case cases[] = {
      {"a copy of the same length", Copy, 100, 100, true},
      {"a copy of a length the heap rounds alike", Copy, 97, 110, true},
      {"a longer copy", Copy, 100, 120, false},
      {"a shorter copy", Copy, 100, 64, false},
      {"empty copies", Copy, 0, 0, true},
      {"an empty copy, then a few bytes", Copy, 0, 16, true},
      {"the longest copy kept", Copy, 2048, 2048, true},
      {"copies longer than any kept", Copy, 2049, 2049, false},
      {"writers of the same length", Writer, 40, 40, true},
      {"a writer a few bytes longer", Writer, 40, 61, true},
      {"a writer a few bytes shorter", Writer, 60, 33, true},
      {"a writer past the next 64 bytes", Writer, 60, 70, false},
      {"writers longer than any kept", Writer, 2049, 2049, false},
  };
  for (const Case& c : cases) {
    std::thread([&] {
      SCOPED_TRACE(c.name);
      const std::uint8_t* first_block = recycled(c.by, Bytes(c.first, 1))->data();  // released
      const Bytes bytes = counting(c.second);
      SharedBytes second;
      EXPECT_EQ(allocations_during([&] { second = recycled(c.by, bytes); }), c.reused ? 0 : 1);
      EXPECT_EQ(second->data() == first_block, c.reused);
      EXPECT_EQ(*second, bytes);
      EXPECT_EQ(second.use_count(), 1);
    }).join();
  }
}

// A fresh writer neither takes the thread's spare nor leaves one.
TEST(SharedBytesTest, AFreshWriterLeavesTheSpareAlone) {
  std::thread([&] {
    const Bytes bytes = counting(40);
    const std::uint8_t* block = recycled(RecycledBy::Writer, bytes)->data();
    SharedBytes fresh;
    EXPECT_EQ(allocations_during(
                  [&] { fresh = std::move(SharedBytesWriter(40, BufferBlock::Fresh)).finish(40); }),
              1);
    EXPECT_NE(fresh->data(), block);
    fresh = nullptr;  // back to the heap: the spare is still the recycled block
    EXPECT_EQ(recycled(RecycledBy::Writer, bytes)->data(), block);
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
