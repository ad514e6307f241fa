// SHA-256 and HMAC-SHA256 (over OpenSSL's libcrypto) and the HMAC keystream of the software
// payload protection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vrelmox {

using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kSha256Len = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Len>;
using HmacKeyBytes = std::span<const std::uint8_t, kSha256Len>;

// A streaming SHA-256 hasher. The storage holds OpenSSL's hash context by value, so copying a
// state (to reuse a common prefix) costs a memcpy and never allocates.
struct Sha256State {
  alignas(8) std::array<unsigned char, 112> raw{};
};

Sha256State sha256_init();
void sha256_update(Sha256State& state, ByteView bytes);
// Applies the standard padding and returns the digest; the state is spent afterwards.
Sha256Digest sha256_finalize(Sha256State& state);
Sha256Digest sha256(ByteView bytes);

// Overwrites memory in a way the compiler does not remove.
void secure_wipe(void* data, std::size_t size);

// A 32-byte HMAC-SHA256 key in keyed form: the hash states after the ipad and opad blocks,
// computed once so each HMAC costs only the hashing of its message. Wiped on destruction.
// A default-constructed key is empty and must not be used.
class HmacSha256Key {
 public:
  HmacSha256Key() = default;
  explicit HmacSha256Key(HmacKeyBytes key);
  HmacSha256Key(const HmacSha256Key&) = default;
  HmacSha256Key& operator=(const HmacSha256Key&) = default;
  ~HmacSha256Key();

  // The inner hash state with nothing of the message absorbed yet.
  const Sha256State& inner() const { return inner_; }
  // Finishes an HMAC whose message was absorbed into `inner` (a copy of inner()); spends it.
  Sha256Digest finish(Sha256State& inner) const;
  // HMAC of the concatenation of `parts`, with nothing inserted between them.
  Sha256Digest mac(std::span<const ByteView> parts) const;

 private:
  Sha256State inner_;
  Sha256State outer_;
};

// A key id as it enters the keystream and tag HMACs: u32 little-endian.
inline std::array<std::uint8_t, 4> key_id_bytes(std::uint32_t key_id) {
  return {static_cast<std::uint8_t>(key_id), static_cast<std::uint8_t>(key_id >> 8),
          static_cast<std::uint8_t>(key_id >> 16), static_cast<std::uint8_t>(key_id >> 24)};
}

// HMAC-SHA256 of the concatenation of `parts` under a 32-byte key.
Sha256Digest hmac_sha256_parts(HmacKeyBytes key, std::span<const ByteView> parts);

// output[i] = input[i] XOR keystream[i], where keystream block b is
// HMAC(key, stream label | key_id u32 LE | nonce | aad | b u64 LE). `output` must be at least as
// long as `input` and may be the same memory.
void hmac_keystream_xor(const HmacSha256Key& key, std::uint32_t key_id, ByteView nonce,
                        ByteView aad, ByteView input, std::span<std::uint8_t> output);
void hmac_keystream_xor(HmacKeyBytes key, std::uint32_t key_id, ByteView nonce, ByteView aad,
                        ByteView input, std::span<std::uint8_t> output);

}  // namespace vrelmox
