// Saturating unsigned arithmetic for byte counts, counters and budget totals: they never wrap.
#pragma once

#include <concepts>
#include <limits>

namespace vrelmox {

template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
  T sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<T>::max() : sum;
}

template <std::unsigned_integral T>
constexpr T saturating_sub(T a, T b) {
  return a > b ? a - b : T{0};
}

template <std::unsigned_integral T>
constexpr T saturating_mul(T a, T b) {
  T product;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<T>::max() : product;
}

}  // namespace vrelmox
