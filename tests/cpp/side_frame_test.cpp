// The side frame reader over bare node tables: the envelope and its errors, Full and Compact
// frames against hand-worked bytes in all three timestamp modes, the receive template table, the
// node kinds' Compact difference, and chunk reassembly with its bounds.
#include "link/side_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "discovery/receive.hpp"
#include "discovery/topology_table.hpp"
#include "link/frame_io.hpp"
#include "link/reliable_receive.hpp"
#include "link/side_template.hpp"
#include "queue/budget.hpp"
#include "stats/memory_layout.hpp"
#include "support/crypto_helpers.hpp"
#include "support/framed_link.hpp"
#include "support/result_printers.hpp"
#include "support/router_support.hpp"
#include "wire_format/crc32.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::add_framed_side;
using testing::Bytes;
using testing::from_hex;
using testing::register_test_type;

constexpr std::uint32_t kReliableType = 600;  // LEB128 0xD8 0x04
constexpr std::uint32_t kPlainType = 601;     // LEB128 0xD9 0x04

Bytes with_crc(Bytes bytes) {
  const std::uint32_t crc = crc32_slice16(0, bytes);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  return bytes;
}

Bytes frame(std::uint8_t kind, const Bytes& body) {
  Bytes out = {'V', 'D', 'T', kind};
  out.insert(out.end(), body.begin(), body.end());
  return with_crc(out);
}

Bytes chunk(std::uint32_t transfer, std::uint16_t index, std::uint16_t count, const Bytes& data) {
  Bytes body;
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(transfer >> (8 * i)));
  for (int i = 0; i < 2; ++i) body.push_back(static_cast<std::uint8_t>(index >> (8 * i)));
  for (int i = 0; i < 2; ++i) body.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
  body.insert(body.end(), data.begin(), data.end());
  return frame(3, body);
}

Bytes bytes_of(const std::optional<SharedBytes>& packet) {
  return packet ? **packet : Bytes{};
}

// A reliable packet written by hand: flags 0x48 (compact reliable header, packet id), NEP 1, type
// 600, payload length 3, timestamp 1000, packet id 5, source address 42, reliable header
// {seq 7, ack 0, flags 0} as 0x04 0x07, payload AA BB CC, CRC-32 (from zlib).
const Bytes kHandPacket = from_hex("48 01 d804 03 e807 05 2a 0407 aabbcc 2c5eec29");

struct ReaderFixture : ::testing::Test {
  void SetUp() override { register_test_type(kReliableType, 30, ReliableMode::Ordered); }

  SideTransportConfig settings = SideTransportConfig::for_profile(
      SideTransportProfile::Ipv4Like, 0, 0, kDefaultMaxSideTransportTemplates);
  // A shared budget above the reader's own bounds, which are what these tests meet.
  RouterNodeState router{MemoryConfig{64u << 20, 128, 128, 3.2}};
  std::uint64_t side = add_framed_side(router, settings);
  std::uint64_t now_ms = 0;

  Result<std::optional<SharedBytes>> read(const Bytes& bytes) {
    auto opened = open_side_frame(router, side, bytes, now_ms);
    if (!opened) return fail(opened.error());
    released = std::move(opened->released);
    return opened->packet;
  }
  std::vector<SharedBytes> released;  // by the last frame read
  SideTransportState& state() { return router.link.side_transport.at(side); }
};

// ---- envelope
// ------------------------------------------------------------------------------------

TEST(SideFrameTest, WrapWritesMagicKindBodyAndCrc) {
  // "VDT", kind 3, no body, CRC-32 of the four bytes (zlib).
  EXPECT_EQ(*side_frame_wrap(3, {}), from_hex("5644540394636fff"));
  const Bytes body = {1, 2, 3};
  const SharedBytes wrapped = side_frame_wrap(1, body);
  EXPECT_EQ(wrapped->size(), body.size() + 8);
  EXPECT_EQ(*wrapped, frame(1, body));
}

TEST_F(ReaderFixture, BytesThatAreNoFrameComeBackAsThePacket) {
  for (const Bytes& input :
       {Bytes{}, Bytes{'V', 'D', 'T', 1, 0, 0, 0}, Bytes{'V', 'D', 'X', 1, 2, 3, 4, 5, 6},
        Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}) {
    auto out = read(input);
    ASSERT_TRUE(out);
    ASSERT_TRUE(*out);
    EXPECT_EQ(***out, input);
  }
}

TEST_F(ReaderFixture, EnvelopeErrors) {
  Bytes bad_crc = frame(9, {1, 2});
  bad_crc.back() ^= 0x10;
  const struct {
    Bytes input;
    CoreError error;
  } cases[] = {
      // The CRC is checked before the kind.
      {bad_crc, CoreError::unpack("side transport crc32 mismatch")},
      {frame(0, {1}), CoreError::unpack("unknown side transport frame")},
      {frame(6, {}), CoreError::unpack("unknown side transport frame")},
      // 15 bytes of kind 3: one short of a chunk's fixed part.
      {frame(3, Bytes(7, 0)), CoreError::unpack("short side chunk frame")},
      {frame(2, {}), CoreError::unpack("short side compact frame")},
      {frame(1, {0x80}), CoreError::unpack("short read")},
      {frame(1, {0x80, 0x80, 0x80, 0x80, 0x10}), CoreError::unpack("side template id too large")},
      {frame(4, {0x40, 0x80, 0x80, 0x80, 0x80, 0x10}),
       CoreError::unpack("side template id too large")},
      {chunk(1, 0, 0, {}), CoreError::unpack("side chunk count zero")},
      {chunk(1, 2, 2, {}), CoreError::unpack("side chunk index out of range")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.input).error(), c.error) << testing::to_hex(c.input);
  }
  EXPECT_TRUE(state().rx_templates.empty());
  EXPECT_TRUE(state().chunk_assemblies.empty());
}

