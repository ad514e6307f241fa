// Standard-error lines: a repeated line is written once, then held back for a while and
// counted; the count comes out when the line comes again after that while, with another line, or
// at exit. Reports the caller writes itself (Python tracebacks) follow the same rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/stderr_lines.hpp"
#include "router/router.hpp"
#include "support/router_support.hpp"

namespace vrelmox {
namespace {

using Clock = StderrRepeatLimiter::Clock;
using std::chrono::milliseconds;

TEST(StderrRepeatLimiterTest, RepeatsAreHeldBackAndCounted) {
  struct Step {
    int at_ms;
    const char* line;
    std::string written;
  };
  const std::vector<Step> steps = {
      {0, "A", "A\n"},
      {1, "A", ""},
      {2, "A", ""},
      {500, "B", "B\n"},  // another line goes out at once; A's while is not over
      {999, "A", ""},
      {1000, "A", "vrelmox: 3 more identical lines suppressed: A\nA\n"},
      {1001, "A", ""},
      // B came back within its while and was held back; C's arrival after it writes its count.
      {1200, "B", ""},
      {1600, "C", "vrelmox: 1 more identical lines suppressed: B\nC\n"},
      {3000, "A", "vrelmox: 1 more identical lines suppressed: A\nA\n"},
      {5000, "A", "A\n"},  // nothing held back since
  };
  StderrRepeatLimiter limiter;
  const Clock::time_point start{};
  for (const Step& step : steps) {
    EXPECT_EQ(limiter.admit(step.line, start + milliseconds(step.at_ms)), step.written)
        << step.at_ms << " " << step.line;
  }
}

TEST(StderrRepeatLimiterTest, ALineForgottenForANewOneWritesItsCount) {
  StderrRepeatLimiter limiter;
  const Clock::time_point start{};
  EXPECT_EQ(limiter.admit("first", start), "first\n");
  EXPECT_EQ(limiter.admit("first", start), "");
  // Fill the table with other lines within the same while: the oldest line gives its place and
  // its count goes out with the line that took it.
  for (std::size_t i = 1; i < StderrRepeatLimiter::kTracked; ++i) {
    const std::string line = "other " + std::to_string(i);
    EXPECT_EQ(limiter.admit(line, start), line + "\n");
  }
  EXPECT_EQ(limiter.admit("new", start),
            "vrelmox: 1 more identical lines suppressed: first\nnew\n");
}

TEST(StderrRepeatLimiterTest, ReportsWrittenByTheCallerAreHeldBackAndCountedAlike) {
  StderrRepeatLimiter limiter;
  const Clock::time_point start{};
  using Report = StderrRepeatLimiter::Report;
  const auto report = [&](const char* key, int at_ms) {
    const Report r = limiter.admit_report(key, start + milliseconds(at_ms));
    return std::make_pair(r.counts, r.write);
  };
  EXPECT_EQ(report("T", 0), std::make_pair(std::string(), true));
  EXPECT_EQ(report("T", 1), std::make_pair(std::string(), false));
  EXPECT_EQ(report("T", 999), std::make_pair(std::string(), false));
  // A report of another key is written; a line coming after the while writes T's count.
  EXPECT_EQ(report("U", 2), std::make_pair(std::string(), true));
  EXPECT_EQ(limiter.admit("L", start + milliseconds(1000)),
            "vrelmox: 2 more identical failures suppressed: T\nL\n");
  EXPECT_EQ(report("T", 1001), std::make_pair(std::string(), true));
  EXPECT_EQ(report("T", 1002), std::make_pair(std::string(), false));
  EXPECT_EQ(limiter.admit("L", start + milliseconds(1003)), "");
  // What is still held back when the process exits.
  EXPECT_EQ(limiter.held_back_counts(),
            "vrelmox: 1 more identical failures suppressed: T\n"
            "vrelmox: 1 more identical lines suppressed: L\n");
  EXPECT_EQ(limiter.held_back_counts(), "");
}

// What a flood left on standard error: the lines and reports written, and the count of what was
// held back, read from the count lines and the summary.
struct FloodTrace {
  std::size_t lines = 0;    // every line written, counts included
  std::uint64_t shown = 0;  // lines and reports written
  std::uint64_t counted = 0;
};
FloodTrace read_flood(const std::string& written) {
  static const std::regex count(
      R"(^vrelmox: (\d+) more (identical lines|identical failures|lines and failure reports) )"
      R"(suppressed.*$)");
  FloodTrace trace;
  std::istringstream in(written);
  for (std::string line; std::getline(in, line);) {
    ++trace.lines;
    std::smatch match;
    if (std::regex_match(line, match, count)) {
      trace.counted += std::stoull(match[1]);
    } else {
      ++trace.shown;
    }
  }
  return trace;
}

TEST(StderrRepeatLimiterTest, WhateverTheLinesWhatIsWrittenInAllStaysWithinTheBound) {
  // Ten seconds of floods, one event every 5 ms: lines that each differ (a counter in the
  // text), reports of 20 failing callables and their 20 lines in turn, one report repeated.
  // Whatever the lines, at most kBurst + kPerWindow a second are written (counts included),
  // plus what is still held back at exit (one count per line followed, and the summary); every
  // event is written or counted.
  using L = StderrRepeatLimiter;
  const std::size_t kSeconds = 10;
  const std::size_t kEvents = kSeconds * 200;
  const auto distinct = [](std::size_t i) {
    return std::make_pair("line " + std::to_string(i), false);
  };
  const auto twenty = [](std::size_t i) {
    return std::make_pair("callable " + std::to_string(i / 2 % 20), i % 2 == 0);
  };
  const auto one = [](std::size_t) { return std::make_pair(std::string("the callable"), true); };
  const std::vector<std::function<std::pair<std::string, bool>(std::size_t)>> floods = {
      distinct, twenty, one};
  for (const auto& flood : floods) {
    L limiter;
    const Clock::time_point start{};
    std::string written;
    for (std::size_t i = 0; i < kEvents; ++i) {
      const auto [text, report] = flood(i);
      const Clock::time_point at = start + milliseconds(5 * i);
      if (!report) {
        written += limiter.admit(text, at);
        continue;
      }
      const L::Report r = limiter.admit_report(text, at);
      written += r.counts;
      if (r.write) written += text + "\n";
    }
    const FloodTrace running = read_flood(written);
    EXPECT_LE(running.lines, L::kBurst + L::kPerWindow * kSeconds) << written;
    written += limiter.held_back_counts();
    const FloodTrace trace = read_flood(written);
    EXPECT_LE(trace.lines - running.lines, L::kTracked + 1);
    EXPECT_EQ(trace.shown + trace.counted, kEvents);
    EXPECT_GE(trace.shown, 1u);
  }
}

// The lines of `text` (a line cut short by its end counts).
std::size_t lines_of(const std::string& text) {
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return lines + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

TEST(StderrWriteCutTest, AWriteKeepsItsFirstLinesWithinTheBoundAndMarksTheCut) {
  // Whatever one write carries (a repr of megabytes, hundreds of lines, text in several bytes a
  // character), it takes at most kStderrWriteLines lines and kStderrWriteBytes bytes: its first
  // ones, whole characters only, then the mark saying how many bytes were left out.
  const std::string ten_lines = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  std::string euros;
  for (int i = 0; i < 500; ++i) euros += "\xe2\x82\xac";  // 1,500 bytes of three-byte signs
  struct Case {
    const char* name;
    std::string text;
    std::string kept;  // the text's part written before the mark; the whole text when not cut
    bool cut;
  };
  const std::vector<Case> cases = {
      {"a line", "Packet not sent", "Packet not sent\n", false},
      {"an empty line", "", "\n", false},
      {"ten lines", ten_lines, ten_lines, false},
      {"1,024 bytes with its newline", std::string(1023, 'x'), std::string(1023, 'x') + "\n",
       false},
      {"eleven lines", ten_lines + "11\n", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", true},
      {"a repr ending in 200 newlines", "<handler>" + std::string(200, '\n'),
       "<handler>\n" + std::string(8, '\n'), true},
      {"1,025 bytes", std::string(1024, 'y'), std::string(974, 'y') + "\n", true},
      {"100 kB in one line", std::string(100'000, 'z'), std::string(972, 'z') + "\n", true},
      // 974 bytes would fit; the cut falls back to the last whole sign.
      {"three-byte characters", euros, euros.substr(0, 972) + "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string written = cut_stderr_write(c.text);
    EXPECT_LE(lines_of(written), kStderrWriteLines);
    EXPECT_LE(written.size(), kStderrWriteBytes);
    if (!c.cut) {
      EXPECT_EQ(written, c.kept);
      continue;
    }
    std::string body = c.kept;
    if (body.back() == '\n' && !c.text.starts_with(body)) body.pop_back();  // the newline added
    const std::size_t left_out = c.text.size() - body.size();
    EXPECT_EQ(written, c.kept + "vrelmox: (cut here: " + std::to_string(left_out) +
                           " more bytes not written)\n");
  }
}

TEST(StderrWriteCutTest, TheLimiterCutsEachLineAndEachCountLine) {
  // A huge line written, then held back and counted: each write stays within the bound.
  StderrRepeatLimiter limiter;
  const Clock::time_point start{};
  const std::string huge = "Handler failed: " + std::string(100'000, 'q');
  const std::string first = limiter.admit(huge, start);
  EXPECT_EQ(first, cut_stderr_write(huge));
  EXPECT_EQ(limiter.admit(huge, start + milliseconds(1)), "");
  const std::string counts = limiter.held_back_counts();
  EXPECT_EQ(counts, cut_stderr_write("vrelmox: 1 more identical lines suppressed: " + huge));
  for (const std::string& written : {first, counts}) {
    EXPECT_LE(written.size(), kStderrWriteBytes);
    EXPECT_LE(lines_of(written), kStderrWriteLines);
  }
}

TEST(StderrRepeatLimiterTest, AFloodOfFailureReportsWritesOneLine) {
  // A handler that fails on every packet of an endpoint nobody else serves: each failure's text
  // goes to standard error, once.
  const std::uint32_t endpoints[] = {87};
  ASSERT_TRUE(SchemaRegistry::global().register_endpoint(87, "STDERR_FLOOD", "", false));
  ASSERT_TRUE(SchemaRegistry::global().register_data_type(
      530, "STDERR_FLOOD_TYPE", "", WireShape::make_dynamic(ElementKind::UInt8), endpoints,
      ReliableMode::None, 0, E2eEncryptionPolicy::PreferOff));
  auto router = testing::make_test_router(RouterConfig::from_handlers({EndpointHandler::for_packets(
                                              87,
                                              [](const Packet&) -> Status {
                                                return fail(CoreError::io("flooded"));
                                              })}))
                    .router;
  forget_stderr_lines();  // earlier tests' lines would hold these back
  ::testing::internal::CaptureStderr();
  for (std::uint8_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(router->receive(
        Packet::create(530, endpoints, "remote", 1, next_packet_id(), std::vector<std::uint8_t>{i})
            .value()));
  }
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(written,
            "Handler for endpoint STDERR_FLOOD failed on device " + *router->sender_id() +
                ": Io(\"flooded\")\n");
}

}  // namespace
}  // namespace vrelmox
