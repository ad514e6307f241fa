// Sealed payloads inside packed packets: every byte before the envelope is authenticated, a
// changed envelope does not open, and compression happens before sealing.
#include <gtest/gtest.h>

#include "config/registry.hpp"
#include "crypto/protection.hpp"
#include "support/crypto_helpers.hpp"
#include "wire_format/compression.hpp"
#include "wire_format/crc32.hpp"
#include "wire_format/leb128.hpp"
#include "wire_format/packet_wire.hpp"
#include "wire_format/reliable_header.hpp"
#include "wire_format/seal_record.hpp"

namespace vrelmox {
namespace {

using testing::Bytes;

constexpr std::uint32_t kEndpoint = 91;
constexpr std::uint32_t kReliableType = 3901;  // Dynamic UInt8, reliable (ordered)
constexpr std::uint32_t kPlainType = 3902;     // Dynamic UInt8, not reliable
constexpr std::uint32_t kKeyId = 9;

class SealedPackets : public testing::CryptoStateTest {
 protected:
  static void SetUpTestSuite() {
    SchemaRegistry& registry = SchemaRegistry::global();
    ASSERT_TRUE(registry.register_endpoint(kEndpoint, "SEALED_SINK", "", false));
    const std::uint32_t endpoints[] = {kEndpoint};
    const WireShape shape = WireShape::make_dynamic(ElementKind::UInt8);
    ASSERT_TRUE(registry.register_data_type(kReliableType, "SEALED_RELIABLE", "", shape, endpoints,
                                            ReliableMode::Ordered, 10,
                                            E2eEncryptionPolicy::RequireOn));
    ASSERT_TRUE(registry.register_data_type(kPlainType, "SEALED_PLAIN", "", shape, endpoints,
                                            ReliableMode::None, 10,
                                            E2eEncryptionPolicy::RequireOn));
  }

  void SetUp() override {
    CryptoStateTest::SetUp();
    ASSERT_TRUE(crypto_register_software_key(kKeyId, Bytes(32, 0x77)));
  }

  static Packet make(std::uint32_t type, const Bytes& payload, std::uint32_t packet_id) {
    const std::uint32_t endpoints[] = {kEndpoint};
    auto packet = Packet::create(type, endpoints, "NODE_A", 1'700'000'000'123, packet_id, payload);
    EXPECT_TRUE(packet) << packet.error().debug_text();
    return *packet;
  }

  static void refresh_trailer(Bytes& packed) {
    const std::size_t body = packed.size() - 4;
    const std::uint32_t crc = crc32_slice16(0, std::span(packed).first(body));
    for (int i = 0; i < 4; ++i) packed[body + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  }
};

TEST_F(SealedPackets, EveryChangedByteBeforeTheTrailerFailsToUnpack) {
  Bytes payload(20);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i + 1);
  const Packet packet = make(kReliableType, payload, 0x1235);
  const ReliableHeader reliable{5, 3, 0};
  auto sealed = pack_packet_wire(packet, reliable, std::nullopt, {}, kKeyId);
  ASSERT_TRUE(sealed) << sealed.error().debug_text();
  ASSERT_TRUE(unpack_packet(**sealed));
  const Bytes packed(**sealed);

  // The same packet unsealed has the same header: everything before its payload is the additional
  // data. The envelope then holds key id (1 byte), plaintext length (1), nonce length (1),
  // nonce (12), tag length (1), tag (16) and the 20 ciphertext bytes.
  auto plain = pack_packet_wire(packet, reliable, std::nullopt, {}, std::nullopt);
  ASSERT_TRUE(plain);
  const std::size_t aad_len = (*plain)->size() - 4 - payload.size();
  ASSERT_EQ(packed.size(), aad_len + 32 + payload.size() + 4);
  EXPECT_EQ(packed[0] & kWireFlagSealed, kWireFlagSealed);
  EXPECT_EQ(packed[aad_len], kKeyId);
  EXPECT_EQ(packed[aad_len + 1], payload.size());
  EXPECT_EQ(packed[aad_len + 2], 12);
  EXPECT_EQ(packed[aad_len + 15], 16);

