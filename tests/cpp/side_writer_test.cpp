// Header templates and the side frame writer over bare node tables: the template split and its
// signature, the refresh cycle of both node kinds, the timestamp form, eviction, chunking and
// its limits, the side transport counters, and the rules that keep a Compact frame from ever
// being rebuilt wrong or lost beyond itself (a stream keeps its template id and Compact frames
// carry their timestamp whole, so lost, repeated and reordered frames, refreshes included, cost
// only themselves; a Compact frame that overtook its template's Full frame waits for it; a frame
// that was not transmitted changes nothing; a packet a Compact frame would not rebuild exactly
// travels whole).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "config/registry.hpp"
#include "link/frame_io.hpp"
#include "link/receive_steps.hpp"
#include "link/side_frame.hpp"
#include "link/side_template.hpp"
#include "support/crypto_helpers.hpp"
#include "support/framed_link.hpp"
#include "support/result_printers.hpp"
#include "support/router_support.hpp"
#include "wire_format/crc32.hpp"
#include "wire_format/leb128.hpp"

namespace vrelmox {
namespace {

using testing::Bytes;
using testing::frame_kind;
using testing::FramedLink;
using testing::from_hex;
using testing::kTestEndpoint;
using testing::pack_fields;
using testing::PacketFields;
using testing::register_test_type;

constexpr std::uint32_t kPlain = 610;
constexpr std::uint32_t kReliable = 611;
constexpr std::uint32_t kOther = 612;
constexpr std::uint32_t kSecondEndpoint = 61;

constexpr std::uint8_t kFull = 1, kCompact = 2, kChunk = 3, kDelta = 4, kOmitted = 5;

void register_types() {
  register_test_type(kPlain, 30);
  register_test_type(kReliable, 30, ReliableMode::Ordered);
  register_test_type(kOther, 30);
  SchemaRegistry& registry = SchemaRegistry::global();
  if (!registry.endpoint_exists(kSecondEndpoint)) {
    ASSERT_TRUE(registry.register_endpoint(kSecondEndpoint, "FRAME_TEST_SECOND", "", false));
  }
}

PacketFields plain(std::uint64_t timestamp, Bytes payload = {1, 2, 3}) {
  PacketFields fields;
  fields.type = kPlain;
  fields.endpoints = {kTestEndpoint};
  fields.timestamp = timestamp;
  fields.payload = std::move(payload);
  return fields;
}

Bytes with_crc(Bytes bytes) {
  const std::uint32_t crc = crc32_slice16(0, bytes);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  return bytes;
}

SideTransportConfig profile(SideTransportProfile p, std::uint64_t max_frame = 0,
                            std::uint64_t templates = kDefaultMaxSideTransportTemplates) {
  return SideTransportConfig::for_profile(p, max_frame, 0, templates);
}

// The template id a Full or Compact frame names.
std::uint32_t template_id(const SharedBytes& frame) {
  const std::size_t at = frame_kind(frame) == kFull ? 4 : 5;
  WireCursor cursor(std::span<const std::uint8_t>(*frame).subspan(at));
  return static_cast<std::uint32_t>(read_uleb128(cursor).value());
}

struct SideWriterTest : ::testing::Test {
  void SetUp() override { register_types(); }
};

// ---- the split ----------------------------------------------------------------------------------

TEST_F(SideWriterTest, SplitReadsTheWritersFields) {
  PacketFields fields = plain(1000, {9, 8, 7, 6});
  fields.packet_id = 77;
  fields.reliable = std::nullopt;
  const SharedBytes packet = pack_fields(fields);
  auto split = decode_template_header(*packet);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->data_type, kPlain);
  EXPECT_EQ(split->timestamp, 1000u);
  EXPECT_EQ(split->packet_id, 77);
  EXPECT_EQ(split->payload_length, 4u);
  EXPECT_EQ(Bytes(split->payload.begin(), split->payload.end()), (Bytes{9, 8, 7, 6}));
  EXPECT_EQ(Bytes(split->prefix.begin(), split->prefix.end()), (Bytes{0x01, 0xE2, 0x04}));
  EXPECT_EQ(split->template_flags, (*packet)[0] & 0xF6);
  EXPECT_FALSE(split->reliable_present);
  EXPECT_TRUE(split->canonical);

