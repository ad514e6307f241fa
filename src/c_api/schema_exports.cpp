// Data types, endpoints, schema documents, runtime tuning settings and the device identifier.
#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "c_api/args.hpp"
#include "c_api/status.hpp"
#include "config/registry.hpp"
#include "config/tuning.hpp"
#include "vrelmox.h"

namespace vrelmox::capi {
namespace {

SchemaRegistry& registry() {
  return SchemaRegistry::global();
}

// The pooled copies of a name and a description (see intern_text); absent when the pool is full.
struct PooledTexts {
  std::string_view name;
  std::string_view description;
};
// Succeeds only when both texts could be interned, so a caller never gets a name without its
// description. The two info functions below turn an empty result into -10.
std::optional<PooledTexts> pooled(std::string_view name, std::string_view description) {
  auto n = intern_text(name);
  auto d = intern_text(description);
  if (!n || !d) return std::nullopt;
  return PooledTexts{*n, *d};
}

// Turns a lookup result into the C struct, for the query by id and the query by name alike. An
// absent type is not an error: the call returns 0 and the caller tells by the exists field. Every
// refusal happens before the first write, so a -10 from here leaves both *out and the endpoint
// buffer as they were.
std::int32_t dtype_info(const std::optional<DataTypeDefinition>& found, std::uint32_t asked_id,
                        std::uint32_t* endpoints_out, std::size_t endpoints_cap,
                        CDataTypeInfo* out) {
  if (!found) {
    *out = CDataTypeInfo{};
    out->id = asked_id;
    return kStatusOk;
  }
  const DataTypeDefinition& def = *found;
  // A buffer for 2 ids is refused when the type has 3, rather than filled in part. A NULL buffer
  // skips this test, so a first call without one can be used to learn num_endpoints.
  if (endpoints_out != nullptr && endpoints_cap < def.endpoints.size()) return kStatusBadArg;
  // Interning can fail, so it comes before the copy into the caller's endpoint buffer.
  auto texts = pooled(def.name, def.description);
  if (!texts) return kStatusBadArg;
  if (endpoints_out != nullptr) std::ranges::copy(def.endpoints, endpoints_out);
  CDataTypeInfo info{};
  info.exists = true;
  info.id = def.id;
  info.is_static = def.shape.is_static();
  // A dynamic type has no fixed count or size; both fields are 0 then, and is_static tells the
  // caller how to read them.
  info.element_count = def.shape.is_static() ? static_cast<std::size_t>(def.shape.count) : 0;
  info.message_data_type = def.shape.kind.code();
  info.message_class = static_cast<std::uint8_t>(def.shape.message_class);
  info.reliable = static_cast<std::uint8_t>(def.reliable_mode);
  info.priority = def.priority;
  info.e2e_encryption = static_cast<std::uint8_t>(def.e2e_policy);
  info.fixed_size = def.shape.is_static() ? static_cast<std::size_t>(def.shape.static_size()) : 0;
  // The caller's own buffer comes back here, or NULL when none was given. num_endpoints is the
  // full count either way, and tells how many entries of a larger buffer were filled.
  info.endpoints = endpoints_out;
  info.num_endpoints = def.endpoints.size();
  // These pointers lead into the intern pool, not into the definition, because the caller reads
  // them after the lookup result is gone. The length goes with each pointer, as a string_view
  // promises no terminating NUL.
  info.name = texts->name.data();
  info.name_len = texts->name.size();
  info.description = texts->description.data();
  info.description_len = texts->description.size();
  *out = info;
  return kStatusOk;
}

// Follows the same contract as dtype_info: an absent endpoint gives 0 with only the id filled in,
// and *out is assigned last, so a full pool returns -10 without touching it.
std::int32_t endpoint_info(const std::optional<EndpointDefinition>& found, std::uint32_t asked_id,
                           CEndpointInfo* out) {
  if (!found) {
    *out = CEndpointInfo{};
    out->id = asked_id;
    return kStatusOk;
  }
  auto texts = pooled(found->name, found->description);
  if (!texts) return kStatusBadArg;
  CEndpointInfo info{};
  info.exists = true;
  info.id = found->id;
  info.link_local_only = found->link_local_only;
  info.name = texts->name.data();
  info.name_len = texts->name.size();
  info.description = texts->description.data();
  info.description_len = texts->description.size();
  *out = info;
  return kStatusOk;
}

// A required name: -10 for NULL (whatever the length), -13 for bytes that are not UTF-8.
std::optional<std::string_view> name_arg(const char* name, std::size_t len, std::int32_t& status) {
  // The status is written only on failure. Callers therefore start it at kStatusOk and return it
  // only when the optional comes back empty.
  if (name == nullptr) {
    status = kStatusBadArg;
    return std::nullopt;
  }
  auto text = utf8_arg(name, len);
  if (!text) status = kStatusUnpack;
  return text;
}

// An optional description: empty when the length is 0; -10 for NULL with a length, -13 for bytes
// that are not UTF-8.
std::optional<std::string_view> description_arg(const char* text, std::size_t len,
                                                std::int32_t& status) {
  // The length decides before the pointer is looked at, so NULL with length 0 passes. The register
  // calls without a description rely on this.
  if (len == 0) return std::string_view();
  return name_arg(text, len, status);
}

// Both data type registration exports end here. The order of the checks fixes which code wins when
// several arguments are bad: NULL pointers (-10), then the UTF-8 of name and description (-13),
// then the numeric codes (-10), then whatever the registry reports. A name that is not UTF-8
// together with reliable = 3 thus gives -13.
std::int32_t register_dtype(std::uint32_t ty, const char* name, std::size_t name_len,
                            const char* description, std::size_t description_len, bool is_static,
                            std::size_t element_count, std::uint8_t message_data_type,
                            std::uint8_t message_class, std::uint8_t reliable,
                            std::uint8_t priority, const std::uint32_t* endpoints,
                            std::size_t num_endpoints) {
  // All pointers are tested together first, so a NULL endpoint list with a count gives -10 even if
  // the name would fail its UTF-8 check.
  if (name == nullptr || (description == nullptr && description_len != 0) ||
      (endpoints == nullptr && num_endpoints != 0)) {
    return kStatusBadArg;
  }
  std::int32_t status = kStatusOk;
  auto name_text = name_arg(name, name_len, status);
  if (!name_text) return status;
  auto description_text = description_arg(description, description_len, status);
  if (!description_text) return status;
  auto kind = ElementKind::from_code(message_data_type);
  // The casts to enum types below do not check their value, so bytes above 2 must be stopped here.
  // The priority is passed on to the registry as given.
  if (!kind || message_class > 2 || reliable > 2) return kStatusBadArg;
  const auto cls = static_cast<MessageClass>(message_class);
  // The element count matters only for a static shape; for a dynamic one it is ignored, whatever
  // the caller passed.
  const WireShape shape = is_static ? WireShape::make_static(*kind, element_count, cls)
                                    : WireShape::make_dynamic(*kind, cls);
  std::span<const std::uint32_t> ids;
  // With a count of 0 the span stays empty and the pointer, which may be NULL, is not used.
  if (num_endpoints != 0) ids = std::span(endpoints, num_endpoints);
  // The C registration calls have no policy argument, so they pass PreferOff;
  // vrel_dtype_set_e2e_encryption_policy is the call that takes one.
  auto result = registry().register_data_type(ty, *name_text, *description_text, shape, ids,
                                              static_cast<ReliableMode>(reliable), priority,
                                              E2eEncryptionPolicy::PreferOff);
  // Only the code of a registry error reaches the caller. BadArg, for instance, has index 8 and
  // becomes -2 - 8 = -10, the same value as a refusal made above.
  return result ? kStatusOk : status_of(result.error());
}

// Checks in the same order as register_dtype: NULL pointers first, then the UTF-8 of the name,
// then that of the description, and the registry last.
std::int32_t register_endpoint(std::uint32_t id, const char* name, std::size_t name_len,
                               const char* description, std::size_t description_len,
                               bool link_local_only) {
  if (name == nullptr || (description == nullptr && description_len != 0)) return kStatusBadArg;
  std::int32_t status = kStatusOk;
  auto name_text = name_arg(name, name_len, status);
  if (!name_text) return status;
  auto description_text = description_arg(description, description_len, status);
  if (!description_text) return status;
  auto result = registry().register_endpoint(id, *name_text, *description_text, link_local_only);
  return result ? kStatusOk : status_of(result.error());
}

// Accepts a Result of whatever value type a removal returns and drops the value, since only the
// status is handed to C.
template <class T>
std::int32_t removal_status(const Result<T>& result) {
  return result ? kStatusOk : status_of(result.error());
}

}  // namespace
}  // namespace vrelmox::capi

