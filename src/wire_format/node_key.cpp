/*
 * Turns a name into its 64-bit node key: the number of a well-formed address name, otherwise a
 * byte-by-byte hash, which malformed address names get too.
 */
#include "wire_format/node_key.hpp"

namespace vrelmox {

std::optional<std::uint32_t> addr_name_number(std::string_view id) {
  if (!id.starts_with(kAddrPrefix)) return std::nullopt;
  std::string_view digits = id.substr(kAddrPrefix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the next multiplication by 10 cannot overflow 64 bits, however
    // long the name.
    if (number > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(number);
}

std::uint64_t sender_hash(std::string_view id) {
  if (const auto number = addr_name_number(id)) return *number;
  std::uint64_t h = kSenderHashSeed;
  for (unsigned char b : id) {
    const std::uint64_t t = (h ^ b) * 0x9E3779B1ull;
    h = t ^ (t >> 27);
  }
  return h;
}

}  // namespace vrelmox
