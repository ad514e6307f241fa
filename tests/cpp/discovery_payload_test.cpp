// The discovery payloads of types 7 (announce), 8 (time sync sources), 9 (topology), 13
// (managed-variable request) and 16 (link capabilities): hand-worked byte vectors both ways, and
// every malformed payload refused with the reader's text for the first field that fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/payloads.hpp"
#include "support/discovery_helpers.hpp"
#include "support/result_printers.hpp"

namespace vrelmox {
namespace {

using testing::board;
using testing::Bytes;
using testing::hex;
using testing::received;
using Ids = std::vector<std::uint32_t>;
using Names = std::vector<std::string>;
using DiscoveryPayloadTest = testing::DiscoverySchemaTest;

// A failed encode records a failure and yields no bytes instead of reading a packet that is not
// there. The check has to live here as well as in expect_discovery_packet: an ASSERT in a helper
// leaves only that helper, so the calling test still goes on to this call.
Bytes payload_of(const Result<Packet>& packet) {
  EXPECT_TRUE(packet.has_value());
  if (!packet) return {};
  const auto bytes = packet->payload();
  return Bytes(bytes.begin(), bytes.end());
}

// Every written discovery packet goes to endpoint 201 alone, with the caller's sender and time.
void expect_discovery_packet(const Result<Packet>& packet, std::uint32_t type) {
  // ASSERT returns from this function at once, which keeps the dereferences below away from a
  // result that holds an error.
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->data_type(), type);
  // Copied into a vector so that it compares with Ids. The braces make a list holding the one id
  // 201, not a list of 201 items.
  EXPECT_EQ(std::vector(packet->endpoints().begin(), packet->endpoints().end()), Ids{201});
  // Callers have to encode with sender "node" and time 77, as both are fixed here.
  EXPECT_EQ(packet->sender_view(), "node");
  EXPECT_EQ(packet->timestamp(), 77u);
  EXPECT_TRUE(packet->sender_hashes().empty());
  EXPECT_FALSE(packet->shape_override().has_value());
}

// A reader's answer for a payload: the decoded value's text form or the error.
struct ErrorCase {
  // Hex text; the blanks only set the fields apart for the reader, and "" stands for an empty
  // payload.
  const char* payload;
  const char* error;  // null: the payload is accepted
};

// A template because the readers return different Result types; only has_value() and error() are
// used, so one table runner serves them all.
template <class Decode>
void expect_errors(std::uint32_t type, const std::vector<ErrorCase>& cases, Decode decode) {
  for (const ErrorCase& c : cases) {
    const auto result = decode(received(type, hex(c.payload)));
    // The message after << is evaluated only when the expectation fails, so error() is not asked
    // of a result that holds a value.
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.payload << ": " << result.error().debug_text();
    } else {
      // A payload accepted by mistake ends the whole table here, since the next line needs an
      // error to read; the cases after it do not run.
      ASSERT_FALSE(result.has_value()) << c.payload;
      EXPECT_EQ(result.error(), CoreError::unpack(c.error)) << c.payload;
    }
  }
}

// ---- type 7 ------------------------------------------------------------------------------------

TEST_F(DiscoveryPayloadTest, AnnounceBytes) {
  // Numbers are little-endian 32-bit words, so 201 is written c9000000. Four ids give 16 bytes in
  // the caller's order, repeat included; the reader then turns 5, 201, 5, 3 into 3, 5, so the
  // repeated 5 goes too.
  const Ids ids{5, 201, 5, 3};
  const auto packet = encode_discovery_announce("node", 77, ids);
  expect_discovery_packet(packet, 7);
  // The writer writes what it is given; the reader drops 201 and sorts.
  EXPECT_EQ(payload_of(packet), hex("05000000 c9000000 05000000 03000000"));
  EXPECT_EQ(decode_discovery_announce(*packet), (Ids{3, 5}));
  // No bytes at all is a valid announcement of no endpoints, and a payload listing only 201
  // decodes to the same empty list, not to an error.
  EXPECT_EQ(decode_discovery_announce(received(7, {})), Ids{});
  EXPECT_EQ(decode_discovery_announce(received(7, hex("c9000000"))), Ids{});
  // Only 201 is dropped by this reader: 0xca is 202 and 0xc8 is 200, and both stay. The topology
  // writer differs, as it leaves out 200 as well.
  EXPECT_EQ(decode_discovery_announce(received(7, hex("ca000000 c8000000"))), (Ids{200, 202}));
}

