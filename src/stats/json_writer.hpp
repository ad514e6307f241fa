// The hand-written JSON of the node's exports: compact text (no whitespace), keys in a fixed
// order, unsigned decimal numbers, and one escaping rule for strings. Endpoints are listed by
// name through a map built once per document from the schema registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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

}  // namespace vrelmox