// ---- Full and Compact frames
// ---------------------------------------------------------------------

TEST_F(ReaderFixture, FullFrameTeachesItsTemplateAndCompactFramesRebuildByHand) {
  // Full frame, template id 7, around the hand-written packet (bytes from zlib's CRC).
  const Bytes full = from_hex("564454 01 07 4801d80403e807052a0407aabbcc2c5eec29 7f82c7c9");
  EXPECT_EQ(bytes_of(*read(full)), kHandPacket);
  const SideTemplate& learnt = state().rx_templates.at(7);
  EXPECT_EQ(Bytes(learnt.prefix().begin(), learnt.prefix().end()), (Bytes{0x01, 0xD8, 0x04}));
  EXPECT_EQ(Bytes(learnt.suffix().begin(), learnt.suffix().end()), (Bytes{0x2A}));
  EXPECT_EQ(learnt.template_flags, 0x40);
  EXPECT_TRUE(learnt.reliable_present);
  EXPECT_TRUE(learnt.reliable_compact);
  EXPECT_EQ(state().rx_timestamp_contexts.at(7), 1000u);

  // The same packet again, in each timestamp form; then the next ones of the stream.
  EXPECT_EQ(bytes_of(*read(frame(2, from_hex("4807 03 e807 05 07 00 aabbcc")))), kHandPacket);
  EXPECT_EQ(bytes_of(*read(frame(4, from_hex("4807 03 00 05 07 00 aabbcc")))), kHandPacket);
  EXPECT_EQ(bytes_of(*read(frame(5, from_hex("4807 03 05 07 00 aabbcc")))), kHandPacket);
  // Delta 100 after the Full frame's 1000, uncompressed without packet id (bits 0x01 and 0x08
  // may change within a template), seq 8, two payload bytes.
  EXPECT_EQ(bytes_of(*read(frame(4, from_hex("4007 02 64 08 00 dddd")))),
            with_crc(from_hex("40 01 d804 02 cc08 2a 0408 dddd")));
  EXPECT_EQ(state().rx_timestamp_contexts.at(7), 1100u);
  // Compressed flag, seq 300 and ack 2 (LEB128 ac 02), timestamp 2^40 absolute.
  EXPECT_EQ(bytes_of(*read(frame(2, from_hex("4107 05 8080808080 20 ac02 02 ee")))),
            with_crc(from_hex("41 01 d804 05 808080808020 2a 0cac0202 ee")));
  // The context is the last packet read under the template, as the writer of a difference or an
  // omitted timestamp keeps it: an omitted timestamp is 2^40 now.
  EXPECT_EQ(state().rx_timestamp_contexts.at(7), 1ull << 40);
  EXPECT_EQ(bytes_of(*read(frame(5, from_hex("4007 01 09 00 ff")))),
            with_crc(from_hex("40 01 d804 01 808080808020 2a 0409 ff")));
}

// A Compact frame that the template stored under its id does not rebuild was written against a
// template of another life of the peer's side (a writer rebuilds every Compact frame with the
// template it taught under the id in its present life): not an error of the call, but a frame
// dropped and counted, and the side forgets the peer's templates, whose ids the peer gives other
// streams now.
TEST_F(ReaderFixture, CompactFramesTheirTemplateDoesNotRebuildAreDroppedAndForgetIt) {
  const Bytes full = frame(1, [] {
    Bytes body{0x07};
    body.insert(body.end(), kHandPacket.begin(), kHandPacket.end());
    return body;
  }());
  const struct {
    const char* name;
    Bytes input;
    bool without_context;
  } cases[] = {
      {"short read", frame(2, from_hex("4807 03 e807 05 07")), false},
      // Bits other than 0x01 and 0x08 must match the template's.
      {"flags mismatch", frame(2, from_hex("4a07 03 e807 05 07 00 aa")), false},
      {"reliable seq too large", frame(2, from_hex("4807 03 e807 05 8080808010 00 aa")), false},
      {"reliable ack too large", frame(2, from_hex("4807 03 e807 05 07 8080808010 aa")), false},
      {"timestamp delta overflow", frame(4, from_hex("4007 03 8002 07 00 aa")), false},
      // Without a context, Delta and Omitted cannot rebuild.
      {"delta without context", frame(4, from_hex("4007 03 00 07 00 aa")), true},
      {"omitted without context", frame(5, from_hex("4007 03 07 00 aa")), true},
  };
  std::uint64_t dropped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(read(full));
    state().rx_timestamp_contexts.at(7) = 0xFFFFFFFFFFFFFF00ull;
    if (c.without_context) state().rx_timestamp_contexts.erase(7);
    const std::uint64_t lives = state().peer_lives;
    auto out = read(c.input);
    ASSERT_TRUE(out) << out.error().debug_text();
    EXPECT_FALSE(*out);
    EXPECT_EQ(router.counters.sides[side].side_transport_unknown_template_drops, ++dropped);
    EXPECT_TRUE(state().rx_templates.empty());
    EXPECT_TRUE(state().rx_timestamp_contexts.empty());
    EXPECT_TRUE(state().held_compacts.empty());
    EXPECT_EQ(state().peer_lives, lives + 1);
  }
}

