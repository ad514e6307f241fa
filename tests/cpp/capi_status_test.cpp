// The boundary helpers of the C interface: status mapping, the text-out, bytes-out and count-out
// rules with their 32-bit limit, and the fatal boundary.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "c_api/status.hpp"

namespace vrelmox::capi {
namespace {

TEST(CapiStatusTest, ErrorKindsMapToMinusTwoMinusIndex) {
  struct Case {
    CoreError error;
    std::int32_t code;
  };
  const Case cases[] = {
      {CoreError::generic("any message"), -2},
      {CoreError::invalid_type(), -3},
      {CoreError::size_mismatch(8, 4), -4},
      {CoreError::handler("x"), -9},
      {CoreError::bad_arg(), -10},
      {CoreError::unpack("short read"), -13},
      {CoreError::io("device id lock"), -14},
      {CoreError::packet_too_large("x"), -18},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_of(c.error), c.code) << c.error.debug_text();
    EXPECT_EQ(status_of(Status(fail(c.error))), c.code);
  }
  EXPECT_EQ(status_of(Status()), 0);
}

TEST(CapiStatusTest, SizesPastInt32AreRefused) {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(size_status(0), 0);
  EXPECT_EQ(size_status(kMax), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(size_status(kMax + 1), -10);
  EXPECT_EQ(size_status(std::numeric_limits<std::size_t>::max()), -10);

  // A text of INT32_MAX - 1 bytes needs INT32_MAX; one more byte would not fit. The views
  // point at one byte: only their lengths are read when nothing is copied.
  const char c = 'x';
  EXPECT_EQ(text_len_status(std::string_view(&c, kMax - 1)),
            std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(text_len_status(std::string_view(&c, kMax)), -10);
  EXPECT_EQ(text_out(std::string_view(&c, kMax), nullptr, 0), -10);
  const std::uint8_t b = 0;
  EXPECT_EQ(bytes_out(std::span<const std::uint8_t>(&b, kMax + 1), nullptr, 0), -10);
}

TEST(CapiStatusTest, TextOutRule) {
  struct Case {
    bool with_buffer;
    std::size_t cap;
    std::int32_t result;
    std::string written;  // what the buffer holds afterwards, up to its first NUL or sentinel
  };
  const Case cases[] = {
      {false, 0, 6, ""},      // needed size
      {false, 3, -10, ""},    // no buffer but a capacity
      {true, 0, 6, "#"},      // nothing written
      {true, 1, 6, ""},       // only the NUL
      {true, 3, 6, "ab"},     // cut short
      {true, 5, 6, "abcd"},   // one short of fitting
      {true, 6, 0, "abcde"},  // exact fit
      {true, 64, 0, "abcde"},
  };
  for (const auto& c : cases) {
    std::array<char, 64> buf;
    buf.fill('#');
    const std::int32_t r = text_out("abcde", c.with_buffer ? buf.data() : nullptr, c.cap);
    EXPECT_EQ(r, c.result) << "cap " << c.cap;
    if (c.with_buffer) {
      std::string seen;
      for (char ch : buf) {
        if (ch == '\0') break;
        seen.push_back(ch);
        if (ch == '#') break;
      }
      EXPECT_EQ(seen, c.written) << "cap " << c.cap;
    }
  }
  EXPECT_EQ(text_out("", nullptr, 0), 1);
}

TEST(CapiStatusTest, BytesAndCountsCopyOnlyWhenTheyFit) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4};
  std::array<std::uint8_t, 8> out;
  out.fill(0xEE);
  EXPECT_EQ(bytes_out(bytes, out.data(), 3), 4);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(bytes_out(bytes, nullptr, 8), 4);
  EXPECT_EQ(bytes_out(bytes, out.data(), 4), 4);
  EXPECT_EQ(out[3], 4);
  EXPECT_EQ(out[4], 0xEE);  // no terminator

  const std::vector<std::uint16_t> values = {10, 20, 30};
  std::array<std::uint16_t, 3> dst{};
  EXPECT_EQ(count_out<std::uint16_t>(values, dst.data(), 2), 3);
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(count_out<std::uint16_t>(values, dst.data(), 3), 3);
  EXPECT_EQ(dst[2], 30);
  EXPECT_EQ(count_out<std::uint16_t>({}, nullptr, 0), 0);
}

TEST(CapiStatusTest, BoundaryPassesResultsThrough) {
  EXPECT_EQ(boundary([] { return 42; }), 42);
  int calls = 0;
  boundary([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(CapiStatusDeathTest, ExceptionsEndTheProcessWithTheirMessage) {
  EXPECT_DEATH(boundary([]() -> int { throw Panic("schema registry poisoned"); }),
               "schema registry poisoned");
  EXPECT_DEATH(boundary([]() -> int { throw std::bad_alloc(); }), "bad_alloc");
  EXPECT_DEATH(boundary([]() -> int { throw 7; }), "unknown exception");
}

}  // namespace
}  // namespace vrelmox::capi
