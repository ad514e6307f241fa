/*
 * Exercises loading JSON schema documents, mostly through SchemaRegistry::load_schema_json_bytes,
 * by feeding small hand-written documents to a registry and checking the records, ids or error
 * that come back. The recurring rule is that a load is all or nothing: many tests take a
 * RegistryState before a refused document and require an equal one afterwards, counters included.
 * Documents are assembled from string pieces with type_doc, kElement and endpoints_doc, so a case
 * spells out only the part it is about. Many expected numbers rest on a fresh registry, where
 * automatic endpoint ids start at 203 and data type ids at 100, so an extra registration before a
 * load can shift them.
 */
#include "config/schema_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/registry.hpp"
#include "support/result_printers.hpp"

namespace vrelmox {
namespace {

// Expected for text that is not acceptable JSON or whose fields have the wrong presence, type or
// range. A well-formed document with an unknown spelling or reference gives bad_arg instead, and
// the two groups are tested separately below.
const CoreError kShape = CoreError::unpack("schema json");
// Built by the same factory as kTooLarge and told apart by the text alone: this one is about the
// size of the resulting registry, the other about the length of the input.
const CoreError kBudget = CoreError::packet_too_large("Schema exceeds maximum shared queue budget");
const CoreError kTooLarge = CoreError::packet_too_large("Schema JSON exceeds bounded input size");

// Everything a load may change: both tables and both counters.
struct RegistryState {
  // Held by value, so that a state taken before a load can be compared with one taken after it.
  SchemaSnapshot snapshot;
  std::uint32_t next_endpoint_id;
  std::uint32_t next_type_id;

  explicit RegistryState(const SchemaRegistry& r)
      : snapshot(r.snapshot()),
        next_endpoint_id(r.next_endpoint_id()),
        next_type_id(r.next_type_id()) {}
  // Comparing the counters as well as the tables catches a failed load that removes its records
  // but leaves their ids spent, which would shift the ids handed out by the next document.
  friend bool operator==(const RegistryState& a, const RegistryState& b) {
    return a.snapshot.endpoints == b.snapshot.endpoints &&
           a.snapshot.data_types == b.snapshot.data_types &&
           a.next_endpoint_id == b.next_endpoint_id && a.next_type_id == b.next_type_id;
  }
};

// A document with no endpoints of its own and one data type "T" with the given extra fields.
std::string type_doc(const std::string& fields, const std::string& message_class = "Data") {
  // The fields land after "endpoints" and its comma, so they must be non-empty and must not end in
  // a comma. Since "class" is already written here, a caller that passes it again produces a
  // duplicate key.
  return R"({"endpoints": [], "types": [{"name": "T", "class": ")" + message_class +
         R"(", "endpoints": [], )" + fields + "}]}";
}

// The smallest valid element, for cases that are about some other field. It has no trailing comma,
// so further fields are appended as ", \"key\": value".
const std::string kElement = R"("element": {"kind": "Dynamic", "data_type": "UInt8"})";

