// The network time functions of a C Router: its time sync settings and tick, the network time
// read, and the local date-time setters.
#include <cstdint>
#include <optional>

#include "c_api/router_handle.hpp"

namespace vrelmox::capi {
namespace {

constexpr std::int32_t kStatusNoTime = -14;  // Io's code: no network time yet

// Shared last step of the local date and time setters: each fills a CivilDateTime with the fields
// it was given and ends here. The result is kStatusOk once the Router is reached.
std::int32_t set_local(RouterHandle h, const CivilDateTime& dt) noexcept {
  return with_router(h, [&](Router& router) -> std::int32_t {
    router.set_local_network_clock(dt);
    return kStatusOk;
  });
}

// Fills the six fields down to the second and leaves nanosecond at its default; the millisecond
// and nanosecond setters add it afterwards.
CivilDateTime date_time(std::int32_t year, std::uint8_t month, std::uint8_t day, std::uint8_t hour,
                        std::uint8_t minute, std::uint8_t second) {
  CivilDateTime dt;
  dt.year = year;
  dt.month = month;
  dt.day = day;
  dt.hour = hour;
  dt.minute = minute;
  dt.second = second;
  return dt;
}

// Leaves year, month and day at their defaults, so the Router can tell a bare time of day from a
// full date. `second` is optional because the hour-and-minute setter has none to give.
CivilDateTime time_of_day(std::uint8_t hour, std::uint8_t minute,
                          std::optional<std::uint8_t> second) {
  CivilDateTime dt;
  dt.hour = hour;
  dt.minute = minute;
  dt.second = second;
  return dt;
}

// Splits an optional into the flag and value pair of the C record. An absent field writes false
// and T{}, so a missing month reads as has_month false with month 0. T is deduced from both value
// and field, so their types must match exactly.
template <class T>
void put(bool& has, T& value, const std::optional<T>& field) {
  has = field.has_value();
  value = field.value_or(T{});
}

// The reverse of put: (true, 0) is a present zero, while (false, 7) is absent and the 7 is
// ignored.
template <class T>
std::optional<T> flagged(bool has, T value) {
  return has ? std::optional<T>(value) : std::nullopt;
}

}  // namespace
}  // namespace vrelmox::capi

using namespace vrelmox;
using namespace vrelmox::capi;

extern "C" {

VREL_API int32_t vrel_router_configure_timesync(RouterHandle h, bool enabled, uint32_t role,
                                                uint64_t priority, uint64_t source_timeout_ms,
                                                uint64_t announce_interval_ms,
                                                uint64_t request_interval_ms) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    // Switching off passes nullopt and returns before the other arguments are looked at, so even a
    // role of 9 gives kStatusOk here.
    if (!enabled) {
      router.configure_timesync(std::nullopt);
      return kStatusOk;
    }
    // Must precede the cast to uint8_t below: a role of 256 would be cut to 0 and pass as a valid
    // one.
    if (role > 2) return kStatusBadArg;
    TimeSyncConfig config;
    config.role = static_cast<std::uint8_t>(role);
    config.priority = priority;
    config.source_timeout_ms = source_timeout_ms;
    config.announce_interval_ms = announce_interval_ms;
    config.request_interval_ms = request_interval_ms;
    // A filled config, as opposed to the nullopt above, switches time sync on with these settings.
    router.configure_timesync(config);
    return kStatusOk;
  });
}

VREL_API int32_t vrel_router_poll_timesync(RouterHandle h, bool* out) {
  // The poll's bool goes through `out`, which keeps the return value free for a status.
  return poll_into<&Router::poll_timesync>(h, out);
}

VREL_API int32_t vrel_router_get_network_time(RouterHandle h, CNetworkTime* out) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    if (out == nullptr) return kStatusBadArg;
    // One read into a local copy, from which all the fields below are taken, so they belong to the
    // same moment.
    const std::optional<NetworkTime> time = router.network_time();
    // Returns before anything is written, so the host's record keeps its old content when there is
    // no time.
    if (!time) return kStatusNoTime;
    const CivilDateTime& civil = time->civil;
    // The record is built aside, starting from zeros, and assigned to `*out` in one step at the
    // end.
    CNetworkTime record{};
    // Each field carries its own flag, so kStatusOk does not promise a complete date: the host has
    // to test the has_ flag before using a value.
    put(record.has_unix_time_ms, record.unix_time_ms, time->unix_time_ms);
    put(record.has_year, record.year, civil.year);
    put(record.has_month, record.month, civil.month);
    put(record.has_day, record.day, civil.day);
    put(record.has_hour, record.hour, civil.hour);
    put(record.has_minute, record.minute, civil.minute);
    put(record.has_second, record.second, civil.second);
    put(record.has_nanosecond, record.nanosecond, civil.nanosecond);
    *out = record;
    return kStatusOk;
  });
}

