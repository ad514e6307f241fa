// The payloads of the three time sync packets, data types 4 to 6 on endpoint 200: their u64
// values, each 8 bytes little-endian.
//   ANNOUNCE (4): priority, time_ms (the announcer's network time when it was made).
//   REQUEST (5): sequence (never 0), request_time_ms (the requester's own clock).
//   RESPONSE (6): sequence, request_time_ms (both copied from the REQUEST), receive_time_ms,
//                 transmit_time_ms (the responder's time when it handled the REQUEST and when it
//                 built the RESPONSE).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "packet/packet.hpp"

namespace vrelmox {

inline constexpr std::size_t kTimeAnnounceValues = 2;
inline constexpr std::size_t kTimeRequestValues = 2;
inline constexpr std::size_t kTimeResponseValues = 4;

// The payload's values: the element reader's error, or SizeMismatch {8 x count, 8 x values
// found} when there are not exactly `count` of them.
Result<std::vector<std::uint64_t>> time_sync_values(const Packet& packet, std::size_t count);

// A RESPONSE of `sender` stamped `timestamp_ms`, with a fresh packet id.
Result<Packet> make_time_sync_response(
    std::string_view sender, std::uint64_t timestamp_ms,
    const std::array<std::uint64_t, kTimeResponseValues>& values);

}  // namespace vrelmox