TEST_F(DiscoveryPayloadTest, AnnounceErrors) {
  // The length has to be a multiple of four: six bytes are refused although the first id, 5, is
  // complete. One bad id refuses the whole list, whatever valid ids stand beside it.
  expect_errors(7,
                {
                    {"05000000 0300", "discovery payload width"},
                    {"00010000 05000000", "bad discovery endpoint"},  // 256, before valid ids
                    {"05000000 63000000", "bad discovery endpoint"},  // 99 is not registered
                    {"05000000 03000000", nullptr},
                },
                decode_discovery_announce);
}

// ---- type 8 ------------------------------------------------------------------------------------

TEST_F(DiscoveryPayloadTest, TimesyncSourceBytes) {
  // Unlike the announce writer, this one sorts and drops repeats before it counts: b, a, b becomes
  // count 2, then a and b, each behind its own length, 14 bytes in all.
  const auto packet = encode_timesync_sources("node", 77, {"b", "a", "b"});
  expect_discovery_packet(packet, 8);
  EXPECT_EQ(payload_of(packet), hex("02000000 01000000 61 01000000 62"));
  EXPECT_EQ(decode_timesync_sources(*packet), (Names{"a", "b"}));
  // Empty names are dropped: count 3 holding b, the empty name and a.
  EXPECT_EQ(decode_timesync_sources(received(8, hex("03000000 01000000 62 00000000 01000000 61"))),
            (Names{"a", "b"}));
  // A count of zero is the shortest valid payload; the empty payload in the next test is refused
  // because the count itself is missing.
  EXPECT_EQ(decode_timesync_sources(received(8, hex("00000000"))), Names{});
}

TEST_F(DiscoveryPayloadTest, TimesyncSourceErrors) {
  // Length and text have separate errors here: a length cut after two bytes fails as "len", a
  // length of 2 with one byte left as "bytes". Lengths count bytes, not characters, so the single
  // character c3a9 has length 2. The sequence f4908080 is refused because it would decode to
  // 0x110000, one past the last Unicode code point.
  expect_errors(8,
                {
                    {"", "discovery timesync source count"},
                    {"010000", "discovery timesync source count"},
                    {"01000000 0100", "discovery timesync source len"},
                    {"01000000 02000000 61", "discovery timesync source bytes"},
                    {"01000000 02000000 c080", "discovery timesync source utf8"},    // overlong
                    {"01000000 03000000 eda080", "discovery timesync source utf8"},  // surrogate
                    {"01000000 04000000 f4908080", "discovery timesync source utf8"},
                    {"00000000 00", "discovery timesync trailing bytes"},
                    {"01000000 01000000 61 00", "discovery timesync trailing bytes"},
                    {"01000000 02000000 c3a9", nullptr},
                },
                decode_timesync_sources);
}

// ---- type 9 ------------------------------------------------------------------------------------

// Boards A (endpoint 5, source t, connection B) and B (connection A): 57 bytes.
constexpr const char* kTwoBoards =
    "02000000"
    "01000000 41  01000000 05000000  01000000 01000000 74  01000000 01000000 42"
    "01000000 42  00000000  00000000  01000000 01000000 41";

TEST_F(DiscoveryPayloadTest, TopologyBytes) {
  // The writer normalises a copy: sorted boards, builtins and self-connections dropped.
  std::vector<TopologyBoard> boards{board("B", {}, {"A", "B", "A"}),
                                    board("A", {201, 5, 200}, {"B"}, {"t"})};
  // On the wire the sources come before the connections, the reverse of the order in which board()
  // takes them. Board A keeps only endpoint 5 out of 201, 5, 200; board B's A, B, A shrinks to one
  // A, losing itself and the repeat.
  const auto packet = encode_discovery_topology("node", 77, boards);
  expect_discovery_packet(packet, 9);
  EXPECT_EQ(payload_of(packet), hex(kTwoBoards));
  EXPECT_EQ(boards[0].connections.size(), 3u);  // the caller's list is left as it was
  const std::vector<TopologyBoard> decoded{board("A", {5}, {"B"}, {"t"}), board("B", {}, {"A"})};
  EXPECT_EQ(decode_discovery_topology(*packet), decoded);
  EXPECT_EQ(decode_discovery_topology(received(9, hex("00000000"))), std::vector<TopologyBoard>{});
}

