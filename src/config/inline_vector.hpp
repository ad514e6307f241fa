// A vector that keeps up to N elements inside itself: the short lists of the packet path (a
// packet's frames, its route targets) are built without a heap allocation.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace vrelmox {

// Elements live in the inline array until the N+1th arrives; from then on all of them live in a
// std::vector. T must be default-constructible. The inline slots are written only as elements
// arrive (a slot left holds T{}, or for a trivial T whatever it held): an empty vector clears
// nothing, which matters as the packet path makes several per packet, and copies and moves take
// only the elements held.
template <class T, std::size_t N>
class InlineVector {
 public:
  InlineVector() noexcept {}
  InlineVector(std::initializer_list<T> items) {
    for (const T& item : items) push_back(item);
  }
  InlineVector(const InlineVector& other) : spilled_(other.spilled_), size_(other.size_) {
    if (!spilled_.empty()) return;
    if constexpr (kTrivial) {
      std::memcpy(inline_.data(), other.inline_.data(), sizeof inline_);
    } else {
      std::copy_n(other.inline_.begin(), size_, inline_.begin());
    }
  }
  InlineVector& operator=(const InlineVector& other) {
    if (this != &other) *this = InlineVector(other);
    return *this;
  }
  // A moved-from vector is empty.
  InlineVector(InlineVector&& other) noexcept { take(other); }
  InlineVector& operator=(InlineVector&& other) noexcept {
    if (this != &other) {
      if (spilled_.empty()) std::fill_n(inline_.begin(), size_, T{});  // what this one held goes
      take(other);
    }
    return *this;
  }

  void push_back(T value) {
    if (spilled_.empty() && size_ < N) {
      inline_[size_++] = std::move(value);
      return;
    }
    if (spilled_.empty()) {
      spilled_.reserve(2 * N + 1);
      for (std::size_t i = 0; i < size_; ++i) spilled_.push_back(std::exchange(inline_[i], T{}));
    }
    spilled_.push_back(std::move(value));
    ++size_;
  }

  // Removes every element equal to `value` (std::erase); returns how many.
  std::size_t erase(const T& value) {
    const std::size_t kept = static_cast<std::size_t>(std::remove(begin(), end(), value) - begin());
    const std::size_t removed = size_ - kept;
    if (spilled_.empty()) {
      for (std::size_t i = kept; i < size_; ++i) inline_[i] = T{};
    } else {
      spilled_.resize(kept);
    }
    size_ = kept;
    return removed;
  }

  T* data() { return spilled_.empty() ? inline_.data() : spilled_.data(); }
  const T* data() const { return spilled_.empty() ? inline_.data() : spilled_.data(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }

  friend bool operator==(const InlineVector& a, std::span<const T> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // Takes `other`'s elements, leaving it empty.
  void take(InlineVector& other) noexcept {
    spilled_ = std::exchange(other.spilled_, {});
    size_ = std::exchange(other.size_, 0);
    if (!spilled_.empty()) return;
    if constexpr (kTrivial) {
      std::memcpy(inline_.data(), other.inline_.data(), sizeof inline_);
    } else {
      std::move(other.inline_.begin(), other.inline_.begin() + size_, inline_.begin());
    }
  }

  // A trivial T is copied as the whole array's bytes, a copy of fixed size (cheaper than one
  // sized by the count); the slots past size() are copied too, never read.
  static constexpr bool kTrivial = std::is_trivially_copyable_v<T>;

  std::array<T, N> inline_;
  std::vector<T> spilled_;  // all elements, once there are more than N
  std::size_t size_ = 0;
};

}  // namespace vrelmox
