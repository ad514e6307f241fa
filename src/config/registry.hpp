// The process-wide schema registry: endpoints and data types with the built-in ones, lookups,
// registration, removal, snapshots, the memory estimate, schema document loading and the merge
// of schemas received from peers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/error.hpp"
#include "config/schema.hpp"
#include "lock/poison_mutex.hpp"

namespace vrelmox {

// Built-in endpoints.
inline constexpr std::uint32_t kEndpointTimeSync = 200;   // "VRELMOX_TIME_SYNC"
inline constexpr std::uint32_t kEndpointDiscovery = 201;  // "VRELMOX_DISCOVERY"
inline constexpr std::uint32_t kEndpointError = 202;      // "VRELMOX_ERROR"

// Built-in data types; ids below kBuiltinTypeCount are reserved.
inline constexpr std::uint32_t kTypeError = 0;
inline constexpr std::uint32_t kTypeReliableAck = 1;
inline constexpr std::uint32_t kTypeReliablePacketRequest = 2;
inline constexpr std::uint32_t kTypeReliablePartialAck = 3;
inline constexpr std::uint32_t kTypeTimeSyncAnnounce = 4;
inline constexpr std::uint32_t kTypeTimeSyncRequest = 5;
inline constexpr std::uint32_t kTypeTimeSyncResponse = 6;
inline constexpr std::uint32_t kTypeDiscoveryAnnounce = 7;
inline constexpr std::uint32_t kTypeDiscoveryTimesyncSources = 8;
inline constexpr std::uint32_t kTypeDiscoveryTopology = 9;
inline constexpr std::uint32_t kTypeDiscoverySchema = 10;
inline constexpr std::uint32_t kTypeDiscoveryTopologyRequest = 11;
inline constexpr std::uint32_t kTypeDiscoverySchemaRequest = 12;
inline constexpr std::uint32_t kTypeManagedVariableRequest = 13;
inline constexpr std::uint32_t kTypeManagedVariableValue = 14;
inline constexpr std::uint32_t kTypeDiscoveryLeave = 15;
inline constexpr std::uint32_t kTypeDiscoveryLinkCapabilities = 16;
inline constexpr std::uint32_t kTypeDiscoveryAddress = 17;
inline constexpr std::uint32_t kTypeP2pMessage = 18;
inline constexpr std::uint32_t kBuiltinTypeCount = 19;

// The largest ids the packet wire carries: its endpoint bitmap covers ids 0 to 255, and readers
// refuse data type ids above 4095. Larger ids may be registered explicitly but stay local to the
// process; ids the registry hands out itself never pass these.
inline constexpr std::uint32_t kMaxWireEndpointId = 255;
inline constexpr std::uint32_t kMaxWireDataType = 4095;
// The largest Static element count a type may have: the count travels as a u32 in the schema
// that nodes share in discovery.
inline constexpr std::uint64_t kMaxDiscoveryElementCount = 0xFFFFFFFFu;

inline constexpr bool is_builtin_endpoint(std::uint32_t id) {
  return id >= kEndpointTimeSync && id <= kEndpointError;
}
inline constexpr bool is_builtin_data_type(std::uint32_t id) {
  return id < kBuiltinTypeCount;
}
// Acknowledgement, packet request and partial acknowledgement.
inline constexpr bool is_reliable_control_type(std::uint32_t id) {
  return id >= kTypeReliableAck && id <= kTypeReliablePartialAck;
}
// Announce, request and response of the network time service.
inline constexpr bool is_timesync_type(std::uint32_t id) {
  return id >= kTypeTimeSyncAnnounce && id <= kTypeTimeSyncResponse;
}
// Types 1 to 18 are the nodes' own traffic (reliable control 1-3, time sync 4-6, discovery and
// managed variables 7-17, peer-to-peer 18); type 0 and ids from 19 up are user types.
inline constexpr bool is_internal_type(std::uint32_t id) {
  return id >= 1 && id <= 18;
}
inline constexpr bool is_user_type(std::uint32_t id) {
  return !is_internal_type(id);
}

// The registry's state: both tables sorted by ascending id with unique ids, and the counters that
// suggest ids to records that come without one. Whoever holds a SchemaTables& holds the
// registry's lock (or owns tables that are not shared yet).
struct SchemaTables {
  std::vector<EndpointInfo> endpoints;
  std::vector<DataTypeInfo> data_types;
  // The automatic-id counters: past every id inserted within the wire range, never back.
  std::uint32_t next_endpoint_id = 100;
  std::uint32_t next_type_id = 100;

  // Empty tables plus the 3 built-in endpoints and 19 built-in data types.
  static SchemaTables with_builtins();

  const EndpointInfo* endpoint(std::uint32_t id) const;
  const DataTypeInfo* data_type(std::uint32_t id) const;
  const EndpointInfo* endpoint_by_name(std::string_view name) const;
  const DataTypeInfo* data_type_by_name(std::string_view name) const;

