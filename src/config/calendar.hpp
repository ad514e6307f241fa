// The days-to-date step of the proleptic Gregorian calendar, shared by the packet's readable
// timestamp and the network time service.
#pragma once

#include <cstdint>

namespace vrelmox {

struct CalendarDate {
  std::uint64_t year = 0;
  unsigned month = 0;  // 1 to 12
  unsigned day = 0;    // 1 to 31
};

// The date `days` days after 1970-01-01, by the era-based conversion (eras of 146097 days that
// begin on 1 March). Exact for every u64 day count below 2^64 - 719468.
constexpr CalendarDate civil_from_days(std::uint64_t days) {
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  CalendarDate date;
  date.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  date.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  date.year = yoe + era * 400 + (date.month <= 2 ? 1 : 0);
  return date;
}

}  // namespace vrelmox
