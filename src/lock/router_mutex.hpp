// The lock of every node mutex (a Router's sender id, state and time sync state; a Relay's
// state). A fault thrown while a guard is held poisons the mutex, and every later lock of it is a
// fatal programming error: it throws Panic("RouterMutex poisoned").
#pragma once

#include <exception>
#include <utility>

#include "lock/poison_mutex.hpp"

namespace vrelmox {

inline constexpr const char* kRouterMutexPoisoned = "RouterMutex poisoned";

template <class T>
class RouterMutex;

// Access to the value of a locked RouterMutex. Movable, so lock() can hand it out; unlock() ends
// the access early (decide under the lock, act after it).
template <class T>
class RouterGuard {
 public:
  RouterGuard(RouterGuard&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)),
        value_(std::exchange(other.value_, nullptr)),
        exceptions_(other.exceptions_),
        completes_(other.completes_) {}
  RouterGuard(const RouterGuard&) = delete;
  RouterGuard& operator=(const RouterGuard&) = delete;
  RouterGuard& operator=(RouterGuard&&) = delete;
  // Leaving the scope with the lock still held: the mutex is poisoned first when the thread is
  // unwinding from a fault that began after the lock was taken (a guard taken for completion
  // leaves that to complete_with).
  [[gnu::always_inline]] ~RouterGuard() {
    if (mutex_ && !completes_ && std::uncaught_exceptions() > exceptions_) mutex_->poison();
    unlock();
  }

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  bool owns_lock() const { return mutex_ != nullptr; }

  // Releases the mutex: the section under it ended normally (a section a fault leaves is ended
  // by the destructor), so the exception state is not looked up.
  void unlock() {
    if (!mutex_) return;
    mutex_->unlock();
    mutex_ = nullptr;
    value_ = nullptr;
  }

  // f(value) as the last use of the guard: the section completes when f returns, and the guard
  // then ends it without looking up the exception state. A fault f throws poisons the mutex
  // before it leaves.
  template <class F>
  decltype(auto) complete_with(F&& f) {
    completes_ = true;
    try {
      return std::forward<F>(f)(*value_);
    } catch (...) {
      mutex_->poison();
      throw;
    }
  }

 private:
  friend class RouterMutex<T>;
  RouterGuard(PoisonMutex& mutex, T& value)
      : mutex_(&mutex), value_(&value), exceptions_(std::uncaught_exceptions()) {}
  // A guard taken for completion (RouterMutex::lock_for_completion): the exception state is
  // never looked up.
  struct ForCompletion {};
  RouterGuard(PoisonMutex& mutex, T& value, ForCompletion)
      : mutex_(&mutex), value_(&value), exceptions_(0), completes_(true) {}

  PoisonMutex* mutex_;
  T* value_;
  int exceptions_;
  bool completes_ = false;  // the section ends when complete_with's function returns
};

// A value behind a poisoning mutex. The value is reached only through lock().
template <class T>
class RouterMutex {
 public:
  template <class... Args>
  explicit RouterMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RouterMutex(const RouterMutex&) = delete;
  RouterMutex& operator=(const RouterMutex&) = delete;

  // Waits for the mutex; throws Panic("RouterMutex poisoned") when it is poisoned.
  RouterGuard<T> lock() {
    mutex_.lock();
    return RouterGuard<T>(mutex_, value_);
  }

  // A guard for a section that ends with complete_with() or unlock(); taking it does not look
  // up the thread's exception state. What runs under it before either only reads the value: a
  // fault thrown there leaves nothing half-changed, and the mutex is released unpoisoned.
  RouterGuard<T> lock_for_completion() {
    mutex_.lock();
    return RouterGuard<T>(mutex_, value_, typename RouterGuard<T>::ForCompletion{});
  }

  // f(value) as one lock section that ends when f returns (RouterGuard::complete_with).
  template <class F>
  decltype(auto) with_lock(F&& f) {
    return lock_for_completion().complete_with(std::forward<F>(f));
  }

  bool poisoned() const { return mutex_.poisoned(); }

 private:
  PoisonMutex mutex_{kRouterMutexPoisoned};
  T value_;
};

}  // namespace vrelmox
