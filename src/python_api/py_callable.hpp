// Python callables held by the core (transmit callbacks, handlers, clocks): a holder that may be
// dropped on any thread, the call that takes a raised exception off the thread at once, the
// capture that lets the driving Python method raise it, and the bookkeeping that lets a Python
// object show the cyclic garbage collector the references its core holds.
#pragma once

#include <Python.h>

#include <memory>
#include <vector>

#include "config/error.hpp"
#include "python_api/py_object.hpp"

namespace vrelmox::py {

// One strong reference to a Python object, owned by a core callback. Created with the
// interpreter lock held; may be destroyed on any thread (release_reference).
class PyCallable {
 public:
  explicit PyCallable(PyObject* object) : object_(object) { Py_XINCREF(object); }
  ~PyCallable() { release_reference(object_); }
  PyCallable(const PyCallable&) = delete;
  PyCallable& operator=(const PyCallable&) = delete;

  // The object (borrowed), or null after clear(). Lock held.
  PyObject* get() const { return object_; }
  // Drops the reference now; for the garbage collector's tp_clear. Lock held.
  void clear();

 private:
  PyObject* object_;
};

using SharedCallable = std::shared_ptr<PyCallable>;

// Calls `callable(*args)` (args a tuple, or null for no arguments) with the lock held on the
// binding's behalf (a LockScope or an entry point). Returns true when the call returned; its
// result is ignored. When it raised, the exception is taken off the thread at once: the
// innermost CallbackCapture of this thread keeps it, and with none active it goes to
// sys.unraisablehook. A cleared holder (null callable) fails without an exception.
bool call_python(PyObject* callable, PyObject* args);

// For callables whose failures are not reported (the clock): takes the pending exception off
// the thread. An interrupt (see CallbackCapture) is handled as call_python handles a raised
// exception; anything else is discarded.
void drop_pending_keeping_interrupts(PyObject* callable);

// The scope of a Python method that drives the core: exceptions of the callables the core calls
// meanwhile on this thread are collected here instead of being left set on the thread. The first
// is kept for the method to raise; later ones go to sys.unraisablehook as they come.
//
// An interrupt (an exception that is not an Exception: KeyboardInterrupt, SystemExit) is kept
// in preference to an ordinary exception, stops the core's retries of host callbacks on this
// thread for the rest of the scope, and is raised by the method as it is, whether or not the
// core call failed.
class CallbackCapture {
 public:
  CallbackCapture();
  // What is still kept goes to sys.unraisablehook; a kept interrupt replaces the exception the
  // method is raising instead, when it is raising one.
  ~CallbackCapture();
  CallbackCapture(const CallbackCapture&) = delete;
  CallbackCapture& operator=(const CallbackCapture&) = delete;

  bool has_exception() const { return static_cast<bool>(exception_); }
  // Ends a failed core call: sets RuntimeError "Telemetry error: ..." for `error`, chained to
  // the kept callable exception as its cause (`raise RuntimeError(...) from exc`), or the kept
  // interrupt itself; returns null.
  PyObject* raise(const CoreError& error);
  // Ends a successful core call: a kept exception goes to sys.unraisablehook, and true is
  // returned; a kept interrupt is set as the pending exception, and false tells the method to
  // return null.
  [[nodiscard]] bool flush();

  // For call_python: keeps the pending exception of `callable` (the lock is held).
  void keep_pending(PyObject* callable);

 private:
  Ref exception_;
  Ref context_;
  bool interrupt_ = false;  // exception_ is an interrupt
  CallbackCapture* outer_;
  bool outer_retries_stopped_;
};

// The callables a Python object has handed to its core, so that the object's tp_traverse can
// visit the references the core holds and tp_clear can drop them. Only sound while the Python
// object is the sole owner of the core that holds them. Every member runs with the lock held.
class CallableSet {
 public:
  // A new holder of `callable`, remembered for traverse and clear.
  SharedCallable adopt(PyObject* callable);
  int traverse(visitproc visit, void* arg) const;
  void clear();

 private:
  std::vector<std::weak_ptr<PyCallable>> holders_;
};

}  // namespace vrelmox::py
