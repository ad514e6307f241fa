// The schema payload (type 10): version 3 written and read byte for byte, versions 1 and 2 read,
// every malformed payload refused with the text of the first failing field, and a received
// schema merged under the registry's peer rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/registry.hpp"
#include "discovery/schema_payload.hpp"
#include "support/discovery_helpers.hpp"
#include "support/result_printers.hpp"

namespace vrelmox {
namespace {

using testing::Bytes;
using testing::hex;
using testing::received;

// Endpoint 5 "E" ("d", link-local) and type 30 "T": Static UInt32 x 2, Data, Ordered, priority
// 7, PreferOn, to endpoint 5. 58 bytes.
constexpr const char* kVersion3 =
    "03000000"
    "01000000  05000000 01 01000000 45 01000000 64"
    "01000000  1e000000 01000000 54 00000000  00 02000000 04 00 01 07 01  01000000 05000000";
// The same schema without the policy byte: the endpoint count follows priority 07 directly, which
// makes 57 bytes.
constexpr const char* kVersion2 =
    "02000000"
    "01000000  05000000 01 01000000 45 01000000 64"
    "01000000  1e000000 01000000 54 00000000  00 02000000 04 00 01 07  01000000 05000000";
// Version 1 also lacks both description fields, length words included: 5 bytes less for the
// endpoint and 4 for the type, 48 in all.
constexpr const char* kVersion1 =
    "01000000"
    "01000000  05000000 01 01000000 45"
    "01000000  1e000000 01000000 54  00 02000000 04 00 01 07  01000000 05000000";

// The defaults must describe exactly what kVersion3 holds, because the byte comparison encodes
// this schema. The two parameters are the parts an older version cannot carry; the type's own
// description stays empty so that one expected value fits every version.
SchemaSnapshot example_schema(std::string endpoint_description = "d",
                              E2eEncryptionPolicy policy = E2eEncryptionPolicy::PreferOn) {
  SchemaSnapshot schema;
  schema.endpoints.push_back({5, "E", std::move(endpoint_description), true});
  schema.data_types.push_back({30, "T", "", WireShape::make_static(ElementKind::UInt32, 2),
                               std::vector<std::uint32_t>{5}, ReliableMode::Ordered, 7, policy});
  return schema;
}

// Vector equality counts order as well as content, so a schema compared after a round trip has to
// be in the writer's order, ascending by id.
bool same_schema(const SchemaSnapshot& a, const SchemaSnapshot& b) {
  return a.endpoints == b.endpoints && a.data_types == b.data_types;
}

TEST(SchemaPayloadTest, VersionThreeBytesBothWays) {
  const auto packet = encode_discovery_schema("node", 77, example_schema());
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->data_type(), 10u);
  EXPECT_EQ(packet->sender_view(), "node");
  const auto payload = packet->payload();
  EXPECT_EQ(Bytes(payload.begin(), payload.end()), hex(kVersion3));
  const auto decoded = decode_discovery_schema(*packet);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(same_schema(*decoded, example_schema()));
}

// The reader fills in what an old payload has no bytes for: the policy becomes PreferOff in both
// versions, and in version 1 the descriptions become empty. The PreferOn default of example_schema
// would therefore not match here.
TEST(SchemaPayloadTest, OlderVersionsLackDescriptionsAndPolicy) {
  const auto v2 = decode_discovery_schema(received(10, hex(kVersion2)));
  ASSERT_TRUE(v2.has_value());
  EXPECT_TRUE(same_schema(*v2, example_schema("d", E2eEncryptionPolicy::PreferOff)));
  const auto v1 = decode_discovery_schema(received(10, hex(kVersion1)));
  ASSERT_TRUE(v1.has_value());
  EXPECT_TRUE(same_schema(*v1, example_schema("", E2eEncryptionPolicy::PreferOff)));
}

TEST(SchemaPayloadTest, DynamicTypesDropTheirCount) {
  // Offset 40 is the form byte: 27 bytes come before the type entry (version 4, endpoint count 4,
  // endpoint entry 15, type count 4), then 13 for its id, name and empty description.
  Bytes bytes = hex(kVersion3);
  bytes[40] = 1;  // form Dynamic, count 2 left in place
  const auto decoded = decode_discovery_schema(received(10, bytes));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->data_types[0].shape, WireShape::make_dynamic(ElementKind::UInt32));
  // And the writer writes a Dynamic type with form 1 and count 0.
  const auto written = encode_discovery_schema("node", 0, *decoded);
  ASSERT_TRUE(written.has_value());
  const Bytes out(written->payload().begin(), written->payload().end());
  EXPECT_EQ(out[40], 1);
  // Bytes 41 to 44 are the element count. The schema written here was decoded from a payload that
  // still said 2, so zeros show that the stale count does not travel on.
  EXPECT_EQ(Bytes(out.begin() + 41, out.begin() + 45), hex("00000000"));
}

