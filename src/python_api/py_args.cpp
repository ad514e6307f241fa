/*
 * Turns the arguments of a Python call into C++ values, or leaves a Python exception set and
 * reports failure. A tp_new call is first flattened by vectorcall_arguments, so that
 * match_arguments can sort every call's arguments into one slot per parameter. The slots hold
 * borrowed references, which the conversions then read one at a time. A failed conversion passes
 * through noted, which names the parameter on the pending exception. Nothing is shared between
 * calls except the interpreter's error state, so an error that is not meant for the caller has to
 * be cleared on the spot.
 */
#include "python_api/py_args.hpp"

#include <cstring>
#include <limits>
#include <string>

#include "python_api/py_error.hpp"
#include "python_api/py_object.hpp"

namespace vrelmox::py {

namespace {

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'": CPython's way of listing missing arguments.
std::string list_names(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += (i + 1 == names.size()) ? " and " : ", ";
    out += std::string("'") + names[i] + "'";
  }
  return out;
}

// Adds the parameter's note to the pending exception; the result ends a failed conversion.
std::nullopt_t noted(const char* parameter) {
  // A null parameter leaves the exception as it is; to_u32_list uses this for its items, so that
  // the note is added once, for the whole list.
  if (parameter != nullptr) add_parameter_note(parameter);
  return std::nullopt;
}

// An int within [min, max] as a signed 64-bit value.
std::optional<std::int64_t> to_ranged(PyObject* object, const char* parameter, std::int64_t min,
                                      std::int64_t max) {
  // PyNumber_Index refuses a float, so 3.0 raises TypeError instead of being truncated.
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return noted(parameter);
  const long long value = PyLong_AsLongLong(index.get());
  // -1 is both a real value and the failure mark, so the error state decides. An int too big for
  // 64 signed bits fails here with Python's own OverflowError; 256 or -1 given to to_u8 gets past
  // this line and fails the range test below.
  if (value == -1 && PyErr_Occurred()) return noted(parameter);
  if (value < min || value > max) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRange);
    return noted(parameter);
  }
  return value;
}

// Names a type inside an error message that is still to be raised, so its own failures are cleared
// and replaced by a generic word. The text is copied because the name object is released on
// return.
std::string type_name(PyObject* object) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (text == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

}  // namespace

// `out` needs at least one slot per name, as slots are written by parameter index without a bound
// check. On failure it may be partly filled.
bool match_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, std::span<PyObject*> out) {
  const std::size_t count = signature.names.size();
  // Null marks a parameter as not given; the repeated and missing tests below both rely on it.
  for (auto& slot : out) slot = nullptr;
  // The name the messages show, made only when one is raised: every call of every method
  // comes through here.
  auto name_of = [&signature] {
    return signature.owner != nullptr ? std::string(signature.owner) + "." + signature.function
                                      : std::string(signature.function);
  };
  const auto positional = static_cast<std::size_t>(nargs);
  if (positional > count) {
    if (count == 0) {
      PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zu given)", name_of().c_str(),
                   positional);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional arguments (%zu given)",
                   name_of().c_str(), count, positional);
    }
    return false;
  }
  for (std::size_t i = 0; i < positional; ++i) out[i] = args[i];

  const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    Py_ssize_t size = 0;
    const char* name = key != nullptr ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
    if (name == nullptr) return false;
    std::size_t index = count;
    for (std::size_t i = 0; i < count; ++i) {
      // Lengths are compared first, so a name that is only a prefix of another does not match, and
      // memcmp stays within both strings.
      if (std::strlen(signature.names[i]) == static_cast<std::size_t>(size) &&
          std::memcmp(signature.names[i], name, static_cast<std::size_t>(size)) == 0) {
        index = i;
        break;
      }
    }
    if (index == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'",
                   name_of().c_str(), name);
      return false;
    }
    // The slot is already filled when a positional argument took it, as in f(1, a=2) where `a` is
    // the first parameter.
    if (out[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", name_of().c_str(),
                   name);
      return false;
    }
    // Keyword values follow the positional ones: with nargs 2, the first keyword's value is
    // args[2].
    out[index] = args[nargs + k];
  }

  std::vector<const char*> missing;
  // An explicit None fills its slot and so counts as given here.
  for (std::size_t i = 0; i < signature.required; ++i) {
    if (out[i] == nullptr) missing.push_back(signature.names[i]);
  }
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required argument%s: %s", name_of().c_str(),
                 missing.size(), missing.size() == 1 ? "" : "s", list_names(missing).c_str());
    return false;
  }
  return true;
}

