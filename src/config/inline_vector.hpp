// A vector that keeps up to N elements inside itself: the short lists of the packet path (a
// packet's frames, its route targets) are built without a heap allocation.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

namespace vrelmox {

// Elements live in the inline array until the N+1th arrives; from then on all of them live in a
// std::vector. T must be default-constructible (the inline slots always hold a value).
template <class T, std::size_t N>
class InlineVector {
 public:
  InlineVector() = default;
  InlineVector(std::initializer_list<T> items) {
    for (const T& item : items) push_back(item);
  }
  InlineVector(const InlineVector&) = default;
  InlineVector& operator=(const InlineVector&) = default;
  // A moved-from vector is empty.
  InlineVector(InlineVector&& other) noexcept
      : inline_(std::move(other.inline_)),
        spilled_(std::exchange(other.spilled_, {})),
        size_(std::exchange(other.size_, 0)) {}
  InlineVector& operator=(InlineVector&& other) noexcept {
    inline_ = std::move(other.inline_);
    spilled_ = std::exchange(other.spilled_, {});
    size_ = std::exchange(other.size_, 0);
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
  std::array<T, N> inline_{};
  std::vector<T> spilled_;  // all elements, once there are more than N
  std::size_t size_ = 0;
};

}  // namespace vrelmox
