#include "wire_format/node_key.hpp"

namespace vrelmox {
namespace {

// The number of an "@addr:N" name when N is an optional '+' and 1+ digits fitting in 32 bits.
bool parse_addr_name(std::string_view id, std::uint64_t& value) {
  if (!id.starts_with(kAddrPrefix)) return false;
  std::string_view digits = id.substr(kAddrPrefix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  std::uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    if (number > 0xFFFFFFFFull) return false;
  }
  value = number;
  return true;
}

}  // namespace

std::uint64_t sender_hash(std::string_view id) {
  std::uint64_t value = 0;
  if (parse_addr_name(id, value)) return value;
  std::uint64_t h = kSenderHashSeed;
  for (unsigned char b : id) {
    const std::uint64_t t = (h ^ b) * 0x9E3779B1ull;
    h = t ^ (t >> 27);
  }
  return h;
}

}  // namespace vrelmox
