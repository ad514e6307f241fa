/*
 * Reads and replaces the process-wide tuning values and device identifier through their static get
 * and set calls, checking defaults, refusals and what other threads see. Both settings outlive a
 * single test, so the tuning tests share a fixture that restores what it found. The identifier
 * test has no fixture and puts its own default back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/tuning.hpp"
#include "support/result_printers.hpp"

namespace vrelmox {
namespace {

class TuningTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = RuntimeTuningConfig::get(); }
  // The restore is asserted because set can refuse; a failed restore would leave this test's
  // values in force for the next one.
  void TearDown() override { ASSERT_TRUE(RuntimeTuningConfig::set(saved_)); }
  RuntimeTuningConfig saved_;
};

TEST_F(TuningTest, DefaultsInTableOrder) {
  const auto c = RuntimeTuningConfig::get();
  // Values are matched to the expected list by position and widened to 64 bits so one array holds
  // them; std::equal stops at the end of this array, so a field added here needs its default added
  // below too.
  const std::uint64_t values[] = {c.payload_compress_threshold,
                                  c.static_string_length,
                                  c.static_hex_length,
                                  c.string_precision,
                                  c.max_handler_retries,
                                  c.reliable_retransmit_ms,
                                  c.reliable_max_retries,
                                  c.reliable_max_pending,
                                  c.reliable_max_return_routes,
                                  c.reliable_max_end_to_end_pending,
                                  c.reliable_max_end_to_end_ack_cache};
  const std::uint64_t expected[] = {128, 1024, 1024, 8, 3, 200, 8, 32, 128, 32, 128};
  EXPECT_TRUE(std::equal(std::begin(values), std::end(values), std::begin(expected)));
  EXPECT_EQ(c, RuntimeTuningConfig{});
}

TEST_F(TuningTest, SetReplacesAllValuesAndRefusesZeros) {
  // Each value differs from its default, so a field that set skipped would show. The first and
  // fourth, payload_compress_threshold and string_precision, are 0 because they may be.
  RuntimeTuningConfig changed{0, 16, 17, 0, 4, 250, 9, 33, 129, 34, 130};
  ASSERT_TRUE(RuntimeTuningConfig::set(changed));
  EXPECT_EQ(RuntimeTuningConfig::get(), changed);
  EXPECT_EQ(runtime_tuning::static_string_length(), 16u);
  EXPECT_EQ(runtime_tuning::reliable_retransmit_ms(), 250u);
  EXPECT_EQ(runtime_tuning::reliable_max_end_to_end_ack_cache(), 130u);

  // Each of the nine fields that may not be 0.
  using Field = void (*)(RuntimeTuningConfig&);
  const Field zero_one[] = {
      [](RuntimeTuningConfig& c) { c.static_string_length = 0; },
      [](RuntimeTuningConfig& c) { c.static_hex_length = 0; },
      [](RuntimeTuningConfig& c) { c.max_handler_retries = 0; },
      [](RuntimeTuningConfig& c) { c.reliable_retransmit_ms = 0; },
      [](RuntimeTuningConfig& c) { c.reliable_max_retries = 0; },
      [](RuntimeTuningConfig& c) { c.reliable_max_pending = 0; },
      [](RuntimeTuningConfig& c) { c.reliable_max_return_routes = 0; },
      [](RuntimeTuningConfig& c) { c.reliable_max_end_to_end_pending = 0; },
      [](RuntimeTuningConfig& c) { c.reliable_max_end_to_end_ack_cache = 0; },
  };
  for (std::size_t i = 0; i < std::size(zero_one); ++i) {
    // Starting from the defaults leaves the one zeroed field as the only ground for refusal.
    RuntimeTuningConfig attempt{};
    zero_one[i](attempt);
    EXPECT_EQ(RuntimeTuningConfig::set(attempt), fail(CoreError::bad_arg())) << i;
    // A refused set must change nothing: the old values, unlike the defaults in each field, still
    // stand.
    EXPECT_EQ(RuntimeTuningConfig::get(), changed) << i;
  }
}

// A reader racing a writer sees each value whole: every field is either its old or its new value.
TEST_F(TuningTest, ConcurrentReadersNeverSeeTornValues) {
  const RuntimeTuningConfig a{};
  // All bits set against small defaults: a half-written 1024 would read as 0xFFFFFFFF, say, and
  // match neither side.
  const RuntimeTuningConfig b{~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0U,
                              ~0U,   ~0ULL, ~0ULL, ~0ULL, ~0ULL};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) ASSERT_TRUE(RuntimeTuningConfig::set(i % 2 ? a : b));
    stop = true;
  });
  std::size_t torn = 0;
  while (!stop) {
    const auto c = RuntimeTuningConfig::get();
    const auto either = [](auto v, auto x, auto y) { return v == x || v == y; };
    // Each field is judged alone, since one snapshot may mix fields of both sets; a snapshot
    // counts once however many fields are torn.
    torn += !either(c.static_string_length, a.static_string_length, b.static_string_length) ||
            !either(c.reliable_retransmit_ms, a.reliable_retransmit_ms, b.reliable_retransmit_ms) ||
            !either(c.reliable_max_end_to_end_ack_cache, a.reliable_max_end_to_end_ack_cache,
                    b.reliable_max_end_to_end_ack_cache);
  }
  writer.join();
  EXPECT_EQ(torn, 0u);
}

TEST(DeviceIdentifierTest, DefaultSetAndRefusals) {
  EXPECT_EQ(DeviceIdentifier::get(), "TEST_PLATFORM");
  // An empty name is refused and the earlier one stays.
  EXPECT_EQ(DeviceIdentifier::set(""), fail(CoreError::bad_arg()));
  EXPECT_EQ(DeviceIdentifier::get(), "TEST_PLATFORM");
  ASSERT_TRUE(DeviceIdentifier::set("board-7 \xC3\xA9"));
  std::string seen;
  // Read on another thread to show the name is not kept per thread; the join comes before seen is
  // compared.
  std::thread([&] { seen = DeviceIdentifier::get(); }).join();
  EXPECT_EQ(seen, "board-7 \xC3\xA9");
  ASSERT_TRUE(DeviceIdentifier::set("TEST_PLATFORM"));
}

}  // namespace
}  // namespace vrelmox