TEST(SchemaJsonTest, ShapeErrorsFailWithUnpackAndChangeNothing) {
  // The outer object is one level and the brackets add 127, which makes 128, one more than is
  // accepted. The nesting sits under the unknown key "x", so skipped values count towards the
  // depth too.
  const std::string nested_128 = R"({"x": )" + std::string(127, '[') + std::string(127, ']') +
                                 R"(, "endpoints": [], "types": []})";
  // The rows differ from valid documents in small ways: "types" before "endpoints", both
  // "description" and "doc" in one record, a repeated known key, trailing text, a byte order mark,
  // invalid UTF-8. Endpoint arrays of four or six items fail because that form takes exactly five.
  // Numbers fail here when they do not fit their field: priority 256 exceeds eight bits, and count
  // 18446744073709551616 is 2^64, one past the largest 64-bit value.
  const std::string cases[] = {
      "",
      "   \n",
      R"({"types": [], "endpoints": []})",
      R"({"endpoints": [{"name": "A"}]})",
      R"({"types": []})",
      R"({"endpoints": [{"name": "A", "description": "x", "doc": "y"}], "types": []})",
      R"({"endpoints": [{"name": null}], "types": []})",
      R"({"endpoints": [{"name": "A", "name": "B"}], "types": []})",
      R"({"endpoints": [{"rust": "R"}], "types": []})",
      R"({"endpoints": [{"name": 5}], "types": []})",
      R"({"endpoints": [{"name": "A", "link_local_only": "true"}], "types": []})",
      R"({"endpoints": [{"name": "A", "description": ["x"]}], "types": []})",
      R"({"endpoints": [null, "A", null, null], "types": []})",
      R"({"endpoints": [[null, "A", null, null, null, null]], "types": []})",
      R"({"endpoints": [1], "types": []})",
      R"({"endpoints": {}, "types": []})",
      R"({"endpoints": [], "types": "none"})",
      R"({"endpoints": [], "types": []}{"endpoints": [], "types": []})",
      R"({"endpoints": [], "types": []} x)",
      R"({"endpoints": [], "types": [],})",
      R"({"endpoints": [] /* c */, "types": []})",
      R"([])",
      R"("endpoints")",
      "\xEF\xBB\xBF{\"endpoints\": [], \"types\": []}",
      "{\"endpoints\": [{\"name\": \"\xFF\"}], \"types\": []}",
      nested_128,
      // Data type shapes.
      type_doc(R"("element": {"kind": "static", "data_type": "UInt8"})"),
      type_doc(R"("element": {"data_type": "UInt8"})"),
      type_doc(R"("element": {"kind": "Static", "kind": "Static", "data_type": "UInt8"})"),
      type_doc(R"("element": {"kind": "Static", "data_type": "UInt8", "data_type": "UInt8"})"),
      type_doc(R"("element": {"kind": "Static"})"),
      type_doc(R"("element": {"kind": "Static", "data_type": 2})"),
      type_doc(R"("element": {"kind": "Static", "data_type": "UInt8", "count": -1})"),
      type_doc(R"("element": {"kind": "Static", "data_type": "UInt8", "count": 1.5})"),
      type_doc(R"("element": {"kind": "Static", "data_type": "UInt8", "count": "3"})"),
      type_doc(
          R"("element": {"kind": "Static", "data_type": "UInt8", "count": 18446744073709551616})"),
      type_doc(R"("element": "UInt8")"),
      type_doc(R"("element": null)"),
      type_doc(R"("element": ["Static", "UInt8"])"),
      type_doc(R"("element": ["Dynamic", "UInt8", 1])"),
      type_doc(R"("element": ["Static", "UInt8", 1, 2])"),
      type_doc(kElement + R"(, "e2e_encryption": true)"),
      type_doc(kElement + R"(, "priority": 256)"),
      type_doc(kElement + R"(, "priority": -1)"),
      type_doc(kElement + R"(, "priority": 1.5)"),
      type_doc(kElement + R"(, "priority": 1e2)"),
      type_doc(kElement + R"(, "reliable": "true")"),
      type_doc(kElement + R"(, "class": "Data")"),
      R"({"endpoints": [], "types": [{"name": "T", "endpoints": [], )" + kElement + "}]}",
      R"({"endpoints": [], "types": [{"name": "T", "class": null, "endpoints": [], )" + kElement +
          "}]}",
      R"({"endpoints": [], "types": [{"name": "T", "class": "Data", "endpoints": null, )" +
          kElement + "}]}",
      R"({"endpoints": [], "types": [{"name": "T", "class": "Data", "endpoints": [7], )" +
          kElement + "}]}",
      R"({"endpoints": [], "types": [[null, "T", null, "Data", ["Dynamic", "UInt8"], []]]})",
  };
  for (const auto& doc : cases) {
    // A new registry for each document keeps one case from hiding or causing a failure in another.
    SchemaRegistry registry;
    const RegistryState before(registry);
    EXPECT_EQ(registry.load_schema_json_bytes(doc), fail(kShape)) << doc;
    EXPECT_EQ(RegistryState(registry), before) << doc;
  }
}

TEST(SchemaJsonTest, NestingUpTo127LevelsIsAccepted) {
  SchemaRegistry registry;
  // One object level plus 126 arrays gives 127, the deepest nesting accepted. The same document
  // with one more pair of brackets is in the shape error list above.
  const std::string doc = R"({"x": )" + std::string(126, '[') + std::string(126, ']') +
                          R"(, "endpoints": [], "types": []})";
  EXPECT_TRUE(registry.load_schema_json_bytes(doc));
}

TEST(SchemaJsonTest, AFailingDocumentRemovesWhatItAddedBeforeTheFailure) {
  SchemaRegistry registry;
  // Gives the registry a record that no document added, so restoring it means more than emptying
  // the tables: KEPT has to survive each failed load.
  ASSERT_TRUE(registry.register_endpoint(250, "KEPT", "", false));
  const RegistryState before(registry);
  const std::string docs[] = {
      // Shape error after two records were applied.
      R"({"endpoints": [{"name": "A"}, {"name": "KEPT", "rust": "K"}],
          "types": [{"name": "T", "class": "Data", "endpoints": ["A"], )" +
          kElement + R"(}, {"name": 7}]})",
      // Refused record after others were applied.
      R"({"endpoints": [{"name": "A"}], "types": [{"name": "T", "class": "Data",
          "endpoints": ["A"], )" +
          kElement + R"(}, {"name": "U", "class": "Data",
          "endpoints": ["NOPE"], )" +
          kElement + "}]}",
      // Missing "types" is found only at the end.
      R"({"endpoints": [{"name": "A"}, {"name": "B"}]})",
  };
  for (const auto& doc : docs) {
    // The documents fail for different reasons, so this asserts just the refusal. The state
    // comparison after it is the point of the test.
    EXPECT_FALSE(registry.load_schema_json_bytes(doc)) << doc;
    EXPECT_EQ(RegistryState(registry), before) << doc;
  }
}

