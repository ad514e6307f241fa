// GoogleTest printers for CoreError and Result values, so failed expectations show the error's
// debug text instead of raw bytes.
#pragma once

#include <expected>
#include <ostream>

#include "config/error.hpp"

namespace vrelmox {

inline void PrintTo(const CoreError& error, std::ostream* os) {
  *os << error.debug_text();
}

inline void PrintTo(const std::unexpected<CoreError>& error, std::ostream* os) {
  *os << "error " << error.error().debug_text();
}

template <class T>
void PrintTo(const std::expected<T, CoreError>& result, std::ostream* os) {
  if (!result) {
    *os << "error " << result.error().debug_text();
  } else if constexpr (std::is_void_v<T>) {
    *os << "ok";
  } else {
    *os << "ok " << ::testing::PrintToString(*result);
  }
}

}  // namespace vrelmox
