#include "python_api/node_object.hpp"

#include "config/callback_retries.hpp"

namespace vrelmox::py {

bool enter_node(const NodeLockGuard& guard, Borrow borrow, unsigned& shared_borrows,
                bool& exclusive_borrow, const NodeTexts& texts) {
  switch (guard.result()) {
    case NodeLock::Acquired::Ok:
      break;
    case NodeLock::Acquired::Poisoned:
      PyErr_SetString(PyExc_RuntimeError, texts.poisoned);
      return false;
    case NodeLock::Acquired::WouldDeadlock:
      // Inside a callback of another node, that node keeps the work the callback was given
      // for a later pass instead of counting it refused.
      note_busy_refusal();
      PyErr_SetString(PyExc_RuntimeError, texts.busy);
      return false;
  }
  if (borrow == Borrow::Exclusive) {
    if (exclusive_borrow || shared_borrows > 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return false;
    }
    exclusive_borrow = true;
  } else {
    if (exclusive_borrow) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return false;
    }
    ++shared_borrows;
  }
  return true;
}

PyObject* finish_call(CallbackCapture& capture, const Status& status) {
  if (!status) return capture.raise(status.error());
  if (!capture.flush()) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace vrelmox::py
