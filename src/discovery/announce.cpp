#include "discovery/announce.hpp"

namespace vrelmox {

bool side_has_live_announcer(const TopologyTable& topology, std::uint64_t side,
                             std::uint64_t now_ms) {
  const auto entry = topology.find(side);
  if (entry == topology.end()) return false;
  for (const auto& [name, announcer] : entry->second.announcers) {
    const std::uint64_t age = now_ms > announcer.last_seen_ms ? now_ms - announcer.last_seen_ms : 0;
    if (age <= kAnnouncerLiveMs) return true;
  }
  return false;
}

}  // namespace vrelmox
