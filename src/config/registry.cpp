/*
 * Keeps the known endpoints and data types in two vectors sorted by id, seeded with the built-in
 * records. SchemaTables holds the vectors and the automatic-id counters and checks every
 * insertion, but does no locking; SchemaRegistry wraps it, reading under its mutex and changing it
 * under a WriteGuard. Endpoints must go in before the types that name them. A received schema is
 * merged into a copy of the tables, which replaces the original only if it fits the budget. The
 * process-wide registry also memoises type lookups per thread, and its change count tells when an
 * answer is out of date.
 */
#include "config/registry.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "config/registry_memo.hpp"
#include "config/saturating.hpp"
#include "config/schema_json.hpp"
#include "discovery/estimate.hpp"

namespace vrelmox {

namespace {

// Plain constants that can sit in a constexpr array; they become definitions with their own
// strings only on registration.
struct BuiltinEndpoint {
  std::uint32_t id;
  const char* name;
};

struct BuiltinType {
  std::uint32_t id;
  const char* name;
  ElementForm form;
  ElementKind kind;
  // Elements in a Static shape, so 2 of UInt32 is 8 bytes; the Dynamic rows put 0 here.
  std::uint64_t count;
  MessageClass message_class;
  // Must name one of kBuiltinEndpoints, as insert_data_type refuses a type whose endpoint is not
  // registered yet.
  std::uint32_t endpoint;
  ReliableMode mode;
  std::uint8_t priority;
};

// In insertion order (202 first, so the error endpoint exists before anything else).
constexpr std::array<BuiltinEndpoint, 3> kBuiltinEndpoints = {{
    {kEndpointError, "VRELMOX_ERROR"},
    {kEndpointTimeSync, "VRELMOX_TIME_SYNC"},
    {kEndpointDiscovery, "VRELMOX_DISCOVERY"},
}};

constexpr auto S = ElementForm::Static;
constexpr auto D = ElementForm::Dynamic;
constexpr auto kNone = ReliableMode::None;
constexpr auto kOrdered = ReliableMode::Ordered;
constexpr auto kData = MessageClass::Data;

// The array's size is set apart from its rows: more rows than kBuiltinTypeCount do not compile,
// but fewer leave zeroed rows at the end whose name is a null pointer. Change the two together.
constexpr std::array<BuiltinType, kBuiltinTypeCount> kBuiltinTypes = {{
    {0, "VRELMOX_ERROR", D, ElementKind::String, 0, MessageClass::Error, 202, kNone, 255},
    {1, "VRELMOX_RELIABLE_ACK", S, ElementKind::UInt32, 2, kData, 202, kNone, 250},
    {2, "VRELMOX_RELIABLE_PACKET_REQUEST", S, ElementKind::UInt32, 2, kData, 202, kNone, 250},
    {3, "VRELMOX_RELIABLE_PARTIAL_ACK", S, ElementKind::UInt32, 2, kData, 202, kNone, 250},
    {4, "VRELMOX_TIME_SYNC_ANNOUNCE", S, ElementKind::UInt64, 2, kData, 200, kNone, 245},
    {5, "VRELMOX_TIME_SYNC_REQUEST", S, ElementKind::UInt64, 2, kData, 200, kNone, 245},
    {6, "VRELMOX_TIME_SYNC_RESPONSE", S, ElementKind::UInt64, 4, kData, 200, kNone, 245},
    {7, "VRELMOX_DISCOVERY_ANNOUNCE", D, ElementKind::UInt32, 0, kData, 201, kNone, 240},
    {8, "VRELMOX_DISCOVERY_TIMESYNC_SOURCES", D, ElementKind::UInt8, 0, kData, 201, kNone, 240},
    {9, "VRELMOX_DISCOVERY_TOPOLOGY", D, ElementKind::UInt8, 0, kData, 201, kOrdered, 240},
    {10, "VRELMOX_DISCOVERY_SCHEMA", D, ElementKind::UInt8, 0, kData, 201, kOrdered, 241},
    {11, "VRELMOX_DISCOVERY_TOPOLOGY_REQUEST", D, ElementKind::UInt8, 0, kData, 201, kOrdered, 242},
    {12, "VRELMOX_DISCOVERY_SCHEMA_REQUEST", D, ElementKind::UInt8, 0, kData, 201, kOrdered, 242},
    {13, "VRELMOX_MANAGED_VARIABLE_REQUEST", D, ElementKind::UInt8, 0, kData, 201, kOrdered, 243},
    {14, "VRELMOX_MANAGED_VARIABLE_VALUE", D, ElementKind::UInt8, 0, kData, 201, kOrdered, 243},
    {15, "VRELMOX_DISCOVERY_LEAVE", D, ElementKind::UInt8, 0, kData, 201, kNone, 244},
    {16, "VRELMOX_DISCOVERY_LINK_CAPABILITIES", D, ElementKind::UInt8, 0, kData, 201, kNone, 240},
    {17, "VRELMOX_DISCOVERY_ADDRESS", D, ElementKind::UInt8, 0, kData, 201, kOrdered, 244},
    {18, "VRELMOX_P2P_MESSAGE", D, ElementKind::UInt8, 0, kData, 201, kOrdered, 246},
}};

void register_builtin_endpoint(SchemaTables& tables, const BuiltinEndpoint& record) {
  auto status = tables.insert_endpoint(EndpointDefinition{record.id, record.name, "", false});
  // The tables are new and the record is a constant, so a refusal here means that the built-in
  // rows contradict each other (a repeated id or name, say); no caller could recover from that.
  if (!status) throw Panic("built-in endpoint: " + status.error().debug_text());
}

void register_builtin_data_type(SchemaTables& tables, const BuiltinType& record) {
  DataTypeDefinition definition{
      record.id,
      record.name,
      "",
      WireShape{record.form, record.kind, record.message_class, record.count},
      {record.endpoint},
      record.mode,
      record.priority,
      E2eEncryptionPolicy::PreferOff};
  auto status = tables.insert_data_type(std::move(definition));
  if (!status) throw Panic("built-in type: " + status.error().debug_text());
}

// Binary search that needs the table sorted by id. It gives the place where `id` is or belongs, so
// callers that look for a record must still compare the id, while insertions use the place as it
// is.
template <class Info>
auto lower_bound_by_id(std::vector<Info>& table, std::uint32_t id) {
  return std::lower_bound(table.begin(), table.end(), id,
                          [](const Info& info, std::uint32_t key) { return info.id < key; });
}

// Returns a pointer into the vector, or null when the id is absent. The next insertion, removal or
// sort may invalidate it, which is why the registry copies what it needs before it lets go of the
// mutex.
template <class Info>
const Info* find_by_id(const std::vector<Info>& table, std::uint32_t id) {
  auto it = std::lower_bound(table.begin(), table.end(), id,
                             [](const Info& info, std::uint32_t key) { return info.id < key; });
  return it != table.end() && it->id == id ? &*it : nullptr;
}

template <class Info>
const Info* find_by_name(const std::vector<Info>& table, std::string_view name) {
  // The order by id is no help for names, so this walks the whole table in the worst case.
  for (const auto& info : table) {
    if (*info.name == name) return &info;
  }
  return nullptr;
}

// Restores the order by id after a merge has overwritten a record in place: a record matched by
// its name may bring another id, and the binary searches would then miss entries.
template <class Info>
void sort_by_id(std::vector<Info>& table) {
  std::stable_sort(table.begin(), table.end(),
                   [](const Info& a, const Info& b) { return a.id < b.id; });
}

// The automatic-id counter after an insertion of `id`: past it, except for ids above `limit`
// (the wire range), which no automatic id could reach anyway; so an endpoint or type registered
// outside that range spends no automatic id. The counter never goes back.
std::uint32_t id_after(std::uint32_t counter, std::uint32_t id, std::uint32_t limit) {
  if (id > limit) return counter;
  // With the counter at 100, id 150 moves it to 151, and a later id 120 leaves it there. An id
  // equal to `limit` moves it to limit + 1, which automatic_id then refuses.
  return std::max(counter, id + 1);
}

// Compares the strings' contents, not their pointers. The id is left out, as callers have matched
// or compare it themselves.
bool same_endpoint(const EndpointInfo& stored, const EndpointDefinition& d) {
  return *stored.name == d.name && *stored.description == d.description &&
         stored.link_local_only == d.link_local_only;
}

// Every field but the end-to-end policy (the count only for Static shapes).
bool same_data_type_shape_and_routing(const DataTypeInfo& stored, const DataTypeDefinition& d) {
  // Endpoint lists are equal only in the same order: {1, 2} differs from {2, 1}. The id is again
  // left to the callers.
  return *stored.name == d.name && *stored.description == d.description &&
         stored.shape == d.shape && *stored.endpoints == d.endpoints &&
         stored.reliable_mode == d.reliable_mode && stored.priority == d.priority;
}

const SharedString& empty_string() {
  static const SharedString value = make_shared_string("");
  return value;
}

// Stands in for an endpoint that is not registered. Callers copy it and write the id they were
// asked for into the copy, so the shared value keeps id 0.
const EndpointInfo& default_endpoint() {
  static const EndpointInfo value{0, make_shared_string("UNKNOWN_ENDPOINT"), empty_string(), false};
  return value;
}

// Stands in for an unregistered type, in the same way. Its endpoint list is empty but not null, so
// code that walks a record's endpoints needs no special case.
const DataTypeInfo& default_data_type() {
  static const DataTypeInfo value{0,
                                  make_shared_string("UNKNOWN_TYPE"),
                                  empty_string(),
                                  WireShape::make_dynamic(ElementKind::Binary),
                                  std::make_shared<const std::vector<std::uint32_t>>(),
                                  ReliableMode::None,
                                  0,
                                  E2eEncryptionPolicy::PreferOff};
  return value;
}

// Conflict key (fingerprint, id, name): the received record wins only when strictly smaller.
template <class Definition>
bool key_less(std::uint64_t fa, const Definition& a, std::uint64_t fb, std::string_view b_name,
              std::uint32_t b_id) {
  // Fingerprints 7 against 9 settle it at once; on a tie, id 3 beats id 5, and the name comes
  // last. As the order does not depend on which record was stored first, two records that clash
  // only with each other leave the same winner in either order of arrival, unless a rule refuses
  // the replacement.
  if (fa != fb) return fa < fb;
  if (a.id != b_id) return a.id < b_id;
  return std::string_view(a.name) < b_name;
}

// The position of the record that a received record matches: the first with its id or with its
// name, the lower of the two when both exist. `conflict` is set when both exist as different
// records (taking the received record over would leave two records with one id or one name).
template <class Info>
std::optional<std::size_t> match_position(const std::vector<Info>& table, std::uint32_t id,
                                          std::string_view name, bool& conflict) {
  std::optional<std::size_t> by_id, by_name;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!by_id && table[i].id == id) by_id = i;
    if (!by_name && *table[i].name == name) by_name = i;
  }
  // With {5, "a"} and {9, "b"} stored, a received {5, "b"} matches position 0 by id and 1 by name,
  // which is a conflict. A received {5, "c"} matches by id alone and is none.
  conflict = by_id && by_name && *by_id != *by_name;
  if (by_id && by_name) return std::min(*by_id, *by_name);
  return by_id ? by_id : by_name;
}

