// Router methods of the network time service: the time sync settings and tick, the network time
// read, and the local date-time setters. The setters store each field as given, without range
// checks: only a complete valid date-time from 1970 on also sets the network clock.
#include <array>
#include <optional>

#include "python_api/py_args.hpp"
#include "python_api/py_error.hpp"
#include "python_api/router_object.hpp"

namespace vrelmox::py {

namespace {

// With these flags CPython passes the values as one array, positional ones first and keyword ones
// after them, and the keyword names as a separate tuple.
constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

// ---- configure_timesync ----------------------------------------------------------------------

constexpr std::array<const char*, 8> kConfigureParams = {"enabled",
                                                         "role",
                                                         "priority",
                                                         "source_timeout_ms",
                                                         "announce_interval_ms",
                                                         "request_interval_ms",
                                                         "consumer_promotion_enabled",
                                                         "max_slew_ppm"};

// Starts from a default TimeSyncConfig and overwrites it with the arguments given. All eight are
// optional, so a bare configure_timesync() turns the service on with the defaults.
PyObject* configure_timesync(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, kConfigureParams.size()> in{};
    if (!match_arguments({"configure_timesync", kConfigureParams, 0}, args, nargs, kwnames, in)) {
      return nullptr;
    }
    bool enabled = true;
    TimeSyncConfig config;
    // The chain stops at the first failed conversion, whose exception is the one raised. The
    // indexes follow the order of kConfigureParams.
    if (!convert(in[0], "enabled", enabled, to_bool) ||
        !convert(in[1], "role", config.role, to_u8) ||
        !convert(in[2], "priority", config.priority, to_u64) ||
        !convert(in[3], "source_timeout_ms", config.source_timeout_ms, to_u64) ||
        !convert(in[4], "announce_interval_ms", config.announce_interval_ms, to_u64) ||
        !convert(in[5], "request_interval_ms", config.request_interval_ms, to_u64) ||
        !convert(in[6], "consumer_promotion_enabled", config.consumer_promotion_enabled, to_bool) ||
        !convert(in[7], "max_slew_ppm", config.max_slew_ppm, to_u32)) {
      return nullptr;
    }
    // The conversion to 8 bits lets 3 to 255 through, so the upper limit is checked here. This
    // happens even when `enabled` is false: enabled=False with role=3 still raises.
    if (config.role > 2) return raise_value_error("bad timesync role");
    return call_router(self, Borrow::Shared, [&](Router& router) -> Status {
      // Disabling is expressed as an empty optional; the other settings of that call are then
      // dropped.
      router.configure_timesync(enabled ? std::optional(config) : std::nullopt);
      return {};
    });
  });
}

// ---- the tick and the reads ------------------------------------------------------------------

PyObject* poll_timesync(PyObject* self, PyObject*) {
  // The first function runs on the router, the second turns its result into a Python object.
  // network_time and network_time_ms are split the same way.
  return read_router(
      self, [](Router& router) { return router.poll_timesync(); },
      [](const Result<bool>& queued) { return new_bool(*queued); });
}

// An absent field leaves its key out of the dict instead of storing None. Presence is what counts,
// not the value: hour 0 at midnight still gets its key.
template <class T>
void set_field(DictBuilder& dict, const char* key, const std::optional<T>& field) {
  if (field) dict.set(key, new_int(*field));
}

// Returns None when there is no network time at all, and otherwise a dict of the known fields.
// Callers must expect missing keys: a time with only hour and minute known gives just those two.
PyObject* network_time_dict(const std::optional<NetworkTime>& time) {
  if (!time) Py_RETURN_NONE;
  const CivilDateTime& civil = time->civil;
  DictBuilder dict;
  set_field(dict, "unix_time_ms", time->unix_time_ms);
  // The year is handled apart from set_field because it is widened to a signed 64-bit integer
  // first; it is the one signed field of the date-time.
  if (civil.year) dict.set("year", new_int(std::int64_t{*civil.year}));
  set_field(dict, "month", civil.month);
  set_field(dict, "day", civil.day);
  set_field(dict, "hour", civil.hour);
  set_field(dict, "minute", civil.minute);
  set_field(dict, "second", civil.second);
  set_field(dict, "nanosecond", civil.nanosecond);
  return dict.finish();
}

PyObject* network_time(PyObject* self, PyObject*) {
  return read_router(
      self, [](Router& router) { return router.network_time(); }, network_time_dict);
}