// A Compact frame of a template the side does not hold: with its timestamp whole it waits for
// the template on both node kinds; a difference or an omitted timestamp cannot be read without
// the template's context, so a Router drops it (counted) and a Relay refuses it.
template <class Kind>
void expect_unknown_templates_handled(bool relay) {
  const SideTransportConfig settings = SideTransportConfig::small_packets(0);
  NodeState<Kind> node{MemoryConfig{}};
  const std::uint64_t side = add_framed_side(node, settings);
  // Packets of a plain type (no reliable header) under template 9.
  const Bytes full = frame(1, [] {
    Bytes body{0x09};
    const Bytes packet = with_crc(from_hex("00 01 d904 01 e807 2a 00"));
    body.insert(body.end(), packet.begin(), packet.end());
    return body;
  }());
  const Bytes absolute = frame(2, from_hex("0009 01 e907 01"));
  for (const Bytes& unreadable :
       {frame(4, from_hex("0009 01 05 02")), frame(5, from_hex("0009 01 03"))}) {
    auto out = open_side_frame(node, side, unreadable, 0);
    if (relay) {
      EXPECT_EQ(out.error(), CoreError::unpack("unknown side compact template"));
    } else {
      ASSERT_TRUE(out);
      EXPECT_FALSE(out->packet);
    }
  }
  EXPECT_EQ(node.counters.sides[side].side_transport_unknown_template_drops, relay ? 0u : 2u);
  auto waiting = open_side_frame(node, side, absolute, 0);
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(waiting->packet);
  EXPECT_EQ(node.link.side_transport.at(side).held_compacts.size(), 1u);
  // The Full frame gives its own packet, then the one that waited (timestamp 1001, payload 01).
  auto taught = open_side_frame(node, side, full, 0);
  ASSERT_TRUE(taught);
  EXPECT_EQ(bytes_of(taught->packet), with_crc(from_hex("00 01 d904 01 e807 2a 00")));
  ASSERT_EQ(taught->released.size(), 1u);
  EXPECT_EQ(*taught->released[0], with_crc(from_hex("00 01 d904 01 e907 2a 01")));
  EXPECT_TRUE(node.link.side_transport.at(side).held_compacts.empty());
  EXPECT_EQ(node.link.side_transport.at(side).held_compact_bytes, 0u);
}

TEST(SideFrameTest, UnknownCompactTemplatesWaitOrAreDroppedOrRefused) {
  register_test_type(kPlainType, 30);
  expect_unknown_templates_handled<RouterKind>(false);
  expect_unknown_templates_handled<RelayKind>(true);
}

TEST_F(ReaderFixture, CompactFramesWaitingForTheirTemplateAreBounded) {
  // 40 frames of templates never taught: the oldest give way to the newest 32, each counted.
  for (std::uint32_t n = 0; n < 40; ++n) {
    EXPECT_FALSE(*read(frame(2, from_hex("00 0" + std::to_string(n % 8 + 1) + " 01 e807 00"))));
  }
  EXPECT_EQ(state().held_compacts.size(), kMaxHeldCompactFrames);
  EXPECT_EQ(router.counters.sides[side].side_transport_unknown_template_drops, 8u);
  // Bytes too: frames of 8 KiB of payload, at most 64 KiB held in all.
  const Bytes big = frame(2, [] {
    Bytes body = from_hex("00 09 8040 e807");
    body.resize(body.size() + 8192, 0x5A);
    return body;
  }());
  for (int n = 0; n < 10; ++n) EXPECT_FALSE(*read(big));
  EXPECT_LE(state().held_compact_bytes, kMaxHeldCompactBytes);
  EXPECT_EQ(state().held_compact_bytes,
            state().held_compacts.size() * (big.size() - 8 + kHeldCompactOverheadBytes));
  // A frame larger than all of it never waits.
  const std::uint64_t drops = router.counters.sides[side].side_transport_unknown_template_drops;
  Bytes huge_body = from_hex("00 09 80c004 e807");
  huge_body.resize(huge_body.size() + 70000, 1);
  EXPECT_FALSE(*read(frame(2, huge_body)));
  EXPECT_EQ(router.counters.sides[side].side_transport_unknown_template_drops, drops + 1);
}

TEST_F(ReaderFixture, FullFrameWhosePacketDoesNotSplitStillYieldsIt) {
  // Type 4000 is not registered and the packet has no contract: nothing is learnt.
  const Bytes unknown = with_crc(from_hex("00 01 a01f 00 e807 2a"));
  Bytes body{0x03};
  body.insert(body.end(), unknown.begin(), unknown.end());
  EXPECT_EQ(bytes_of(*read(frame(1, body))), unknown);
  EXPECT_TRUE(state().rx_templates.empty());
  auto compact = read(frame(2, from_hex("0003 00 e807")));
  ASSERT_TRUE(compact);
  EXPECT_FALSE(*compact);
}

// ---- a peer that started over ----------------------------------------------------------------

// A restarted peer numbers its templates from 1 again, under ids its previous life gave other
// streams. Packets of two plain types, 601 and 602, from source 0x2A; a Full frame carries one
// whole, a Compact frame (absolute timestamp) rebuilds one of the template held under its id.
Bytes plain_packet(std::uint32_t type, std::uint16_t ts, std::uint8_t payload) {
  return with_crc(Bytes{0x00, 0x01, static_cast<std::uint8_t>(0x80 | (type & 0x7F)),
                        static_cast<std::uint8_t>(type >> 7), 0x01,
                        static_cast<std::uint8_t>(0x80 | (ts & 0x7F)),
                        static_cast<std::uint8_t>(ts >> 7), 0x2A, payload});
}
Bytes full_of(std::uint8_t id, const Bytes& packet) {
  Bytes body{id};
  body.insert(body.end(), packet.begin(), packet.end());
  return frame(1, body);
}
Bytes compact_of(std::uint8_t id, std::uint16_t ts, std::uint8_t payload,
                 std::uint8_t flags = 0x00) {
  return frame(2, Bytes{flags, id, 0x01, static_cast<std::uint8_t>(0x80 | (ts & 0x7F)),
                        static_cast<std::uint8_t>(ts >> 7), payload});
}

