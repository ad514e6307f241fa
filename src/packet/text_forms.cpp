/*
 * Turns a packet into human-readable text: a one-line header, and a full form that adds the
 * payload rendered by its effective shape. The full form starts from the header text, then picks a
 * branch by element kind; numeric and Bool payloads are walked element by element through the
 * append helpers. Type and endpoint names, and the float precision, are looked up at call time, so
 * the same packet can print differently after those settings change.
 */
#include "packet/text_forms.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "config/calendar.hpp"
#include "config/registry.hpp"
#include "config/tuning.hpp"
#include "packet/packet.hpp"

namespace vrelmox {

namespace {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

// Caps the requested digits so that the cast to int and the buffer size in format_float_fixed stay
// bounded.
constexpr std::uint64_t kMaxPrecision = 65535;

// The width is a minimum: 7 at width 3 gives "007", while a longer value is written whole. 32
// bytes hold the 20 digits of the largest 64-bit value.
void append_padded(std::string& out, std::uint64_t value, int width) {
  char buf[32];
  const int n =
      std::snprintf(buf, sizeof buf, "%0*llu", width, static_cast<unsigned long long>(value));
  out.append(buf, static_cast<std::size_t>(n));
}

// Digits come out lowest first, so they are written backwards from the end of the buffer. The
// largest value has 39 digits, and the do-while still writes one "0" for zero.
void append_u128(std::string& out, u128 value) {
  char buf[48];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  out.append(p, static_cast<std::size_t>(buf + sizeof buf - p));
}

void append_i128(std::string& out, i128 value) {
  if (value < 0) {
    out.push_back('-');
    // Negated as unsigned, because the most negative value has no positive signed counterpart.
    append_u128(out, static_cast<u128>(0) - static_cast<u128>(value));
  } else {
    append_u128(out, static_cast<u128>(value));
  }
}

template <class T>
T load(const std::uint8_t* p) {
  T v;
  // Copied rather than cast, since p need not be aligned for T.
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One element of `kind` at p, appended in its text form.
void append_element(std::string& out, ElementKind kind, const std::uint8_t* p,
                    std::uint64_t precision) {
  switch (kind) {
    case ElementKind::Float64:
      out += format_float_fixed(load<double>(p), precision);
      break;
    case ElementKind::Float32:
      out += format_float_fixed(load<float>(p), precision);
      break;
    case ElementKind::UInt8:
      out += std::to_string(load<std::uint8_t>(p));
      break;
    case ElementKind::UInt16:
      out += std::to_string(load<std::uint16_t>(p));
      break;
    case ElementKind::UInt32:
      out += std::to_string(load<std::uint32_t>(p));
      break;
    case ElementKind::UInt64:
      out += std::to_string(load<std::uint64_t>(p));
      break;
    case ElementKind::UInt128:
      append_u128(out, load<u128>(p));
      break;
    case ElementKind::Int8:
      out += std::to_string(load<std::int8_t>(p));
      break;
    case ElementKind::Int16:
      out += std::to_string(load<std::int16_t>(p));
      break;
    case ElementKind::Int32:
      out += std::to_string(load<std::int32_t>(p));
      break;
    case ElementKind::Int64:
      out += std::to_string(load<std::int64_t>(p));
      break;
    case ElementKind::Int128:
      append_i128(out, load<i128>(p));
      break;
    case ElementKind::Bool:
      out += *p ? "true" : "false";
      break;
    default:
      break;
  }
}

// The opening parenthesis in each label is closed by to_string's final ")}".
const char* class_label(MessageClass message_class) {
  switch (message_class) {
    case MessageClass::Error:
      return ", Error: (";
    case MessageClass::Warning:
      return ", Warning: (";
    case MessageClass::Data:
      break;
  }
  return ", Data: (";
}

}  // namespace

std::string format_time_part(std::uint64_t t) {
  std::string out;
  // From 10^12 ms (2001-09-09 01:46:40 UTC) a timestamp prints as a calendar date; anything
  // smaller prints as elapsed time.
  if (t >= 1'000'000'000'000ull) {
    const CalendarDate date = civil_from_days(t / 86'400'000);
    const std::uint64_t second_of_day = (t / 1000) % 86'400;
    append_padded(out, date.year, 4);
    out += '-';
    append_padded(out, date.month, 2);
    out += '-';
    append_padded(out, date.day, 2);
    out += ' ';
    append_padded(out, second_of_day / 3600, 2);
    out += ':';
    append_padded(out, second_of_day / 60 % 60, 2);
    out += ':';
    append_padded(out, second_of_day % 60, 2);
    out += '.';
    append_padded(out, t % 1000, 3);
    out += 'Z';
    return out;
  }
  // Only the leading unit goes unpadded: 3,723,004 gives h=1, m=2, s=3, ms=4 and prints "1h 02m
  // 03s 004ms", while 5,007 prints "5s 007ms".
  const std::uint64_t h = t / 3'600'000, m = t % 3'600'000 / 60'000, s = t % 60'000 / 1000,
                      ms = t % 1000;
  if (t >= 3'600'000) {
    out += std::to_string(h) + "h ";
    append_padded(out, m, 2);
    out += "m ";
    append_padded(out, s, 2);
  } else if (t >= 60'000) {
    out += std::to_string(m) + "m ";
    append_padded(out, s, 2);
  } else {
    out += std::to_string(s);
  }
  out += "s ";
  append_padded(out, ms, 3);
  out += "ms";
  return out;
}

std::string format_float_fixed(double value, std::uint64_t precision) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const int digits = static_cast<int>(precision > kMaxPrecision ? kMaxPrecision : precision);
  // Sign, up to 309 integer digits, the point and the fraction.
  std::vector<char> buf(static_cast<std::size_t>(digits) + 320);
  // The 320 spare bytes cover the sign, integer digits and point, so the conversion always fits
  // and its error code needs no check.
  const auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, digits);
  return std::string(buf.data(), r.ptr);
}

