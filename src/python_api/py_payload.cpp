/*
 * Copies a Python payload into a byte vector the caller owns, in one step for bytes and bytearray
 * and item by item for other sequences; an empty optional means the conversion failed.
 */
#include "python_api/py_payload.hpp"

#include <algorithm>

#include "python_api/py_args.hpp"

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
  // The reservation stops at 1u << 20, which is 1,048,576 bytes: a reported length of 5,000,000
  // reserves that much, and the vector grows further as items arrive.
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

}  // namespace vrelmox::py
