// Standard-error lines: a repeated line is written once, then held back for a while and
// counted; the count comes out when the line comes again after that while, with another line, or
// at exit. Reports the caller writes itself (Python tracebacks) follow the same rule.
#include <gtest/gtest.h>

#include <string>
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
