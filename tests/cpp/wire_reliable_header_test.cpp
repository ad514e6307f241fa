/*
 * Checks how a packet's reliable header is encoded, and how it is found and replaced inside a
 * packed packet. The header has two forms, a compact one of variable length and a full one of
 * fixed length, and a reader has to be told which it is looking at. The first tests work on bare
 * header bytes; the fixture's tests pack real packets, locate the header, rewrite it and read the
 * result back. Replacing a header can change the packet's length, its form flag and its trailer,
 * so results are compared as whole packets as well as by field.
 */
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <vector>

#include "config/registry.hpp"
#include "packet/packet.hpp"
#include "wire_format/crc32.hpp"
#include "wire_format/packet_wire.hpp"
#include "wire_format/reliable_header.hpp"

namespace vrelmox {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The writer takes the form as an argument and does not choose it, so the predicate is asked
// first, as a packer would do.
Bytes encode(const ReliableHeader& h) {
  Bytes out;
  write_reliable_header(h, reliable_header_prefers_compact(h), out);
  return out;
}

TEST(ReliableHeaderTest, EncodingsFollowTheFormRule) {
  // In the compact form, bit 2 of the first byte marks a seq and bit 3 an ack. With flag 0x01 the
  // ack is written even when 0 and the seq is dropped; otherwise the seq is written and a zero ack
  // is left out. So {300, 0, 0x02} gives 0x02 | 0x04 = 0x06, then 300 as AC 02.
  const struct {
    ReliableHeader header;
    Bytes bytes;
  } cases[] = {
      {{0, 0, 0x80}, {0x84, 0x00}},
      {{5, 3, 0x00}, {0x0C, 0x05, 0x03}},
      {{0, 9, 0x01}, {0x09, 0x09}},  // control frame: seq 0 left out, ack kept
      {{0, 0, 0x01}, {0x09, 0x00}},
      {{300, 0, 0x02}, {0x06, 0xAC, 0x02}},
      // Compact would need 11 bytes: the full form is used.
      {{0xFFFFFFFF, 0xFFFFFFFF, 0x00}, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    const Bytes bytes = encode(c.header);
    EXPECT_EQ(bytes, c.bytes);
    // The header bytes do not say which form they are in, so the reader must get the same answer
    // the writer had.
    const bool compact = reliable_header_prefers_compact(c.header);
    EXPECT_EQ(reliable_header_encoded_len(c.header), bytes.size());
    WireCursor cursor(bytes);
    EXPECT_EQ(read_reliable_header(cursor, compact).value(), c.header);
    EXPECT_EQ(cursor.remaining(), 0u);
  }
  // One flags byte and two five-byte LEB128 numbers, against 1 + 4 + 4 = 9 bytes for the full
  // form.
  EXPECT_EQ(reliable_header_compact_len({0xFFFFFFFF, 0xFFFFFFFF, 0}), 11u);
}

TEST(ReliableHeaderTest, CompactFormKeepsOnlyAssignedFlags) {
  // 0x7C sets bits 2 to 6. The compact form uses bits 2 and 3 itself as presence marks, so flags
  // there cannot survive a round trip, while the full form stores the byte as it is.
  const ReliableHeader h{7, 0, 0x7C};
  Bytes compact, full;
  write_reliable_header(h, true, compact);
  write_reliable_header(h, false, full);
  WireCursor c1(compact), c2(full);
  EXPECT_EQ(read_reliable_header_compact(c1)->flags, 0x00);
  EXPECT_EQ(read_reliable_header_full(c2)->flags, 0x7C);
}

TEST(ReliableHeaderTest, ReadErrors) {
  const struct {
    Bytes bytes;
    bool compact;
    const char* text;
  } cases[] = {
      {{}, true, "short read"},
      {{0x04}, true, "short read"},
      {{0x04, 0x80, 0x80, 0x80, 0x80, 0x10}, true, "reliable seq too large"},  // 2^32
      {{0x08, 0x80, 0x80, 0x80, 0x80, 0x10}, true, "reliable ack too large"},
      {{0x00, 1, 0, 0, 0, 2, 0, 0}, false, "short read"},  // 8 of 9 bytes
  };
  for (const auto& c : cases) {
    WireCursor cursor(c.bytes);
    auto r = read_reliable_header(cursor, c.compact);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CoreError::unpack(c.text));
  }
}

// Both data types go to one endpoint and differ in reliable mode, so a packet of type 300 carries
// a reliable header and one of type 301 does not.
class ReliableRewriteTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, because make() and the packet readers look types up
  // in the global registry. Nothing here removes the entries, so ids 50, 300 and 301 stay taken
  // for the rest of the process.
  static void SetUpTestSuite() {
    auto& r = SchemaRegistry::global();
    ASSERT_TRUE(r.register_endpoint(50, "RewriteSink", "", false).has_value());
    const std::uint32_t eps[] = {50};
    ASSERT_TRUE(r.register_data_type(300, "RewriteReliable", "",
                                     WireShape::make_dynamic(ElementKind::UInt8), eps,
                                     ReliableMode::Ordered, 10, E2eEncryptionPolicy::PreferOff)
                    .has_value());
    ASSERT_TRUE(r.register_data_type(301, "RewritePlain", "",
                                     WireShape::make_dynamic(ElementKind::UInt8), eps,
                                     ReliableMode::None, 10, E2eEncryptionPolicy::PreferOff)
                    .has_value());
  }

