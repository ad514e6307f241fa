/*
 * Converts between Unix time and civil date-time fields, counting whole days on one side and
 * seconds within the day on the other. The forward direction splits off the day number, has
 * civil_from_days turn it into a date and fills the clock fields from the remainder. The reverse
 * direction validates the fields, then builds up from days_from_civil in 128 bits.
 * advance_datetime chains both, so an addition carries through every field up to the year.
 */
#include "timesync/civil_time.hpp"

#include <limits>

#include "config/calendar.hpp"

namespace vrelmox {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

void set_time_of_day(CivilDateTime& dt, std::int64_t second_of_day) {
  dt.hour = static_cast<std::uint8_t>(second_of_day / 3600);
  dt.minute = static_cast<std::uint8_t>(second_of_day % 3600 / 60);
  dt.second = static_cast<std::uint8_t>(second_of_day % 60);
}

bool valid_fields(const CivilDateTime& dt) {
  return dt.is_complete() && *dt.month >= 1 && *dt.month <= 12 && *dt.day >= 1 && *dt.day <= 31 &&
         *dt.hour < 24 && *dt.minute < 60 && *dt.second < 60 &&
         dt.nanosecond.value_or(0) < kNanosPerSecond;
}

}  // namespace

CivilDateTime civil_from_unix_ms(std::uint64_t ms) {
  const CalendarDate date = civil_from_days(ms / 86'400'000);
  CivilDateTime dt;
  // u64 milliseconds reach about 584 million years: the year fits in i32.
  dt.year = static_cast<std::int32_t>(date.year);
  dt.month = static_cast<std::uint8_t>(date.month);
  dt.day = static_cast<std::uint8_t>(date.day);
  set_time_of_day(dt, static_cast<std::int64_t>(ms / 1000 % kSecondsPerDay));
  dt.nanosecond = static_cast<std::uint32_t>(ms % 1000 * 1'000'000);
  return dt;
}

std::int64_t days_from_civil(std::int32_t year, std::uint32_t month, std::uint32_t day) {
  // Years are counted from March, so a leap day falls at the end of its year and January and
  // February belong to the year before.
  const std::int64_t y = std::int64_t{year} - (month <= 2 ? 1 : 0);
  // Division truncates toward zero, so a negative year is shifted by 399 first to round down; year
  // -1 lands in era -1 with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = month > 2 ? std::int64_t{month} - 3 : std::int64_t{month} + 9;
  // Gives the day within the March-based year: 1 March is 0 and 1 January (mp 10) is 306.
  const std::int64_t doy = (153 * mp + 2) / 5 + std::int64_t{day} - 1;
  const std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, era 4 and doe 135080 add up to 719468, so
  // the result is 0.
  return era * 146097 + doe - 719468;
}

std::optional<Int128> civil_to_unix_nanos(const CivilDateTime& dt) {
  if (!valid_fields(dt)) return std::nullopt;
  const Int128 days = days_from_civil(*dt.year, *dt.month, *dt.day);
  const Int128 seconds = days * kSecondsPerDay + Int128{*dt.hour} * 3600 + Int128{*dt.minute} * 60 +
                         Int128{*dt.second};
  return seconds * kNanosPerSecond + Int128{dt.nanosecond.value_or(0)};
}

std::optional<CivilDateTime> advance_datetime(const CivilDateTime& dt, std::uint64_t ns) {
  const std::optional<Int128> start = civil_to_unix_nanos(dt);
  if (!start) return std::nullopt;
  const Int128 total = *start + Int128{ns};
  // Must precede the cast to unsigned below, where a negative day count would become a huge one.
  // Only the sum is tested, so a start before 1970 is accepted if ns carries it past the epoch.
  if (total < 0) return std::nullopt;
  const Int128 seconds = total / kNanosPerSecond;
  const CalendarDate date = civil_from_days(static_cast<std::uint64_t>(seconds / kSecondsPerDay));
  if (date.year > std::uint64_t{std::numeric_limits<std::int32_t>::max()}) return std::nullopt;
  CivilDateTime result;
  result.year = static_cast<std::int32_t>(date.year);
  result.month = static_cast<std::uint8_t>(date.month);
  result.day = static_cast<std::uint8_t>(date.day);
  set_time_of_day(result, static_cast<std::int64_t>(seconds % kSecondsPerDay));
  result.nanosecond = static_cast<std::uint32_t>(total - seconds * kNanosPerSecond);
  return result;
}

std::uint32_t millis_to_nanos(std::uint16_t millisecond) {
  const std::uint64_t nanos = std::uint64_t{millisecond} * 1'000'000;
  return nanos > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(nanos);
}

}  // namespace vrelmox
