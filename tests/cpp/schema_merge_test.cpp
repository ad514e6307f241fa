/*
 * Checks how a registry merges a schema snapshot received from another node. Local records are
 * registered first, then a snapshot goes through apply_schema, and the test compares the returned
 * counts and the tables afterwards. Records that clash are settled by a conflict key of
 * fingerprint, id and name, where the smaller key wins, so two nodes that exchange snapshots end
 * up with equal tables. Some records are refused whatever their key, and a snapshot that would
 * exceed the size limit is refused whole.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "support/result_printers.hpp"

namespace vrelmox {
namespace {

// All 64 bits set, the largest possible limit, so the size check cannot decide the outcome of a
// test that passes it.
constexpr std::uint64_t kNoLimit = ~0ULL;
const CoreError kTooLarge =
    CoreError::packet_too_large("Schema exceeds maximum shared queue budget");

EndpointDefinition endpoint(std::uint32_t id, std::string name, std::string description = "") {
  return EndpointDefinition{id, std::move(name), std::move(description), false};
}

// The default endpoint 201 is a built-in, so such a type can be registered or merged without
// adding an endpoint first.
DataTypeDefinition data_type(std::uint32_t id, std::string name, std::string description = "",
                             std::vector<std::uint32_t> endpoints = {201},
                             E2eEncryptionPolicy policy = E2eEncryptionPolicy::PreferOff) {
  return DataTypeDefinition{id,
                            std::move(name),
                            std::move(description),
                            WireShape::make_static(ElementKind::UInt8, 4),
                            std::move(endpoints),
                            ReliableMode::None,
                            7,
                            policy};
}

// A failed ASSERT in a helper returns from the helper only: the failure is recorded, but the
// calling test goes on. Types must be added after the endpoints they name, since registration
// refuses unknown ones.
void add(SchemaRegistry& registry, const EndpointDefinition& e) {
  ASSERT_TRUE(registry.register_endpoint(e.id, e.name, e.description, e.link_local_only));
}

void add(SchemaRegistry& registry, const DataTypeDefinition& t) {
  ASSERT_TRUE(registry.register_data_type(t.id, t.name, t.description, t.shape, t.endpoints,
                                          t.reliable_mode, t.priority, t.e2e_policy));
}

// Takes the counts in the order endpoints added, replaced and refused, then types added, replaced
// and refused. The vector must hold six values, as the indexing is not checked.
SchemaMergeReport report(std::vector<std::uint64_t> c) {
  return SchemaMergeReport{c[0], c[1], c[2], c[3], c[4], c[5]};
}

// A description that makes `make(description)` compare below (or not below) `other` by the
// conflict key (fingerprint, id, name).
template <class Definition, class Fingerprint>
std::string description_where(const std::function<Definition(std::string)>& make,
                              const Definition& other, Fingerprint fingerprint, bool smaller) {
  // Tries d0, d1 and so on until the comparison comes out as asked. Another description gives
  // another fingerprint, which is compared first, so either outcome turns up after a few tries.
  // Equal keys count as not smaller.
  for (int i = 0;; ++i) {
    std::string description = "d" + std::to_string(i);
    auto candidate = make(description);
    auto a = std::tuple(fingerprint(candidate), candidate.id, candidate.name);
    auto b = std::tuple(fingerprint(other), other.id, other.name);
    if ((a < b) == smaller) return description;
  }
}

// The constants pin the hash itself. Two nodes settle a conflict alike only if both compute the
// same fingerprint for the same record, so a changed field order or start value must show up here.
TEST(SchemaMergeTest, FingerprintsAreFnv1aWithTheirOwnStartValues) {
  // Values worked with a separate FNV-1a implementation over the little-endian field bytes.
  EXPECT_EQ(endpoint_fingerprint(endpoint(300, "A")), 0x4f9c4d59eb7a868bULL);
  EXPECT_EQ(endpoint_fingerprint(EndpointDefinition{300, "A", "desc", true}),
            0xac88a6d6b4bc5f0fULL);
  EXPECT_EQ(schema_fingerprint(data_type(150, "T", "", {201}, E2eEncryptionPolicy::PreferOn)),
            0x0a367f2155ac7dd2ULL);
  const DataTypeDefinition dynamic{
      151,        "D",
      "x",        WireShape{ElementForm::Dynamic, ElementKind::String, MessageClass::Warning, 99},
      {200, 202}, ReliableMode::Ordered,
      250,        E2eEncryptionPolicy::RequireOn};
  EXPECT_EQ(schema_fingerprint(dynamic), 0xcedc5d537cfe9743ULL);
}

// The limit applies to the sum of both estimates, even if every received record is already
// present. 2296 + 2296 = 4592 is accepted, and 4591 is one byte too few.
TEST(SchemaMergeTest, ReceivingTheLocalSchemaChangesNothingIfTwiceItFits) {
  SchemaRegistry registry;
  const auto snapshot = registry.snapshot();
  EXPECT_EQ(registry.apply_schema(snapshot, 2 * 2296), SchemaMergeReport{});
  EXPECT_EQ(registry.apply_schema(snapshot, 2 * 2296 - 1), fail(kTooLarge));
}

TEST(SchemaMergeTest, AddsMissingRecords) {
  SchemaRegistry registry;
  SchemaSnapshot received;
  received.endpoints = {endpoint(300, "A", "antenna")};
  // Type 150 names endpoint 300 from the same snapshot, so endpoints have to be merged before
  // types. Type 151 names an endpoint that neither side has and is counted as refused.
  received.data_types = {data_type(150, "T", "", {300, 201}), data_type(151, "LOST", "", {999})};
  EXPECT_EQ(registry.apply_schema(received, kNoLimit), report({1, 0, 0, 1, 0, 1}));
  EXPECT_EQ(registry.find_endpoint(300), received.endpoints[0]);
  EXPECT_EQ(registry.find_data_type(150), received.data_types[0]);
  EXPECT_FALSE(registry.data_type_exists(151));
  // Endpoint 300 lies beyond the wire's endpoint ids: it spends no automatic id.
  EXPECT_EQ(registry.next_endpoint_id(), 203u);
  // Type 150 moved the counter to 151. The refused type 151 did not move it on to 152.
  EXPECT_EQ(registry.next_type_id(), 151u);
}

TEST(SchemaMergeTest, ConflictsSettleTheSameWayInEitherOrder) {
  struct Case {
    const char* what;
    std::vector<EndpointDefinition> a_endpoints, b_endpoints;
    std::vector<DataTypeDefinition> a_types, b_types;
  };
  // Each row gives the two nodes records that clash in one respect. The mixed row adds records
  // only one node has, and its types name endpoint 320, which node a learns from the same
  // exchange.
  const Case cases[] = {
      {"endpoint description", {endpoint(300, "A", "x")}, {endpoint(300, "A", "y")}, {}, {}},
      {"endpoint name", {endpoint(300, "A")}, {endpoint(300, "B")}, {}, {}},
      {"endpoint id", {endpoint(300, "A")}, {endpoint(301, "A")}, {}, {}},
      {"type description", {}, {}, {data_type(150, "T", "x")}, {data_type(150, "T", "y")}},
      {"type id", {}, {}, {data_type(150, "T")}, {data_type(160, "T")}},
      {"type name", {}, {}, {data_type(150, "T")}, {data_type(150, "U")}},
      {"mixed",
       {endpoint(300, "A", "x"), endpoint(310, "C")},
       {endpoint(300, "A", "y"), endpoint(320, "D")},
       {data_type(150, "T", "x", {300})},
       {data_type(150, "T", "y", {320}), data_type(151, "V", "", {300, 320})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SchemaRegistry a, b;
    for (const auto& e : c.a_endpoints) add(a, e);
    for (const auto& t : c.a_types) add(a, t);
    for (const auto& e : c.b_endpoints) add(b, e);
    for (const auto& t : c.b_types) add(b, t);
    // Both snapshots are taken before either merge, so each node receives the other's original
    // tables, as when two nodes announce themselves at the same moment.
    const auto from_a = a.snapshot();
    const auto from_b = b.snapshot();
    ASSERT_TRUE(a.apply_schema(from_b, kNoLimit));
    ASSERT_TRUE(b.apply_schema(from_a, kNoLimit));
    // A second exchange reaches the same tables on both nodes.
    ASSERT_TRUE(a.apply_schema(b.snapshot(), kNoLimit));
    // Unlike in the first round, this snapshot already contains what a took over one line earlier.
    ASSERT_TRUE(b.apply_schema(a.snapshot(), kNoLimit));
    EXPECT_EQ(a.snapshot().endpoints, b.snapshot().endpoints);
    EXPECT_EQ(a.snapshot().data_types, b.snapshot().data_types);
  }
}

TEST(SchemaMergeTest, ASmallerKeyTakesOverARecordMatchedByName) {
  const auto local = endpoint(300, "A", "local");
  // The name equals the local one but the id differs, so the match can come only from the name.
  // The std::function type is spelled out because description_where deduces Definition from it,
  // which fails for a bare lambda.
  const std::function<EndpointDefinition(std::string)> make = [](std::string d) {
    return endpoint(301, "A", std::move(d));
  };
  for (bool smaller : {true, false}) {
    SCOPED_TRACE(smaller);
    SchemaRegistry registry;
    add(registry, local);
    add(registry, data_type(150, "T", "", {300}));
    SchemaSnapshot received;
    received.endpoints = {make(description_where(make, local, endpoint_fingerprint, smaller))};
    auto result = registry.apply_schema(received, kNoLimit);
    if (smaller) {
      // Counted as one replacement, not as an addition and a removal: id 300 disappears and 301
      // takes its place.
      EXPECT_EQ(result, report({0, 1, 0, 0, 0, 0}));
      EXPECT_FALSE(registry.endpoint_exists(300));
      EXPECT_EQ(registry.find_endpoint(301), received.endpoints[0]);
      EXPECT_EQ(registry.next_endpoint_id(), 203u);  // 301 lies beyond the wire's endpoint ids
      // Replacing an endpoint leaves the types alone. Type 150 still lists 300, whereas
      // remove_endpoint would have removed the type.
      EXPECT_EQ(registry.find_data_type(150)->endpoints, std::vector<std::uint32_t>{300});
    } else {
      // With the larger key the received record is counted as refused, and no second endpoint
      // named A appears under id 301.
      EXPECT_EQ(result, report({0, 0, 1, 0, 0, 0}));
      EXPECT_EQ(registry.find_endpoint(300), local);
      EXPECT_FALSE(registry.endpoint_exists(301));
    }
  }
}

// A difference in policy alone is no conflict: nothing is counted, not even a refusal, and the
// local PreferOff stays although the received policy is stricter.
TEST(SchemaMergeTest, PolicyOnlyDifferenceLeavesTheLocalType) {
  SchemaRegistry registry;
  add(registry, data_type(150, "T"));
  SchemaSnapshot received;
  received.data_types = {data_type(150, "T", "", {201}, E2eEncryptionPolicy::RequireOn)};
  EXPECT_EQ(registry.apply_schema(received, kNoLimit), SchemaMergeReport{});
  EXPECT_EQ(registry.data_type_info(150).e2e_policy, E2eEncryptionPolicy::PreferOff);
}

TEST(SchemaMergeTest, OverTheLimitNothingIsApplied) {
  SchemaRegistry registry;
  SchemaSnapshot received;
  received.endpoints = {endpoint(300, "A")};
  received.data_types = {data_type(150, "T", "", {300})};
  // 2296 for the built-ins plus 134 received gives 2430. At 2429 neither the records nor the id
  // counter may change, and at exactly 2430 the same snapshot is applied.
  const std::uint64_t needed = 2296 + received.estimated_bytes();
  // An endpoint counts 48 plus its name, here 49. A type counts 80 plus its name and 4 for each
  // endpoint id, here 85.
  EXPECT_EQ(received.estimated_bytes(), (48u + 1) + (80 + 1 + 4));
  EXPECT_EQ(registry.apply_schema(received, needed - 1), fail(kTooLarge));
  EXPECT_FALSE(registry.endpoint_exists(300));
  EXPECT_FALSE(registry.data_type_exists(150));
  EXPECT_EQ(registry.next_endpoint_id(), 203u);
  EXPECT_EQ(registry.apply_schema(received, needed), report({1, 0, 0, 1, 0, 0}));
}

TEST(SchemaMergeTest, OnlyOneRecordPerReceivedId) {
  SchemaRegistry registry;
  SchemaSnapshot received;
  received.endpoints = {endpoint(300, "A"), endpoint(300, "B")};
  received.data_types = {data_type(150, "T"), data_type(150, "U")};
  // The second record with an id already seen in the snapshot is passed over without being
  // counted: one addition and no refusal for each table.
  EXPECT_EQ(registry.apply_schema(received, kNoLimit), report({1, 0, 0, 1, 0, 0}));
  EXPECT_EQ(registry.snapshot().endpoints.size(), 4u);
  EXPECT_EQ(registry.snapshot().data_types.size(), 20u);
}

// Records the merge refuses whatever their conflict key says: built-ins are never replaced,
// a type's policy is never lowered, no two records end up with one id or one name, and no
// static size wraps.
TEST(SchemaMergeTest, RefusedRecordsLeaveTheRegistryAlone) {
  struct Case {
    const char* what;
    std::vector<EndpointDefinition> local_endpoints;
    std::vector<DataTypeDefinition> local_types;
    SchemaSnapshot received;
    SchemaMergeReport expected;
  };
  // After the two changes below the record equals built-in type 5 except for its priority, 1
  // instead of 245, so that difference alone causes the refusal.
  auto builtin_request = data_type(5, "VRELMOX_TIME_SYNC_REQUEST", "", {200});
  builtin_request.shape = WireShape::make_static(ElementKind::UInt64, 2);
  builtin_request.priority = 1;
  auto huge = data_type(150, "HUGE");
  // 2^62 elements of 8 bytes make 2^65, which would wrap to 0 in 64 bits and pass for an empty
  // type.
  huge.shape = WireShape::make_static(ElementKind::Int64, 1ULL << 62);
  // In the rows about two records, each received record matches one local record by id and another
  // by name. Taking over either match would leave two records with one name or one id, so both are
  // refused.
  const Case cases[] = {
      {"renamed built-in endpoint", {}, {}, {{endpoint(201, "")}, {}}, report({0, 0, 1, 0, 0, 0})},
      {"built-in endpoint name",
       {},
       {},
       {{endpoint(0, "VRELMOX_ERROR")}, {}},
       report({0, 0, 1, 0, 0, 0})},
      {"changed built-in type", {}, {}, {{}, {builtin_request}}, report({0, 0, 0, 0, 0, 1})},
      {"built-in type name",
       {},
       {},
       {{}, {data_type(0, "VRELMOX_P2P_MESSAGE")}},
       report({0, 0, 0, 0, 0, 1})},
      {"endpoint id and name of two records",
       {endpoint(300, "A"), endpoint(301, "B")},
       {},
       {{endpoint(300, "B"), endpoint(301, "A")}, {}},
       report({0, 0, 2, 0, 0, 0})},
      {"type id and name of two records",
       {},
       {data_type(150, "T"), data_type(151, "U")},
       {{}, {data_type(150, "U"), data_type(151, "T")}},
       report({0, 0, 0, 0, 0, 2})},
      {"static size beyond 64 bits", {}, {}, {{}, {huge}}, report({0, 0, 0, 0, 0, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SchemaRegistry registry;
    for (const auto& e : c.local_endpoints) add(registry, e);
    for (const auto& t : c.local_types) add(registry, t);
    const auto before = registry.snapshot();
    EXPECT_EQ(registry.apply_schema(c.received, kNoLimit), c.expected);
    // The counts alone could hide a partial change, so the tables are also compared with those
    // from before the merge.
    EXPECT_EQ(registry.snapshot().endpoints, before.endpoints);
    EXPECT_EQ(registry.snapshot().data_types, before.data_types);
  }
}

TEST(SchemaMergeTest, AWinningTypeMayRaiseButNotLowerThePolicy) {
  const auto local = data_type(150, "T", "local", {201}, E2eEncryptionPolicy::PreferOn);
  for (auto policy : {E2eEncryptionPolicy::PreferOff, E2eEncryptionPolicy::RequireOn}) {
    const std::function<DataTypeDefinition(std::string)> make = [&](std::string d) {
      return data_type(150, "T", std::move(d), {201}, policy);
    };
    SchemaRegistry registry;
    add(registry, local);
    SchemaSnapshot received;
    // The description is chosen so that the received type wins by its key in both rounds. Only the
    // policy is left to decide: PreferOff is below the local PreferOn and is refused, RequireOn is
    // above it and replaces the record.
    received.data_types = {make(description_where(make, local, schema_fingerprint, true))};
    auto result = registry.apply_schema(received, kNoLimit);
    if (policy == E2eEncryptionPolicy::PreferOff) {
      EXPECT_EQ(result, report({0, 0, 0, 0, 0, 1}));
      EXPECT_EQ(registry.find_data_type(150), local);
    } else {
      EXPECT_EQ(result, report({0, 0, 0, 0, 1, 0}));
      EXPECT_EQ(registry.find_data_type(150), received.data_types[0]);
    }
  }
}

}  // namespace
}  // namespace vrelmox
