// Error kinds shared by every core operation, the Result alias and the fatal Panic type.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vrelmox {

// The order is part of the external interface: the C status code of kind i is -2 - i.
enum class ErrorKind : std::uint8_t {
  GenericError = 0,
  InvalidType,
  SizeMismatch,
  SizeMismatchError,
  EmptyEndpoints,
  TimestampInvalid,
  MissingPayload,
  HandlerError,
  BadArg,
  PermissionDenied,
  Pack,
  Unpack,
  Io,
  InvalidUtf8,
  TypeMismatch,
  InvalidLinkId,
  PacketTooLarge,
};

inline constexpr std::size_t kErrorKindCount = 17;

// A small value: a kind plus, for some kinds, a payload. Texts of the text-carrying kinds are
// string literals, so copying an error never allocates (only GenericError shares a message).
class CoreError {
 public:
  static CoreError generic() { return CoreError(ErrorKind::GenericError); }
  static CoreError generic(std::string message);
  static CoreError invalid_type() { return CoreError(ErrorKind::InvalidType); }
  static CoreError size_mismatch(std::uint64_t expected, std::uint64_t got) {
    return CoreError(ErrorKind::SizeMismatch, expected, got);
  }
  static CoreError size_mismatch_error() { return CoreError(ErrorKind::SizeMismatchError); }
  static CoreError empty_endpoints() { return CoreError(ErrorKind::EmptyEndpoints); }
  static CoreError timestamp_invalid() { return CoreError(ErrorKind::TimestampInvalid); }
  static CoreError missing_payload() { return CoreError(ErrorKind::MissingPayload); }
  static CoreError handler(const char* text) { return CoreError(ErrorKind::HandlerError, text); }
  static CoreError bad_arg() { return CoreError(ErrorKind::BadArg); }
  static CoreError permission_denied() { return CoreError(ErrorKind::PermissionDenied); }
  static CoreError pack(const char* text) { return CoreError(ErrorKind::Pack, text); }
  static CoreError unpack(const char* text) { return CoreError(ErrorKind::Unpack, text); }
  static CoreError io(const char* text) { return CoreError(ErrorKind::Io, text); }
  static CoreError invalid_utf8() { return CoreError(ErrorKind::InvalidUtf8); }
  static CoreError type_mismatch(std::uint64_t expected, std::uint64_t got) {
    return CoreError(ErrorKind::TypeMismatch, expected, got);
  }
  static CoreError invalid_link_id(const char* text) {
    return CoreError(ErrorKind::InvalidLinkId, text);
  }
  static CoreError packet_too_large(const char* text) {
    return CoreError(ErrorKind::PacketTooLarge, text);
  }

  ErrorKind kind() const { return kind_; }
  std::size_t index() const { return static_cast<std::size_t>(kind_); }
  // The static text of HandlerError, Pack, Unpack, Io, InvalidLinkId and PacketTooLarge;
  // an empty view for the other kinds.
  std::string_view text() const { return text_ ? std::string_view(text_) : std::string_view(); }
  // GenericError's message, absent when it has none (and for every other kind).
  std::optional<std::string_view> message() const;
  std::uint64_t expected() const { return expected_; }
  std::uint64_t got() const { return got_; }

  // "BadArg", "Io(\"device id lock\")", "SizeMismatch { expected: 8, got: 4 }", ...
  std::string debug_text() const;
  // "{Bad Arg}" and the like; nullptr for GenericError, which has no display text.
  static const char* display_text(ErrorKind kind);
  // The kind's name as written in debug texts ("BadArg").
  static const char* kind_name(ErrorKind kind);

  friend bool operator==(const CoreError& a, const CoreError& b);

 private:
  explicit CoreError(ErrorKind kind) : kind_(kind) {}
  CoreError(ErrorKind kind, const char* text) : kind_(kind), text_(text) {}
  CoreError(ErrorKind kind, std::uint64_t expected, std::uint64_t got)
      : kind_(kind), expected_(expected), got_(got) {}

  ErrorKind kind_;
  const char* text_ = nullptr;
  std::uint64_t expected_ = 0;
  std::uint64_t got_ = 0;
  std::shared_ptr<const std::string> message_;
};

template <class T>
using Result = std::expected<T, CoreError>;
using Status = std::expected<void, CoreError>;

// Shorthand for returning an error from a function whose type is a Result.
inline std::unexpected<CoreError> fail(CoreError error) {
  return std::unexpected<CoreError>(std::move(error));
}

// Writes `text` as a double-quoted string literal with escapes (backslash, quote, \t \r \n \0,
// other non-printable characters as \u{hex}).
std::string quoted_debug_string(std::string_view text);

// A fatal programming error (poisoned lock, broken invariant). Thrown inside the core and caught
// only at the C boundary (message to standard error, abort) and the Python boundary.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vrelmox