// Boards of one name are not merged: endpoint 9 of the second B is lost and only 3 remains. Both
// of the first board's connections fall away, leaving its list empty.
TEST_F(DiscoveryPayloadTest, TopologyReaderNormalises) {
  // Two boards named B (the first kept whole), a self-connection and an empty connection.
  const auto decoded = decode_discovery_topology(
      received(9, hex("02000000"
                      "01000000 42  01000000 03000000  00000000  02000000 01000000 42 00000000"
                      "01000000 42  01000000 09000000  00000000  00000000")));
  EXPECT_EQ(decoded, (std::vector<TopologyBoard>{board("B", {3})}));
}

TEST_F(DiscoveryPayloadTest, TopologyErrorsInReadingOrder) {
  const Bytes whole = hex(kTwoBoards);
  // The cut positions below are tied to this exact layout; a change to kTwoBoards means working
  // them out again.
  ASSERT_EQ(whole.size(), 57u);
  // Each number falls inside the field whose error stands beside it. The board count fills bytes 0
  // to 3, the first sender id 4 to 8, and the second board starts at byte 35. A name's length and
  // its text share one error here: 6 lies within the length, 8 just before the letter, and both
  // report the sender id.
  testing::expect_cut_errors(9, whole,
                             {
                                 {0, "discovery topology board count"},
                                 {3, "discovery topology board count"},
                                 {6, "discovery topology sender id"},
                                 {8, "discovery topology sender id"},
                                 {11, "discovery topology endpoint count"},
                                 {15, "discovery topology endpoint"},
                                 {19, "discovery topology timesync source count"},
                                 {23, "discovery topology timesync source"},
                                 {28, "discovery topology connection count"},
                                 {32, "discovery topology connection"},
                                 {37, "discovery topology sender id"},
                                 {42, "discovery topology endpoint count"},
                                 {46, "discovery topology timesync source count"},
                                 {50, "discovery topology connection count"},  // second board's
                                 {54, "discovery topology connection"},
                             },
                             decode_discovery_topology);
  Bytes longer = whole;
  longer.push_back(0);
  EXPECT_EQ(decode_discovery_topology(received(9, longer)).error(),
            CoreError::unpack("discovery topology trailing bytes"));

  // Text that is not valid UTF-8, such as c0af or ff, reports the name's own field; there is no
  // separate utf8 error as in type 8. An empty sender id stays, whereas an empty connection is
  // dropped.
  expect_errors(
      9,
      {
          {"00000000 00", "discovery topology trailing bytes"},
          // An unregistered endpoint in any board refuses the whole payload.
          {"02000000 01000000 41 00000000 00000000 00000000"
           "01000000 42 01000000 63000000 00000000 00000000",
           "bad discovery endpoint"},
          {"01000000 01000000 41 01000000 00010000 00000000 00000000", "bad discovery endpoint"},
          // An unregistered id is reported before a later field that is cut short.
          {"02000000 01000000 41 01000000 63000000 00000000 00000000 0100",
           "bad discovery endpoint"},
          {"01000000 02000000 c0af 00000000 00000000 00000000", "discovery topology sender id"},
          {"01000000 00000000 00000000 01000000 01000000 ff 00000000",
           "discovery topology timesync source"},
          // An empty sender id is accepted.
          {"01000000 00000000 00000000 00000000 00000000", nullptr},
      },
      decode_discovery_topology);
}

// Zero bytes still count as items while they last. In the first case they are read as an empty
// sender id, so the first thing missing is that board's endpoint count; in the third they form one
// empty source, and the second source is missing.
TEST_F(DiscoveryPayloadTest, HugeCountsEndAtTheFirstMissingItem) {
  // Four billion boards, endpoints or names announced in a few bytes: the reader reserves no
  // more than the bytes can hold and stops at the first item that is not there.
  expect_errors(
      9,
      {
          {"ffffffff 00000000", "discovery topology endpoint count"},
          {"01000000 00000000 ffffffff", "discovery topology endpoint"},
          {"01000000 00000000 00000000 ffffffff 00000000", "discovery topology timesync source"},
      },
      decode_discovery_topology);
  // The four zero bytes are the first name's length, an empty name; the read then fails at the
  // length of the second.
  expect_errors(8, {{"ffffffff 00000000", "discovery timesync source len"}},
                decode_timesync_sources);
}

// ---- types 13 and 16 ---------------------------------------------------------------------------