TEST(SchemaJsonTest, EndpointRecordForms) {
  struct Case {
    // One entry of the "endpoints" array, written as it stands in JSON, either in object or in
    // array form.
    const char* record;
    EndpointDefinition expected;
  };
  // The expected id shows how the key was chosen. 203 is the first automatic id, while 100 to 102
  // belong to fixed keys. With "rust" null or absent the name acts as the key, so the name "Radio"
  // yields 101, but "radio" yields 203 because the match is case-sensitive. The array form holds,
  // in order, key, name, description, link-local flag and broadcast mode. A broadcast mode of
  // "Never" sets link_local_only.
  const Case cases[] = {
      {R"({"name": "A"})", {203, "A", "", false}},
      {R"({"rust": null, "name": "A", "doc": "d"})", {203, "A", "d", false}},
      {R"({"name": "A", "description": null, "link_local_only": true})", {203, "A", "", true}},
      {R"({"name": "A", "broadcast_mode": "Never"})", {203, "A", "", true}},
      {R"({"name": "A", "broadcast_mode": "Always", "link_local_only": null})",
       {203, "A", "", false}},
      {R"({"name": "A", "extra": {"nested": [1, 2, {"deep": null}]}, "more": 1.5})",
       {203, "A", "", false}},
      {R"({"name": "caf\u00e9\n"})", {203, "caf\xC3\xA9\n", "", false}},
      {R"([null, "Radio", null, null, null])", {101, "Radio", "", false}},
      {R"(["SdCard", "CARD", "log", false, "Never"])", {100, "CARD", "log", true}},
      {R"({"rust": "SoftwareBus", "name": "BUS"})", {102, "BUS", "", false}},
      {R"({"name": "radio"})", {203, "radio", "", false}},
  };
  for (const auto& c : cases) {
    SchemaRegistry registry;
    const std::string doc = std::string(R"({"endpoints": [)") + c.record + R"(], "types": []})";
    ASSERT_TRUE(registry.load_schema_json_bytes(doc)) << doc;
    // The lookup goes by the expected id, so a record stored under a different id fails here just
    // as one with wrong fields does.
    EXPECT_EQ(registry.find_endpoint(c.expected.id), c.expected) << doc;
  }
}

