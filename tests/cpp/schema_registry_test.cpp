/*
 * Exercises the schema registry itself: its built-in content, the rules for inserting and removing
 * records, the automatic id counters, the size estimate and the lookups. Most tests build a
 * registry of their own and compare results and snapshots. A few use the process-wide registry,
 * whose lookups go through a per-thread memo that must notice every change. Tests that touch
 * process-wide state undo it: the tuning settings are restored by a guard object, and the
 * endpoints and types registered there are removed at the end.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/registry.hpp"
#include "config/registry_memo.hpp"
#include "config/tuning.hpp"
#include "support/result_printers.hpp"

namespace vrelmox {
namespace {

constexpr auto kStatic = ElementForm::Static;
constexpr auto kDynamic = ElementForm::Dynamic;

// Restores the process-wide tuning settings when a test changed them.
class TuningRestore {
 public:
  // Must be created before the first change, since it saves whatever is in force at that moment.
  // As a destructor does the restoring, it also happens when a failed ASSERT leaves the test
  // early.
  TuningRestore() : saved_(RuntimeTuningConfig::get()) {}
  // A destructor has no way to hand back a result, so it is dropped on purpose.
  ~TuningRestore() { (void)RuntimeTuningConfig::set(saved_); }

 private:
  RuntimeTuningConfig saved_;
};

TEST(SchemaRegistryTest, FreshRegistryHoldsTheBuiltInSchema) {
  SchemaRegistry registry;
  struct EndpointRow {
    std::uint32_t id;
    const char* name;
  };
  const EndpointRow endpoints[] = {
      {200, "VRELMOX_TIME_SYNC"}, {201, "VRELMOX_DISCOVERY"}, {202, "VRELMOX_ERROR"}};
  struct TypeRow {
    std::uint32_t id;
    const char* name;
    ElementForm form;
    ElementKind kind;
    std::uint64_t count;
    MessageClass message_class;
    std::uint32_t endpoint;
    ReliableMode mode;
    std::uint8_t priority;
  };
  using K = ElementKind;
  using M = MessageClass;
  using R = ReliableMode;
  // Rows stand in id order, and the index of a row equals its type id. The loop below compares by
  // position, so it also checks that the snapshot lists the types by ascending id. Dynamic rows
  // carry a count of 0.
  const TypeRow types[] = {
      {0, "VRELMOX_ERROR", kDynamic, K::String, 0, M::Error, 202, R::None, 255},
      {1, "VRELMOX_RELIABLE_ACK", kStatic, K::UInt32, 2, M::Data, 202, R::None, 250},
      {2, "VRELMOX_RELIABLE_PACKET_REQUEST", kStatic, K::UInt32, 2, M::Data, 202, R::None, 250},
      {3, "VRELMOX_RELIABLE_PARTIAL_ACK", kStatic, K::UInt32, 2, M::Data, 202, R::None, 250},
      {4, "VRELMOX_TIME_SYNC_ANNOUNCE", kStatic, K::UInt64, 2, M::Data, 200, R::None, 245},
      {5, "VRELMOX_TIME_SYNC_REQUEST", kStatic, K::UInt64, 2, M::Data, 200, R::None, 245},
      {6, "VRELMOX_TIME_SYNC_RESPONSE", kStatic, K::UInt64, 4, M::Data, 200, R::None, 245},
      {7, "VRELMOX_DISCOVERY_ANNOUNCE", kDynamic, K::UInt32, 0, M::Data, 201, R::None, 240},
      {8, "VRELMOX_DISCOVERY_TIMESYNC_SOURCES", kDynamic, K::UInt8, 0, M::Data, 201, R::None, 240},
      {9, "VRELMOX_DISCOVERY_TOPOLOGY", kDynamic, K::UInt8, 0, M::Data, 201, R::Ordered, 240},
      {10, "VRELMOX_DISCOVERY_SCHEMA", kDynamic, K::UInt8, 0, M::Data, 201, R::Ordered, 241},
      {11, "VRELMOX_DISCOVERY_TOPOLOGY_REQUEST", kDynamic, K::UInt8, 0, M::Data, 201, R::Ordered,
       242},
      {12, "VRELMOX_DISCOVERY_SCHEMA_REQUEST", kDynamic, K::UInt8, 0, M::Data, 201, R::Ordered,
       242},
      {13, "VRELMOX_MANAGED_VARIABLE_REQUEST", kDynamic, K::UInt8, 0, M::Data, 201, R::Ordered,
       243},
      {14, "VRELMOX_MANAGED_VARIABLE_VALUE", kDynamic, K::UInt8, 0, M::Data, 201, R::Ordered, 243},
      {15, "VRELMOX_DISCOVERY_LEAVE", kDynamic, K::UInt8, 0, M::Data, 201, R::None, 244},
      {16, "VRELMOX_DISCOVERY_LINK_CAPABILITIES", kDynamic, K::UInt8, 0, M::Data, 201, R::None,
       240},
      {17, "VRELMOX_DISCOVERY_ADDRESS", kDynamic, K::UInt8, 0, M::Data, 201, R::Ordered, 244},
      {18, "VRELMOX_P2P_MESSAGE", kDynamic, K::UInt8, 0, M::Data, 201, R::Ordered, 246},
  };

  const auto snapshot = registry.snapshot();
  // An ASSERT rather than an EXPECT, because the loop would read past the end of a shorter list.
  ASSERT_EQ(snapshot.endpoints.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(snapshot.endpoints[i],
              (EndpointDefinition{endpoints[i].id, endpoints[i].name, "", false}));
  }
  ASSERT_EQ(snapshot.data_types.size(), 19u);
  for (std::size_t i = 0; i < 19; ++i) {
    const auto& row = types[i];
    SCOPED_TRACE(row.name);
    const DataTypeDefinition expected{row.id,
                                      row.name,
                                      "",
                                      WireShape{row.form, row.kind, row.message_class, row.count},
                                      {row.endpoint},
                                      row.mode,
                                      row.priority,
                                      E2eEncryptionPolicy::PreferOff};
    EXPECT_EQ(snapshot.data_types[i], expected);
  }
  EXPECT_EQ(registry.next_endpoint_id(), 203u);
  EXPECT_EQ(registry.next_type_id(), 100u);
  // The three endpoints give 3 * 48 plus 47 name bytes, 191 in all. The 19 types give 19 * (80 +
  // 4), as each names one endpoint, plus 509 name bytes, 2105 in all. Together that is 2296. A
  // built-in that is added or renamed changes this number here and in the other tests that use it.
  EXPECT_EQ(registry.memory_bytes(), 2296u);
  EXPECT_EQ(snapshot.estimated_bytes(), 2296u);
}

TEST(SchemaRegistryTest, StaticSizesFollowTheShapeAndTheTuningSettings) {
  SchemaRegistry registry;
  // A static size is the count times the element size: type 1 holds 2 UInt32, so 8 bytes, and type
  // 6 holds 4 UInt64, so 32. Dynamic types such as 0 and 7 have no static size and give 0, as does
  // the unknown id 5000.
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {{1, 8}, {4, 16}, {5, 16},  {6, 32},
                                                           {0, 0}, {7, 0},  {5000, 0}};
  for (auto [type, size] : cases) EXPECT_EQ(data_type_static_size(type, registry), size) << type;

  TuningRestore restore;
  auto tuning = RuntimeTuningConfig::get();
  // Values unlike the usual 1024, so a size computed from the default would show. Three strings of
  // 16 bytes make 48, and two Binary elements of 5 bytes make 10.
  tuning.static_string_length = 16;
  tuning.static_hex_length = 5;
  ASSERT_TRUE(RuntimeTuningConfig::set(tuning));
  ASSERT_TRUE(registry.register_data_type(150, "TEXT", "",
                                          WireShape::make_static(ElementKind::String, 3), {},
                                          ReliableMode::None, 0, E2eEncryptionPolicy::PreferOff));
  ASSERT_TRUE(registry.register_data_type(151, "BLOB", "",
                                          WireShape::make_static(ElementKind::Binary, 2), {},
                                          ReliableMode::None, 0, E2eEncryptionPolicy::PreferOff));
  EXPECT_EQ(data_type_static_size(150, registry), 48u);
  EXPECT_EQ(data_type_static_size(151, registry), 10u);
}

TEST(SchemaRegistryTest, ElementKindNamesAndSizes) {
  // The position in the table is the code of the kind, so the order matters. The 1024 for String
  // and Binary comes from the tuning settings and holds only while these are at their defaults,
  // which is why a test that changes them has to restore them.
  const std::pair<const char*, std::uint64_t> known[] = {
      {"Float64", 8}, {"Float32", 4},   {"UInt8", 1},     {"UInt16", 2},
      {"UInt32", 4},  {"UInt64", 8},    {"UInt128", 16},  {"Int8", 1},
      {"Int16", 2},   {"Int32", 4},     {"Int64", 8},     {"Int128", 16},
      {"Bool", 1},    {"String", 1024}, {"Binary", 1024}, {"NoData", 0}};
  for (std::uint8_t code = 0; code < ElementKind::kCount; ++code) {
    auto kind = parse_message_data_type(known[code].first);
    ASSERT_TRUE(kind) << known[code].first;
    EXPECT_EQ(kind->code(), code);
    EXPECT_EQ(ElementKind::element_size(*kind), known[code].second);
    EXPECT_STREQ(ElementKind::name(*kind), known[code].first);
  }
  // Names must match exactly: another case, a shortened name, an empty string or a space at either
  // end is refused instead of being corrected.
  for (const char* bad : {"uint8", "Float", "", " UInt8", "UInt8 "}) {
    EXPECT_EQ(parse_message_data_type(bad), fail(CoreError::bad_arg())) << bad;
  }
  // Codes run from 0 to 15, so 16 is the first one without a kind.
  EXPECT_FALSE(ElementKind::from_code(16));
}

TEST(SchemaRegistryTest, UnknownIdsReadAsDefaultRecords) {
  SchemaRegistry registry;
  // The info lookups do not fail for an unknown id, they answer with a default record. A caller
  // that has to tell an unknown id from a registered one needs the exists or find functions, which
  // are checked alongside.
  const auto type = registry.data_type_info(5000);
  EXPECT_EQ(*type.name, "UNKNOWN_TYPE");
  EXPECT_EQ(*type.description, "");
  EXPECT_EQ(type.shape, WireShape::make_dynamic(ElementKind::Binary));
  EXPECT_TRUE(type.endpoints->empty());
  EXPECT_EQ(type.reliable_mode, ReliableMode::None);
  EXPECT_EQ(type.priority, 0);
  EXPECT_EQ(type.e2e_policy, E2eEncryptionPolicy::PreferOff);
  EXPECT_FALSE(registry.data_type_exists(5000));
  EXPECT_FALSE(registry.find_data_type(5000));

  const auto endpoint = registry.endpoint_info(42);
  // The placeholder is an ordinary string, so a registered endpoint could carry the same name.
  // Only endpoint_exists or find_endpoint settles whether the id is known.
  EXPECT_EQ(*endpoint.name, "UNKNOWN_ENDPOINT");
  EXPECT_FALSE(endpoint.link_local_only);
  EXPECT_FALSE(registry.endpoint_exists(42));
  EXPECT_FALSE(registry.find_endpoint(42));
  EXPECT_EQ(*data_type_name(5000, registry), "UNKNOWN_TYPE");
  EXPECT_EQ(*endpoint_name(42, registry), "UNKNOWN_ENDPOINT");
  EXPECT_FALSE(data_type_is_reliable(5000, registry));
  // Type 9 is a built-in with Ordered delivery, the counterpart to the default record, whose mode
  // is None.
  EXPECT_TRUE(data_type_is_reliable(9, registry));
}

TEST(SchemaRegistryTest, EndpointInsertRules) {
  SchemaRegistry registry;
  struct Step {
    std::uint32_t id;
    const char* name;
    const char* description;
    bool link_local;
    bool ok;
  };
  // The steps run in order on one registry, and the refusals depend on the first step having
  // stored A under 300. The last two show that built-ins follow the same rule: an identical record
  // is accepted, one with another flag is not.
  const Step steps[] = {
      {300, "A", "", false, true},
      {300, "A", "", false, true},    // identical: accepted, nothing stored twice
      {300, "B", "", false, false},   // same id, other name
      {300, "A", "x", false, false},  // same id, other description
      {300, "A", "", true, false},    // same id, other flag
      {301, "A", "", false, false},   // name taken
      {202, "VRELMOX_ERROR", "", false, true},
      {202, "VRELMOX_ERROR", "", true, false},
  };
  for (const auto& s : steps) {
    auto result = registry.register_endpoint(s.id, s.name, s.description, s.link_local);
    if (s.ok) {
      // A successful registration returns the id, also when the identical record was already
      // there.
      EXPECT_EQ(result, s.id) << s.id << " " << s.name;
    } else {
      EXPECT_EQ(result, fail(CoreError::bad_arg())) << s.id << " " << s.name;
    }
  }
  // Three built-ins and A: neither the repeated nor the refused registrations stored anything.
  EXPECT_EQ(registry.snapshot().endpoints.size(), 4u);
  EXPECT_EQ(registry.find_endpoint_by_name("A")->id, 300u);
}

TEST(SchemaRegistryTest, DataTypeInsertRules) {
  SchemaRegistry registry;
  const std::uint32_t builtin_endpoints[] = {200};
  // Repeats built-in type 5 field by field and leaves only the priority open. With 245 it is the
  // same record and is accepted, with 244 it differs and is refused.
  auto time_sync_request = [&](std::uint8_t priority) {
    return registry.register_data_type(
        5, "VRELMOX_TIME_SYNC_REQUEST", "", WireShape::make_static(ElementKind::UInt64, 2),
        builtin_endpoints, ReliableMode::None, priority, E2eEncryptionPolicy::PreferOff);
  };
  EXPECT_EQ(time_sync_request(245), 5u);
  EXPECT_EQ(time_sync_request(244), fail(CoreError::bad_arg()));

  const std::uint32_t unknown[] = {999};
  const auto shape = WireShape::make_static(ElementKind::UInt8, 4);
  // Refused because endpoint 999 is not registered. The next call registers the same type with no
  // endpoints at all, which is allowed, so the unknown id was the only obstacle.
  EXPECT_EQ(registry.register_data_type(150, "T", "", shape, unknown, ReliableMode::None, 0,
                                        E2eEncryptionPolicy::PreferOff),
            fail(CoreError::bad_arg()));
  EXPECT_EQ(registry.register_data_type(150, "T", "", shape, {}, ReliableMode::None, 0,
                                        E2eEncryptionPolicy::PreferOff),
            150u);
  // Names are unique as well as ids: T already belongs to 150, so 151 cannot have it.
  EXPECT_EQ(registry.register_data_type(151, "T", "", shape, {}, ReliableMode::None, 0,
                                        E2eEncryptionPolicy::PreferOff),
            fail(CoreError::bad_arg()));
  // The policy takes part in the identity of a registered type.
  EXPECT_EQ(registry.register_data_type(150, "T", "", shape, {}, ReliableMode::None, 0,
                                        E2eEncryptionPolicy::PreferOn),
            fail(CoreError::bad_arg()));
  // Dynamic shapes compare without their count.
  EXPECT_EQ(registry.register_data_type(
                152, "D", "", WireShape{kDynamic, ElementKind::UInt8, MessageClass::Data, 7}, {},
                ReliableMode::None, 0, E2eEncryptionPolicy::PreferOff),
            152u);
  // The stored record was given a count of 7 and this one has 0, yet it passes as identical,
  // because a count means nothing for a dynamic shape.
  EXPECT_EQ(registry.register_data_type(152, "D", "", WireShape::make_dynamic(ElementKind::UInt8),
                                        {}, ReliableMode::None, 0, E2eEncryptionPolicy::PreferOff),
            152u);
  // A static size beyond 64 bits is refused rather than wrapped.
  EXPECT_EQ(registry.register_data_type(153, "HUGE", "",
                                        WireShape::make_static(ElementKind::UInt64, 1ULL << 61), {},
                                        ReliableMode::None, 0, E2eEncryptionPolicy::PreferOff),
            fail(CoreError::bad_arg()));
  // So is a Static count the schema that nodes share in discovery cannot carry (a u32), even
  // of a kind without bytes.
  EXPECT_EQ(registry.register_data_type(153, "BIG", "",
                                        WireShape::make_static(ElementKind::UInt64, 1ULL << 60), {},
                                        ReliableMode::None, 0, E2eEncryptionPolicy::PreferOff),
            fail(CoreError::bad_arg()));
  // 2^32 is one more than a u32 can hold. NoData elements take no bytes, so the size is 0 and only
  // a check of the count itself can refuse this.
  EXPECT_EQ(registry.register_data_type(153, "EMPTY", "",
                                        WireShape::make_static(ElementKind::NoData, 1ULL << 32), {},
                                        ReliableMode::None, 0, E2eEncryptionPolicy::PreferOff),
            fail(CoreError::bad_arg()));
  // The largest count accepted. Its size, 8 * 4294967295 bytes, is beyond 32 bits but well within
  // 64, so the limit applies to the count and not to the size.
  EXPECT_EQ(registry.register_data_type(153, "BIG", "",
                                        WireShape::make_static(ElementKind::UInt64, 0xFFFFFFFFu),
                                        {}, ReliableMode::None, 0, E2eEncryptionPolicy::PreferOff),
            153u);
  EXPECT_FALSE(registry.data_type_exists(151));
  // 153 is the highest id that was accepted, and the refused attempts left no trace in the
  // counter.
  EXPECT_EQ(registry.next_type_id(), 154u);
}

TEST(SchemaRegistryTest, RemovalCascadesAndProtectsBuiltIns) {
  SchemaRegistry registry;
  ASSERT_TRUE(registry.register_endpoint(300, "E300", "", false));
  // T150 names a built-in endpoint besides 300. It still goes when 300 is removed: losing one of
  // its endpoints is enough, while T151, which names none, stays.
  const std::uint32_t eps[] = {300, 201};
  ASSERT_TRUE(registry.register_data_type(150, "T150", "",
                                          WireShape::make_dynamic(ElementKind::UInt8), eps,
                                          ReliableMode::None, 0, E2eEncryptionPolicy::PreferOff));
  ASSERT_TRUE(registry.register_data_type(151, "T151", "",
                                          WireShape::make_dynamic(ElementKind::UInt8), {},
                                          ReliableMode::None, 0, E2eEncryptionPolicy::PreferOff));
  // Taken before the removal. The name is read again through this copy once the type is gone from
  // the registry.
  const auto held = registry.data_type_info(150);

  EXPECT_EQ(registry.remove_endpoint(300), true);
  EXPECT_FALSE(registry.data_type_exists(150));
  EXPECT_TRUE(registry.data_type_exists(151));
  // Removing something that is not there is a success with the value false, not an error. Errors
  // are kept for records that may not be removed.
  EXPECT_EQ(registry.remove_endpoint(300), false);
  EXPECT_EQ(*held.name, "T150");  // earlier copies stay valid

  EXPECT_EQ(registry.remove_endpoint(201), fail(CoreError::bad_arg()));
  EXPECT_EQ(registry.remove_data_type(18), fail(CoreError::bad_arg()));
  EXPECT_EQ(registry.remove_data_type_by_name("VRELMOX_ERROR"), fail(CoreError::bad_arg()));
  // 19 is the first id after the built-in types, so it is merely unknown and gives false, where 18
  // gives an error.
  EXPECT_EQ(registry.remove_data_type(19), false);
  EXPECT_EQ(registry.remove_data_type_by_name("NOPE"), false);
  EXPECT_EQ(registry.remove_data_type_by_name("T151"), true);
  EXPECT_EQ(registry.snapshot().data_types.size(), 19u);
}

TEST(SchemaRegistryTest, IdCountersOnlyMoveUpWithinTheWireRange) {
  // Each step registers (or removes) an explicit id; the counters after it. Ids above the wire
  // range (endpoints over 255, types over 4095) leave the counters where they are.
  const auto max = std::numeric_limits<std::uint32_t>::max();
  struct Step {
    bool type;
    bool remove;
    std::uint32_t id;
    std::uint32_t next_endpoint_id, next_type_id;
  };
  // After endpoint 240 the counter is 241. Removing 240 does not bring it back, so a used id is
  // not handed out again, and the lower 210 leaves it alone. The highest ids within the range, 255
  // and 4095, move the counters to 256 and 4096, one past the end. The largest 32-bit value checks
  // that id + 1 does not wrap a counter to 0.
  const Step steps[] = {
      {false, false, 5000, 203, 100}, {false, true, 5000, 203, 100}, {false, false, 256, 203, 100},
      {false, false, max, 203, 100},  {false, false, 240, 241, 100}, {false, true, 240, 241, 100},
      {false, false, 210, 241, 100},  {true, false, 4096, 241, 100}, {true, false, max, 241, 100},
      {true, false, 700, 241, 701},   {true, true, 700, 241, 701},   {true, false, 4095, 241, 4096},
      {false, false, 255, 256, 4096},
  };
  SchemaRegistry registry;
  const std::uint32_t endpoints[] = {200};
  for (const Step& step : steps) {
    // An endpoint and a type with the same id get the same name here, as happens for the largest
    // id. That works because names have to be unique only among endpoints or among types.
    const std::string name = "ID" + std::to_string(step.id);
    if (step.remove) {
      // Compared with true on purpose: a result that merely succeeded could also hold false,
      // meaning that nothing was removed.
      ASSERT_EQ(step.type ? registry.remove_data_type(step.id) : registry.remove_endpoint(step.id),
                true);
    } else if (step.type) {
      ASSERT_TRUE(registry.register_data_type(
          step.id, name, "", WireShape::make_dynamic(ElementKind::UInt8), endpoints,
          ReliableMode::None, 0, E2eEncryptionPolicy::PreferOff));
    } else {
      ASSERT_TRUE(registry.register_endpoint(step.id, name, "", false));
    }
    EXPECT_EQ(registry.next_endpoint_id(), step.next_endpoint_id) << name;
    EXPECT_EQ(registry.next_type_id(), step.next_type_id) << name;
  }
}

TEST(SchemaRegistryTest, SetE2ePolicy) {
  SchemaRegistry registry;
  // The policy is the one property of a built-in type that may be changed. Registering the type
  // again with another policy would be refused as a different record.
  EXPECT_TRUE(registry.set_e2e_policy(10, E2eEncryptionPolicy::RequireOn));
  EXPECT_EQ(registry.data_type_info(10).e2e_policy, E2eEncryptionPolicy::RequireOn);
  // An unknown type gives its own error here, not the bad_arg of the insert and remove functions.
  EXPECT_EQ(registry.set_e2e_policy(5000, E2eEncryptionPolicy::PreferOn),
            fail(CoreError::invalid_type()));
}

// Lookups on the process-wide registry answer from the registry as it is after every change,
// on the thread that made the change and on any other.
TEST(SchemaRegistryTest, GlobalLookupsFollowEveryChange) {
  // The registry is shared with the other tests in this process, so the ids and names are ones
  // those tests do not use. The last step removes the endpoint, and the type goes with it.
  SchemaRegistry& registry = SchemaRegistry::global();
  constexpr std::uint32_t kEndpoint = 3901;
  constexpr std::uint32_t kType = 3902;
  ASSERT_TRUE(registry.register_endpoint(kEndpoint, "FollowSink", "", false));
  const std::uint32_t eps[] = {kEndpoint};
  // Each row holds a change and the answers expected right after it. The steps build on one
  // another, so their order matters.
  struct Step {
    const char* change;
    std::function<void()> apply;
    std::string name;
    ReliableMode mode;
    std::uint64_t static_size;
    E2eEncryptionPolicy policy;
  };
  // The static size 12 is three Float32 of 4 bytes. The row that removes the endpoint never names
  // the type, yet the lookups must notice that it is gone. Registering the id again under another
  // name would reveal an answer kept from the first registration.
  const Step steps[] = {
      {"registered",
       [&] {
         ASSERT_TRUE(registry.register_data_type(
             kType, "FollowA", "", WireShape::make_static(ElementKind::Float32, 3), eps,
             ReliableMode::Ordered, 1, E2eEncryptionPolicy::PreferOff));
       },
       "FollowA", ReliableMode::Ordered, 12, E2eEncryptionPolicy::PreferOff},
      {"policy set",
       [&] { ASSERT_TRUE(registry.set_e2e_policy(kType, E2eEncryptionPolicy::RequireOn)); },
       "FollowA", ReliableMode::Ordered, 12, E2eEncryptionPolicy::RequireOn},
      {"removed", [&] { ASSERT_TRUE(registry.remove_data_type(kType)); }, "UNKNOWN_TYPE",
       ReliableMode::None, 0, E2eEncryptionPolicy::PreferOff},
      {"registered again",
       [&] {
         ASSERT_TRUE(registry.register_data_type(
             kType, "FollowB", "", WireShape::make_dynamic(ElementKind::UInt8), eps,
             ReliableMode::None, 1, E2eEncryptionPolicy::PreferOn));
       },
       "FollowB", ReliableMode::None, 0, E2eEncryptionPolicy::PreferOn},
      {"endpoint removed", [&] { ASSERT_TRUE(registry.remove_endpoint(kEndpoint)); },
       "UNKNOWN_TYPE", ReliableMode::None, 0, E2eEncryptionPolicy::PreferOff},
  };
  for (const Step& step : steps) {
    // Read before the change too, among answers for other types, so a stale answer would be at
    // hand.
    for (const std::uint32_t type : {kType, 1u, 2u, 18u}) {
      (void)registry.data_type_info(type);
      (void)data_type_reliable_mode(type);
    }
    // A failed ASSERT inside the step leaves only that lambda, so the checks below still run and
    // name the step that went wrong.
    step.apply();
    // Asks for the same facts through the record and through the free functions, which use the
    // process-wide registry when none is passed. A shortcut in any one of these paths cannot
    // return an old answer unnoticed.
    auto check = [&] {
      const DataTypeInfo info = registry.data_type_info(kType);
      EXPECT_EQ(*info.name, step.name) << step.change;
      EXPECT_EQ(info.e2e_policy, step.policy) << step.change;
      EXPECT_EQ(*data_type_name(kType), step.name) << step.change;
      EXPECT_EQ(data_type_reliable_mode(kType), step.mode) << step.change;
      EXPECT_EQ(data_type_static_size(kType), step.static_size) << step.change;
    };
    check();
    // A new thread starts with an empty memo, whereas this thread's memo was filled just before
    // the change. Joining at once keeps the captured step alive and lets the next change begin
    // only after the reads have ended.
    std::thread(check).join();
  }
}

// The per-thread memo of registry answers: a kept answer serves its key while the change count
// it was read at holds; a new count, or a key it never read, reads again; past its size the
// oldest answer goes first; a read that consults the memo itself leaves it consistent.
TEST(RegistryMemoTest, KeepsTheLastFewAnswersOfOneChangeCount) {
  // Room for three answers, few enough for a handful of lookups to push one out.
  RegistryMemo<int, std::string, 3> memo;
  int reads = 0;
  // The text contains both the key and the change count, so an answer kept for another key or from
  // an earlier count is recognised by its content. The counter tells a kept answer from one that
  // was read again.
  auto get = [&](std::uint64_t generation, int key) {
    return memo.find_or_read(generation, key, [&] {
      ++reads;
      return std::to_string(key) + "@" + std::to_string(generation);
    });
  };
  struct Case {
    std::uint64_t generation;
    int key;
    std::string answer;
    int reads;  // reads so far
  };
  // The last number is a running total, so a row that repeats the total before it was served from
  // the memo. In the final two rows both keys had been kept at count 1 and both are read again at
  // count 2: a new count voids all kept answers, not just the one asked for first.
  const Case cases[] = {
      {1, 10, "10@1", 1}, {1, 20, "20@1", 2}, {1, 10, "10@1", 2},
      {1, 30, "30@1", 3}, {1, 20, "20@1", 3},  // three keys kept
      {1, 40, "40@1", 4},                      // the oldest (10) goes
      {1, 30, "30@1", 4}, {1, 10, "10@1", 5},  // 10 read again, in place of 20
      {2, 10, "10@2", 6},                      // a new change count reads again
      {2, 40, "40@2", 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get(c.generation, c.key), c.answer) << c.key << "@" << c.generation;
    EXPECT_EQ(reads, c.reads) << c.key << "@" << c.generation;
  }
  // A read that asks the memo for another key first.
  const std::string& outer = memo.find_or_read(2, 50, [&] { return get(2, 60) + "+"; });
  // The inner lookup stores its own answer while the outer one is still being read. The outer
  // answer must not land in the entry the inner one has just filled, or the other way round.
  EXPECT_EQ(outer, "60@2+");
  EXPECT_EQ(get(2, 60), "60@2");
  // A fresh read through get would answer 50@2, so this text shows that the outer answer was kept
  // under its own key.
  EXPECT_EQ(get(2, 50), "60@2+");
}

// The answers kept inline for the last types asked about point into the per-thread memo, whose
// entries are reused as more types are asked about: every lookup, in any mix of more types than
// the memo keeps, in turn or alternating, answers with the record of the type it names.
TEST(SchemaRegistryTest, GlobalLookupsOfManyTypesInTurnAnswerEachItsOwnRecord) {
  SchemaRegistry& registry = SchemaRegistry::global();
  constexpr std::uint32_t kEndpoint = 3920;
  ASSERT_TRUE(registry.register_endpoint(kEndpoint, "TurnSink", "", false));
  const std::uint32_t eps[] = {kEndpoint};
  std::vector<std::uint32_t> types;
  // Each type gets a different count, its id minus 3920, so the count tells which record an answer
  // came from. For 3923 it is 3.
  for (std::uint32_t i = 0; i < 6; ++i) {
    const std::uint32_t type = 3921 + i;
    ASSERT_TRUE(registry.register_data_type(type, "Turn" + std::to_string(i), "",
                                            WireShape::make_static(ElementKind::UInt8, i + 1),
                                            eps, ReliableMode::None, 1,
                                            E2eEncryptionPolicy::PreferOff));
    types.push_back(type);
  }
  types.push_back(3999);  // unknown: the default record, under its own id
  // The seed is fixed and the output of mt19937 is set by the C++ standard, so a failure at a
  // given lookup number can be repeated.
  std::mt19937 rng(2026);
  // In every five lookups the first three alternate between the first two types and the other two
  // pick from all seven. For i from 5 to 7 the indexes are 1, 0, 1. The alternation favours
  // answers still at hand, and the jumps make the memo reuse its entries.
  for (int i = 0; i < 2000; ++i) {
    // Runs of two types in turn, between jumps among all of them.
    const std::uint32_t type = (i % 5 < 3) ? types[i % 2] : types[rng() % types.size()];
    // The lambda names its return type so that the reference to the kept record comes through.
    // Without it a copy would be returned and the test would not look at the entry itself. The
    // reference is used only until the next lookup, which may reuse that entry.
    const DataTypeInfo& info = registry.with_data_type_info(
        type, [](const DataTypeInfo& record) -> const DataTypeInfo& { return record; });
    // Holds for the unknown type as well: its default record carries the id that was asked for.
    ASSERT_EQ(info.id, type) << "lookup " << i;
    ASSERT_EQ(info.shape.count, type == 3999 ? 0u : type - 3921 + 1) << "lookup " << i;
  }
  // Later tests in this process see the same registry, so the records are taken out again. The
  // results are ignored because 3999 was never registered.
  for (const std::uint32_t type : types) (void)registry.remove_data_type(type);
  (void)registry.remove_endpoint(kEndpoint);
}

TEST(SchemaRegistryTest, EnsureEndpointRegistered) {
  SchemaRegistry registry;
  EXPECT_EQ(ensure_endpoint_registered(7, registry), 7u);
  // The name is made from the id, and the endpoint is not link-local. The second call finds it and
  // adds nothing, which leaves three built-ins and this one.
  EXPECT_EQ(registry.find_endpoint(7), (EndpointDefinition{7, "ENDPOINT_7", "", false}));
  EXPECT_EQ(ensure_endpoint_registered(7, registry), 7u);
  EXPECT_EQ(registry.snapshot().endpoints.size(), 4u);
  // Takes the name that would be generated for id 8. The next call can then neither find 8 nor
  // register it, and it reports the error instead of choosing another name.
  ASSERT_TRUE(registry.register_endpoint(9, "ENDPOINT_8", "", false));
  EXPECT_EQ(ensure_endpoint_registered(8, registry), fail(CoreError::bad_arg()));
}

TEST(SchemaRegistryTest, DisplayNamesAndLinkLocalFilter) {
  SchemaRegistry registry;
  ASSERT_TRUE(registry.register_endpoint(300, "GROUND", "", false));
  ASSERT_TRUE(registry.register_endpoint(301, "BENCH", "", true));
  ASSERT_TRUE(registry.register_endpoint(302, "UNKNOWN_ENDPOINT", "", false));
  // The last row is registered, but its name equals the placeholder for unknown endpoints. It is
  // therefore shown by its number, just like 42, which is not registered.
  const std::pair<std::uint32_t, const char*> names[] = {
      {200, "VRELMOX_TIME_SYNC"}, {201, "VRELMOX_DISCOVERY"},
      {202, "VRELMOX_ERROR"},     {300, "GROUND"},
      {42, "DataEndpoint(42)"},   {302, "DataEndpoint(302)"}};
  for (auto [id, name] : names) EXPECT_EQ(endpoint_display_name(id, registry), name);

  // Both copies of the link-local 301 go and the rest keep their order. The unknown 999 stays,
  // because only endpoints known to be link-local are dropped.
  std::vector<std::uint32_t> ids = {300, 999, 301, 202, 301};
  retain_non_link_local_endpoints(ids, registry);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{300, 999, 202}));
}

TEST(SchemaRegistryTest, SnapshotAndEstimateCountUserRecords) {
  SchemaRegistry registry;
  ASSERT_TRUE(registry.register_endpoint(301, "B", "bee", false));
  ASSERT_TRUE(registry.register_endpoint(300, "AA", "", true));
  // Three endpoint ids at 4 bytes each add 12 to the estimate of the type. The order differs from
  // the order of registration, where 301 came before 300.
  const std::uint32_t eps[] = {300, 301, 202};
  ASSERT_TRUE(
      registry.register_data_type(120, "TYPE", "four", WireShape::make_dynamic(ElementKind::UInt8),
                                  eps, ReliableMode::Unordered, 9, E2eEncryptionPolicy::PreferOn));
  const auto snapshot = registry.snapshot();
  std::vector<std::uint32_t> endpoint_ids, type_ids;
  for (const auto& e : snapshot.endpoints) endpoint_ids.push_back(e.id);
  for (const auto& t : snapshot.data_types) type_ids.push_back(t.id);
  // The snapshot lists endpoints by id, not in the order they were registered.
  EXPECT_EQ(endpoint_ids, (std::vector<std::uint32_t>{200, 201, 202, 300, 301}));
  EXPECT_EQ(type_ids.back(), 120u);
  EXPECT_EQ(type_ids.size(), 20u);
  // 2296 + (48 + 1 + 3) + (48 + 2) + (80 + 4 + 4 + 3 * 4)
  EXPECT_EQ(registry.memory_bytes(), 2296u + 52 + 50 + 100);
  // Both ways of computing the estimate must agree at 2498, since one is kept by the registry and
  // the other is taken from the records of a snapshot.
  EXPECT_EQ(snapshot.estimated_bytes(), registry.memory_bytes());
}

TEST(SchemaRegistryTest, GlobalRegistryIsCreatedOnceWithTheBuiltIns) {
  SchemaRegistry* seen[4] = {};
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the array needs no lock, and the pointers are read
  // after all threads have been joined. One address in every slot means that no thread got a
  // second registry.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &SchemaRegistry::global(); });
  for (auto& t : threads) t.join();
  for (auto* registry : seen) EXPECT_EQ(registry, &SchemaRegistry::global());
  // 18 is the last built-in type id, so finding it shows that the table was complete when the
  // threads received the registry.
  EXPECT_TRUE(SchemaRegistry::global().data_type_exists(18));
  EXPECT_EQ(*SchemaRegistry::global().endpoint_info(202).name, "VRELMOX_ERROR");
}

}  // namespace
}  // namespace vrelmox
