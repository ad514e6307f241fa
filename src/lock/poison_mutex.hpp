// A mutex that is poisoned when a thread unwinds (throws) while holding it. Every later lock of
// a poisoned mutex is a fatal programming error: it throws Panic with the mutex's message
// ("schema registry poisoned", "RouterMutex poisoned", ...).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

#include "config/error.hpp"

namespace vrelmox {

class PoisonMutex {
 public:
  explicit PoisonMutex(const char* poisoned_message) : message_(poisoned_message) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Takes the mutex; throws Panic when it is (or becomes, while waiting) poisoned. Small enough
  // to be inlined at every lock: the throw is out of line.
  [[gnu::always_inline]] void lock() {
    mutex_.lock();
    if (poisoned_.load(std::memory_order_relaxed)) [[unlikely]]
      unlock_and_throw();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    if (poisoned_.load(std::memory_order_relaxed)) [[unlikely]]
      unlock_and_throw();
    return true;
  }
  void unlock() { mutex_.unlock(); }

  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
  void poison() { poisoned_.store(true, std::memory_order_relaxed); }
  const char* message() const { return message_; }

 private:
  // A poisoned mutex taken: released again, and Panic thrown.
  [[gnu::cold, gnu::noinline]] void unlock_and_throw() {
    mutex_.unlock();
    throw Panic(message_);
  }

  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  const char* message_;
};

// Scoped holder of a PoisonMutex: when the scope is left by an exception, the mutex is poisoned
// before it is released.
class PoisonGuard {
 public:
  explicit PoisonGuard(PoisonMutex& mutex) : mutex_(&mutex), exceptions_(std::uncaught_exceptions()) {
    mutex_->lock();
  }
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  ~PoisonGuard() {
    if (!mutex_) return;
    if (std::uncaught_exceptions() > exceptions_) mutex_->poison();
    mutex_->unlock();
  }
  // Releases the mutex before the end of the scope (decide under the lock, act after it).
  void unlock() {
    if (!mutex_) return;
    if (std::uncaught_exceptions() > exceptions_) mutex_->poison();
    mutex_->unlock();
    mutex_ = nullptr;
  }

 private:
  PoisonMutex* mutex_;
  int exceptions_;
};

}  // namespace vrelmox
