/*
 * Builds and checks fixed-size credential records. Issuing writes the magic and the fields at
 * fixed offsets, then appends a tag computed over those first 48 bytes; verifying reads the same
 * offsets back, tests the window and recomputes the tag. Both sides go through the same tag
 * helper, so the offsets and the key derivation have to stay in step between them.
 */
#include "crypto/credential.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "crypto/domain_labels.hpp"

namespace vrelmox {
namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'V', 'R', 'E', 'L', 'C', 'R', '1', 0};
constexpr std::size_t kSignedLen = 48;

template <class T>
void put_le(std::uint8_t* out, T value) {
  // Writes byte by byte, so neither host byte order nor the unaligned offset 20 matters: a 32-bit
  // 0x01020304 becomes 04 03 02 01.
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <class T>
T get_le(const std::uint8_t* in) {
  T value = 0;
  // The cast widens the byte before the shift; without it the byte would be an int, too narrow for
  // the shifts of 32 to 56 that a 64-bit value needs.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(in[i]) << (8 * i);
  return value;
}

// The master itself when it is 32 bytes, else its SHA-256; `master` is at least 16 bytes.
Sha256Digest credential_tag(ByteView master, ByteView signed_bytes) {
  Sha256Digest key_bytes;
  if (master.size() == kSha256Len) {
    std::copy(master.begin(), master.end(), key_bytes.begin());
  } else {
    key_bytes = sha256(master);
  }
  const HmacSha256Key key(key_bytes);
  // The key object now holds its own keyed states, so the raw bytes need not stay on the stack.
  secure_wipe(key_bytes.data(), key_bytes.size());
  const ByteView parts[] = {label_bytes(kCredentialLabel), signed_bytes};
  return key.mac(parts);
}

}  // namespace

std::expected<ManagedCredential, CredentialError> issue_managed_credential(
    ByteView master, const CredentialFields& fields) {
  if (master.size() < kMinMasterLen) return std::unexpected(CredentialError::BadArgument);
  ManagedCredential record{};
  std::copy(kMagic.begin(), kMagic.end(), record.begin());
  put_le(&record[8], fields.field_a);
  put_le(&record[16], fields.field_b);
  put_le(&record[20], fields.field_c);
  put_le(&record[28], fields.not_before);
  put_le(&record[36], fields.not_after);
  put_le(&record[44], fields.field_d);
  // Comes after every field is written, since the tag covers the magic, the fields and the window.
  const Sha256Digest tag = credential_tag(master, ByteView(record).first(kSignedLen));
  std::copy(tag.begin(), tag.end(), record.begin() + kSignedLen);
  return record;
}

std::expected<CredentialFields, CredentialError> verify_managed_credential(ByteView master,
                                                                           ByteView credential,
                                                                           std::uint64_t now) {
  // The length test runs first, so the magic comparison and the fixed-offset reads below stay
  // within the 80 bytes.
  if (credential.size() != kManagedCredentialLen || master.size() < kMinMasterLen ||
      !std::equal(kMagic.begin(), kMagic.end(), credential.begin())) {
    return std::unexpected(CredentialError::BadArgument);
  }
  const std::uint8_t* bytes = credential.data();
  CredentialFields fields;
  fields.field_a = get_le<std::uint64_t>(bytes + 8);
  fields.field_b = get_le<std::uint32_t>(bytes + 16);
  fields.field_c = get_le<std::uint64_t>(bytes + 20);
  fields.not_before = get_le<std::uint64_t>(bytes + 28);
  fields.not_after = get_le<std::uint64_t>(bytes + 36);
  fields.field_d = get_le<std::uint32_t>(bytes + 44);
  // With a window of 100 to 200, now = 100 and now = 200 pass and 201 is rejected. The fields are
  // still unauthenticated here; they reach the caller only once the tag matches.
  if (now < fields.not_before || now > fields.not_after) {
    return std::unexpected(CredentialError::Rejected);
  }
  const Sha256Digest tag = credential_tag(master, credential.first(kSignedLen));
  // Compares in constant time, so timing does not show how many tag bytes matched.
  if (CRYPTO_memcmp(tag.data(), bytes + kSignedLen, kSha256Len) != 0) {
    return std::unexpected(CredentialError::Rejected);
  }
  return fields;
}

}  // namespace vrelmox
