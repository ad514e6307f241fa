/*
 * Copies a packet's payload out as a typed vector or string. Each getter first compares the
 * packet's effective element kind with the one it decodes, and a mismatch is returned before the
 * bytes are looked at. The numeric getters share one template that copies the payload in a single
 * block; bool and string convert it their own way.
 */
#include "packet/typed_access.hpp"

#include <bit>
#include <cstring>

namespace vrelmox {

namespace {

// Decodes whole little-endian elements of T; SizeMismatch {length rounded down, length} when
// the payload is not a whole number of them.
template <class T>
Result<std::vector<T>> decode_elements(const Packet& packet, ElementKind kind) {
  if (auto ok = check_element_kind(packet, kind); !ok) return fail(ok.error());
  const auto bytes = packet.payload();
  constexpr std::size_t width = sizeof(T);
  // A remainder means the last element is cut off, so nothing is decoded: 10 bytes read as 4-byte
  // values fail with {8, 10}, since 10 - 10 % 4 = 8. An empty payload passes and gives an empty
  // vector.
  if (bytes.size() % width != 0) {
    return fail(CoreError::size_mismatch(bytes.size() - bytes.size() % width, bytes.size()));
  }
  std::vector<T> out(bytes.size() / width);
  static_assert(std::endian::native == std::endian::little, "payloads are little-endian");
  // memcpy needs valid pointers even for zero bytes, and an empty vector's data() may be null.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace

ElementKind effective_element_kind(const Packet& packet) {
  return packet.effective_shape().kind;
}

Status check_element_kind(const Packet& packet, ElementKind wanted) {
  const ElementKind actual = effective_element_kind(packet);
  if (actual == wanted) return {};
  // Only sizes are reported, so two different kinds of equal width fail with two equal numbers.
  return fail(CoreError::type_mismatch(ElementKind::element_size(wanted),
                                       ElementKind::element_size(actual)));
}

Result<std::vector<std::int8_t>> Packet::data_as_i8() const {
  return decode_elements<std::int8_t>(*this, ElementKind::Int8);
}
Result<std::vector<std::uint8_t>> Packet::data_as_u8() const {
  return decode_elements<std::uint8_t>(*this, ElementKind::UInt8);
}
Result<std::vector<std::int16_t>> Packet::data_as_i16() const {
  return decode_elements<std::int16_t>(*this, ElementKind::Int16);
}
Result<std::vector<std::uint16_t>> Packet::data_as_u16() const {
  return decode_elements<std::uint16_t>(*this, ElementKind::UInt16);
}
Result<std::vector<std::int32_t>> Packet::data_as_i32() const {
  return decode_elements<std::int32_t>(*this, ElementKind::Int32);
}
Result<std::vector<std::uint32_t>> Packet::data_as_u32() const {
  return decode_elements<std::uint32_t>(*this, ElementKind::UInt32);
}
Result<std::vector<std::int64_t>> Packet::data_as_i64() const {
  return decode_elements<std::int64_t>(*this, ElementKind::Int64);
}
Result<std::vector<std::uint64_t>> Packet::data_as_u64() const {
  return decode_elements<std::uint64_t>(*this, ElementKind::UInt64);
}
Result<std::vector<float>> Packet::data_as_f32() const {
  return decode_elements<float>(*this, ElementKind::Float32);
}
Result<std::vector<double>> Packet::data_as_f64() const {
  return decode_elements<double>(*this, ElementKind::Float64);
}

Result<std::vector<bool>> Packet::data_as_bool() const {
  if (auto ok = check_element_kind(*this, ElementKind::Bool); !ok) return fail(ok.error());
  std::vector<bool> out;
  out.reserve(payload().size());
  // vector<bool> has no plain element array to copy into, so bytes go one by one; 2 or 255 is true
  // just like 1.
  for (std::uint8_t b : payload()) out.push_back(b != 0);
  return out;
}

Result<std::string> Packet::data_as_string() const {
  if (auto ok = check_element_kind(*this, ElementKind::String); !ok) return fail(ok.error());
  const auto text = strip_trailing_zeros(payload());
  // Checked after the strip, so the error concerns only the text that would be returned.
  if (!is_valid_utf8(text)) return fail(CoreError::invalid_utf8());
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace vrelmox
