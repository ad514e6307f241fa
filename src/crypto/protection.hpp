// End-to-end payload protection: seal and open a payload under a 32-bit key id, either through a
// host-supplied provider (two C callbacks) or with the built-in software protection (HMAC-SHA256
// keystream and a 16-byte tag) keyed from a process-wide table of eight key slots.
//
// The provider and the key table are process-wide and replaced as a whole by the registration
// calls; every seal and open reads one consistent snapshot of both without holding a lock, so
// provider callbacks may run concurrently on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "config/error.hpp"
#include "crypto/hmac.hpp"

namespace vrelmox {

// Host seal callback: fills ciphertext_out and tag_out and reports their lengths; returns 0 on
// success, anything else on failure. The core sets both reported lengths to 0 before the call.
using CryptoSealFn = int (*)(std::uint32_t key_id, const std::uint8_t* nonce, std::size_t nonce_len,
                             const std::uint8_t* aad, std::size_t aad_len,
                             const std::uint8_t* plaintext, std::size_t plaintext_len,
                             std::uint8_t* ciphertext_out, std::size_t ciphertext_cap,
                             std::size_t* ciphertext_len, std::uint8_t* tag_out,
                             std::size_t tag_cap, std::size_t* tag_len, void* user);
// Host open callback: checks the tag and fills plaintext_out; returns 0 on success.
using CryptoOpenFn = int (*)(std::uint32_t key_id, const std::uint8_t* nonce, std::size_t nonce_len,
                             const std::uint8_t* aad, std::size_t aad_len,
                             const std::uint8_t* ciphertext, std::size_t ciphertext_len,
                             const std::uint8_t* tag, std::size_t tag_len,
                             std::uint8_t* plaintext_out, std::size_t plaintext_cap,
                             std::size_t* plaintext_len, void* user);

// The host provider. It is in use when both callbacks are set; it then serves every seal and
// open and the software key table is not consulted.
struct CryptoProvider {
  CryptoSealFn seal = nullptr;
  CryptoOpenFn open = nullptr;
  void* user = nullptr;

  bool in_use() const { return seal != nullptr && open != nullptr; }
};

// One software key slot. The key is kept only in its keyed HMAC form (see HmacSha256Key).
struct SoftwareKeySlot {
  std::uint32_t present = 0;  // 1 when the slot holds a key
  HmacSha256Key key;
  std::uint32_t key_id = 0;
};

inline constexpr std::size_t kSoftwareKeySlotCount = 8;
// Length of the tag the software protection produces and accepts.
inline constexpr std::size_t kSoftwareTagLen = 16;
// Key material shorter than this is refused.
inline constexpr std::size_t kMinKeyMaterialLen = 16;

struct SoftwareKeyTable {
  std::array<SoftwareKeySlot, kSoftwareKeySlotCount> slots{};

  // The first present slot with this key id, or nullptr.
  const SoftwareKeySlot* find(std::uint32_t key_id) const;
  SoftwareKeySlot* find(std::uint32_t key_id);
};

struct SealLengths {
  std::size_t ciphertext_len = 0;
  std::size_t tag_len = 0;
};

// Seals `plaintext` into ciphertext_out and tag_out (their sizes are the capacities).
// Errors: HandlerError "crypto seal" (provider refused), SizeMismatchError (capacities too small,
// or a provider reporting more than a capacity), BadArg (no software key with that id).
Result<SealLengths> crypto_seal(std::uint32_t key_id, std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> aad,
                                std::span<const std::uint8_t> plaintext,
                                std::span<std::uint8_t> ciphertext_out,
                                std::span<std::uint8_t> tag_out);

// Opens `ciphertext` into plaintext_out (its size is the capacity) and returns the plaintext
// length. Errors: HandlerError "crypto open" (provider refused, or the tag does not match: then
// nothing is decrypted), SizeMismatchError (software tag not 16 bytes, capacity too small, or a
// provider reporting more than the capacity), BadArg (no software key with that id).
Result<std::size_t> crypto_open(std::uint32_t key_id, std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> aad,
                                std::span<const std::uint8_t> ciphertext,
                                std::span<const std::uint8_t> tag,
                                std::span<std::uint8_t> plaintext_out);

// True when a provider is in use or at least one software key slot is present.
bool crypto_ready();

// Replaces the provider (all three values). Callers check that both callbacks are set.
void crypto_register_provider(const CryptoProvider& provider);
void crypto_clear_provider();

// Stores a software key: material of exactly 32 bytes is the key, other lengths are hashed with
// SHA-256. A slot with the same key id is replaced, else the first empty slot is taken.
// Errors: BadArg (material shorter than 16 bytes), SizeMismatchError (all eight slots hold
// other key ids; nothing changes).
Status crypto_register_software_key(std::uint32_t key_id, std::span<const std::uint8_t> material);
// Marks all eight slots empty.
void crypto_clear_software_keys();

}  // namespace vrelmox