using namespace vrelmox::capi;  // NOLINT: the exports below are thin wrappers
using vrelmox::DeviceIdentifier;

extern "C" {

// ---- data types ----

VREL_API int32_t vrel_dtype_exists(uint32_t ty) {
  // The answer is 1 or 0, not a status: 0 here means that the type is not registered.
  return boundary([&] { return registry().data_type_exists(ty) ? 1 : 0; });
}

// Three kinds of answer share one number: -3 for an unregistered type, 0 for a dynamic one,
// otherwise the byte size. A size too large for int32 becomes -10 through size_status.
VREL_API int32_t vrel_dtype_expected_size(uint32_t ty) {
  return boundary([&]() -> int32_t {
    auto found = registry().find_data_type(ty);
    if (!found) return kStatusInvalidType;
    if (!found->shape.is_static()) return 0;
    return size_status(found->shape.static_size());
  });
}

VREL_API int32_t vrel_dtype_get_info(uint32_t ty, uint32_t* endpoints_out, size_t endpoints_cap,
                                     CDataTypeInfo* out) {
  // dtype_info writes to *out even when the type is absent, so NULL has to be refused beforehand.
  if (out == nullptr) return kStatusBadArg;
  return boundary([&] {
    return dtype_info(registry().find_data_type(ty), ty, endpoints_out, endpoints_cap, out);
  });
}

VREL_API int32_t vrel_dtype_get_info_by_name(const char* name, size_t name_len,
                                             uint32_t* endpoints_out, size_t endpoints_cap,
                                             CDataTypeInfo* out) {
  if (out == nullptr) return kStatusBadArg;
  return boundary([&]() -> int32_t {
    int32_t status = kStatusOk;
    auto text = name_arg(name, name_len, status);
    if (!text) return status;
    // A name without a match leaves no id to echo, so the absent result carries id 0. The call
    // still returns 0.
    return dtype_info(registry().find_data_type_by_name(*text), 0, endpoints_out, endpoints_cap,
                      out);
  });
}

VREL_API int32_t vrel_dtype_register(uint32_t ty, const char* name, size_t name_len, bool is_static,
                                     size_t element_count, uint8_t message_data_type,
                                     uint8_t message_class, uint8_t reliable, uint8_t priority,
                                     const uint32_t* endpoints, size_t num_endpoints) {
  return boundary([&] {
    return register_dtype(ty, name, name_len, nullptr, 0, is_static, element_count,
                          message_data_type, message_class, reliable, priority, endpoints,
                          num_endpoints);
  });
}

VREL_API int32_t vrel_dtype_register_ex(uint32_t ty, const char* name, size_t name_len,
                                        const char* description, size_t description_len,
                                        bool is_static, size_t element_count,
                                        uint8_t message_data_type, uint8_t message_class,
                                        uint8_t reliable, uint8_t priority,
                                        const uint32_t* endpoints, size_t num_endpoints) {
  return boundary([&] {
    return register_dtype(ty, name, name_len, description, description_len, is_static,
                          element_count, message_data_type, message_class, reliable, priority,
                          endpoints, num_endpoints);
  });
}

VREL_API int32_t vrel_dtype_remove(uint32_t ty) {
  return boundary([&] { return removal_status(registry().remove_data_type(ty)); });
}

VREL_API int32_t vrel_dtype_remove_by_name(const char* name, size_t name_len) {
  return boundary([&]() -> int32_t {
    int32_t status = kStatusOk;
    auto text = name_arg(name, name_len, status);
    if (!text) return status;
    return removal_status(registry().remove_data_type_by_name(*text));
  });
}

VREL_API int32_t vrel_dtype_set_e2e_encryption_policy(uint32_t ty, uint8_t policy) {
  // The cast below would take any byte, so the range is checked first.
  if (policy > 2) return kStatusBadArg;
  return boundary([&] {
    return status_of(
        registry().set_e2e_policy(ty, static_cast<vrelmox::E2eEncryptionPolicy>(policy)));
  });
}

// ---- endpoints ----

VREL_API int32_t vrel_endpoint_exists(uint32_t id) {
  return boundary([&] { return registry().endpoint_exists(id) ? 1 : 0; });
}

VREL_API int32_t vrel_endpoint_get_info(uint32_t id, CEndpointInfo* out) {
  if (out == nullptr) return kStatusBadArg;
  return boundary([&] { return endpoint_info(registry().find_endpoint(id), id, out); });
}

VREL_API int32_t vrel_endpoint_get_info_by_name(const char* name, size_t name_len,
                                                CEndpointInfo* out) {
  if (out == nullptr) return kStatusBadArg;
  return boundary([&]() -> int32_t {
    int32_t status = kStatusOk;
    auto text = name_arg(name, name_len, status);
    if (!text) return status;
    // As with data types, an unknown name gives status 0, exists false and id 0.
    return endpoint_info(registry().find_endpoint_by_name(*text), 0, out);
  });
}

VREL_API int32_t vrel_endpoint_register(uint32_t id, const char* name, size_t name_len,
                                        bool link_local_only) {
  return boundary(
      [&] { return register_endpoint(id, name, name_len, nullptr, 0, link_local_only); });
}

VREL_API int32_t vrel_endpoint_register_ex(uint32_t id, const char* name, size_t name_len,
                                           const char* description, size_t description_len,
                                           bool link_local_only) {
  return boundary([&] {
    return register_endpoint(id, name, name_len, description, description_len, link_local_only);
  });
}

VREL_API int32_t vrel_endpoint_remove(uint32_t id) {
  return boundary([&] { return removal_status(registry().remove_endpoint(id)); });
}

VREL_API int32_t vrel_endpoint_remove_by_name(const char* name, size_t name_len) {
  return boundary([&]() -> int32_t {
    int32_t status = kStatusOk;
    auto text = name_arg(name, name_len, status);
    if (!text) return status;
    auto found = registry().find_endpoint_by_name(*text);
    // An unknown name counts as already removed and gives 0. Removal by id has no such step and
    // returns what the registry reports.
    if (!found) return kStatusOk;
    return removal_status(registry().remove_endpoint(found->id));
  });
}

// ---- schema documents ----

VREL_API int32_t vrel_schema_register_json_bytes(const char* json, size_t len) {
  // NULL is refused even with length 0. The bytes go to the loader without a UTF-8 check at this
  // level.
  if (json == nullptr) return kStatusBadArg;
  return boundary(
      [&] { return status_of(registry().load_schema_json_bytes(std::string_view(json, len))); });
}

VREL_API int32_t vrel_schema_register_json_file(const char* path, size_t path_len) {
  return boundary([&]() -> int32_t {
    int32_t status = kStatusOk;
    // The path follows the rules for names: -10 for NULL, -13 for bytes that are not UTF-8.
    auto text = name_arg(path, path_len, status);
    if (!text) return status;
    return status_of(registry().load_schema_json_file(*text));
  });
}

// ---- runtime settings and device identifier ----

VREL_API int32_t vrel_get_runtime_tuning_config(RuntimeTuningConfig* out) {
  if (out == nullptr) return kStatusBadArg;
  return boundary([&] {
    // One copy is taken up front, so all fields handed out come from the same get() call.
    const auto c = vrelmox::RuntimeTuningConfig::get();
// The field list expands this once per setting, so a setting added to the list is copied without a
// change here, provided the C struct has a member of the same name. The other three macro
// parameters are not needed for copying.
#define VRELMOX_TUNING_OUT(name, type, fallback, zero_allowed) out->name = c.name;
    VRELMOX_RUNTIME_TUNING_FIELDS(VRELMOX_TUNING_OUT)
#undef VRELMOX_TUNING_OUT
    return kStatusOk;
  });
}

VREL_API int32_t vrel_set_runtime_tuning_config(const RuntimeTuningConfig* in) {
  if (in == nullptr) return kStatusBadArg;
  return boundary([&] {
    vrelmox::RuntimeTuningConfig c;
// Every listed field is overwritten from *in. To change a single setting, a caller reads the whole
// configuration, edits it and passes it back.
#define VRELMOX_TUNING_IN(name, type, fallback, zero_allowed) c.name = in->name;
    VRELMOX_RUNTIME_TUNING_FIELDS(VRELMOX_TUNING_IN)
#undef VRELMOX_TUNING_IN
    return status_of(vrelmox::RuntimeTuningConfig::set(c));
  });
}

VREL_API int32_t vrel_runtime_device_identifier(char* buf, size_t cap) {
  // Follows the text_out rule. For a 5-character identifier, NULL with capacity 0 returns 6; a
  // capacity of 4 writes 3 characters and a NUL and also returns 6; a capacity of 6 returns 0.
  return boundary([&] { return text_out(DeviceIdentifier::get(), buf, cap); });
}

VREL_API int32_t vrel_set_runtime_device_identifier(const char* id, size_t len) {
  if (id == nullptr || len == 0) return kStatusBadArg;
  return boundary([&]() -> int32_t {
    auto text = utf8_arg(id, len);
    // Bytes that are not UTF-8 give -10 here, not the -13 that name_arg would report.
    if (!text) return kStatusBadArg;
    return status_of(DeviceIdentifier::set(*text));
  });
}

}  // extern "C"