  static Packet make(std::uint32_t type) {
    const std::uint32_t eps[] = {50};
    const std::uint8_t payload[] = {1, 2, 3};
    return Packet::create(type, eps, "node", 99, 0x11, payload).value();
  }
};

TEST_F(ReliableRewriteTest, FullHeaderBecomesCompactWithFreshTrailer) {
  const Packet packet = make(300);
  // Both numbers at their maximum push the compact form past 9 bytes, which forces the full form
  // and leaves the form flag clear.
  const ReliableHeader full{0xFFFFFFFF, 0xFFFFFFFF, 0};
  const SharedBytes packed = pack_plaintext(packet, full).value();
  EXPECT_EQ((*packed)[0] & kWireFlagCompactReliable, 0);
  auto located = locate_reliable_header(*packed).value();
  ASSERT_TRUE(located.has_value());
  EXPECT_EQ(located->length, kReliableHeaderFullLen);
  EXPECT_EQ(located->header, full);

  // The outer value() is for errors, the inner one for a packet that has no reliable header.
  const SharedBytes rewritten = rewrite_reliable_header(*packed, 0x02, 300).value().value();
  // The form flag sits in the packet's first byte, outside the header, and has to change with it
  // or a reader would parse three compact bytes as nine.
  EXPECT_NE((*rewritten)[0] & kWireFlagCompactReliable, 0);
  EXPECT_EQ(rewritten->size(), packed->size() - 9 + 3);  // 0x06 0xAC 0x02
  // read_packet_header is given the body alone, so the four trailer bytes are cut off first. The
  // old ack is gone: a rewrite sets it to 0.
  auto header = read_packet_header(std::span(*rewritten).first(rewritten->size() - 4)).value();
  EXPECT_EQ(header.reliable, (ReliableHeader{300, 0, 0x02}));
  EXPECT_EQ(unpack_packet(*rewritten).value(), packet);  // trailer is valid
}

// Rewriting does not check the old trailer; it computes a new one over the new bytes. A caller
// that cares whether the incoming packet was intact has to check before rewriting.
TEST_F(ReliableRewriteTest, DamagedTrailerIsReplaced) {
  Bytes packed = *pack_packet(make(300)).value();
  packed.back() ^= 0xFF;
  const SharedBytes rewritten = rewrite_reliable_header(packed, 0x00, 1).value().value();
  EXPECT_TRUE(unpack_packet(*rewritten).has_value());
  EXPECT_EQ(read_packet_header(std::span(*rewritten).first(rewritten->size() - 4))->reliable,
            (ReliableHeader{1, 0, 0x00}));
}

// Having no reliable header is a normal outcome, an empty optional inside a success, and not an
// error.
TEST_F(ReliableRewriteTest, PacketWithoutReliableHeader) {
  const SharedBytes packed = pack_packet(make(301)).value();
  EXPECT_FALSE(locate_reliable_header(*packed).value().has_value());
  EXPECT_FALSE(rewrite_reliable_header(*packed, 0, 5).value().has_value());
}

