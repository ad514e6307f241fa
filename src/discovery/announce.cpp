#include "discovery/announce.hpp"

namespace vrelmox {

std::uint64_t live_announcer_count(const TopologyTable& topology, std::uint64_t side,
                                   std::uint64_t now_ms, std::uint64_t enough) {
  const auto entry = topology.find(side);
  if (entry == topology.end()) return 0;
  std::uint64_t live = 0;
  for (const auto& [name, announcer] : entry->second.announcers) {
    if (topology_live(now_ms, announcer.last_seen_ms) && ++live >= enough) break;
  }
  return live;
}

}  // namespace vrelmox
