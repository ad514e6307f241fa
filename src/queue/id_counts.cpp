// The recent-id index's rarer steps, kept out of line: a test that goes past the id's home
// bucket, a new layout of the table, an add that must look for the id's place itself, and a
// removal beyond the id's home bucket.
#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

#include "queue/bounded_deque.hpp"

namespace vrelmox {

bool IdCounts::contains_further_on(std::uint64_t id, std::size_t home) const {
  std::size_t free_bucket = kAbsent;
  unsigned free_slot = 0;
  for (std::size_t b = home, seen = 0; seen <= mask_; b = (b + 1) & mask_, ++seen) {
    const Bucket& bucket = buckets_[b];
    if (matches(bucket, id) != 0) return true;
    if (free_bucket == kAbsent && bucket.used != kFull) {
      free_bucket = b;
      free_slot = static_cast<unsigned>(std::countr_one(bucket.used));
    }
    if (!bucket.overflowed) break;
  }
  miss_ = {id, home, free_bucket, free_slot, free_bucket != kAbsent};
  return false;
}

void IdCounts::add_anywhere(std::uint64_t id) {
  if (layout_due()) {
    const std::size_t wanted =
        std::max<std::size_t>(2, std::bit_ceil(((entries_ + 1) * 4 + kSlots - 1) / kSlots));
    rebuild(std::max(wanted, buckets_.size()));
  }
  ++adds_;
  if (!(miss_.valid && miss_.id == id)) contains(id);
  // When contains() found the id, or found no free slot on its way, look again for room.
  const bool placed = miss_.valid && miss_.id == id;
  place(id, placed ? miss_.home : home_of(id), placed ? miss_.bucket : kAbsent, miss_.slot);
  miss_.valid = false;
}

void IdCounts::remove_further_on(std::uint64_t id) {
  if (buckets_.empty()) throw Panic("recent id index out of step with its ring");
  for (std::size_t b = home_of(id), seen = 0; seen <= mask_; b = (b + 1) & mask_, ++seen) {
    Bucket& bucket = buckets_[b];
    if (const unsigned m = matches(bucket, id)) return drop_one(bucket, m);
    if (!bucket.overflowed) break;
  }
  throw Panic("recent id index out of step with its ring");
}

void IdCounts::rebuild(std::size_t bucket_count) {
  std::vector<Bucket> old = std::exchange(buckets_, std::vector<Bucket>(bucket_count));
  bucket_count_ = bucket_count;
  mask_ = bucket_count - 1;
  shift_ = 64 - std::countr_zero(bucket_count);
  entries_ = 0;
  overflow_marks_ = 0;
  adds_ = 0;
  miss_.valid = false;
  for (const Bucket& bucket : old) {
    for (unsigned k = 0; k < kSlots; ++k) {
      if (bucket.used & (1u << k)) place(bucket.ids[k], home_of(bucket.ids[k]), kAbsent, 0);
    }
  }
}

}  // namespace vrelmox
