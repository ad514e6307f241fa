#include "python_api/py_callable.hpp"

#include <algorithm>

#include "python_api/py_error.hpp"

namespace vrelmox::py {

namespace {

thread_local CallbackCapture* t_capture = nullptr;

// Sends `exception` to sys.unraisablehook with `context` as the object it was raised in.
void write_unraisable(Ref exception, PyObject* context) {
  if (!exception) return;
  restore_exception(std::move(exception));
  PyErr_WriteUnraisable(context);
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
  if (t_capture != nullptr) {
    t_capture->keep_pending(callable);
  } else {
    PyErr_WriteUnraisable(callable);
  }
  return false;
}

CallbackCapture::CallbackCapture() : outer_(t_capture) {
  t_capture = this;
}

CallbackCapture::~CallbackCapture() {
  t_capture = outer_;
  flush();
}

void CallbackCapture::keep_pending(PyObject* callable) {
  Ref exception = fetch_exception();
  if (!exception) return;
  if (exception_) {
    write_unraisable(std::move(exception), callable);
    return;
  }
  exception_ = std::move(exception);
  context_ = Ref::borrow(callable);
}

PyObject* CallbackCapture::raise(const CoreError& error) {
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

void CallbackCapture::flush() {
  if (!exception_) return;
  // Keep a pending exception of the caller out of the way of the hook.
  Ref pending = fetch_exception();
  Ref context = std::move(context_);
  write_unraisable(std::move(exception_), context.get());
  restore_exception(std::move(pending));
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
