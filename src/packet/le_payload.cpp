/*
 * Turns an array of numbers into one shared byte buffer, least significant byte first. The typed
 * functions at the end forward to one template, which picks a bulk copy or a per-value byte
 * reversal at compile time from the host's byte order.
 */
#include "packet/le_payload.hpp"

#include <bit>
#include <cstring>
#include <utility>
#include <vector>

namespace vrelmox {

template <class T>
SharedBytes encode_le_payload(const T* values, std::size_t count) {
  const std::size_t size = count * sizeof(T);
  SharedBytesWriter out(size);
  if constexpr (std::endian::native == std::endian::little) {
    // With a count of 0 the pointer may be null, which memcpy must not be given even for size 0.
    if (count != 0) std::memcpy(out.data(), values, size);
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      // On a big-endian host the 32-bit value 0x11223344 has raw bytes 11 22 33 44 and is written
      // as 44 33 22 11.
      std::uint8_t raw[sizeof(T)];
      std::memcpy(raw, &values[i], sizeof(T));
      for (std::size_t b = 0; b < sizeof(T); ++b) {
        out.data()[i * sizeof(T) + b] = raw[sizeof(T) - 1 - b];
      }
    }
  }
  return std::move(out).finish(size);
}

// The header declares these extern, so other files link to the instantiations made here; a new
// element type needs a line in both places.
template SharedBytes encode_le_payload(const std::uint8_t*, std::size_t);
template SharedBytes encode_le_payload(const std::uint16_t*, std::size_t);
template SharedBytes encode_le_payload(const std::uint32_t*, std::size_t);
template SharedBytes encode_le_payload(const std::uint64_t*, std::size_t);
template SharedBytes encode_le_payload(const LogU128*, std::size_t);
template SharedBytes encode_le_payload(const float*, std::size_t);
template SharedBytes encode_le_payload(const double*, std::size_t);

SharedBytes encode_le_payload_u8(const std::uint8_t* values, std::size_t count) {
  return encode_le_payload(values, count);
}
SharedBytes encode_le_payload_u16(const std::uint16_t* values, std::size_t count) {
  return encode_le_payload(values, count);
}
SharedBytes encode_le_payload_u32(const std::uint32_t* values, std::size_t count) {
  return encode_le_payload(values, count);
}
SharedBytes encode_le_payload_u64(const std::uint64_t* values, std::size_t count) {
  return encode_le_payload(values, count);
}
SharedBytes encode_le_payload_u128(const LogU128* values, std::size_t count) {
  return encode_le_payload(values, count);
}
SharedBytes encode_le_payload_f32(const float* values, std::size_t count) {
  return encode_le_payload(values, count);
}
SharedBytes encode_le_payload_f64(const double* values, std::size_t count) {
  return encode_le_payload(values, count);
}

}  // namespace vrelmox