TEST(SchemaPayloadTest, ErrorsInReadingOrder) {
  const Bytes whole = hex(kVersion3);
  // The tables below address fields by absolute offset, so a change to kVersion3 that moves a
  // field must stop the test here.
  ASSERT_EQ(whole.size(), 58u);
  // Each row gives the number of bytes kept and the error expected. With 12 bytes the endpoint id
  // (8 to 11) is whole and the flags byte is missing. A cut inside a length and a cut inside its
  // text name the same field, as 15 and 17 show. The form byte at 40 is reported as "element
  // kind", the kind byte at 45 as "data type".
  testing::expect_cut_errors(
      10, whole,
      {
          {0, "discovery schema version"},           {3, "discovery schema version"},
          {7, "discovery schema endpoint count"},    {10, "discovery schema endpoint id"},
          {12, "discovery schema endpoint flags"},   {15, "discovery schema endpoint name"},
          {17, "discovery schema endpoint name"},    {20, "discovery schema endpoint description"},
          {25, "discovery schema type count"},       {29, "discovery schema type id"},
          {33, "discovery schema type name"},        {38, "discovery schema type description"},
          {40, "discovery schema element kind"},     {43, "discovery schema element count"},
          {45, "discovery schema data type"},        {46, "discovery schema class"},
          {47, "discovery schema reliable"},         {48, "discovery schema priority"},
          {49, "discovery schema e2e cryptography"}, {52, "discovery schema type endpoint count"},
          {56, "discovery schema type endpoint"},
      },
      decode_discovery_schema);
  // Each row lists offset and value pairs to overwrite; nullptr means the payload still decodes,
  // and the final true appends a byte. The row with form 2 and class 3 fixes an order: the form's
  // value is judged only after the class byte, so the class error wins although the form comes
  // first in the payload.
  testing::expect_patch_errors(
      10, whole,
      {
          {"version 0", {{0, 0}}, "discovery schema version"},
          {"version 4", {{0, 4}}, "discovery schema version"},
          {"element kind 16", {{45, 16}}, "discovery schema data type"},
          {"element kind 15 (NoData)", {{45, 15}}, nullptr},
          {"class 3", {{46, 3}}, "discovery schema class"},
          {"form 2", {{40, 2}}, "discovery schema element kind"},
          {"form 2 behind class 3", {{40, 2}, {46, 3}}, "discovery schema class"},
          {"reliable mode 3", {{47, 3}}, "discovery schema reliable"},
          {"any priority", {{48, 255}}, nullptr},
          {"policy 3", {{49, 3}}, "discovery schema e2e cryptography"},
          {"name not UTF-8", {{17, 0xff}}, "discovery schema endpoint name"},
          {"one byte more", {}, "discovery schema trailing bytes", true},
      },
      decode_discovery_schema);

  // Version 3's policy byte is the last byte of the entry: version 2 bytes read as version 3
  // run one byte short.
  Bytes v2_as_v3 = hex(kVersion2);
  // Read as version 3, the 01 that starts the endpoint count passes as policy PreferOn. The count
  // is then taken from 00 00 00 05, a huge number, and only three bytes remain for the first
  // endpoint id.
  v2_as_v3[0] = 3;
  EXPECT_FALSE(decode_discovery_schema(received(10, v2_as_v3)).has_value());
  // Counts that the bytes cannot hold end at the first missing entry.
  EXPECT_EQ(decode_discovery_schema(received(10, hex("03000000 ffffffff 05000000"))).error(),
            CoreError::unpack("discovery schema endpoint flags"));
  // The payload is valid version 3, so the packet's type 9 is the sole cause of the refusal.
  EXPECT_EQ(decode_discovery_schema(received(9, hex(kVersion3))).error(),
            CoreError::invalid_type());
}

