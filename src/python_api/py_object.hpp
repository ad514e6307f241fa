// The binding layer's basic tools: owned references, the record of which threads hold the
// interpreter lock on the binding's behalf, references released from any thread, and builders
// of result objects (ints, texts, bytes, lists, insertion-ordered dicts).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vrelmox::py {

// One strong reference, released when the holder goes. Only used with the interpreter lock held.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null: an empty holder, with a Python error set).
  static Ref steal(PyObject* object) { return Ref(object); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// How many binding-layer scopes on this thread hold the interpreter lock. The limited API has no
// way to ask CPython whether this thread holds it, so the binding keeps its own record: every
// Python entry point and every callback that takes the lock counts itself here.
int lock_depth();

// Marks a Python entry point (method, function, getter, slot): the interpreter called it, so
// this thread holds the lock. On the outermost entry the references whose release waited for a
// lock holder are released.
class EntryScope {
 public:
  EntryScope();
  ~EntryScope();
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;
};

// Takes the interpreter lock for a callback the core runs, unless a binding scope on this thread
// already holds it; releases it again at the end of the scope.
class LockScope {
 public:
  LockScope();
  ~LockScope();
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;

 private:
  bool took_ = false;
  PyGILState_STATE state_{};
};

// Drops one strong reference from any thread: at once when this thread holds the lock on the
// binding's behalf, otherwise queued and dropped by the next thread that enters the binding.
void release_reference(PyObject* object);

// Result objects. Each returns a new reference, or null with a Python error set.
PyObject* new_int(std::uint64_t value);
PyObject* new_int(std::int64_t value);
inline PyObject* new_int(std::uint32_t value) {
  return new_int(std::uint64_t{value});
}
inline PyObject* new_int(std::uint16_t value) {
  return new_int(std::uint64_t{value});
}
inline PyObject* new_int(std::uint8_t value) {
  return new_int(std::uint64_t{value});
}
PyObject* new_bool(bool value);
PyObject* new_str(std::string_view text);
PyObject* new_bytes(std::span<const std::uint8_t> bytes);
PyObject* new_u32_list(std::span<const std::uint32_t> values);
PyObject* new_str_list(std::span<const std::string> values);

// A list of `count` items made by `make(i)` (a new reference, or null on failure); null with the
// failure's Python error set when any item fails.
template <class Make>
PyObject* new_list(std::size_t count, Make&& make) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* item = make(i);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

// Builds a dict whose keys keep the order in which they are set. The first failure is kept and
// every later step does nothing, so a whole dict is written as a plain sequence of set calls.
class DictBuilder {
 public:
  DictBuilder() : dict_(Ref::steal(PyDict_New())) {}
  // Stores `value` (a new reference, taken over; null marks a failure) under `key`.
  DictBuilder& set(const char* key, PyObject* value);
  // The dict, or null with the first failure's Python error set.
  PyObject* finish() { return dict_.release(); }

 private:
  Ref dict_;
};

}  // namespace vrelmox::py