// Adds, replaces or rejects each received endpoint and counts the outcome in `report`. It works on
// the tables it is given, so the caller passes a copy if it may have to drop the result.
void merge_endpoints(SchemaTables& work, std::vector<EndpointDefinition>& received,
                     SchemaMergeReport& report) {
  for (auto& r : received) {
    bool conflict = false;
    auto position = match_position(work.endpoints, r.id, r.name, conflict);
    if (!position) {
      work.next_endpoint_id = id_after(work.next_endpoint_id, r.id, kMaxWireEndpointId);
      // The id is read out first because the two arguments of insert may be evaluated in either
      // order, and one of them moves from `r`.
      auto id = r.id;
      work.endpoints.insert(lower_bound_by_id(work.endpoints, id), to_info(std::move(r)));
      ++report.endpoints_added;
      continue;
    }
    auto& m = work.endpoints[*position];
    // An identical record is no news: it counts neither as added nor as rejected.
    if (m.id == r.id && same_endpoint(m, r)) continue;
    // Built-in endpoints are never replaced, and no merge leaves two records with one id or
    // one name.
    bool refused = conflict || is_builtin_endpoint(m.id);
    bool wins = !refused && key_less(endpoint_fingerprint(r), r,
                                     endpoint_fingerprint(to_definition(m)), *m.name, m.id);
    if (!wins) {
      ++report.endpoints_rejected;
      continue;
    }
    work.next_endpoint_id = id_after(work.next_endpoint_id, r.id, kMaxWireEndpointId);
    m = to_info(std::move(r));
    // `m` refers to a position, not to a record, so after the sort it may name another endpoint
    // and must not be used again.
    sort_by_id(work.endpoints);
    ++report.endpoints_replaced;
  }
}

