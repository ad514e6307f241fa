// Immutable, reference-counted strings and byte buffers shared by packets, queues and tables
// without copying.
//
// SharedBytes is the buffer every packed packet, frame and long payload travels in: one
// allocation holds the reference count, the length and the bytes. A BorrowedBytes views bytes
// that the caller keeps alive for one call (a frame the host hands in); a SharedBytes made from
// it is a view, and any copy or move of that view is an owned copy, so a view never outlives
// the call.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vrelmox {

using SharedString = std::shared_ptr<const std::string>;

inline SharedString make_shared_string(std::string_view text) {
  return std::make_shared<const std::string>(text);
}

// The bytes of a SharedBytes: a contiguous, immutable range.
class ByteBuffer {
 public:
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  const std::uint8_t* data() const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  // Checked access, as std::vector's.
  std::uint8_t at(std::size_t i) const {
    if (i >= size_) throw std::out_of_range("ByteBuffer::at");
    return data()[i];
  }
  std::uint8_t front() const { return data()[0]; }
  std::uint8_t back() const { return data()[size_ - 1]; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }

  operator std::span<const std::uint8_t>() const { return span(); }
  operator std::vector<std::uint8_t>() const { return {begin(), end()}; }

  friend bool operator==(const ByteBuffer& a, std::span<const std::uint8_t> b) {
    return std::ranges::equal(a.span(), b);
  }
  friend bool operator==(const ByteBuffer& a, const std::vector<std::uint8_t>& b) {
    return std::ranges::equal(a.span(), b);
  }
  friend bool operator==(const ByteBuffer& a, const ByteBuffer& b) {
    return std::ranges::equal(a.span(), b.span());
  }

 private:
  friend class SharedBytes;
  friend class SharedBytesWriter;
  friend class BorrowedBytes;

  // A view's count: never changed, never released.
  static constexpr std::uint32_t kBorrowed = 0xFFFFFFFFu;

  ByteBuffer(std::uint32_t refs, std::size_t size) : refs_(refs), size_(size) {}
  ~ByteBuffer() = default;

  // The largest copy made in a recycled block (SharedBytes::recycled_copy_of): a packet that
  // fits an ordinary link frame.
  static constexpr std::size_t kRecycledCapacity = 2048;

  bool borrowed() const { return refs_.load(std::memory_order_relaxed) == kBorrowed; }

  // The header and `capacity` bytes behind it, in one allocation; the count starts at 1.
  static ByteBuffer* allocate(std::size_t capacity) {
    void* block = ::operator new(sizeof(ByteBuffer) + capacity);
    return ::new (block) ByteBuffer(1, capacity);
  }
  static ByteBuffer* copy_of(const std::uint8_t* data, std::size_t size) {
    return fill(allocate(size), data, size);
  }
  // The same in one of this thread's spare blocks when it was made for a copy of this size
  // (rounded up to 16 bytes, as the heap rounds it), else in a new recyclable block; a copy
  // longer than kRecycledCapacity gets an ordinary one. (shared.cpp)
  static ByteBuffer* recycled_copy_of(const std::uint8_t* data, std::size_t size) {
    return fill(recycled_block(size), data, size);
  }
  // The block such a copy is made in, `size` bytes long and not yet written. (shared.cpp)
  static ByteBuffer* recycled_block(std::size_t size);
  static ByteBuffer* fill(ByteBuffer* buffer, const std::uint8_t* data, std::size_t size) {
    if (size != 0) std::memcpy(buffer->writable(), data, size);
    return buffer;
  }
  std::uint8_t* writable() { return reinterpret_cast<std::uint8_t*>(this) + sizeof(ByteBuffer); }
  // The most bytes the allocation holds: a recycled block's capacity, else the bytes it holds.
  std::size_t room() const { return recycled_capacity_ != 0 ? recycled_capacity_ : size_; }

  void retain() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() const {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      ByteBuffer* self = const_cast<ByteBuffer*>(this);
      if (self->recycled_capacity_ != 0) return keep_as_spare(self);
      free_block(self);
    }
  }
  static void free_block(ByteBuffer* block) {
    block->~ByteBuffer();
    ::operator delete(block);
  }
  // This thread's spare block made for `capacity` bytes, taken from it; null when it keeps none
  // of that size. (shared.cpp)
  static ByteBuffer* take_spare(std::size_t capacity);
  // A recyclable block released: it becomes this thread's latest spare; when the thread held two
  // already, the older of them goes back to the heap. (shared.cpp)
  static void keep_as_spare(ByteBuffer* block);
  // Frees the thread's spare blocks when the thread ends. (shared.cpp)
  struct SpareOwner;
  static thread_local SpareOwner spare_owner_;

  mutable std::atomic<std::uint32_t> refs_;
  // The capacity of a recyclable block (what recycled_copy_of made it for); 0 for other buffers.
  // It fills the room the count leaves before the length.
  std::uint32_t recycled_capacity_ = 0;
  std::size_t size_;
  // The bytes follow the header, except in a view (BorrowedBytes), which points at them.
};
static_assert(sizeof(ByteBuffer) == 16);

