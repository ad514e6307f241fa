/*
 * Moves errors between C++ and the interpreter's per-thread pending exception. The raise functions
 * set one and return null, which an entry point passes straight on to Python. fetch_exception and
 * restore_exception take the exception off the thread as one owned object and put it back, so that
 * Python can be called in between, as add_parameter_note does.
 */
#include "python_api/py_error.hpp"

#include <string>

namespace vrelmox::py {

PyObject* core_error_to_pyerr(const CoreError& error) {
  // The message is complete before the exception object is made.
  const std::string message = "Telemetry error: " + error.debug_text();
  Ref text = Ref::steal(new_str(message));
  // Text that is not valid UTF-8 ends here: the decoding error is then the pending exception and
  // takes the place of the RuntimeError.
  if (!text) return nullptr;
  return PyObject_CallFunctionObjArgs(PyExc_RuntimeError, text.get(), nullptr);
}

PyObject* raise_core_error(const CoreError& error) {
  Ref exception = Ref::steal(core_error_to_pyerr(error));
  if (exception) restore_exception(std::move(exception));
  return nullptr;
}

PyObject* panic_exception_type() {
  // Process-wide like the classes; kept for the life of the process.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "vrelmox.PanicException",
      "A fatal error inside vrelmox (a broken invariant, such as a poisoned lock).",
      PyExc_BaseException, nullptr);
  return type;
}

PyObject* raise_panic(const char* message) {
  PyObject* type = panic_exception_type();
  if (type == nullptr) return nullptr;  // the creation's own error stays set
  PyErr_SetString(type, message);
  return nullptr;
}

PyObject* raise_value_error(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  return nullptr;
}

Ref fetch_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return Ref();
  // A fetched value may be null or a bare argument instead of an instance; after this it is the
  // exception object, which alone is returned, so the traceback is attached to it.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return Ref::steal(value);
}

void restore_exception(Ref exception) {
  PyObject* value = exception.release();
  if (value == nullptr) return;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  // PyErr_Restore steals all three references, hence the extra one taken on the type;
  // PyException_GetTraceback already returns a new one, or null.
  PyErr_Restore(type, value, PyException_GetTraceback(value));
}

void add_parameter_note(const char* parameter) {
  Ref exception = fetch_exception();
  if (!exception) return;
  if (PyObject_HasAttrString(exception.get(), "add_note")) {
    const std::string note = std::string("while processing '") + parameter + "'";
    Ref result = Ref::steal(PyObject_CallMethod(exception.get(), "add_note", "s", note.c_str()));
    if (!result) PyErr_Clear();  // a failing add_note leaves the original exception as it was
  }
  restore_exception(std::move(exception));
}

}  // namespace vrelmox::py