  // The insert rules: an id already present is accepted only with every field equal (nothing
  // stored); a new id needs an unused name (and, for data types, registered endpoints and a
  // static size that fits 64 bits). Any refusal is BadArg and changes nothing.
  Status insert_endpoint(EndpointDefinition definition);
  Status insert_data_type(DataTypeDefinition definition);

  // The id a record that comes without one receives: the counter while the wire can carry it,
  // else GenericError naming the limit (kMaxWireEndpointId, kMaxWireDataType).
  Result<std::uint32_t> automatic_endpoint_id() const;
  Result<std::uint32_t> automatic_type_id() const;

  // Per endpoint 48 + name + description; per data type 80 + name + description + 4 per
  // endpoint id; saturating.
  std::uint64_t memory_bytes() const;
};

// The per-thread memo's answers about the two data types this thread was given last, the
// latest first: the memo keeps the records, and every answer it gives (the only time it changes)
// is noted here. Two, because packet paths ask about two types in turn (a reliable frame and
// its link acknowledgement).
struct LastDataTypeAnswer {
  const DataTypeInfo* info = nullptr;
  std::uint32_t type_id = 0;
  std::uint64_t generation = 0;
};
inline thread_local std::array<LastDataTypeAnswer, 2> t_last_data_type_answers{};

class SchemaRegistry {
 public:
  // A registry with the built-in content only (tests and tools; the process uses global()).
  SchemaRegistry();
  explicit SchemaRegistry(SchemaTables tables);
  SchemaRegistry(const SchemaRegistry&) = delete;
  SchemaRegistry& operator=(const SchemaRegistry&) = delete;

  // The process-wide registry, created once on first use (from whichever thread gets there
  // first): built-in content, then the documents named by VRELMOX_STATIC_SCHEMA_PATH and
  // VRELMOX_STATIC_IPC_SCHEMA_PATH (endpoints of the second are link-local), failures ignored.
  [[gnu::always_inline]] static SchemaRegistry& global() {
    // Created once, thread-safely, on first use (global_first_use); never destroyed (other
    // statics may use it while the process exits). Inline, one load once created: every packet
    // asks for it several times.
    if (SchemaRegistry* created = global_instance_.load(std::memory_order_acquire)) return *created;
    return global_first_use();
  }

  // Lookups by id. The info lookups never fail: unknown ids read as the default records
  // "UNKNOWN_TYPE" (Dynamic Binary, no endpoints) and "UNKNOWN_ENDPOINT".
  DataTypeInfo data_type_info(std::uint32_t type_id) const;
  // f(const DataTypeInfo&) on the record data_type_info gives, without copying it; `f` must not
  // call into the registry.
  template <class F>
  decltype(auto) with_data_type_info(std::uint32_t type_id, F&& f) const {
    if (this != &global()) return std::forward<F>(f)(read_data_type_info(type_id));
    return std::forward<F>(f)(memoised_data_type_info(type_id));
  }
  EndpointInfo endpoint_info(std::uint32_t endpoint_id) const;
  bool data_type_exists(std::uint32_t type_id) const;
  // The reliable mode of a registered type, none when data_type_exists(type_id) is false: what
  // an acknowledgement naming the type asks, in one answer.
  std::optional<ReliableMode> registered_reliable_mode(std::uint32_t type_id) const;
  bool endpoint_exists(std::uint32_t endpoint_id) const;
  std::optional<DataTypeDefinition> find_data_type(std::uint32_t type_id) const;
  std::optional<EndpointDefinition> find_endpoint(std::uint32_t endpoint_id) const;

  // Lookups by exact name.
  std::optional<EndpointDefinition> find_endpoint_by_name(std::string_view name) const;
  std::optional<DataTypeDefinition> find_data_type_by_name(std::string_view name) const;

  // Owned copies of all endpoints, then all data types, each by ascending id; one lock.
  SchemaSnapshot snapshot() const;
  // The registry's estimated size (see SchemaTables::memory_bytes). Read without the lock from
  // a figure every change republishes: the shared queue budget asks for it on every admission.
  std::uint64_t memory_bytes() const { return memory_bytes_.load(std::memory_order_acquire); }
  // Counts the changes made to the tables. A caller that memoises what it read under the lock
  // reads this before taking the lock and keeps its memo while the count stays the same.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  std::uint32_t next_endpoint_id() const;
  std::uint32_t next_type_id() const;

  // Registration with the insert rules; the id on success, BadArg on a conflict.
  Result<std::uint32_t> register_endpoint(std::uint32_t id, std::string_view name,
                                          std::string_view description, bool link_local_only);
  Result<std::uint32_t> register_data_type(std::uint32_t id, std::string_view name,
                                           std::string_view description, WireShape shape,
                                           std::span<const std::uint32_t> endpoints,
                                           ReliableMode reliable_mode, std::uint8_t priority,
                                           E2eEncryptionPolicy policy);

  // Removal. Built-in ids give BadArg. Removing an endpoint also removes every data type that
  // lists it. True when the record existed. The id counters never go down.
  Result<bool> remove_endpoint(std::uint32_t endpoint_id);
  Result<bool> remove_data_type(std::uint32_t type_id);
  Result<bool> remove_data_type_by_name(std::string_view name);

