// Little-endian payloads of `count` values (floats as their IEEE 754 bit patterns, 16-byte
// integers least significant byte first): the typed log family and the control packets the
// nodes build use them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/shared.hpp"

namespace vrelmox {

__extension__ typedef unsigned __int128 LogU128;

// For T one of the seven element types below.
template <class T>
SharedBytes encode_le_payload(const T* values, std::size_t count);
extern template SharedBytes encode_le_payload(const std::uint8_t*, std::size_t);
extern template SharedBytes encode_le_payload(const std::uint16_t*, std::size_t);
extern template SharedBytes encode_le_payload(const std::uint32_t*, std::size_t);
extern template SharedBytes encode_le_payload(const std::uint64_t*, std::size_t);
extern template SharedBytes encode_le_payload(const LogU128*, std::size_t);
extern template SharedBytes encode_le_payload(const float*, std::size_t);
extern template SharedBytes encode_le_payload(const double*, std::size_t);

SharedBytes encode_le_payload_u8(const std::uint8_t* values, std::size_t count);
SharedBytes encode_le_payload_u16(const std::uint16_t* values, std::size_t count);
SharedBytes encode_le_payload_u32(const std::uint32_t* values, std::size_t count);
SharedBytes encode_le_payload_u64(const std::uint64_t* values, std::size_t count);
SharedBytes encode_le_payload_u128(const LogU128* values, std::size_t count);
SharedBytes encode_le_payload_f32(const float* values, std::size_t count);
SharedBytes encode_le_payload_f64(const double* values, std::size_t count);

}  // namespace vrelmox
