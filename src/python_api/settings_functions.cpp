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

PyObject* settings_dict(const RuntimeTuningConfig& c) {
  return DictBuilder()
      .set("payload_compress_threshold", new_int(c.payload_compress_threshold))
      .set("static_string_length", new_int(c.static_string_length))
      .set("static_hex_length", new_int(c.static_hex_length))
      .set("string_precision", new_int(c.string_precision))
      .set("max_handler_retries", new_int(c.max_handler_retries))
      .set("reliable_retransmit_ms", new_int(c.reliable_retransmit_ms))
      .set("reliable_max_retries", new_int(c.reliable_max_retries))
      .set("reliable_max_pending", new_int(c.reliable_max_pending))
      .set("reliable_max_return_routes", new_int(c.reliable_max_return_routes))
      .set("reliable_max_end_to_end_pending", new_int(c.reliable_max_end_to_end_pending))
      .set("reliable_max_end_to_end_ack_cache", new_int(c.reliable_max_end_to_end_ack_cache))
      .finish();
}

PyObject* runtime_tuning_config(PyObject*, PyObject*) {
  return guarded([] { return settings_dict(RuntimeTuningConfig::get()); });
}

constexpr std::array<const char*, 11> kSettingParams = {
    "payload_compress_threshold",
    "static_string_length",
    "static_hex_length",
    "string_precision",
    "max_handler_retries",
    "reliable_retransmit_ms",
    "reliable_max_retries",
    "reliable_max_pending",
    "reliable_max_return_routes",
    "reliable_max_end_to_end_pending",
    "reliable_max_end_to_end_ack_cache",
};

// Replaces `field` when the argument is given; false on a failed conversion.
template <class T>
bool merge(PyObject* argument, const char* name, T& field) {
  if (!given(argument)) return true;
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
    std::array<PyObject*, 11> in{};
    if (!match_arguments({"set_runtime_tuning_config", kSettingParams, 0}, args, nargs, kwnames,
                         in)) {
      return nullptr;
    }
    // Every conversion first, so that a failure changes nothing.
    RuntimeTuningConfig c = RuntimeTuningConfig::get();
    const char* const* n = kSettingParams.data();
    const bool converted =
        merge(in[0], n[0], c.payload_compress_threshold) &&
        merge(in[1], n[1], c.static_string_length) && merge(in[2], n[2], c.static_hex_length) &&
        merge(in[3], n[3], c.string_precision) && merge(in[4], n[4], c.max_handler_retries) &&
        merge(in[5], n[5], c.reliable_retransmit_ms) &&
        merge(in[6], n[6], c.reliable_max_retries) && merge(in[7], n[7], c.reliable_max_pending) &&
        merge(in[8], n[8], c.reliable_max_return_routes) &&
        merge(in[9], n[9], c.reliable_max_end_to_end_pending) &&
        merge(in[10], n[10], c.reliable_max_end_to_end_ack_cache);
    if (!converted) return nullptr;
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
    return new_str(DeviceIdentifier::get());
  });
}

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
