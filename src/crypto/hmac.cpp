// SHA-256 comes from libcrypto's low-level interface: its context is a plain struct, so a keyed
// HMAC state can be stored per key slot and copied per message without any allocation. That
// interface is marked deprecated from OpenSSL 3.0 on (in favour of the allocating EVP objects);
// this file alone asks for the 1.1.1 API level to use it without warnings.
#define OPENSSL_API_COMPAT 10101

#include "crypto/hmac.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>

#include "crypto/domain_labels.hpp"

namespace vrelmox {
namespace {

static_assert(sizeof(SHA256_CTX) <= sizeof(Sha256State::raw));
static_assert(alignof(SHA256_CTX) <= alignof(Sha256State));

SHA256_CTX* ctx(Sha256State& state) {
  return reinterpret_cast<SHA256_CTX*>(state.raw.data());
}

constexpr std::size_t kBlockLen = 64;

void put_u64_le(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

Sha256State sha256_init() {
  Sha256State state;
  SHA256_Init(ctx(state));
  return state;
}

void sha256_update(Sha256State& state, ByteView bytes) {
  if (!bytes.empty()) SHA256_Update(ctx(state), bytes.data(), bytes.size());
}

Sha256Digest sha256_finalize(Sha256State& state) {
  Sha256Digest digest;
  SHA256_Final(digest.data(), ctx(state));
  return digest;
}

Sha256Digest sha256(ByteView bytes) {
  Sha256State state = sha256_init();
  sha256_update(state, bytes);
  Sha256Digest digest = sha256_finalize(state);
  // The finished state holds the digest, which may be a derived key.
  secure_wipe(&state, sizeof(state));
  return digest;
}

void secure_wipe(void* data, std::size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

HmacSha256Key::HmacSha256Key(HmacKeyBytes key) {
  // RFC 2104: the 32-byte key is zero-padded to the 64-byte block, then XORed with the pads.
  std::array<std::uint8_t, kBlockLen> block;
  block.fill(0x36);
  for (std::size_t i = 0; i < key.size(); ++i) block[i] ^= key[i];
  inner_ = sha256_init();
  sha256_update(inner_, block);
  block.fill(0x5c);
  for (std::size_t i = 0; i < key.size(); ++i) block[i] ^= key[i];
  outer_ = sha256_init();
  sha256_update(outer_, block);
  secure_wipe(block.data(), block.size());
}

HmacSha256Key::~HmacSha256Key() {
  secure_wipe(&inner_, sizeof(inner_));
  secure_wipe(&outer_, sizeof(outer_));
}

Sha256Digest HmacSha256Key::finish(Sha256State& inner) const {
  Sha256Digest inner_digest = sha256_finalize(inner);
  Sha256State outer = outer_;
  sha256_update(outer, inner_digest);
  // Finalizing overwrote the key-derived chaining values of both states with their digests and
  // cleared their block buffers, so the spent states need no wiping.
  return sha256_finalize(outer);
}

Sha256Digest HmacSha256Key::mac(std::span<const ByteView> parts) const {
  Sha256State inner = inner_;
  for (ByteView part : parts) sha256_update(inner, part);
  return finish(inner);
}

Sha256Digest hmac_sha256_parts(HmacKeyBytes key, std::span<const ByteView> parts) {
  return HmacSha256Key(key).mac(parts);
}

void hmac_keystream_xor(const HmacSha256Key& key, std::uint32_t key_id, ByteView nonce,
                        ByteView aad, ByteView input, std::span<std::uint8_t> output) {
  if (input.empty()) return;
  // Every block shares the prefix label | key id | nonce | aad: absorb it once and copy the state
  // per block, so each block adds only its counter to the hashing.
  const auto id_bytes = key_id_bytes(key_id);
  Sha256State prefix = key.inner();
  sha256_update(prefix, label_bytes(kStreamLabel));
  sha256_update(prefix, id_bytes);
  sha256_update(prefix, nonce);
  sha256_update(prefix, aad);

  std::uint8_t counter[8];
  Sha256Digest block;
  const std::size_t n = input.size();
  for (std::uint64_t index = 0; index * kSha256Len < n; ++index) {
    put_u64_le(counter, index);
    Sha256State state = prefix;
    sha256_update(state, counter);
    block = key.finish(state);
    const std::size_t start = static_cast<std::size_t>(index) * kSha256Len;
    const std::size_t len = std::min(kSha256Len, n - start);
    for (std::size_t j = 0; j < len; ++j) output[start + j] = input[start + j] ^ block[j];
  }
  secure_wipe(block.data(), block.size());
  secure_wipe(&prefix, sizeof(prefix));
}

void hmac_keystream_xor(HmacKeyBytes key, std::uint32_t key_id, ByteView nonce, ByteView aad,
                        ByteView input, std::span<std::uint8_t> output) {
  hmac_keystream_xor(HmacSha256Key(key), key_id, nonce, aad, input, output);
}

}  // namespace vrelmox
