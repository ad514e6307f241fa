// What the benchmark programs share: the count of heap allocations, and operations timed side
// by side in alternating batches within one run, so that their ratios hold on a loaded machine.
// Every packet benchmark puts the same floor beside its figures: copying the packed bytes into
// a fresh buffer and computing their CRC-32, the least any packet path does with them.
#pragma once

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wire_format/crc32.hpp"

namespace vrelmox::bench {

// Heap allocations made through operator new since the program started.
std::uint64_t allocation_count();

// The floor: the bytes copied into a fresh buffer and checksummed.
inline void copy_and_crc(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  benchmark::DoNotOptimize(crc32_slice16(0, copy));
  benchmark::DoNotOptimize(copy.data());
}

// One operation of a side-by-side run: its counter name and the call.
template <class F>
struct Contender {
  const char* name;
  F call;
};
template <class F>
Contender(const char*, F) -> Contender<F>;

// Runs the contenders in turn, kBatch calls each, for every iteration of the benchmark, and
// reports for each its nanoseconds per call ("<name>_ns") and heap allocations per call
// ("<name>_allocs"). Returns the nanoseconds per call, in the contenders' order.
template <class... F>
std::array<double, sizeof...(F)> side_by_side(benchmark::State& state, Contender<F>... contenders) {
  constexpr int kBatch = 1000;
  std::array<double, sizeof...(F)> ns{};
  std::array<std::uint64_t, sizeof...(F)> allocations{};
  for (auto _ : state) {
    std::size_t i = 0;
    auto run = [&](auto& contender) {
      const std::uint64_t before = allocation_count();
      const auto t0 = std::chrono::steady_clock::now();
      for (int k = 0; k < kBatch; ++k) contender.call();
      const auto t1 = std::chrono::steady_clock::now();
      ns[i] += std::chrono::duration<double, std::nano>(t1 - t0).count();
      allocations[i] += allocation_count() - before;
      ++i;
    };
    (run(contenders), ...);
  }
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  std::size_t i = 0;
  auto report = [&](const auto& contender) {
    ns[i] /= calls;
    state.counters[std::string(contender.name) + "_ns"] = ns[i];
    state.counters[std::string(contender.name) + "_allocs"] =
        static_cast<double>(allocations[i]) / calls;
    ++i;
  };
  (report(contenders), ...);
  return ns;
}

}  // namespace vrelmox::bench
