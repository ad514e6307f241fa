// The small plain packets of the link layer's own (types 1 to 3, an 8-byte payload) read
// straight from their bytes, inline in their reader: a node receives two or so of them for each
// packet it sends reliably.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "config/registry.hpp"
#include "wire_format/crc32.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {

// An integer of a small packet's header: the place after it and its value, or a null place where
// take_uleb128 fails. Given back in registers: the reader keeps its place in one.
struct SmallUleb {
  const std::uint8_t* at;
  std::uint64_t value;
};
// small_uleb128_at past its fast case, out of line.
[[gnu::noinline]] SmallUleb long_uleb128_at(const std::uint8_t* at, const std::uint8_t* end);

// The integer at `at`, read as take_uleb128 reads it. One of up to nine bytes with room for them
// before `end` is read in a loop unrolled in place; any other by take_uleb128 itself.
[[gnu::always_inline]] inline SmallUleb small_uleb128_at(const std::uint8_t* at,
                                                         const std::uint8_t* end) {
  if (end - at >= static_cast<std::ptrdiff_t>(kMaxUleb128Len - 1)) {
    std::uint64_t v = 0;
#pragma GCC unroll 9
    for (unsigned i = 0; i < kMaxUleb128Len - 1; ++i) {
      const std::uint8_t byte = at[i];
      v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return {at + i + 1, v};
    }
  }
  return long_uleb128_at(at, end);
}

// small_uleb128_at for an integer that usually takes four bytes or more (a wire source address,
// most of which are hashes of names: five bytes), with eight bytes readable at `at`: its bytes
// are found and put together in one word, without a step per byte. An integer of nine bytes or
// more is read by take_uleb128 itself.
[[gnu::always_inline]] inline SmallUleb wide_uleb128_at(const std::uint8_t* at,
                                                        const std::uint8_t* end) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  // The high bit of each byte that ends the integer; the first is its last byte's.
  const std::uint64_t ends = ~word & 0x8080808080808080ull;
  if (ends == 0) return long_uleb128_at(at, end);
  // The integer's bytes, their continuation bits cleared, seven bits a byte brought together.
  std::uint64_t v = word & (ends ^ (ends - 1)) & 0x7F7F7F7F7F7F7F7Full;
  v = (v & 0x007F007F007F007Full) | ((v >> 1) & 0x3F803F803F803F80ull);
  v = (v & 0x00003FFF00003FFFull) | ((v >> 2) & 0x0FFFC0000FFFC000ull);
  v = (v & 0x000000000FFFFFFFull) | ((v >> 4) & 0x00FFFFFFF0000000ull);
  return {at + (std::countr_zero(ends) >> 3) + 1, v};
}

// What read_small_plain_packet_into judges a link layer type (1 to 3) by. The built-in types and
// endpoints can neither be removed nor be registered again with other fields, so these facts are
// read once per process, and found without a memo search.
struct LinkTypeFacts {
  // Registered, without a reliable mode, its default endpoints registered and in decoded form,
  // each counted once: a packet of the type without bitmap is read when it says `nep` endpoints.
  bool readable = false;
  unsigned nep = 0;
  SharedIdList defaults;
  WireShape shape;
};
std::array<LinkTypeFacts, 3> read_link_type_facts();
inline const LinkTypeFacts& link_type_facts(std::uint32_t type) {
  static const std::array<LinkTypeFacts, 3> facts = read_link_type_facts();
  return facts[type - kTypeReliableAck];
}

// read_small_link_plain_into the general way: read_small_plain_packet_into, then the type and
// payload size checked.
bool read_small_link_plain_general(std::span<const std::uint8_t> bytes, bool trailer_checked,
                                   SmallPlainPacket& out);

// read_small_plain_packet_into for a packet of the link layer's own (types 1 to 3, an 8-byte
// payload): true for the bytes it reads that are such a packet, with the same reading, whose
// endpoint list is the type's, kept for the process. A link packet's type and payload length (8)
// are one byte each: read as such, the rest as read_small_plain_packet_into reads it; any other
// bytes are read the general way.
[[gnu::always_inline]] inline bool read_small_link_plain_into(std::span<const std::uint8_t> bytes,
                                                              bool trailer_checked,
                                                              SmallPlainPacket& out) {
  if (bytes.size() < kWireTrailerLen + 4 || bytes[0] != kWireFlagPacketId ||
      !is_reliable_control_type(bytes[2]) || bytes[3] != 8) {
    return read_small_link_plain_general(bytes, trailer_checked, out);
  }
  const auto body = bytes.first(bytes.size() - kWireTrailerLen);
  const std::uint8_t* const end = body.data() + body.size();
  if (!trailer_checked) {
    std::uint32_t stored;
    std::memcpy(&stored, end, sizeof stored);
    if constexpr (std::endian::native == std::endian::big) stored = std::byteswap(stored);
    if (crc32_slice16(0, body) != stored) return false;
  }
  const SmallUleb timestamp = small_uleb128_at(body.data() + 4, end);
  if (!timestamp.at) return false;
  const SmallUleb packet_id = small_uleb128_at(timestamp.at, end);
  if (!packet_id.at || packet_id.value > 0xFFFF) return false;
  // The payload's eight bytes follow the address: eight bytes are readable at it.
  if (end - packet_id.at < 8) return false;
  const SmallUleb source_address = wide_uleb128_at(packet_id.at, end);
  if (!source_address.at || source_address.value > UINT32_MAX || end - source_address.at != 8) {
    return false;
  }
  const std::uint32_t type = bytes[2];
  const LinkTypeFacts& facts = link_type_facts(type);
  if (!facts.readable || facts.nep != body[1]) return false;
  out = SmallPlainPacket{type,
                         static_cast<std::uint32_t>(source_address.value),
                         timestamp.value,
                         static_cast<std::uint16_t>(packet_id.value),
                         *facts.defaults,
                         facts.shape,
                         std::span<const std::uint8_t>(source_address.at, end)};
  return true;
}

}  // namespace vrelmox
