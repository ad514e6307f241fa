/*
 * Turns error values into text and compares them. Names and display texts come from two tables
 * indexed by the error kind, while debug_text adds the payload that the kind carries. Free text
 * goes through quoted_debug_string, which decodes it one code point at a time, then escapes it or
 * encodes it again as UTF-8. Malformed bytes are kept as code points of their own, so any input
 * gives a result.
 */
#include "config/error.hpp"

#include <array>
#include <cstdio>

namespace vrelmox {

namespace {

// Entries must stay in the order of ErrorKind, as the kind's number is the index. A missing entry
// at the end would still compile and leave a null pointer, from which debug_text would build a
// std::string.
constexpr std::array<const char*, kErrorKindCount> kKindNames = {
    "GenericError",
    "InvalidType",
    "SizeMismatch",
    "SizeMismatchError",
    "EmptyEndpoints",
    "TimestampInvalid",
    "MissingPayload",
    "HandlerError",
    "BadArg",
    "PermissionDenied",
    "Pack",
    "Unpack",
    "Io",
    "InvalidUtf8",
    "TypeMismatch",
    "InvalidLinkId",
    "PacketTooLarge",
};

// GenericError has no display text, so callers of display_text must expect a null pointer for it.
constexpr std::array<const char*, kErrorKindCount> kDisplayTexts = {
    nullptr,
    "{Invalid Type}",
    "{Size Mismatch}",
    "{Size Mismatch Error}",
    "{Empty Endpoints}",
    "{Timestamp Invalid}",
    "{Missing Payload}",
    "{Handler Error}",
    "{Bad Arg}",
    "{Permission Denied}",
    "{Pack Error}",
    "{Unpack Error}",
    "{IO Error}",
    "{Invalid UTF-8}",
    "{Type Mismatch}",
    "{Invalid Link ID}",
    "{Packet Too Large}",
};

// Decodes one UTF-8 sequence at text[i] and advances i. A byte that does not start a complete,
// well-formed sequence decodes as itself (U+0080..U+00FF), so nothing is dropped from the text.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t extra = lead < 0x80           ? 0
                      : (lead >> 5) == 0x6  ? 1
                      : (lead >> 4) == 0xE  ? 2
                      : (lead >> 3) == 0x1E ? 3
                                            : 4;
  // Covers ASCII, bytes that cannot start a sequence, and a sequence cut off by the end of the
  // text, such as a final C3.
  if (extra == 0 || extra == 4 || i + extra >= text.size()) {
    ++i;
    return lead;
  }
  // The shift leaves the payload bits of the lead byte: 5, 4 or 3 of them for 1, 2 or 3 further
  // bytes. For C3 A9 this gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
  char32_t cp = lead & (0x3F >> extra);
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the bytes after it are decoded afresh: E2 41 42 yields
      // U+00E2, then A and B.
      ++i;
      return lead;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += extra + 1;
  return cp;
}

// Rejects control characters, invisible and direction-changing marks, line separators, surrogates
// and private-use code points, so that they show up as escapes in the output. Surrogates can
// arrive here, because next_code_point decodes ED A0 80 to U+D800.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF || (cp >= 0xD800 && cp <= 0xDFFF) ||
      (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000)
    return false;
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

CoreError CoreError::generic(std::string message) {
  CoreError e(ErrorKind::GenericError);
  // Copies of the error share this one immutable string, so copying does not duplicate the text.
  e.message_ = std::make_shared<const std::string>(std::move(message));
  return e;
}

std::optional<std::string_view> CoreError::message() const {
  // The view returned below points into the shared string and is valid only while some copy of the
  // error holds it.
  if (kind_ != ErrorKind::GenericError || !message_) return std::nullopt;
  return std::string_view(*message_);
}

std::string quoted_debug_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = next_code_point(text, i);
    // The short escapes are matched before the printable test, which would send tab, CR, LF and
    // NUL to the long form and let quotes and backslashes through bare.
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (printable(cp)) {
          append_utf8(out, cp);
        } else {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string CoreError::debug_text() const {
  std::string out = kind_name(kind_);
  switch (kind_) {
    case ErrorKind::GenericError:
      if (message_) {
        out += "(Some(";
        out += quoted_debug_string(*message_);
        out += "))";
      } else {
        out += "(None)";
      }
      break;
    case ErrorKind::SizeMismatch:
    case ErrorKind::TypeMismatch:
      out += " { expected: ";
      out += std::to_string(expected_);
      out += ", got: ";
      out += std::to_string(got_);
      out += " }";
      break;
    case ErrorKind::HandlerError:
    case ErrorKind::Pack:
    case ErrorKind::Unpack:
    case ErrorKind::Io:
    case ErrorKind::InvalidLinkId:
    case ErrorKind::PacketTooLarge:
      // Appended piece by piece: g++ 12 warns (-Wrestrict) about "(" + std::string at -O2.
      out += '(';
      out += quoted_debug_string(text());
      out += ')';
      break;
    // The remaining kinds carry no payload, so the name alone is the whole text.
    default:
      break;
  }
  return out;
}

const char* CoreError::display_text(ErrorKind kind) {
  return kDisplayTexts[static_cast<std::size_t>(kind)];
}

const char* CoreError::kind_name(ErrorKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

bool operator==(const CoreError& a, const CoreError& b) {
  if (a.kind_ != b.kind_ || a.expected_ != b.expected_ || a.got_ != b.got_) return false;
  // Texts are compared by content, so equal literals at different addresses match. For messages,
  // an absent one differs from an empty one.
  if (a.text() != b.text()) return false;
  return a.message() == b.message();
}

}  // namespace vrelmox
