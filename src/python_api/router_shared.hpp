// SharedRouter: the host-side lock around one core Router, shared by every Python Router object
// made over that router (and by the singleton slot).
//
// The lock is held for the whole core operation of a Python method, Python callbacks included.
// So that neither a callback nor a second thread can hang on it:
// - it is re-entrant for the thread that holds it: a callback calling back into the same router
//   proceeds (the core's busy flags then queue the work it cannot do at once);
// - a thread that has to wait gives up the interpreter lock while it waits, so the holder's
//   Python callbacks can run meanwhile;
// - a wait that would close a cycle (this thread holds a router that the holder of the wanted
//   router is itself waiting for, as when two threads drive two routers whose callbacks call into
//   each other) is refused instead of entered.
// A fault (Panic) that leaves a method while the lock is held poisons it for good.
#pragma once

#include <Python.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "router/router.hpp"

namespace vrelmox::py {

class SharedRouter {
 public:
  explicit SharedRouter(std::shared_ptr<Router> router) : router_(std::move(router)) {}
  SharedRouter(const SharedRouter&) = delete;
  SharedRouter& operator=(const SharedRouter&) = delete;

  enum class Acquired { Ok, Poisoned, WouldDeadlock };

  // Takes the lock for this thread (once more when it already holds it). Called with the
  // interpreter lock held; releases it only while waiting. Poisoned and WouldDeadlock leave the
  // lock as it was.
  Acquired lock();
  // Gives back one level of the lock; `fault` poisons it first.
  void unlock(bool fault);

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // The core router; only while the lock is held.
  Router& router() const { return *router_; }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  unsigned depth_ = 0;  // touched only by the owner
  std::atomic<bool> poisoned_{false};
  std::shared_ptr<Router> router_;
};

using SharedRouterRef = std::shared_ptr<SharedRouter>;

// One level of a SharedRouter lock held for a scope; a scope left by an exception poisons it.
class SharedRouterGuard {
 public:
  explicit SharedRouterGuard(SharedRouter& shared)
      : shared_(&shared), result_(shared.lock()), exceptions_(std::uncaught_exceptions()) {
    if (result_ != SharedRouter::Acquired::Ok) shared_ = nullptr;
  }
  SharedRouterGuard(const SharedRouterGuard&) = delete;
  SharedRouterGuard& operator=(const SharedRouterGuard&) = delete;
  ~SharedRouterGuard() {
    if (shared_) shared_->unlock(std::uncaught_exceptions() > exceptions_);
  }

  SharedRouter::Acquired result() const { return result_; }
  explicit operator bool() const { return shared_ != nullptr; }

 private:
  SharedRouter* shared_;
  SharedRouter::Acquired result_;
  int exceptions_;
};

}  // namespace vrelmox::py