// Bytes the caller keeps alive while it lives: the source of a view (see above). Lives on the
// stack of the call that received the bytes, outliving every view made from it.
class BorrowedBytes {
 public:
  explicit BorrowedBytes(std::span<const std::uint8_t> bytes)
      : header_(ByteBuffer::kBorrowed, bytes.size()), data_(bytes.data()) {}
  BorrowedBytes(const BorrowedBytes&) = delete;
  BorrowedBytes& operator=(const BorrowedBytes&) = delete;

 private:
  friend class SharedBytes;
  friend class ByteBuffer;
  ByteBuffer header_;  // first: a view's header is its BorrowedBytes
  const std::uint8_t* data_;
};

static_assert(std::is_standard_layout_v<BorrowedBytes>);

inline const std::uint8_t* ByteBuffer::data() const {
  if (borrowed()) return reinterpret_cast<const BorrowedBytes*>(this)->data_;
  return reinterpret_cast<const std::uint8_t*>(this + 1);
}

// A shared immutable byte buffer, or null. Copies share the bytes; the last holder frees them.
// Only a holder that shares its bytes with no one may change them (sole_writable).
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::nullptr_t) {}  // NOLINT: null, as a pointer
  // A view of borrowed bytes.
  explicit SharedBytes(const BorrowedBytes& borrowed) : buffer_(&borrowed.header_) {}

  SharedBytes(const SharedBytes& other) : buffer_(share(other.buffer_)) {}
  SharedBytes(SharedBytes&& other) noexcept : buffer_(take(other)) {}
  SharedBytes& operator=(const SharedBytes& other) {
    if (this != &other) reset(share(other.buffer_));
    return *this;
  }
  SharedBytes& operator=(SharedBytes&& other) noexcept {
    if (this != &other) reset(take(other));
    return *this;
  }
  SharedBytes& operator=(std::nullptr_t) {
    reset(nullptr);
    return *this;
  }
  ~SharedBytes() { reset(nullptr); }

  const ByteBuffer& operator*() const { return *buffer_; }
  const ByteBuffer* operator->() const { return buffer_; }
  const ByteBuffer* get() const { return buffer_; }
  explicit operator bool() const { return buffer_ != nullptr; }
  // Holders of the bytes (1 for a view).
  long use_count() const {
    if (!buffer_) return 0;
    return buffer_->borrowed() ? 1 : buffer_->refs_.load(std::memory_order_relaxed);
  }
  // True for a view of borrowed bytes.
  bool borrowed() const { return buffer_ && buffer_->borrowed(); }
  // The bytes for writing in place, when this holder is their only one (an owned buffer that no
  // copy shares): no other holder can see them change. Null for shared bytes, a view or null.
  std::uint8_t* sole_writable() {
    if (!buffer_ || buffer_->refs_.load(std::memory_order_acquire) != 1) return nullptr;
    return const_cast<ByteBuffer*>(buffer_)->writable();
  }
  // Keeps the first `size` bytes (at most all of them) of bytes that sole_writable gives; the
  // rest of the allocation stays unused until it is freed. Nothing for bytes it does not give.
  void shrink_sole(std::size_t size) {
    if (sole_writable()) const_cast<ByteBuffer*>(buffer_)->size_ = std::min(size, buffer_->size_);
  }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.buffer_ == b.buffer_;
  }
  friend bool operator==(const SharedBytes& a, std::nullptr_t) { return a.buffer_ == nullptr; }

  // A new buffer holding a copy of the bytes.
  static SharedBytes copy_of(const std::uint8_t* data, std::size_t size) {
    return SharedBytes(ByteBuffer::copy_of(data, size));
  }
  // A copy of `bytes` in the buffer of `spare`, taken from it, when `spare` holds its buffer
  // alone and it has room (sole_writable; the rest of it stays unused); else in a new buffer,
  // `spare` left as it is. A recycled block has the room it was made with (rounded up to 16
  // bytes), however short the bytes it holds now.
  static SharedBytes copy_reusing(SharedBytes& spare, std::span<const std::uint8_t> bytes) {
    std::uint8_t* room = spare.sole_writable();
    if (!room || spare.buffer_->room() < bytes.size()) {
      return copy_of(bytes.data(), bytes.size());
    }
    if (!bytes.empty()) std::memcpy(room, bytes.data(), bytes.size());
    const_cast<ByteBuffer*>(spare.buffer_)->size_ = bytes.size();
    return std::move(spare);
  }
  // The same for bytes that come and go once per packet (a received packet's own copy): the
  // block is recycled. When such a buffer is freed its block stays with the thread that freed
  // it, as its latest spare (of two spares, the older is freed), and the thread's next copy of
  // the same size is made in it instead of a new allocation. A thread holds at most two spare
  // blocks, of at most ByteBuffer::kRecycledCapacity bytes each, freed when the thread ends.
  static SharedBytes recycled_copy_of(std::span<const std::uint8_t> bytes) {
    return SharedBytes(ByteBuffer::recycled_copy_of(bytes.data(), bytes.size()));
  }
  // The same, made where the holder is constructed (emplace(SharedBytes::kRecycledCopy, bytes)):
  // nothing is moved.
  struct RecycledCopy {};
  static constexpr RecycledCopy kRecycledCopy{};
  SharedBytes(RecycledCopy, std::span<const std::uint8_t> bytes)
      : buffer_(ByteBuffer::recycled_copy_of(bytes.data(), bytes.size())) {}

 private:
  friend class SharedBytesWriter;
  explicit SharedBytes(const ByteBuffer* owned) : buffer_(owned) {}

  // A new holder of `buffer`: a view is copied, an owned buffer gains a count.
  static const ByteBuffer* share(const ByteBuffer* buffer) {
    if (!buffer) return nullptr;
    if (buffer->borrowed()) return copy_view(buffer);
    buffer->retain();
    return buffer;
  }
  // Moves the holding out of `other`; a view stays where it is and the new holder gets a copy.
  static const ByteBuffer* take(SharedBytes& other) {
    if (other.buffer_ && other.buffer_->borrowed()) return copy_view(other.buffer_);
    return std::exchange(other.buffer_, nullptr);
  }
  // A view's bytes in a new buffer of their own. Out of line: the copy is rare, and keeping it
  // apart leaves moves and copies of owned buffers, which every queue and packet path makes,
  // small enough to be inlined where they happen.
  [[gnu::noinline]] static const ByteBuffer* copy_view(const ByteBuffer* view) {
    return ByteBuffer::copy_of(view->data(), view->size());
  }
  void reset(const ByteBuffer* next) {
    const ByteBuffer* old = std::exchange(buffer_, next);
    if (old && !old->borrowed()) old->release();
  }

  const ByteBuffer* buffer_ = nullptr;
};

