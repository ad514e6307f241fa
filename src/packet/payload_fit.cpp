#include "packet/payload_fit.hpp"

#include "config/registry.hpp"
#include "wire_format/compression.hpp"

namespace vrelmox {

std::optional<std::uint64_t> expected_payload_size(std::uint32_t type_id) {
  // Read from this thread's memo of the type's record, without the registry's lock or a copy of
  // the record: the typed log calls ask this on every call. An unknown type reads as the default
  // record, which is Dynamic.
  return SchemaRegistry::global().with_data_type_info(
      type_id, [](const DataTypeInfo& info) -> std::optional<std::uint64_t> {
        if (!info.shape.is_static()) return std::nullopt;
        return info.shape.static_size();
      });
}

std::optional<std::uint64_t> payload_fit_size(std::uint32_t type_id, std::uint64_t length) {
  return payload_fit_size_for(expected_payload_size(type_id), length);
}

std::optional<std::uint64_t> payload_fit_size_for(std::optional<std::uint64_t> fixed_size,
                                                  std::uint64_t length) {
  if (!fixed_size || *fixed_size == length) return std::nullopt;
  if (*fixed_size > length && *fixed_size > kMaxWirePayloadBytes) return std::nullopt;
  return fixed_size;
}

void fit_payload_to_type(std::uint32_t type_id, std::vector<std::uint8_t>& payload) {
  if (auto size = payload_fit_size(type_id, payload.size())) {
    payload.resize(static_cast<std::size_t>(*size));
  }
}

}  // namespace vrelmox