std::optional<std::uint8_t> to_u8(PyObject* object, const char* parameter) {
  auto value = to_ranged(object, parameter, 0, std::numeric_limits<std::uint8_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

std::optional<std::uint16_t> to_u16(PyObject* object, const char* parameter) {
  auto value = to_ranged(object, parameter, 0, std::numeric_limits<std::uint16_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::uint32_t> to_u32(PyObject* object, const char* parameter) {
  auto value = to_ranged(object, parameter, 0, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::int32_t> to_i32(PyObject* object, const char* parameter) {
  auto value = to_ranged(object, parameter, std::numeric_limits<std::int32_t>::min(),
                         std::numeric_limits<std::int32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

// Does not go through to_ranged, whose signed 64-bit result cannot hold the upper half of u64. The
// failure mark equals 2^64-1, a valid input, so only a pending error makes it a failure.
std::optional<std::uint64_t> to_u64(PyObject* object, const char* parameter) {
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return noted(parameter);
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return noted(parameter);
  }
  return static_cast<std::uint64_t>(value);
}

std::optional<double> to_f64(PyObject* object, const char* parameter) {
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return noted(parameter);
  return value;
}

std::optional<bool> to_bool(PyObject* object, const char* parameter) {
  // True and False are single objects and bool cannot be subclassed, so comparing identity is
  // enough.
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  raise_not_instance(object, "bool");
  return noted(parameter);
}

std::optional<std::string_view> to_str(PyObject* object, const char* parameter) {
  if (!PyUnicode_Check(object)) {
    raise_not_instance(object, "str");
    return noted(parameter);
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  // Fails for a str that has no UTF-8 form, such as one holding a lone surrogate.
  if (text == nullptr) return noted(parameter);
  return std::string_view(text, static_cast<std::size_t>(size));
}

std::optional<std::vector<std::uint32_t>> to_u32_list(PyObject* object, const char* parameter) {
  std::vector<std::uint32_t> values;
  std::size_t hint = 0;
  const bool ok = for_each_sequence_item(object, hint, [&](PyObject* item) {
    // The hint is set before the first visit, so the reservation happens there. It is whatever
    // length the object reports, hence the cap at 4096; a longer list grows as it is read.
    if (values.empty() && hint > 0) values.reserve(std::min<std::size_t>(hint, 4096));
    auto value = to_u32(item, nullptr);
    if (!value) return false;
    values.push_back(*value);
    return true;
  });
  if (!ok) return noted(parameter);
  return values;
}

PyObject* raise_not_instance(PyObject* object, const char* target) {
  // None is handled apart because its type name would read 'NoneType'.
  if (object == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", target);
  } else {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'",
                 type_name(object).c_str(), target);
  }
  return nullptr;
}

std::optional<std::span<const std::uint8_t>> bytes_argument(PyObject* object) {
  if (!PyBytes_Check(object)) {
    raise_not_instance(object, "bytes");
    return std::nullopt;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  // With a size pointer passed, zero bytes inside the data are accepted.
  if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return std::nullopt;
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data),
                                       static_cast<std::size_t>(size));
}

bool check_item_sequence(PyObject* object, std::size_t& size_hint) {
  size_hint = 0;
  // A str passes Python's sequence test and would be read character by character, so it has to be
  // refused first.
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "a str is not accepted as a sequence of items");
    return false;
  }
  if (!PySequence_Check(object)) {
    raise_not_instance(object, "Sequence");
    return false;
  }
  // The length only sizes the result; an object without one is still iterated.
  const Py_ssize_t length = PySequence_Size(object);
  if (length < 0) {
    // Without this, the error would still be pending when for_each_sequence_item checks for one
    // after iterating, and a complete pass would count as failed.
    PyErr_Clear();
  } else {
    size_hint = static_cast<std::size_t>(length);
  }
  return true;
}

// `out` must start empty, since values are appended. For (1, b=2) it ends with values {1, 2},
// nargs 1 and kwnames ('b',). The values stay valid only while the tuple and dict hold them.
bool vectorcall_arguments(PyObject* args, PyObject* kwargs, VectorcallArguments& out) {
  out.nargs = PyTuple_Size(args);
  for (Py_ssize_t i = 0; i < out.nargs; ++i) out.values.push_back(PyTuple_GetItem(args, i));
  // kwnames stays null here, which match_arguments reads as no keywords.
  if (kwargs == nullptr || PyDict_Size(kwargs) == 0) return true;
  out.kwnames = Ref::steal(PyTuple_New(PyDict_Size(kwargs)));
  if (!out.kwnames) return false;
  Py_ssize_t position = 0;
  Py_ssize_t k = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(kwargs, &position, &key, &value)) {
    // PyDict_Next lends the key while PyTuple_SetItem takes over a reference, so one is added. Key
    // and value are stored in the same step, which keeps names and values in matching order.
    Py_INCREF(key);
    PyTuple_SetItem(out.kwnames.get(), k++, key);
    out.values.push_back(value);
  }
  return true;
}

bool MemoryLimitArguments::convert(std::span<PyObject* const, 4> in) {
  static constexpr const char* kNames[] = {"max_queue_budget", "max_recent_rx_ids",
                                           "starting_queue_size"};
  // Runs parallel to kNames and to the first three slots of `in`; the three orders must change
  // together.
  std::optional<std::uint64_t>* sizes[] = {&max_queue_budget, &max_recent_rx_ids,
                                           &starting_queue_size};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!given(in[i])) continue;
    auto value = to_u64(in[i], kNames[i]);
    if (!value) return false;
    *sizes[i] = *value;
  }
  if (given(in[3])) {
    auto step = to_f64(in[3], "queue_grow_step");
    if (!step) return false;
    queue_grow_step = *step;
  }
  return true;
}

std::optional<MemoryConfig> MemoryLimitArguments::checked() const {
  MemoryConfig memory;
  if (max_queue_budget) memory.max_queue_budget = *max_queue_budget;
  if (max_recent_rx_ids) memory.max_recent_rx_ids = *max_recent_rx_ids;
  if (starting_queue_size) memory.starting_queue_size = *starting_queue_size;
  if (queue_grow_step) memory.queue_grow_step = *queue_grow_step;
  // The rule is tested on the merged set, so a given limit is judged together with the defaults of
  // those left out.
  if (auto broken = memory.broken_rule()) {
    raise_value_error((std::string(kBadMemoryLimits) + ": " + *broken).c_str());
    return std::nullopt;
  }
  return memory;
}

}  // namespace vrelmox::py