// What a side gives for frames of a peer's two lives, in order: every packet (a frame's own and
// those released with it), the Compact frames dropped and counted, and those still waiting. No
// frame of one life is read with a template of the other, and no call fails.
struct LifeCase {
  const char* name;
  std::vector<Bytes> frames;
  std::vector<Bytes> packets;
  std::uint64_t dropped;
  std::size_t waiting;
};

TEST_F(ReaderFixture, FramesOfAPeersOldLifeAreNeverReadWithItsNewTemplates) {
  register_test_type(kPlainType, 30);
  register_test_type(602, 30);
  const Bytes a1 = plain_packet(601, 1000, 1), b1 = plain_packet(602, 1000, 1);
  const Bytes a5 = plain_packet(601, 5000, 5), b5 = plain_packet(602, 5000, 5);
  const LifeCase cases[] = {
      // Old life: 1 = type 601, and a Compact frame of 2 (its Full frame lost) waits. The new
      // life teaches type 602 under 1, which shows it, then 601 under 2: the frame that waited
      // is not rebuilt as a 601 packet.
      {"a waiting frame, then other parts under a held id",
       {full_of(1, a1), compact_of(2, 1001, 7), full_of(1, b5), full_of(2, a5)},
       {a1, b5, a5},
       1,
       0},
      // Old life: 3 = type 601, and a Compact frame of 1 waits. The new life teaches 601 under
      // 1, a lower id than its parts had: a writer never does that in one life.
      {"a waiting frame, then held parts under a lower id",
       {full_of(3, a1), compact_of(1, 1001, 7), full_of(1, a5)},
       {a1, a5},
       1,
       0},
      // Two frames wait for 2; the second does not rebuild with the template taught (other
      // flags): they are of another life than it, the first as much as the second.
      {"waiting frames the taught template does not all rebuild",
       {compact_of(2, 1001, 7), compact_of(2, 1002, 8, 0x02), full_of(2, a5)},
       {a5},
       2,
       0},
      // A Compact frame whose flags are not its stored template's was written against a template
      // of another life: dropped and counted, not an error, and the side forgets the old life, so
      // that the next frame of id 2 waits rather than being read as a 602 packet.
      {"a frame the stored template does not rebuild",
       {full_of(1, a1), full_of(2, b1), compact_of(1, 5001, 7, 0x02), compact_of(2, 5002, 8)},
       {a1, b1},
       1,
       1},
      // Within one life a refresh under the same id, a stream under a new (higher) id and a
      // Compact frame that overtook its Full frame change nothing of that.
      {"one life",
       {full_of(1, a1), compact_of(2, 1001, 7), full_of(2, b1), full_of(1, a1), full_of(3, a5),
        compact_of(3, 5001, 9)},
       {a1, b1, plain_packet(602, 1001, 7), a1, a5, plain_packet(601, 5001, 9)},
       0,
       0},
  };
  for (const LifeCase& c : cases) {
    SCOPED_TRACE(c.name);
    side = add_framed_side(router, settings);
    std::vector<Bytes> packets;
    for (const Bytes& input : c.frames) {
      auto out = read(input);
      ASSERT_TRUE(out) << out.error().debug_text();
      if (*out) packets.push_back(***out);
      for (const SharedBytes& packet : released) packets.push_back(*packet);
    }
    EXPECT_EQ(packets, c.packets);
    EXPECT_EQ(router.counters.sides[side].side_transport_unknown_template_drops, c.dropped);
    EXPECT_EQ(state().held_compacts.size(), c.waiting);
  }
}

// The node learns otherwise that the peer started over: its hop-by-hop numbering began again (a
// different frame under a number the stream took already). The side forgets the peer's templates
// and the Compact frames waiting for one (counted).
TEST_F(ReaderFixture, APeerWhoseHopByHopNumberingStartsAgainLeavesNoTemplates) {
  register_test_type(kPlainType, 30);
  ASSERT_TRUE(read(full_of(1, plain_packet(601, 1000, 1))));
  ASSERT_FALSE(*read(compact_of(2, 1001, 7)));
  auto receive = [&](std::uint32_t seq, std::vector<std::uint8_t> payload) {
    const Packet packet = testing::make_test_packet(kReliableType, std::move(payload));
    auto bytes = pack_packet_wire(packet, ReliableHeader{seq, 0, 0}, packet.shape_override(),
                                  packet.sender_hashes(), std::nullopt);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(reliable_receive(router, side, *bytes, read_checked_packet(**bytes),
                                 ReliableMode::Ordered));
  };
  receive(1, {1});
  receive(2, {2});
  EXPECT_EQ(state().rx_templates.size(), 1u);
  const std::uint64_t lives = state().peer_lives;
  receive(1, {3, 3});  // another frame numbered 1: the sender's next life
  EXPECT_TRUE(state().rx_templates.empty());
  EXPECT_TRUE(state().rx_timestamp_contexts.empty());
  EXPECT_TRUE(state().held_compacts.empty());
  EXPECT_EQ(router.tables.side_reassembly_items, 0u);
  EXPECT_EQ(router.counters.sides[side].side_transport_unknown_template_drops, 1u);
  EXPECT_EQ(state().peer_lives, lives + 1);
}

