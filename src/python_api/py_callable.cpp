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

// The key of a report: `text` with its line breaks spelled out (a count line is one line),
// within kReportKeyBytes (a repr may be huge), never ending inside a UTF-8 sequence.
std::string report_key_text(std::string_view text) {
  std::string key;
  std::size_t taken = 0;
  for (; taken < text.size(); ++taken) {
    const char c = text[taken];
    const std::string_view piece = c == '\n' ? "\\n" : c == '\r' ? "\\r" : text.substr(taken, 1);
    if (key.size() + piece.size() > kReportKeyBytes) break;
    key.append(piece);
  }
  // Cut before a byte that continues a sequence: the sequence's first bytes go too.
  const auto continues = [](char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
  };
  if (taken < text.size() && continues(text[taken])) {
    while (!key.empty() && continues(key.back())) key.pop_back();
    if (!key.empty()) key.pop_back();
  }
  return key;
}

// The traceback of `exception` as Python's traceback module formats it; its type's name alone
// when that fails. No exception is left set.
std::string formatted_exception(PyObject* exception) {
  Ref module = Ref::steal(PyImport_ImportModule("traceback"));
  Ref lines = module ? Ref::steal(PyObject_CallMethod(module.get(), "format_exception", "O",
                                                      exception))
                     : Ref();
  Ref empty = lines ? Ref::steal(PyUnicode_FromString("")) : Ref();
  Ref joined = empty ? Ref::steal(PyUnicode_Join(empty.get(), lines.get())) : Ref();
  Py_ssize_t size = 0;
  const char* utf8 = joined ? PyUnicode_AsUTF8AndSize(joined.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return type_name(exception) + "\n";
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

// What Python's default hook prints for `exception` raised in `context` (none: no such line),
// cut to one write's bound (cut_stderr_write), written to sys.stderr as the hook writes.
void write_default_report(PyObject* exception, PyObject* context) {
  std::string text;
  if (context != nullptr && context != Py_None) {
    text = "Exception ignored in: " + text_of(context) + "\n";
  }
  text += formatted_exception(exception);
  const std::string cut = cut_stderr_write(text);
  PyObject* stream = PySys_GetObject("stderr");  // borrowed
  if (stream == nullptr || stream == Py_None) return;
  Ref written = Ref::steal(PyUnicode_DecodeUTF8(cut.data(), static_cast<Py_ssize_t>(cut.size()),
                                                "replace"));
  Ref result = written ? Ref::steal(PyObject_CallMethod(stream, "write", "O", written.get()))
                       : Ref();
  Ref flushed = result ? Ref::steal(PyObject_CallMethod(stream, "flush", nullptr)) : Ref();
  if (!flushed) PyErr_Clear();  // a stream that refuses the report loses it, as the hook's would
}

// Hands the pending exception to sys.unraisablehook with `context` as the object it was raised
// in. Python's own hook prints a traceback of any length: while it is the hook, the library
// writes that report itself, cut to the bound of one write on standard error.
void write_unraisable_now(PyObject* context) {
  if (!default_unraisable_hook()) {
    PyErr_WriteUnraisable(context);
    return;
  }
  Ref exception = fetch_exception();
  if (exception) write_default_report(exception.get(), context);
}

// Sends the pending exception to sys.unraisablehook with `context` as the object it was raised
// in. A callable that keeps failing must not flood standard error: while the hook is Python's
// default, the tracebacks of one failure (the same callable, the same exception type) are held
// back for a second after one is printed and counted, as the library's own lines are, and each
// is cut to one write's bound. A host's own hook gets every failure; so does an interrupt.
void report_unraisable(PyObject* context) {
  if (!default_unraisable_hook()) {
    PyErr_WriteUnraisable(context);
    return;
  }
  Ref exception = fetch_exception();
  if (!exception) return;
  if (is_interrupt(exception.get())) {
    write_default_report(exception.get(), context);
    return;
  }
  std::string key = "Exception ignored in: " + report_key_text(text_of(context));
  key += ": " + type_name(exception.get());
  if (!admit_stderr_report(key)) return;  // held back and counted; the exception is dropped
  write_default_report(exception.get(), context);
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
    write_unraisable_now(nullptr);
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