std::string Packet::header_string() const {
  std::string out;
  out.reserve(96);
  out += "Type: ";
  out += *data_type_name(data_type_);
  out += ", Data Size: ";
  out += std::to_string(data_size());
  out += ", Sender: ";
  out += *sender_;
  out += ", Endpoints: [";
  bool first = true;
  for (std::uint32_t id : endpoints()) {
    if (!first) out += ", ";
    first = false;
    out += *endpoint_name(id);
  }
  out += "], Timestamp: ";
  out += std::to_string(timestamp_);
  out += " (";
  out += format_time_part(timestamp_);
  out += ')';
  return out;
}

std::string Packet::to_string() const {
  const auto bytes = payload();
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on "{" + std::string.
  std::string out = "{";
  // Tested before the shape, so an empty payload prints <NoData> whatever its type.
  if (bytes.empty()) {
    out += header_string();
    out += ", Data: (<NoData>)}";
    return out;
  }
  const WireShape shape = effective_shape();
  if (shape.kind == ElementKind::Binary) {
    // Assigning discards the opening brace: the hex form has neither braces nor a message class
    // label.
    out = header_string();
    // 13 characters for the ", Data (hex):" label and five per byte, such as " 0x1f".
    out.reserve(out.size() + 13 + 5 * bytes.size());
    out += ", Data (hex):";
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::uint8_t b : bytes) {
      const char item[5] = {' ', '0', 'x', kHex[b >> 4], kHex[b & 0xF]};
      out.append(item, sizeof item);
    }
    return out;
  }
  out += header_string();
  out += class_label(shape.message_class);
  switch (shape.kind) {
    case ElementKind::String: {
      const auto text = strip_trailing_zeros(bytes);
      // Text that is empty after stripping, or not valid UTF-8, leaves the parentheses empty.
      if (!text.empty() && is_valid_utf8(text)) {
        out += '"';
        out.append(reinterpret_cast<const char*>(text.data()), text.size());
        out += '"';
      }
      break;
    }
    case ElementKind::NoData:
      out += "<no data>";
      break;
    default: {
      const std::uint64_t size = ElementKind::element_size(shape.kind);
      const std::uint64_t precision = runtime_tuning::string_precision();
      // Stops before an incomplete last element: 10 bytes of a 4-byte kind print two values.
      for (std::size_t off = 0; off + size <= bytes.size(); off += size) {
        if (off != 0) out += ", ";
        append_element(out, shape.kind, bytes.data() + off, precision);
      }
      break;
    }
  }
  out += ")}";
  return out;
}

}  // namespace vrelmox
