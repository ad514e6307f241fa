// The element widths of the Router's typed log family, and the one a front end's typed log call
// asks for with an element kind (the ElemKind codes: 0 unsigned, 1 signed, 2 float) and an element
// size in bytes. Signed and unsigned elements of one size share a width: their bytes are carried
// unchanged.
#pragma once

#include <cstdint>
#include <optional>

namespace vrelmox {

enum class LogWidth : std::uint8_t { U8, U16, U32, U64, U128, F32, F64 };

inline constexpr std::int64_t kElemKindUnsigned = 0;
inline constexpr std::int64_t kElemKindSigned = 1;
inline constexpr std::int64_t kElemKindFloat = 2;

// Kinds 0 and 1 take sizes 1, 2, 4, 8 and 16, kind 2 sizes 4 and 8; none for any other pair.
constexpr std::optional<LogWidth> log_width(std::int64_t elem_kind, std::uint64_t elem_size) {
  if (elem_kind == kElemKindUnsigned || elem_kind == kElemKindSigned) {
    switch (elem_size) {
      case 1:
        return LogWidth::U8;
      case 2:
        return LogWidth::U16;
      case 4:
        return LogWidth::U32;
      case 8:
        return LogWidth::U64;
      case 16:
        return LogWidth::U128;
    }
  } else if (elem_kind == kElemKindFloat) {
    if (elem_size == 4) return LogWidth::F32;
    if (elem_size == 8) return LogWidth::F64;
  }
  return std::nullopt;
}

}  // namespace vrelmox
