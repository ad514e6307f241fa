/*
 * Gives the schema's value types their behaviour: element names and sizes, payload sizes,
 * conversion between shared and owned records, size estimates and fingerprints. A payload size
 * starts from the element size, which for String and Binary follows the current tuning, and is
 * multiplied by the shape's count. The conversions let a record pass between the shared form,
 * whose copies are cheap, and the owned form, which the estimates and fingerprints work on.
 * Nothing here takes a lock or keeps state between calls.
 */
#include "config/schema.hpp"

#include <array>

#include "config/saturating.hpp"
#include "config/tuning.hpp"
#include "discovery/estimate.hpp"

namespace vrelmox {

namespace {

// Indexed by the kind's code, so the order must match the enumerators: both name lookup and
// parsing go through this table.
constexpr std::array<const char*, ElementKind::kCount> kKindNames = {
    "Float64", "Float32", "UInt8", "UInt16", "UInt32", "UInt64", "UInt128", "Int8",
    "Int16",   "Int32",   "Int64", "Int128", "Bool",   "String", "Binary",  "NoData",
};

// 64-bit FNV-1a with a caller-chosen start value.
class Fnv1a {
 public:
  explicit Fnv1a(std::uint64_t start) : hash_(start) {}
  void byte(std::uint8_t b) { hash_ = (hash_ ^ b) * 0x100000001b3ULL; }
  void bytes(std::string_view text) {
    for (char c : text) byte(static_cast<std::uint8_t>(c));
  }
  template <class T>
  void little_endian(T value) {
    // Feeds the least significant byte first whatever the host's byte order, so a u32 of 200
    // hashes as C8 00 00 00 everywhere. The width of T decides how many bytes go in, so changing a
    // field's type changes the fingerprint.
    for (std::size_t i = 0; i < sizeof(T); ++i) byte(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_;
};

}  // namespace

std::uint64_t ElementKind::element_size(ElementKind kind) {
  switch (kind) {
    case Float64:
      return 8;
    case Float32:
      return 4;
    case UInt8:
      return 1;
    case UInt16:
      return 2;
    case UInt32:
      return 4;
    case UInt64:
      return 8;
    case UInt128:
      return 16;
    case Int8:
      return 1;
    case Int16:
      return 2;
    case Int32:
      return 4;
    case Int64:
      return 8;
    case Int128:
      return 16;
    case Bool:
      return 1;
    case String:
      return runtime_tuning::static_string_length();
    case Binary:
      return runtime_tuning::static_hex_length();
    case NoData:
      return 0;
  }
  return 0;
}

const char* ElementKind::name(ElementKind kind) {
  // The modulo keeps the index inside the table even for a value cast from a code above 15.
  return kKindNames[kind.code() % kCount];
}

Result<ElementKind> parse_message_data_type(std::string_view text) {
  for (std::uint8_t code = 0; code < ElementKind::kCount; ++code) {
    // The dereference cannot hit an empty optional, since the loop keeps code below kCount.
    if (text == kKindNames[code]) return *ElementKind::from_code(code);
  }
  return fail(CoreError::bad_arg());
}

std::optional<std::uint64_t> WireShape::checked_static_size() const {
  if (form != ElementForm::Static) return 0;
  std::uint64_t size;
  // For UInt128, a count of 2^60 gives 16 * 2^60 = 2^64 and so no value, while 2^60 - 1 still
  // fits. static_size() answers the u64 maximum for the first.
  if (__builtin_mul_overflow(ElementKind::element_size(kind), count, &size)) return std::nullopt;
  return size;
}

std::uint64_t WireShape::static_size() const {
  if (form != ElementForm::Static) return 0;
  return saturating_mul(ElementKind::element_size(kind), count);
}

EndpointDefinition to_definition(const EndpointInfo& info) {
  // A record may hold null strings, as a default-constructed one does; they become empty strings
  // here.
  return EndpointDefinition{info.id, info.name ? *info.name : std::string(),
                            info.description ? *info.description : std::string(),
                            info.link_local_only};
}

DataTypeDefinition to_definition(const DataTypeInfo& info) {
  return DataTypeDefinition{info.id,
                            info.name ? *info.name : std::string(),
                            info.description ? *info.description : std::string(),
                            info.shape,
                            info.endpoints ? *info.endpoints : std::vector<std::uint32_t>(),
                            info.reliable_mode,
                            info.priority,
                            info.e2e_policy};
}

EndpointInfo to_info(EndpointDefinition definition) {
  return EndpointInfo{definition.id, make_shared_string(definition.name),
                      make_shared_string(definition.description), definition.link_local_only};
}

DataTypeInfo to_info(DataTypeDefinition definition) {
  // The list is moved into a const vector that later copies of the record share, so changing a
  // type's endpoints means building a new list.
  return DataTypeInfo{
      definition.id,
      make_shared_string(definition.name),
      make_shared_string(definition.description),
      definition.shape,
      std::make_shared<const std::vector<std::uint32_t>>(std::move(definition.endpoints)),
      definition.reliable_mode,
      definition.priority,
      definition.e2e_policy};
}

std::uint64_t SchemaSnapshot::estimated_bytes() const {
  std::uint64_t total = 0;
  for (const auto& e : endpoints) {
    total = saturating_add(total, endpoint_estimated_bytes(e.name, e.description));
  }
  for (const auto& t : data_types) {
    total =
        saturating_add(total, data_type_estimated_bytes(t.name, t.description, t.endpoints.size()));
  }
  return total;
}

std::uint64_t endpoint_fingerprint(const EndpointDefinition& definition) {
  Fnv1a h(0x4550444546000001ULL);
  h.little_endian(definition.id);
  h.bytes(definition.name);
  h.bytes(definition.description);
  h.byte(definition.link_local_only ? 1 : 0);
  return h.value();
}

std::uint64_t schema_fingerprint(const DataTypeDefinition& definition) {
  Fnv1a h(0x5459444546000001ULL);
  h.little_endian(definition.id);
  h.bytes(definition.name);
  h.bytes(definition.description);
  // A Dynamic shape contributes no count, in line with shape equality, which ignores it: two equal
  // definitions therefore get equal fingerprints. The leading 0 or 1 marks which form follows.
  if (definition.shape.is_static()) {
    h.byte(0);
    h.little_endian(definition.shape.count);
  } else {
    h.byte(1);
  }
  h.byte(definition.shape.kind.code());
  h.byte(static_cast<std::uint8_t>(definition.shape.message_class));
  h.byte(static_cast<std::uint8_t>(definition.reliable_mode));
  h.byte(definition.priority);
  h.byte(static_cast<std::uint8_t>(definition.e2e_policy));
  // Ids are hashed in list order, so {100, 101} and {101, 100} give different fingerprints, just
  // as the definitions compare unequal.
  for (std::uint32_t id : definition.endpoints) h.little_endian(id);
  return h.value();
}

}  // namespace vrelmox
