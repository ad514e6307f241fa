// Seal and open through the software key slots and through a host provider.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "crypto/domain_labels.hpp"
#include "crypto/hmac.hpp"
#include "crypto/protection.hpp"
#include "support/crypto_helpers.hpp"

namespace vrelmox {
namespace {

using testing::Bytes;
using testing::from_hex;
using testing::text_bytes;

// Owns its bytes, so a test can copy one and alter the copy while the original stays openable. The
// size of the tag also tells who sealed: 16 bytes from the software slots, 4 from TestProvider.
struct Sealed {
  Bytes ciphertext;
  Bytes tag;
};

// The 12 bytes here and the 4 of kAad fix the highest indexes, 11 and 3, that
// AnyChangedInputFailsToOpen may alter. Changing either length means changing that table.
const Bytes kNonce = from_hex("2a0000007b68e5cf8b013512");
const Bytes kAad = from_hex("1108a001");
const Bytes kMaterial32 =
    from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

Result<Sealed> seal(std::uint32_t key_id, ByteView plaintext, ByteView nonce = kNonce,
                    ByteView aad = kAad) {
  // The tag buffer is larger than either kind of tag used here, so one helper serves both paths.
  // The resize calls below then cut both buffers to the lengths reported by crypto_seal.
  Sealed out{Bytes(plaintext.size()), Bytes(32)};
  auto lengths = crypto_seal(key_id, nonce, aad, plaintext, out.ciphertext, out.tag);
  if (!lengths) return fail(lengths.error());
  out.ciphertext.resize(lengths->ciphertext_len);
  out.tag.resize(lengths->tag_len);
  return out;
}

Result<Bytes> open(std::uint32_t key_id, const Sealed& sealed, ByteView nonce = kNonce,
                   ByteView aad = kAad) {
  // The ciphertext is as long as the plaintext on both paths, so its size is enough room. Tests
  // that need a shorter buffer or a look at it after a failure call crypto_open directly.
  Bytes plaintext(sealed.ciphertext.size());
  auto len = crypto_open(key_id, nonce, aad, sealed.ciphertext, sealed.tag, plaintext);
  if (!len) return fail(len.error());
  plaintext.resize(*len);
  return plaintext;
}

// What the software protection gives under the raw 32-byte key `key`.
Sealed reference_seal(const Sha256Digest& key, std::uint32_t key_id, ByteView plaintext) {
  // The ciphertext is sized in advance because hmac_keystream_xor fills a buffer the caller
  // provides. The tag starts empty and is assigned once the MAC is known.
  Sealed out{Bytes(plaintext.size()), {}};
  hmac_keystream_xor(key, key_id, kNonce, kAad, plaintext, out.ciphertext);
  const auto id = key_id_bytes(key_id);
  // The MAC covers the ciphertext, not the plaintext, so the keystream has to be applied first.
  // The order of the parts matters as well: they are hashed as one run of bytes with nothing
  // between them.
  const ByteView parts[] = {label_bytes(kTagLabel), id, kNonce, kAad, out.ciphertext};
  const Sha256Digest mac = hmac_sha256_parts(key, parts);
  // The tag is the first 16 of the 32 digest bytes.
  out.tag.assign(mac.begin(), mac.begin() + 16);
  return out;
}

class SoftwareProtection : public testing::CryptoStateTest {};

TEST_F(SoftwareProtection, RoundTripsAndProducesSixteenByteTag) {
  ASSERT_TRUE(crypto_register_software_key(5, kMaterial32));
  // The keystream comes in 32-byte blocks: 0 needs none, 1 part of one, 33 one block plus a byte
  // of the second, and 1024 exactly 32 blocks.
  for (std::size_t len : {0u, 1u, 33u, 1024u}) {
    Bytes plaintext(len);
    for (std::size_t i = 0; i < len; ++i) plaintext[i] = static_cast<std::uint8_t>(i);
    auto sealed = seal(5, plaintext);
    ASSERT_TRUE(sealed) << len;
    EXPECT_EQ(sealed->ciphertext.size(), len);
    EXPECT_EQ(sealed->tag.size(), 16u);
    // With no input both buffers are empty and therefore equal, so the check that the bytes
    // changed only makes sense from one byte up.
    if (len > 0) {
      EXPECT_NE(sealed->ciphertext, plaintext);
    }
    auto opened = open(5, *sealed);
    ASSERT_TRUE(opened) << len;
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST_F(SoftwareProtection, AnyChangedInputFailsToOpen) {
  ASSERT_TRUE(crypto_register_software_key(5, kMaterial32));
  const Bytes plaintext = text_bytes("sensor reading 42");
  const auto sealed = seal(5, plaintext);
  ASSERT_TRUE(sealed);

  enum class Field { Nonce, Aad, Ciphertext, Tag };
  // First and last byte of each field: the nonce has 12 bytes, the additional data 4, the
  // 17-character plaintext gives 17 ciphertext bytes, and the tag has 16.
  const struct {
    Field field;
    std::size_t index;
  } cases[] = {{Field::Nonce, 0},      {Field::Nonce, 11},      {Field::Aad, 0}, {Field::Aad, 3},
               {Field::Ciphertext, 0}, {Field::Ciphertext, 16}, {Field::Tag, 0}, {Field::Tag, 15}};
  for (const auto& c : cases) {
    // Fresh copies for each case, so exactly one bit differs from what was sealed and no change
    // carries over into the next case.
    Bytes nonce = kNonce;
    Bytes aad = kAad;
    Sealed changed = *sealed;
    Bytes& target = c.field == Field::Nonce        ? nonce
                    : c.field == Field::Aad        ? aad
                    : c.field == Field::Ciphertext ? changed.ciphertext
                                                   : changed.tag;
    target[c.index] ^= 0x01;
    // The fill pattern makes a write visible: if plaintext were produced before the tag was
    // checked, some of these bytes would no longer be 0xEE.
    Bytes out(plaintext.size(), 0xEE);
    auto len = crypto_open(5, nonce, aad, changed.ciphertext, changed.tag, out);
    ASSERT_FALSE(len) << static_cast<int>(c.field) << " " << c.index;
    EXPECT_EQ(len.error(), CoreError::handler("crypto open"));
    EXPECT_EQ(out, Bytes(plaintext.size(), 0xEE)) << "nothing is decrypted";
  }
  // Wrong key id, and extra or missing additional data, fail the same way.
  ASSERT_TRUE(crypto_register_software_key(6, kMaterial32));
  // Key 6 holds the same material as key 5, so the refusal comes from the key id itself, which is
  // part of both the keystream input and the tag input.
  EXPECT_EQ(open(6, *sealed).error(), CoreError::handler("crypto open"));
  Bytes longer_aad = kAad;
  longer_aad.push_back(0);
  EXPECT_EQ(open(5, *sealed, kNonce, longer_aad).error(), CoreError::handler("crypto open"));
}

TEST_F(SoftwareProtection, SizeAndKeyErrors) {
  ASSERT_TRUE(crypto_register_software_key(5, kMaterial32));
  const Bytes plaintext(20, 0x42);
  const auto sealed = seal(5, plaintext);
  ASSERT_TRUE(sealed);
  Bytes ct(20);
  Bytes tag(16);
  Bytes out(20);
  const CoreError size = CoreError::size_mismatch_error();

  // Each buffer is one byte short in turn, 19 of 20 and then 15 of 16, while the other one fits,
  // so each capacity is shown to be checked by itself.
  EXPECT_EQ(crypto_seal(5, kNonce, kAad, plaintext, std::span(ct).first(19), tag).error(), size);
  EXPECT_EQ(crypto_seal(5, kNonce, kAad, plaintext, ct, std::span(tag).first(15)).error(), size);
  // Nothing is registered under id 9. The buffers have the right sizes, which leaves the missing
  // key as the only cause of the error.
  EXPECT_EQ(crypto_seal(9, kNonce, kAad, plaintext, ct, tag).error(), CoreError::bad_arg());

  // Both tags agree with the real one over their common bytes. A size error, not "crypto open",
  // shows that the length is judged separately from the tag's contents.
  Bytes tag15(sealed->tag.begin(), sealed->tag.end() - 1);
  Bytes tag17 = sealed->tag;
  tag17.push_back(0);
  EXPECT_EQ(crypto_open(5, kNonce, kAad, sealed->ciphertext, tag15, out).error(), size);
  EXPECT_EQ(crypto_open(5, kNonce, kAad, sealed->ciphertext, tag17, out).error(), size);
  EXPECT_EQ(crypto_open(5, kNonce, kAad, sealed->ciphertext, sealed->tag, std::span(out).first(19))
                .error(),
            size);
  EXPECT_EQ(crypto_open(9, kNonce, kAad, sealed->ciphertext, sealed->tag, out).error(),
            CoreError::bad_arg());

  // Once the slots are empty, a packet that was valid before gives the missing-key error, not a
  // failed tag comparison.
  crypto_clear_software_keys();
  EXPECT_EQ(seal(5, plaintext).error(), CoreError::bad_arg());
  EXPECT_EQ(open(5, *sealed).error(), CoreError::bad_arg());
}

TEST_F(SoftwareProtection, KeyMaterialRules) {
  const Bytes plaintext = text_bytes("payload");
  struct Case {
    std::size_t len;
    bool hashed;
  };
  // Only the 32-byte material is used as the key directly. The lengths on either side of it, 31
  // and 33, and the shorter 16 are replaced by their SHA-256 digest.
  for (const Case c : {Case{32, false}, Case{31, true}, Case{33, true}, Case{16, true}}) {
    Bytes material(c.len);
    for (std::size_t i = 0; i < c.len; ++i) material[i] = static_cast<std::uint8_t>(0x80 + i);
    // Each pass registers id 1 again and so replaces the previous material; the seal below must
    // use the newest.
    ASSERT_TRUE(crypto_register_software_key(1, material)) << c.len;
    Sha256Digest key{};
    if (c.hashed) {
      key = sha256(material);
    } else {
      std::copy(material.begin(), material.end(), key.begin());
    }
    // Comparing with a separately computed result pins down how the key is derived. A round trip
    // alone would also succeed with a different derivation, as long as seal and open shared it.
    const Sealed expected = reference_seal(key, 1, plaintext);
    auto sealed = seal(1, plaintext);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->ciphertext, expected.ciphertext) << c.len;
    EXPECT_EQ(sealed->tag, expected.tag) << c.len;
  }
  crypto_clear_software_keys();
  EXPECT_EQ(crypto_register_software_key(1, Bytes(15, 1)).error(), CoreError::bad_arg());
  // The table was just cleared, so this shows that the refused 15-byte material left no key
  // behind.
  EXPECT_FALSE(crypto_ready());
}

TEST_F(SoftwareProtection, SlotTableReplacesByIdAndRefusesANinthKey) {
  EXPECT_FALSE(crypto_ready());
  const Bytes plaintext = text_bytes("payload");
  const Bytes old_material(32, 0x11);
  const Bytes new_material(32, 0x22);
  ASSERT_TRUE(crypto_register_software_key(100, old_material));
  EXPECT_TRUE(crypto_ready());
  const auto sealed_old = seal(100, plaintext);
  ASSERT_TRUE(crypto_register_software_key(100, new_material));
  // One slot, holding the newer key: what the old key sealed no longer opens.
  EXPECT_EQ(open(100, *sealed_old).error(), CoreError::handler("crypto open"));
  const auto sealed_new = seal(100, plaintext);
  ASSERT_TRUE(sealed_new);
  Sha256Digest new_key{};
  std::copy(new_material.begin(), new_material.end(), new_key.begin());
  // Matching the reference proves that the slot holds exactly the new material, not merely that
  // the old key is gone.
  EXPECT_EQ(sealed_new->tag, reference_seal(new_key, 100, plaintext).tag);

  // Ids 101 to 107 add seven keys to id 100, which fills all eight slots.
  for (std::uint32_t id = 101; id < 108; ++id) {
    ASSERT_TRUE(crypto_register_software_key(id, Bytes(32, static_cast<std::uint8_t>(id))));
  }
  EXPECT_EQ(crypto_register_software_key(108, Bytes(32, 0x33)).error(),
            CoreError::size_mismatch_error());
  // The refused key was not stored either: sealing with id 108 reports a missing key.
  EXPECT_EQ(seal(108, plaintext).error(), CoreError::bad_arg());
  // The eight stored keys stay usable, and a stored id can still be replaced in a full table.
  for (std::uint32_t id = 100; id < 108; ++id) {
    auto sealed = seal(id, plaintext);
    ASSERT_TRUE(sealed) << id;
    EXPECT_EQ(*open(id, *sealed), plaintext) << id;
  }
  EXPECT_TRUE(crypto_register_software_key(103, Bytes(32, 0x44)));
}

// A host provider that "seals" by XOR with 0x5A and appends a tag naming the key id; it records
// what it was handed.
struct TestProvider {
  // A nonzero value is returned by the callback as its status before it writes any output; zero
  // lets it do its work. fail_open acts the same way for opening.
  int fail_seal = 0;
  int fail_open = 0;
  std::size_t report_extra = 0;  // added to the reported lengths, to exceed capacities
  bool quiet = false;            // records nothing (callbacks running on several threads)
  std::vector<std::uint32_t> key_ids;
  // Stays false once a single recorded call has seen a nonzero length on entry, so one check at
  // the end covers all recorded calls.
  bool lengths_zeroed = true;

  void note(std::uint32_t key_id, bool zeroed) {
    // Returning before the vector is touched matters, because push_back from several reader
    // threads at once would be a data race.
    if (quiet) return;
    key_ids.push_back(key_id);
    lengths_zeroed &= zeroed;
  }

  static int seal(std::uint32_t key_id, const std::uint8_t*, std::size_t, const std::uint8_t*,
                  std::size_t, const std::uint8_t* plaintext, std::size_t plaintext_len,
                  std::uint8_t* ciphertext_out, std::size_t ciphertext_cap,
                  std::size_t* ciphertext_len, std::uint8_t* tag_out, std::size_t tag_cap,
                  std::size_t* tag_len, void* user) {
    auto* self = static_cast<TestProvider*>(user);
    // The output lengths are read before anything is stored in them, which records whether the
    // caller had set them to zero.
    self->note(key_id, *ciphertext_len == 0 && *tag_len == 0);
    if (self->fail_seal != 0) return self->fail_seal;
    if (ciphertext_cap < plaintext_len || tag_cap < 4) return 1;
    for (std::size_t i = 0; i < plaintext_len; ++i) ciphertext_out[i] = plaintext[i] ^ 0x5A;
    // The tag is the key id in little-endian order: id 77 gives 4D 00 00 00.
    for (int i = 0; i < 4; ++i) tag_out[i] = static_cast<std::uint8_t>(key_id >> (8 * i));
    *ciphertext_len = plaintext_len + self->report_extra;
    *tag_len = 4;
    return 0;
  }

  static int open(std::uint32_t key_id, const std::uint8_t*, std::size_t, const std::uint8_t*,
                  std::size_t, const std::uint8_t* ciphertext, std::size_t ciphertext_len,
                  const std::uint8_t* tag, std::size_t tag_len, std::uint8_t* plaintext_out,
                  std::size_t plaintext_cap, std::size_t* plaintext_len, void* user) {
    auto* self = static_cast<TestProvider*>(user);
    self->note(key_id, *plaintext_len == 0);
    if (self->fail_open != 0) return self->fail_open;
    // The length check turns away the 16-byte software tags. Of the id, only the low byte is
    // compared, so id 77 expects 4D in the first place.
    if (tag_len != 4 || tag[0] != static_cast<std::uint8_t>(key_id)) return 1;
    if (plaintext_cap < ciphertext_len) return 1;
    // XOR with the same constant undoes itself: 'a' is 0x61, seals to 0x3B and comes back as 0x61.
    for (std::size_t i = 0; i < ciphertext_len; ++i) plaintext_out[i] = ciphertext[i] ^ 0x5A;
    *plaintext_len = ciphertext_len + self->report_extra;
    return 0;
  }

  // The callbacks are static and get their object back through the user pointer, so this object
  // must stay alive and in place for as long as they can be called.
  CryptoProvider provider() { return CryptoProvider{&seal, &open, this}; }
};

class ProviderProtection : public testing::CryptoStateTest {};

TEST_F(ProviderProtection, ProviderServesEverySealWhileRegistered) {
  TestProvider host;
  ASSERT_TRUE(crypto_register_software_key(1, kMaterial32));
  EXPECT_TRUE(crypto_ready());
  crypto_register_provider(host.provider());
  EXPECT_TRUE(crypto_ready());

  const Bytes plaintext = text_bytes("abc");
  // Key 1 has a software key, key 77 none: the provider serves both.
  for (std::uint32_t id : {1u, 77u}) {
    auto sealed = seal(id, plaintext);
    ASSERT_TRUE(sealed) << id;
    EXPECT_EQ(sealed->ciphertext, (Bytes{'a' ^ 0x5A, 'b' ^ 0x5A, 'c' ^ 0x5A}));
    EXPECT_EQ(sealed->tag.size(), 4u);
    EXPECT_EQ(*open(id, *sealed), plaintext);
  }
  // Each id appears twice, once for the seal and once for the open, so both directions went
  // through the provider even for key 1.
  EXPECT_EQ(host.key_ids, (std::vector<std::uint32_t>{1, 1, 77, 77}));
  EXPECT_TRUE(host.lengths_zeroed);

  // Cleared: the software key serves again, and key 77 has none.
  crypto_clear_provider();
  auto sealed = seal(1, plaintext);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->tag.size(), 16u);
  EXPECT_EQ(seal(77, plaintext).error(), CoreError::bad_arg());
  // Still the four calls from the loop: neither seal made after clearing reached the provider.
  EXPECT_EQ(host.key_ids.size(), 4u);

  // A provider alone makes the table-less process ready.
  crypto_clear_software_keys();
  EXPECT_FALSE(crypto_ready());
  crypto_register_provider(host.provider());
  EXPECT_TRUE(crypto_ready());
  // A provider with one callback missing is not in use.
  crypto_register_provider(CryptoProvider{&TestProvider::seal, nullptr, &host});
  // The software keys are gone by now, so a seal callback without an open callback does not count
  // as readiness.
  EXPECT_FALSE(crypto_ready());
}

TEST_F(ProviderProtection, ProviderFailuresAndOversizedReports) {
  TestProvider host;
  crypto_register_provider(host.provider());
  const Bytes plaintext = text_bytes("abcd");
  // Sealed before any failure is switched on, so the opens below get valid input and fail only
  // because of what the provider returns.
  const auto good = seal(3, plaintext);
  ASSERT_TRUE(good);

  // A negative status here and a positive one for opening: both count as failure, and the
  // provider's own number does not show in the error.
  host.fail_seal = -1;
  EXPECT_EQ(seal(3, plaintext).error(), CoreError::handler("crypto seal"));
  host.fail_seal = 0;
  host.fail_open = 7;
  EXPECT_EQ(open(3, *good).error(), CoreError::handler("crypto open"));
  host.fail_open = 0;

  // A provider claiming more than it was given room for is not believed.
  host.report_extra = 1;
  // Room for exactly four bytes. With report_extra at 1 the provider writes four but reports five,
  // which exceeds the capacity; the open below goes the same way.
  Bytes ct(4);
  Bytes tag(4);
  EXPECT_EQ(crypto_seal(3, kNonce, kAad, plaintext, ct, tag).error(),
            CoreError::size_mismatch_error());
  Bytes out(4);
  EXPECT_EQ(crypto_open(3, kNonce, kAad, good->ciphertext, good->tag, out).error(),
            CoreError::size_mismatch_error());
}

// Readers always see one whole table: sealing and opening with a key that never changes keeps
// working while other slots are replaced and the provider comes and goes.
TEST_F(SoftwareProtection, ConcurrentReadersSeeWholeTables) {
  ASSERT_TRUE(crypto_register_software_key(7, kMaterial32));
  TestProvider host;
  // Must be set before the readers start, since they read it without synchronisation.
  host.quiet = true;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      const Bytes plaintext(64, 0x42);
      while (!stop.load()) {
        auto sealed = seal(7, plaintext);
        // Key 7 is never replaced and the provider seals under any id, so a seal has to succeed
        // whichever table a reader sees.
        if (!sealed) {
          ++failures;
          continue;
        }
        // Seal and open may be served by different snapshots; a mismatch is then expected only
        // when exactly one of them went through the provider (tag length 4 vs 16).
        auto opened = open(7, *sealed);
        // A failed open is not counted, since a software tag is refused by the provider and the
        // other way round. An open that succeeds must give back the sealed bytes.
        if (opened && *opened != plaintext) ++failures;
      }
    });
  }
  for (int round = 0; round < 2000; ++round) {
    // Only ids 8 to 11 are rewritten. With key 7 that makes five slots, so the table never fills
    // and each registration must succeed.
    ASSERT_TRUE(
        crypto_register_software_key(8 + round % 4, Bytes(32, static_cast<std::uint8_t>(round))));
    // The provider is set in rounds 0, 100 and so on, and cleared 50 rounds later. The last clear
    // is in round 1950, so host is no longer registered when the loop ends.
    if (round % 100 == 0) crypto_register_provider(host.provider());
    if (round % 100 == 50) crypto_clear_provider();
  }
  // The readers loop until they see this flag, so it must be set before they are joined.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vrelmox