  fields.type = kReliable;
  fields.reliable = ReliableHeader{300, 2, kReliableUnordered};
  auto reliable = decode_template_header(*pack_fields(fields));
  ASSERT_TRUE(reliable);
  EXPECT_TRUE(reliable->reliable_present);
  EXPECT_TRUE(reliable->reliable_compact);
  EXPECT_EQ(reliable->reliable_flags, kReliableUnordered);
  EXPECT_EQ(reliable->seq, 300u);
  EXPECT_EQ(reliable->ack, 2u);
  EXPECT_EQ(reliable->payload.size(), 4u);
}

TEST_F(SideWriterTest, SignatureFollowsTheTemplatePartsOnly) {
  PacketFields base = plain(1000, {1, 2, 3, 4});
  base.type = kReliable;
  base.packet_id = 5;
  base.reliable = ReliableHeader{1, 0, 0};
  auto signature = [](const PacketFields& fields) {
    return decode_template_header(*pack_fields(fields)).value().signature;
  };
  const std::uint64_t reference = signature(base);

  auto vary = [&](auto change) {
    PacketFields fields = base;
    change(fields);
    return signature(fields);
  };
  // Per-packet fields, the compression bit and the packet-id bit.
  EXPECT_EQ(vary([](PacketFields& s) { s.timestamp = 5; }), reference);
  EXPECT_EQ(vary([](PacketFields& s) { s.payload = Bytes(9, 1); }), reference);
  EXPECT_EQ(vary([](PacketFields& s) { s.packet_id = 0; }), reference);
  EXPECT_EQ(vary([](PacketFields& s) { s.packet_id = 60000; }), reference);
  EXPECT_EQ(vary([](PacketFields& s) { s.reliable = ReliableHeader{77, 3, 0}; }), reference);
  EXPECT_EQ(vary([](PacketFields& s) { s.payload = Bytes(400, 7); }), reference);  // compressed
  // Template parts.
  EXPECT_NE(vary([](PacketFields& s) {
              s.endpoints = {kTestEndpoint, kSecondEndpoint};
            }),
            reference);
  EXPECT_NE(vary([](PacketFields& s) { s.sender = "another-sender"; }), reference);
  EXPECT_NE(vary([](PacketFields& s) { s.hashes = {42}; }), reference);
  EXPECT_NE(vary([](PacketFields& s) { s.shape = WireShape::make_dynamic(ElementKind::Binary); }),
            reference);
  EXPECT_NE(vary([](PacketFields& s) {
              s.reliable = ReliableHeader{1, 0, kReliableUnordered};
            }),
            reference);
  // The full form of the header (a large seq and ack) sets another flag bit.
  EXPECT_NE(vary([](PacketFields& s) {
              s.reliable = ReliableHeader{0xFFFFFFFF, 0xFFFFFFFF, 0};
            }),
            reference);
  PacketFields other = plain(1000, {1, 2, 3, 4});
  other.packet_id = 5;
  EXPECT_NE(signature(other), reference);
  other.type = kOther;
  EXPECT_NE(signature(other), signature(plain(1000, {1, 2, 3, 4})));
}

TEST_F(SideWriterTest, SplitErrors) {
  const struct {
    Bytes packet;
    CoreError error;
  } cases[] = {
      {Bytes(7, 0), CoreError::unpack("short buffer")},
      {with_crc(from_hex("00 00 8927 00 00 00 01")), CoreError::unpack("bad data type")},
      {with_crc(from_hex("08 00 e204 00 00 808004 01")),
       CoreError::unpack("packet nonce too large")},
      {with_crc(from_hex("00 00 e204 00 00 8080808010")),
       CoreError::unpack("source address too large")},
      {with_crc(from_hex("20 01 e204 00 00 01 0102030405")), CoreError::unpack("short buffer")},
      {with_crc(from_hex("04 01 e204 00 00 01 05 0000")), CoreError::unpack("short buffer")},
      // A reliable type's full header needs nine bytes.
      {with_crc(from_hex("00 01 e304 00 00 01 000102")), CoreError::unpack("short buffer")},
      {with_crc(from_hex("00 01 e204 8080808080")), CoreError::unpack("short read")},
      // The packet decoder's own refusals pass through.
      {with_crc(from_hex("00 01 a01f 00 00 01 2a")), CoreError::invalid_type()},
      {with_crc(from_hex("04 01 e204 00 00 01 02 0230")), CoreError::unpack("wire shape class")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_template_header(c.packet).error(), c.error) << testing::to_hex(c.packet);
  }
}

// ---- framing and the refresh cycle --------------------------------------------------------------

TEST_F(SideWriterTest, PlainPackedSideSendsThePacketItselfAndCountsNothing) {
  FramedLink<> link(SideTransportConfig::plain());
  const SharedBytes packet = pack_fields(plain(1000));
  auto frames = link.write(packet);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ((*frames)[0], packet);  // the same shared buffer
  const SideCounters& counters = link.writer_counters();
  EXPECT_EQ(counters.side_transport_raw_bytes, 0u);
  EXPECT_EQ(counters.side_transport_full_frames, 0u);
  EXPECT_TRUE(link.writer_state().tx_template_ids.empty());
}

TEST_F(SideWriterTest, CanonicalSideWithAFrameLimitFramesLikeATemplateSide) {
  FramedLink<> link(profile(SideTransportProfile::Canonical, 100));
  PacketFields fields = plain(1000, Bytes(20, 3));
  const SharedBytes first = pack_fields(fields);
  ASSERT_LT(first->size(), 100u - 9);
  auto full = link.write(first);
  ASSERT_EQ(full->size(), 1u);
  EXPECT_EQ(frame_kind((*full)[0]), kFull);
  EXPECT_EQ(template_id((*full)[0]), 1u);
  EXPECT_EQ(***link.read((*full)[0]), *first);
  fields.timestamp = 1010;
  auto compact = link.write(pack_fields(fields));
  EXPECT_EQ(frame_kind((*compact)[0]), kCompact);
  // A 300-byte payload does not fit: chunks of at most 100 bytes.
  std::mt19937 rng(7);
  Bytes noise(300);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  fields.payload = noise;
  const SharedBytes large = pack_fields(fields);
  auto chunks = link.write(large);
  ASSERT_GT(chunks->size(), 1u);
  std::optional<SharedBytes> out;
  for (const SharedBytes& chunk : *chunks) {
    EXPECT_EQ(frame_kind(chunk), kChunk);
    EXPECT_LE(chunk->size(), 100u);
    out = *link.read(chunk);
  }
  ASSERT_TRUE(out);
  EXPECT_EQ(**out, *large);
}

template <class Kind>
void expect_refresh_cycle() {
  FramedLink<Kind, Kind> link(profile(SideTransportProfile::Template));
  std::vector<std::uint8_t> kinds;
  std::vector<std::uint32_t> ids;
  for (std::uint64_t n = 0; n < 20; ++n) {
    auto frames = link.write(pack_fields(plain(1000 + n)));
    ASSERT_TRUE(frames);
    kinds.push_back(frame_kind((*frames)[0]));
    ids.push_back(template_id((*frames)[0]));
  }
  // Full, eight Compact, Full, eight Compact, Full...; the stream keeps template id 1.
  const std::vector<std::uint8_t> cycle = {kFull,    kCompact, kCompact, kCompact, kCompact,
                                           kCompact, kCompact, kCompact, kCompact};
  for (std::size_t n = 0; n < 20; ++n) {
    EXPECT_EQ(kinds[n], cycle[n % 9]) << n;
    EXPECT_EQ(ids[n], 1u) << n;
  }
  EXPECT_EQ(link.writer_state().tx_template_ids.size(), 1u);
  EXPECT_EQ(link.writer_counters().side_transport_full_frames, 3u);
  EXPECT_EQ(link.writer_counters().side_transport_compact_frames, 17u);
}

TEST_F(SideWriterTest, BothNodeKindsRefreshAfterEightCompactFrames) {
  expect_refresh_cycle<RouterKind>();
  expect_refresh_cycle<RelayKind>();
}

// A slow stream: the first packet stamped more than kTemplateRefreshMaxMs after the template's
// last Full frame goes as a Full frame (a reader holds a Compact frame whose template it lost for
// kPartialFrameMaxIdleMs only); a stamp before that Full frame is no reason for one.
TEST_F(SideWriterTest, BothNodeKindsRefreshATemplateWhoseFullFrameIsOld) {
  constexpr std::uint64_t kMax = kTemplateRefreshMaxMs;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> stamps;
    std::vector<std::uint8_t> kinds;
  };
  const Case cases[] = {
      {"at the bound",
       {1000, 1000 + kMax, 1000 + kMax + 1, 1001 + 2 * kMax + 1},
       {kFull, kCompact, kFull, kFull}},
      {"every 600 ms",
       {0, 600, 1200, 1800, 2400, 3000},
       {kFull, kCompact, kFull, kCompact, kFull, kCompact}},
      {"every 3 s (a node's discovery packets)",
       {0, 3000, 6000, 9000},
       {kFull, kFull, kFull, kFull}},
      {"stamps going back",
       {50000, 1000, 2000, 50000 + kMax},
       {kFull, kCompact, kCompact, kCompact}},
  };
  auto run = [&]<class Kind>(Kind) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      FramedLink<Kind, Kind> link(profile(SideTransportProfile::Template));
      std::vector<std::uint8_t> kinds;
      for (std::uint64_t stamp : c.stamps) {
        auto frames = link.write(pack_fields(plain(stamp)));
        ASSERT_TRUE(frames);
        kinds.push_back(frame_kind((*frames)[0]));
        EXPECT_EQ(template_id((*frames)[0]), 1u);
        auto read = link.read((*frames)[0]);
        ASSERT_TRUE(read);
        EXPECT_TRUE(*read);
      }
      EXPECT_EQ(kinds, c.kinds);
    }
  };
  run(RouterKind{});
  run(RelayKind{});
}

