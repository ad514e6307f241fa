// The growable ring every queue of a node is built on, with a running byte count against a byte
// limit and an item limit derived from it; and the ring of recent packet identities.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/error.hpp"
#include "config/saturating.hpp"

namespace vrelmox {

// What a ring needs to know of its item type: the slot size that turns byte figures into item
// counts at construction, and the byte cost of one item. Specialised next to each item type.
template <class T>
struct QueueItemTraits;

// Packet identities of the recent-id ring: 8-byte slots, 8 bytes each.
template <>
struct QueueItemTraits<std::uint64_t> {
  static constexpr std::uint64_t kSlotBytes = 8;
  static std::uint64_t cost(std::uint64_t) { return 8; }
};

// Logical index 0 is the front. `capacity` is the logical slot count that the growth rule works
// on. The storage behind it follows the items instead: it grows by half (at least a few slots)
// when the items fill it, up to the capacity, and gives memory back when they leave
// (down to its starting size, at most twice what the remaining items take), so the memory a
// queue holds stays close to what it holds now, not to the most it ever held. A huge starting
// size costs nothing until it is used.
template <class T>
class BoundedDeque {
 public:
  using Traits = QueueItemTraits<T>;
  static constexpr std::uint64_t kGrowDen = 1024;

  // Fatal (Panic) when starting_bytes > max_bytes, when max_bytes is 0, or when grow_mult < 1.0,
  // checked in that order. A grow_mult that is not a number passes.
  BoundedDeque(std::uint64_t max_bytes, std::uint64_t starting_bytes, double grow_mult)
      : BoundedDeque(max_bytes, starting_bytes, grow_mult, true) {}

  BoundedDeque(BoundedDeque&& other) noexcept
      : storage_(std::exchange(other.storage_, nullptr)),
        slot_count_(std::exchange(other.slot_count_, 0)),
        start_slots_(other.start_slots_),
        capacity_(other.capacity_),
        head_(std::exchange(other.head_, 0)),
        length_(std::exchange(other.length_, 0)),
        max_bytes_(other.max_bytes_),
        used_bytes_(std::exchange(other.used_bytes_, 0)),
        max_items_(other.max_items_),
        grow_num_(other.grow_num_),
        fixed_(other.fixed_) {}
  BoundedDeque& operator=(BoundedDeque&& other) noexcept {
    BoundedDeque taken(std::move(other));
    std::swap(storage_, taken.storage_);
    std::swap(slot_count_, taken.slot_count_);
    std::swap(start_slots_, taken.start_slots_);
    std::swap(capacity_, taken.capacity_);
    std::swap(head_, taken.head_);
    std::swap(length_, taken.length_);
    std::swap(max_bytes_, taken.max_bytes_);
    std::swap(used_bytes_, taken.used_bytes_);
    std::swap(max_items_, taken.max_items_);
    std::swap(grow_num_, taken.grow_num_);
    std::swap(fixed_, taken.fixed_);
    return *this;
  }
  BoundedDeque(const BoundedDeque&) = delete;
  BoundedDeque& operator=(const BoundedDeque&) = delete;
  ~BoundedDeque() {
    for (std::uint64_t i = 0; i < length_; ++i) std::destroy_at(&storage_[slot(i)].item);
    delete[] storage_;
  }

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t length() const { return length_; }
  bool empty() const { return length_ == 0; }
  bool full() const { return length_ == capacity_; }
  std::uint64_t max_bytes() const { return max_bytes_; }
  std::uint64_t used_bytes() const { return used_bytes_; }
  std::uint64_t max_items() const { return max_items_; }
  std::uint64_t grow_num() const { return grow_num_; }
  std::uint64_t grow_den() const { return kGrowDen; }
  bool fixed() const { return fixed_; }
  // Slots allocated now (the storage that follows the items), and their size in bytes.
  std::uint64_t allocated_slots() const { return slot_count_; }
  static constexpr std::size_t slot_size() { return sizeof(Slot); }

  // Item at logical index i (i < length()); front() and back() need a ring that is not empty.
  const T& operator[](std::uint64_t i) const { return storage_[slot(i)].item; }
  T& operator[](std::uint64_t i) { return storage_[slot(i)].item; }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[length_ - 1]; }

