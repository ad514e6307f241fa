/*
 * Counts the binding scopes open on each thread and uses that count to decide how a reference is
 * dropped: at once when it is above zero, otherwise through a queue that all threads share behind
 * a mutex. The outermost scope a thread opens empties the queue. The remaining functions wrap C++
 * values in new Python objects for the entry points to return.
 */
#include "python_api/py_object.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace vrelmox::py {

namespace {

thread_local int t_lock_depth = 0;

// References dropped by threads that did not hold the interpreter lock.
struct PendingReleases {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> any{false};
};

PendingReleases& pending() {
  // Never destroyed: a release may come from a thread that outlives static destruction.
  static auto* pool = new PendingReleases();
  return *pool;
}

// Drops the queued references; called with the lock held on the binding's behalf.
void drain_pending() {
  auto& pool = pending();
  if (!pool.any.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(pool.mutex);
    objects.swap(pool.objects);
    pool.any.store(false, std::memory_order_release);
  }
  // Dropping a last reference may run Python code that lets another thread take the interpreter
  // lock. That thread could then wait for the mutex while holding the lock, so the objects are
  // swapped out first and dropped with the mutex free.
  for (PyObject* object : objects) Py_DECREF(object);
}

}  // namespace

int lock_depth() {
  return t_lock_depth;
}

EntryScope::EntryScope() {
  // The count is raised before draining, so a release made by a finaliser takes the direct path
  // instead of the queue.
  if (t_lock_depth++ == 0) drain_pending();
}

EntryScope::~EntryScope() {
  --t_lock_depth;
}

LockScope::LockScope() {
  if (t_lock_depth == 0) {
    state_ = PyGILState_Ensure();
    took_ = true;
    ++t_lock_depth;
    drain_pending();
  } else {
    ++t_lock_depth;
  }
}

LockScope::~LockScope() {
  --t_lock_depth;
  if (took_) PyGILState_Release(state_);
}

void release_reference(PyObject* object) {
  if (object == nullptr) return;
  if (t_lock_depth > 0) {
    Py_DECREF(object);
    return;
  }
  auto& pool = pending();
  std::lock_guard lock(pool.mutex);
  pool.objects.push_back(object);
  pool.any.store(true, std::memory_order_release);
}

PyObject* new_int(std::uint64_t value) {
  return PyLong_FromUnsignedLongLong(value);
}

PyObject* new_int(std::int64_t value) {
  return PyLong_FromLongLong(value);
}

PyObject* new_bool(bool value) {
  return PyBool_FromLong(value ? 1 : 0);
}

PyObject* new_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* new_bytes(std::span<const std::uint8_t> bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* new_u32_list(std::span<const std::uint32_t> values) {
  return new_list(values.size(), [&](std::size_t i) { return new_int(values[i]); });
}

PyObject* new_str_list(std::span<const std::string> values) {
  return new_list(values.size(), [&](std::size_t i) { return new_str(values[i]); });
}

DictBuilder& DictBuilder::set(const char* key, PyObject* value) {
  // Ownership is taken before the failure check, so values passed after a failed step are still
  // released.
  Ref owned = Ref::steal(value);
  if (!dict_) return *this;
  if (!owned || PyDict_SetItemString(dict_.get(), key, owned.get()) < 0) dict_ = Ref();
  return *this;
}

}  // namespace vrelmox::py