// A side's first moments (kNewSideFullOnlyMs on the node's clock from its creation) send every
// packet whole, so that a peer still holding a template of the side's previous life under one of
// its ids gets nothing to read with it. A clock set back before the creation starts them again.
TEST_F(SideWriterTest, BothNodeKindsSendWholeThroughASidesFirstMoments) {
  constexpr std::uint64_t kFirst = kNewSideFullOnlyMs;
  struct Case {
    const char* name;
    std::uint64_t created_ms;
    std::vector<std::uint64_t> clock;  // the writer's clock at each packet (all stamped alike)
    std::vector<std::uint8_t> kinds;
  };
  const Case cases[] = {
      {"added at 0", 0, {0, 1000, kFirst - 1, kFirst, kFirst + 1},
       {kFull, kFull, kFull, kCompact, kCompact}},
      {"added at 10 s, the clock set back 5 s", 10000,
       {10000, 10000 + kFirst, 5000, 6000, 5000 + kFirst, 5001 + kFirst},
       {kFull, kCompact, kFull, kFull, kCompact, kCompact}},
  };
  auto run = [&]<class Kind>(Kind) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      FramedLink<Kind, Kind> link(profile(SideTransportProfile::Template));
      link.writer_state().created_ms = c.created_ms;
      std::vector<std::uint8_t> kinds;
      for (const std::uint64_t now : c.clock) {
        link.write_now_ms = now;
        auto frames = link.write(pack_fields(plain(1000)));
        ASSERT_TRUE(frames);
        kinds.push_back(frame_kind((*frames)[0]));
        EXPECT_EQ(template_id((*frames)[0]), 1u);
      }
      EXPECT_EQ(kinds, c.kinds);
    }
  };
  run(RouterKind{});
  run(RelayKind{});
}

