// Discovery's timing state in a node and the predicates the core asks of the topology table.
// Every side, identity and switch change resets the announce schedule so that the next poll
// announces at once.
#pragma once

#include <cstdint>
#include <map>

#include "discovery/topology.hpp"

namespace vrelmox {

inline constexpr std::uint64_t kInitialAnnounceIntervalMs = 250;
// A node heard on a side within this many ms is live there.
inline constexpr std::uint64_t kAnnouncerLiveMs = 30000;

// Per-side announce timing of slow links.
struct DiscoverySideTiming {
  std::uint64_t next_announce_ms = 0;
};

struct DiscoveryTiming {
  std::uint64_t current_announce_interval_ms = kInitialAnnounceIntervalMs;
  std::uint64_t next_announce_ms = 0;
  std::map<std::uint64_t, DiscoverySideTiming> side_timing;
};

// Interval back to 250 ms, next announce due at `now_ms`.
inline void reset_announce_schedule(DiscoveryTiming& timing, std::uint64_t now_ms) {
  timing.current_announce_interval_ms = kInitialAnnounceIntervalMs;
  timing.next_announce_ms = now_ms;
}

// True when the side's topology entry holds an announcer last seen at most 30000 ms before
// `now_ms` (a last-seen time after now counts as age 0).
bool side_has_live_announcer(const TopologyTable& topology, std::uint64_t side,
                             std::uint64_t now_ms);

}  // namespace vrelmox