// A node's address packets tell its birth: another birth under a name heard on the side is a node
// started again behind it, whose side numbers its templates from 1 anew. The side forgets the
// templates it holds of its peer and the Compact frames waiting for one (counted), so that a
// Compact frame of the new life whose Full frame was lost is never read with the old life's
// template under its id. The first birth heard, or the same one again, changes nothing; a birth
// from a clock that began again at 0 is smaller, and counts as much as a larger one.
TEST_F(ReaderFixture, AnAddressPacketOfAnotherBirthLeavesNoTemplates) {
  register_test_type(kPlainType, 30);
  struct Case {
    const char* name;
    std::vector<std::uint64_t> births;  // of the address packets heard, in order
    bool forgotten;
  };
  const Case cases[] = {
      {"the first address packet", {5000}, false},
      {"the same birth again", {5000, 5000}, false},
      {"a later birth", {5000, 9000}, true},
      {"an earlier birth (a clock begun again at 0)", {5000, 20}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    side = add_framed_side(router, settings);
    std::vector<std::uint64_t> births = c.births;
    const std::uint64_t last = births.back();
    births.pop_back();
    AddressRecord record;
    record.current_address = 7;
    record.hostname = "board";
    for (std::uint64_t birth : births) {
      record.birth_ms = birth;
      record_address_facts(router, side, "board", "board", record, 1000, true);
    }
    ASSERT_TRUE(read(full_of(1, plain_packet(601, 1000, 1))));
    ASSERT_FALSE(*read(compact_of(2, 1001, 7)));
    const std::uint64_t lives = state().peer_lives;
    record.birth_ms = last;
    record_address_facts(router, side, "board", "board", record, 1100, true);
    EXPECT_EQ(state().rx_templates.empty(), c.forgotten);
    EXPECT_EQ(state().held_compacts.empty(), c.forgotten);
    EXPECT_EQ(router.counters.sides[side].side_transport_unknown_template_drops,
              c.forgotten ? 1u : 0u);
    EXPECT_EQ(state().peer_lives, lives + (c.forgotten ? 1 : 0));
    // The new life's Compact frame under id 1 is not read with the old life's type 601.
    if (c.forgotten) {
      EXPECT_FALSE(*read(compact_of(1, 1200, 9)));
    }
  }
}

// ---- the receive template table -----------------------------------------------------------------

SideTemplate made_template(std::uint64_t signature, std::uint8_t part) {
  SideTemplate t;
  t.header = make_shared_bytes(Bytes{0x01, part, 0x2A});
  t.prefix_len = 2;
  t.signature = signature;
  return t;
}

TEST(SideTemplateTableTest, EvictsSmallestSignatureThenSmallestId) {
  SideTransportState state;
  EXPECT_FALSE(store_rx_template(state, 1, made_template(50, 1), 2, 10));
  EXPECT_FALSE(store_rx_template(state, 2, made_template(20, 2), 2, 20));
  EXPECT_TRUE(store_rx_template(state, 3, made_template(70, 3), 2, 30));
  EXPECT_FALSE(state.rx_templates.contains(2));
  EXPECT_FALSE(state.rx_timestamp_contexts.contains(2));
  EXPECT_FALSE(find_side_template(state.rx_templates, 2));
  ASSERT_TRUE(find_side_template(state.rx_templates, 3));

  // Teaching a stored id again evicts nothing, even with the table full.
  EXPECT_FALSE(store_rx_template(state, 1, made_template(50, 1), 2, 35));
  EXPECT_EQ(state.rx_timestamp_contexts.at(1), 35u);
  EXPECT_EQ(state.rx_template_order,
            (std::set<std::pair<std::uint64_t, std::uint32_t>>{{50, 1}, {70, 3}}));
  // Other parts under a stored id: a sender never teaches them in one life (its ids only go
  // up), so its next life is teaching from 1 again. Its previous life's templates all go: a
  // Compact frame of the new life is never read with one of them.
  EXPECT_FALSE(store_rx_template(state, 1, made_template(90, 4), 2, 40));
  EXPECT_EQ(state.rx_templates.at(1).signature, 90u);
  EXPECT_EQ(state.rx_timestamp_contexts.at(1), 40u);
  EXPECT_FALSE(find_side_template(state.rx_templates, 3));
  EXPECT_FALSE(state.rx_timestamp_contexts.contains(3));
  EXPECT_EQ(state.rx_template_order,
            (std::set<std::pair<std::uint64_t, std::uint32_t>>{{90, 1}}));

  // Equal signatures: the smaller id goes first.
  SideTransportState equal;
  store_rx_template(equal, 8, made_template(5, 8), 2, 0);
  store_rx_template(equal, 6, made_template(5, 6), 2, 0);
  EXPECT_TRUE(store_rx_template(equal, 9, made_template(7, 9), 2, 0));
  EXPECT_EQ(equal.rx_template_order,
            (std::set<std::pair<std::uint64_t, std::uint32_t>>{{5, 8}, {7, 9}}));

  // A limit of 0 keeps nothing.
  SideTransportState none;
  EXPECT_FALSE(store_rx_template(none, 1, made_template(1, 1), 0, 0));
  EXPECT_TRUE(none.rx_templates.empty());
}

TEST(SideTemplateTableTest, ANewFullFrameOfAStreamReplacesItsEarlierIds) {
  SideTransportState state;
  store_rx_template(state, 1, made_template(50, 1), 4, 10);
  store_rx_template(state, 2, made_template(60, 2), 4, 10);
  // Id 3 carries the parts of id 1: the same stream refreshed.
  EXPECT_FALSE(store_rx_template(state, 3, made_template(50, 1), 4, 20));
  EXPECT_FALSE(state.rx_templates.contains(1));
  EXPECT_FALSE(state.rx_timestamp_contexts.contains(1));
  EXPECT_EQ(state.rx_templates.size(), 2u);
  // Same signature, other parts: kept.
  store_rx_template(state, 4, made_template(50, 9), 4, 20);
  EXPECT_TRUE(state.rx_templates.contains(3));
}

// ---- chunk reassembly
// ----------------------------------------------------------------------------

TEST_F(ReaderFixture, ChunksCompleteInAnyOrderAndRepeatsChangeNothing) {
  // Count 1 completes at once.
  EXPECT_EQ(bytes_of(*read(chunk(1, 0, 1, {1, 2, 3}))), (Bytes{1, 2, 3}));
  // Exactly 16 bytes: a chunk with no data.
  EXPECT_EQ(chunk(2, 1, 3, {}).size(), 16u);
  EXPECT_FALSE(*read(chunk(2, 1, 3, {})));
  EXPECT_FALSE(*read(chunk(2, 2, 3, {7, 8})));
  EXPECT_FALSE(*read(chunk(2, 2, 3, {9, 9})));  // a repeat: the first copy is kept
  EXPECT_EQ(state().chunk_assemblies.at(2).pieces.size(), 2u);
  EXPECT_EQ(bytes_of(*read(chunk(2, 0, 3, {5, 6}))), (Bytes{5, 6, 7, 8}));
  EXPECT_TRUE(state().chunk_assemblies.empty());
  EXPECT_EQ(state().chunk_bytes, 0u);
}

// What sides hold of unfinished frames is charged to the node's shared queue budget and shown
// in its memory layout, on both node kinds.
template <class Kind>
void expect_reassembly_charged() {
  // Room for about 6000 bytes besides the schema and the recent-id ring.
  const std::uint64_t budget = SchemaRegistry::global().memory_bytes() + 1024 + 6000;
  NodeState<Kind> node{MemoryConfig{budget, 128, 128, 3.2}};
  const std::uint64_t side = add_framed_side(node, SideTransportConfig::small_packets(0));
  const std::uint64_t shared_before = shared_queue_bytes_used(node.tables);
  auto figures = [&] { return gather_memory_layout(node).side_reassembly; };
  auto open = [&](const Bytes& frame) { return open_side_frame(node, side, frame, 0); };

  // Two pieces of a transfer of three, and a Compact frame waiting for its template.
  ASSERT_TRUE(open(chunk(1, 0, 3, Bytes(1000, 1))));
  ASSERT_TRUE(open(chunk(1, 1, 3, Bytes(1000, 2))));
  const Bytes waiting = frame(2, from_hex("0009 01 e807 00"));
  ASSERT_TRUE(open(waiting));
  const std::uint64_t held = 2 * (1000 + kChunkPieceOverheadBytes) + (waiting.size() - 8 + 16);
  EXPECT_EQ(figures(), (BudgetFigures{held, budget, 2}));
  EXPECT_EQ(shared_queue_bytes_used(node.tables), shared_before + held);
  // The transfer completes: its bytes go.
  auto done = open(chunk(1, 2, 3, {}));
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->packet);
  EXPECT_EQ(figures(), (BudgetFigures{waiting.size() - 8 + 16, budget, 1}));

  // A transfer the budget has no room for is refused with the budget's error and dropped.
  ASSERT_TRUE(open(chunk(2, 0, 9, Bytes(4000, 3))));
  EXPECT_EQ(open(chunk(2, 1, 9, Bytes(4000, 4))).error(),
            CoreError::packet_too_large("Item exceeds maximum shared queue budget"));
  EXPECT_TRUE(node.link.side_transport.at(side).chunk_assemblies.empty());
  EXPECT_EQ(figures().len, 1u);

  // Removing the side lets go of all it held.
  ASSERT_TRUE(remove_node_side(node, side, 0));
  EXPECT_EQ(figures(), (BudgetFigures{0, budget, 0}));
  EXPECT_EQ(shared_queue_bytes_used(node.tables), shared_before);
}

