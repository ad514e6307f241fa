// Helpers shared by every exported vrel_* function: the mapping of results to int32 status codes,
// the text-out, bytes-out and count-out rules, and the boundary that keeps C++ exceptions from
// unwinding into a C caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>

#include "config/error.hpp"
#include "node/host_call.hpp"

namespace vrelmox::capi {

inline constexpr std::int32_t kStatusOk = 0;
// BadArg's code; also every NULL pointer or out-of-range argument the C layer refuses itself.
inline constexpr std::int32_t kStatusBadArg = -10;
// InvalidType's code; also an unregistered type the C layer looks up before calling the core.
inline constexpr std::int32_t kStatusInvalidType = -3;
// Unpack's code; also a name or path argument that is not valid UTF-8.
inline constexpr std::int32_t kStatusUnpack = -13;

// A CoreError of index i becomes -2 - i; its payload (texts, sizes) does not cross the boundary.
inline std::int32_t status_of(const CoreError& error) {
  return -2 - static_cast<std::int32_t>(error.index());
}

inline std::int32_t status_of(const Status& result) {
  return result ? kStatusOk : status_of(result.error());
}

// A size or count handed out as a status. One that does not fit a positive int32 is refused with
// -10 rather than wrapping to a negative number that would read as an error code.
inline std::int32_t size_status(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return kStatusBadArg;
  }
  return static_cast<std::int32_t>(size);
}

// The size a text-out call needs for `text`: its length plus the terminating NUL.
inline std::int32_t text_len_status(std::string_view text) {
  if (text.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return kStatusBadArg;
  }
  return static_cast<std::int32_t>(text.size() + 1);
}

// The text-out rule. NULL buffer and capacity 0, or a buffer and capacity 0: the needed size,
// nothing written. NULL buffer with a capacity: -10. Otherwise as much as fits plus a NUL,
// returning 0 when all of it fitted and the needed size when it was cut short.
inline std::int32_t text_out(std::string_view text, char* buf, std::size_t cap) {
  if (buf == nullptr && cap != 0) return kStatusBadArg;
  const std::int32_t needed = text_len_status(text);
  if (needed < 0) return needed;
  if (cap == 0) return needed;
  const std::size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
  if (n != 0) std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return cap > text.size() ? kStatusOk : needed;
}

// The bytes-out rule: always the byte length; the bytes are copied (no terminator) only when the
// buffer is present and large enough.
inline std::int32_t bytes_out(std::span<const std::uint8_t> bytes, std::uint8_t* buf,
                              std::size_t cap) {
  const std::int32_t size = size_status(bytes.size());
  if (size < 0) return size;
  if (buf != nullptr && cap != 0 && cap >= bytes.size() && !bytes.empty()) {
    std::memcpy(buf, bytes.data(), bytes.size());
  }
  return size;
}

// The count-out rule: the element count; the elements are copied only when the buffer is
// present and holds at least that many.
template <class T>
std::int32_t count_out(std::span<const T> values, T* out, std::size_t out_elems) {
  static_assert(std::is_trivially_copyable_v<T>);
  const std::int32_t count = size_status(values.size());
  if (count <= 0) return count;
  if (out != nullptr && out_elems >= values.size()) {
    std::memcpy(out, values.data(), values.size() * sizeof(T));
  }
  return count;
}

// Ends the process after a fault that cannot be reported as a status (a poisoned lock, a broken
// invariant, memory exhaustion): the message goes to standard error, then abort.
[[noreturn]] inline void fatal(const char* message) noexcept {
  std::fprintf(stderr, "vrelmox: fatal error: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

// Runs the body of an exported function. Every exception (Panic included) ends the process
// through fatal(); nothing unwinds into the C caller.
template <class Body>
auto boundary(Body&& body) noexcept -> std::invoke_result_t<Body&> {
  const HostCallScope call;
  try {
    return body();
  } catch (const std::exception& e) {
    fatal(e.what());
  } catch (...) {
    fatal("unknown exception");
  }
}

}  // namespace vrelmox::capi