  struct Region {
    const char* name;
    std::size_t begin;
    std::size_t end;
    bool tag_check;  // the change reaches the tag comparison: HandlerError "crypto open"
  };
  const Region regions[] = {
      {"header", 0, aad_len, false},
      {"envelope fields", aad_len, aad_len + 3, false},
      {"nonce", aad_len + 3, aad_len + 15, true},
      {"tag length", aad_len + 15, aad_len + 16, false},
      {"tag", aad_len + 16, aad_len + 32, true},
      {"ciphertext", aad_len + 32, packed.size() - 4, true},
  };
  for (const Region& region : regions) {
    for (std::size_t at = region.begin; at < region.end; ++at) {
      Bytes changed = packed;
      changed[at] ^= 0x01;
      refresh_trailer(changed);
      auto result = unpack_packet(changed);
      ASSERT_FALSE(result) << region.name << " byte " << at;
      if (region.tag_check) {
        EXPECT_EQ(result.error(), CoreError::handler("crypto open")) << region.name << " " << at;
      }
    }
  }

  // A new reliable header (what a forwarding hop would write) breaks the seal too.
  auto rewritten = rewrite_reliable_header(packed, 0, 6);
  ASSERT_TRUE(rewritten && *rewritten);
  EXPECT_EQ(unpack_packet(***rewritten).error(), CoreError::handler("crypto open"));
}

// The keystream is a function of the key, the nonce (type, timestamp, packet id) and the additional
// data (the header before the envelope): a second payload under the same ones is refused, while
// the same packet sealed again, or anything that changes one of them, is sealed. Each case uses
// packet ids of its own, as the record is process-wide.
TEST_F(SealedPackets, OneNonceAndAdditionalDataNeverSealTwoPayloads) {
  ASSERT_TRUE(crypto_register_software_key(kKeyId + 1, Bytes(32, 0x55)));
  struct Seal {
    std::uint32_t type = kPlainType;
    std::uint64_t timestamp = 5000;
    std::uint32_t id_offset = 0;  // added to the case's packet id
    Bytes payload = {1, 2, 3, 4};
    std::optional<ReliableHeader> reliable;
    std::uint32_t key = kKeyId;
  };
  struct Case {
    const char* name;
    Seal second;
    bool sealed;
  };
  const Case cases[] = {
      {"the same packet again", {}, true},
      {"another payload", {.payload = {4, 3, 2, 1}}, false},
      {"another payload under one reliable header",
       {.type = kReliableType, .payload = {9, 9, 9, 9}, .reliable = ReliableHeader{4, 0, 0}},
       false},
      {"another payload length", {.payload = {4, 3, 2}}, true},
      {"another timestamp", {.timestamp = 5001, .payload = {4, 3, 2, 1}}, true},
      {"another packet id", {.id_offset = 2, .payload = {4, 3, 2, 1}}, true},
      {"another key", {.payload = {4, 3, 2, 1}, .key = kKeyId + 1}, true},
      {"another reliable header",
       {.type = kReliableType, .payload = {4, 3, 2, 1}, .reliable = ReliableHeader{5, 0, 0}},
       true},
  };
  std::uint32_t id = 0x4001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pack = [&](const Seal& seal) {
      const std::uint32_t endpoints[] = {kEndpoint};
      const Packet packet = Packet::create(seal.type, endpoints, "NODE_A", seal.timestamp,
                                           id + seal.id_offset, seal.payload)
                                .value();
      return pack_packet_wire(packet, seal.reliable, std::nullopt, {}, seal.key);
    };
    Seal first;
    if (c.second.reliable) {
      first.type = kReliableType;
      first.reliable = ReliableHeader{4, 0, 0};
    }
    auto sealed_first = pack(first);
    ASSERT_TRUE(sealed_first) << sealed_first.error().debug_text();
    auto sealed_second = pack(c.second);
    if (c.sealed) {
      ASSERT_TRUE(sealed_second) << sealed_second.error().debug_text();
      const Packet read = unpack_packet(**sealed_second).value();
      EXPECT_EQ(Bytes(read.payload().begin(), read.payload().end()), c.second.payload);
    } else {
      EXPECT_EQ(sealed_second.error(), CoreError::pack("e2e nonce already used for another payload"));
    }
    id += 16;
  }
}

TEST_F(SealedPackets, CompressedThenSealedRoundTrips) {
  Bytes payload(600);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i % 6);
  const CompressedPayload compressed = compress_payload(payload);
  ASSERT_TRUE(compressed.compressed);
  const Packet packet = make(kPlainType, payload, 0);

