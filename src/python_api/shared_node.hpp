// SharedNode: the host-side lock around one core node (a Router or a Relay), shared by every
// Python object made over that node (and, for a Router, by the singleton slot).
//
// The lock is held for the whole core operation of a Python method, Python callbacks included.
// So that neither a callback nor a second thread can hang on it:
// - it is re-entrant for the thread that holds it: a callback calling back into the same node
//   proceeds (the core's busy flags then queue the work it cannot do at once);
// - a thread that has to wait gives up the interpreter lock while it waits, so the holder's
//   Python callbacks can run meanwhile;
// - a wait that would close a cycle (this thread holds a node that the holder of the wanted node
//   is itself waiting for, as when two threads drive two nodes whose callbacks call into each
//   other) is refused instead of entered. Routers and Relays are one wait graph.
// A fault (Panic) that leaves a method while the lock is held poisons it for good.
#pragma once

#include <Python.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace vrelmox::py {

// The lock of a SharedNode, whatever node it guards.
class NodeLock {
 public:
  NodeLock() = default;
  NodeLock(const NodeLock&) = delete;
  NodeLock& operator=(const NodeLock&) = delete;

  enum class Acquired { Ok, Poisoned, WouldDeadlock };

  // Takes the lock for this thread (once more when it already holds it). Called with the
  // interpreter lock held; releases it only while waiting. Poisoned and WouldDeadlock leave the
  // lock as it was.
  Acquired lock();
  // Gives back one level of the lock; `fault` poisons it first.
  void unlock(bool fault);

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  unsigned depth_ = 0;  // touched only by the owner
  std::atomic<bool> poisoned_{false};
};

// A core node behind its lock.
template <class Node>
class SharedNode : public NodeLock {
 public:
  explicit SharedNode(std::shared_ptr<Node> node) : node_(std::move(node)) {}

  // The core node; only while the lock is held.
  Node& node() const { return *node_; }

 private:
  std::shared_ptr<Node> node_;
};

// One level of a node's lock held for a scope; a scope left by an exception poisons it.
class NodeLockGuard {
 public:
  explicit NodeLockGuard(NodeLock& lock)
      : lock_(&lock), result_(lock.lock()), exceptions_(std::uncaught_exceptions()) {
    if (result_ != NodeLock::Acquired::Ok) lock_ = nullptr;
  }
  NodeLockGuard(const NodeLockGuard&) = delete;
  NodeLockGuard& operator=(const NodeLockGuard&) = delete;
  ~NodeLockGuard() {
    if (lock_) lock_->unlock(std::uncaught_exceptions() > exceptions_);
  }

  NodeLock::Acquired result() const { return result_; }
  explicit operator bool() const { return lock_ != nullptr; }

 private:
  NodeLock* lock_;
  NodeLock::Acquired result_;
  int exceptions_;
};

}  // namespace vrelmox::py