// What the writing side has heard of its peer decides whether it relies on the Full frames it
// sent: one sent before it heard the peer at all may have gone to no one (the peer was not
// running yet), and a peer that teaches one of its template ids again with other parts started
// its side over and holds none of the templates it was taught. The next packet of the stream
// then goes whole, and the ones after it as Compact frames again. A side that never hears its
// peer (a link one way only) keeps the usual refresh cycle.
TEST_F(SideWriterTest, BothNodeKindsTeachATemplateAgainToAPeerThatWasNotThere) {
  // Frames of another node's side: a Full frame of one of its streams (template id 1), a
  // Compact frame of it, and the Full frame of a new side of that node whose first stream has
  // other parts (also template id 1).
  PacketFields other_stream = plain(3000);
  other_stream.sender = "framed-other";
  FramedLink<> peer(profile(SideTransportProfile::Template));
  const SharedBytes peer_full = (*peer.write(pack_fields(plain(2000))))[0];
  const SharedBytes peer_compact = (*peer.write(pack_fields(plain(2001))))[0];
  FramedLink<> restarted_peer(profile(SideTransportProfile::Template));
  const SharedBytes restarted_full = (*restarted_peer.write(pack_fields(other_stream)))[0];
  ASSERT_EQ(frame_kind(peer_full), kFull);
  ASSERT_EQ(frame_kind(peer_compact), kCompact);
  ASSERT_EQ(template_id(restarted_full), 1u);
  const SharedBytes unframed = pack_fields(plain(2002));

  struct Case {
    const char* name;
    std::vector<SharedBytes> heard_before;  // by the writing side before its first packet
    std::vector<SharedBytes> heard_after;   // after it
    std::vector<std::uint8_t> kinds;        // of its four packets
  };
  const Case cases[] = {
      {"nothing heard", {}, {}, {kFull, kCompact, kCompact, kCompact}},
      {"the peer heard before the Full frame", {peer_full}, {}, {kFull, kCompact, kCompact, kCompact}},
      {"the peer first heard after it", {}, {peer_full}, {kFull, kFull, kCompact, kCompact}},
      {"the peer first heard after it, sending unframed", {}, {unframed},
       {kFull, kFull, kCompact, kCompact}},
      {"the peer heard before and after it", {peer_full}, {peer_compact, peer_full},
       {kFull, kCompact, kCompact, kCompact}},
      {"the peer's side started over", {peer_full}, {restarted_full},
       {kFull, kFull, kCompact, kCompact}},
  };
  auto run = [&]<class Kind>(Kind) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      FramedLink<Kind, Kind> link(profile(SideTransportProfile::Template));
      // What the side's receive path does with each: a frame is opened, a packet that came
      // unframed is taken in by the receive core.
      auto hear = [&](const std::vector<SharedBytes>& frames) {
        for (const SharedBytes& frame : frames) {
          const std::span<const std::uint8_t> bytes(*frame);
          if (side_frame_kind_byte(bytes)) {
            ASSERT_TRUE(open_side_frame(link.writer, link.writer_side, bytes, 0));
          } else {
            ASSERT_TRUE(check_side_and_count_rx(link.writer, link.writer_side, 0, kPlain,
                                                bytes.size(), true));
          }
        }
      };
      hear(c.heard_before);
      std::vector<std::uint8_t> kinds;
      for (std::uint64_t n = 0; n < 4; ++n) {
        auto frames = link.write(pack_fields(plain(1000 + n)));
        ASSERT_TRUE(frames);
        kinds.push_back(frame_kind((*frames)[0]));
        EXPECT_EQ(template_id((*frames)[0]), 1u);
        if (n == 0) hear(c.heard_after);
      }
      EXPECT_EQ(kinds, c.kinds);
    }
  };
  run(RouterKind{});
  run(RelayKind{});
}

