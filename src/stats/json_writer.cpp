/*
 * Appends compact JSON to one string at two levels. The free functions write a complete value
 * wherever the buffer ends, while JsonWriter adds the separators by keeping one frame per open
 * object or array. In an object key() writes the comma, in an array element() does, so the value
 * methods work the same in both places. Endpoint names are looked up in a map copied from the
 * registry beforehand, so writing a document does not hold the registry's lock.
 */
#include "stats/json_writer.hpp"

#include <charconv>
#include <cstring>

#include "config/registry.hpp"

namespace vrelmox {

namespace {

void write_unicode_escape(std::string& out, unsigned value) {
  constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out.push_back(kHex[(value >> 4) & 0xF]);
  out.push_back(kHex[value & 0xF]);
}

// The map's name for the id, else "endpoint_<id>".
std::string endpoint_name_of(const EndpointNameMap& names, std::uint32_t id) {
  const auto found = names.find(id);
  return found != names.end() ? found->second : "endpoint_" + std::to_string(id);
}

}  // namespace

EndpointNameMap endpoint_name_map() {
  // Only the endpoints are copied, under one hold of the registry's lock.
  return SchemaRegistry::global().with_tables([](const SchemaTables& tables) {
    EndpointNameMap names;
    for (const EndpointInfo& endpoint : tables.endpoints) {
      // The end hint makes insertion cheap when the endpoints come in ascending id order; another
      // order still gives a correct map. For a repeated id the first name stays, since
      // emplace_hint does not overwrite.
      names.emplace_hint(names.end(), endpoint.id, *endpoint.name);
    }
    return names;
  });
}

void write_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Each continue moves the outer loop to the next byte, so a byte with a short escape does not
    // reach the range tests below.
    switch (byte) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      write_unicode_escape(out, byte);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F: the two bytes C2 80 to C2 9F.
      write_unicode_escape(out, static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  out.push_back('"');
}

void write_json_string_array(std::string& out, std::span<const std::string> strings) {
  write_json_array(out, strings.size(), [&](std::size_t i) { write_json_string(out, strings[i]); });
}

void write_json_u64(std::string& out, std::uint64_t value) {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so to_chars cannot run
  // out of room and its error code needs no test.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void write_json_u32_array(std::string& out, std::span<const std::uint32_t> values) {
  write_json_array(out, values.size(), [&](std::size_t i) { write_json_u64(out, values[i]); });
}

void write_endpoint_names_json(std::string& out, const EndpointNameMap& names,
                               std::span<const std::uint32_t> ids) {
  write_json_array(out, ids.size(),
                   [&](std::size_t i) { write_json_string(out, endpoint_name_of(names, ids[i])); });
}

void JsonWriter::element() {
  if (frames_.empty() || !frames_.back().array) return;
  if (!frames_.back().first) out_.push_back(',');
  frames_.back().first = false;
}

JsonWriter& JsonWriter::begin_object() {
  // The comma depends on the enclosing frame, so element() has to run before the new frame is
  // pushed.
  element();
  out_.push_back('{');
  frames_.push_back({false, true});
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  // The enclosing frame needs no update here, because its first flag was cleared when this
  // object's comma was settled. A frame must be open: pop_back() on an empty vector is undefined.
  frames_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  element();
  out_.push_back('[');
  frames_.push_back({true, true});
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  frames_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  // One resize for the comma, the quoted name and the colon: the documents are mostly keys.
  const bool comma = !frames_.back().first;
  frames_.back().first = false;
  const std::size_t at = out_.size();
  // The 3 covers two quotes and the colon, and comma counts as 0 or 1. A second key "len" takes 1
  // + 3 + 3 = 7 bytes.
  out_.resize(at + comma + name.size() + 3);
  char* p = out_.data() + at;
  if (comma) *p++ = ',';
  *p++ = '"';
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = '"';
  *p = ':';
  return *this;
}

JsonWriter& JsonWriter::u64(std::uint64_t value) {
  element();
  const std::size_t at = out_.size();
  // Grows by the longest possible number, then trims to the digits written: 42 leaves the buffer 2
  // bytes longer, not 20.
  out_.resize(at + 20);
  const auto end = std::to_chars(out_.data() + at, out_.data() + at + 20, value).ptr;
  out_.resize(static_cast<std::size_t>(end - out_.data()));
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  element();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  element();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  element();
  write_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::optional_u64(const std::optional<std::uint64_t>& value) {
  // The method called does the element() step; a second one here would double the comma in an
  // array.
  return value ? u64(*value) : null();
}

JsonWriter& JsonWriter::optional_string(const char* text) {
  return text ? string(text) : null();
}

JsonWriter& JsonWriter::u32_array(std::span<const std::uint32_t> values) {
  // The helper writes its brackets without pushing a frame, so the whole array counts as one
  // element of its parent.
  element();
  write_json_u32_array(out_, values);
  return *this;
}

JsonWriter& JsonWriter::u64_array(std::span<const std::uint64_t> values) {
  element();
  write_json_array(out_, values.size(), [&](std::size_t i) { write_json_u64(out_, values[i]); });
  return *this;
}

JsonWriter& JsonWriter::string_array(std::span<const std::string> values) {
  element();
  write_json_string_array(out_, values);
  return *this;
}

JsonWriter& JsonWriter::endpoint_names(const EndpointNameMap& names,
                                       std::span<const std::uint32_t> ids) {
  element();
  write_endpoint_names_json(out_, names, ids);
  return *this;
}

std::vector<std::string> reachable_endpoint_names(std::span<const std::uint32_t> ids,
                                                  const EndpointNameMap& names) {
  std::vector<std::string> result;
  result.reserve(ids.size());
  for (std::uint32_t id : ids) result.push_back(endpoint_name_of(names, id));
  return result;
}

}  // namespace vrelmox
