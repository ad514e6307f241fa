// Node keys: the 64-bit value that names a node in destination lists, end-to-end
// acknowledgements and the topology. Every node kind and mechanism compares nodes by it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vrelmox {

// Names of the form "@addr:" followed by a decimal u32 ("+" allowed, leading zeros allowed) hash
// to that number, so nodes known only by their address keep their key.
inline constexpr std::string_view kAddrPrefix = "@addr:";
inline constexpr std::uint64_t kSenderHashSeed = 0x517CC1B727220A95ull;

// N of a name that is "@addr:" followed by an optional "+" and decimal digits whose value fits in
// 32 bits; none for any other name.
std::optional<std::uint32_t> addr_name_number(std::string_view id);

// The node key of a sender id or board name: the number of an "@addr:" name, else the 64-bit
// string hash of its bytes (not folded to 32 bits).
std::uint64_t sender_hash(std::string_view id);

}  // namespace vrelmox