VREL_API int32_t vrel_router_get_network_time_ms(RouterHandle h, uint64_t* out) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    if (out == nullptr) return kStatusBadArg;
    const std::optional<NetworkTime> time = router.network_time();
    // Two cases give the same code: no network time at all, or one without a Unix time. In the
    // second case vrel_router_get_network_time still succeeds, with has_unix_time_ms false.
    if (!time || !time->unix_time_ms) return kStatusNoTime;
    *out = *time->unix_time_ms;
    return kStatusOk;
  });
}

VREL_API int32_t vrel_router_set_local_network_date(RouterHandle h, int32_t year, uint8_t month,
                                                    uint8_t day) {
  // Only the date is set; hour, minute, second and nanosecond keep their defaults and are not
  // forced to midnight.
  CivilDateTime dt;
  dt.year = year;
  dt.month = month;
  dt.day = day;
  return set_local(h, dt);
}

VREL_API int32_t vrel_router_set_local_network_datetime(RouterHandle h, int32_t year, uint8_t month,
                                                        uint8_t day, uint8_t hour, uint8_t minute,
                                                        uint8_t second) {
  return set_local(h, date_time(year, month, day, hour, minute, second));
}

VREL_API int32_t vrel_router_set_local_network_datetime_millis(RouterHandle h, int32_t year,
                                                               uint8_t month, uint8_t day,
                                                               uint8_t hour, uint8_t minute,
                                                               uint8_t second,
                                                               uint16_t millisecond) {
  CivilDateTime dt = date_time(year, month, day, hour, minute, second);
  // Milliseconds are converted because the setters keep the fraction of a second in one field,
  // nanosecond.
  dt.nanosecond = millis_to_nanos(millisecond);
  return set_local(h, dt);
}

VREL_API int32_t vrel_router_set_local_network_datetime_nanos(RouterHandle h, int32_t year,
                                                              uint8_t month, uint8_t day,
                                                              uint8_t hour, uint8_t minute,
                                                              uint8_t second, uint32_t nanosecond) {
  CivilDateTime dt = date_time(year, month, day, hour, minute, second);
  // Already in the field's unit, so it is stored without conversion.
  dt.nanosecond = nanosecond;
  return set_local(h, dt);
}

VREL_API int32_t vrel_router_set_local_network_time(RouterHandle h, bool has_year, int32_t year,
                                                    bool has_month, uint8_t month, bool has_day,
                                                    uint8_t day, bool has_hour, uint8_t hour,
                                                    bool has_minute, uint8_t minute,
                                                    bool has_second, uint8_t second,
                                                    bool has_nanosecond, uint32_t nanosecond) {
  CivilDateTime dt;
  // Each field is set or left absent on its own. With only has_hour and has_minute true, the
  // result matches that of vrel_router_set_local_network_time_hm, and values whose flag is false
  // are never used.
  dt.year = flagged(has_year, year);
  dt.month = flagged(has_month, month);
  dt.day = flagged(has_day, day);
  dt.hour = flagged(has_hour, hour);
  dt.minute = flagged(has_minute, minute);
  dt.second = flagged(has_second, second);
  dt.nanosecond = flagged(has_nanosecond, nanosecond);
  return set_local(h, dt);
}

VREL_API int32_t vrel_router_set_local_network_time_hm(RouterHandle h, uint8_t hour,
                                                       uint8_t minute) {
  // nullopt marks the second as not given, which differs from a second of 0.
  return set_local(h, time_of_day(hour, minute, std::nullopt));
}

VREL_API int32_t vrel_router_set_local_network_time_hms(RouterHandle h, uint8_t hour,
                                                        uint8_t minute, uint8_t second) {
  // The plain uint8_t becomes a filled optional, so a second of 0 counts as given.
  return set_local(h, time_of_day(hour, minute, second));
}

VREL_API int32_t vrel_router_set_local_network_time_hms_millis(RouterHandle h, uint8_t hour,
                                                               uint8_t minute, uint8_t second,
                                                               uint16_t millisecond) {
  // Builds on time_of_day, so the date stays unset here too; only the fraction is added to what
  // the hour, minute and second setter sends.
  CivilDateTime dt = time_of_day(hour, minute, second);
  dt.nanosecond = millis_to_nanos(millisecond);
  return set_local(h, dt);
}

VREL_API int32_t vrel_router_set_local_network_time_hms_nanos(RouterHandle h, uint8_t hour,
                                                              uint8_t minute, uint8_t second,
                                                              uint32_t nanosecond) {
  CivilDateTime dt = time_of_day(hour, minute, second);
  dt.nanosecond = nanosecond;
  return set_local(h, dt);
}

}  // extern "C"
