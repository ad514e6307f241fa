/*
 * Exercises the packet wire format in both directions: packets are packed by several writers, and
 * the bytes go back through the unpacking, peeking, header-reading and duplicate-hashing
 * functions, whose answers are compared with expected values and with each other. One fixture
 * registers a small schema and an encryption key once in process-wide state, and the tests lean on
 * those ids. Good packets come from make() and a writer; broken ones are assembled field by field
 * with the chained Wire builder, which closes them with a valid checksum so that a reader gets
 * past it and meets the intended fault. Compression behaviour is steered by a scoped threshold
 * held around the packing calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "crypto/protection.hpp"
#include "packet/packet.hpp"
#include "queue/packet_paths.hpp"
#include "support/tuning_scope.hpp"
#include "wire_format/address_book.hpp"
#include "wire_format/compression.hpp"
#include "wire_format/crc32.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::TuningScope;

// Schema of these tests: endpoints 3, 7, 100 "Radio", 101 "SdCard"; type 150 "GPS" (Dynamic
// Float32, defaults [100, 101]); 151 "Track" (Dynamic UInt8, [100], reliable); 152 "Blob"
// (Dynamic UInt8, [101]). Endpoint 99 and type 3000 stay unregistered.
constexpr std::uint32_t kGps = 150, kTrack = 151, kBlob = 152, kUnknownType = 3000;
// SetUpTestSuite registers this key id. Tests that need an absent key use other numbers, 12345 and
// 77, so registering either of those would break them.
constexpr std::uint32_t kKeyId = 9;

// The schema lives in the global registry rather than in the fixture object, so one test's change
// to it is visible to the next. A test that registers a type of its own has to remove it again.
class WirePacketTest : public ::testing::Test {
 protected:
  // Endpoints are registered before the data types that list them as defaults. It runs once for
  // the suite, not before each test.
  static void SetUpTestSuite() {
    auto& r = SchemaRegistry::global();
    for (auto [id, name] : {std::pair{3u, "Ep3"}, {7u, "Ep7"}, {100u, "Radio"}, {101u, "SdCard"}}) {
      ASSERT_TRUE(r.register_endpoint(id, name, "", false).has_value());
    }
    const std::uint32_t gps_eps[] = {100, 101}, track_eps[] = {100}, blob_eps[] = {101};
    // ASSERT_TRUE returns from the enclosing function, which here is the lambda. A failed
    // registration is therefore recorded as a failure, but the registrations after it are still
    // attempted.
    const auto reg = [&](std::uint32_t id, const char* name, ElementKind kind,
                         std::span<const std::uint32_t> eps, ReliableMode mode) {
      ASSERT_TRUE(r.register_data_type(id, name, "", WireShape::make_dynamic(kind), eps, mode, 5,
                                       E2eEncryptionPolicy::PreferOff)
                      .has_value());
    };
    reg(kGps, "GPS", ElementKind::Float32, gps_eps, ReliableMode::None);
    reg(kTrack, "Track", ElementKind::UInt8, track_eps, ReliableMode::Ordered);
    reg(kBlob, "Blob", ElementKind::UInt8, blob_eps, ReliableMode::None);
    Bytes key(32);
    // Byte i is 7i + 1, from 1 up to 218 at i = 31, so the 32 bytes all differ and the cast drops
    // no bits.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ASSERT_TRUE(crypto_register_software_key(kKeyId, key).has_value());
  }
};

// Each float is stored least significant byte first: 00 00 80 3F is 0x3F800000, which is 1.0f.
// Twelve bytes make three whole Float32 elements, as the GPS type requires.
const Bytes kThreeFloats = {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0, 0xBF};  // 1, 2, -0.5

Packet make(std::uint32_t type, std::vector<std::uint32_t> eps, const Bytes& payload,
            std::uint32_t id = 0x0101, std::optional<WireShape> shape = std::nullopt,
            std::string sender = "abc") {
  // The timestamp is fixed at 1000 and the default id is 0x0101 = 257, both of which need two
  // uleb128 bytes. Passing id 0 gives a packet that is written without a packet id field, so flag
  // 0x08 stays clear.
  auto p = Packet::create(type, eps, sender, 1000, id, payload, shape);
  EXPECT_TRUE(p.has_value()) << p.error().debug_text();
  return *p;
}

// Computes the checksum over the whole body and appends it least significant byte first. The body
// is taken by value, so a caller can go on using or extending its own copy.
Bytes with_trailer(Bytes body) {
  const std::uint32_t crc = crc32_slice16(0, body);
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  return body;
}

// Returns a view into `packed`, which must outlive it. The input needs at least four bytes, since
// a shorter one would make the unsigned subtraction wrap; code that handles arbitrary input checks
// the size first.
std::span<const std::uint8_t> body_of(const Bytes& packed) {
  return std::span(packed).first(packed.size() - 4);
}

TEST_F(WirePacketTest, HandWorkedPacket) {
  // The endpoints are given in the reverse of the schema's order and still count as the type's
  // defaults, so no bitmap is written and NEP alone stands for them.
  const Packet packet = make(kGps, {101, 100}, kThreeFloats);
  const Bytes expected = with_trailer({
      0x08, 0x02,                    // flags: packet id; NEP 2 (default endpoints)
      0x96, 0x01,                    // type 150
      0x0C,                          // payload length 12
      0xE8, 0x07,                    // timestamp 1000
      0x81, 0x02,                    // packet id 257
      0x87, 0xE4, 0xCB, 0xDC, 0x09,  // address of "abc", 2610098695
      0,    0,    0x80, 0x3F, 0,    0, 0, 0x40, 0, 0, 0, 0xBF,
  });
  // The same bytes whether or not the 12 payload bytes are offered to compression (they do not
  // shrink), from every writer; a buffer too small is left untouched and told the length.
  for (const std::uint64_t threshold : {std::uint64_t{128}, std::uint64_t{12}, std::uint64_t{0}}) {
    // The payload is 12 bytes, so the three thresholds place it below the limit, exactly on it and
    // above it.
    SCOPED_TRACE(threshold);
    // The scope object needs a name: an unnamed temporary would be destroyed at the semicolon,
    // before any of the packing calls below ran.
    const TuningScope tuning(threshold);
    EXPECT_EQ(*pack_packet(packet).value(), expected);
    EXPECT_EQ(packet.wire_size(), expected.size());
    Bytes out(expected.size(), 0xEE);
    // The header takes 2 + 2 + 1 + 2 + 2 + 5 = 14 bytes, the payload 12 and the trailer 4, so 30
    // is expected. The return value is the length needed, not proof that anything was written.
    EXPECT_EQ(pack_packet_into(packet, out).value(), expected.size());
    EXPECT_EQ(out, expected);
    // With 29 bytes of room the call still returns 30 and leaves every 0xEE in place. A caller has
    // to compare the returned length with its buffer size to learn whether the packet is there.
    Bytes short_out(expected.size() - 1, 0xEE);
    EXPECT_EQ(pack_packet_into(packet, short_out).value(), expected.size());
    EXPECT_EQ(short_out, Bytes(expected.size() - 1, 0xEE));
    // With 30 bytes of scratch the returned view must start in scratch itself; with 29 it must
    // start somewhere else and yet hold the same packet. Callers therefore have to use the
    // returned view and not assume that scratch was filled.
    for (const std::size_t scratch_len : {expected.size(), expected.size() - 1}) {
      Bytes scratch(scratch_len);
      SharedBytes spill;
      const auto written =
          pack_packet_wire_to(packet, std::nullopt, std::nullopt, {}, std::nullopt, scratch, spill)
              .value();
      EXPECT_EQ(Bytes(written.begin(), written.end()), expected);
      EXPECT_EQ(written.data() == scratch.data(), scratch_len == expected.size());
    }
  }
}

// One table over every writer and reader: each row packs a packet, then unpacks, peeks, reads
// the header without trailer, sizes and hashes the bytes.
TEST_F(WirePacketTest, CaseTable) {
  // Three Float32 elements are 12 bytes and two UInt16 elements are 4, which match the payloads of
  // the rows that use these shapes. A static shape of another size would not describe its payload.
  const WireShape warning3 = WireShape::make_static(ElementKind::Float32, 3, MessageClass::Warning);
  const WireShape u16x2 = WireShape::make_static(ElementKind::UInt16, 2);
  struct Case {
    const char* name;
    Packet packet;
    // Takes the row's own packet, so a row can hand the writer a reliable header, a shape or
    // hashes that the packet itself does not hold.
    std::function<Result<SharedBytes>(const Packet&)> pack;
    // The bits used by these rows are 0x01 compressed payload, 0x04 contract, 0x08 packet id, 0x20
    // endpoint bitmap and 0x40 compact reliable header. For example 0x2C is bitmap, packet id and
    // contract together.
    std::uint8_t flags;
    // May differ from what the packet was made with: {7, 3, 7, 300} decodes as {3, 7}, since the
    // bitmap sorts the ids, drops repeats and has no bit for 256 and above.
    std::vector<std::uint32_t> endpoints;    // as decoded
    std::optional<WireShape> shape;          // carried by the contract
    std::vector<std::uint64_t> hashes;       // carried by the contract
    std::optional<ReliableHeader> reliable;  // as read_packet_header reads it
    // Concerns the packet alone. The row whose shape and hashes are passed to the writer is still
    // true, because the packet has no override of its own and is compared with its own pack_packet
    // result.
    bool wire_size_is_exact;                 // no contract on the packet itself
    // Last, with a default, so that rows without extra bytes can leave it out.
    std::size_t tail = 0;                    // bytes added before the trailer
  };
  const auto plain = [](const Packet& p) { return pack_packet(p); };
  const Case cases[] = {
      {"default endpoints",
       make(kGps, {101, 100}, kThreeFloats),
       plain,
       0x08,
       {100, 101},
       {},
       {},
       {},
       true},
      {"explicit endpoints",
       make(kGps, {7, 3, 7, 300}, kThreeFloats),
       plain,
       0x28,
       {3, 7},
       {},
       {},
       {},
       true},
      {"contract with shape and hashes",
       make(kGps, {100, 101}, kThreeFloats),
       [&](const Packet& p) {
         // The second hash uses the upper half of its 64 bits, so a writer or reader that kept 32
         // would be caught.
         const std::uint64_t hashes[] = {1, 0x1122334455667788ull};
         // The arguments after the packet are the reliable header, the shape, the sender hashes
         // and the key id. Endpoints 100 and 101 are the type's defaults, yet the expected flags
         // 0x2C include the bitmap bit: here it comes along with the contract.
         return pack_packet_wire(p, std::nullopt, warning3, hashes, std::nullopt);
       },
       0x2C,
       {100, 101},
       warning3,
       {1, 0x1122334455667788ull},
       {},
       true},
      {"compact reliable header",
       make(kTrack, {100}, Bytes{1, 2, 3}),
       [](const Packet& p) {
         // Sequence 5 and acknowledgement 3 are short as uleb128, so the compact form is chosen
         // and flag 0x40 is set next to the packet id bit.
         return pack_plaintext(p, {5, 3, 0});
       },
       0x48,
       {100},
       {},
       {},
       ReliableHeader{5, 3, 0},
       true},
      {"unsequenced reliable header",
       make(kTrack, {100}, Bytes{1, 2, 3}, 0),
       plain,
       0x40,
       {100},
       {},
       {},
       ReliableHeader{0, 0, 0x80},
       true},
      {"full reliable header",
       make(kTrack, {100}, Bytes{1, 2, 3}),
       [](const Packet& p) {
         // Two 32-bit maxima would take five uleb128 bytes each, so the full form is used and flag
         // 0x40 stays clear. The flags are then the same 0x08 as for a packet with no reliable
         // header; the reader knows one follows because the Track type is registered as reliable.
         return pack_plaintext(p, {0xFFFFFFFF, 0xFFFFFFFF, 0});
       },
       0x08,
       {100},
       {},
       {},
       ReliableHeader{0xFFFFFFFF, 0xFFFFFFFF, 0},
       true},
      {"compressed payload",
       make(kBlob, {101}, Bytes(128, 0)),
       plain,
       0x09,
       {101},
       {},
       {},
       {},
       true},
      {"unregistered type with contract shape",
       make(kUnknownType, {3}, Bytes{1, 0, 2, 0}, 0x0101, u16x2),
       plain,
       0x2C,
       {3},
       u16x2,
       {},
       {},
       false},
      {"bytes between payload and trailer",
       make(kGps, {100, 101}, kThreeFloats),
       plain,
       0x08,
       {100, 101},
       {},
       {},
       {},
       true,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto packed = c.pack(c.packet);
    ASSERT_TRUE(packed.has_value()) << packed.error().debug_text();
    // A copy, because the tail step below alters the bytes while the packed buffer is shared.
    Bytes bytes = **packed;
    EXPECT_EQ(bytes[0], c.flags);
    EXPECT_EQ(bytes[1], c.endpoints.size());  // NEP
    if (c.wire_size_is_exact) {
      // Compared with pack_packet, not with `bytes`: wire_size() sees just the packet and cannot
      // know of a header or contract that the row's own writer call added.
      EXPECT_EQ(c.packet.wire_size(), pack_packet(c.packet).value()->size());
    } else {
      // The unregistered type's shape sits on the packet and is sent as a contract, which
      // wire_size() does not fully account for. Its result is then lower than the packed length
      // and must not be used as the buffer size for such a packet.
      EXPECT_LT(c.packet.wire_size(), pack_packet(c.packet).value()->size());
    }
    // Cuts off the old trailer, adds the extra bytes and computes a new one, so the 30-byte packet
    // becomes 33 bytes with a matching checksum. The readers must then take the payload by its
    // declared length and pass over the rest.
    if (c.tail) {
      bytes.resize(bytes.size() - 4);
      bytes.insert(bytes.end(), c.tail, 0xEE);
      bytes = with_trailer(bytes);
    }
    const std::uint32_t address = wire_source_address("abc");

    auto unpacked = unpack_packet(bytes);
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error().debug_text();
    EXPECT_EQ(unpacked->data_type(), c.packet.data_type());
    // The name itself is not on the wire, which carries just the address 2610098695. The reader
    // turns it back into "abc" through the address book.
    EXPECT_EQ(unpacked->sender_view(), "abc");
    EXPECT_TRUE(std::ranges::equal(unpacked->endpoints(), c.endpoints));
    EXPECT_EQ(unpacked->timestamp(), 1000u);
    // For the row made with id 0 no id was written, and the reader must report 0 in its place.
    EXPECT_EQ(unpacked->packet_id(), c.packet.packet_id());
    EXPECT_TRUE(std::ranges::equal(unpacked->payload(), c.packet.payload()));
    EXPECT_EQ(unpacked->shape_override(), c.shape);
    EXPECT_TRUE(std::ranges::equal(unpacked->sender_hashes(), c.hashes));

    auto peeked = peek_header(bytes);
    ASSERT_TRUE(peeked.has_value()) << peeked.error().debug_text();
    EXPECT_EQ(peeked->data_type, c.packet.data_type());
    EXPECT_EQ(*peeked->sender, "abc");
    EXPECT_EQ(peeked->source_address, address);
    EXPECT_TRUE(std::ranges::equal(*peeked->endpoints, c.endpoints));
    EXPECT_EQ(peeked->timestamp, 1000u);
    EXPECT_EQ(peeked->shape, c.shape);
    EXPECT_TRUE(std::ranges::equal(*peeked->sender_hashes, c.hashes));

    // This reader takes the body without the trailer and checks no checksum, hence body_of().
    auto header = read_packet_header(body_of(bytes));
    ASSERT_TRUE(header.has_value()) << header.error().debug_text();
    EXPECT_EQ(header->reliable, c.reliable);
    EXPECT_EQ(header->data_type, c.packet.data_type());
    EXPECT_EQ(header->packet_id, c.packet.packet_id());
    // The declared length is that of the original payload, so the compressed row reports 128
    // although fewer bytes follow the header.
    EXPECT_EQ(header->payload_length, c.packet.data_size());
    EXPECT_EQ(header->flags, c.flags);
    EXPECT_TRUE(std::ranges::equal(*header->endpoints, c.endpoints));

    // The packed identity equals the decoded packet's (the book knows "abc").
    auto hash = packed_dedup_hash(bytes);
    ASSERT_TRUE(hash.has_value()) << hash.error().debug_text();
    EXPECT_EQ(*hash, packet_dedup_hash(*unpacked));
  }
}

// A sender this process cannot name keeps its wire address: the decoded packet is the same
// packet as its bytes (a forwarded copy of it is recognised as a duplicate).
TEST_F(WirePacketTest, UnknownSenderGivesFallbackNameAndTheSameIdentity) {
  // Flags 0 mean no packet id, no bitmap and a plain payload. Then come NEP 2, type 150, length 4,
  // timestamp 1, the address D2 09 = 0x52 + 9 * 128 = 1234, and one zero float. No name is known
  // for 1234, so the decoded sender is built from the number.
  const Bytes bytes = with_trailer({0x00, 0x02, 0x96, 0x01, 0x04, 0x01, 0xD2, 0x09, 0, 0, 0, 0});
  const Packet packet = unpack_packet(bytes).value();
  EXPECT_EQ(packet.sender_view(), "@addr:1234");
  EXPECT_EQ(packed_dedup_hash(bytes).value(), packet_dedup_hash(packet));
  EXPECT_EQ(packed_dedup_hash(**pack_packet(packet)).value(), packet_dedup_hash(packet));
}

TEST_F(WirePacketTest, SealedRoundTrips) {
  // 0x18 is the sealed bit 0x10 with the packet id bit 0x08; 0x19 adds the compressed bit for the
  // 400 zero bytes.
  const struct {
    Packet packet;
    std::uint8_t flags;
  } cases[] = {
      {make(kGps, {100, 101}, kThreeFloats), 0x18},
      {make(kBlob, {101}, Bytes(400, 0)), 0x19},  // compressed, then sealed
  };
  for (const auto& c : cases) {
    const Bytes bytes = *pack_packet_wire(c.packet, std::nullopt, std::nullopt, {}, kKeyId).value();
    EXPECT_EQ(bytes[0], c.flags);
    EXPECT_EQ(unpack_packet(bytes).value(), c.packet);
    EXPECT_EQ(packed_dedup_hash(bytes).value(), packet_dedup_hash(c.packet));

    // Envelope after the header: key id, plaintext length (the protected, compressed length),
    // nonce length 12, nonce, tag length 16, tag, ciphertext.
    const CompressedPayload protected_bytes = compress_payload(c.packet.payload());
    // Flags and NEP are the 2. For the GPS packet the sum is 2 + 2 + 1 + 2 + 2 + 5 = 14; for the
    // blob the length 400 takes two bytes, giving 15. It holds because both packets use default
    // endpoints and carry no contract, so nothing stands between the address and the envelope.
    std::size_t at = 2 + uleb128_len(c.packet.data_type()) + uleb128_len(c.packet.data_size()) +
                     uleb128_len(1000) + uleb128_len(c.packet.packet_id()) +
                     uleb128_len(wire_source_address("abc"));
    // The cursor is consumed in wire order, so the reads below cannot be rearranged. It views
    // `bytes`, which has to stay alive meanwhile.
    WireCursor cursor(body_of(bytes).subspan(at));
    EXPECT_EQ(read_uleb128(cursor).value(), kKeyId);
    EXPECT_EQ(read_uleb128(cursor).value(), protected_bytes.bytes.size());
    EXPECT_EQ(read_uleb128(cursor).value(), 12u);
    // The nonce is derived from type, timestamp and packet id, so two different packets that agree
    // in all three would share one under the same key.
    EXPECT_TRUE(std::ranges::equal(read_exact(cursor, 12).value(),
                                   e2e_nonce(c.packet.data_type(), 1000, c.packet.packet_id())));
    EXPECT_EQ(read_uleb128(cursor).value(), 16u);
    ASSERT_TRUE(read_exact(cursor, 16).has_value());
    // The ciphertext has exactly the length of the protected bytes: no padding is added, and the
    // tag is stored apart from it.
    EXPECT_EQ(cursor.remaining(), protected_bytes.bytes.size());
    EXPECT_FALSE(std::ranges::equal(cursor.rest(), protected_bytes.bytes));
  }
}

TEST_F(WirePacketTest, WriterErrors) {
  // Ids 0 to 255 are 256 distinct endpoints, one more than the single NEP byte can count.
  // Packet::create accepts such a list; the refusal comes when the packet is written.
  std::vector<std::uint32_t> all(256);
  for (std::uint32_t i = 0; i < 256; ++i) all[i] = i;
  const Packet everyone = make(kBlob, all, Bytes{1});
  EXPECT_EQ(pack_packet(everyone).error(), CoreError::pack("too many endpoints"));
  EXPECT_EQ(pack_plaintext(everyone, {}).error(), CoreError::pack("too many endpoints"));
  EXPECT_GT(everyone.wire_size(), 0u);  // sizing does not fail
  // Sealing with a key nobody registered is the seal's own error.
  const Packet packet = make(kGps, {100, 101}, kThreeFloats);
  EXPECT_EQ(pack_packet_wire(packet, std::nullopt, std::nullopt, {}, 12345).error(),
            CoreError::bad_arg());
}

// The writer for small packets with the type's default endpoints counts NEP as the general
// writer does: distinct ids below 256, whatever the list's order or repeats.
TEST_F(WirePacketTest, SmallDefaultWriterCountsEndpointsAsTheGeneralWriter) {
  // Each list holds two distinct ids below 256, so NEP is 2 for all of them: repeats of 100 count
  // once and 300 is left out.
  const std::vector<std::uint32_t> lists[] = {
      {100, 101}, {101, 100}, {100, 100, 101}, {100, 101, 300}, {300, 101, 100, 101}};
  for (const auto& eps : lists) {
    SCOPED_TRACE(::testing::PrintToString(eps));
    const Packet packet = make(kGps, eps, kThreeFloats);
    // These packets take 30 bytes, so 64 are ample and a missing result cannot be blamed on lack
    // of room.
    std::array<std::uint8_t, 64> out{};
    const auto written = pack_small_default_into(wire_fields(packet), out);
    ASSERT_TRUE(written);
    const SharedBytes expected = pack_packet(packet).value();
    // `out` is larger than the packet, so just the first *written bytes are compared; the rest of
    // the array is not part of it.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + *written), Bytes(expected->begin(), expected->end()));
    EXPECT_EQ(out[1], 2);  // NEP
  }
  // 256 endpoints are more than NEP counts: left to the general writer, which refuses them.
  std::vector<std::uint32_t> all(256);
  for (std::uint32_t i = 0; i < 256; ++i) all[i] = i;
  std::array<std::uint8_t, 64> out{};
  EXPECT_FALSE(pack_small_default_into(wire_fields(make(kBlob, all, Bytes{1})), out));
}

// A packet whose only extra is a reliable header is written from its fixed layout when its
// payload is not offered to compression, and by the general writer when it is (a payload that
// does not shrink is then written plain): both must give the same bytes, for every header form,
// sequence width, endpoint list and payload length around the threshold, and the reader must
// find the header and payload again.
TEST_F(WirePacketTest, ReliableHeaderPacksTheSameThroughEitherWriter) {
  // 128 is the smallest value that needs two uleb128 bytes, and 0x10000000 = 2^28 the smallest
  // that needs five, since four bytes hold 28 bits.
  const ReliableHeader headers[] = {
      {0, 0, kReliableUnsequenced},         // plaintext: compact, no numbers
      {1, 0, 0},                            // compact, one-byte sequence
      {128, 0, kReliableUnordered},         // compact, two-byte sequence
      {0xFFFFFFFF, 0, 0},                   // compact, five-byte sequence
      {0x10000000, 0x10000000, 0},          // both numbers: too long for compact, full form
      {0xFFFFFFFF, 0xFFFFFFFF, 0},          // full form
      {0, 7, kReliableControl},             // control frame: seq left out
  };
  // {100} is the default of Track and {101} of Blob, so each serves as an explicit list for the
  // other type. {100, 100} reduces to {100}, and {100, 3} is the default of neither.
  const std::vector<std::uint32_t> endpoint_lists[] = {{100}, {100, 100}, {101}, {100, 3}};
  Bytes noise(13);
  // Gives 31, 128, 225, 66 and so on. The step 97 is odd, so no value repeats within the 13 bytes,
  // which leaves compression nothing to shorten; a payload that shrank would make the two packings
  // differ.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 97 + 31);
  // Used to choose payload lengths, which run 0, 2, 3, 11, 12 and 13. The noise buffer must hold
  // at least kThreshold + 1 bytes for the longest slice. The packs below set thresholds of their
  // own, 128 and 0.
  constexpr std::uint64_t kThreshold = 12;
  for (const std::uint32_t type : {kTrack, kBlob}) {
    for (const auto& eps : endpoint_lists) {
      for (const std::size_t len : {std::size_t{0}, std::size_t{2}, std::size_t{3},
                                    kThreshold - 1, kThreshold, kThreshold + 1}) {
        const Packet packet = make(type, eps, Bytes(noise.begin(), noise.begin() + len));
        for (const ReliableHeader& header : headers) {
          SCOPED_TRACE(::testing::Message() << "type " << type << " endpoints "
                                            << ::testing::PrintToString(eps) << " length " << len
                                            << " seq " << header.seq << " ack " << header.ack
                                            << " flags " << int{header.flags});
          // The threshold is held for one packing call, and the result is copied out, so the two
          // packings can be compared after both scopes have ended.
          const auto pack = [&](std::uint64_t threshold) {
            const TuningScope tuning(threshold);
            const SharedBytes packed =
                pack_packet_wire(packet, header, std::nullopt, {}, std::nullopt).value();
            return Bytes(packed->begin(), packed->end());
          };
          const Bytes fixed = pack(128);  // never offered to compression
          const Bytes general = pack(0);  // offered whenever longer than two bytes
          EXPECT_EQ(fixed, general);
          // The flag must agree with the predicate, because a reader picks the header's layout
          // from this bit. Were the two to part, the header's bytes would be read in the wrong
          // form.
          EXPECT_EQ((fixed[0] & kWireFlagCompactReliable) != 0,
                    reliable_header_prefers_compact(header));
          const auto read = read_packet_header(body_of(fixed));
          ASSERT_TRUE(read.has_value()) << read.error().debug_text();
          // For Blob the header bytes are written but nothing in the packet announces them, so the
          // reader would take them for payload. The comparison of the two writers above is what
          // these combinations are for.
          if (type != kTrack) continue;  // only the schema's reliable type says a header follows
          EXPECT_EQ(read->reliable, header);
          if (header.flags & kReliableControl) continue;  // unpacking refuses control frames
          EXPECT_TRUE(
              std::ranges::equal(unpack_packet(fixed).value().payload(), packet.payload()));
        }
      }
    }
  }
}

TEST_F(WirePacketTest, WriterRefusesTypesNoReaderAccepts) {
  // Unregistered types travel with a contract shape; the readers take ids up to 4095 only.
  const auto shape = WireShape::make_dynamic(ElementKind::UInt8);
  // 4095 is accepted and 4096 refused, so the limit is tested on both sides; 0xFFFFFFFF covers the
  // largest id the field's type can hold.
  const struct {
    std::uint32_t type;
    bool writable;
  } cases[] = {{4095, true}, {4096, false}, {5000, false}, {0xFFFFFFFF, false}};
  for (const auto& c : cases) {
    const Packet packet = make(c.type, {100}, Bytes{1, 2}, 0x0101, shape);
    // The same packet goes through the plain, reliable, contract and sealed routes, so a type
    // check that sits in just one of them would show up as a mismatch.
    const Result<SharedBytes> packed[] = {
        pack_packet(packet),
        pack_plaintext(packet, ReliableHeader{1, 0, 0}),
        pack_packet_wire(packet, std::nullopt, shape, {}, std::nullopt),
        pack_packet_wire(packet, std::nullopt, shape, {}, kKeyId),
    };
    for (const auto& bytes : packed) {
      if (!c.writable) {
        // The refusal has to come from the writer itself. Otherwise a sender could produce bytes
        // that its peers reject with the same invalid type error.
        EXPECT_EQ(bytes, fail(CoreError::invalid_type())) << c.type;
        continue;
      }
      ASSERT_TRUE(bytes.has_value()) << c.type;
      EXPECT_EQ(unpack_packet(**bytes).value().data_type(), c.type);
    }
  }
}

// ---- reader errors -----------------------------------------------------------------------------

// A tiny writer for crafted packets.
struct Wire {
  // The body so far, without a trailer. The methods append to it and return *this, so the order of
  // a chain is the order on the wire. Tests also read it directly when they need a body or a
  // field's offset.
  Bytes b;
  Wire& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Takes 64 bits whatever the field, which lets a test write values a field must not hold, such
  // as 0x10000 for a packet id or 1 << 32 for a source address.
  Wire& leb(std::uint64_t v) {
    write_uleb128(v, b);
    return *this;
  }
  Wire& raw(std::span<const std::uint8_t> bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Id n is bit n % 8 of byte n / 8: id 3 sets 0x08 in byte 0 and id 99 sets 0x08 in byte 12. Ids
  // must be below 256, as the index into the 32 bytes is not checked. An empty list still writes
  // 32 zero bytes.
  Wire& bitmap(std::initializer_list<std::uint32_t> ids) {
    std::uint8_t m[32] = {};
    for (auto id : ids) m[id / 8] |= static_cast<std::uint8_t>(1u << (id % 8));
    return raw(m);
  }
  // Leaves the builder unchanged, since with_trailer() works on a copy.
  Bytes packet() const { return with_trailer(b); }
};

// flags, NEP, type, payload length, timestamp 1, [packet id 1], address 1.
Wire header(std::uint8_t flags, std::uint8_t nep, std::uint64_t type, std::uint64_t length) {
  Wire w;
  // Nothing is checked against the flags or the schema: a caller can declare a NEP or a length
  // that the rest contradicts, and must append the bitmap, contract or reliable header that its
  // flags promise.
  w.u8(flags).u8(nep).leb(type).leb(length).leb(1);
  if (flags & kWireFlagPacketId) w.leb(1);
  return w.leb(1);
}

// A sealed packet with a valid tag over `plaintext`, declaring `declared` plaintext bytes.
Bytes sealed(Wire head, std::uint64_t declared, const Bytes& plaintext) {
  // Copied before the envelope is appended to `head`. The tag covers the header bytes as
  // associated data, so the copy must hold these bytes exactly for the tag to match when the
  // reader opens the packet.
  const Bytes aad = head.b;
  // Need not fit the header's type and timestamp, because the envelope carries the nonce used for
  // sealing.
  const auto nonce = e2e_nonce(0, 0, 0);
  Bytes ciphertext(plaintext.size());
  std::array<std::uint8_t, 16> tag{};
  const auto lengths = crypto_seal(kKeyId, nonce, aad, plaintext, ciphertext, tag).value();
  EXPECT_EQ(lengths.tag_len, 16u);
  // Writes `declared` and not plaintext.size(), so the two can be made to disagree. `head` was
  // passed by value, so the caller's header is not extended.
  return head.leb(kKeyId)
      .leb(declared)
      .leb(12)
      .raw(nonce)
      .leb(16)
      .raw(tag)
      .raw(ciphertext)
      .packet();
}

enum class Reader { Unpack, Peek, Header, Dedup };

// Throws away what a reader returns on success and keeps its error, so functions with different
// result types can share one table.
Result<int> run(Reader reader, const Bytes& bytes) {
  switch (reader) {
    case Reader::Unpack: {
      auto r = unpack_packet(bytes);
      return r ? Result<int>(0) : fail(r.error());
    }
    case Reader::Peek: {
      auto r = peek_header(bytes);
      return r ? Result<int>(0) : fail(r.error());
    }
    case Reader::Header: {
      auto r = read_packet_header(bytes);  // crafted without a trailer
      return r ? Result<int>(0) : fail(r.error());
    }
    case Reader::Dedup: {
      auto r = packed_dedup_hash(bytes);
      return r ? Result<int>(0) : fail(r.error());
    }
  }
  // Each enumerator returns inside the switch; this line just gives the function a value to end
  // on.
  return 0;
}

TEST_F(WirePacketTest, EveryReaderErrorText) {
  const auto U = [](const char* text) { return CoreError::unpack(text); };
  Bytes corrupt = *pack_packet(make(kGps, {100, 101}, kThreeFloats)).value();
  // Byte 4 is the payload length, 12, which becomes 13. The trailer is left as it was, so the
  // readers must report the checksum and not complain about the length.
  corrupt[4] ^= 0x01;
  Bytes bad_tag = *pack_packet_wire(make(kGps, {100, 101}, kThreeFloats), std::nullopt,
                                    std::nullopt, {}, kKeyId)
                       .value();
  // Counting back from the end there are 4 trailer bytes and 12 of ciphertext, so the byte before
  // them ends the tag.
  bad_tag[bad_tag.size() - 4 - 12 - 1] ^= 0x01;  // last tag byte
  // Without a new trailer the change would be reported as a checksum mismatch and the tag would
  // not be tested.
  bad_tag = with_trailer(Bytes(bad_tag.begin(), bad_tag.end() - 4));
  // Three zero floats, a valid GPS payload, for rows where the fault must lie elsewhere.
  const Bytes twelve(12, 0);
  // The uleb128 after the first byte is eight 0x80 bytes and 0x20, which is 0x20 << 56 = 2^61. At
  // eight bytes a hash that makes 2^64, which wraps to 0 in 64-bit arithmetic, so a bounds check
  // that multiplied the count would let it pass. The count has to be compared with the bytes left
  // instead.
  const std::uint8_t hash_bomb[] = {0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20};

  // Some rows also fix which fault wins when two are present: bitmap {3, 99} with NEP 5 must
  // report the unregistered bit, not the count. Changing the order of checks in a reader can
  // therefore fail a row although each check still exists.
  const struct {
    const char* name;
    Reader reader;
    // Rows that end in packet() carry a matching trailer. The Header row passes the builder's bare
    // bytes, since that reader expects none.
    Bytes input;
    // Compared as a whole error, including its details: three bytes for a Float32 type give
    // size_mismatch(4, 3), the element size and then the length found.
    CoreError error;
  } cases[] = {
      {"under four bytes", Reader::Unpack, {1, 2, 3}, U("short buffer")},
      {"under four bytes (dedup)", Reader::Dedup, {1, 2, 3}, U("short buffer")},
      {"trailer mismatch", Reader::Unpack, corrupt, U("crc32 mismatch")},
      {"trailer mismatch (peek)", Reader::Peek, corrupt, U("crc32 mismatch")},
      {"empty body", Reader::Unpack, Wire{}.packet(), U("short prelude")},
      {"empty body (peek)", Reader::Peek, Wire{}.packet(), U("short prelude")},
      {"one-byte body (dedup)", Reader::Dedup, Wire{}.u8(0).packet(), U("short prelude")},
      {"one-byte body", Reader::Unpack, Wire{}.u8(0).packet(), U("short read")},
      {"field past the end", Reader::Peek, Wire{}.u8(0).u8(2).u8(0x96).packet(), U("short read")},
      {"uleb128 too long", Reader::Unpack,
       Wire{}.u8(0).u8(2).leb(kGps).leb(12).raw(Bytes(10, 0x80)).packet(), U("uleb128 too long")},
      {"packet id above u16", Reader::Unpack,
       Wire{}.u8(0x08).u8(2).leb(kGps).leb(12).leb(1).leb(0x10000).leb(1).raw(twelve).packet(),
       U("packet nonce too large")},
      {"packet id above u16 (dedup)", Reader::Dedup,
       Wire{}.u8(0x08).u8(2).leb(kGps).leb(12).leb(1).leb(0x10000).leb(1).raw(twelve).packet(),
       U("packet nonce too large")},
      {"source address above u32", Reader::Peek,
       Wire{}.u8(0).u8(2).leb(kGps).leb(12).leb(1).leb(1ull << 32).packet(),
       U("source address too large")},
      {"type above u32", Reader::Peek, header(0, 2, 1ull << 32, 0).packet(), U("type too large")},
      {"type 4096", Reader::Peek, header(0, 0, 4096, 0).packet(), CoreError::invalid_type()},
      {"unregistered type, bitmap, no shape", Reader::Peek,
       header(0x20, 1, kUnknownType, 0).bitmap({3}).packet(), CoreError::invalid_type()},
      {"unregistered type without bitmap", Reader::Unpack,
       header(0x00, 1, kUnknownType, 0).packet(), CoreError::invalid_type()},
      {"payload shorter than declared", Reader::Unpack,
       header(0, 2, kGps, 100).raw(twelve).packet(), U("short buffer")},
      {"bitmap missing", Reader::Peek, header(0x20, 2, kGps, 0).raw(Bytes(31, 0)).packet(),
       U("short buffer")},
      {"unregistered endpoint bit", Reader::Peek, header(0x20, 2, kGps, 0).bitmap({3, 99}).packet(),
       U("bad endpoint bit set")},
      {"unregistered bit and wrong NEP", Reader::Peek,
       header(0x20, 5, kGps, 0).bitmap({3, 99}).packet(), U("bad endpoint bit set")},
      {"NEP disagrees with bitmap", Reader::Peek, header(0x20, 3, kGps, 0).bitmap({3, 7}).packet(),
       U("endpoint count mismatch")},
      {"NEP disagrees with defaults", Reader::Unpack, header(0, 1, kGps, 12).raw(twelve).packet(),
       U("endpoint count mismatch")},
      {"contract length 0", Reader::Peek, header(0x24, 1, kGps, 0).bitmap({3}).leb(0).packet(),
       U("short read")},
      {"contract past the end", Reader::Peek,
       header(0x24, 1, kGps, 0).bitmap({3}).leb(5).u8(0).packet(), U("short read")},
      {"shape byte missing", Reader::Peek,
       header(0x24, 1, kGps, 0).bitmap({3}).leb(1).u8(0x02).packet(), U("short read")},
      {"hash count beyond the contract", Reader::Peek,
       header(0x24, 1, kGps, 0).bitmap({3}).leb(sizeof hash_bomb).raw(hash_bomb).packet(),
       U("short read")},
      {"message class 3", Reader::Peek,
       header(0x24, 1, kGps, 0).bitmap({3}).leb(2).u8(0x02).u8(0x31).packet(),
       U("wire shape class")},
      {"contract with a spare byte", Reader::Peek,
       header(0x24, 1, kGps, 0).bitmap({3}).leb(2).u8(0x00).u8(0x00).packet(),
       U("wire contract trailing bytes")},
      {"reliable control frame", Reader::Unpack,
       header(0x40, 1, kTrack, 0).u8(0x09).u8(0x05).packet(), U("reliable control frame")},
      {"reliable control frame (dedup)", Reader::Dedup,
       header(0x40, 1, kTrack, 0).u8(0x09).u8(0x05).packet(), U("reliable control frame")},
      {"reliable header missing", Reader::Header, header(0x40, 1, kTrack, 0).b, U("short buffer")},
      {"reliable seq above u32", Reader::Unpack,
       header(0x40, 1, kTrack, 0).u8(0x04).leb(1ull << 32).packet(), U("reliable seq too large")},
      {"plain payload short (dedup)", Reader::Dedup,
       header(0, 2, kGps, 12).raw(Bytes(4, 0)).packet(), U("short buffer")},
      {"compressed payload empty (dedup)", Reader::Dedup, header(0x01, 2, kGps, 12).packet(),
       U("short buffer")},
      {"compressed payload not zstd", Reader::Unpack,
       header(0x01, 2, kGps, 12).raw(Bytes{1, 2, 3}).packet(), U("decompression failed")},
      {"e2e key id above u32", Reader::Unpack,
       Wire(header(0x10, 2, kGps, 12))
           .leb(1ull << 32)
           .leb(12)
           .leb(12)
           .raw(Bytes(12, 0))
           .leb(16)
           .raw(Bytes(16, 0))
           .packet(),
       U("e2e key id too large")},
      {"e2e plaintext longer than payload", Reader::Unpack,
       Wire(header(0x10, 2, kGps, 12))
           .leb(kKeyId)
           .leb(13)
           .leb(12)
           .raw(Bytes(12, 0))
           .leb(16)
           .raw(Bytes(16, 0))
           .raw(twelve)
           .packet(),
       U("bad e2e payload length")},
      {"e2e nonce length 0", Reader::Unpack,
       Wire(header(0x10, 2, kGps, 12))
           .leb(kKeyId)
           .leb(12)
           .leb(0)
           .leb(16)
           .raw(Bytes(16, 0))
           .raw(twelve)
           .packet(),
       U("bad e2e nonce length")},
      {"e2e nonce length 65", Reader::Unpack,
       Wire(header(0x10, 2, kGps, 12)).leb(kKeyId).leb(12).leb(65).raw(Bytes(65, 0)).packet(),
       U("bad e2e nonce length")},
      {"e2e tag length 33", Reader::Unpack,
       Wire(header(0x10, 2, kGps, 12))
           .leb(kKeyId)
           .leb(12)
           .leb(12)
           .raw(Bytes(12, 0))
           .leb(33)
           .raw(Bytes(33, 0))
           .packet(),
       U("bad e2e tag length")},
      {"opened length differs from declared", Reader::Unpack,
       sealed(header(0x10, 2, kGps, 12), 12, Bytes(8, 0)), CoreError::size_mismatch_error()},
      {"opened length differs from payload", Reader::Unpack,
       sealed(header(0x10, 2, kGps, 12), 8, Bytes(8, 0)), U("payload length mismatch")},
      {"tag does not match", Reader::Unpack, bad_tag, CoreError::handler("crypto open")},
      {"no key with that id", Reader::Unpack,
       Wire(header(0x10, 2, kGps, 12))
           .leb(77)
           .leb(12)
           .leb(12)
           .raw(Bytes(12, 0))
           .leb(16)
           .raw(Bytes(16, 0))
           .raw(twelve)
           .packet(),
       CoreError::bad_arg()},
      {"no endpoint below 256", Reader::Unpack,
       header(0x20, 0, kGps, 12).bitmap({}).raw(twelve).packet(), CoreError::empty_endpoints()},
      {"payload not whole floats", Reader::Unpack, header(0, 2, kGps, 3).raw(Bytes(3, 0)).packet(),
       CoreError::size_mismatch(4, 3)},
  };
  for (const auto& c : cases) {
    auto r = run(c.reader, c.input);
    // Has to stop the test here, because error() on the next line needs a result that failed.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().debug_text();
  }
}

TEST_F(WirePacketTest, HostileLengthsAreRefusedBeforeAllocation) {
  // A compressed payload declaring 1 TiB, a sealed one declaring 1 TiB of plaintext.
  const std::uint64_t huge = 1ull << 40;
  const Bytes compressed = header(0x01, 2, kGps, huge).raw(Bytes(16, 0x28)).packet();
  EXPECT_EQ(unpack_packet(compressed).error(), CoreError::unpack("decompression failed"));
  // The envelope's plaintext length equals the header's payload length, so a check that compares
  // one with the other finds nothing wrong. The size itself has to be refused.
  const Bytes envelope = Wire(header(0x11, 2, kGps, huge))
                             .leb(kKeyId)
                             .leb(huge)
                             .leb(12)
                             .raw(Bytes(12, 0))
                             .leb(16)
                             .raw(Bytes(16, 0))
                             .packet();
  EXPECT_EQ(unpack_packet(envelope).error(), CoreError::unpack("bad e2e payload length"));
  // A plain payload is bounded by the bytes present, and by the same limit.
  const std::uint64_t over = kMaxWirePayloadBytes + 1;
  const Bytes plain = header(0x00, 1, kBlob, over).raw(Bytes(over, 0x11)).packet();
  EXPECT_EQ(unpack_packet(plain).error(), CoreError::unpack("short buffer"));
}

// A header integer reads as read_uleb128 reads it (value, bytes taken, error) whatever its
// length and encoding, with room for the longest integer after it or with the body ending inside
// it or right after it.
TEST_F(WirePacketTest, HeaderIntegersReadAsTheIntegerReader) {
  // Builds n bytes of 0xFF, each with seven value bits and the continuation bit, followed by
  // `last`. ff(9, {0x01}) therefore gives 9 * 7 = 63 one bits plus bit 63, the largest 64-bit
  // value.
  const auto ff = [](std::size_t n, Bytes last) {
    Bytes b(n, 0xFF);
    b.insert(b.end(), last.begin(), last.end());
    return b;
  };
  // Besides the shortest forms there are over-long ones and ones that run past ten bytes. E5 8E 26
  // is 101 + 14 * 128 + 38 * 16384 = 624485.
  const Bytes encodings[] = {
      {0x05},
      {0x80, 0x01},
      {0x80, 0x80, 0x80, 0x00},  // zero, over-long
      {0xE5, 0x8E, 0x26},
      ff(5, {0x01}),
      ff(8, {0x01}),
      ff(9, {0x01}),    // all 64 bits
      ff(9, {0x7F}),    // tenth byte: the bits above bit 63 are ignored
      Bytes(10, 0x80),  // the tenth byte still continues
      ff(12, {0x01}),
  };
  const Bytes twelve(12, 0);
  for (const Bytes& timestamp : encodings) {
    // Cut inside the integer, right after it, and followed by the address and a payload.
    for (std::size_t keep = 1; keep <= timestamp.size() + 1; ++keep) {
      // Written out by hand because header() puts its own timestamp of 1 in this place.
      Wire w = Wire{}.u8(0).u8(2).leb(kGps).leb(12);
      // Offset 5: flags, NEP, two type bytes and one length byte come first.
      const std::size_t at = w.b.size();
      w.raw(std::span(timestamp).first(std::min(keep, timestamp.size())));
      if (keep > timestamp.size()) w.leb(300).raw(twelve);
      SCOPED_TRACE(::testing::PrintToString(w.b));
      // Reads the same bytes from the same place, so read_uleb128 supplies the expected value or
      // error. A cut in the middle gives its error for missing bytes, and ten continuing bytes its
      // error for excess length.
      WireCursor integer(std::span(w.b).subspan(at));
      const auto expected = read_uleb128(integer);
      const auto header = read_packet_header(w.b);
      if (!expected) {
        ASSERT_FALSE(header.has_value());
        EXPECT_EQ(header.error(), expected.error());
      } else if (keep <= timestamp.size()) {
        ASSERT_FALSE(header.has_value());  // the address is missing
        EXPECT_EQ(header.error(), CoreError::unpack("short read"));
      } else {
        ASSERT_TRUE(header.has_value()) << header.error().debug_text();
        EXPECT_EQ(header->timestamp, *expected);
        // Also proves how many bytes the timestamp used up: taking one too few or too many would
        // start the address at the wrong byte and not yield 300.
        EXPECT_EQ(header->source_address, 300u);
        EXPECT_EQ(header->payload_length, 12u);
      }
    }
  }
}

TEST_F(WirePacketTest, ChecksumOnlyGuardsWholePacketReaders) {
  Bytes bytes = *pack_packet(make(kGps, {100, 101}, kThreeFloats)).value();
  // The trailer is the last four bytes, so size - 5 is the final payload byte, 0xBF, which turns
  // into 0x40. The header stays intact, so the header reader succeeds and gives no sign of the
  // damage; its callers must check the trailer themselves.
  bytes[bytes.size() - 5] ^= 0xFF;  // a payload byte
  EXPECT_EQ(unpack_packet(bytes).error(), CoreError::unpack("crc32 mismatch"));
  EXPECT_TRUE(read_packet_header(body_of(bytes)).has_value());
}

// A type reliable at the sender only: without a contract the receiver takes the reliable
// header's bytes as payload; with one, contract bit 2 tells it to read the header.
TEST_F(WirePacketTest, ReliableHeaderAnnouncedByContract) {
  const Packet packet = make(kBlob, {101}, Bytes{7, 8});
  const Bytes bare =
      *pack_packet_wire(packet, ReliableHeader{1, 0, 0}, std::nullopt, {}, std::nullopt).value();
  // The compact header {1, 0, 0} is the two bytes 04 01, so 04 01 07 08 follow the packet header.
  // The declared length is 2, so the receiver takes 04 01 as the payload, and the real 07 08 pass
  // as bytes between payload and trailer.
  EXPECT_TRUE(std::ranges::equal(unpack_packet(bare).value().payload(), Bytes{0x04, 0x01}));
  // One hash is enough to make the writer add a contract, which is where the reliable header can
  // be announced.
  const std::uint64_t hashes[] = {42};
  const Bytes announced =
      *pack_packet_wire(packet, ReliableHeader{1, 0, 0}, std::nullopt, hashes, std::nullopt)
           .value();
  EXPECT_TRUE(std::ranges::equal(unpack_packet(announced).value().payload(), Bytes{7, 8}));
  EXPECT_EQ(read_packet_header(body_of(announced))->reliable, (ReliableHeader{1, 0, 0}));
}

// The receive path reads packed bytes once (read_checked_packet) and builds the packet and its
// identity from that reading (unpack_checked, packed_dedup_hash_checked): each must answer exactly
// as the trailer check with read_packet_header, unpack_packet and packed_dedup_hash do — for good
// packets and for each way the readers part.
TEST_F(WirePacketTest, OnePassReadingAgreesWithSeparateReaders) {
  const std::uint64_t hashes[] = {42, 43};
  const auto packed = [](Result<SharedBytes> bytes) { return Bytes(*bytes.value()); };
  Bytes corrupt = packed(pack_packet(make(kGps, {100, 101}, kThreeFloats)));
  // Changes the payload length without a new trailer, so both ways of reading must stop at the
  // checksum.
  corrupt[4] ^= 0x01;
  const Bytes twelve(12, 0);

  const struct {
    const char* name;
    Bytes input;
  } cases[] = {
      {"default endpoints", packed(pack_packet(make(kGps, {100, 101}, kThreeFloats)))},
      {"bitmap, no packet id", packed(pack_packet(make(kGps, {3, 7}, kThreeFloats, 0)))},
      {"compressed", packed(pack_packet(make(kBlob, {101}, Bytes(300, 5))))},
      {"reliable type", packed(pack_packet(make(kTrack, {100}, Bytes{1, 2})))},
      {"contract with shape and hashes",
       packed(pack_packet_wire(make(kBlob, {101}, Bytes{7, 8}), ReliableHeader{1, 0, 0},
                               WireShape::make_static(ElementKind::UInt8, 2), hashes,
                               std::nullopt))},
      {"sealed", packed(pack_packet_wire(make(kGps, {100, 101}, kThreeFloats), std::nullopt,
                                         std::nullopt, {}, kKeyId))},
      {"unknown sender", header(0, 2, kGps, 12).raw(twelve).packet()},
      {"under four bytes", {1, 2, 3}},
      {"trailer mismatch", corrupt},
      {"reliable header missing", header(0x40, 1, kTrack, 0).packet()},
      {"packet id above u16",
       Wire{}.u8(0x08).u8(2).leb(kGps).leb(12).leb(1).leb(0x10000).leb(1).raw(twelve).packet()},
      {"packet id above u16, payload short",
       Wire{}.u8(0x08).u8(2).leb(kGps).leb(12).leb(1).leb(0x10000).leb(1).packet()},
      {"payload shorter than declared", header(0, 2, kGps, 100).raw(twelve).packet()},
      {"payload above the fixed limit", header(0, 2, kGps, kMaxWirePayloadBytes + 4).packet()},
      {"bitmap and payload short", header(0x20, 2, kGps, 12).bitmap({100, 101}).packet()},
      {"compressed payload empty", header(0x01, 2, kGps, 12).packet()},
      {"compressed payload not zstd", header(0x01, 2, kGps, 12).raw(Bytes{1, 2, 3}).packet()},
      {"reliable control frame", header(0x40, 1, kTrack, 0).u8(0x09).u8(0x05).packet()},
      {"sealed, no key with that id", Wire(header(0x10, 2, kGps, 12))
                                          .leb(77)
                                          .leb(12)
                                          .leb(12)
                                          .raw(Bytes(12, 0))
                                          .leb(16)
                                          .raw(Bytes(16, 0))
                                          .raw(twelve)
                                          .packet()},
      {"no endpoint below 256", header(0x20, 0, kGps, 12).bitmap({}).raw(twelve).packet()},
      {"payload not whole floats", header(0, 2, kGps, 3).raw(Bytes(3, 0)).packet()},
  };
  // The trailer check, then the header reader, as two separate steps.
  const auto read_separately = [](const Bytes& bytes) -> Result<WireHeader> {
    // Needed before body_of(), whose subtraction would wrap on fewer than four bytes.
    if (bytes.size() < 4) return fail(CoreError::unpack("short buffer"));
    const auto body = body_of(bytes);
    std::uint32_t stored = 0;
    // Rebuilds the trailer least significant byte first, mirroring with_trailer(). Each byte is
    // widened to 32 unsigned bits before the shift; left as a byte it would become a signed int,
    // and a shift by 24 could reach the sign bit.
    for (int i = 0; i < 4; ++i) stored |= std::uint32_t{bytes[body.size() + i]} << (8 * i);
    if (crc32_slice16(0, body) != stored) return fail(CoreError::unpack("crc32 mismatch"));
    return read_packet_header(body);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = read_checked_packet(c.input);
    const auto expected = read_separately(c.input);
    // The duplicate filter's identity from the one reading, whether or not it succeeded.
    EXPECT_EQ(packed_identity(c.input, checked),
              packet_identity(PacketForm(make_shared_bytes(c.input))));
    ASSERT_EQ(checked.has_value(), expected.has_value());
    if (!expected) {
      EXPECT_EQ(checked.error(), expected.error());
      // There is no header to build from after a failed reading, so matching errors end the case.
      continue;
    }
    const WireHeader& got = checked->header;
    EXPECT_EQ(got.data_type, expected->data_type);
    EXPECT_EQ(got.timestamp, expected->timestamp);
    EXPECT_EQ(got.source_address, expected->source_address);
    // Sender, endpoints and hashes are dereferenced so that their contents are compared, not the
    // handles that lead to them.
    EXPECT_EQ(*got.sender, *expected->sender);
    EXPECT_EQ(*got.endpoints, *expected->endpoints);
    EXPECT_EQ(got.shape, expected->shape);
    EXPECT_EQ(*got.sender_hashes, *expected->sender_hashes);
    EXPECT_EQ(got.reliable, expected->reliable);
    EXPECT_EQ(got.flags, expected->flags);
    EXPECT_EQ(got.packet_id, expected->packet_id);
    EXPECT_EQ(got.payload_length, expected->payload_length);
    // The reading carries the local schema's reliable mode of the type, so the receive path
    // does not look the type up again.
    EXPECT_EQ(checked->reliable_mode, data_type_reliable_mode(got.data_type));

    // Can fail even though the header was read: a reliable control frame has a readable header but
    // is refused here. So both success and error are compared with the separate function. The
    // reading passed in must come from these same bytes.
    const auto hashed = packed_dedup_hash_checked(c.input, *checked);
    const auto hashed_apart = packed_dedup_hash(c.input);
    ASSERT_EQ(hashed.has_value(), hashed_apart.has_value());
    if (hashed_apart) {
      EXPECT_EQ(*hashed, *hashed_apart);
    } else {
      EXPECT_EQ(hashed.error(), hashed_apart.error());
    }

    const auto built = unpack_checked(c.input, *checked);
    const auto unpacked = unpack_packet(c.input);
    // The message is built just when one call succeeded and the other failed, so the conditional
    // picks the side that holds an error.
    ASSERT_EQ(built.has_value(), unpacked.has_value())
        << (built ? unpacked.error() : built.error()).debug_text();
    if (unpacked) {
      EXPECT_EQ(*built, *unpacked);
    } else {
      EXPECT_EQ(built.error(), unpacked.error());
    }
  }
}

}  // namespace
}  // namespace vrelmox

namespace vrelmox {
namespace {

// Packing remembers a type's schema facts between packets; a schema change must be seen by the
// very next pack on the same thread.
TEST_F(WirePacketTest, PackSeesSchemaChangesAtOnce) {
  auto& r = SchemaRegistry::global();
  // An id outside the suite's schema, so that removing and registering it again leaves the types
  // of the other tests alone.
  constexpr std::uint32_t kRetyped = 160;
  // Keeps the id, name and shape the same and varies the default endpoints and the reliable mode,
  // the two facts that the packed bytes must reflect.
  const auto reg = [&](std::span<const std::uint32_t> eps, ReliableMode mode) {
    ASSERT_TRUE(r.register_data_type(kRetyped, "Retyped", "",
                                     WireShape::make_dynamic(ElementKind::UInt8), eps, mode, 5,
                                     E2eEncryptionPolicy::PreferOff)
                    .has_value());
  };
  const std::uint32_t radio[] = {100}, sd[] = {101};
  reg(radio, ReliableMode::None);
  // Created once under the first schema and packed again after the change, so a difference between
  // the two results must come from the registry and not from the packet.
  const Packet packet = make(kRetyped, {100}, {1, 2, 3});
  const auto before = pack_packet(packet).value();
  EXPECT_EQ((*before)[0] & kWireFlagBitmap, 0) << "endpoint 100 is the type's default";

  // Nothing is packed between the removal and the new registration, so the next pack meets a type
  // with the same id but other facts. Facts remembered by id alone would be out of date there.
  ASSERT_TRUE(r.remove_data_type(kRetyped).value());
  reg(sd, ReliableMode::Ordered);
  const auto after = pack_packet(packet).value();
  EXPECT_NE((*after)[0] & kWireFlagBitmap, 0) << "endpoint 100 is no longer the default";
  // The bitmap accounts for exactly 32 bytes, so being larger by more than 32 requires at least
  // one byte of reliable header as well. The first packing is 14 + 3 + 4 = 21 bytes, so the second
  // must have at least 54.
  EXPECT_GT(after->size(), before->size() + 32) << "bitmap and reliable header now written";
  const auto decoded = unpack_packet(*after);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().debug_text();
  EXPECT_EQ(std::vector<std::uint32_t>(decoded->endpoints().begin(), decoded->endpoints().end()),
            std::vector<std::uint32_t>{100});
  // Takes the extra type out of the global registry, so tests that run later in this process find
  // just the suite's own types.
  ASSERT_TRUE(r.remove_data_type(kRetyped).value());
}

}  // namespace
}  // namespace vrelmox
