// How deeply calls of one kind nest on the calling thread. A host callback may call back into
// the node that called it (a handler that logs to its own endpoint, a port callback that sends
// to its own node), which calls it again inside that call; counting the levels lets the node
// bound such chains before they exhaust the thread's stack.
#pragma once

namespace vrelmox {

// One level of nesting of the calls tagged `Tag`, held for a scope.
template <class Tag>
class NestingScope {
 public:
  NestingScope() { ++depth_; }
  ~NestingScope() { --depth_; }
  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;

  // Levels under way on this thread.
  static unsigned depth() { return depth_; }

 private:
  static thread_local inline unsigned depth_ = 0;
};

}  // namespace vrelmox
