#include "crypto/protection.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "crypto/domain_labels.hpp"

namespace vrelmox {
namespace {

// The provider and the key table, published together as one immutable snapshot. Registration
// copies the current snapshot, changes the copy and publishes it; readers take a reference to the
// current snapshot once per call and so always see a whole provider and a whole table. The lock
// guards only the pointer (a reference-count increment): no reader holds it while hashing or
// while a provider callback runs. A replaced table is wiped (by ~HmacSha256Key) when its last
// reader lets go of it.
struct CryptoState {
  CryptoProvider provider;
  SoftwareKeyTable table;
};

// Whether a state can seal: a provider in use or a software key present.
bool state_ready(const CryptoState* state) {
  if (!state) return false;
  if (state->provider.in_use()) return true;
  for (const SoftwareKeySlot& slot : state->table.slots) {
    if (slot.present == 1) return true;
  }
  return false;
}

struct CryptoRegistry {
  std::mutex pointer;  // guards `current`; held only to copy or replace it
  std::shared_ptr<const CryptoState> current;
  // state_ready(current), republished with every change: the packet paths ask on every packet.
  std::atomic<bool> ready{false};
  std::mutex writer;  // serialises copy-change-publish cycles of the registration calls
};

CryptoRegistry& registry() {
  static CryptoRegistry instance;
  return instance;
}

std::shared_ptr<const CryptoState> snapshot() {
  CryptoRegistry& reg = registry();
  std::lock_guard lock(reg.pointer);
  return reg.current;
}

// Applies `change` to a copy of the current state and publishes the copy, unless `change`
// returns false (then nothing changes).
template <class Change>
void update_state(Change change) {
  CryptoRegistry& reg = registry();
  std::lock_guard writer(reg.writer);
  const std::shared_ptr<const CryptoState> old = snapshot();
  auto next = old ? std::make_shared<CryptoState>(*old) : std::make_shared<CryptoState>();
  if (!change(*next)) return;
  std::shared_ptr<const CryptoState> replaced;
  {
    std::lock_guard lock(reg.pointer);
    replaced = std::exchange(reg.current, std::move(next));
    reg.ready.store(state_ready(reg.current.get()), std::memory_order_release);
  }
  // `replaced` is released here, outside the pointer lock: wiping it never delays a reader.
}

Sha256Digest seal_tag(const HmacSha256Key& key, std::uint32_t key_id, ByteView nonce, ByteView aad,
                      ByteView ciphertext) {
  const auto id_bytes = key_id_bytes(key_id);
  const ByteView parts[] = {label_bytes(kTagLabel), id_bytes, nonce, aad, ciphertext};
  return key.mac(parts);
}

}  // namespace

const SoftwareKeySlot* SoftwareKeyTable::find(std::uint32_t key_id) const {
  for (const SoftwareKeySlot& slot : slots) {
    if (slot.present == 1 && slot.key_id == key_id) return &slot;
  }
  return nullptr;
}

SoftwareKeySlot* SoftwareKeyTable::find(std::uint32_t key_id) {
  return const_cast<SoftwareKeySlot*>(std::as_const(*this).find(key_id));
}

Result<SealLengths> crypto_seal(std::uint32_t key_id, std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> aad,
                                std::span<const std::uint8_t> plaintext,
                                std::span<std::uint8_t> ciphertext_out,
                                std::span<std::uint8_t> tag_out) {
  const std::shared_ptr<const CryptoState> state = snapshot();
  if (state && state->provider.in_use()) {
    const CryptoProvider& provider = state->provider;
    std::size_t ciphertext_len = 0;
    std::size_t tag_len = 0;
    const int rc =
        provider.seal(key_id, nonce.data(), nonce.size(), aad.data(), aad.size(), plaintext.data(),
                      plaintext.size(), ciphertext_out.data(), ciphertext_out.size(),
                      &ciphertext_len, tag_out.data(), tag_out.size(), &tag_len, provider.user);
    if (rc != 0) return fail(CoreError::handler("crypto seal"));
    if (tag_len > tag_out.size() || ciphertext_len > ciphertext_out.size()) {
      return fail(CoreError::size_mismatch_error());
    }
    return SealLengths{ciphertext_len, tag_len};
  }

  if (ciphertext_out.size() < plaintext.size() || tag_out.size() < kSoftwareTagLen) {
    return fail(CoreError::size_mismatch_error());
  }
  const SoftwareKeySlot* slot = state ? state->table.find(key_id) : nullptr;
  if (slot == nullptr) return fail(CoreError::bad_arg());

  const auto ciphertext = ciphertext_out.first(plaintext.size());
  hmac_keystream_xor(slot->key, key_id, nonce, aad, plaintext, ciphertext);
  const Sha256Digest tag = seal_tag(slot->key, key_id, nonce, aad, ciphertext);
  std::copy_n(tag.begin(), kSoftwareTagLen, tag_out.begin());
  return SealLengths{plaintext.size(), kSoftwareTagLen};
}

Result<std::size_t> crypto_open(std::uint32_t key_id, std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> aad,
                                std::span<const std::uint8_t> ciphertext,
                                std::span<const std::uint8_t> tag,
                                std::span<std::uint8_t> plaintext_out) {
  const std::shared_ptr<const CryptoState> state = snapshot();
  if (state && state->provider.in_use()) {
    const CryptoProvider& provider = state->provider;
    std::size_t plaintext_len = 0;
    const int rc =
        provider.open(key_id, nonce.data(), nonce.size(), aad.data(), aad.size(), ciphertext.data(),
                      ciphertext.size(), tag.data(), tag.size(), plaintext_out.data(),
                      plaintext_out.size(), &plaintext_len, provider.user);
    if (rc != 0) return fail(CoreError::handler("crypto open"));
    if (plaintext_len > plaintext_out.size()) return fail(CoreError::size_mismatch_error());
    return plaintext_len;
  }

  if (tag.size() != kSoftwareTagLen || plaintext_out.size() < ciphertext.size()) {
    return fail(CoreError::size_mismatch_error());
  }
  const SoftwareKeySlot* slot = state ? state->table.find(key_id) : nullptr;
  if (slot == nullptr) return fail(CoreError::bad_arg());

  const Sha256Digest expected = seal_tag(slot->key, key_id, nonce, aad, ciphertext);
  // Constant time: the time taken must not tell how many leading tag bytes were right.
  if (CRYPTO_memcmp(expected.data(), tag.data(), kSoftwareTagLen) != 0) {
    return fail(CoreError::handler("crypto open"));
  }
  hmac_keystream_xor(slot->key, key_id, nonce, aad, ciphertext, plaintext_out);
  return ciphertext.size();
}

bool crypto_ready() {
  return registry().ready.load(std::memory_order_acquire);
}

void crypto_register_provider(const CryptoProvider& provider) {
  update_state([&](CryptoState& next) {
    next.provider = provider;
    return true;
  });
}

void crypto_clear_provider() {
  update_state([](CryptoState& next) {
    next.provider = CryptoProvider{};
    return true;
  });
}

Status crypto_register_software_key(std::uint32_t key_id, std::span<const std::uint8_t> material) {
  if (material.size() < kMinKeyMaterialLen) return fail(CoreError::bad_arg());
  Sha256Digest key_bytes;
  if (material.size() == kSha256Len) {
    std::copy(material.begin(), material.end(), key_bytes.begin());
  } else {
    key_bytes = sha256(material);
  }
  HmacSha256Key key(key_bytes);
  secure_wipe(key_bytes.data(), key_bytes.size());

  bool stored = false;
  update_state([&](CryptoState& next) {
    // The slot that already holds the id is replaced; else the first empty slot is taken.
    SoftwareKeySlot* target = next.table.find(key_id);
    if (target == nullptr) {
      for (SoftwareKeySlot& slot : next.table.slots) {
        if (slot.present == 0) {
          target = &slot;
          break;
        }
      }
    }
    if (target == nullptr) return false;
    target->present = 1;
    target->key = key;
    target->key_id = key_id;
    stored = true;
    return true;
  });
  if (!stored) return fail(CoreError::size_mismatch_error());
  return {};
}

void crypto_clear_software_keys() {
  update_state([](CryptoState& next) {
    next.table = SoftwareKeyTable{};
    return true;
  });
}

}  // namespace vrelmox