TEST_F(SideWriterTest, EveryProfileWritesTheTimestampWhole) {
  // Repeated, stepping, jumping and falling timestamps: a Compact frame always carries its
  // timestamp as it is (kind 2), which reads the same whatever frames the peer missed. The jump
  // (more than kTemplateRefreshMaxMs past the Full frame) announces the template again.
  const std::uint64_t timestamps[] = {1000, 1000, 1100, 1u << 20, 900, 120};
  const std::size_t full[] = {0, 3};
  for (const SideTransportProfile p :
       {SideTransportProfile::Template, SideTransportProfile::Ipv6Like,
        SideTransportProfile::Ipv4Like}) {
    SCOPED_TRACE(side_transport_profile_name(p));
    FramedLink<> link(profile(p));
    for (std::size_t n = 0; n < std::size(timestamps); ++n) {
      const SharedBytes packet = pack_fields(plain(timestamps[n], {static_cast<std::uint8_t>(n)}));
      auto frames = link.write(packet);
      const bool whole = std::ranges::find(full, n) != std::end(full);
      EXPECT_EQ(frame_kind((*frames)[0]), whole ? kFull : kCompact) << n;
      if (!whole) {
        // flags, template id, payload length, then the timestamp itself.
        const std::span<const std::uint8_t> frame(*(*frames)[0]);
        WireCursor cursor(frame.subspan(7));
        EXPECT_EQ(read_uleb128(cursor).value(), timestamps[n]) << n;
      }
      EXPECT_EQ(***link.read((*frames)[0]), *packet) << n;
    }
    EXPECT_EQ(link.writer_counters().side_transport_compact_delta_frames, 0u);
    EXPECT_EQ(link.writer_counters().side_transport_compact_omitted_timestamp_frames, 0u);
  }
}

TEST_F(SideWriterTest, CompactOverheadAndTargetMisses) {
  for (const auto& [target, misses] :
       std::vector<std::pair<std::uint64_t, std::uint64_t>>{{12, 1}, {13, 0}, {0, 0}}) {
    SideTransportConfig settings = profile(SideTransportProfile::Ipv4Like);
    settings.compact_header_target_bytes = target;
    FramedLink<> link(settings);
    ASSERT_TRUE(link.carry(pack_fields(plain(1000))));
    auto frames = link.write(pack_fields(plain(1000)));
    // 8 bytes of envelope; flags, id, length, timestamp (2 bytes), 3 payload bytes.
    ASSERT_EQ((*frames)[0]->size(), 16u);
    const SideCounters& c = link.writer_counters();
    EXPECT_EQ(c.side_transport_min_compact_overhead_bytes, 13u);
    EXPECT_EQ(c.side_transport_max_compact_overhead_bytes, 13u);
    EXPECT_EQ(c.side_transport_compact_target_misses, misses) << target;
    const std::uint64_t raw = 2 * pack_fields(plain(1000))->size();
    EXPECT_EQ(c.side_transport_raw_bytes, raw);
    EXPECT_EQ(c.side_transport_wire_bytes, 16u + raw / 2 + 9u);  // Full: 8 + id + packet
    EXPECT_EQ(c.side_transport_bytes_saved, raw / 2 - 16u);
  }
}

TEST_F(SideWriterTest, TemplateLimitEvictsTheSmallestSignature) {
  FramedLink<> link(profile(SideTransportProfile::Template, 0, 2));
  std::vector<PacketFields> streams;
  for (const char* sender : {"stream-1", "stream-2", "stream-3"}) {
    PacketFields fields = plain(1000);
    fields.sender = sender;
    streams.push_back(fields);
  }
  std::vector<std::uint64_t> signatures;
  for (const PacketFields& fields : streams) {
    signatures.push_back(decode_template_header(*pack_fields(fields)).value().signature);
    ASSERT_TRUE(link.carry(pack_fields(fields)));
  }
  const std::size_t evicted = signatures[0] < signatures[1] ? 0 : 1;
  EXPECT_EQ(link.writer_counters().side_transport_template_evictions, 1u);
  EXPECT_FALSE(link.writer_state().tx_template_ids.contains(signatures[evicted]));
  EXPECT_EQ(link.writer_state().tx_template_ids.size(), 2u);
  EXPECT_EQ(link.writer_state().tx_timestamp_contexts.size(), 2u);
  // The evicted stream starts over as new, under a new id.
  auto again = link.write(pack_fields(streams[evicted]));
  EXPECT_EQ(frame_kind((*again)[0]), kFull);
  EXPECT_EQ(template_id((*again)[0]), 4u);
  EXPECT_EQ(link.writer_counters().side_transport_template_evictions, 2u);
}

TEST_F(SideWriterTest, TemplateLimitZeroSendsEveryPacketWhole) {
  FramedLink<> link(profile(SideTransportProfile::Template, 0, 0));
  for (std::uint32_t n = 1; n <= 3; ++n) {
    const SharedBytes packet = pack_fields(plain(1000));
    auto frames = link.write(packet);
    EXPECT_EQ(frame_kind((*frames)[0]), kFull);
    EXPECT_EQ(template_id((*frames)[0]), n);
    EXPECT_EQ(***link.read((*frames)[0]), *packet);
  }
  EXPECT_TRUE(link.writer_state().tx_template_ids.empty());
  EXPECT_TRUE(link.reader_state().rx_templates.empty());
}

