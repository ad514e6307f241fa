// Packets numbered by their payload (the number, two bytes little-endian), and what a handler's
// log got of them: the network tests count each packet's copies at its receivers with these.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "packet/packet.hpp"
#include "support/test_network.hpp"

namespace vrelmox::testing {

// A packet of `type` for `endpoints` from `sender`, numbered `number` (its timestamp 1000 + it).
inline Packet numbered_packet(std::uint32_t type, std::span<const std::uint32_t> endpoints,
                              std::uint16_t number, const std::string& sender) {
  return Packet::create(type, endpoints, sender, 1000 + number, next_packet_id(),
                        std::vector<std::uint8_t>{static_cast<std::uint8_t>(number & 0xFF),
                                                  static_cast<std::uint8_t>(number >> 8)})
      .value();
}

// The numbers a log got, in the order they came.
inline std::vector<std::uint16_t> numbers(const HandlerLog& log) {
  std::vector<std::uint16_t> got;
  for (const Packet& packet : log.packets) {
    got.push_back(static_cast<std::uint16_t>(packet.payload()[0] | packet.payload()[1] << 8));
  }
  return got;
}

// Of the numbers 1 to n: how many never arrived, and how many extra copies arrived.
struct Tally {
  std::uint64_t missing = 0;
  std::uint64_t copies = 0;
};
inline Tally tally(std::vector<std::uint16_t> got, std::uint64_t n) {
  std::sort(got.begin(), got.end());
  const auto end = std::unique(got.begin(), got.end());
  const auto distinct = static_cast<std::uint64_t>(end - got.begin());
  return {n - distinct, got.size() - distinct};
}
inline Tally tally(const HandlerLog& log, std::uint64_t n) { return tally(numbers(log), n); }

}  // namespace vrelmox::testing
