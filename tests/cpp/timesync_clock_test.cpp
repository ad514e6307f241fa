// The civil calendar arithmetic, checked against std::chrono's calendar as an independent
// oracle, and the slew-limited network clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>

#include "timesync/civil_time.hpp"
#include "timesync/network_clock.hpp"

namespace vrelmox {
namespace {

namespace chr = std::chrono;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMsPerDay = 86'400'000;
constexpr std::uint64_t kSecond = 1'000'000'000;  // ns

CivilDateTime civil(std::int32_t y, int mo, int d, int h = 0, int mi = 0, int s = 0,
                    std::optional<std::uint32_t> ns = std::nullopt) {
  CivilDateTime dt;
  dt.year = y;
  dt.month = static_cast<std::uint8_t>(mo);
  dt.day = static_cast<std::uint8_t>(d);
  dt.hour = static_cast<std::uint8_t>(h);
  dt.minute = static_cast<std::uint8_t>(mi);
  dt.second = static_cast<std::uint8_t>(s);
  dt.nanosecond = ns;
  return dt;
}

// The oracle's date-time of `ms` Unix milliseconds (years within std::chrono's range).
CivilDateTime chrono_civil(std::uint64_t ms) {
  const chr::sys_time<chr::milliseconds> at{chr::milliseconds(static_cast<std::int64_t>(ms))};
  const chr::sys_days day = chr::floor<chr::days>(at);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss<chr::milliseconds> tod{at - day};
  return civil(static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
               static_cast<int>(static_cast<unsigned>(ymd.day())),
               static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
               static_cast<int>(tod.seconds().count()),
               static_cast<std::uint32_t>(tod.subseconds().count() * 1'000'000));
}

std::int64_t chrono_days(int y, unsigned m, unsigned d) {
  return chr::sys_days{chr::year{y} / chr::month{m} / chr::day{d}}.time_since_epoch().count();
}

// ---- civil calendar ----------------------------------------------------------------------------

TEST(CivilTimeTest, FromUnixMillisecondsMatchesTheCalendar) {
  const std::uint64_t cases[] = {
      0,
      11016 * kMsPerDay,  // 2000-02-29
      11017 * kMsPerDay,  // 2000-03-01
      kMsPerDay - 1,
      951'868'799'999,      // 2000-02-29 23:59:59.999
      4'107'542'400'000,    // 2100-03-01 (2100 is no leap year)
      253'402'300'799'999,  // 9999-12-31 23:59:59.999
      1'700'000'000'123,
  };
  for (std::uint64_t ms : cases) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(civil_from_unix_ms(ms), chrono_civil(ms));
  }
  EXPECT_EQ(civil_from_unix_ms(0), civil(1970, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(civil_from_unix_ms(11016 * kMsPerDay), civil(2000, 2, 29, 0, 0, 0, 0));
  EXPECT_EQ(civil_from_unix_ms(11017 * kMsPerDay), civil(2000, 3, 1, 0, 0, 0, 0));

  // A seeded sweep up to the oracle's last year.
  std::mt19937_64 rng(22);
  std::uniform_int_distribution<std::uint64_t> any_ms(0, 253'402'300'799'999);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t ms = any_ms(rng);
    ASSERT_EQ(civil_from_unix_ms(ms), chrono_civil(ms)) << ms;
  }
}

TEST(CivilTimeTest, LargestMillisecondsStayInRange) {
  // 2^64 - 1 ms is in the year 584556019; the day count and the year fit without wrapping.
  const CivilDateTime far = civil_from_unix_ms(kMax);
  ASSERT_TRUE(far.year);
  EXPECT_EQ(*far.year, 584556019);
  const std::optional<Int128> back = civil_to_unix_nanos(far);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back / 1'000'000, Int128{kMax});
}

TEST(CivilTimeTest, DaysFromCivilMatchesTheCalendar) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> any_year(-32767, 32767);
  std::uniform_int_distribution<unsigned> any_month(1, 12), any_day(1, 28);
  for (int i = 0; i < 20000; ++i) {
    const int y = any_year(rng);
    const unsigned m = any_month(rng), d = any_day(rng);
    ASSERT_EQ(days_from_civil(y, m, d), chrono_days(y, m, d)) << y << "-" << m << "-" << d;
  }
  // Year 0, leap days and the turn of eras, on both sides of the epoch.
  for (int y : {-401, -400, -1, 0, 1, 399, 400, 1600, 1900, 2000, 2100, 2400}) {
    EXPECT_EQ(days_from_civil(y, 3, 1), chrono_days(y, 3, 1)) << y;
    EXPECT_EQ(days_from_civil(y, 1, 1), chrono_days(y, 1, 1)) << y;
  }
  // Beyond the 32-bit day count: exact, no wrapping (the extreme year's day count is
  // 365.2425 days per year, within a day).
  const std::int64_t extreme = days_from_civil(std::numeric_limits<std::int32_t>::max(), 12, 31);
  EXPECT_GT(extreme, std::int64_t{std::numeric_limits<std::int32_t>::max()});
  EXPECT_LT(days_from_civil(std::numeric_limits<std::int32_t>::min(), 1, 1), 0);
}