  // Removes and returns the item at logical index `index`; nothing when index >= length().
  // The items behind it keep their order; its cost leaves used_bytes (not below 0).
  std::optional<T> remove(std::uint64_t index) {
    if (index >= length_) return std::nullopt;
    std::optional<T> item = take(index);
    if (index < length_ - 1 - index) {
      // Fewer items in front: move them one slot back and advance the head.
      for (std::uint64_t i = index; i > 0; --i) relocate(slot(i - 1), slot(i));
      head_ = next(head_);
    } else {
      for (std::uint64_t i = index; i + 1 < length_; ++i) relocate(slot(i + 1), slot(i));
    }
    --length_;
    release_spare();
    return item;
  }

  // Removes every item `pred` holds for; the others keep their order, and the removed items'
  // costs leave used_bytes.
  template <class Pred>
  void remove_if(Pred pred) {
    for (std::uint64_t i = 0; i < length_;) {
      if (pred((*this)[i])) {
        remove(i);
      } else {
        ++i;
      }
    }
  }

  std::optional<T> pop_front() {
    // The item is moved once, from its slot into the optional the caller receives.
    std::optional<T> item;
    if (length_ != 0) consume_front([&](T&& front) { item.emplace(std::move(front)); });
    return item;
  }

  // Removes the front item, handing it to `use` as an rvalue where it lies rather than moving it
  // out first (a caller that moves its parts elsewhere moves them once); the item is destroyed
  // after `use` returns, or throws. The ring must not be empty, and `use` must not touch it.
  template <class Use>
  void consume_front(Use&& use) {
    T& item = storage_[head_].item;
    used_bytes_ = saturating_sub(used_bytes_, Traits::cost(item));
    head_ = next(head_);
    --length_;
    {
      // The slot is out of the live range already: it is emptied however `use` leaves.
      struct Emptied {
        T& item;
        ~Emptied() { std::destroy_at(&item); }
      } emptied{item};
      use(std::move(item));
    }
    release_spare();
  }

  std::optional<T> pop_back() {
    if (length_ == 0) return std::nullopt;
    std::optional<T> item = take(length_ - 1);
    --length_;
    release_spare();
    return item;
  }

  // Drops every item; used_bytes becomes 0. The capacity stays; the storage goes back to its
  // starting size.
  void clear() {
    // Only live slots hold items: clearing costs the length, not the grown capacity.
    for (std::uint64_t i = 0; i < length_; ++i) std::destroy_at(&storage_[slot(i)].item);
    head_ = 0;
    length_ = 0;
    used_bytes_ = 0;
    if (slot_count_ != start_slots_) reallocate(start_slots_);
  }

  // Growth step for a full ring: true when the capacity grew. A fixed ring, or one at its item
  // limit, does not grow.
  bool grow() {
    if (fixed_ || length_ >= max_items_) return false;
    const std::uint64_t scaled = saturating_mul(capacity_, grow_num_);
    const std::uint64_t ceil = saturating_add(scaled, kGrowDen - 1) / kGrowDen;
    capacity_ = std::min(std::max(capacity_ + 1, ceil), max_items_);
    return true;
  }

  // Inserts at logical index `index` (<= length()) into a ring with a free slot, moving the
  // shorter side; the item's cost joins used_bytes (saturating). A ring without a free slot is
  // a broken invariant of the caller.
  void insert(std::uint64_t index, T item) {
    const std::uint64_t cost = Traits::cost(item);
    insert_costed(index, std::move(item), cost);
  }

  void push_back(T item) { insert(length_, std::move(item)); }

 protected:
  // What pop_front then push_back(item) do when the storage holds exactly the items and the new
  // item costs what the front one does: the front item leaves, `item` takes its slot as the
  // back. The item that left; none, with nothing changed, when those conditions do not hold.
  std::optional<T> rotate(T item) {
    if (length_ == 0 || length_ != slot_count_ ||
        Traits::cost(item) != Traits::cost(storage_[head_].item)) {
      return std::nullopt;
    }
    std::optional<T> left(std::exchange(storage_[head_].item, std::move(item)));
    head_ = next(head_);
    return left;
  }