PyObject* network_time_ms(PyObject* self, PyObject*) {
  return read_router(
      self, [](Router& router) { return router.network_time(); },
      [](const std::optional<NetworkTime>& time) -> PyObject* {
        // Two cases give None: no network time at all, or one known only in part, without a Unix
        // time. The order of the tests matters, as `time` must hold a value before it is
        // dereferenced.
        if (!time || !time->unix_time_ms) Py_RETURN_NONE;
        return new_int(*time->unix_time_ms);
      });
}

// ---- local setters ---------------------------------------------------------------------------

// The fields a setter's parameters fill; each parameter is named after its field.
enum class Field { Year, Month, Day, Hour, Minute, Second, Nanosecond, Millisecond };

// The names are looked up by enumerator value, so they must stand in the order of Field: Day is 2
// and finds "day", Millisecond is 7 and finds the last entry.
constexpr const char* field_name(Field field) {
  constexpr const char* kNames[] = {"year",   "month",  "day",        "hour",
                                    "minute", "second", "nanosecond", "millisecond"};
  return kNames[static_cast<int>(field)];
}

// Converts one given argument into its field; false with the conversion's exception set.
bool fill_field(CivilDateTime& dt, Field field, PyObject* argument) {
  const char* name = field_name(field);
  // The converter sets the only limit on a value, namely the width of its integer type: month 13
  // fits in 8 bits and is stored, 256 does not fit.
  switch (field) {
    case Field::Year:
      return convert(argument, name, dt.year, to_i32);
    case Field::Month:
      return convert(argument, name, dt.month, to_u8);
    case Field::Day:
      return convert(argument, name, dt.day, to_u8);
    case Field::Hour:
      return convert(argument, name, dt.hour, to_u8);
    case Field::Minute:
      return convert(argument, name, dt.minute, to_u8);
    case Field::Second:
      return convert(argument, name, dt.second, to_u8);
    case Field::Nanosecond:
      return convert(argument, name, dt.nanosecond, to_u32);
    // CivilDateTime is given no milliseconds of its own here; the value is converted and stored as
    // nanoseconds, so 250 becomes 250,000,000. A field list should therefore not hold both
    // Millisecond and Nanosecond, as the later one would overwrite the earlier.
    case Field::Millisecond: {
      std::uint16_t millisecond = 0;
      if (!convert(argument, name, millisecond, to_u16)) return false;
      dt.nanosecond = millis_to_nanos(millisecond);
      return true;
    }
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return false;
}

// A setter whose parameters fill `Fields` (all required, or with `Optional` all optional, None
// leaving the field absent).
template <const char* Function, const auto& Fields, bool Optional = false>
PyObject* set_local(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // The keyword names are derived from `Fields`, so slot i, its name and the field it fills
    // cannot drift apart.
    std::array<const char*, Fields.size()> names{};
    for (std::size_t i = 0; i < Fields.size(); ++i) names[i] = field_name(Fields[i]);
    std::array<PyObject*, Fields.size()> in{};
    // The required count is 0 for the optional form and the full number of fields otherwise.
    if (!match_arguments({Function, names, Optional ? 0 : Fields.size()}, args, nargs, kwnames,
                         in)) {
      return nullptr;
    }
    CivilDateTime dt;
    for (std::size_t i = 0; i < Fields.size(); ++i) {
      // Skipped fields stay empty in `dt`: set_local_network_time(hour=5) hands the router a
      // date-time in which only the hour is set. In the required form None is not skipped but goes
      // to the conversion.
      if (Optional && !given(in[i])) continue;
      if (!fill_field(dt, Fields[i], in[i])) return nullptr;
    }
    // The router is called once, with the whole date-time, after every argument has been
    // converted; a bad one therefore leaves the clock as it was.
    return call_router(self, Borrow::Shared, [&](Router& router) -> Status {
      router.set_local_network_clock(dt);
      return {};
    });
  });
}

using F = Field;
// The order in each of these lists is the positional order of the Python parameters, so it must
// match the signature text in kMethods. The array length is deduced and also sets the number of
// arguments accepted.
constexpr std::array kTimeFields = {F::Year,   F::Month,  F::Day,       F::Hour,
                                    F::Minute, F::Second, F::Nanosecond};
