// A few answers read from the schema registry, kept by one thread (the memo is meant to be a
// thread_local) while the registry's change count stays what it was when each was read. Packet
// paths ask about the same few types again and again, and traffic mixes them (a reliable packet,
// its link acknowledgement and its end-to-end acknowledgement are three types): keeping a few
// answers instead of the last one spares a registry lock per change of type.
//
// The change count is read by the caller before the answer is read, so a change racing with the
// read can only make a kept answer look older than it is, never newer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace vrelmox {

template <class Key, class Value, std::size_t N>
class RegistryMemo {
 public:
  // The kept answer whose key `same(key)` accepts, kept at `generation`; otherwise `read()` is
  // called and its answer kept, with `store(key)` filling the key, in place of the oldest one.
  // The reference stays valid until N further answers have been read.
  template <class Same, class Store, class Read>
  const Value& find_or_read(std::uint64_t generation, Same same, Store store, Read read) {
    // The answer last given first: a stream of one type finds it at once.
    if (const Value* last = last_answer(generation, same)) return *last;
    for (std::size_t i = 0; i < N; ++i) {
      Entry& entry = entries_[i];
      if (entry.valid && entry.generation == generation && same(entry.key)) {
        last_ = i;
        return entry.value;
      }
    }
    Value value = read();  // before choosing the slot: a read may consult this memo too
    last_ = next_;
    Entry& entry = entries_[next_];
    next_ = (next_ + 1) % N;
    entry.value = std::move(value);
    store(entry.key);
    entry.generation = generation;
    entry.valid = true;
    return entry.value;
  }

  // The answer last given, when `same` accepts its key and it was kept at `generation`; null
  // otherwise. Small enough to inline where a caller keeps the rest of find_or_read out of line.
  template <class Same>
  const Value* last_answer(std::uint64_t generation, Same same) const {
    const Entry& last = entries_[last_];
    return last.valid && last.generation == generation && same(last.key) ? &last.value : nullptr;
  }

  // The same for keys compared and copied as they are.
  template <class Read>
  const Value& find_or_read(std::uint64_t generation, const Key& key, Read read) {
    return find_or_read(
        generation, [&](const Key& kept) { return kept == key; }, [&](Key& kept) { kept = key; },
        read);
  }

 private:
  struct Entry {
    bool valid = false;
    std::uint64_t generation = 0;
    Key key{};
    Value value{};
  };
  std::array<Entry, N> entries_{};
  std::size_t next_ = 0;  // the slot the next answer read goes to
  std::size_t last_ = 0;  // the slot of the answer last given
};

}  // namespace vrelmox