  // insert() with the item's cost already known (it must be Traits::cost(item)). The usual
  // insert, at the back into storage with a free slot, is inlined; any other goes out of line.
  [[gnu::always_inline]] void insert_costed(std::uint64_t index, T&& item, std::uint64_t cost) {
    if (index == length_ && length_ < capacity_ && length_ < slot_count_) {
      used_bytes_ = saturating_add(used_bytes_, cost);
      std::construct_at(&storage_[slot(index)].item, std::move(item));
      ++length_;
      return;
    }
    insert_anywhere(index, std::move(item), cost);
  }

 private:
  // insert_costed at any index, growing the storage when it is full.
  [[gnu::noinline]] void insert_anywhere(std::uint64_t index, T&& item, std::uint64_t cost) {
    if (length_ >= capacity_ || index > length_) throw Panic("bounded deque insert without room");
    ensure_storage();
    used_bytes_ = saturating_add(used_bytes_, cost);
    if (index < length_ - index) {
      head_ = prev(head_);
      for (std::uint64_t i = 0; i < index; ++i) relocate(slot(i + 1), slot(i));
    } else {
      for (std::uint64_t i = length_; i > index; --i) relocate(slot(i - 1), slot(i));
    }
    std::construct_at(&storage_[slot(index)].item, std::move(item));
    ++length_;
  }

 protected:
  BoundedDeque(std::uint64_t max_bytes, std::uint64_t starting_bytes, double grow_mult,
               bool check_max_bytes)
      : max_bytes_(max_bytes) {
    if (starting_bytes > max_bytes) {
      throw Panic("starting_bytes (" + std::to_string(starting_bytes) +
                  ") must be less than max_bytes (" + std::to_string(max_bytes) +
                  ") to avoid conflicts");
    }
    if (check_max_bytes && max_bytes == 0) throw Panic("max_bytes must be greater than 0");
    if (grow_mult < 1.0) throw Panic("grow_mult must be at least 1.0");
    constexpr std::uint64_t s = Traits::kSlotBytes;
    max_items_ = std::max<std::uint64_t>(max_bytes / s, 1);
    capacity_ = starting_bytes < s ? 1 : std::min(starting_bytes / s, max_items_);
    grow_num_ = std::max<std::uint64_t>(grow_numerator(grow_mult), kGrowDen + 1);
    fixed_ = grow_mult == 1.0;
    start_slots_ = std::min(capacity_, kEagerSlots);
    reallocate(start_slots_);
  }

 private:
  // Storage is allocated up to this many slots at construction; beyond, it follows the items.
  static constexpr std::uint64_t kEagerSlots = 1024;
  // The least the storage grows by when the items fill it.
  static constexpr std::uint64_t kMinGrowSlots = 4;

  // An item, alive only in the ring's live slots. Nothing else: an item's cost depends on the
  // item alone, which never changes while it waits, so removal recomputes what was added.
  struct Slot {
    Slot() {}   // NOLINT: the item's lifetime is the ring's to manage
    ~Slot() {}  // NOLINT
    union {
      T item;
    };
  };

  static std::uint64_t grow_numerator(double grow_mult) {
    if (std::isnan(grow_mult)) return 0;
    const double scaled = std::clamp(grow_mult, 1.01, 16.0) * static_cast<double>(kGrowDen);
    return static_cast<std::uint64_t>(scaled);
  }

  std::uint64_t slot(std::uint64_t i) const {
    const std::uint64_t s = head_ + i;
    return s >= slot_count_ ? s - slot_count_ : s;
  }
  std::uint64_t next(std::uint64_t s) const { return s + 1 == slot_count_ ? 0 : s + 1; }
  std::uint64_t prev(std::uint64_t s) const { return s == 0 ? slot_count_ - 1 : s - 1; }

  // Moves the item of slot `from` into the empty slot `to`; `from` is left empty.
  void relocate(std::uint64_t from, std::uint64_t to) {
    Slot& source = storage_[from];
    std::construct_at(&storage_[to].item, std::move(source.item));
    std::destroy_at(&source.item);
  }

  // Moves the item out and leaves its slot empty; its cost leaves used_bytes.
  std::optional<T> take(std::uint64_t index) {
    Slot& source = storage_[slot(index)];
    used_bytes_ = saturating_sub(used_bytes_, Traits::cost(source.item));
    std::optional<T> item(std::move(source.item));
    std::destroy_at(&source.item);
    return item;
  }

