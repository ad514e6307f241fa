// A value constructed in place only when it is needed. Unlike std::optional, an empty Deferred
// writes nothing but its pointer: the packet paths keep a few large values on the stack that most
// packets never use, and zeroing them for every packet costs more than using them.
#pragma once

#include <memory>
#include <new>
#include <utility>

namespace vrelmox {

template <class T>
class Deferred {
 public:
  Deferred() noexcept {}
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() {
    if (value_) std::destroy_at(value_);
  }

  // Constructs the value (destroying one held before) and returns it.
  template <class... Args>
  T& emplace(Args&&... args) {
    if (value_) std::destroy_at(std::exchange(value_, nullptr));
    value_ = ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    return *value_;
  }

  // Constructs the value from the one `make()` returns, in place: a value moved in is read back
  // whole just after its parts were written, and that read waits for the writes.
  template <class Make>
  T& emplace_from(Make&& make) {
    if (value_) std::destroy_at(std::exchange(value_, nullptr));
    value_ = ::new (static_cast<void*>(storage_)) T(std::forward<Make>(make)());
    return *value_;
  }

  explicit operator bool() const { return value_ != nullptr; }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  T* get() const { return value_; }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
  T* value_ = nullptr;
};

}  // namespace vrelmox
