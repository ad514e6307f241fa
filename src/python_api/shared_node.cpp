#include "python_api/shared_node.hpp"

#include <map>

namespace vrelmox::py {

namespace {

// Which NodeLock each waiting thread waits for. Read and written only under the mutex, so
// the walk in lock() sees one consistent picture of who waits for whom.
struct WaitTable {
  std::mutex mutex;
  std::map<std::thread::id, const NodeLock*> waiting;
};

WaitTable& wait_table() {
  static auto* table = new WaitTable();  // never destroyed: threads may outlive statics
  return *table;
}

// A walk longer than this many hops would need as many threads in one chain; it stops there and
// lets the thread wait, as a chain that long never closes on a thread that is still walking.
constexpr int kMaxWaitChain = 1024;

}  // namespace

NodeLock::Acquired NodeLock::lock() {
  const std::thread::id me = std::this_thread::get_id();
  if (owner_.load(std::memory_order_acquire) == me) {
    if (poisoned()) return Acquired::Poisoned;
    ++depth_;
    return Acquired::Ok;
  }
  if (!mutex_.try_lock()) {
    WaitTable& table = wait_table();
    {
      std::lock_guard guard(table.mutex);
      // Follow holder -> the node it waits for -> its holder ...; reaching this thread means
      // the wait would never end.
      const NodeLock* wanted = this;
      for (int hop = 0; hop < kMaxWaitChain; ++hop) {
        const std::thread::id holder = wanted->owner_.load(std::memory_order_acquire);
        if (holder == me) return Acquired::WouldDeadlock;
        if (holder == std::thread::id()) break;
        auto it = table.waiting.find(holder);
        if (it == table.waiting.end()) break;
        wanted = it->second;
      }
      table.waiting[me] = this;
    }
    PyThreadState* saved = PyEval_SaveThread();
    mutex_.lock();
    owner_.store(me, std::memory_order_release);
    {
      std::lock_guard guard(table.mutex);
      table.waiting.erase(me);
    }
    PyEval_RestoreThread(saved);
  } else {
    owner_.store(me, std::memory_order_release);
  }
  depth_ = 1;
  if (poisoned()) {
    unlock(false);
    return Acquired::Poisoned;
  }
  return Acquired::Ok;
}

void NodeLock::unlock(bool fault) {
  if (fault) poisoned_.store(true, std::memory_order_release);
  if (--depth_ != 0) return;
  owner_.store(std::thread::id(), std::memory_order_release);
  mutex_.unlock();
}

}  // namespace vrelmox::py
