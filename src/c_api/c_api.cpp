// Status texts of the C interface.
#include <string_view>

#include "c_api/status.hpp"
#include "vrelmox.h"

namespace vrelmox::capi {
namespace {

// The text of a status code: the braced display text of the error kinds with a display text
// (-3 to -18), the two texts of 0 and 1, and "Unknown error" for everything else (-2 included).
std::string_view status_text(std::int32_t code) {
  if (code == 0) return "VREL OK";
  if (code == 1) return "VREL ERROR";
  if (code <= -3 && code >= -2 - static_cast<std::int32_t>(kErrorKindCount - 1)) {
    return CoreError::display_text(static_cast<ErrorKind>(-2 - code));
  }
  return "Unknown error";
}

}  // namespace
}  // namespace vrelmox::capi

using vrelmox::capi::boundary;
using vrelmox::capi::status_text;

extern "C" {

VREL_API int32_t vrel_error_to_string(int32_t code, char* buf, size_t cap) {
  return boundary([&] { return vrelmox::capi::text_out(status_text(code), buf, cap); });
}

VREL_API int32_t vrel_error_to_string_len(int32_t code) {
  return boundary([&] { return vrelmox::capi::text_len_status(status_text(code)); });
}

}  // extern "C"
