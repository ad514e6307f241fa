#include "wire_format/address_book.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "lock/poison_mutex.hpp"
#include "wire_format/node_key.hpp"

namespace vrelmox {

namespace {

struct AddressBook {
  PoisonMutex mutex{"wire address book poisoned"};
  std::unordered_map<std::uint32_t, SharedString> names;
  std::deque<std::uint32_t> order;  // addresses, oldest first, for eviction
  // Raised on every eviction. An entry is never replaced while it is in the book, so a mapping
  // seen at generation g still holds while the generation is g.
  std::atomic<std::uint64_t> generation{0};
};

AddressBook& book() {
  static AddressBook* instance = new AddressBook();  // lives to process exit, never destroyed
  return *instance;
}

// Every packed and decoded packet touches the book; a small per-thread cache of mappings known
// to be in it spares the lock for the senders a thread sees again and again.
struct CacheSlot {
  std::uint32_t address = 0;
  std::uint64_t generation = UINT64_MAX;  // never a current generation: the slot is empty
  SharedString name;
};
constexpr std::size_t kCacheSlots = 16;
thread_local std::array<CacheSlot, kCacheSlots> t_cache;

CacheSlot* cached(std::uint32_t address) {
  CacheSlot& slot = t_cache[address % kCacheSlots];
  const bool hit = slot.address == address &&
                   slot.generation == book().generation.load(std::memory_order_acquire);
  return hit ? &slot : nullptr;
}

// Inserts under the lock; `make` builds the shared name only when the address is new. Returns
// a generation at which the address was in the book.
template <class Make>
std::uint64_t record(std::uint32_t address, Make make) {
  // Already in the book: recording again changes nothing.
  if (const CacheSlot* slot = cached(address)) return slot->generation;
  AddressBook& b = book();
  PoisonGuard guard(b.mutex);
  auto it = b.names.find(address);
  if (it == b.names.end()) {
    if (b.names.size() >= kWireAddressBookCapacity) {
      b.names.erase(b.order.front());
      b.order.pop_front();
      b.generation.fetch_add(1, std::memory_order_acq_rel);
    }
    it = b.names.emplace(address, make()).first;
    b.order.push_back(address);
  }
  const std::uint64_t generation = b.generation.load(std::memory_order_relaxed);
  t_cache[address % kCacheSlots] = {address, generation, it->second};
  return generation;
}

// The senders this thread packed for last, with their addresses. Holding a string keeps another
// string from taking its place in memory, so the same pointer means the same name. A few are
// kept: a node's own packets, its link acknowledgements and its end-to-end acknowledgements
// carry three senders in turn.
struct SenderMemo {
  SharedString sender;
  std::uint32_t address = 0;
  std::uint64_t generation = UINT64_MAX;  // the book held the address at this generation
};
constexpr std::size_t kSenderMemos = 4;
struct SenderMemos {
  std::array<SenderMemo, kSenderMemos> slots;
  std::size_t next = 0;  // the slot a new sender takes

  SenderMemo& of(const SharedString& sender) {
    for (SenderMemo& slot : slots) {
      if (slot.sender == sender && slot.sender) return slot;
    }
    SenderMemo& slot = slots[next];
    next = (next + 1) % kSenderMemos;
    slot = SenderMemo{sender,
                      wire_source_address(sender ? std::string_view(*sender) : std::string_view()),
                      UINT64_MAX};
    return slot;
  }
};
thread_local SenderMemos t_senders;

}  // namespace

std::optional<std::uint32_t> unnamed_wire_address(std::string_view sender) {
  const std::optional<std::uint32_t> number = addr_name_number(sender);
  // Only the form a lookup writes ("@addr:" and the number in decimal) names an address; any
  // other spelling is a name of its own and hashed like one.
  if (!number || *number <= 1 || sender.substr(kAddrPrefix.size()) != std::to_string(*number)) {
    return std::nullopt;
  }
  return number;
}

std::uint32_t wire_source_address(std::string_view sender) {
  if (const auto unnamed = unnamed_wire_address(sender)) return *unnamed;
  std::uint64_t h = 0xa6d38c214b7f19e5ull;
  for (unsigned char b : sender) {
    const std::uint64_t x = (h ^ b) * 0x9e3779b1ull;
    h = x ^ (x >> 27);
  }
  const auto address = static_cast<std::uint32_t>(h);
  return address <= 1 ? 1 : address;
}

std::uint32_t wire_source_address_of(const SharedString& sender) {
  // The sender this thread asked for last, held so that no other string takes its place.
  struct Kept {
    SharedString sender;
    std::uint32_t address = 0;
  };
  thread_local Kept kept;
  if (!sender) return wire_source_address({});
  if (kept.sender != sender) kept = Kept{sender, wire_source_address(*sender)};
  return kept.address;
}

void address_book_record(std::uint32_t address, std::string_view sender) {
  // The name a lookup gives an unknown address is never recorded: it would keep the address
  // from taking the sender's name once the process learns it.
  if (unnamed_wire_address(sender) == address) return;
  record(address, [&] { return make_shared_string(sender); });
}

void address_book_record(std::uint32_t address, const SharedString& sender) {
  if (sender && unnamed_wire_address(*sender) == address) return;
  record(address, [&] { return sender ? sender : make_shared_string(""); });
}

std::uint32_t address_book_record_sender(const SharedString& sender) {
  SenderMemo& memo = t_senders.of(sender);
  if (memo.generation != book().generation.load(std::memory_order_acquire) &&
      !(sender && unnamed_wire_address(*sender) == memo.address)) {
    memo.generation =
        record(memo.address, [&] { return sender ? sender : make_shared_string(""); });
  }
  return memo.address;
}

const SharedString* address_book_kept_name(std::uint32_t address) {
  const CacheSlot* slot = cached(address);
  return slot ? &slot->name : nullptr;
}

std::uint64_t address_book_generation() {
  return book().generation.load(std::memory_order_acquire);
}

namespace {

// address_book_lookup past this thread's cache: the book under its lock, or the fallback name.
// Out of line, so that a lookup the cache answers carries none of its weight.
[[gnu::noinline]] SharedString lookup_in_book(std::uint32_t address) {
  {
    AddressBook& b = book();
    PoisonGuard guard(b.mutex);
    auto it = b.names.find(address);
    if (it != b.names.end()) {
      t_cache[address % kCacheSlots] = {address, b.generation.load(std::memory_order_relaxed),
                                        it->second};
      return it->second;
    }
  }
  return make_shared_string("@addr:" + std::to_string(address));
}

}  // namespace

SharedString address_book_lookup(std::uint32_t address) {
  if (const CacheSlot* slot = cached(address)) return slot->name;
  return lookup_in_book(address);
}

}  // namespace vrelmox
