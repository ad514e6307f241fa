// Managed credentials: an 80-byte record issued under a master secret and verifiable by any host
// holding the same secret. It carries four values opaque to the library and a validity window,
// authenticated with HMAC-SHA256. Layout (little-endian, no padding):
//   0 magic "VRELCR1\0" | 8 field_a u64 | 16 field_b u32 | 20 field_c u64 | 28 not_before u64 |
//   36 not_after u64 | 44 field_d u32 | 48 tag: HMAC(key, credential label | bytes 0..47)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "crypto/hmac.hpp"

namespace vrelmox {

inline constexpr std::size_t kManagedCredentialLen = 80;
using ManagedCredential = std::array<std::uint8_t, kManagedCredentialLen>;

// The six values a credential carries; the window is inclusive at both ends, in a unit the hosts
// choose.
struct CredentialFields {
  std::uint64_t field_a = 0;
  std::uint32_t field_b = 0;
  std::uint64_t field_c = 0;
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  std::uint32_t field_d = 0;
  friend bool operator==(const CredentialFields&, const CredentialFields&) = default;
};

enum class CredentialError {
  BadArgument,  // malformed input: short master, wrong length, bad magic
  Rejected,     // outside the validity window, or the tag does not match
};

// Master secrets shorter than this are refused.
inline constexpr std::size_t kMinMasterLen = 16;

// Issues a record. The window is not checked: one whose not_before is above its not_after is
// issued and never verifies.
std::expected<ManagedCredential, CredentialError> issue_managed_credential(
    ByteView master, const CredentialFields& fields);

// Verifies a record at time `now` and returns its values. The window is decided before the tag.
std::expected<CredentialFields, CredentialError> verify_managed_credential(ByteView master,
                                                                           ByteView credential,
                                                                           std::uint64_t now);

}  // namespace vrelmox