TEST(SchemaJsonTest, DataTypeFields) {
  struct Case {
    std::string fields;
    WireShape shape;
    ReliableMode mode;
    std::uint8_t priority;
    E2eEncryptionPolicy policy;
    // Stays last because the rows are initialized by position: a row that leaves it out gets
    // "Data", and only the Warning and Error rows set it.
    const char* message_class = "Data";
  };
  const auto u16 = WireShape::make_static(ElementKind::UInt16, 1);
  const auto dyn = WireShape::make_dynamic(ElementKind::UInt8);
  const auto none = ReliableMode::None;
  const auto off = E2eEncryptionPolicy::PreferOff;
  // Takes a C string, which is why the count loop further down has to pass its assembled text
  // through c_str().
  const auto el = [](const char* element) { return std::string(R"("element": )") + element; };
  // A Static count that is absent or null means 1. For Dynamic the object form ignores "count"
  // altogether, even when it is repeated with a string value. Where both reliability fields
  // appear, a "reliable_mode" other than "None" wins over "reliable", whereas "None" lets
  // "reliable": true turn the mode into Ordered. Null optional fields behave as if absent.
  const Case cases[] = {
      {el(R"({"kind": "Static", "data_type": "UInt16"})"), u16, none, 0, off},
      {el(R"({"kind": "Static", "data_type": "UInt16", "count": null})"), u16, none, 0, off},
      {el(R"({"count": 4, "data_type": "Int32", "kind": "Static"})"),
       WireShape::make_static(ElementKind::Int32, 4), none, 0, off},
      {el(R"({"kind": "Static", "data_type": "UInt8", "count": 4294967295, "x": [1]})"),
       WireShape::make_static(ElementKind::UInt8, 0xFFFFFFFFu), none, 0, off},
      {el(R"({"kind": "Dynamic", "data_type": "UInt8", "count": 9, "count": "x"})"), dyn, none, 0,
       off},
      {el(R"(["Static", "Float32", 2])"), WireShape::make_static(ElementKind::Float32, 2), none, 0,
       off},
      {el(R"(["Static", "Bool", null])"), WireShape::make_static(ElementKind::Bool, 1), none, 0,
       off},
      {el(R"(["Dynamic", "String"])"), WireShape::make_dynamic(ElementKind::String), none, 0, off},
      {kElement + R"(, "priority": 255)", dyn, none, 255, off},
      {kElement, WireShape::make_dynamic(ElementKind::UInt8, MessageClass::Warning), none, 0, off,
       "Warning"},
      {kElement, WireShape::make_dynamic(ElementKind::UInt8, MessageClass::Error), none, 0, off,
       "Error"},
      {kElement + R"(, "priority": null, "reliable": null, "reliable_mode": null)", dyn, none, 0,
       off},
      {kElement + R"(, "reliable": true)", dyn, ReliableMode::Ordered, 0, off},
      {kElement + R"(, "reliable": false)", dyn, none, 0, off},
      {kElement + R"(, "reliable_mode": "None", "reliable": true)", dyn, ReliableMode::Ordered, 0,
       off},
      {kElement + R"(, "reliable_mode": "None")", dyn, none, 0, off},
      {kElement + R"(, "reliable_mode": "Ordered", "reliable": false)", dyn, ReliableMode::Ordered,
       0, off},
      {kElement + R"(, "reliable_mode": "Unordered", "reliable": false)", dyn,
       ReliableMode::Unordered, 0, off},
      {kElement + R"(, "e2e_encryption": null)", dyn, none, 0, off},
  };
  for (const auto& c : cases) {
    SchemaRegistry registry;
    const std::string doc = type_doc(c.fields, c.message_class);
    ASSERT_TRUE(registry.load_schema_json_bytes(doc)) << doc;
    const auto t = registry.find_data_type_by_name("T");
    // Must be an ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(t) << doc;
    EXPECT_EQ(t->id, 100u);
    EXPECT_EQ(t->shape, c.shape) << doc;
    // Compared separately so that a wrong class is reported whether or not shape equality takes it
    // into account.
    EXPECT_EQ(t->shape.message_class, c.shape.message_class) << doc;
    EXPECT_EQ(t->reliable_mode, c.mode) << doc;
    EXPECT_EQ(t->priority, c.priority) << doc;
    EXPECT_EQ(t->e2e_policy, c.policy) << doc;
  }
  // A Static count beyond what the schema nodes share can carry (a u32) is refused.
  for (const char* count : {"4294967296", "18446744073709551615"}) {
    SchemaRegistry registry;
    // 4294967296 is one past the largest u32, which a row above accepts. 18446744073709551615
    // still fits 64 bits, so it gets past the number check that makes the next larger value a
    // shape error, and is refused for the u32 limit instead.
    const std::string doc = type_doc(
        el((std::string(R"({"kind": "Static", "data_type": "UInt8", "count": )") + count + "}")
               .c_str()),
        "Data");
    EXPECT_FALSE(registry.load_schema_json_bytes(doc)) << doc;
    EXPECT_FALSE(registry.find_data_type_by_name("T")) << doc;
  }
}

TEST(SchemaJsonTest, EncryptionPolicySpellings) {
  // "true" and "false" are quoted strings here. A bare JSON true in this field is a shape error,
  // as the first test shows.
  const std::pair<const char*, E2eEncryptionPolicy> cases[] = {
      {"PreferOff", E2eEncryptionPolicy::PreferOff}, {"prefer_off", E2eEncryptionPolicy::PreferOff},
      {"off", E2eEncryptionPolicy::PreferOff},       {"false", E2eEncryptionPolicy::PreferOff},
      {"PreferOn", E2eEncryptionPolicy::PreferOn},   {"prefer_on", E2eEncryptionPolicy::PreferOn},
      {"preferred", E2eEncryptionPolicy::PreferOn},  {"true", E2eEncryptionPolicy::PreferOn},
      {"RequireOn", E2eEncryptionPolicy::RequireOn}, {"require_on", E2eEncryptionPolicy::RequireOn},
      {"required", E2eEncryptionPolicy::RequireOn},
  };
  for (auto [text, policy] : cases) {
    SchemaRegistry registry;
    // The extra "\"" closes the JSON string opened just before the spelling.
    ASSERT_TRUE(registry.load_schema_json_bytes(
        type_doc(kElement + R"(, "e2e_encryption": ")" + text + "\"")))
        << text;
    EXPECT_EQ(registry.find_data_type_by_name("T")->e2e_policy, policy) << text;
  }
}