  // Makes sure one more item fits in the storage.
  void ensure_storage() {
    if (length_ < slot_count_) return;
    const std::uint64_t wanted =
        std::max(slot_count_ + kMinGrowSlots, slot_count_ + slot_count_ / 2);
    reallocate(std::min(capacity_, wanted));
  }

  // Gives storage back once the items take less than half of it: down to twice what they take,
  // and never below the starting size.
  void release_spare() {
    if (slot_count_ <= start_slots_ || 2 * length_ >= slot_count_) return;
    const std::uint64_t room = length_ == 0 ? 0 : length_ / 4 + kMinGrowSlots;
    const std::uint64_t wanted = std::max(start_slots_, length_ + room);
    if (wanted < slot_count_) reallocate(wanted);
  }

  // New storage of `count` slots (at least the length), the items laid out from slot 0.
  void reallocate(std::uint64_t count) {
    Slot* fresh = new Slot[count];
    for (std::uint64_t i = 0; i < length_; ++i) {
      Slot& source = storage_[slot(i)];
      std::construct_at(&fresh[i].item, std::move(source.item));
      std::destroy_at(&source.item);
    }
    delete[] storage_;
    storage_ = fresh;
    slot_count_ = count;
    head_ = 0;
  }

  Slot* storage_ = nullptr;
  std::uint64_t slot_count_ = 0;   // slots allocated
  std::uint64_t start_slots_ = 0;  // slots allocated at construction
  std::uint64_t capacity_ = 1;
  std::uint64_t head_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t max_bytes_;
  std::uint64_t used_bytes_ = 0;
  std::uint64_t max_items_ = 1;
  std::uint64_t grow_num_ = kGrowDen + 1;
  bool fixed_ = false;
};

// The ids a ring holds (an id held twice is held twice), for membership tests without a scan.
// Buckets of eight ids, a bucket's ids and its occupancy side by side: a test looks at the
// id's home bucket and, only when that bucket once overflowed, at the ones after it. Ids never
// move, so removing one empties its slot and nothing else. At most a quarter of the slots are
// in use, which keeps overflow (and so any bucket beyond the home one) rare; ids crafted to
// collide still work, and a rebuild clears the overflow marks they leave.
//
// Each bucket keeps a one-byte tag of each id beside the ids, so that a test compares the eight
// tags in one word and reads an id only where its tag matches (nearly never on a miss).
//
// A membership test that misses remembers where the id goes (removals in between only free
// slots, so the place stays free), so the duplicate filter's test and its insert of a new id
// cost one look at the home bucket between them.
class IdCounts {
 public:
  bool contains(std::uint64_t id) const {
    if (buckets_.empty()) return false;
    const std::size_t home = home_of(id);
    // The usual miss: the home bucket neither holds the id nor ever overflowed, and has room.
    const Bucket& first = buckets_[home];
    if (matches(first, id) != 0) return true;
    if (!first.overflowed && first.used != kFull) {
      miss_ = {id, home, home, static_cast<unsigned>(std::countr_one(first.used)), true};
      return false;
    }
    return contains_further_on(id, home);
  }

  // Asks the processor for the occupancy and tags of `id`'s home bucket, ahead of a test of it.
  // Always inlined: the compiler sees no effect in a call of it, and would drop the call.
  [[gnu::always_inline]] void prefetch(std::uint64_t id) const {
    if (!buckets_.empty()) __builtin_prefetch(&buckets_[home_of(id)].tags);
  }

  void add(std::uint64_t id) {
    // The duplicate filter's usual case: contains(id) has just missed and found room, and the
    // table keeps its layout.
    if (miss_.valid && miss_.id == id && !layout_due()) {
      ++adds_;
      place(id, miss_.home, miss_.bucket, miss_.slot);
      miss_.valid = false;
      return;
    }
    add_anywhere(id);
  }

  // Drops one occurrence of `id`, which must be held. Nearly always it sits in its home bucket;
  // the search of the buckets after it is out of line (id_counts.cpp).
  void remove(std::uint64_t id) {
    if (!buckets_.empty()) {
      Bucket& home = buckets_[home_of(id)];
      if (const unsigned m = matches(home, id)) return drop_one(home, m);
    }
    remove_further_on(id);
  }

  void clear() {
    std::fill(buckets_.begin(), buckets_.end(), Bucket{});
    entries_ = 0;
    overflow_marks_ = 0;
    miss_.valid = false;
  }

