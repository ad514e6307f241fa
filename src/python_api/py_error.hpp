// How failures reach Python: core errors as RuntimeError "Telemetry error: <debug text>", fatal
// errors (Panic) as the binding's panic exception, and the guard every entry point runs inside.
#pragma once

#include <Python.h>

#include <exception>
#include <new>

#include "config/error.hpp"
#include "node/host_call.hpp"
#include "python_api/py_object.hpp"

namespace vrelmox::py {

// A new RuntimeError object for `error`: "Telemetry error: " followed by its debug text.
PyObject* core_error_to_pyerr(const CoreError& error);

// Sets the RuntimeError of `error` as the current exception; returns null for the caller.
PyObject* raise_core_error(const CoreError& error);

// The binding's panic exception class: derived from BaseException, not Exception, so that an
// `except Exception` in the host does not swallow a broken invariant. Created on first use.
PyObject* panic_exception_type();

// Sets the panic exception with `message`; returns null.
PyObject* raise_panic(const char* message);

// Sets ValueError with one of the binding's own argument-check texts; returns null.
PyObject* raise_value_error(const char* message);

// Adds the note "while processing '<parameter>'" to the pending exception (when it has
// add_note); the pending exception stays set.
void add_parameter_note(const char* parameter);

// Takes the pending exception off the thread, normalised; null when none is set.
Ref fetch_exception();
// Sets `exception` (an exception instance) as the pending exception again.
void restore_exception(Ref exception);

// Runs one Python entry point: records that this thread holds the interpreter lock, and turns
// what escapes the body into Python exceptions (Panic and other C++ exceptions into the panic
// exception, allocation failure into MemoryError). `failed` is the entry's error return value.
template <class R, class F>
R guarded(R failed, F&& body) noexcept {
  EntryScope scope;
  const HostCallScope call;
  try {
    return body();
  } catch (const Panic& panic) {
    raise_panic(panic.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    raise_panic(error.what());
  } catch (...) {
    raise_panic("unknown C++ exception");
  }
  return failed;
}

template <class F>
PyObject* guarded(F&& body) noexcept {
  return guarded<PyObject*>(nullptr, static_cast<F&&>(body));
}

}  // namespace vrelmox::py