// Where the block of a new buffer comes from: the heap, or this thread's spare block (see
// SharedBytes::recycled_copy_of), for bytes that come and go once per packet.
enum class BufferBlock : std::uint8_t { Fresh, Recycled };

// Fills one new buffer before it is shared: `capacity` writable bytes, of which finish() keeps
// the first `size`.
class SharedBytesWriter {
 public:
  // A recycled writer's capacity is rounded up to 64 bytes: the packets of one stream differ in
  // length by a few bytes (variable-length packet ids and sequence numbers), and with blocks made
  // for the same room each of them is written in the block the last one left.
  explicit SharedBytesWriter(std::size_t capacity, BufferBlock block = BufferBlock::Fresh)
      : buffer_(block == BufferBlock::Recycled
                    ? ByteBuffer::recycled_block((capacity + 63) & ~std::size_t{63})
                    : ByteBuffer::allocate(capacity)) {}
  SharedBytesWriter(const SharedBytesWriter&) = delete;
  SharedBytesWriter& operator=(const SharedBytesWriter&) = delete;
  ~SharedBytesWriter() {
    if (buffer_) buffer_->release();
  }

  std::uint8_t* data() { return buffer_->writable(); }
  std::size_t capacity() const { return buffer_->size_; }

  // The buffer with its first `size` bytes (at most the capacity).
  SharedBytes finish(std::size_t size) && {
    buffer_->size_ = std::min(size, buffer_->size_);
    return SharedBytes(std::exchange(buffer_, nullptr));
  }

 private:
  ByteBuffer* buffer_;
};

inline SharedBytes make_shared_bytes(const std::uint8_t* data, std::size_t size) {
  return SharedBytes::copy_of(data, size);
}

inline SharedBytes make_shared_bytes(std::span<const std::uint8_t> bytes) {
  return SharedBytes::copy_of(bytes.data(), bytes.size());
}

inline SharedBytes make_shared_bytes(const std::vector<std::uint8_t>& bytes) {
  return SharedBytes::copy_of(bytes.data(), bytes.size());
}

}  // namespace vrelmox
