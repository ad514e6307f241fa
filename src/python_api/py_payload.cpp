#include "python_api/py_payload.hpp"

#include <algorithm>

#include "config/registry.hpp"
#include "python_api/py_args.hpp"
#include "wire_format/compression.hpp"

namespace vrelmox::py {

std::optional<std::vector<std::uint8_t>> payload_bytes_from_py(PyObject* object) {
  if (PyBytes_Check(object)) {
    auto bytes = bytes_argument(object);
    if (!bytes) return std::nullopt;
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
  }
  if (PyByteArray_Check(object)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AsString(object));
    const Py_ssize_t size = PyByteArray_Size(object);
    if (data == nullptr || size < 0) return std::nullopt;
    return std::vector<std::uint8_t>(data, data + size);
  }
  std::vector<std::uint8_t> payload;
  std::size_t hint = 0;
  const bool ok = for_each_sequence_item(object, hint, [&](PyObject* item) {
    // The length only sizes the buffer, and a host object may report any length.
    if (payload.empty() && hint > 0) payload.reserve(std::min<std::size_t>(hint, 1u << 20));
    auto byte = to_u8(item, nullptr);
    if (!byte) return false;
    payload.push_back(*byte);
    return true;
  });
  if (!ok) return std::nullopt;
  return payload;
}

std::optional<std::uint64_t> expected_payload_size(std::uint32_t type_id) {
  // One look under the registry's lock, without copying the type's record: the typed log
  // methods ask this on every call.
  return SchemaRegistry::global().with_tables(
      [&](const SchemaTables& tables) -> std::optional<std::uint64_t> {
        const DataTypeInfo* info = tables.data_type(type_id);
        if (info == nullptr || !info->shape.is_static()) return std::nullopt;
        return info->shape.static_size();
      });
}

void fit_payload_to_type(std::uint32_t type_id, std::vector<std::uint8_t>& payload) {
  const auto size = expected_payload_size(type_id);
  if (!size) return;
  // A static size no packet can carry is not filled in: the packet's own size check then
  // reports it (SizeMismatch) instead of this buffer growing without bound.
  if (*size > payload.size() && *size > kMaxWirePayloadBytes) return;
  payload.resize(static_cast<std::size_t>(*size));
}

}  // namespace vrelmox::py
