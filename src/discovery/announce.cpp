#include "discovery/announce.hpp"

#include <algorithm>
#include <cmath>

#include "config/stderr_lines.hpp"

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

bool side_shared_by_peers(const TopologyTable& topology, std::uint64_t side, std::uint64_t now_ms) {
  const auto entry = topology.find(side);
  if (entry == topology.end()) return false;
  std::uint64_t live = 0;
  for (const auto& [name, announcer] : entry->second.announcers) {
    if (!topology_live(now_ms, announcer.last_seen_ms)) continue;
    if (announcer.relay) return false;
    ++live;
  }
  return live >= 2;
}

bool note_relay_announcer(TopologyTable& topology, std::uint64_t side, std::string_view name) {
  const auto entry = topology.find(side);
  if (entry == topology.end()) return false;
  const auto announcer = entry->second.announcers.find(std::string(name));
  if (announcer == entry->second.announcers.end() || announcer->second.relay) return false;
  topology.edit()[side].announcers[std::string(name)].relay = true;
  return true;
}

void report_discovery_failure(std::string_view node, const CoreError& error) {
  std::string line = "Discovery failed on device ";
  line.append(node);
  line.append(": ");
  line.append(error.debug_text());
  write_stderr_line(line);
}

bool reset_for_heard_change(DiscoveryTiming& timing, std::uint64_t now_ms) {
  // A clock that went back decays nothing.
  const std::uint64_t elapsed = topology_age_ms(now_ms, timing.reset_penalty_ms);
  timing.reset_penalty *= std::exp2(-static_cast<double>(elapsed) / kResetPenaltyHalfLifeMs);
  timing.reset_penalty_ms = now_ms;
  const bool reset = timing.reset_penalty < kResetPenaltySuppress;
  if (reset) reset_announce_schedule(timing, now_ms);
  timing.reset_penalty += 1;
  return reset;
}

void hold_down(DiscoveryTiming& timing, std::string_view name, std::uint64_t now_ms) {
  auto& held = timing.held_down;
  std::erase_if(held, [&](const auto& entry) { return entry.second < now_ms; });
  held.insert_or_assign(std::string(name), saturating_add(now_ms, kHoldDownMs));
  while (held.size() > kMaxHeldDownNames) {
    held.erase(std::min_element(held.begin(), held.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
}

bool held_down(const DiscoveryTiming& timing, std::string_view name, std::uint64_t now_ms) {
  if (timing.held_down.empty()) return false;
  const auto it = timing.held_down.find(name);
  return it != timing.held_down.end() && now_ms <= it->second;
}

}  // namespace vrelmox
