#include "wire_format/crc32.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vrelmox {

namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320u;  // reflected form of 0x04C11DB7

using Table = std::array<std::array<std::uint32_t, 256>, 16>;

// T0 is the classic reflected byte table; Tk[i] advances Tk-1[i] by one more zero byte, so a
// 16-byte slice is folded with sixteen independent lookups.
constexpr Table make_tables() {
  Table t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < 16; ++k) {
    for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

// Built at compile time: constant data in the binary, nothing computed at run time.
constexpr Table kTables = make_tables();

inline std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint32_t fold16(std::uint32_t c, const std::uint8_t* p) {
  const std::uint32_t a = load_le32(p) ^ c;
  const std::uint32_t b = load_le32(p + 4);
  const std::uint32_t d = load_le32(p + 8);
  const std::uint32_t e = load_le32(p + 12);
  return kTables[15][a & 0xFF] ^ kTables[14][(a >> 8) & 0xFF] ^ kTables[13][(a >> 16) & 0xFF] ^
         kTables[12][a >> 24] ^ kTables[11][b & 0xFF] ^ kTables[10][(b >> 8) & 0xFF] ^
         kTables[9][(b >> 16) & 0xFF] ^ kTables[8][b >> 24] ^ kTables[7][d & 0xFF] ^
         kTables[6][(d >> 8) & 0xFF] ^ kTables[5][(d >> 16) & 0xFF] ^ kTables[4][d >> 24] ^
         kTables[3][e & 0xFF] ^ kTables[2][(e >> 8) & 0xFF] ^ kTables[1][(e >> 16) & 0xFF] ^
         kTables[0][e >> 24];
}

inline std::uint32_t fold8(std::uint32_t c, const std::uint8_t* p) {
  const std::uint32_t a = load_le32(p) ^ c;
  const std::uint32_t b = load_le32(p + 4);
  return kTables[7][a & 0xFF] ^ kTables[6][(a >> 8) & 0xFF] ^ kTables[5][(a >> 16) & 0xFF] ^
         kTables[4][a >> 24] ^ kTables[3][b & 0xFF] ^ kTables[2][(b >> 8) & 0xFF] ^
         kTables[1][(b >> 16) & 0xFF] ^ kTables[0][b >> 24];
}

inline std::uint32_t fold4(std::uint32_t c, const std::uint8_t* p) {
  const std::uint32_t a = load_le32(p) ^ c;
  return kTables[3][a & 0xFF] ^ kTables[2][(a >> 8) & 0xFF] ^ kTables[1][(a >> 16) & 0xFF] ^
         kTables[0][a >> 24];
}

// Table method on the running (inverted) value c: 64 bytes per step as four 16-byte slices,
// then 16-, 8- and 4-byte slices, then at most three single bytes (each a dependent lookup).
// Short packets benefit from the slices too.
std::uint32_t crc_tables(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
  while (n >= 64) {
    c = fold16(c, p);
    c = fold16(c, p + 16);
    c = fold16(c, p + 32);
    c = fold16(c, p + 48);
    p += 64;
    n -= 64;
  }
  while (n >= 16) {
    c = fold16(c, p);
    p += 16;
    n -= 16;
  }
  if (n >= 8) {
    c = fold8(c, p);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    c = fold4(c, p);
    p += 4;
    n -= 4;
  }
  while (n-- > 0) c = kTables[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
// One 128-bit fold: acc times the constants in k, plus the next 16 bytes.
[[gnu::target("pclmul,sse4.1")]] inline __m128i clmul_fold(__m128i acc, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, next), lo);
}

// The last bytes of a buffer whose length is not a multiple of 16, folded into the lane `acc`
// that holds the bytes up to them: the r bytes (0 < r < 16) that `end` ends with. The lane and
// the r bytes are the 16 + r last bytes; they are taken as two blocks, the first r bytes of the
// lane at the end of a block of zeros (everything before them is folded into the lane
// already), and the rest of the lane followed by the r bytes, which is the last 16 bytes of the
// buffer; then the first block is folded into the second. Byte shifts by r go through a shuffle
// with indexes loaded from kShift (index 0x80 gives a zero byte).
[[gnu::target("pclmul,sse4.1")]] inline __m128i clmul_fold_tail(__m128i acc, __m128i k,
                                                               const std::uint8_t* end,
                                                               std::size_t r) {
  alignas(16) static constexpr std::uint8_t kShift[48] = {
      0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
      0x80, 0x80, 0x80, 0x80, 0,    1,    2,    3,    4,    5,    6,    7,
      8,    9,    10,   11,   12,   13,   14,   15,   0x80, 0x80, 0x80, 0x80,
      0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
  const auto load = [](const std::uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  };
  // Moves byte i to i + 16 - r (zeros below); its indexes' top bit marks the bytes below 16 - r.
  const __m128i toward_end = load(kShift + r);
  // Moves byte i to i - r (zeros above).
  const __m128i toward_start = load(kShift + 16 + r);
  const __m128i first = _mm_shuffle_epi8(acc, toward_end);
  const __m128i last =
      _mm_blendv_epi8(load(end - 16), _mm_shuffle_epi8(acc, toward_start), toward_end);
  return clmul_fold(first, k, last);
}

// Carry-less multiplication folding (the method of Intel's "Fast CRC Computation for Generic
// Polynomials Using PCLMULQDQ"), for the reflected polynomial: from 64 bytes on, folds four
// 128-bit lanes 64 bytes at a time and then into one lane; folds the rest into that lane 16
// bytes at a time, and the last few bytes with clmul_fold_tail; then reduces to 32 bits with
// Barrett reduction. Works on the running (inverted) value; n is at least 16.
[[gnu::target("pclmul,sse4.1")]] std::uint32_t crc_clmul(std::uint32_t c, const std::uint8_t* p,
                                                         std::size_t n) {
  alignas(16) static constexpr std::uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static constexpr std::uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static constexpr std::uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static constexpr std::uint64_t poly[] = {0x01db710641, 0x01f7011641};
  const auto load = [](const std::uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  };

  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  p += 16;
  n -= 16;
  if (n >= 48) {
    // Four lanes, 64 bytes at a time, then folded into one.
    __m128i x2 = load(p), x3 = load(p + 16), x4 = load(p + 32);
    p += 48;
    n -= 48;
    const __m128i k12 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    while (n >= 64) {
      x1 = clmul_fold(x1, k12, load(p));
      x2 = clmul_fold(x2, k12, load(p + 16));
      x3 = clmul_fold(x3, k12, load(p + 32));
      x4 = clmul_fold(x4, k12, load(p + 48));
      p += 64;
      n -= 64;
    }
    x1 = clmul_fold(x1, x0, x2);
    x1 = clmul_fold(x1, x0, x3);
    x1 = clmul_fold(x1, x0, x4);
  }
  while (n >= 16) {
    x1 = clmul_fold(x1, x0, load(p));
    p += 16;
    n -= 16;
  }
  if (n != 0) x1 = clmul_fold_tail(x1, x0, p + n, n);
  // 128 bits to 64.
  const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), x0, 0x00), x2);
  // Barrett reduction to 32 bits.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), x0, 0x10), mask32);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, x2), 1));
}

bool clmul_available() {
  static const bool available =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return available;
}
#endif

}  // namespace

std::uint32_t crc32_slice16(std::uint32_t prev, std::span<const std::uint8_t> bytes) {
  std::uint32_t c = ~prev;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
#if defined(__x86_64__)
  // Folding takes fewer instructions than the tables from one 16-byte block on, a packet of a
  // few dozen bytes included.
  if (n >= 16 && clmul_available()) return ~crc_clmul(c, p, n);
#endif
  return ~crc_tables(c, p, n);
}

std::uint32_t crc32_by_tables(std::uint32_t prev, std::span<const std::uint8_t> bytes) {
  return ~crc_tables(~prev, bytes.data(), bytes.size());
}

void crc32_update(Crc32Hasher& hasher, std::span<const std::uint8_t> bytes) {
  hasher.crc = crc32_slice16(hasher.crc, bytes);
  const std::uint64_t room = UINT64_MAX - hasher.total_bytes;
  hasher.total_bytes += bytes.size() < room ? bytes.size() : room;
}

}  // namespace vrelmox