// Follows the same steps as merge_endpoints, with checks on endpoints, size and policy added. It
// must run after it, since a received type may name an endpoint that came in the same schema.
void merge_data_types(SchemaTables& work, std::vector<DataTypeDefinition>& received,
                      SchemaMergeReport& report) {
  for (auto& r : received) {
    bool known_endpoints = std::all_of(r.endpoints.begin(), r.endpoints.end(),
                                       [&](auto id) { return work.endpoint(id) != nullptr; });
    if (!known_endpoints) {
      ++report.data_types_rejected;
      continue;
    }
    bool conflict = false;
    auto position = match_position(work.data_types, r.id, r.name, conflict);
    if (position) {
      auto& m = work.data_types[*position];
      // The policy is not part of this comparison: a received type that differs from the stored
      // one in nothing else is passed over, and the stored policy stays.
      if (m.id == r.id && same_data_type_shape_and_routing(m, r)) continue;
    }
    // A static size that does not fit 64 bits is never stored.
    if (!r.shape.checked_static_size()) {
      ++report.data_types_rejected;
      continue;
    }
    if (!position) {
      work.next_type_id = id_after(work.next_type_id, r.id, kMaxWireDataType);
      auto id = r.id;
      work.data_types.insert(lower_bound_by_id(work.data_types, id), to_info(std::move(r)));
      ++report.data_types_added;
      continue;
    }
    auto& m = work.data_types[*position];
    // Built-in types are never replaced, a type's end-to-end policy is never lowered, and no
    // merge leaves two records with one id or one name.
    bool refused = conflict || is_builtin_data_type(m.id) || r.e2e_policy < m.e2e_policy;
    bool wins = !refused && key_less(schema_fingerprint(r), r, schema_fingerprint(to_definition(m)),
                                     *m.name, m.id);
    if (!wins) {
      ++report.data_types_rejected;
      continue;
    }
    work.next_type_id = id_after(work.next_type_id, r.id, kMaxWireDataType);
    m = to_info(std::move(r));
    sort_by_id(work.data_types);
    ++report.data_types_replaced;
  }
}

