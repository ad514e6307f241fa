// Helpers of the packet text forms, exposed for the front ends and tests.
#pragma once

#include <cstdint>
#include <string>

namespace vrelmox {

// The readable form of a millisecond timestamp: from 10^12 on a UTC date-time
// ("2001-09-09 01:46:40.000Z"), below it an uptime ("1h 02m 03s 004ms", "1m 01s 001ms",
// "0s 000ms").
std::string format_time_part(std::uint64_t timestamp_ms);

// `value` in fixed notation with `precision` digits after the point (none and no point for 0),
// correctly rounded from its exact binary value, ties to even; "NaN", "inf", "-inf"; a negative
// zero keeps its sign. Precisions above 65535 are clamped to 65535.
std::string format_float_fixed(double value, std::uint64_t precision);

}  // namespace vrelmox