TEST(SchemaJsonTest, UnlistedSpellingsAndReferencesAreBadArg) {
  // These documents have the right shape, but a value in them names nothing known. Matching is
  // exact, so "uint8", "data", "ordered" and "REQUIRED" are refused although they differ from
  // accepted spellings only in case. In the overflow row, 9223372036854775808 is 2^63, and two
  // bytes per element make 2^64.
  const std::string cases[] = {
      type_doc(R"("element": {"kind": "Static", "data_type": "uint8"})"),
      type_doc(R"("element": {"kind": "Dynamic", "data_type": "Float"})"),
      type_doc(kElement, "data"),
      type_doc(kElement + R"(, "reliable_mode": "ordered")"),
      type_doc(kElement + R"(, "e2e_encryption": "REQUIRED")"),
      // Element size times count beyond 64 bits.
      type_doc(
          R"("element": {"kind": "Static", "data_type": "UInt16", "count": 9223372036854775808})"),
      R"({"endpoints": [{"name": "A"}], "types": [{"name": "T", "class": "Data",
          "endpoints": ["A", "NOPE"], )" +
          kElement + "}]}",
  };
  for (const auto& doc : cases) {
    SchemaRegistry registry;
    const RegistryState before(registry);
    EXPECT_EQ(registry.load_schema_json_bytes(doc), fail(CoreError::bad_arg())) << doc;
    EXPECT_EQ(RegistryState(registry), before) << doc;
  }
}

TEST(SchemaJsonTest, DocumentOrderAndExtraTopLevelKeys) {
  SchemaRegistry registry;
  // Unknown top-level keys are skipped wherever they stand, and "endpoints" may appear again after
  // "types". T can refer to A because A comes in the earlier array.
  const std::string doc = R"({"meta": {"a": [1, {"b": null}]}, "endpoints": [{"name": "A"}],
      "version": 3, "types": [{"name": "T", "class": "Data", "endpoints": ["A"], )" +
                          kElement + R"(}], "endpoints": [{"name": "B"}], "z": "q"})";
  ASSERT_TRUE(registry.load_schema_json_bytes(doc));
  EXPECT_EQ(registry.find_endpoint_by_name("A")->id, 203u);
  EXPECT_EQ(registry.find_endpoint_by_name("B")->id, 204u);
  EXPECT_EQ(registry.find_data_type(100)->endpoints, (std::vector<std::uint32_t>{203}));
  // Two endpoints took 203 and 204 and one type took 100, so each counter stands one past the last
  // id it gave out.
  EXPECT_EQ(registry.next_endpoint_id(), 205u);
  EXPECT_EQ(registry.next_type_id(), 101u);

  SchemaRegistry empty;
  const RegistryState before(empty);
  // Both arrays are required but may be empty. Such a document succeeds and leaves the counters
  // where they were.
  EXPECT_TRUE(empty.load_schema_json_bytes(R"({"endpoints": [], "types": []})"));
  EXPECT_EQ(RegistryState(empty), before);
}

TEST(SchemaJsonTest, FixedKeysPickIds) {
  SchemaRegistry registry;
  std::string types;
  // The order matters: the position of a key in this list, added to 100, is the id the key must
  // receive.
  const char* keys[] = {"GpsData",       "ImuData",     "BatteryStatus", "SystemStatus",
                        "BarometerData", "MessageData", "Heartbeat",     "IpcMessage"};
  for (const char* key : keys) {
    if (!types.empty()) types += ", ";
    types += std::string(R"({"rust": ")") + key + R"(", "name": "N_)" + key +
             R"(", "class": "Data", "endpoints": [], )" + kElement + "}";
  }
  ASSERT_TRUE(registry.load_schema_json_bytes(R"({"endpoints": [], "types": [)" + types + "]}"));
  for (std::uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(registry.find_data_type(100 + i)->name, std::string("N_") + keys[i]);
  }
  // The counter has moved past the highest fixed id in use, 107, so a following type without a
  // fixed key would not collide with these eight.
  EXPECT_EQ(registry.next_type_id(), 108u);

  // A type without a fixed key takes next_type_id (100 on a fresh registry), so a later
  // "GpsData" collides with it and the whole document fails.
  SchemaRegistry fresh;
  const RegistryState before(fresh);
  // FIRST takes 100, the id that "GpsData" is bound to. Listing the GpsData record first would
  // avoid the clash, so types with fixed keys belong ahead of the others. Endpoint E is there to
  // show that records of the other table are withdrawn as well.
  const std::string colliding = R"({"endpoints": [{"name": "E"}], "types": [
      {"name": "FIRST", "class": "Data", "endpoints": [], )" +
                                kElement + R"(},
      {"rust": "GpsData", "name": "GPS", "class": "Data", "endpoints": [], )" +
                                kElement + "}]}";
  EXPECT_EQ(fresh.load_schema_json_bytes(colliding), fail(CoreError::bad_arg()));
  EXPECT_EQ(RegistryState(fresh), before);
}

