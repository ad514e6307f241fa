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

namespace {

// A print of the sides' peer lives: changes whenever a side comes or goes or a peer's lives
// rise, so that the poll, which runs before every packet, walks its record only then.
std::uint64_t peer_lives_print(const SideTransportStates& sides) {
  std::uint64_t print = 0;
  for (const auto& [side, state] : sides) {
    print += (side + 1) * 0x9E3779B97F4A7C15ull ^ state.generation * 0xC2B2AE3D27D4EB4Full ^
             state.peer_lives * 0x165667B19E3779F9ull;
  }
  return print;
}

}  // namespace

bool reset_for_new_peer_lives(DiscoveryTiming& timing, const SideTransportStates& sides,
                              std::uint64_t now_ms) {
  const std::uint64_t print = peer_lives_print(sides);
  if (print == timing.peer_lives_print) return false;
  timing.peer_lives_print = print;
  auto& answered = timing.peer_lives_answered;
  // Sides the node no longer has are forgotten.
  std::erase_if(answered, [&](const auto& entry) { return !sides.contains(entry.first); });
  bool reset = false;
  for (const auto& [side, state] : sides) {
    if (state.peer_lives == 0) continue;  // the peer is not heard yet
    PeerLivesAnswered& seen = answered[side];
    // A side added again under the same id counts its peer's lives afresh.
    const std::uint64_t before = seen.generation == state.generation ? seen.lives : 0;
    const bool new_life = state.peer_lives > before;
    seen.generation = state.generation;
    seen.lives = state.peer_lives;
    if (!new_life) continue;
    const bool held = seen.reset_ms && now_ms >= *seen.reset_ms &&
                      now_ms - *seen.reset_ms < kNewPeerLifeResetHoldMs;
    if (held) continue;
    seen.reset_ms = now_ms;
    reset = true;
  }
  if (reset) reset_announce_schedule(timing, now_ms);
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