  // Sets the end-to-end policy of a registered type (built-ins included); InvalidType else.
  Status set_e2e_policy(std::uint32_t type_id, E2eEncryptionPolicy policy);

  // Merges a schema received from a peer, all or nothing; fails with PacketTooLarge ("Schema
  // exceeds maximum shared queue budget") when the registry would pass `limit` bytes.
  Result<SchemaMergeReport> apply_schema(SchemaSnapshot schema, std::uint64_t limit);

  // Runs f(const SchemaTables&) under the registry's lock and returns its result: several
  // lookups for one decision (the wire codec's per-packet checks) under one lock. `f` must not
  // call into the registry.
  template <class F>
  decltype(auto) with_tables(F&& f) const {
    PoisonGuard guard(mutex_);
    return std::forward<F>(f)(static_cast<const SchemaTables&>(tables_));
  }

  // Loads a JSON schema document, all or nothing (defined in schema_json.cpp).
  Status load_schema_json_bytes(std::string_view bytes);
  Status load_schema_json_file(std::string_view path);

 private:
  // Holds the lock for a change to the tables and republishes the size estimate when the
  // change is over, whichever way it ends.
  class WriteGuard {
   public:
    explicit WriteGuard(SchemaRegistry& registry) : registry_(registry), lock_(registry.mutex_) {}
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { registry_.publish_memory_bytes(); }

   private:
    SchemaRegistry& registry_;
    PoisonGuard lock_;
  };
  static SchemaRegistry* create_global();
  [[gnu::noinline, gnu::cold]] static SchemaRegistry& global_first_use();
  static inline std::atomic<SchemaRegistry*> global_instance_{nullptr};
  // The record under the lock, and the per-thread memo of it (process-wide registry only). The
  // records this thread was given last are checked first, inline.
  DataTypeInfo read_data_type_info(std::uint32_t type_id) const;
  const DataTypeInfo& memoised_data_type_info(std::uint32_t type_id) const {
    const std::uint64_t now = generation();
    for (const LastDataTypeAnswer& last : t_last_data_type_answers) {
      if (last.info && last.type_id == type_id && last.generation == now) return *last.info;
    }
    return memoised_data_type_info_read(type_id);
  }
  const DataTypeInfo& memoised_data_type_info_read(std::uint32_t type_id) const;

  void publish_memory_bytes() {
    memory_bytes_.store(tables_.memory_bytes(), std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }

  mutable PoisonMutex mutex_{"schema registry poisoned"};
  SchemaTables tables_;
  std::atomic<std::uint64_t> memory_bytes_{0};
  std::atomic<std::uint64_t> generation_{0};
};

// Helpers over a registry (the process-wide one unless given).

// Payload size that a Static type fixes (element size times count, saturating); 0 for a
// Dynamic or unknown type.
std::uint64_t data_type_static_size(std::uint32_t type_id,
                                    const SchemaRegistry& registry = SchemaRegistry::global());
// The lookups below are asked on every packet: inline, so that the memo's hit (nearly every
// lookup) costs its compares and no call.
inline ReliableMode data_type_reliable_mode(
    std::uint32_t type_id, const SchemaRegistry& registry = SchemaRegistry::global()) {
  return registry.with_data_type_info(type_id,
                                      [](const DataTypeInfo& info) { return info.reliable_mode; });
}
inline bool data_type_is_reliable(std::uint32_t type_id,
                                  const SchemaRegistry& registry = SchemaRegistry::global()) {
  return data_type_reliable_mode(type_id, registry) != ReliableMode::None;
}
// The type's end-to-end encryption policy; PreferOff for an unknown type (the default record's).
inline E2eEncryptionPolicy data_type_e2e_policy(
    std::uint32_t type_id, const SchemaRegistry& registry = SchemaRegistry::global()) {
  return registry.with_data_type_info(type_id,
                                      [](const DataTypeInfo& info) { return info.e2e_policy; });
}
SharedString data_type_name(std::uint32_t type_id,
                            const SchemaRegistry& registry = SchemaRegistry::global());
SharedString endpoint_name(std::uint32_t endpoint_id,
                           const SchemaRegistry& registry = SchemaRegistry::global());

// Registers "ENDPOINT_<id>" when the endpoint does not exist; the id, or the insert's error.
Result<std::uint32_t> ensure_endpoint_registered(
    std::uint32_t endpoint_id, SchemaRegistry& registry = SchemaRegistry::global());

// The built-in names for 200..202, else the registered name, and "DataEndpoint(<id>)" for an
// unregistered id or a name equal to "UNKNOWN_ENDPOINT".
std::string endpoint_display_name(std::uint32_t endpoint_id,
                                  const SchemaRegistry& registry = SchemaRegistry::global());

// Removes, in place and keeping the order, every id whose endpoint is link-local.
void retain_non_link_local_endpoints(std::vector<std::uint32_t>& ids,
                                     const SchemaRegistry& registry = SchemaRegistry::global());

}  // namespace vrelmox