TEST_F(SideWriterTest, SmallPacketSidesByNodeKind) {
  // Without a frame limit a Router's side still uses templates; a Relay's sends packets whole.
  EXPECT_TRUE(small_packet_settings<RouterKind>(0).header_template_enabled);
  EXPECT_FALSE(small_packet_settings<RelayKind>(0).header_template_enabled);
  EXPECT_FALSE(side_frames_packets(small_packet_settings<RelayKind>(0)));
  for (const SideTransportConfig& s :
       {small_packet_settings<RouterKind>(64), small_packet_settings<RelayKind>(64)}) {
    EXPECT_TRUE(s.header_template_enabled);
    EXPECT_EQ(s.side_transport_profile, SideTransportProfile::Canonical);
    EXPECT_EQ(s.max_frame_bytes, 64u);
    EXPECT_EQ(s.compact_header_target_bytes, 0u);
    EXPECT_EQ(s.max_side_transport_templates, kDefaultMaxSideTransportTemplates);
    EXPECT_FALSE(s.timestamp_omission_enabled);
  }
}

// ---- chunking -----------------------------------------------------------------------------------

// A packet whose Full frame (8 bytes of envelope, 1 of template id) is `frame_len` bytes long.
SharedBytes packet_for_frame(std::size_t frame_len) {
  PacketFields fields = plain(1000, {});
  std::mt19937 rng(static_cast<unsigned>(frame_len));
  SharedBytes packet = pack_fields(fields);
  // The payload length field grows with the payload: settle on the size in a few steps.
  while (packet->size() + 9 != frame_len) {
    const std::size_t want = fields.payload.size() + frame_len - 9 - packet->size();
    fields.payload.resize(want);
    for (auto& b : fields.payload) b = static_cast<std::uint8_t>(rng());  // incompressible
    packet = pack_fields(fields);
  }
  return packet;
}