  auto sealed = pack_packet_wire(packet, std::nullopt, std::nullopt, {}, kKeyId);
  ASSERT_TRUE(sealed) << sealed.error().debug_text();
  const Bytes& packed = **sealed;
  EXPECT_EQ(packed[0], 0x11);  // compressed | sealed: no id, bitmap, contract or reliable header

  // The envelope's plaintext length is the compressed length, the header's the original one.
  auto plain = pack_packet_wire(packet, std::nullopt, std::nullopt, {}, std::nullopt);
  ASSERT_TRUE(plain);
  const std::size_t aad_len = (*plain)->size() - 4 - compressed.bytes.size();
  WireCursor envelope(std::span<const std::uint8_t>(packed).subspan(aad_len));
  EXPECT_EQ(*read_uleb128(envelope), kKeyId);
  EXPECT_EQ(*read_uleb128(envelope), compressed.bytes.size());

  auto unpacked = unpack_packet(packed);
  ASSERT_TRUE(unpacked) << unpacked.error().debug_text();
  EXPECT_EQ(Bytes(unpacked->payload().begin(), unpacked->payload().end()), payload);
  EXPECT_EQ(unpacked->data_type(), kPlainType);

  // Without the key the packet does not open; under another key id it is refused as unknown.
  crypto_clear_software_keys();
  EXPECT_EQ(unpack_packet(packed).error(), CoreError::bad_arg());
  ASSERT_TRUE(crypto_register_software_key(kKeyId, Bytes(32, 0x78)));
  EXPECT_EQ(unpack_packet(packed).error(), CoreError::handler("crypto open"));
}

// A host provider producing a 4-byte tag: the envelope carries whatever tag length it reports.
int xor_seal(std::uint32_t, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
             const std::uint8_t* plaintext, std::size_t plaintext_len, std::uint8_t* ciphertext_out,
             std::size_t ciphertext_cap, std::size_t* ciphertext_len, std::uint8_t* tag_out,
             std::size_t tag_cap, std::size_t* tag_len, void*) {
  if (ciphertext_cap < plaintext_len || tag_cap < 4) return 1;
  for (std::size_t i = 0; i < plaintext_len; ++i) ciphertext_out[i] = plaintext[i] ^ 0xA5;
  std::fill_n(tag_out, 4, 0xC3);
  *ciphertext_len = plaintext_len;
  *tag_len = 4;
  return 0;
}

int xor_open(std::uint32_t, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
             const std::uint8_t* ciphertext, std::size_t ciphertext_len, const std::uint8_t* tag,
             std::size_t tag_len, std::uint8_t* plaintext_out, std::size_t plaintext_cap,
             std::size_t* plaintext_len, void*) {
  if (tag_len != 4 || tag[0] != 0xC3 || plaintext_cap < ciphertext_len) return 1;
  for (std::size_t i = 0; i < ciphertext_len; ++i) plaintext_out[i] = ciphertext[i] ^ 0xA5;
  *plaintext_len = ciphertext_len;
  return 0;
}

TEST_F(SealedPackets, ProviderSealsAndOpensPackets) {
  crypto_register_provider(CryptoProvider{&xor_seal, &xor_open, nullptr});
  const Bytes payload = {1, 2, 3, 4, 5};
  const Packet packet = make(kReliableType, payload, 7);
  auto sealed = pack_packet_wire(packet, ReliableHeader{1, 0, 0}, std::nullopt, {}, 4242);
  ASSERT_TRUE(sealed) << sealed.error().debug_text();
  auto unpacked = unpack_packet(**sealed);
  ASSERT_TRUE(unpacked) << unpacked.error().debug_text();
  EXPECT_EQ(Bytes(unpacked->payload().begin(), unpacked->payload().end()), payload);

  // The provider's failure reaches the packer unchanged.
  crypto_register_provider(CryptoProvider{
      [](std::uint32_t, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
         const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t, std::size_t*, std::uint8_t*,
         std::size_t, std::size_t*, void*) { return 1; },
      &xor_open, nullptr});
  EXPECT_EQ(pack_packet_wire(packet, std::nullopt, std::nullopt, {}, 4242).error(),
            CoreError::handler("crypto seal"));
}

}  // namespace
}  // namespace vrelmox
