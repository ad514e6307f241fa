// Argument matching and conversion for every method and module function. Parameters are
// positional-or-keyword under the names of the callable's text signature; conversions raise
// the exception of the failing conversion with the note "while processing '<name>'".
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "python_api/py_object.hpp"
#include "queue/memory_config.hpp"

namespace vrelmox::py {

// A callable's parameters: the names in signature order; the first `required` have no default.
struct Signature {
  const char* function;  // as shown in messages, "make_packet" or "add_side_packed"
  std::span<const char* const> names;
  std::size_t required;
  const char* owner = nullptr;  // the class messages name before the function ("Relay"), if any
};

// Matches vectorcall arguments (positional `args[0..nargs)`, then the values of `kwnames`) to
// the signature. out[i] is the borrowed argument of parameter i, or null when it was not given.
// Returns false with TypeError set for too many, unknown, repeated or missing arguments.
bool match_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, std::span<PyObject*> out);

// The vectorcall form of a tp_new call's tuple and dict: the positional values, then the keyword
// values (borrowed from the call's tuple and dict), with the keyword names as a tuple (empty when
// there are none).
struct VectorcallArguments {
  std::vector<PyObject*> values;
  Py_ssize_t nargs = 0;
  Ref kwnames;
};

// Fills `out` from a tp_new call's arguments; false with a Python error set.
bool vectorcall_arguments(PyObject* args, PyObject* kwargs, VectorcallArguments& out);

// True when an optional parameter carries a value (given and not None).
inline bool given(PyObject* argument) {
  return argument != nullptr && argument != Py_None;
}

// Conversions. Each returns the value, or nothing with a Python exception set; a non-null
// `parameter` adds the note naming it. The integer conversions accept int and objects with
// __index__; a value outside the width raises OverflowError "out of range integral type
// conversion attempted" (u64: Python's own OverflowError).
std::optional<std::uint8_t> to_u8(PyObject* object, const char* parameter);
std::optional<std::uint16_t> to_u16(PyObject* object, const char* parameter);
std::optional<std::uint32_t> to_u32(PyObject* object, const char* parameter);
std::optional<std::int32_t> to_i32(PyObject* object, const char* parameter);
std::optional<std::uint64_t> to_u64(PyObject* object, const char* parameter);
// Any object Python turns into a float.
std::optional<double> to_f64(PyObject* object, const char* parameter);
// True or False only; other objects (ints too) raise TypeError.
std::optional<bool> to_bool(PyObject* object, const char* parameter);
// A str (or subclass) as UTF-8; the view lives as long as the object.
std::optional<std::string_view> to_str(PyObject* object, const char* parameter);
// A sequence of ints, each within u32; a str is refused.
std::optional<std::vector<std::uint32_t>> to_u32_list(PyObject* object, const char* parameter);

// Converts one optional argument with `to` (one of the conversions above) into `out` when it
// was given; `out` keeps its default otherwise. False with the conversion's error set.
template <class T, class Convert>
bool convert(PyObject* argument, const char* name, T& out, Convert to) {
  if (argument == nullptr) return true;
  auto value = to(argument, name);
  if (!value) return false;
  out = *value;
  return true;
}

// The four memory limits a node's constructor takes, each absent when it was not given or None.
struct MemoryLimitArguments {
  std::optional<std::uint64_t> max_queue_budget;
  std::optional<std::uint64_t> max_recent_rx_ids;
  std::optional<std::uint64_t> starting_queue_size;
  std::optional<double> queue_grow_step;

  bool any() const {
    return max_queue_budget || max_recent_rx_ids || starting_queue_size || queue_grow_step;
  }
  // Converts max_queue_budget, max_recent_rx_ids, starting_queue_size (u64) and
  // queue_grow_step (float), in that order; false with the first conversion's error set.
  bool convert(std::span<PyObject* const, 4> in);
  // The limits, the defaults where none was given; none with ValueError "bad memory limits: "
  // and the broken part of the rule set when they break the validity rule.
  std::optional<MemoryConfig> checked() const;
};

// Raises TypeError "'<type>' object is not an instance of '<target>'" ("'None' is not an
// instance of '<target>'" for None); returns null.
PyObject* raise_not_instance(PyObject* object, const char* target);

// Requires a bytes object (or subclass); TypeError without a note otherwise. The span lives as
// long as the object.
std::optional<std::span<const std::uint8_t>> bytes_argument(PyObject* object);

// Visits each item of a sequence argument in iteration order. A str is refused (TypeError for a
// str given as a sequence), as is anything that fails Python's sequence test (TypeError "... is
// not an instance of 'Sequence'"). `visit(item)` returns false with an exception set to stop.
// `size_hint` receives len(object) when it is known (0 otherwise).
template <class Visit>
bool for_each_sequence_item(PyObject* object, std::size_t& size_hint, Visit&& visit);

// Details of for_each_sequence_item.
bool check_item_sequence(PyObject* object, std::size_t& size_hint);

template <class Visit>
bool for_each_sequence_item(PyObject* object, std::size_t& size_hint, Visit&& visit) {
  if (!check_item_sequence(object, size_hint)) return false;
  if (PyList_CheckExact(object)) {
    // A list is read by index, without an iterator object. As its iterator does, each step reads
    // the length again and holds the item: a visit may run code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_Size(object); ++i) {
      const Ref item = Ref::borrow(PyList_GetItem(object, i));
      if (!visit(item.get())) return false;
    }
    return true;
  }
  PyObject* iterator = PyObject_GetIter(object);
  if (iterator == nullptr) return false;
  bool ok = true;
  while (PyObject* item = PyIter_Next(iterator)) {
    ok = visit(item);
    Py_DECREF(item);
    if (!ok) break;
  }
  Py_DECREF(iterator);
  return ok && !PyErr_Occurred();
}

}  // namespace vrelmox::py
