// The record that keeps the writer from sealing two different payloads under one nonce and one
// additional data. The seal's keystream is a function of the key, the nonce (data type,
// timestamp, 16-bit packet id) and the additional data (the header before the envelope): two
// payloads sealed under the same ones XOR to their plaintexts' XOR. Packet ids wrap after 32768
// packets of the process, so a caller's timestamp or a stuck clock can bring one nonce back.
#pragma once

#include <cstdint>
#include <span>

#include "config/error.hpp"

namespace vrelmox {

// The recent seals the record remembers (process-wide, oldest forgotten first). It holds twice
// the packet ids one timestamp can take, so a nonce that comes back with the packet id counter
// is still remembered.
inline constexpr std::size_t kSealRecordCapacity = 65536;

// The refusal of a seal that would reuse a nonce and additional data for another payload.
inline CoreError seal_nonce_reused_error() {
  return CoreError::pack("e2e nonce already used for another payload");
}

// Records that `plaintext` is sealed under `key_id`, `nonce` and `aad`. The same plaintext again
// (a packet sealed anew with an unchanged header, a retransmission) gives the same bytes and is
// accepted; another plaintext under a remembered (key, nonce, additional data) is refused with
// seal_nonce_reused_error and nothing is recorded.
Status record_seal(std::uint32_t key_id, std::span<const std::uint8_t> nonce,
                   std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);

}  // namespace vrelmox