TEST(SideFrameTest, ReassemblyIsChargedToTheSharedBudgetAndShown) {
  expect_reassembly_charged<RouterKind>();
  expect_reassembly_charged<RelayKind>();
}

// Frames that complete no packet are let go once they waited longer than the bound, when the
// node looks (its processing calls) as when a frame comes in on their side; a held Compact frame
// let go is counted as dropped. A clock that went back restarts their wait from its reading.
TEST_F(ReaderFixture, PartialFramesAreLetGoAfterTheBound) {
  const Bytes waiting = frame(2, from_hex("0009 01 e807 00"));  // template 9, never taught
  auto drops = [&] { return router.counters.sides[side].side_transport_unknown_template_drops; };
  auto held = [&] { return router.tables.side_reassembly_items; };
  now_ms = 1000;
  ASSERT_FALSE(*read(chunk(1, 0, 2, {1})));
  ASSERT_FALSE(*read(waiting));
  now_ms = 1000 + kPartialFrameMaxIdleMs;
  ASSERT_FALSE(*read(chunk(2, 0, 2, {1})));  // exactly the bound: nothing goes yet
  expire_partial_frames(router, now_ms);
  EXPECT_EQ(held(), 3u);

  expire_partial_frames(router, now_ms + 1);
  EXPECT_EQ(state().chunk_assemblies.size(), 1u);
  EXPECT_TRUE(state().chunk_assemblies.contains(2));
  EXPECT_TRUE(state().held_compacts.empty());
  EXPECT_EQ(drops(), 1u);
  EXPECT_EQ(held(), 1u);

  // The clock went back to 500: transfer 2 waits from there.
  expire_partial_frames(router, 500);
  expire_partial_frames(router, 500 + kPartialFrameMaxIdleMs);
  EXPECT_EQ(held(), 1u);
  expire_partial_frames(router, 501 + kPartialFrameMaxIdleMs);
  EXPECT_EQ(held(), 0u);
  EXPECT_EQ(router.tables.side_reassembly_bytes, 0u);
  EXPECT_EQ(state().chunk_bytes + state().held_compact_bytes, 0u);
}

