#include "python_api/py_callable.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "config/callback_retries.hpp"
#include "config/stderr_lines.hpp"
#include "python_api/py_error.hpp"

namespace vrelmox::py {

namespace {

thread_local CallbackCapture* t_capture = nullptr;

// An exception that is not an Exception (KeyboardInterrupt, SystemExit, the panic exception):
// the host asks to stop, not to retry.
bool is_interrupt(PyObject* exception) {
  return PyErr_GivenExceptionMatches(exception, PyExc_Exception) == 0;
}

// Whether sys.unraisablehook is Python's own, which prints a traceback to standard error.
bool default_unraisable_hook() {
  PyObject* hook = PySys_GetObject("unraisablehook");  // borrowed
  return hook == nullptr || hook == PySys_GetObject("__unraisablehook__");
}

// The name of `object`'s type.
std::string type_name(PyObject* object) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(object)));
  const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return utf8;
}

// The text of `object` for a report (its repr, or its type's name when that fails); no
// exception is left set.
std::string text_of(PyObject* object) {
  if (object == nullptr) return "None";
  Ref text = Ref::steal(PyObject_Repr(object));
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<" + type_name(object) + " object>";
  }
  return utf8;
}

constexpr std::size_t kReportKeyBytes = 200;

// Sends the pending exception to sys.unraisablehook with `context` as the object it was raised
// in. A callable that keeps failing must not flood standard error: while the hook is Python's
// default, the tracebacks of one failure (the same callable, the same exception type) are held
// back for a second after one is printed and counted, as the library's own lines are. A host's
// own hook gets every failure; so does an interrupt.
void report_unraisable(PyObject* context) {
  if (!default_unraisable_hook()) {
    PyErr_WriteUnraisable(context);
    return;
  }
  Ref exception = fetch_exception();
  if (!exception) return;
  if (is_interrupt(exception.get())) {
    restore_exception(std::move(exception));
    PyErr_WriteUnraisable(context);
    return;
  }
  std::string key = "Exception ignored in: " + text_of(context);
  if (key.size() > kReportKeyBytes) key.resize(kReportKeyBytes);  // a repr may be huge
  key += ": " + type_name(exception.get());
  if (!admit_stderr_report(key)) return;  // held back and counted; the exception is dropped
  restore_exception(std::move(exception));
  PyErr_WriteUnraisable(context);
}

// Sends `exception` to sys.unraisablehook (report_unraisable) with `context` as the object it
// was raised in.
void write_unraisable(Ref exception, PyObject* context) {
  if (!exception) return;
  restore_exception(std::move(exception));
  report_unraisable(context);
}

// Hands the pending exception of `callable` to this thread's capture, or to the hook.
void hand_over_pending(PyObject* callable) {
  if (t_capture != nullptr) {
    t_capture->keep_pending(callable);
  } else {
    report_unraisable(callable);
  }
}

}  // namespace

void PyCallable::clear() {
  PyObject* object = object_;
  object_ = nullptr;
  Py_XDECREF(object);
}

bool call_python(PyObject* callable, PyObject* args) {
  if (callable == nullptr) return false;
  Ref keep = Ref::borrow(callable);  // tp_clear may drop the holder's reference meanwhile
  Ref result = Ref::steal(args != nullptr ? PyObject_Call(callable, args, nullptr)
                                          : PyObject_CallNoArgs(callable));
  if (result) return true;
  // Calling again would recurse as deep again: the core does not retry this failure.
  if (PyErr_ExceptionMatches(PyExc_RecursionError)) note_final_callback_failure();
  hand_over_pending(callable);
  return false;
}

void drop_pending_keeping_interrupts(PyObject* callable) {
  Ref exception = fetch_exception();
  if (!exception || !is_interrupt(exception.get())) return;
  restore_exception(std::move(exception));
  hand_over_pending(callable);
}

CallbackCapture::CallbackCapture()
    : outer_(t_capture), outer_retries_stopped_(callback_retries_stopped()) {
  t_capture = this;
}

CallbackCapture::~CallbackCapture() {
  t_capture = outer_;
  set_callback_retries_stopped(outer_retries_stopped_);
  if (interrupt_ && PyErr_Occurred()) {
    // The method is raising an error of its own: the interrupt goes up in its place.
    Ref replaced = fetch_exception();
    PyException_SetContext(exception_.get(), replaced.release());  // steals the reference
    restore_exception(std::move(exception_));
    return;
  }
  if (!flush()) {
    // A method that returns a value cannot raise: the hook reports the interrupt.
    PyErr_WriteUnraisable(nullptr);
  }
}

void CallbackCapture::keep_pending(PyObject* callable) {
  Ref exception = fetch_exception();
  if (!exception) return;
  const bool interrupt = is_interrupt(exception.get());
  if (exception_ && (interrupt_ || !interrupt)) {
    write_unraisable(std::move(exception), callable);
    return;
  }
  // The first exception, or an interrupt that takes the place of an ordinary exception.
  Ref context = std::exchange(context_, Ref::borrow(callable));
  write_unraisable(std::exchange(exception_, std::move(exception)), context.get());
  if (interrupt) {
    interrupt_ = true;
    set_callback_retries_stopped(true);
  }
}

PyObject* CallbackCapture::raise(const CoreError& error) {
  if (interrupt_) {
    context_ = Ref();
    interrupt_ = false;
    restore_exception(std::move(exception_));
    return nullptr;
  }
  Ref raised = Ref::steal(core_error_to_pyerr(error));
  if (!raised) return nullptr;
  if (exception_) {
    // PyException_SetCause steals its argument; the context holds its own reference.
    PyException_SetContext(raised.get(), Ref::borrow(exception_.get()).release());
    PyException_SetCause(raised.get(), exception_.release());
    context_ = Ref();
  }
  restore_exception(std::move(raised));
  return nullptr;
}

bool CallbackCapture::flush() {
  if (!exception_) return true;
  Ref context = std::move(context_);
  if (interrupt_) {
    interrupt_ = false;
    restore_exception(std::move(exception_));
    return false;
  }
  // Keep a pending exception of the caller out of the way of the hook.
  Ref pending = fetch_exception();
  write_unraisable(std::move(exception_), context.get());
  restore_exception(std::move(pending));
  return true;
}

SharedCallable CallableSet::adopt(PyObject* callable) {
  std::erase_if(holders_, [](const std::weak_ptr<PyCallable>& h) { return h.expired(); });
  auto holder = std::make_shared<PyCallable>(callable);
  holders_.push_back(holder);
  return holder;
}

int CallableSet::traverse(visitproc visit, void* arg) const {
  for (const auto& weak : holders_) {
    if (auto holder = weak.lock()) Py_VISIT(holder->get());
  }
  return 0;
}

void CallableSet::clear() {
  for (const auto& weak : holders_) {
    if (auto holder = weak.lock()) holder->clear();
  }
  holders_.clear();
}

}  // namespace vrelmox::py
