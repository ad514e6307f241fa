// The hand-written JSON of the node's exports: compact text (no whitespace), keys in a fixed
// order, unsigned decimal numbers, and one escaping rule for strings. Endpoints are listed by
// name through a map built once per document from the schema registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vrelmox {

// Endpoint id -> name, one entry per registered endpoint.
using EndpointNameMap = std::map<std::uint32_t, std::string>;

// The map of the process-wide registry as it is now.
EndpointNameMap endpoint_name_map();

// A JSON string literal of `text` (UTF-8). Quotation mark and reverse solidus get a backslash;
// tab, line feed and carriage return their short escapes; every other value below U+0020 and
// U+007F to U+009F is written as \u and four lower-case hex digits; everything else, solidus
// included, as its own bytes.
void write_json_string(std::string& out, std::string_view text);
// "[", then write_element(i) for i from 0 to count - 1 with "," between, then "]".
template <class WriteElement>
void write_json_array(std::string& out, std::size_t count, WriteElement&& write_element) {
  out.push_back('[');
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out.push_back(',');
    write_element(i);
  }
  out.push_back(']');
}

void write_json_string_array(std::string& out, std::span<const std::string> strings);
void write_json_u32_array(std::string& out, std::span<const std::uint32_t> values);
void write_json_u64(std::string& out, std::uint64_t value);
// The names of `ids` in their order (neither sorted nor de-duplicated), "endpoint_<id>" for an
// id the map does not hold.
void write_endpoint_names_json(std::string& out, const EndpointNameMap& names,
                               std::span<const std::uint32_t> ids);
std::vector<std::string> reachable_endpoint_names(std::span<const std::uint32_t> ids,
                                                  const EndpointNameMap& names);

// A document written value by value into one buffer: the writer keeps track of the objects and
// arrays open, so that key() and each array element put the comma where one belongs. Values
// follow a key inside an object and stand alone inside an array; nothing checks the nesting.
class JsonWriter {
 public:
  JsonWriter() { frames_.reserve(8); }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // ,"name": (the name is written as it stands: the documents' keys need no escapes)
  JsonWriter& key(std::string_view name);

  JsonWriter& u64(std::uint64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  JsonWriter& string(std::string_view text);
  JsonWriter& optional_u64(const std::optional<std::uint64_t>& value);
  JsonWriter& optional_string(const char* text);  // null for a null pointer
  JsonWriter& u32_array(std::span<const std::uint32_t> values);
  JsonWriter& u64_array(std::span<const std::uint64_t> values);
  JsonWriter& string_array(std::span<const std::string> values);
  JsonWriter& endpoint_names(const EndpointNameMap& names, std::span<const std::uint32_t> ids);

  // The buffer, for writers that append a part themselves (as one value).
  std::string& text() { return out_; }
  std::string finish() { return std::move(out_); }

 private:
  struct Frame {
    bool array;
    bool first;
  };
  // The comma before an array element.
  void element();

  std::string out_;
  std::vector<Frame> frames_;
};

// An object written from its first member: begin_object() already done.
class JsonObjectWriter : public JsonWriter {
 public:
  JsonObjectWriter() { begin_object(); }
  std::string finish() {
    end_object();
    return JsonWriter::finish();
  }
};

}  // namespace vrelmox