// The reading of a packet keeps where its reliable header sits, and writing a new header there
// gives the bytes a fresh search for it gives, across the shapes that move or resize it.
TEST_F(ReliableRewriteTest, HeaderWrittenWhereTheReadingFoundIt) {
  const std::uint64_t hashes[] = {0x0123456789ABCDEFull, 42};
  const struct {
    const char* name;
    ReliableHeader header;
    std::optional<WireShape> shape;
    std::span<const std::uint64_t> sender_hashes;
  } shapes[] = {
      {"short compact", {5, 0, 0x00}, std::nullopt, {}},
      {"long compact", {300000, 70000, 0x02}, std::nullopt, {}},
      {"full form", {0xFFFFFFFF, 0xFFFFFFFF, 0x00}, std::nullopt, {}},
      {"after destinations", {9, 0, 0x80}, std::nullopt, hashes},
      {"after a shape", {0xFFFFFFFF, 1, 0x02}, WireShape::make_dynamic(ElementKind::UInt8), {}},
  };
  // With these flags and no ack the new headers take 2, 2, 3 and 6 bytes. The old ones take 2, 7,
  // 9, 2 and 7, so both the fitting and the non-fitting case occur in place.
  const struct {
    std::uint8_t flags;
    std::uint32_t seq;
  } numbers[] = {{0x00, 1}, {0x00, 127}, {0x02, 128}, {0x00, 0xFFFFFFFF}};
  for (const auto& c : shapes) {
    SCOPED_TRACE(c.name);
    const SharedBytes packed =
        pack_packet_wire(make(300), c.header, c.shape, c.sender_hashes, std::nullopt).value();
    const CheckedPacket checked = read_checked_packet(*packed).value();
    const auto located = locate_reliable_header(*packed).value().value();
    ASSERT_TRUE(checked.reliable_at.known());
    EXPECT_EQ(checked.reliable_at.offset, located.offset);
    EXPECT_EQ(checked.reliable_at.length, located.length);
    for (const auto& n : numbers) {
      const SharedBytes at = rewrite_reliable_header_at(*packed, checked.reliable_at, n.flags,
                                                        n.seq)
                                 .value();
      EXPECT_EQ(*at, *rewrite_reliable_header(*packed, n.flags, n.seq).value().value());
      EXPECT_EQ(read_checked_packet(*at).value().header.reliable,
                (ReliableHeader{n.seq, 0, n.flags}));
      // In the packet's own bytes: the same packet when the new header is no longer than the
      // old one, the bytes untouched otherwise.
      Bytes own(packed->begin(), packed->end());
      // The result is the new packet length; the buffer itself keeps its size. Going from 9 header
      // bytes to 2 leaves 7 stale bytes at the end, so only the first *size bytes are the packet.
      const std::optional<std::size_t> size =
          rewrite_reliable_header_in_place(own, checked.reliable_at, n.flags, n.seq);
      if (reliable_header_encoded_len({n.seq, 0, n.flags}) <= checked.reliable_at.length) {
        ASSERT_TRUE(size);
        EXPECT_EQ(*at, Bytes(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(*size)));
      } else {
        EXPECT_FALSE(size);
        EXPECT_EQ(*packed, own);
      }
    }
  }
  EXPECT_FALSE(read_checked_packet(*pack_packet(make(301)).value()).value().reliable_at.known());
}

TEST_F(ReliableRewriteTest, HeaderSpanBeyondTheBodyIsRefused) {
  const SharedBytes packed = pack_packet(make(300)).value();
  const auto body = static_cast<std::uint16_t>(packed->size() - kWireTrailerLen);
  // The first span starts in the body but ends one byte into the trailer, the second starts on the
  // trailer, and the third starts four bytes further on. A header must lie wholly before the
  // trailer.
  const ReliableHeaderSpan spans[] = {{static_cast<std::uint16_t>(body - 1), 2},
                                      {body, 1},
                                      {static_cast<std::uint16_t>(body + 4), 1}};
  for (const ReliableHeaderSpan& at : spans) {
    auto r = rewrite_reliable_header_at(*packed, at, 0, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CoreError::unpack("short buffer"));
    Bytes own(packed->begin(), packed->end());
    // The in-place variant reports no error: a bad span gives the same empty result as a header
    // that does not fit.
    EXPECT_FALSE(rewrite_reliable_header_in_place(own, at, 0, 1));
    EXPECT_EQ(*packed, own);
  }
  // Two bytes cannot even hold a trailer, so this must fail before a body length is derived by
  // subtraction.
  EXPECT_FALSE(rewrite_reliable_header_at(Bytes{1, 2}, {0, 1}, 0, 1).has_value());
}

// Four bytes fail as a short prelude; five get past that check and fail on a field. Locating also
// needs the type, here A0 1F = 32 + 31 * 128 = 4000, to learn whether a reliable header is
// present.
TEST_F(ReliableRewriteTest, LocateErrors) {
  const struct {
    Bytes bytes;
    CoreError error;
  } cases[] = {
      {{0, 1, 2, 3}, CoreError::unpack("short prelude")},
      {{0, 1, 2, 3, 4}, CoreError::unpack("short read")},
      {{0, 1, 0, 0, 0, 9}, CoreError::unpack("short read")},
      // Bitmap announced but missing.
      {{0x20, 1, 0x2C, 0x00, 0x00, 0x01, 0, 0, 0, 0}, CoreError::unpack("short buffer")},
      // Unregistered type 4000 without a contract shape.
      {{0x00, 1, 0xA0, 0x1F, 0x00, 0x00, 0x01, 0, 0, 0, 0}, CoreError::invalid_type()},
  };
  for (const auto& c : cases) {
    auto r = locate_reliable_header(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace vrelmox