TEST(CivilTimeTest, ToUnixNanosValidatesEachField) {
  struct Case {
    const char* name;
    CivilDateTime dt;
    std::optional<Int128> nanos;
  };
  CivilDateTime no_second = civil(2024, 1, 1);
  no_second.second.reset();
  const Int128 y2k = Int128{946'684'800} * kSecond;
  const Case cases[] = {
      {"epoch", civil(1970, 1, 1), Int128{0}},
      {"2000 with nanoseconds", civil(2000, 1, 1, 0, 0, 0, 999'999'999), y2k + 999'999'999},
      {"day 31 of April is 1 May", civil(2021, 4, 31), *civil_to_unix_nanos(civil(2021, 5, 1))},
      {"before 1970 is negative", civil(1969, 12, 31, 23, 59, 59), -Int128{kSecond}},
      {"month 0", civil(2024, 0, 1), std::nullopt},
      {"month 13", civil(2024, 13, 1), std::nullopt},
      {"day 0", civil(2024, 1, 0), std::nullopt},
      {"day 32", civil(2024, 1, 32), std::nullopt},
      {"hour 24", civil(2024, 1, 1, 24), std::nullopt},
      {"minute 60", civil(2024, 1, 1, 0, 60), std::nullopt},
      {"second 60", civil(2024, 1, 1, 0, 0, 60), std::nullopt},
      {"a whole second of nanoseconds", civil(2024, 1, 1, 0, 0, 0, 1'000'000'000), std::nullopt},
      {"incomplete", no_second, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(civil_to_unix_nanos(c.dt), c.nanos);
  }
  // Agrees with the oracle over the sweep.
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<std::uint64_t> any_ms(0, 253'402'300'799'999);
  for (int i = 0; i < 5000; ++i) {
    const std::uint64_t ms = any_ms(rng);
    ASSERT_EQ(civil_to_unix_nanos(chrono_civil(ms)), Int128{ms} * 1'000'000) << ms;
  }
}

TEST(CivilTimeTest, AdvanceDatetime) {
  struct Case {
    const char* name;
    CivilDateTime from;
    std::uint64_t ns;
    std::optional<CivilDateTime> to;
  };
  const Case cases[] = {
      {"short of the epoch", civil(1969, 12, 31, 23, 59, 59), kSecond - 1, std::nullopt},
      {"onto the epoch", civil(1969, 12, 31, 23, 59, 59), kSecond, civil(1970, 1, 1, 0, 0, 0, 0)},
      {"31 February normalised", civil(2021, 2, 31), 0, civil(2021, 3, 3, 0, 0, 0, 0)},
      {"across a leap day", civil(2024, 2, 28, 23, 59, 59, 500'000'000), kSecond,
       civil(2024, 2, 29, 0, 0, 0, 500'000'000)},
      {"across a year", civil(2023, 12, 31, 23, 59, 59), 2 * kSecond,
       civil(2024, 1, 1, 0, 0, 1, 0)},
      {"invalid start", civil(2024, 13, 1), 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(advance_datetime(c.from, c.ns), c.to);
  }
  // The largest step, past the oracle's years: the round trip gives the sum back.
  const auto far = advance_datetime(civil(2024, 1, 1), kMax);
  ASSERT_TRUE(far);
  EXPECT_EQ(*civil_to_unix_nanos(*far), *civil_to_unix_nanos(civil(2024, 1, 1)) + Int128{kMax});
  // A year that would pass the largest i32 gives none rather than wrapping.
  EXPECT_FALSE(advance_datetime(civil(std::numeric_limits<std::int32_t>::max(), 12, 31, 23, 59, 59),
                                kSecond));
  // Against the oracle: a date-time moved on by any step is the date-time of the later instant.
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<std::uint64_t> any_ms(0, 200'000'000'000'000);
  std::uniform_int_distribution<std::uint64_t> any_step(0, 50'000'000'000'000'000);  // ns
  for (int i = 0; i < 5000; ++i) {
    const std::uint64_t ms = any_ms(rng);
    const std::uint64_t step_ms = any_step(rng) / 1'000'000;
    ASSERT_EQ(advance_datetime(chrono_civil(ms), step_ms * 1'000'000), chrono_civil(ms + step_ms))
        << ms << " + " << step_ms;
  }
}

// ---- network clock -----------------------------------------------------------------------------

constexpr std::uint64_t kT = 7 * kSecond;  // a local instant

NetworkClock clock_with(std::uint32_t ppm) {
  NetworkClock clock;
  clock.reset(ppm);
  return clock;
}

TEST(NetworkClockTest, UnsetGivesNothingAndTheFirstSettingIsAStep) {
  NetworkClock clock = clock_with(50000);
  EXPECT_FALSE(clock.read(kT));
  clock.slew_to(kT, 1000);
  EXPECT_EQ(clock.read(kT), 1000u);
  EXPECT_EQ(clock.read(kT + 5'000'000), 1005u);
  EXPECT_EQ(clock.pending_offset, 0);
  EXPECT_EQ(clock.read(kT - 1'000'000), 1000u);  // an earlier instant counts as no time passed
}

TEST(NetworkClockTest, CorrectionsAreAppliedAtTheSlewRate) {
  NetworkClock clock = clock_with(50000);
  clock.slew_to(kT, 0);
  clock.slew_to(kT, 1000);
  EXPECT_EQ(clock.base, 0);
  EXPECT_EQ(clock.pending_offset, Int128{kSecond});
  EXPECT_EQ(clock.read(kT), 0u);                     // not a step
  EXPECT_EQ(clock.read(kT + kSecond), 1050u);        // 5% faster
  EXPECT_EQ(clock.read(kT + 20 * kSecond), 21000u);  // caught up
  EXPECT_EQ(clock.read(kT + 30 * kSecond), 31000u);  // then at the local rate

  // Each slew adds its difference to the part not yet applied.
  NetworkClock twice = clock_with(50000);
  twice.slew_to(kT, 0);
  twice.slew_to(kT, 1000);
  twice.slew_to(kT, 1000);
  EXPECT_EQ(twice.pending_offset, 2 * Int128{kSecond});

  // Backwards corrections slow the clock down, never stop or reverse it.
  NetworkClock back = clock_with(50000);
  back.slew_to(kT, 10'000);
  back.slew_to(kT, 9'000);
  EXPECT_EQ(back.read(kT + kSecond), 10'950u);
  EXPECT_EQ(back.read(kT + 20 * kSecond), 29'000u);
}

TEST(NetworkClockTest, SteeringReplacesTheOutstandingCorrection) {
  // Fresh readings every second of a source 3 s ahead: each measures the whole remaining
  // difference, so the clock closes in at the slew rate and settles without passing the source.
  NetworkClock clock = clock_with(50000);
  clock.steer_to(0, 0);
  std::int64_t previous = -3000;
  for (std::uint64_t k = 1; k <= 120; ++k) {
    const std::uint64_t t = k * kSecond;
    const std::int64_t source = 3000 + static_cast<std::int64_t>(k) * 1000;
    clock.steer_to(t, static_cast<std::uint64_t>(source));
    const std::int64_t offset =
        static_cast<std::int64_t>(*clock.read(t + kSecond / 2)) - (source + 500);
    ASSERT_LE(offset, 0) << k;         // never past the source
    ASSERT_GE(offset, previous) << k;  // always closer or equal
    previous = offset;
  }
  EXPECT_EQ(previous, 0);
  // A reading taken before the clock's anchor (a local clock set back) moves the anchor back to
  // it: the clock runs on from its value at the anchor, rather than standing still until the
  // local clock passes the anchor again, and the reading's difference is the correction.
  NetworkClock anchored = clock_with(50000);
  anchored.steer_to(10 * kSecond, 5000);
  anchored.steer_to(9 * kSecond, 4000);
  EXPECT_EQ(anchored.base_instant, 9 * kSecond);
  EXPECT_EQ(anchored.base, Int128{5000} * 1'000'000);
  EXPECT_EQ(anchored.pending_offset, -Int128{kSecond});
  EXPECT_EQ(anchored.read(9 * kSecond + kSecond / 2), 5475u);  // 500 ms on, 25 ms slower
}

TEST(NetworkClockTest, ALocalClockSetBackIsFollowed) {
  NetworkClock clock = clock_with(50000);
  clock.slew_to(20 * kSecond, 80'000);
  clock.slew_to(20 * kSecond, 81'000);  // a correction of 1 s under way
  // Set back 10 s: each new local instant reads what the instant 10 s later read before.
  NetworkClock stepped = clock;
  stepped.follow_step_back(10 * kSecond);
  for (std::uint64_t t : {10 * kSecond, 12 * kSecond, 30 * kSecond}) {
    EXPECT_EQ(stepped.read(t), clock.read(t + 10 * kSecond)) << t;
  }
  EXPECT_EQ(stepped.read(12 * kSecond), 82'100u);
  // Anchored closer to 0 than the step: anchored at 0, with the value and the correction left
  // at the moment that becomes local instant 0.
  NetworkClock near = clock;
  near.follow_step_back(25 * kSecond);
  EXPECT_EQ(near.base_instant, 0u);
  for (std::uint64_t t : {std::uint64_t{0}, 3 * kSecond, 15 * kSecond, 60 * kSecond}) {
    EXPECT_EQ(near.read(t), clock.read(t + 25 * kSecond)) << t;
  }
  // An unset clock stays unset.
  NetworkClock unset = clock_with(50000);
  unset.follow_step_back(kSecond);
  EXPECT_EQ(unset, clock_with(50000));
}

TEST(NetworkClockTest, ZeroSlewAndTheLimit) {
  NetworkClock frozen = clock_with(0);
  frozen.slew_to(kT, 0);
  frozen.slew_to(kT, 1000);
  EXPECT_EQ(frozen.read(kT + 100 * kSecond), 100'000u);  // never corrected after the first setting

  NetworkClock fastest = clock_with(kMaxSlewPpmLimit);
  fastest.slew_to(kT, 0);
  fastest.slew_to(kT, 1'000'000);
  EXPECT_EQ(fastest.read(kT + kSecond), 1999u);  // 999999 ppm: 999.999 ms extra, rounded down
}

TEST(NetworkClockTest, AbsurdValuesNeverWrapNorJump) {
  // The largest target: readable, and beyond it no reading rather than a wrapped one.
  NetworkClock top = clock_with(50000);
  top.slew_to(0, kMax);
  EXPECT_EQ(top.read(0), kMax);
  EXPECT_FALSE(top.read(kSecond));
  // A correction of the whole u64 range moves a set clock no faster than the slew bound.
  NetworkClock set = clock_with(50000);
  set.slew_to(0, 0);
  set.slew_to(0, kMax);
  set.slew_to(0, kMax);
  set.slew_to(0, kMax);
  for (std::uint64_t t : {std::uint64_t{1}, kSecond, 1000 * kSecond, kMax}) {
    const Int128 allowed = Int128{t} * 50000 / 1'000'000;
    const Int128 reading = Int128{*set.read(t)} * 1'000'000;
    EXPECT_LE(reading, Int128{t} + allowed) << static_cast<std::uint64_t>(t);
  }
  // Saturated pending offsets in both directions stay within i128 and keep readings sane.
  NetworkClock low = clock_with(kMaxSlewPpmLimit);
  low.slew_to(0, 0);
  low.pending_offset = std::numeric_limits<Int128>::min();
  low.slew_to(kSecond, kMax);  // saturates instead of wrapping to a positive offset
  EXPECT_LT(low.pending_offset, 0);
  // Slowed by at most 999999 ppm, the clock still runs forward from 0.
  const std::optional<std::uint64_t> slowest = low.read(kMax);
  ASSERT_TRUE(slowest);
  EXPECT_LE(*slowest, kMax / 1'000'000'000'000 + 1);
  NetworkClock high = clock_with(kMaxSlewPpmLimit);
  high.slew_to(0, 0);
  high.base = std::numeric_limits<Int128>::max() - 5;
  high.pending_offset = std::numeric_limits<Int128>::max();
  EXPECT_FALSE(high.read(kMax));  // saturated, far past u64 milliseconds: no time
  high.slew_to(kMax, 0);
  EXPECT_LT(high.pending_offset, 0);
}

}  // namespace
}  // namespace vrelmox