// Partial frames take only the room the shared budget has free: one that finds none is refused
// and evicts nothing. When the node's own work needs room, they give it back first, the oldest
// first, before any queued packet or topology entry goes; the topology trim does the same.
template <class Kind>
void expect_partial_frames_give_way() {
  const std::uint64_t budget = SchemaRegistry::global().memory_bytes() + 1024 + 6000;
  NodeState<Kind> node{MemoryConfig{budget, 128, 128, 3.2}};
  const std::uint64_t side = add_framed_side(node, SideTransportConfig::small_packets(0));
  record_announcer(node.tables.topology, side, "neighbour", 0,
                   [](TopologyAnnouncer&) { return true; });
  auto push_own = [&](std::size_t bytes) {
    PacketForm form(make_shared_bytes(Bytes(bytes, 7)));
    if constexpr (Kind::kHasReplayQueue) {
      return push_tx(node.tables, RelayTxItem{std::nullopt, side, std::move(form), 10});
    } else {
      return push_tx(node.tables, TxRecord{{TxItem::Routed{std::move(form)}}, false, 10});
    }
  };
  auto open = [&](std::uint32_t transfer) {
    return open_side_frame(node, side, chunk(transfer, 0, 2, Bytes(1000, 1)), transfer);
  };
  ASSERT_TRUE(push_own(1000));

  std::uint32_t transfer = 1;
  while (open(transfer)) ++transfer;
  EXPECT_GE(transfer, 4u);
  EXPECT_EQ(open(transfer).error(),
            CoreError::packet_too_large("Item exceeds maximum shared queue budget"));
  const auto& framing = node.link.side_transport.at(side);
  EXPECT_EQ(framing.chunk_assemblies.size(), transfer - 1);
  EXPECT_EQ(node.tables.tx_queue.length(), 1u);
  EXPECT_EQ(node.tables.topology.size(), 1u);

  // Own work takes its room from the oldest transfer.
  ASSERT_TRUE(push_own(1500));
  EXPECT_EQ(node.tables.tx_queue.length(), 2u);
  EXPECT_EQ(node.tables.tx_queue.evictions(), 0u);
  EXPECT_EQ(node.tables.topology.size(), 1u);
  EXPECT_FALSE(framing.chunk_assemblies.contains(1));
  EXPECT_TRUE(framing.chunk_assemblies.contains(transfer - 1));
  EXPECT_LE(shared_queue_bytes_used(node.tables), budget);

  // The topology grows past the budget: the trim lets go of partial frames, not of the entry.
  record_announcer(node.tables.topology, side, std::string(1500, 'n'), 1,
                   [](TopologyAnnouncer&) { return true; });
  enforce_shared_queue_budget(node.tables);
  EXPECT_EQ(node.tables.topology.size(), 1u);
  EXPECT_EQ(node.tables.topology.at(side).announcers.size(), 2u);
  EXPECT_EQ(node.tables.tx_queue.length(), 2u);
  EXPECT_LE(shared_queue_bytes_used(node.tables), budget);

  // Delivered identities to remember take their room from them too, not from each other.
  while (open(transfer)) ++transfer;
  const std::uint64_t held_before = node.tables.side_reassembly_bytes;
  ASSERT_GT(held_before, 0u);
  // (60 identities of 12 bytes: more than the free room, less than the partial frames hold; the
  // topology's long name is charged whole, which leaves less room than that name once took.)
  constexpr std::uint64_t kIds = 60;
  for (std::uint64_t id = 1; id <= kIds; ++id) {
    EXPECT_EQ(check_and_remember_delivery(node.tables, id), DeliveryFilter::New);
  }
  for (std::uint64_t id = 1; id <= kIds; ++id) {
    EXPECT_TRUE(node.tables.delivered_ids.contains(id));
  }
  EXPECT_EQ(node.tables.delivered_ids_forgotten, 0u);
  EXPECT_LT(node.tables.side_reassembly_bytes, held_before);
  EXPECT_EQ(node.tables.topology.at(side).announcers.size(), 2u);
  EXPECT_EQ(node.tables.side_reassembly_bytes, framing.chunk_bytes);
}

TEST(SideFrameTest, PartialFramesTakeOnlyFreeRoomAndGiveWayFirst) {
  expect_partial_frames_give_way<RouterKind>();
  expect_partial_frames_give_way<RelayKind>();
}

TEST_F(ReaderFixture, CountMismatchDiscardsTheTransfer) {
  EXPECT_FALSE(*read(chunk(4, 0, 3, {1})));
  EXPECT_EQ(read(chunk(4, 1, 2, {2})).error(), CoreError::unpack("side chunk total mismatch"));
  EXPECT_TRUE(state().chunk_assemblies.empty());
  // A later chunk of that transfer id starts a new assembly.
  EXPECT_FALSE(*read(chunk(4, 1, 2, {2})));
  EXPECT_EQ(bytes_of(*read(chunk(4, 0, 2, {1}))), (Bytes{1, 2}));
}

TEST_F(ReaderFixture, TransfersAndSidesDoNotMix) {
  const std::uint64_t other = add_framed_side(router, settings);
  EXPECT_FALSE(*read(chunk(1, 0, 2, {1})));
  EXPECT_FALSE(*read(chunk(2, 1, 2, {4})));
  EXPECT_FALSE(open_side_frame(router, other, chunk(1, 1, 2, {9}), 0)->packet);
  EXPECT_EQ(bytes_of(*read(chunk(2, 0, 2, {3}))), (Bytes{3, 4}));
  EXPECT_EQ(bytes_of(*read(chunk(1, 1, 2, {2}))), (Bytes{1, 2}));
  EXPECT_EQ(router.link.side_transport.at(other).chunk_assemblies.at(1).pieces.size(), 1u);
}