 private:
  static constexpr std::size_t kAbsent = ~std::size_t{0};
  static constexpr unsigned kSlots = 8;
  static constexpr std::uint8_t kFull = 0xFF;

  struct Bucket {
    std::array<std::uint64_t, kSlots> ids{};
    std::uint64_t tags = 0;   // byte k: tag_of(ids[k]) while ids[k] is held
    std::uint8_t used = 0;    // bit k: ids[k] is held
    bool overflowed = false;  // an id whose home this is was placed further on
  };
  // Where contains() last missed: the id's home bucket and the free slot its insert takes.
  struct Miss {
    std::uint64_t id = 0;
    std::size_t home = 0;
    std::size_t bucket = 0;
    unsigned slot = 0;
    bool valid = false;
  };

  std::size_t home_of(std::uint64_t id) const {
    return static_cast<std::size_t>((id ^ (id >> 29)) * 0x9E3779B97F4A7C15ull >> shift_);
  }

  // The byte kept for an id beside it (ids are hashes: any byte of one will do).
  static std::uint64_t tag_of(std::uint64_t id) { return id & 0xFF; }

  // Bit k set when slot k holds `id`. The eight tags are compared at once, without a branch per
  // slot: a byte of the word that is zero marks a slot whose tag matches (the borrow of the
  // subtraction may mark a byte above a zero one too), and only the slots in use so marked have
  // their id compared.
  static unsigned matches(const Bucket& bucket, std::uint64_t id) {
    constexpr std::uint64_t kLowBits = 0x0101010101010101ull;
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    const std::uint64_t diff = bucket.tags ^ (tag_of(id) * kLowBits);
    const std::uint64_t zero_bytes = (diff - kLowBits) & ~diff & kHighBits;
    // The high bit of byte k moved to bit k.
    unsigned candidates =
        static_cast<unsigned>(((zero_bytes >> 7) * 0x0102040810204080ull) >> 56) & bucket.used;
    unsigned m = 0;
    for (; candidates != 0; candidates &= candidates - 1) {
      const unsigned k = static_cast<unsigned>(std::countr_zero(candidates));
      if (bucket.ids[k] == id) m |= 1u << k;
    }
    return m;
  }

  // Stores `id` in `bucket`'s free `slot`, or (no bucket given) in the first bucket from `home`
  // with room; the buckets passed are marked as overflowed.
  void place(std::uint64_t id, std::size_t home, std::size_t bucket, unsigned slot) {
    if (bucket == kAbsent) {
      bucket = home;
      while (buckets_[bucket].used == kFull) bucket = (bucket + 1) & mask_;
      slot = static_cast<unsigned>(std::countr_one(buckets_[bucket].used));
    }
    for (std::size_t b = home; b != bucket; b = (b + 1) & mask_) {
      if (!buckets_[b].overflowed) ++overflow_marks_;
      buckets_[b].overflowed = true;
    }
    Bucket& taken = buckets_[bucket];
    taken.ids[slot] = id;
    const unsigned shift = 8 * slot;
    taken.tags = (taken.tags & ~(std::uint64_t{0xFF} << shift)) | (tag_of(id) << shift);
    taken.used |= static_cast<std::uint8_t>(1u << slot);
    ++entries_;
  }

  // Due when the id would take more than a quarter of the slots, or when overflow marks (which
  // outlive the ids that left them) pile up, at most once per table's worth of adds.
  bool layout_due() const {
    const std::size_t bucket_count = bucket_count_;
    return (entries_ + 1) * 4 > bucket_count * kSlots ||
           (overflow_marks_ * 8 > bucket_count && adds_ > entries_);
  }

  // Frees the first slot of `m` (matches() in `bucket`).
  void drop_one(Bucket& bucket, unsigned m) {
    bucket.used &= static_cast<std::uint8_t>(~(m & (~m + 1)));
    --entries_;
  }

  // contains() past a home bucket that is full or once overflowed: the buckets from `home` on.
  bool contains_further_on(std::uint64_t id, std::size_t home) const;

  // remove() of an id its home bucket does not hold: the buckets after it, as far as the
  // overflow marks lead. Fatal (Panic) when the id is not found.
  void remove_further_on(std::uint64_t id);

