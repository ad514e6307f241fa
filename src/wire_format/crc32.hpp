// CRC-32 of IEEE 802.3 (the checksum of zlib and PNG): the integrity trailer of packed packets
// and side frames.
#pragma once

#include <cstdint>
#include <span>

namespace vrelmox {

// The CRC-32 of `bytes` when prev is 0; when prev is the finished CRC of some bytes A, the CRC
// of A followed by `bytes`. No finalisation step: every result is a finished checksum.
std::uint32_t crc32_slice16(std::uint32_t prev, std::span<const std::uint8_t> bytes);
// The same checksum from the lookup tables alone: what crc32_slice16 computes on a processor
// without carry-less multiplication.
std::uint32_t crc32_by_tables(std::uint32_t prev, std::span<const std::uint8_t> bytes);

// A running CRC over bytes fed in chunks. `crc` is the finished checksum of everything fed so
// far (0 for nothing); `total_bytes` counts the bytes fed (saturating).
struct Crc32Hasher {
  std::uint32_t crc = 0;
  std::uint64_t total_bytes = 0;
};

void crc32_update(Crc32Hasher& hasher, std::span<const std::uint8_t> bytes);

}  // namespace vrelmox
