// Router methods that log typed values: log (any byte-like data read as elements of a stated
// width and kind), log_f32 (a sequence of numbers as binary32) and log_bytes (bytes as u8). Every
// check and conversion, and all Python code they may run, comes before the router is locked; the
// lock is held for the one core log call only.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "config/inline_vector.hpp"
#include "config/registry.hpp"
#include "python_api/py_args.hpp"
#include "python_api/py_error.hpp"
#include "python_api/py_payload.hpp"
#include "python_api/router_object.hpp"
#include "router/log_width.hpp"

namespace vrelmox::py {

namespace {

// The scalar arguments every log method shares.
struct LogTarget {
  std::uint32_t ty = 0;
  std::optional<std::uint64_t> timestamp_ms;
  bool queue = false;
};

// Takes the router and calls the member of the width's family that `target` picks.
template <class T>
PyObject* dispatch_log(PyObject* self, const LogTarget& target, const T* values,
                       std::size_t count) {
  return call_router(self, Borrow::Shared, [&](Router& router) -> Status {
    return router.log(target.ty, target.timestamp_ms, target.queue, values, count);
  });
}

// Reads the buffer as little-endian elements of T (the bits as they are, floats included).
template <class T>
PyObject* dispatch_buffer(PyObject* self, const LogTarget& target,
                          const std::vector<std::uint8_t>& buffer) {
  static_assert(std::endian::native == std::endian::little);
  std::vector<T> values(buffer.size() / sizeof(T));
  if (!values.empty()) std::memcpy(values.data(), buffer.data(), values.size() * sizeof(T));
  return dispatch_log(self, target, values.data(), values.size());
}

// timestamp_ms (None or u64) and queue (a bool); false with the conversion's error set.
bool convert_target_options(PyObject* timestamp, PyObject* queue, LogTarget& target) {
  if (given(timestamp)) {
    auto value = to_u64(timestamp, "timestamp_ms");
    if (!value) return false;
    target.timestamp_ms = *value;
  }
  if (queue != nullptr) {
    auto value = to_bool(queue, "queue");
    if (!value) return false;
    target.queue = *value;
  }
  return true;
}

// RuntimeError InvalidType for a type the registry does not hold.
bool check_registered(std::uint32_t ty) {
  if (SchemaRegistry::global().data_type_exists(ty)) return true;
  raise_core_error(CoreError::invalid_type());
  return false;
}

// The content of a bytes-producing object; false with its exception set.
bool append_bytes_content(PyObject* bytes, std::vector<std::uint8_t>& out) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) return false;
  out.assign(reinterpret_cast<const std::uint8_t*>(data),
             reinterpret_cast<const std::uint8_t*>(data) + size);
  return true;
}

// `data` of log() as bytes: bytes, a str's UTF-8, else bytes(data), else memoryview(data) cast
// to single bytes. An int is refused: bytes(n) would make n zero bytes, which is never meant.
std::optional<std::vector<std::uint8_t>> log_data_bytes(PyObject* data) {
  std::vector<std::uint8_t> out;
  if (PyBytes_Check(data)) {
    if (!append_bytes_content(data, out)) return std::nullopt;
    return out;
  }
  if (PyUnicode_Check(data)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(data, &size);
    if (text == nullptr) return std::nullopt;
    out.assign(text, text + size);
    return out;
  }
  if (PyLong_Check(data) || (PyIndex_Check(data) && !PyObject_CheckBuffer(data))) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(data)));
    if (!name) return std::nullopt;
    PyErr_Format(PyExc_TypeError,
                 "'%U' object cannot be log data: an integer is not a byte buffer (bytes(n) "
                 "would log n zero bytes)",
                 name.get());
    return std::nullopt;
  }
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return std::nullopt;
  Ref made = Ref::steal(PyObject_CallMethod(builtins.get(), "bytes", "(O)", data));
  if (made) {
    if (!append_bytes_content(made.get(), out)) return std::nullopt;
    return out;
  }
  // bytes() refused it: a buffer of wider items (memoryview of an array) may still be read.
  PyErr_Clear();
  Ref view = Ref::steal(PyObject_CallMethod(builtins.get(), "memoryview", "(O)", data));
  if (!view) return std::nullopt;
  Ref itemsize_object = Ref::steal(PyObject_GetAttrString(view.get(), "itemsize"));
  if (!itemsize_object) return std::nullopt;
  auto itemsize = to_u64(itemsize_object.get(), nullptr);
  if (!itemsize) return std::nullopt;
  if (*itemsize != 1) {
    view = Ref::steal(PyObject_CallMethod(view.get(), "cast", "(s)", "B"));
    if (!view) return std::nullopt;
  }
  Ref content = Ref::steal(PyObject_CallMethod(view.get(), "tobytes", nullptr));
  if (!content || !append_bytes_content(content.get(), out)) return std::nullopt;
  return out;
}

constexpr std::array<const char*, 6> kLogParams = {"ty",        "data",         "elem_size",
                                                   "elem_kind", "timestamp_ms", "queue"};