TEST(SchemaJsonTest, LoadingTwice) {
  const std::string fixed = R"({"endpoints": [{"rust": "Radio", "name": "RADIO"}], "types": [
      {"rust": "GpsData", "name": "GPS", "class": "Data", "endpoints": ["Radio"], )" +
                            kElement + "}]}";
  SchemaRegistry registry;
  ASSERT_TRUE(registry.load_schema_json_bytes(fixed));
  const RegistryState after_first(registry);
  // Fixed keys lead to the same ids again, 101 and 100, and the fields there are equal, so the
  // second load succeeds without adding anything.
  EXPECT_TRUE(registry.load_schema_json_bytes(fixed));
  EXPECT_EQ(RegistryState(registry), after_first);

  const std::string unfixed = R"({"endpoints": [{"name": "LOOSE"}], "types": []})";
  ASSERT_TRUE(registry.load_schema_json_bytes(unfixed));
  const RegistryState after_unfixed(registry);
  // "LOOSE" has no fixed id that would lead back to the existing record, so repeating the document
  // is refused instead of being taken as the same endpoint.
  EXPECT_EQ(registry.load_schema_json_bytes(unfixed), fail(CoreError::bad_arg()));
  EXPECT_EQ(RegistryState(registry), after_unfixed);
}

TEST(SchemaJsonTest, EndpointReferencesResolveKeysFirst) {
  SchemaRegistry registry;
  // Each reference tests one rule. "Radio" is a key, not the name RADIO_LINK. "VRELMOX_ERROR" is
  // redefined as a key by this document, so it leads to MY_ERRORS at 203 and not to the built-in
  // endpoint. "K" is used twice and the first record, 204, holds it. "SECOND" is no key and is
  // found by name at 205. "VRELMOX_DISCOVERY" falls through to a built-in, 201.
  const std::string doc = R"({"endpoints": [
      {"rust": "Radio", "name": "RADIO_LINK"},
      {"rust": "VRELMOX_ERROR", "name": "MY_ERRORS"},
      {"rust": "K", "name": "FIRST"},
      {"rust": "K", "name": "SECOND"}],
    "types": [{"name": "T", "class": "Data", "endpoints":
      ["Radio", "VRELMOX_DISCOVERY", "VRELMOX_ERROR", "K", "SECOND"], )" +
                          kElement + "}]}";
  ASSERT_TRUE(registry.load_schema_json_bytes(doc));
  EXPECT_EQ(registry.find_endpoint_by_name("MY_ERRORS")->id, 203u);
  EXPECT_EQ(registry.find_endpoint_by_name("FIRST")->id, 204u);
  EXPECT_EQ(registry.find_endpoint_by_name("SECOND")->id, 205u);
  EXPECT_EQ(registry.find_data_type_by_name("T")->endpoints,
            (std::vector<std::uint32_t>{101, 201, 203, 204, 205}));

  // Keys belong to one load; a later document reaches those endpoints by name only.
  const auto later = [](const char* ref) {
    return std::string(R"({"endpoints": [], "types": [{"name": "U", "class": "Data",
        "endpoints": [")") +
           ref + R"("], "element": ["Dynamic", "UInt8"]}]})";
  };
  // The refused document leaves no type "U" behind, so the next line can use the same type name
  // again.
  EXPECT_EQ(registry.load_schema_json_bytes(later("K")), fail(CoreError::bad_arg()));
  EXPECT_TRUE(registry.load_schema_json_bytes(later("FIRST")));
}

TEST(SchemaJsonTest, ByteBudgetCountsKeysAndNewRecords) {
  // On a fresh registry (2296 bytes) a new endpoint with a name of n bytes and no "rust" costs
  // 48 + 2n (the name is also its key): the budget of 102400 allows n = 50028.
  const auto endpoint_doc = [](std::size_t n) {
    return R"({"endpoints": [{"name": ")" + std::string(n, 'e') + R"("}], "types": []})";
  };
  {
    SchemaRegistry registry;
    // 102400 - 2296 leaves 100104 bytes, and 48 + 2 * 50028 is exactly 100104, so reaching the
    // limit is allowed. One more character costs two bytes and goes over it.
    EXPECT_TRUE(registry.load_schema_json_bytes(endpoint_doc(50028)));
  }
  {
    SchemaRegistry registry;
    EXPECT_EQ(registry.load_schema_json_bytes(endpoint_doc(50029)), fail(kBudget));
    // A fresh registry already holds three endpoints, so this count means the oversized one was
    // not kept.
    EXPECT_EQ(registry.snapshot().endpoints.size(), 3u);
  }

  // Records already registered with equal fields: an endpoint is charged its key length, a data
  // type nothing.
  const std::string repeat = R"({"endpoints": [{"rust": "SdCard", "name": "SD"}], "types": [
      {"rust": "GpsData", "name": "GPS", "class": "Data", "endpoints": [], )" +
                             kElement + "}]}";
  // "SdCard" is six bytes long, so the repeated load needs exactly six: it fits with a headroom of
  // 6 and fails with 5. That the first case passes also shows that the repeated data type is
  // charged nothing.
  for (std::uint64_t headroom : {6u, 5u}) {
    SchemaRegistry registry;
    ASSERT_TRUE(registry.load_schema_json_bytes(repeat));
    // A directly registered endpoint has no key, so it costs 48 plus its name length once. Taking
    // both 48 and the headroom off the free space leaves the length of the filler name.
    const std::uint64_t pad = kSchemaLoadByteLimit - registry.memory_bytes() - 48 - headroom;
    ASSERT_TRUE(registry.register_endpoint(900, std::string(pad, 'p'), "", false));
    // Guards the arithmetic above: if the cost of a record changes, the test stops here instead of
    // giving a misleading result about the repeated load.
    ASSERT_EQ(registry.memory_bytes(), kSchemaLoadByteLimit - headroom);
    if (headroom == 6) {
      EXPECT_TRUE(registry.load_schema_json_bytes(repeat));
    } else {
      EXPECT_EQ(registry.load_schema_json_bytes(repeat), fail(kBudget));
    }
  }
}

