// Civil calendar arithmetic of the network time service: the proleptic Gregorian calendar in UTC
// without leap seconds, turning Unix milliseconds and nanoseconds into date and time fields and
// back. All arithmetic is exact (64- and 128-bit); nothing wraps.
#pragma once

#include <cstdint>
#include <optional>

namespace vrelmox {

__extension__ typedef __int128 Int128;

// A date-time whose every field may be absent: the local setters' input, a time entry, and the
// civil part of a network time reading. Ranges are not enforced here: a field out of range is
// kept as given and makes the date-time invalid for the conversions below.
struct CivilDateTime {
  std::optional<std::int32_t> year;
  std::optional<std::uint32_t> nanosecond;  // 0 to 999999999
  std::optional<std::uint8_t> month;        // 1 to 12
  std::optional<std::uint8_t> day;          // 1 to 31
  std::optional<std::uint8_t> hour;         // 0 to 23
  std::optional<std::uint8_t> minute;       // 0 to 59
  std::optional<std::uint8_t> second;       // 0 to 59

  // Year, month, day, hour, minute and second present (the nanosecond counts as 0 when absent).
  bool is_complete() const { return year && month && day && hour && minute && second; }

  friend bool operator==(const CivilDateTime&, const CivilDateTime&) = default;
};

// The complete date-time of `ms` milliseconds after 1970-01-01 00:00:00 (nanosecond present:
// the millisecond part times 1000000).
CivilDateTime civil_from_unix_ms(std::uint64_t ms);

// Days from 1970-01-01 to the given date, negative before it. Exact for every year of i32;
// month and day are taken as given (day 31 of a 30-day month is the next month's first).
std::int64_t days_from_civil(std::int32_t year, std::uint32_t month, std::uint32_t day);

// Unix nanoseconds of a complete, valid date-time (month 1 to 12, day 1 to 31, hour below 24,
// minute and second below 60, nanosecond below 1000000000 or absent); none otherwise. A date-time
// before 1970 gives a negative value, which callers treat as no time.
std::optional<Int128> civil_to_unix_nanos(const CivilDateTime& dt);

// The complete date-time `ns` nanoseconds after `dt` (its nanosecond 0 when absent); none when
// `dt` is not complete and valid, when the result lies before 1970, or when its year does not fit
// in i32. Advancing by 0 normalises a day past the month's end (2021-02-31 gives 2021-03-03).
std::optional<CivilDateTime> advance_datetime(const CivilDateTime& dt, std::uint64_t ns);

// A millisecond count of the front ends' setters as nanoseconds in 32 bits, saturating at
// 4294967295 (from 4295 ms on).
std::uint32_t millis_to_nanos(std::uint16_t millisecond);

}  // namespace vrelmox
