// The tables of the time sync service keyed by node name, and the rules they share: the bound
// of the tables that grow with the nodes heard (sources, samples, remote time entries), where a
// table holding kMaxTimeSyncPeers names makes room for a new one by dropping the entry heard
// longest ago, and the order by (priority, name) in which the best entry wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vrelmox {

inline constexpr std::size_t kMaxTimeSyncPeers = 64;

// The lower (priority, name) pair wins: the lower priority, then the name lower byte-wise (a
// prefix counting as lower).
inline bool precedes(std::uint64_t priority_a, std::string_view name_a, std::uint64_t priority_b,
                     std::string_view name_b) {
  if (priority_a != priority_b) return priority_a < priority_b;
  return name_a < name_b;
}

template <class Value>
using PeerTable = std::map<std::string, Value, std::less<>>;

// The entry of `name`, made (default-valued) when missing. To make room, the entry whose
// stamp(value) is oldest goes first; of equal stamps, the one first in name order.
template <class Value, class Stamp>
Value& peer_slot(PeerTable<Value>& table, std::string_view name, Stamp&& stamp) {
  if (auto it = table.find(name); it != table.end()) return it->second;
  while (table.size() >= kMaxTimeSyncPeers) {
    auto oldest = table.begin();
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (stamp(it->second) < stamp(oldest->second)) oldest = it;
    }
    table.erase(oldest);
  }
  return table.emplace(std::string(name), Value{}).first->second;
}

}  // namespace vrelmox