TEST(SchemaPayloadTest, BuiltInRegistryRoundTrips) {
  // A registry of its own keeps the counts below exact; types and endpoints that other tests
  // register in SchemaRegistry::global() would change them.
  const SchemaRegistry registry;  // the built-in records only
  const SchemaSnapshot snapshot = registry.snapshot();
  const auto packet = encode_discovery_schema("node", 0, snapshot);
  ASSERT_TRUE(packet.has_value());
  const auto decoded = decode_discovery_schema(*packet);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(same_schema(*decoded, snapshot));
  ASSERT_EQ(decoded->endpoints.size(), 3u);
  EXPECT_EQ(decoded->endpoints.front().id, 200u);
  ASSERT_EQ(decoded->data_types.size(), 19u);
  EXPECT_EQ(decoded->data_types.back().id, 18u);
}

TEST(SchemaPayloadTest, WriterSortsById) {
  SchemaSnapshot schema = example_schema();
  schema.endpoints.insert(schema.endpoints.begin(), EndpointDefinition{9, "N", "", false});
  // The vector may insert a copy of its own element. The copy lands in front and becomes type 31,
  // while the original type 30 moves to index 1, so the input is in descending order.
  schema.data_types.insert(schema.data_types.begin(), schema.data_types.front());
  schema.data_types.front().id = 31;
  schema.data_types.front().name = "U";
  const auto decoded = decode_discovery_schema(*encode_discovery_schema("node", 0, schema));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->endpoints[0].id, 5u);
  EXPECT_EQ(decoded->endpoints[1].id, 9u);
  EXPECT_EQ(decoded->data_types[0].id, 30u);
  EXPECT_EQ(decoded->data_types[1].id, 31u);
}

TEST(SchemaPayloadTest, ReceivedSchemaMergesUnderThePeerRules) {
  SchemaRegistry registry;
  const std::uint32_t endpoint = kEndpointError;
  ASSERT_TRUE(registry.register_data_type(
      40, "GUARDED", "", WireShape::make_dynamic(ElementKind::UInt8), std::span(&endpoint, 1),
      ReliableMode::None, 5, E2eEncryptionPolicy::RequireOn));
  // A peer's schema that adds endpoint 5 and type 30, alters the built-in type 1 and lowers the
  // end-to-end policy of type 40.
  SchemaSnapshot peer = example_schema();
  // Both definitions are copies of the registry's own records with one field changed, so a refusal
  // can only come from that field.
  DataTypeDefinition builtin = *registry.find_data_type(1);
  builtin.priority = 1;
  DataTypeDefinition lowered = *registry.find_data_type(40);
  lowered.e2e_policy = E2eEncryptionPolicy::PreferOff;
  peer.data_types.push_back(builtin);
  peer.data_types.push_back(lowered);
  const auto decoded = decode_discovery_schema(*encode_discovery_schema("peer", 0, peer));
  ASSERT_TRUE(decoded.has_value());

  const auto report = registry.apply_schema(*decoded, 1u << 20);
  // Records that the registry does not take over leave the merge as a whole successful.
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->endpoints_added, 1u);
  EXPECT_EQ(report->data_types_added, 1u);
  // Of the three types sent, only 30 is added; 1 and 40 count as neither added nor replaced, and
  // the lookups below confirm that both kept their local values.
  EXPECT_EQ(report->data_types_replaced, 0u);
  EXPECT_EQ(registry.find_data_type(1)->priority, 250);
  EXPECT_EQ(registry.find_data_type(40)->e2e_policy, E2eEncryptionPolicy::RequireOn);
  EXPECT_TRUE(registry.find_endpoint(5)->link_local_only);
  EXPECT_EQ(registry.find_data_type(30)->e2e_policy, E2eEncryptionPolicy::PreferOn);
}

}  // namespace
}  // namespace vrelmox