// Sorts by id and keeps the first record of each id.
template <class Definition>
void normalise(std::vector<Definition>& records) {
  // std::unique drops only neighbours with equal ids, so the sort must come first, and it must be
  // stable for the kept record to be the first received: ids 7a, 3, 7b become 3, 7a.
  std::stable_sort(records.begin(), records.end(),
                   [](const Definition& a, const Definition& b) { return a.id < b.id; });
  records.erase(std::unique(records.begin(), records.end(),
                            [](const Definition& a, const Definition& b) { return a.id == b.id; }),
                records.end());
}

// The counter's id while it is at most `limit`; GenericError naming the limit once past it.
Result<std::uint32_t> automatic_id(std::uint32_t counter, std::uint32_t limit, const char* what) {
  if (counter <= limit) return counter;
  return fail(CoreError::generic(std::string("no automatic ") + what +
                                 " id left: the packet wire carries " + what + " ids up to " +
                                 std::to_string(limit)));
}

// The built-in records go in before either load, so what is loaded meets their ids and names
// already taken and can refer to the built-in endpoints.
SchemaTables init_static_schema_registry() {
  auto tables = SchemaTables::with_builtins();
  // Failures are ignored: each load leaves the tables as its own rollback left them.
  (void)load_schema_json_from_env(tables, kSchemaPathVariable, false);
  (void)load_schema_json_from_env(tables, kIpcSchemaPathVariable, true);
  return tables;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SchemaTables

SchemaTables SchemaTables::with_builtins() {
  SchemaTables tables;
  for (const auto& e : kBuiltinEndpoints) register_builtin_endpoint(tables, e);
  // Types come second because each is checked against the endpoints registered above.
  for (const auto& t : kBuiltinTypes) register_builtin_data_type(tables, t);
  return tables;
}

const EndpointInfo* SchemaTables::endpoint(std::uint32_t id) const {
  return find_by_id(endpoints, id);
}
const DataTypeInfo* SchemaTables::data_type(std::uint32_t id) const {
  return find_by_id(data_types, id);
}
const EndpointInfo* SchemaTables::endpoint_by_name(std::string_view name) const {
  return find_by_name(endpoints, name);
}
const DataTypeInfo* SchemaTables::data_type_by_name(std::string_view name) const {
  return find_by_name(data_types, name);
}

// Repeating a registration with equal fields succeeds and changes nothing. An id held with other
// fields, or a name held by another id, gives bad_arg. All checks come before the first write, so
// a refusal leaves both table and counter as they were.
Status SchemaTables::insert_endpoint(EndpointDefinition definition) {
  if (const auto* stored = endpoint(definition.id)) {
    if (same_endpoint(*stored, definition)) return {};
    return fail(CoreError::bad_arg());
  }
  if (endpoint_by_name(definition.name)) return fail(CoreError::bad_arg());
  next_endpoint_id = id_after(next_endpoint_id, definition.id, kMaxWireEndpointId);
  auto id = definition.id;
  endpoints.insert(lower_bound_by_id(endpoints, id), to_info(std::move(definition)));
  return {};
}

// Keeps the same rules as insert_endpoint. Unlike a merge, it compares the policy too: registering
// a known type again with another policy is an error, and set_e2e_policy is the way to change it.
Status SchemaTables::insert_data_type(DataTypeDefinition definition) {
  if (const auto* stored = data_type(definition.id)) {
    if (same_data_type_shape_and_routing(*stored, definition) &&
        stored->e2e_policy == definition.e2e_policy) {
      return {};
    }
    return fail(CoreError::bad_arg());
  }
  if (data_type_by_name(definition.name)) return fail(CoreError::bad_arg());
  // An empty endpoint list passes this check.
  for (auto id : definition.endpoints) {
    if (!endpoint(id)) return fail(CoreError::bad_arg());
  }
  // Refuses a size whose multiplication overflows: 2^62 elements of 8 bytes would need 2^65 bytes.
  if (!definition.shape.checked_static_size()) return fail(CoreError::bad_arg());
  // Nodes share their schema in discovery payloads, where a Static element count is a u32: a
  // type with a larger one could not be told to any other node.
  if (definition.shape.is_static() && definition.shape.count > kMaxDiscoveryElementCount) {
    return fail(CoreError::bad_arg());
  }
  next_type_id = id_after(next_type_id, definition.id, kMaxWireDataType);
  auto id = definition.id;
  data_types.insert(lower_bound_by_id(data_types, id), to_info(std::move(definition)));
  return {};
}

// Only reads the counter. It moves when a record is inserted, so two calls with no insertion
// between them return the same id.
Result<std::uint32_t> SchemaTables::automatic_endpoint_id() const {
  return automatic_id(next_endpoint_id, kMaxWireEndpointId, "endpoint");
}

Result<std::uint32_t> SchemaTables::automatic_type_id() const {
  return automatic_id(next_type_id, kMaxWireDataType, "data type");
}

// An estimate, added up anew on each call. The additions stop at the largest value instead of
// wrapping, so a huge total cannot come out small and slip under the limit in apply_schema.
std::uint64_t SchemaTables::memory_bytes() const {
  std::uint64_t total = 0;
  for (const auto& e : endpoints) {
    total = saturating_add(total, endpoint_estimated_bytes(*e.name, *e.description));
  }
  for (const auto& t : data_types) {
    total = saturating_add(total,
                           data_type_estimated_bytes(*t.name, *t.description, t.endpoints->size()));
  }
  return total;
}

// ---------------------------------------------------------------------------------------------
// SchemaRegistry

SchemaRegistry::SchemaRegistry() : tables_(SchemaTables::with_builtins()) {
  publish_memory_bytes();
}

SchemaRegistry::SchemaRegistry(SchemaTables tables) : tables_(std::move(tables)) {
  publish_memory_bytes();
}

// The registry is held by a plain pointer that nothing destroys at exit, so threads and static
// destructors that still run then can go on using it.
SchemaRegistry* SchemaRegistry::create_global() {
  return new SchemaRegistry(init_static_schema_registry());
}

SchemaRegistry& SchemaRegistry::global_first_use() {
  // The first caller creates it; a caller racing with it waits for it here.
  static SchemaRegistry* const instance = create_global();
  // The release order makes the filled tables visible to a thread that reads this pointer with
  // acquire order. Later callers that come through here store the same pointer again.
  global_instance_.store(instance, std::memory_order_release);
  return *instance;
}

// Returns a copy, since the record may change once the guard is gone. An unknown id yields the
// placeholder carrying that id, so a caller that must tell the two apart asks data_type_exists.
DataTypeInfo SchemaRegistry::read_data_type_info(std::uint32_t type_id) const {
  PoisonGuard guard(mutex_);
  if (const auto* t = tables_.data_type(type_id)) return *t;
  auto record = default_data_type();
  record.id = type_id;
  return record;
}

// The process-wide registry's record of the type this thread asked for last is memoised while
// the registry's change count stays the same: the packet paths ask for one type several times
// per packet, and a stream of packets of one type then takes no lock. The count is read before
// the lock, so a change racing with the read can only make the memo look older than it is.
const DataTypeInfo& SchemaRegistry::memoised_data_type_info_read(std::uint32_t type_id) const {
  thread_local RegistryMemo<std::uint32_t, DataTypeInfo, 4> memo;
  const std::uint64_t generation = this->generation();
  // The reference points into this thread's memo: it must not be handed to another thread or kept
  // across later lookups, which may overwrite the entry.
  const DataTypeInfo& info =
      memo.find_or_read(generation, type_id, [&] { return read_data_type_info(type_id); });
  // The memo changed at most the entry it answered from: the latest kept answer of another type
  // that points elsewhere stays, as the earlier one.
  std::array<LastDataTypeAnswer, 2>& kept = t_last_data_type_answers;
  LastDataTypeAnswer earlier;
  for (const LastDataTypeAnswer& answer : kept) {
    if (answer.info && answer.info != &info && answer.type_id != type_id) {
      earlier = answer;
      break;
    }
  }
  kept = {LastDataTypeAnswer{&info, type_id, generation}, earlier};
  return info;
}

DataTypeInfo SchemaRegistry::data_type_info(std::uint32_t type_id) const {
  // The memo is keyed by type id and change count, not by registry. Another instance with an equal
  // count would be given the global one's records, so it reads its own tables instead.
  if (this != &global()) return read_data_type_info(type_id);
  return memoised_data_type_info(type_id);
}

// Endpoint lookups are not memoised: each call takes the mutex and copies the record. An unknown
// id gives the placeholder with that id filled in.
EndpointInfo SchemaRegistry::endpoint_info(std::uint32_t endpoint_id) const {
  PoisonGuard guard(mutex_);
  if (const auto* e = tables_.endpoint(endpoint_id)) return *e;
  auto record = default_endpoint();
  record.id = endpoint_id;
  return record;
}

bool SchemaRegistry::data_type_exists(std::uint32_t type_id) const {
  auto read = [&] {
    PoisonGuard guard(mutex_);
    return tables_.data_type(type_id) != nullptr;
  };
  if (this != &global()) return read();
  // Every received acknowledgement asks about the stream type it names: memoised like the
  // records above.
  thread_local RegistryMemo<std::uint32_t, bool, 4> memo;
  // A "no" is memoised as well; it holds until the change count moves, as it must when the type is
  // registered later.
  return memo.find_or_read(generation(), type_id, read);
}

// An empty result means that the type is not registered, which differs from ReliableMode::None,
// the mode of a registered type sent without reliability.
std::optional<ReliableMode> SchemaRegistry::registered_reliable_mode(std::uint32_t type_id) const {
  auto read = [&]() -> std::optional<ReliableMode> {
    PoisonGuard guard(mutex_);
    if (const DataTypeInfo* info = tables_.data_type(type_id)) return info->reliable_mode;
    return std::nullopt;
  };
  if (this != &global()) return read();
  // Every received acknowledgement asks about the stream type it names: memoised like the
  // records above.
  thread_local RegistryMemo<std::uint32_t, std::optional<ReliableMode>, 4> memo;
  return memo.find_or_read(generation(), type_id, read);
}

bool SchemaRegistry::endpoint_exists(std::uint32_t endpoint_id) const {
  PoisonGuard guard(mutex_);
  return tables_.endpoint(endpoint_id) != nullptr;
}

// Gives an empty result for an unknown id, where data_type_info would give a placeholder. The
// other find_ methods do the same.
std::optional<DataTypeDefinition> SchemaRegistry::find_data_type(std::uint32_t type_id) const {
  PoisonGuard guard(mutex_);
  if (const auto* t = tables_.data_type(type_id)) return to_definition(*t);
  return std::nullopt;
}

std::optional<EndpointDefinition> SchemaRegistry::find_endpoint(std::uint32_t endpoint_id) const {
  PoisonGuard guard(mutex_);
  if (const auto* e = tables_.endpoint(endpoint_id)) return to_definition(*e);
  return std::nullopt;
}

std::optional<EndpointDefinition> SchemaRegistry::find_endpoint_by_name(
    std::string_view name) const {
  PoisonGuard guard(mutex_);
  if (const auto* e = tables_.endpoint_by_name(name)) return to_definition(*e);
  return std::nullopt;
}

std::optional<DataTypeDefinition> SchemaRegistry::find_data_type_by_name(
    std::string_view name) const {
  PoisonGuard guard(mutex_);
  if (const auto* t = tables_.data_type_by_name(name)) return to_definition(*t);
  return std::nullopt;
}

// Both lists are copied under one hold of the mutex, so they show the same state of the tables;
// each comes out in id order.
SchemaSnapshot SchemaRegistry::snapshot() const {
  PoisonGuard guard(mutex_);
  SchemaSnapshot snapshot;
  snapshot.endpoints.reserve(tables_.endpoints.size());
  for (const auto& e : tables_.endpoints) snapshot.endpoints.push_back(to_definition(e));
  snapshot.data_types.reserve(tables_.data_types.size());
  for (const auto& t : tables_.data_types) snapshot.data_types.push_back(to_definition(t));
  return snapshot;
}

// The bare counter, which may already be past the wire limit; SchemaTables::automatic_endpoint_id
// is what applies that limit.
std::uint32_t SchemaRegistry::next_endpoint_id() const {
  PoisonGuard guard(mutex_);
  return tables_.next_endpoint_id;
}

std::uint32_t SchemaRegistry::next_type_id() const {
  PoisonGuard guard(mutex_);
  return tables_.next_type_id;
}

Result<std::uint32_t> SchemaRegistry::register_endpoint(std::uint32_t id, std::string_view name,
                                                        std::string_view description,
                                                        bool link_local_only) {
  EndpointDefinition definition{id, std::string(name), std::string(description), link_local_only};
  // The strings are copied before the guard is taken, which keeps those allocations out of the
  // time other threads have to wait.
  WriteGuard guard(*this);
  if (auto status = tables_.insert_endpoint(std::move(definition)); !status) {
    return fail(status.error());
  }
  return id;
}

// The endpoints must be registered already. The span is copied, so the caller's array need not
// outlive the call.
Result<std::uint32_t> SchemaRegistry::register_data_type(
    std::uint32_t id, std::string_view name, std::string_view description, WireShape shape,
    std::span<const std::uint32_t> endpoints, ReliableMode reliable_mode, std::uint8_t priority,
    E2eEncryptionPolicy policy) {
  DataTypeDefinition definition{id,
                                std::string(name),
                                std::string(description),
                                shape,
                                std::vector<std::uint32_t>(endpoints.begin(), endpoints.end()),
                                reliable_mode,
                                priority,
                                policy};
  WriteGuard guard(*this);
  if (auto status = tables_.insert_data_type(std::move(definition)); !status) {
    return fail(status.error());
  }
  return id;
}

// Gives an error for a built-in id, false for an unknown one and true once removed. The
// automatic-id counter is not lowered, so removal does not make it hand out the old id again.
Result<bool> SchemaRegistry::remove_endpoint(std::uint32_t endpoint_id) {
  if (is_builtin_endpoint(endpoint_id)) return fail(CoreError::bad_arg());
  WriteGuard guard(*this);
  auto it = lower_bound_by_id(tables_.endpoints, endpoint_id);
  if (it == tables_.endpoints.end() || it->id != endpoint_id) return false;
  tables_.endpoints.erase(it);
  // A type goes even if it has other endpoints left: with {101, 102}, removing 101 drops it. No
  // type may name an unregistered endpoint. Built-in types are out of reach, as they name only
  // built-in endpoints, which are refused above.
  std::erase_if(tables_.data_types, [&](const DataTypeInfo& t) {
    return std::find(t.endpoints->begin(), t.endpoints->end(), endpoint_id) != t.endpoints->end();
  });
  return true;
}

Result<bool> SchemaRegistry::remove_data_type(std::uint32_t type_id) {
  if (is_builtin_data_type(type_id)) return fail(CoreError::bad_arg());
  WriteGuard guard(*this);
  auto it = lower_bound_by_id(tables_.data_types, type_id);
  if (it == tables_.data_types.end() || it->id != type_id) return false;
  tables_.data_types.erase(it);
  return true;
}

// find_data_type_by_name returns a copy and has released the mutex by the time remove_data_type
// takes its guard. A built-in name ends in that method's bad_arg.
Result<bool> SchemaRegistry::remove_data_type_by_name(std::string_view name) {
  auto found = find_data_type_by_name(name);
  if (!found) return false;
  return remove_data_type(found->id);
}

Status SchemaRegistry::set_e2e_policy(std::uint32_t type_id, E2eEncryptionPolicy policy) {
  WriteGuard guard(*this);
  auto it = lower_bound_by_id(tables_.data_types, type_id);
  if (it == tables_.data_types.end() || it->id != type_id) {
    return fail(CoreError::invalid_type());
  }
  // The id stays the same, so the record can be changed in place without a new sort. The built-in
  // check and the rule against lowering a policy belong to removal and merging, not to this call.
  it->e2e_policy = policy;
  return {};
}

// Merges a received schema whole or not at all: when it would exceed `limit`, the stored tables
// stay untouched. Records rejected one by one are no failure; they only show in the report.
Result<SchemaMergeReport> SchemaRegistry::apply_schema(SchemaSnapshot schema, std::uint64_t limit) {
  // Without this, a second received record with the same id would compete with the first one just
  // merged.
  normalise(schema.endpoints);
  normalise(schema.data_types);
  const CoreError too_large =
      CoreError::packet_too_large("Schema exceeds maximum shared queue budget");
  {
    // Turns an oversized schema away before any table is copied. Records held on both sides count
    // twice here. The block ends the guard before the WriteGuard below is made.
    PoisonGuard guard(mutex_);
    if (saturating_add(tables_.memory_bytes(), schema.estimated_bytes()) > limit) {
      return fail(too_large);
    }
  }
  WriteGuard guard(*this);
  SchemaTables work = tables_;
  SchemaMergeReport report;
  merge_endpoints(work, schema.endpoints, report);
  merge_data_types(work, schema.data_types, report);
  // Measured again on the merged result, since the tables may have grown after the first check.
  if (work.memory_bytes() > limit) return fail(too_large);
  tables_ = std::move(work);
  return report;
}

// ---------------------------------------------------------------------------------------------
// Helpers

std::uint64_t data_type_static_size(std::uint32_t type_id, const SchemaRegistry& registry) {
  return registry.with_data_type_info(
      type_id, [](const DataTypeInfo& info) { return info.shape.static_size(); });
}

// The returned string is shared, so it stays valid after the type is replaced or removed.
SharedString data_type_name(std::uint32_t type_id, const SchemaRegistry& registry) {
  return registry.with_data_type_info(type_id, [](const DataTypeInfo& info) { return info.name; });
}

SharedString endpoint_name(std::uint32_t endpoint_id, const SchemaRegistry& registry) {
  return registry.endpoint_info(endpoint_id).name;
}

// An unknown id such as 120 is registered as "ENDPOINT_120" with no description and not
// link-local. If another endpoint already bears that name, the registration's error is returned.
Result<std::uint32_t> ensure_endpoint_registered(std::uint32_t endpoint_id,
                                                 SchemaRegistry& registry) {
  if (registry.endpoint_exists(endpoint_id)) return endpoint_id;
  return registry.register_endpoint(endpoint_id, "ENDPOINT_" + std::to_string(endpoint_id), "",
                                    false);
}

// The three built-in names are answered without taking the mutex. Others are looked up, and an
// unregistered id 120 reads "DataEndpoint(120)".
std::string endpoint_display_name(std::uint32_t endpoint_id, const SchemaRegistry& registry) {
  switch (endpoint_id) {
    case kEndpointTimeSync:
      return "VRELMOX_TIME_SYNC";
    case kEndpointDiscovery:
      return "VRELMOX_DISCOVERY";
    case kEndpointError:
      return "VRELMOX_ERROR";
    default:
      break;
  }
  auto name = registry.endpoint_info(endpoint_id).name;
  if (*name == "UNKNOWN_ENDPOINT") return "DataEndpoint(" + std::to_string(endpoint_id) + ")";
  return *name;
}

void retain_non_link_local_endpoints(std::vector<std::uint32_t>& ids,
                                     const SchemaRegistry& registry) {
  // Unregistered ids stay in the list, because the placeholder record is not link-local; the order
  // of those kept does not change.
  std::erase_if(ids, [&](std::uint32_t id) { return registry.endpoint_info(id).link_local_only; });
}

}  // namespace vrelmox
