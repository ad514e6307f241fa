// The address payload (type 17): version 2 written and read byte for byte, version 1 read, and
// every malformed payload refused with the text of the first failing field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/address_payload.hpp"
#include "support/discovery_helpers.hpp"
#include "support/result_printers.hpp"

namespace vrelmox {
namespace {

using testing::Bytes;
using testing::hex;
using testing::received;
using Ids = std::vector<std::uint32_t>;
using Names = std::vector<std::string>;
using AddressPayloadTest = testing::DiscoverySchemaTest;

// Mode 1, responder, address 0x0a0b0c0d, requested 7, birth 100, owner 42, hostname "h",
// endpoint 5, network variable 30, source "s", a plain side's link block: 75 bytes.
constexpr const char* kVersion2 =
    "02 01 01 0d0c0b0a 07000000 6400000000000000 2a00000000000000"
    "01000000 68  01000000 05000000  01000000 1e000000  01000000 01000000 73"
    "01 18000000 00 00000000 00000000 40000000";
// The same record in the version 1 layout. It has neither the network variable count nor the one
// variable, 8 bytes together, so the source list follows the endpoints directly and the payload is
// 67 bytes instead of 75.
constexpr const char* kVersion1 =
    "01 01 01 0d0c0b0a 07000000 6400000000000000 2a00000000000000"
    "01000000 68  01000000 05000000  01000000 01000000 73"
    "01 18000000 00 00000000 00000000 40000000";

// The record that both constants spell out, so a value changed here has to change in their bytes
// too. Its lists hold one entry each, already in the filtered and sorted form that decoding
// returns.
AddressRecord example_record() {
  AddressRecord record;
  record.address_mode = 1;
  record.state = 1;
  // Four different bytes, written as 0d 0c 0b 0a on the wire, so a mistake in byte order cannot go
  // unnoticed.
  record.current_address = 0x0a0b0c0d;
  record.requested_address = 7;
  record.birth_ms = 100;
  record.owner_hash = 42;
  record.hostname = "h";
  record.endpoints = {5};
  record.network_variables = {30};
  record.timesync_sources = {"s"};
  // In wire order: version 1, flags 0x18, profile 0, max frame 0, compact target 0, templates 64
  // (40 00 00 00 in the payload).
  record.link = {1, 0x18, 0, 0, 0, 64};
  return record;
}

// Wraps raw bytes as a packet of type 17, the type the decoder accepts, so that a failure comes
// from the payload and not from the type.
Result<AddressRecord> decode(const Bytes& payload) {
  return decode_discovery_address(received(17, payload));
}

TEST_F(AddressPayloadTest, VersionTwoBytesBothWays) {
  // The writer drops 201 and sorts and de-duplicates its lists.
  AddressRecord unsorted = example_record();
  unsorted.endpoints = {201, 5, 5};
  unsorted.network_variables = {30, 30};
  unsorted.timesync_sources = {"s", "s"};
  const auto packet = encode_discovery_address("h", 77, unsorted);
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->data_type(), 17u);
  EXPECT_EQ(packet->timestamp(), 77u);
  // Equality with the clean bytes shows that the lists are reduced before their counts are
  // written: three endpoints go in, and the count on the wire is 1.
  EXPECT_EQ(Bytes(packet->payload().begin(), packet->payload().end()), hex(kVersion2));
  EXPECT_EQ(decode_discovery_address(*packet), example_record());
}

TEST_F(AddressPayloadTest, VersionOneHasNoNetworkVariables) {
  // A version 1 payload cannot carry network variables, so the reader leaves that list empty and
  // does not report an error.
  AddressRecord expected = example_record();
  expected.network_variables.clear();
  EXPECT_EQ(decode(hex(kVersion1)), expected);
  // The same bytes marked as version 2 fail somewhere after the endpoints.
  Bytes as_v2 = hex(kVersion1);
  // Read as version 2, the source count 1 becomes the network variable count and the source length
  // 1 becomes variable 1. The next four bytes, 73 01 18 00, would then be a source count of
  // 1573235, far more than the 15 bytes left from there could hold.
  as_v2[0] = 2;
  EXPECT_FALSE(decode(as_v2).has_value());
}

TEST_F(AddressPayloadTest, ListsAreFilteredAndSorted) {
  // Endpoints 201, 5, 3, 5; network variables 9 (a discovery type) and 30; sources b, "", a, b.
  const auto record =
      decode(hex("02 00 00 01000000 00000000 0000000000000000 0000000000000000  01000000 68"
                 "04000000 c9000000 05000000 03000000 05000000"
                 "02000000 09000000 1e000000"
                 "04000000 01000000 62 00000000 01000000 61 01000000 62"
                 "01 00000000 00 00000000 00000000 00000000"));
  ASSERT_TRUE(record.has_value());
  // The reader cleans lists as the writer does: 201 is dropped without an error, the second 5
  // merges with the first, and 3 moves to the front. An unregistered endpoint is refused instead,
  // as the next test shows.
  EXPECT_EQ(record->endpoints, (Ids{3, 5}));
  EXPECT_EQ(record->network_variables, (Ids{30}));
  EXPECT_EQ(record->timesync_sources, (Names{"a", "b"}));
}

TEST_F(AddressPayloadTest, ErrorsInReadingOrder) {
  const Bytes whole = hex(kVersion2);
  // The cut lengths and patch offsets below are counted by hand from this layout, so a changed
  // field in kVersion2 moves those after it.
  ASSERT_EQ(whole.size(), 75u);
  // The number is how many bytes are kept. With 6 bytes, three of the four address bytes at
  // offsets 3 to 6 remain, and the error names that field. A source fails under the same text
  // whether its length is cut (54) or its one character is missing (56).
  testing::expect_cut_errors(17, whole,
                             {
                                 {0, "discovery address version"},
                                 {1, "discovery address mode"},
                                 {2, "discovery address state"},
                                 {6, "discovery address current"},
                                 {10, "discovery address requested"},
                                 {18, "discovery address birth"},
                                 {26, "discovery address owner"},
                                 {30, "discovery address hostname"},
                                 {34, "discovery address endpoint count"},
                                 {38, "discovery address endpoint"},
                                 {42, "discovery address network variable count"},
                                 {46, "discovery address network variable"},
                                 {50, "discovery address source count"},
                                 {54, "discovery address source"},
                                 {56, "discovery address source"},
                                 {57, "discovery address link version"},
                                 {59, "discovery address link flags"},
                                 {62, "discovery address link profile"},
                                 {64, "discovery address link max frame"},
                                 {69, "discovery address link compact target"},
                                 {73, "discovery address link templates"},
                             },
                             decode_discovery_address);
  // The current address lies at offsets 3 to 6 and none of its bytes is zero in kVersion2, so all
  // four have to be cleared.
  const std::vector<std::pair<std::size_t, std::uint8_t>> zero_address{
      {3, 0}, {4, 0}, {5, 0}, {6, 0}};
  // Pairs of offset and new byte, laid over the valid payload. Endpoint 256 is 00 01 at offsets 36
  // and 37, and variable 4000 is a0 0f at 44 and 45. The cases with two faults fix the order of
  // the checks: list entries are judged as they are read, while a zero address is reported after
  // the trailing bytes check.
  testing::expect_patch_errors(
      17, whole,
      {
          {"version 3", {{0, 3}}, "discovery address version"},
          {"version 0", {{0, 0}}, "discovery address version"},
          {"current address 0", zero_address, "bad discovery address"},
          {"a trailing byte is found first", zero_address, "discovery address trailing bytes",
           true},
          {"endpoint 256", {{36, 0}, {37, 1}}, "bad discovery endpoint"},
          {"unregistered endpoint 99", {{36, 99}}, "bad discovery endpoint"},
          {"unregistered network variable 4000",
           {{44, 0xa0}, {45, 0x0f}},
           "bad discovery network variable"},
          {"hostname not UTF-8", {{31, 0xc0}}, "discovery address hostname"},
          // An unregistered endpoint comes before every later failure.
          {"unregistered endpoint before a bad network variable",
           {{36, 99}, {44, 0xa0}, {45, 0x0f}},
           "bad discovery endpoint"},
          {"unregistered endpoint before a zero address",
           {{36, 99}, {3, 0}, {4, 0}, {5, 0}, {6, 0}},
           "bad discovery endpoint"},
      },
      decode_discovery_address);
  // Version 3 whatever the length; an empty hostname is no address either.
  EXPECT_EQ(decode(hex("03")).error(), CoreError::unpack("discovery address version"));
  // The address is 1 here and the three lists are validly empty, which leaves the hostname of
  // length 0 as the reason for the refusal.
  EXPECT_EQ(decode(hex("02 00 00 01000000 00000000 0000000000000000 0000000000000000 00000000"
                       "00000000 00000000 00000000 01 00000000 00 00000000 00000000 00000000"))
                .error(),
            CoreError::unpack("bad discovery address"));
  // The payload is valid, so the packet type 16 alone causes this error.
  EXPECT_EQ(decode_discovery_address(received(16, whole)).error(), CoreError::invalid_type());
}

}  // namespace
}  // namespace vrelmox