TEST_F(DiscoveryPayloadTest, ManagedVariableRequest) {
  const auto packet = encode_managed_variable_request("node", 77, 30);
  expect_discovery_packet(packet, 13);
  EXPECT_EQ(payload_of(packet), hex("1e000000"));
  EXPECT_EQ(decode_managed_variable_request(*packet), 30u);
  // Exactly four bytes are required, where an announcement takes any multiple of four. An id
  // outside the registry gives the same error whether it is 4000 or 4096.
  expect_errors(13,
                {
                    {"1e00000000", "managed variable request width"},
                    {"1e0000", "managed variable request width"},
                    {"00100000", "bad managed variable data type"},  // 4096
                    {"a00f0000", "bad managed variable data type"},  // 4000, unregistered
                    {"09000000", nullptr},
                },
                decode_managed_variable_request);
}

TEST_F(DiscoveryPayloadTest, LinkCapabilities) {
  const LinkCapabilities link{1, 0x1c, 3, 300, 20, 0xffffffff};
  const auto packet = encode_link_capabilities("node", 77, link);
  expect_discovery_packet(packet, 16);
  // The fields are packed without padding, 1 + 4 + 1 + 4 + 4 + 4 = 18 bytes; 300 is 0x12c and so
  // is written 2c010000.
  EXPECT_EQ(payload_of(packet), hex("01 1c000000 03 2c010000 14000000 ffffffff"));
  EXPECT_EQ(decode_link_capabilities(*packet), link);
  // Any 18 bytes decode; 17 and 19 do not.
  EXPECT_EQ(decode_link_capabilities(received(16, Bytes(18, 0xee))),
            (LinkCapabilities{0xee, 0xeeeeeeee, 0xee, 0xeeeeeeee, 0xeeeeeeee, 0xeeeeeeee}));
  // Length is this reader's one check on the content, and an empty payload is refused too instead
  // of standing for default values.
  for (std::size_t length : {0u, 17u, 19u}) {
    EXPECT_EQ(decode_link_capabilities(received(16, Bytes(length, 0))).error(),
              CoreError::unpack("discovery link capabilities width"));
  }
}

TEST_F(DiscoveryPayloadTest, LinkCapabilitiesOfASide) {
  struct Case {
    const char* name;
    SideTransportConfig settings;
    bool reliable;
    LinkCapabilities link;
  };
  // The first two rows differ only in the reliable argument, which adds 0x04 to the second field.
  // In the ipv4_like row a third argument of 0 comes out as 20. The sizes in the last row all have
  // zero in their low 32 bits, so plain truncation would send 0 where saturation sends 0xffffffff.
  const std::vector<Case> cases{
      {"plain side", SideTransportConfig::plain(), false, {1, 0x18, 0, 0, 0, 64}},
      {"plain reliable side", SideTransportConfig::plain(), true, {1, 0x1c, 0, 0, 0, 64}},
      {"canonical code with a frame limit is sent as 1",
       SideTransportConfig::small_packets(64),
       false,
       {1, 0x1b, 1, 64, 0, 64}},
      {"ipv4_like omits timestamps",
       SideTransportConfig::for_profile(SideTransportProfile::Ipv4Like, 300, 0, 8),
       true,
       {1, 0x3f, 3, 300, 20, 8}},
      {"sizes saturate",
       SideTransportConfig::for_profile(SideTransportProfile::Ipv6Like, 1ull << 40, 1ull << 33,
                                        1ull << 32),
       false,
       {1, 0x1b, 2, 0xffffffff, 0xffffffff, 0xffffffff}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(link_capabilities_for_side(c.settings, c.reliable), c.link) << c.name;
  }
}

// The type is checked ahead of the content: four bytes are the wrong width for link capabilities,
// yet the error is invalid_type. The same four zero bytes are a valid empty list for both type 8
// and type 9, so in those two cases nothing but the type can cause the refusal.
TEST_F(DiscoveryPayloadTest, EveryReaderRefusesAnotherType) {
  const Packet other = received(8, hex("00000000"));
  EXPECT_EQ(decode_discovery_announce(other).error(), CoreError::invalid_type());
  EXPECT_EQ(decode_discovery_topology(other).error(), CoreError::invalid_type());
  EXPECT_EQ(decode_managed_variable_request(other).error(), CoreError::invalid_type());
  EXPECT_EQ(decode_link_capabilities(other).error(), CoreError::invalid_type());
  EXPECT_EQ(decode_timesync_sources(received(9, hex("00000000"))).error(),
            CoreError::invalid_type());
}

}  // namespace
}  // namespace vrelmox
