// Value types of the schema: element kinds, wire shapes, message classes, reliability modes,
// end-to-end policies, and the endpoint and data type records the registry holds and hands out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "config/shared.hpp"

namespace vrelmox {

// The type of a payload's elements (u8 code 0..15). A class rather than an enum so that the
// element size can be asked as ElementKind::element_size(kind); it converts to and from its
// enumerator implicitly, so `switch (kind)` and `kind == ElementKind::UInt8` work.
class ElementKind {
 public:
  enum Value : std::uint8_t {
    Float64 = 0,
    Float32 = 1,
    UInt8 = 2,
    UInt16 = 3,
    UInt32 = 4,
    UInt64 = 5,
    UInt128 = 6,
    Int8 = 7,
    Int16 = 8,
    Int32 = 9,
    Int64 = 10,
    Int128 = 11,
    Bool = 12,
    String = 13,
    Binary = 14,
    NoData = 15,
  };
  static constexpr std::uint8_t kCount = 16;

  constexpr ElementKind() = default;
  constexpr ElementKind(Value value) : value_(value) {}  // NOLINT: implicit by design

  // The kind of a u8 code; absent for codes above 15.
  static constexpr std::optional<ElementKind> from_code(std::uint8_t code) {
    if (code >= kCount) return std::nullopt;
    return ElementKind(static_cast<Value>(code));
  }
  constexpr operator Value() const { return value_; }  // NOLINT: implicit by design
  constexpr std::uint8_t code() const { return value_; }

  // Size in bytes of one element. String and Binary read the current static_string_length and
  // static_hex_length tuning settings at each call.
  static std::uint64_t element_size(ElementKind kind);
  // The name schema documents use ("Float64", ..., "NoData").
  static const char* name(ElementKind kind);

 private:
  Value value_ = Float64;
};

// The element kind whose name equals `text` exactly (case-sensitive, no trimming); BadArg else.
Result<ElementKind> parse_message_data_type(std::string_view text);

enum class ElementForm : std::uint8_t { Static = 0, Dynamic = 1 };
enum class MessageClass : std::uint8_t { Data = 0, Error = 1, Warning = 2 };
enum class ReliableMode : std::uint8_t { None = 0, Ordered = 1, Unordered = 2 };
enum class E2eEncryptionPolicy : std::uint8_t { PreferOff = 0, PreferOn = 1, RequireOn = 2 };

// What a data type's payload looks like; also the shape override a packet may carry.
// `count` is meaningful for Static only.
struct WireShape {
  ElementForm form = ElementForm::Dynamic;
  ElementKind kind = ElementKind::Binary;
  MessageClass message_class = MessageClass::Data;
  std::uint64_t count = 0;

  static WireShape make_static(ElementKind kind, std::uint64_t count,
                               MessageClass message_class = MessageClass::Data) {
    return WireShape{ElementForm::Static, kind, message_class, count};
  }
  static WireShape make_dynamic(ElementKind kind, MessageClass message_class = MessageClass::Data) {
    return WireShape{ElementForm::Dynamic, kind, message_class, 0};
  }
  bool is_static() const { return form == ElementForm::Static; }
  // Element size times count for a Static shape (0 for Dynamic), saturating at the u64 maximum;
  // absent when the product does not fit 64 bits.
  std::optional<std::uint64_t> checked_static_size() const;
  // The same, saturating instead of failing.
  std::uint64_t static_size() const;
  // Equality as the schema compares shapes: the count only matters for Static.
  friend bool operator==(const WireShape& a, const WireShape& b) {
    return a.form == b.form && a.kind == b.kind && a.message_class == b.message_class &&
           (a.form != ElementForm::Static || a.count == b.count);
  }
};

using SharedIdList = std::shared_ptr<const std::vector<std::uint32_t>>;

// An endpoint as the registry holds it; copies share the immutable strings.
struct EndpointInfo {
  std::uint32_t id = 0;
  SharedString name;
  SharedString description;
  bool link_local_only = false;
};

// A data type as the registry holds it; copies share the immutable strings and endpoint list.
struct DataTypeInfo {
  std::uint32_t id = 0;
  SharedString name;
  SharedString description;
  WireShape shape;
  SharedIdList endpoints;
  ReliableMode reliable_mode = ReliableMode::None;
  std::uint8_t priority = 0;
  E2eEncryptionPolicy e2e_policy = E2eEncryptionPolicy::PreferOff;

  bool is_reliable() const { return reliable_mode != ReliableMode::None; }
};

// Owned copies of the records, handed out by lookups and snapshots and taken by the inserts.
struct EndpointDefinition {
  std::uint32_t id = 0;
  std::string name;
  std::string description;
  bool link_local_only = false;

  friend bool operator==(const EndpointDefinition&, const EndpointDefinition&) = default;
};

struct DataTypeDefinition {
  std::uint32_t id = 0;
  std::string name;
  std::string description;
  WireShape shape;
  std::vector<std::uint32_t> endpoints;
  ReliableMode reliable_mode = ReliableMode::None;
  std::uint8_t priority = 0;
  E2eEncryptionPolicy e2e_policy = E2eEncryptionPolicy::PreferOff;

  // Every field equal (the count only for Static shapes).
  friend bool operator==(const DataTypeDefinition&, const DataTypeDefinition&) = default;
};

EndpointDefinition to_definition(const EndpointInfo& info);
DataTypeDefinition to_definition(const DataTypeInfo& info);
EndpointInfo to_info(EndpointDefinition definition);
DataTypeInfo to_info(DataTypeDefinition definition);

// The whole schema as owned records: endpoints, then data types, each by ascending id (a
// snapshot of the registry), or as received from a peer (payload order, unchecked).
struct SchemaSnapshot {
  std::vector<EndpointDefinition> endpoints;
  std::vector<DataTypeDefinition> data_types;

  // Size estimate with the registry's rule (per endpoint 48 + name + description; per data type
  // 80 + name + description + 4 per endpoint id), saturating.
  std::uint64_t estimated_bytes() const;
};

// Outcome counters of a peer schema merge, in this order.
struct SchemaMergeReport {
  std::uint64_t endpoints_added = 0;
  std::uint64_t endpoints_replaced = 0;
  std::uint64_t endpoints_rejected = 0;  // conflicting received endpoint lost or refused
  std::uint64_t data_types_added = 0;
  std::uint64_t data_types_replaced = 0;
  std::uint64_t data_types_rejected = 0;  // unknown endpoint, lost conflict or refused

  // True when the merge added or replaced anything.
  bool changed() const {
    return endpoints_added || endpoints_replaced || data_types_added || data_types_replaced;
  }
  friend bool operator==(const SchemaMergeReport&, const SchemaMergeReport&) = default;
};

// Fingerprints that settle merge conflicts: FNV-1a 64 with their own start values.
std::uint64_t endpoint_fingerprint(const EndpointDefinition& definition);
std::uint64_t schema_fingerprint(const DataTypeDefinition& definition);

}  // namespace vrelmox