TEST(SchemaJsonTest, ReferencesAreCheckedBeforeTheBudgetAndSpellingsAfter) {
  // A description of 110000 bytes is by itself larger than the whole budget of 102400, so any
  // record carrying it is over the limit.
  const std::string big(110000, 'd');
  const auto doc = [&](const char* endpoint, const char* message_class) {
    return R"({"endpoints": [], "types": [{"name": "T", "description": ")" + big +
           R"(", "class": ")" + message_class + R"(", "endpoints": [")" + endpoint + R"("], )" +
           kElement + "}]}";
  };
  SchemaRegistry registry;
  // Both calls break two rules at once, and the error tells which check ran first. An unknown
  // endpoint is reported ahead of the budget, but the budget is reported ahead of the unknown
  // class "Nope".
  EXPECT_EQ(registry.load_schema_json_bytes(doc("NOPE", "Data")), fail(CoreError::bad_arg()));
  EXPECT_EQ(registry.load_schema_json_bytes(doc("VRELMOX_ERROR", "Nope")), fail(kBudget));
}

TEST(SchemaJsonTest, InputSizeBound) {
  SchemaRegistry registry;
  std::string doc = R"({"endpoints": [], "types": []})";
  // Padding with trailing spaces keeps the document valid, so its length is the only thing that
  // changes between the two loads.
  doc.resize(kMaxSchemaJsonBytes, ' ');
  EXPECT_TRUE(registry.load_schema_json_bytes(doc));
  doc.push_back(' ');
  EXPECT_EQ(registry.load_schema_json_bytes(doc), fail(kTooLarge));
  // This input is not JSON at all, yet the size error is expected, so the length has to be checked
  // before parsing.
  EXPECT_EQ(registry.load_schema_json_bytes(std::string(kMaxSchemaJsonBytes + 1, 'x')),
            fail(kTooLarge));
}

// Ids the registry hands out itself stay within what the wire carries: endpoints 0 to 255,
// data types 0 to 4095. A record that would need a larger one fails the whole document.
const CoreError kNoEndpointId = CoreError::generic(
    "no automatic endpoint id left: the packet wire carries endpoint ids up to 255");
const CoreError kNoTypeId = CoreError::generic(
    "no automatic data type id left: the packet wire carries data type ids up to 4095");

// Builds a document whose endpoints are named prefix plus index: a count of 2 and "E" give E0 and
// E1. Separators go in front of each later entry because a trailing comma would be a shape error.
std::string endpoints_doc(int count, const std::string& prefix) {
  std::string endpoints;
  for (int i = 0; i < count; ++i) {
    if (i) endpoints += ", ";
    endpoints += R"({"name": ")" + prefix + std::to_string(i) + R"("})";
  }
  return R"({"endpoints": [)" + endpoints + R"(], "types": []})";
}

TEST(SchemaJsonTest, AutomaticEndpointIdsEndAt255) {
  // On a fresh registry the counter stands at 203: the 54th endpoint would need 256.
  SchemaRegistry registry;
  const RegistryState fresh(registry);
  EXPECT_EQ(registry.load_schema_json_bytes(endpoints_doc(54, "E")), fail(kNoEndpointId));
  EXPECT_EQ(RegistryState(registry), fresh);

  // The ids 203 to 255 are 53 numbers, so E52 takes the last one. This load also relies on the
  // failed one before it having given its 53 ids back.
  ASSERT_TRUE(registry.load_schema_json_bytes(endpoints_doc(53, "E")));
  EXPECT_EQ(registry.find_endpoint_by_name("E52")->id, 255u);
  const RegistryState full(registry);
  // Now the counter is used up before the load begins, so even a single endpoint without a fixed
  // key is refused.
  EXPECT_EQ(registry.load_schema_json_bytes(endpoints_doc(1, "LATE")), fail(kNoEndpointId));
  EXPECT_EQ(RegistryState(registry), full);

  // Fixed keys need no id from the counter; explicit ids above 255 stay registrable.
  EXPECT_TRUE(registry.load_schema_json_bytes(
      R"({"endpoints": [{"rust": "Radio", "name": "RADIO"}], "types": []})"));
  EXPECT_EQ(registry.find_endpoint_by_name("RADIO")->id, 101u);
  EXPECT_EQ(registry.register_endpoint(300, "LOCAL", "", false), 300u);
}

