// The one UTF-8 check of the library: packet payloads and text, schema document paths and the C
// name arguments all use it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vrelmox {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

inline bool is_valid_utf8(std::string_view text) {
  return is_valid_utf8(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace vrelmox
