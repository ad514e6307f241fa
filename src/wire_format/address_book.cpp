#include "wire_format/address_book.hpp"

#include <deque>
#include <string>
#include <unordered_map>

#include "lock/poison_mutex.hpp"

namespace vrelmox {

namespace {

struct AddressBook {
  PoisonMutex mutex{"wire address book poisoned"};
  std::unordered_map<std::uint32_t, SharedString> names;
  std::deque<std::uint32_t> order;  // addresses, oldest first, for eviction
};

AddressBook& book() {
  static AddressBook* instance = new AddressBook();  // lives to process exit, never destroyed
  return *instance;
}

// Inserts under the lock; `make` builds the shared name only when the address is new.
template <class Make>
void record(std::uint32_t address, Make make) {
  AddressBook& b = book();
  PoisonGuard guard(b.mutex);
  if (b.names.contains(address)) return;
  if (b.names.size() >= kWireAddressBookCapacity) {
    b.names.erase(b.order.front());
    b.order.pop_front();
  }
  b.names.emplace(address, make());
  b.order.push_back(address);
}

}  // namespace

std::uint32_t wire_source_address(std::string_view sender) {
  std::uint64_t h = 0xa6d38c214b7f19e5ull;
  for (unsigned char b : sender) {
    const std::uint64_t x = (h ^ b) * 0x9e3779b1ull;
    h = x ^ (x >> 27);
  }
  const auto address = static_cast<std::uint32_t>(h);
  return address <= 1 ? 1 : address;
}

void address_book_record(std::uint32_t address, std::string_view sender) {
  record(address, [&] { return make_shared_string(sender); });
}

void address_book_record(std::uint32_t address, const SharedString& sender) {
  record(address, [&] { return sender ? sender : make_shared_string(""); });
}

SharedString address_book_lookup(std::uint32_t address) {
  {
    AddressBook& b = book();
    PoisonGuard guard(b.mutex);
    auto it = b.names.find(address);
    if (it != b.names.end()) return it->second;
  }
  return make_shared_string("@addr:" + std::to_string(address));
}

}  // namespace vrelmox