  // add() in general: lays the table out again when due, then looks for the id's place. Out of
  // line (id_counts.cpp), as is the layout, so that the usual add stays small.
  void add_anywhere(std::uint64_t id);
  void rebuild(std::size_t bucket_count);

  std::vector<Bucket> buckets_;   // a power of two in number, or none
  std::size_t bucket_count_ = 0;  // buckets_.size(), kept: the size is a division
  std::size_t mask_ = 0;
  int shift_ = 64;
  std::size_t entries_ = 0;
  std::size_t overflow_marks_ = 0;
  std::size_t adds_ = 0;  // since the last rebuild
  mutable Miss miss_;
};

// The duplicate filter's ring of recent packet identities, oldest first, with an index of the
// ids it holds. Every change goes through the members below, which keep the index in step.
class RecentRxIds : private BoundedDeque<std::uint64_t> {
  using Ring = BoundedDeque<std::uint64_t>;

 public:
  // Same arithmetic as BoundedDeque, without the max_bytes > 0 check.
  RecentRxIds(std::uint64_t max_bytes, std::uint64_t starting_bytes, double grow_mult)
      : Ring(max_bytes, starting_bytes, grow_mult, false) {}

  using Ring::back;
  using Ring::capacity;
  using Ring::empty;
  using Ring::fixed;
  using Ring::front;
  using Ring::full;
  using Ring::grow;
  using Ring::grow_den;
  using Ring::grow_num;
  using Ring::length;
  using Ring::max_bytes;
  using Ring::max_items;
  using Ring::used_bytes;
  const std::uint64_t& operator[](std::uint64_t i) const { return Ring::operator[](i); }

  bool contains(std::uint64_t id) const { return index_.contains(id); }
  // Asks the processor for what contains(id) reads first, ahead of it.
  [[gnu::always_inline]] void prefetch(std::uint64_t id) const { index_.prefetch(id); }

  // Appends `id`, dropping the oldest ids as the byte and item limits require. PacketTooLarge
  // ("Item exceeds maximum byte budget") with nothing changed when max_bytes < 8. An id already
  // present is appended again; callers check contains() first.
  Status push(std::uint64_t id) {
    constexpr std::uint64_t kIdBytes = 8;
    if (max_bytes() < kIdBytes)
      return fail(CoreError::packet_too_large("Item exceeds maximum byte budget"));
    while (!empty() && saturating_add(used_bytes(), kIdBytes) > max_bytes()) pop_front();
    if (!empty() && length() >= max_items()) pop_front();
    if (full() && !grow() && !empty()) pop_front();
    Ring::push_back(id);
    index_.add(id);
    return {};
  }

  // The duplicate filter's steady state: with `limit` ids held and the storage full of them,
  // the oldest id gives its place to `id`, as dropping the oldest and then push(id) would
  // (neither the byte limit nor the item limit takes another). False, nothing changed, when
  // the ring is not in that state.
  bool replace_oldest(std::uint64_t id, std::uint64_t limit) {
    constexpr std::uint64_t kIdBytes = 8;
    if (length() != limit || length() > max_items() || used_bytes() > max_bytes() ||
        max_bytes() < kIdBytes) {
      return false;
    }
    const std::optional<std::uint64_t> left = Ring::rotate(id);
    if (!left) return false;
    index_.remove(*left);
    index_.add(id);
    return true;
  }

  // Removes the oldest occurrence of `id`; false when it is not held.
  bool forget(std::uint64_t id) {
    if (!index_.contains(id)) return false;
    for (std::uint64_t i = 0; i < length(); ++i) {
      if ((*this)[i] == id) {
        remove(i);
        return true;
      }
    }
    return false;
  }

  std::optional<std::uint64_t> remove(std::uint64_t index) {
    return forgotten(Ring::remove(index));
  }
  std::optional<std::uint64_t> pop_front() { return forgotten(Ring::pop_front()); }
  std::optional<std::uint64_t> pop_back() { return forgotten(Ring::pop_back()); }
  void clear() {
    Ring::clear();
    index_.clear();
  }

 private:
  std::optional<std::uint64_t> forgotten(std::optional<std::uint64_t> id) {
    if (id) index_.remove(*id);
    return id;
  }

  IdCounts index_;
};

}  // namespace vrelmox