TEST_F(ReaderFixture, CompletedSetIsReadAgainAsAFrame) {
  // The set holds a Full frame: its packet comes out and its template is learnt.
  Bytes body{0x07};
  body.insert(body.end(), kHandPacket.begin(), kHandPacket.end());
  const Bytes full = frame(1, body);
  const Bytes first(full.begin(), full.begin() + 10);
  const Bytes rest(full.begin() + 10, full.end());
  EXPECT_FALSE(*read(chunk(9, 0, 2, first)));
  EXPECT_EQ(bytes_of(*read(chunk(9, 1, 2, rest))), kHandPacket);
  EXPECT_TRUE(state().rx_templates.contains(7));

  // Chunk frames nested four deep are read; a fifth level is refused.
  Bytes nested = kHandPacket;
  for (int level = 0; level < 4; ++level) nested = chunk(20 + level, 0, 1, nested);
  EXPECT_EQ(bytes_of(*read(nested)), kHandPacket);
  EXPECT_EQ(read(chunk(30, 0, 1, nested)).error(),
            CoreError::unpack("side chunk nesting too deep"));
}

TEST_F(ReaderFixture, ChunkOnASideWithoutFramingStateIsABadArgument) {
  router.link.side_transport.erase(side);
  EXPECT_EQ(read(chunk(1, 0, 2, {1})).error(), CoreError::bad_arg());
}

TEST_F(ReaderFixture, OpenTransfersAreBoundedOldestFirst) {
  for (std::uint32_t t = 1; t <= kMaxChunkAssembliesPerSide; ++t) {
    now_ms = t;
    ASSERT_FALSE(*read(chunk(t, 0, 3, {1})));
  }
  // Transfer 1 is advanced last: transfer 2 is now the oldest and goes for a ninth.
  now_ms = 100;
  ASSERT_FALSE(*read(chunk(1, 1, 3, {2})));
  ASSERT_FALSE(*read(chunk(50, 0, 2, {1})));
  EXPECT_EQ(state().chunk_assemblies.size(), kMaxChunkAssembliesPerSide);
  EXPECT_FALSE(state().chunk_assemblies.contains(2));
  EXPECT_EQ(bytes_of(*read(chunk(1, 2, 3, {3}))), (Bytes{1, 2, 3}));

  // A transfer idle for longer than the limit is given up when the next chunk arrives.
  now_ms = 100 + kPartialFrameMaxIdleMs;
  ASSERT_FALSE(*read(chunk(60, 0, 2, {1})));
  EXPECT_TRUE(state().chunk_assemblies.contains(50));
  now_ms += 1;
  ASSERT_FALSE(*read(chunk(61, 0, 2, {1})));
  EXPECT_FALSE(state().chunk_assemblies.contains(50));
  EXPECT_TRUE(state().chunk_assemblies.contains(60));
}

TEST_F(ReaderFixture, HeldBytesAreBoundedPerSide) {
  const Bytes mib(1024 * 1024, 0x5A);
  const std::uint64_t limit_pieces =
      kMaxChunkBytesPerSide / (mib.size() + kChunkPieceOverheadBytes);
  // One transfer alone may not pass the limit.
  for (std::uint16_t i = 0; i < limit_pieces; ++i) ASSERT_FALSE(*read(chunk(1, i, 100, mib)));
  EXPECT_EQ(read(chunk(1, static_cast<std::uint16_t>(limit_pieces), 100, mib)).error(),
            CoreError::unpack("side chunk transfer too large"));
  EXPECT_EQ(state().chunk_bytes, 0u);

  // Two transfers together: the older one goes to make room.
  for (std::uint16_t i = 0; i < 10; ++i) ASSERT_FALSE(*read(chunk(2, i, 100, mib)));
  now_ms = 1;
  for (std::uint16_t i = 0; i < limit_pieces - 9; ++i) ASSERT_FALSE(*read(chunk(3, i, 100, mib)));
  EXPECT_FALSE(state().chunk_assemblies.contains(2));
  EXPECT_EQ(state().chunk_assemblies.at(3).pieces.size(), limit_pieces - 9);
  EXPECT_EQ(state().chunk_bytes, state().chunk_assemblies.at(3).bytes);
  EXPECT_LE(state().chunk_bytes, kMaxChunkBytesPerSide);
}

TEST(SideFrameTest, ASideAddedAgainStartsWithEmptyFramingState) {
  RouterNodeState router{MemoryConfig{}};
  const SideTransportConfig settings = SideTransportConfig::small_packets(0);
  const std::uint64_t side = add_framed_side(router, settings);
  SideTransportState& old = router.link.side_transport.at(side);
  old.rx_templates.emplace(1, made_template(1, 1));
  old.chunk_assemblies[3].total = 2;
  old.tx_template_ids[9] = 1;
  ASSERT_TRUE(remove_node_side(router, side, 0));
  EXPECT_FALSE(router.link.side_transport.contains(side));
  ASSERT_EQ(add_framed_side(router, settings), side);
  const SideTransportState& fresh = router.link.side_transport.at(side);
  EXPECT_TRUE(fresh.rx_templates.empty());
  EXPECT_TRUE(fresh.chunk_assemblies.empty());
  EXPECT_TRUE(fresh.tx_template_ids.empty());
  EXPECT_EQ(fresh.generation, router.sides.find(side)->generation);
}

}  // namespace
}  // namespace vrelmox
