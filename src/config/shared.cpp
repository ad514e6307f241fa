#include "config/shared.hpp"

namespace vrelmox {
namespace {

// The last two recyclable blocks released on this thread, the later one first (either may be
// empty), waiting for the thread's next copies of their sizes (trivial, so that reading them
// costs no thread-local set-up). Two, because a node that keeps each frame it forwards until the
// next hop acknowledges it frees that frame's block only after the next packet's copy is made,
// and the acknowledgement's own block comes and goes in between: with one spare, the two sizes
// would take each other's place and every packet would allocate.
constinit thread_local ByteBuffer* t_spares[2] = {nullptr, nullptr};

// Whether the thread's SpareOwner is set up to free the spares when the thread ends, or has done
// so: blocks released after that (by other thread-local objects going away) go straight back to
// the heap.
enum class SpareOwnership : std::uint8_t { None, Owned, Gone };
constinit thread_local SpareOwnership t_spare_ownership = SpareOwnership::None;

// The capacity of the block a copy of `size` bytes is made in: rounded up to 16 bytes, as the
// heap rounds its blocks anyway, so that copies of nearly the same length share blocks (and
// never 0, which marks a block that is not recycled).
constexpr std::size_t recycled_capacity_for(std::size_t size) {
  return size == 0 ? 16 : (size + 15) & ~std::size_t{15};
}

}  // namespace

struct ByteBuffer::SpareOwner {
  bool set_up = false;

  ~SpareOwner() {
    t_spare_ownership = SpareOwnership::Gone;
    for (ByteBuffer*& spare : t_spares) {
      if (ByteBuffer* block = std::exchange(spare, nullptr)) free_block(block);
    }
  }
};

thread_local ByteBuffer::SpareOwner ByteBuffer::spare_owner_;

ByteBuffer* ByteBuffer::take_spare(std::size_t capacity) {
  for (ByteBuffer*& spare : t_spares) {
    if (spare && spare->recycled_capacity_ == capacity) return std::exchange(spare, nullptr);
  }
  return nullptr;
}

ByteBuffer* ByteBuffer::recycled_block(std::size_t size) {
  const std::size_t capacity = recycled_capacity_for(size);
  if (capacity > kRecycledCapacity) return allocate(size);
  ByteBuffer* block = take_spare(capacity);
  if (block) {
    block->refs_.store(1, std::memory_order_relaxed);
  } else {
    block = allocate(capacity);
    block->recycled_capacity_ = static_cast<std::uint32_t>(capacity);
  }
  block->size_ = size;
  return block;
}

void ByteBuffer::keep_as_spare(ByteBuffer* block) {
  if (t_spare_ownership != SpareOwnership::Owned) {
    if (t_spare_ownership == SpareOwnership::Gone) return free_block(block);
    spare_owner_.set_up = true;  // the owner's first use on this thread registers its end
    t_spare_ownership = SpareOwnership::Owned;
  }
  // The block becomes the later spare; the earlier one moves to the second place, whose block
  // (the oldest of three) goes back to the heap.
  if (t_spares[0]) {
    if (ByteBuffer* oldest = std::exchange(t_spares[1], t_spares[0])) free_block(oldest);
  }
  t_spares[0] = block;
}

}  // namespace vrelmox