constexpr std::array kDateFields = {F::Year, F::Month, F::Day};
constexpr std::array kHmFields = {F::Hour, F::Minute};
constexpr std::array kHmsFields = {F::Hour, F::Minute, F::Second};
constexpr std::array kHmsMillisFields = {F::Hour, F::Minute, F::Second, F::Millisecond};
constexpr std::array kHmsNanosFields = {F::Hour, F::Minute, F::Second, F::Nanosecond};
constexpr std::array kDatetimeFields = {F::Year, F::Month, F::Day, F::Hour, F::Minute, F::Second};
constexpr std::array kDatetimeMillisFields = {F::Year,   F::Month,  F::Day,        F::Hour,
                                              F::Minute, F::Second, F::Millisecond};
// Same fields as kTimeFields, but used without `Optional`: set_local_network_datetime_nanos
// demands all seven, set_local_network_time none.
constexpr std::array kDatetimeNanosFields = kTimeFields;

// These names are arrays because a string literal cannot be a template argument. Each one serves
// both as the method's name in the table and as the function name given to match_arguments.
constexpr char kSetTime[] = "set_local_network_time";
constexpr char kSetDate[] = "set_local_network_date";
constexpr char kSetHm[] = "set_local_network_time_hm";
constexpr char kSetHms[] = "set_local_network_time_hms";
constexpr char kSetHmsMillis[] = "set_local_network_time_hms_millis";
constexpr char kSetHmsNanos[] = "set_local_network_time_hms_nanos";
constexpr char kSetDatetime[] = "set_local_network_datetime";
constexpr char kSetDatetimeMillis[] = "set_local_network_datetime_millis";
constexpr char kSetDatetimeNanos[] = "set_local_network_datetime_nanos";

// The three METH_NOARGS entries already have the plain two-argument signature and need no
// as_method. The defaults shown for configure_timesync are text only; the values in force come
// from TimeSyncConfig and the initial `enabled`.
const PyMethodDef kMethods[] = {
    {"configure_timesync", as_method(configure_timesync), kFlags,
     "configure_timesync($self, enabled=True, role=0, priority=100, source_timeout_ms=5000, "
     "announce_interval_ms=1000, request_interval_ms=1000, consumer_promotion_enabled=True, "
     "max_slew_ppm=50000)\n--\n\n"},
    {"poll_timesync", poll_timesync, METH_NOARGS, "poll_timesync($self)\n--\n\n"},
    {"network_time", network_time, METH_NOARGS, "network_time($self)\n--\n\n"},
    {"network_time_ms", network_time_ms, METH_NOARGS, "network_time_ms($self)\n--\n\n"},
    {kSetTime, as_method(set_local<kSetTime, kTimeFields, true>), kFlags,
     "set_local_network_time($self, year=None, month=None, day=None, hour=None, minute=None, "
     "second=None, nanosecond=None)\n--\n\n"},
    {kSetDate, as_method(set_local<kSetDate, kDateFields>), kFlags,
     "set_local_network_date($self, year, month, day)\n--\n\n"},
    {kSetHm, as_method(set_local<kSetHm, kHmFields>), kFlags,
     "set_local_network_time_hm($self, hour, minute)\n--\n\n"},
    {kSetHms, as_method(set_local<kSetHms, kHmsFields>), kFlags,
     "set_local_network_time_hms($self, hour, minute, second)\n--\n\n"},
    {kSetHmsMillis, as_method(set_local<kSetHmsMillis, kHmsMillisFields>), kFlags,
     "set_local_network_time_hms_millis($self, hour, minute, second, millisecond)\n--\n\n"},
    {kSetHmsNanos, as_method(set_local<kSetHmsNanos, kHmsNanosFields>), kFlags,
     "set_local_network_time_hms_nanos($self, hour, minute, second, nanosecond)\n--\n\n"},
    {kSetDatetime, as_method(set_local<kSetDatetime, kDatetimeFields>), kFlags,
     "set_local_network_datetime($self, year, month, day, hour, minute, second)\n--\n\n"},
    {kSetDatetimeMillis, as_method(set_local<kSetDatetimeMillis, kDatetimeMillisFields>), kFlags,
     "set_local_network_datetime_millis($self, year, month, day, hour, minute, second, "
     "millisecond)\n--\n\n"},
    {kSetDatetimeNanos, as_method(set_local<kSetDatetimeNanos, kDatetimeNanosFields>), kFlags,
     "set_local_network_datetime_nanos($self, year, month, day, hour, minute, second, "
     "nanosecond)\n--\n\n"},
};

}  // namespace

// Hands out a view of the static table, length included, so no null entry closes it.
std::span<const PyMethodDef> router_timesync_methods() {
  return kMethods;
}

}  // namespace vrelmox::py