TEST_F(SideWriterTest, ChunksOfTheFrameLimit) {
  const SharedBytes packet = packet_for_frame(35);
  FramedLink<> tight(profile(SideTransportProfile::Template, 16));
  EXPECT_EQ(tight.write(packet).error(), CoreError::bad_arg());

  FramedLink<> link(profile(SideTransportProfile::Template, 17));
  link.writer_state().last_transfer_id = 0;  // numbered from 1 here (a side starts at random)
  auto frames = link.write(packet);
  ASSERT_EQ(frames->size(), 35u);
  std::optional<SharedBytes> out;
  for (std::size_t i = 0; i < 35; ++i) {
    const SharedBytes& chunk = (*frames)[i];
    ASSERT_EQ(chunk->size(), 17u);
    EXPECT_EQ(Bytes(chunk->begin() + 3, chunk->begin() + 12),
              (Bytes{3, 1, 0, 0, 0, static_cast<std::uint8_t>(i), 0, 35, 0}));
    out = *link.read(chunk);
    EXPECT_EQ(out.has_value(), i == 34);
  }
  EXPECT_EQ(**out, *packet);
  EXPECT_EQ(link.writer_counters().side_transport_chunk_frames, 35u);
  EXPECT_EQ(link.writer_counters().side_transport_wire_bytes, 35u * 17u);

  // Transfer ids count on, and wrap from the largest u32 to 1.
  EXPECT_EQ((*link.write(packet))[0]->at(4), 2);
  link.writer_state().last_transfer_id = 0xFFFFFFFF;
  auto wrapped = link.write(packet);
  EXPECT_EQ(Bytes((*wrapped)[0]->begin() + 4, (*wrapped)[0]->begin() + 8), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(link.writer_state().last_transfer_id, 1u);
}

// Each side starts its transfer ids at its own place: the transfers of a side made anew (its node
// restarted) do not take the ids of the old side's transfers that the peer may still hold.
TEST_F(SideWriterTest, EachSideStartsItsTransferIdsApart) {
  FramedLink<> first(profile(SideTransportProfile::Template, 17));
  FramedLink<> second(profile(SideTransportProfile::Template, 17));
  const SharedBytes packet = packet_for_frame(35);
  auto id_of = [](const auto& frames) {
    return Bytes(frames[0]->begin() + 4, frames[0]->begin() + 8);
  };
  const Bytes a = id_of(*first.write(packet));
  const Bytes b = id_of(*second.write(packet));
  EXPECT_NE(a, b);
  EXPECT_NE(a, (Bytes{1, 0, 0, 0}));
  EXPECT_NE(b, (Bytes{1, 0, 0, 0}));
}

TEST_F(SideWriterTest, AtMost65535Chunks) {
  FramedLink<> link(profile(SideTransportProfile::Template, 17));
  link.writer_state().last_transfer_id = 0;
  // Not transmitted: the next packet of the stream is a Full frame again.
  auto most = link.write(packet_for_frame(65535), /*transmitted=*/false);
  ASSERT_TRUE(most);
  EXPECT_EQ(most->size(), 65535u);
  EXPECT_EQ(Bytes((*most)[65534]->begin() + 8, (*most)[65534]->begin() + 12),
            (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
  const std::uint64_t frames_before = link.writer_counters().side_transport_full_frames;
  EXPECT_EQ(link.write(packet_for_frame(65536)).error(),
            CoreError::packet_too_large("too many chunks"));
  EXPECT_EQ(link.writer_state().last_transfer_id, 2u);  // the failed one used its id
  EXPECT_EQ(link.writer_counters().side_transport_full_frames, frames_before);
}

// ---- never rebuilt wrong ------------------------------------------------------------------------

TEST_F(SideWriterTest, LostCompactFramesShiftNoLaterTimestamp) {
  FramedLink<> link(profile(SideTransportProfile::Ipv4Like));
  std::uint64_t ts = 5000;
  for (int n = 0; n < 40; ++n) {
    ts += (n % 3 == 0) ? 0 : 7 * n;
    const SharedBytes packet = pack_fields(plain(ts, {static_cast<std::uint8_t>(n)}));
    auto frames = link.write(packet);
    if (n % 4 == 2 && frame_kind((*frames)[0]) != kFull) continue;  // lost on the way
    auto out = link.read((*frames)[0]);
    ASSERT_TRUE(out);
    ASSERT_TRUE(*out) << n;
    EXPECT_EQ(***out, *packet) << n;
  }
}

// One stream of `count` packets through a link of either reader kind, frame by frame: `deliver`
// arranges the frames (by packet number) in the order they reach the reader, leaving out lost
// ones. Every packet the reader gives back, released ones included, must be one that was sent,
// byte for byte; returns the numbers it gave back, in order.
template <class Reader>
std::vector<std::size_t> carry_arranged(std::size_t count,
                                        const std::function<std::vector<std::size_t>()>& deliver) {
  FramedLink<RouterKind, Reader> link(profile(SideTransportProfile::Ipv6Like));
  std::vector<SharedBytes> packets, frames;
  for (std::size_t n = 0; n < count; ++n) {
    packets.push_back(pack_fields(plain(1000 + 50 * n, {static_cast<std::uint8_t>(n)})));
    frames.push_back((*link.write(packets.back()))[0]);
  }
  std::vector<std::size_t> got;
  auto take = [&](const SharedBytes& packet) {
    const std::size_t n = (*packet)[packet->size() - 5];  // the one payload byte
    EXPECT_EQ(*packet, *packets.at(n));
    got.push_back(n);
  };
  for (std::size_t n : deliver()) {
    auto out = link.read(frames.at(n));
    EXPECT_TRUE(out) << n;
    if (out && *out) take(**out);
    for (const SharedBytes& released : link.released) take(released);
  }
  EXPECT_EQ(link.reader.counters.sides[link.reader_side].side_transport_unknown_template_drops, 0u);
  return got;
}

template <class Reader>
void expect_only_what_went_astray_is_lost() {
  using Numbers = std::vector<std::size_t>;
  auto all_but = [](std::size_t count, std::set<std::size_t> lost) {
    Numbers out;
    for (std::size_t n = 0; n < count; ++n) {
      if (!lost.contains(n)) out.push_back(n);
    }
    return out;
  };
  // The refresh (packet 9) lost: the Compact frames after it still read.
  EXPECT_EQ(carry_arranged<Reader>(27, [&] { return all_but(27, {9}); }), all_but(27, {9}));
  // The first Full frame lost: the Compact frames after it wait for the refresh.
  Numbers expected = {9, 1, 2, 3, 4, 5, 6, 7, 8};
  for (std::size_t n = 10; n < 27; ++n) expected.push_back(n);
  EXPECT_EQ(carry_arranged<Reader>(27, [&] { return all_but(27, {0}); }), expected);
  // Packet 8 delayed past the refresh, packets 1 and 2 ahead of the first Full frame.
  EXPECT_EQ(
      carry_arranged<Reader>(12, [] { return Numbers{1, 2, 0, 3, 4, 5, 6, 7, 9, 8, 10, 11}; }),
      (Numbers{0, 1, 2, 3, 4, 5, 6, 7, 9, 8, 10, 11}));
}

TEST_F(SideWriterTest, AStreamLosesOnlyTheFramesThatWentAstray) {
  expect_only_what_went_astray_is_lost<RouterKind>();
  expect_only_what_went_astray_is_lost<RelayKind>();
}

TEST_F(SideWriterTest, AnUntransmittedFullFrameIsSentAgain) {
  FramedLink<> link(profile(SideTransportProfile::Template));
  auto failed = link.write(pack_fields(plain(1000)), /*transmitted=*/false);
  EXPECT_EQ(frame_kind((*failed)[0]), kFull);
  EXPECT_TRUE(link.writer_state().tx_template_ids.empty());
  auto again = link.write(pack_fields(plain(1001)));
  EXPECT_EQ(frame_kind((*again)[0]), kFull);
  EXPECT_EQ(template_id((*again)[0]), 2u);
  EXPECT_EQ(link.writer_state().tx_timestamp_contexts.at(2), 1001u);

  // A refresh that fails leaves the template due for one.
  for (int n = 0; n < 8; ++n) ASSERT_TRUE(link.write(pack_fields(plain(1002))));
  EXPECT_EQ(frame_kind((*link.write(pack_fields(plain(1003)), false))[0]), kFull);
  EXPECT_EQ(link.writer_state().tx_template_ids.begin()->second, 2u);
  auto refresh = link.write(pack_fields(plain(1004)));
  EXPECT_EQ(frame_kind((*refresh)[0]), kFull);
  EXPECT_EQ(link.writer_state().tx_template_ids.begin()->second, template_id((*refresh)[0]));
  EXPECT_EQ(link.writer_state().tx_timestamp_contexts.size(), 1u);
}

TEST_F(SideWriterTest, AnUntransmittedCompactFrameDoesNotCountTowardsTheRefresh) {
  FramedLink<> link(profile(SideTransportProfile::Template));
  ASSERT_TRUE(link.write(pack_fields(plain(1000))));
  ASSERT_TRUE(link.write(pack_fields(plain(1001)), false));
  const std::uint32_t id = link.writer_state().tx_template_ids.begin()->second;
  EXPECT_EQ(link.writer_state().tx_refresh_counters.at(id), 0);
  std::size_t compact = 0;
  while (frame_kind((*link.write(pack_fields(plain(1002))))[0]) != kFull) ++compact;
  EXPECT_EQ(compact, 8u);
}

TEST_F(SideWriterTest, DecisionsForARemovedSideAreNotApplied) {
  FramedLink<> link(profile(SideTransportProfile::Template));
  auto written = write_side_frames(link.writer, link.writer_side,
                                   *link.writer.sides.find(link.writer_side)->tx, link.settings,
                                   pack_fields(plain(1000)), link.write_now_ms);
  ASSERT_TRUE(written);
  ASSERT_TRUE(remove_node_side(link.writer, link.writer_side, 0));
  ASSERT_EQ(testing::add_framed_side(link.writer, link.settings), link.writer_side);
  settle_side_frames(link.writer, link.writer_side, written->commit);
  EXPECT_TRUE(link.writer_state().tx_template_ids.empty());
}

TEST_F(SideWriterTest, APacketACompactFrameWouldNotRebuildTravelsWhole) {
  // The timestamp written in three bytes where two would do.
  const SharedBytes canonical = pack_fields(plain(1000));
  Bytes bytes(canonical->begin(), canonical->end() - 4);
  ASSERT_EQ(bytes[5], 0xE8);  // flags, NEP, type (2), length, then the timestamp
  ASSERT_EQ(bytes[6], 0x07);
  bytes[6] = 0x87;  // e8 87 00: 1000 over-long
  bytes.insert(bytes.begin() + 7, 0x00);
  const SharedBytes odd = make_shared_bytes(with_crc(bytes));
  auto split = decode_template_header(*odd);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->timestamp, 1000u);
  EXPECT_FALSE(split->canonical);

  FramedLink<> link(profile(SideTransportProfile::Ipv4Like));
  for (int n = 0; n < 3; ++n) {
    auto frames = link.write(odd);
    EXPECT_EQ(frame_kind((*frames)[0]), kFull);
    EXPECT_EQ(***link.read((*frames)[0]), *odd);
  }
  EXPECT_TRUE(link.writer_state().tx_template_ids.empty());
}

TEST_F(SideWriterTest, CompactFramesOfAnEvictedTemplateWaitForItsRefresh) {
  // The reader keeps one template; two streams alternate and push each other out. A stream's
  // Compact frames wait for its next Full frame, which gives them back: nothing is lost.
  FramedLink<> link(profile(SideTransportProfile::Template),
                    profile(SideTransportProfile::Template, 0, 1));
  std::map<std::uint64_t, SharedBytes> sent;
  std::multiset<std::uint64_t> got;
  auto take = [&](const SharedBytes& packet) {
    const std::uint64_t n = decode_template_header(*packet).value().timestamp - 2000;
    EXPECT_EQ(*packet, *sent.at(n));
    got.insert(n);
  };
  for (std::uint64_t n = 0; n < 60; ++n) {
    PacketFields fields = plain(2000 + n);
    fields.sender = n % 2 ? "odd-stream" : "even-stream";
    sent[n] = pack_fields(fields);
    auto out = link.carry(sent[n]);
    ASSERT_TRUE(out);
    if (*out) take(**out);
    for (const SharedBytes& released : link.released) take(released);
  }
  // Each stream's last Compact frames still wait for the refresh that has not come yet.
  const std::size_t waiting = link.reader_state().held_compacts.size();
  EXPECT_GT(waiting, 0u);
  EXPECT_LE(waiting, 8u);
  EXPECT_EQ(got.size() + waiting, 60u);
  EXPECT_EQ(std::set<std::uint64_t>(got.begin(), got.end()).size(), got.size());
  const SideCounters& counters = link.reader.counters.sides[link.reader_side];
  EXPECT_GT(counters.side_transport_template_evictions, 0u);
  EXPECT_EQ(counters.side_transport_unknown_template_drops, 0u);
  EXPECT_EQ(link.reader_state().rx_templates.size(), 1u);
}

}  // namespace
}  // namespace vrelmox
