// Port bindings and the one rule every delivery to host callbacks follows (datagrams, stream
// events and network-variable updates): the callback list is copied while the state lock is
// held, then called after it is released, in order, the first error stopping the rest. A bind or
// clear made meanwhile does not change a delivery already under way, and a callback removed
// while it runs stays alive until it returns (the copy holds its own reference).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "config/error.hpp"

namespace vrelmox {

// Appends `callback` to the port's list, creating the list; binding a callback twice makes it
// run twice per delivery.
template <class Callback>
void bind_port(std::map<std::uint16_t, std::vector<Callback>>& ports, std::uint16_t port,
               Callback callback) {
  ports[port].push_back(std::move(callback));
}

// Drops the port's whole list (and the table's references to its callbacks); nothing for an
// unbound port.
template <class Callback>
void clear_port(std::map<std::uint16_t, std::vector<Callback>>& ports, std::uint16_t port) {
  ports.erase(port);
}

// A copy of the list bound to `key` (empty when nothing is), for a delivery after the lock.
template <class Key, class Callback>
std::vector<Callback> callbacks_of(const std::map<Key, std::vector<Callback>>& table, Key key) {
  const auto found = table.find(key);
  if (found == table.end()) return {};
  return found->second;
}

// Calls each copied callback with `record` in order; the first error stops the loop and is the
// result. Call without the state lock.
template <class Callback, class Record>
Status call_in_order(const std::vector<Callback>& callbacks, const Record& record) {
  for (const Callback& callback : callbacks) {
    if (Status called = (*callback)(record); !called) return called;
  }
  return {};
}

}  // namespace vrelmox
