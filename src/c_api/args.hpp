// Argument conversion for the exported functions: text handed in as pointer and length, and the
// process-lifetime text pool behind the name and description pointers handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "packet/packet.hpp"

namespace vrelmox::capi {

// The bytes of a text argument; `data` must not be NULL unless `len` is 0 (callers check NULL
// first with the status their function gives). Absent when the bytes are not UTF-8.
inline std::optional<std::string_view> utf8_arg(const char* data, std::size_t len) {
  if (len == 0) return std::string_view();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  if (!is_valid_utf8(std::span<const std::uint8_t>(bytes, len))) return std::nullopt;
  return std::string_view(data, len);
}

// A copy of `text` that lives until the process ends, shared by every call that asks for the same
// bytes. Schema names and descriptions handed to C stay readable after their entry is removed or
// replaced, whatever thread does it. The pool holds each distinct text once, up to a fixed total
// (kTextPoolLimit bytes); absent once a new text would pass it.
inline constexpr std::size_t kTextPoolLimit = std::size_t{8} << 20;
std::optional<std::string_view> intern_text(std::string_view text);

}  // namespace vrelmox::capi
