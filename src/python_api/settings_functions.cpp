// Module functions over the process-wide runtime settings: the eleven tuning values and the
// device identifier.
#include <array>

#include "config/tuning.hpp"
#include "python_api/module_parts.hpp"
#include "python_api/py_args.hpp"
#include "python_api/py_error.hpp"
#include "python_api/py_object.hpp"

namespace vrelmox::py {

namespace {

// The field list macro is expanded with one dict.set per setting, so a setting added to that list
// shows up here without an edit.
PyObject* settings_dict(const RuntimeTuningConfig& c) {
  DictBuilder dict;
// Only the name is used, once as text for the key and once as the member to read: a field called x
// becomes dict.set("x", new_int(c.x)).
#define VRELMOX_TUNING_ITEM(name, type, fallback, zero_allowed) dict.set(#name, new_int(c.name));
  VRELMOX_RUNTIME_TUNING_FIELDS(VRELMOX_TUNING_ITEM)
#undef VRELMOX_TUNING_ITEM
  return dict.finish();
}

PyObject* runtime_tuning_config(PyObject*, PyObject*) {
  return guarded([] { return settings_dict(RuntimeTuningConfig::get()); });
}

// Built from the same list as the merge step below, so position i here, slot i of the arguments
// and the i-th field belong together. The array size is deduced from the list as well.
constexpr std::array kSettingParams = {
#define VRELMOX_TUNING_NAME(name, type, fallback, zero_allowed) #name,
    VRELMOX_RUNTIME_TUNING_FIELDS(VRELMOX_TUNING_NAME)
#undef VRELMOX_TUNING_NAME
};

// Replaces `field` when the argument is given; false on a failed conversion.
template <class T>
bool merge(PyObject* argument, const char* name, T& field) {
  if (!given(argument)) return true;
  // The width of the field picks the range check: 4-byte fields go through to_u32, the rest
  // through to_u64. A field narrower than 4 bytes would land in the 64-bit branch and be cut down
  // on assignment, so fields are expected to be 4 or 8 bytes wide.
  if constexpr (sizeof(T) == 4) {
    auto value = to_u32(argument, name);
    if (!value) return false;
    field = *value;
  } else {
    auto value = to_u64(argument, name);
    if (!value) return false;
    field = *value;
  }
  return true;
}

PyObject* set_runtime_tuning_config(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, kSettingParams.size()> in{};
    // Zero required arguments: a call with none stores the current values again and returns them.
    if (!match_arguments({"set_runtime_tuning_config", kSettingParams, 0}, args, nargs, kwnames,
                         in)) {
      return nullptr;
    }
    // Every conversion first, so that a failure changes nothing.
    RuntimeTuningConfig c = RuntimeTuningConfig::get();
    std::size_t at = 0;
    bool converted = true;
// The && stops further conversions after the first failure, so no later one runs with a Python
// error already set. The index still advances each time, which keeps it in step with the list.
#define VRELMOX_TUNING_MERGE(name, type, fallback, zero_allowed)      \
  converted = converted && merge(in[at], kSettingParams[at], c.name); \
  ++at;
    VRELMOX_RUNTIME_TUNING_FIELDS(VRELMOX_TUNING_MERGE)
#undef VRELMOX_TUNING_MERGE
    if (!converted) return nullptr;
    // The whole set is stored in one call; when the core refuses it, its error is raised and no
    // dict is returned.
    if (auto stored = RuntimeTuningConfig::set(c); !stored) return raise_core_error(stored.error());
    return settings_dict(c);
  });
}

PyObject* runtime_device_identifier(PyObject*, PyObject*) {
  return guarded([] { return new_str(DeviceIdentifier::get()); });
}

constexpr std::array<const char*, 1> kValueParams = {"value"};

PyObject* set_runtime_device_identifier(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> in{};
    if (!match_arguments({"set_runtime_device_identifier", kValueParams, 1}, args, nargs, kwnames,
                         in)) {
      return nullptr;
    }
    auto value = to_str(in[0], "value");
    if (!value) return nullptr;
    if (auto stored = DeviceIdentifier::set(*value); !stored) {
      return raise_core_error(stored.error());
    }
    // Reads the identifier back instead of echoing the argument, so the caller sees what is now
    // stored.
    return new_str(DeviceIdentifier::get());
  });
}

// The signature of set_runtime_tuning_config is written by hand, unlike the parameter names, so a
// change to the field list needs a matching change here.
PyMethodDef kFunctions[] = {
    {"runtime_device_identifier", runtime_device_identifier, METH_NOARGS,
     "runtime_device_identifier()\n--\n\n"},
    {"set_runtime_device_identifier", as_method(set_runtime_device_identifier),
     METH_FASTCALL | METH_KEYWORDS, "set_runtime_device_identifier(value)\n--\n\n"},
    {"runtime_tuning_config", runtime_tuning_config, METH_NOARGS,
     "runtime_tuning_config()\n--\n\n"},
    {"set_runtime_tuning_config", as_method(set_runtime_tuning_config),
     METH_FASTCALL | METH_KEYWORDS,
     "set_runtime_tuning_config(payload_compress_threshold=None, static_string_length=None, "
     "static_hex_length=None, string_precision=None, max_handler_retries=None, "
     "reliable_retransmit_ms=None, reliable_max_retries=None, reliable_max_pending=None, "
     "reliable_max_return_routes=None, reliable_max_end_to_end_pending=None, "
     "reliable_max_end_to_end_ack_cache=None)\n--\n\n"},
};

}  // namespace

std::span<PyMethodDef> settings_functions() {
  return kFunctions;
}

}  // namespace vrelmox::py