PyObject* log(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 6> in{};
    if (!match_arguments({"log", kLogParams, 4}, args, nargs, kwnames, in)) return nullptr;
    LogTarget target;
    auto ty = to_u32(in[0], "ty");
    if (!ty) return nullptr;
    target.ty = *ty;
    auto elem_size = to_u64(in[2], "elem_size");
    if (!elem_size) return nullptr;
    auto elem_kind = to_u32(in[3], "elem_kind");
    if (!elem_kind) return nullptr;
    if (!convert_target_options(in[4], in[5], target)) return nullptr;

    if (*elem_size != 1 && *elem_size != 2 && *elem_size != 4 && *elem_size != 8) {
      return raise_value_error("elem_size must be 1,2,4,8");
    }
    if (!check_registered(target.ty)) return nullptr;
    auto buffer = log_data_bytes(in[1]);
    if (!buffer) return nullptr;
    fit_payload_to_type(target.ty, *buffer);
    auto width = log_width(*elem_kind, *elem_size);
    if (!width) return raise_value_error("unsupported elem_kind/elem_size combination");
    // Plain unsigned bytes go as they are, empty included; every other element needs whole
    // elements, at least one.
    if (*width != LogWidth::U8 || *elem_kind != kElemKindUnsigned) {
      if (buffer->empty() || buffer->size() % *elem_size != 0) {
        return raise_value_error("buffer length not divisible by elem_size");
      }
    }
    switch (*width) {
      case LogWidth::U8:
        return dispatch_log(self, target, buffer->data(), buffer->size());
      case LogWidth::U16:
        return dispatch_buffer<std::uint16_t>(self, target, *buffer);
      case LogWidth::U32:
        return dispatch_buffer<std::uint32_t>(self, target, *buffer);
      case LogWidth::U64:
        return dispatch_buffer<std::uint64_t>(self, target, *buffer);
      case LogWidth::U128:  // not reached: elem_size 16 is refused above
        return dispatch_buffer<LogU128>(self, target, *buffer);
      case LogWidth::F32:
        return dispatch_buffer<float>(self, target, *buffer);
      case LogWidth::F64:
        return dispatch_buffer<double>(self, target, *buffer);
    }
    return nullptr;
  });
}

// binary64 to binary32, round to nearest even; beyond the binary32 range an infinity. (The
// plain conversion of an out-of-range value is undefined in C++.)
float narrow_to_f32(double value) {
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
  if (std::isfinite(value) && std::fabs(value) >= kOverflow) {
    return value > 0 ? std::numeric_limits<float>::infinity()
                     : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

// The (ty, data, timestamp_ms, queue) arguments of log_f32 and log_bytes: the type, checked to
// be registered, and the timing options; none with a Python exception set.
std::optional<LogTarget> target_of(const std::array<PyObject*, 4>& in) {
  LogTarget target;
  auto ty = to_u32(in[0], "ty");
  if (!ty) return std::nullopt;
  target.ty = *ty;
  if (!convert_target_options(in[2], in[3], target)) return std::nullopt;
  if (!check_registered(target.ty)) return std::nullopt;
  return target;
}

constexpr std::array<const char*, 4> kLogF32Params = {"ty", "values", "timestamp_ms", "queue"};

PyObject* log_f32(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 4> in{};
    if (!match_arguments({"log_f32", kLogF32Params, 2}, args, nargs, kwnames, in)) {
      return nullptr;
    }
    auto parsed = target_of(in);
    if (!parsed) return nullptr;
    LogTarget& target = *parsed;

    // The usual short reading is converted on the stack.
    InlineVector<float, 32> values;
    std::size_t hint = 0;
    const bool ok = for_each_sequence_item(in[1], hint, [&](PyObject* item) {
      const double value = PyFloat_AsDouble(item);
      if (value == -1.0 && PyErr_Occurred()) return false;
      values.push_back(narrow_to_f32(value));
      return true;
    });
    if (!ok) return nullptr;
    const std::optional<std::uint64_t> fixed_size = expected_payload_size(target.ty);
    if (fixed_size && *fixed_size % sizeof(float) != 0) {
      return raise_core_error(CoreError::bad_arg());
    }
    // A Static type's count: zeros added, or the values beyond it left out.
    std::size_t count = values.size();
    if (auto size = payload_fit_size_for(fixed_size, count * sizeof(float))) {
      count = static_cast<std::size_t>(*size / sizeof(float));
      while (values.size() < count) values.push_back(0.0f);
    }
    return dispatch_log(self, target, values.data(), count);
  });
}

constexpr std::array<const char*, 4> kLogBytesParams = {"ty", "data", "timestamp_ms", "queue"};

PyObject* log_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 4> in{};
    if (!match_arguments({"log_bytes", kLogBytesParams, 2}, args, nargs, kwnames, in)) {
      return nullptr;
    }
    auto parsed = target_of(in);
    if (!parsed) return nullptr;
    LogTarget& target = *parsed;
    auto data = bytes_argument(in[1]);
    if (!data) return nullptr;
    std::vector<std::uint8_t> buffer(data->begin(), data->end());
    fit_payload_to_type(target.ty, buffer);
    return dispatch_log(self, target, buffer.data(), buffer.size());
  });
}

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

const PyMethodDef kMethods[] = {
    {"log", as_method(log), kFlags,
     "log($self, ty, data, elem_size, elem_kind, timestamp_ms=None, queue=False)\n--\n\n"},
    {"log_f32", as_method(log_f32), kFlags,
     "log_f32($self, ty, values, timestamp_ms=None, queue=False)\n--\n\n"},
    {"log_bytes", as_method(log_bytes), kFlags,
     "log_bytes($self, ty, data, timestamp_ms=None, queue=False)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> router_log_methods() {
  return kMethods;
}

}  // namespace vrelmox::py
