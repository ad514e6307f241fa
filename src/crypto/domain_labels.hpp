// The three fixed ASCII domain labels. Each is the first slice of one kind of HMAC, so a keystream
// block, a seal tag and a credential tag can never be mistaken for one another even under the same
// key. Every node must use these exact bytes: changing one breaks interoperation.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vrelmox {

// Keystream blocks of the software protection.
inline constexpr std::string_view kStreamLabel = "VRELMOX-STREAM01";
// Seal tags of the software protection.
inline constexpr std::string_view kTagLabel = "VRELMOX-TAG01";
// Tags of managed credentials.
inline constexpr std::string_view kCredentialLabel = "VRELMOX-CREDENTIAL-V01";

static_assert(kStreamLabel.size() == 16);
static_assert(kTagLabel.size() == 13);
static_assert(kCredentialLabel.size() == 22);

inline std::span<const std::uint8_t> label_bytes(std::string_view label) {
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

}  // namespace vrelmox
