#include "config/shared.hpp"

namespace vrelmox {
namespace {

// The last recyclable block released on this thread, waiting for the thread's next copy of its
// size (trivial, so that reading it costs no thread-local set-up).
constinit thread_local ByteBuffer* t_spare = nullptr;

// Whether the thread's SpareOwner is set up to free the spare when the thread ends, or has done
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
    if (ByteBuffer* spare = std::exchange(t_spare, nullptr)) free_block(spare);
  }
};

thread_local ByteBuffer::SpareOwner ByteBuffer::spare_owner_;

ByteBuffer* ByteBuffer::recycled_block(std::size_t size) {
  const std::size_t capacity = recycled_capacity_for(size);
  if (capacity > kRecycledCapacity) return allocate(size);
  ByteBuffer* block = t_spare;
  if (block && block->recycled_capacity_ == capacity) {
    t_spare = nullptr;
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
  if (ByteBuffer* previous = std::exchange(t_spare, block)) free_block(previous);
}

}  // namespace vrelmox
