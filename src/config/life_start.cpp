/*
 * Hands out 32-bit numbering starts from one atomic 64-bit counter that is seeded on the first
 * call and mixed before each return.
 */
#include "config/life_start.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <random>

namespace vrelmox {

std::uint32_t draw_life_start() {
  static std::atomic<std::uint64_t> sequence{[] {
    try {
      std::random_device device;
      return std::uint64_t{device()} << 32 | device();
    } catch (const std::exception&) {
      // No entropy source: the clock still differs from one start to the next.
      return static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count() ^
          std::chrono::system_clock::now().time_since_epoch().count());
    }
  }()};
  // fetch_add gives concurrent callers different counter values, and relaxed order suffices
  // because no other data hangs on them.
  std::uint64_t z = sequence.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::uint32_t>(z ^ (z >> 31));
}

}  // namespace vrelmox
