#include "stats/json_writer.hpp"

#include <charconv>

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
      names.emplace_hint(names.end(), endpoint.id, *endpoint.name);
    }
    return names;
  });
}

void write_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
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

std::vector<std::string> reachable_endpoint_names(std::span<const std::uint32_t> ids,
                                                  const EndpointNameMap& names) {
  std::vector<std::string> result;
  result.reserve(ids.size());
  for (std::uint32_t id : ids) result.push_back(endpoint_name_of(names, id));
  return result;
}

}  // namespace vrelmox