TEST(SchemaJsonTest, AutomaticIdsOutliveExplicitIdsAboveTheWireRange) {
  // An endpoint of 1000 and a type of 4096, registered and removed, spend no automatic id: a
  // later document still gets the next ones.
  SchemaRegistry registry;
  // The type refers to endpoint 200, which a fresh registry already has, so it does not depend on
  // the endpoint registered next.
  const std::uint32_t endpoints[] = {200};
  ASSERT_TRUE(registry.register_endpoint(1000, "FAR", "", false));
  ASSERT_TRUE(registry.register_data_type(4096, "FAR_TYPE", "",
                                          WireShape::make_dynamic(ElementKind::UInt8), endpoints,
                                          ReliableMode::None, 0, E2eEncryptionPolicy::PreferOff));
  ASSERT_EQ(registry.remove_data_type(4096), true);
  ASSERT_EQ(registry.remove_endpoint(1000), true);
  ASSERT_TRUE(registry.load_schema_json_bytes(
      R"({"endpoints": [{"name": "A"}], "types": [{"name": "T", "class": "Data",
          "endpoints": ["A"], )" +
      kElement + "}]}"));
  EXPECT_EQ(registry.find_endpoint_by_name("A")->id, 203u);
  EXPECT_EQ(registry.find_data_type_by_name("T")->id, 100u);
}

TEST(SchemaJsonTest, AutomaticDataTypeIdsEndAt4095) {
  // Loads and removals move the counter on for good: after 3996 of them it has passed 4095.
  SchemaRegistry registry;
  // Reloading one document works only because T is removed each time, which frees the name. The
  // removal does not lower the counter, so each round uses up one more id.
  const std::string one_type = type_doc(kElement);
  for (std::uint32_t id = 100; id <= 4095; ++id) {
    ASSERT_TRUE(registry.load_schema_json_bytes(one_type)) << id;
    ASSERT_EQ(registry.find_data_type_by_name("T")->id, id);
    ASSERT_EQ(registry.remove_data_type(id), true);
  }
  const RegistryState before(registry);
  const std::string with_endpoint = R"({"endpoints": [{"name": "A"}], "types": [{"name": "T",
      "class": "Data", "endpoints": ["A"], )" +
                                    kElement + "}]}";
  // The second document adds an endpoint before its type runs out of ids, so the state comparison
  // also covers taking that endpoint and its id back.
  for (const auto& doc : {one_type, with_endpoint}) {
    EXPECT_EQ(registry.load_schema_json_bytes(doc), fail(kNoTypeId)) << doc;
    EXPECT_EQ(RegistryState(registry), before) << doc;
  }
  // GpsData does not draw on the exhausted counter. Its fixed id 100 is free again because the
  // loop removed the T that held it.
  EXPECT_TRUE(registry.load_schema_json_bytes(
      R"({"endpoints": [], "types": [{"rust": "GpsData", "name": "GPS", "class": "Data",
          "endpoints": [], )" +
      kElement + "}]}"));
  EXPECT_EQ(registry.find_data_type_by_name("GPS")->id, 100u);
  const auto shape = WireShape::make_dynamic(ElementKind::UInt8);
  EXPECT_EQ(registry.register_data_type(5000, "LOCAL", "", shape, {}, ReliableMode::None, 0,
                                        E2eEncryptionPolicy::PreferOff),
            5000u);
}

TEST(SchemaJsonTest, LinkLocalLoadMarksEveryEndpoint) {
  auto tables = SchemaTables::with_builtins();
  // B asks for false explicitly, and A says nothing. With true as the last argument both end up
  // link-local, so the argument overrides the document and does not merely fill in a default.
  const std::string doc = R"({"endpoints": [{"name": "A"}, {"name": "B", "link_local_only": false}],
      "types": []})";
  // Runs the document on bare tables, without a registry around them, because this is where the
  // link-local argument is passed.
  ASSERT_TRUE(run_schema_document(tables, doc, true));
  EXPECT_TRUE(tables.endpoint_by_name("A")->link_local_only);
  EXPECT_TRUE(tables.endpoint_by_name("B")->link_local_only);
}

}  // namespace
}  // namespace vrelmox
