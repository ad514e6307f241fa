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

// True when the side holds a live Relay announcer other than `except`.
bool side_has_live_relay(const TopologyTable& topology, std::uint64_t side, std::uint64_t now_ms,
                         std::string_view except = {}) {
  const auto entry = topology.find(side);
  if (entry == topology.end()) return false;
  return std::ranges::any_of(entry->second.announcers, [&](const auto& heard) {
    return heard.second.relay && heard.first != except &&
           topology_live(now_ms, heard.second.last_seen_ms);
  });
}

// The earliest due time of the sides' bursts, kept for the poll.
void note_next_side_burst(DiscoveryTiming& timing) {
  timing.next_side_burst_ms = kNoSideBurst;
  for (const auto& [side, answered] : timing.peer_lives_answered) {
    if (answered.burst) {
      timing.next_side_burst_ms = std::min(timing.next_side_burst_ms, answered.burst->next_ms);
    }
  }
}

}  // namespace

bool answer_new_peer_lives(DiscoveryTiming& timing, const SideTransportStates& sides,
                           const TopologyTable& topology, std::uint64_t now_ms) {
  const std::uint64_t print = peer_lives_print(sides);
  if (print == timing.peer_lives_print) return false;
  timing.peer_lives_print = print;
  auto& answered = timing.peer_lives_answered;
  // Sides the node no longer has are forgotten, with their bursts.
  std::erase_if(answered, [&](const auto& entry) { return !sides.contains(entry.first); });
  bool answered_any = false;
  for (const auto& [side, state] : sides) {
    if (state.peer_lives == 0) continue;  // the peer is not heard yet
    PeerLivesAnswered& seen = answered[side];
    // A side added again under the same id counts its peer's lives afresh.
    const std::uint64_t before = seen.generation == state.generation ? seen.lives : 0;
    const bool new_life = state.peer_lives > before;
    seen.generation = state.generation;
    seen.lives = state.peer_lives;
    if (!new_life) continue;
    const bool held = seen.answered_ms && now_ms >= *seen.answered_ms &&
                      now_ms - *seen.answered_ms < kNewPeerLifeResetHoldMs;
    if (held) continue;
    seen.answered_ms = now_ms;
    answered_any = true;
    if (before == 0 || side_has_live_relay(topology, side, now_ms)) {
      // A neighbour first heard: what the node reaches changed, news for every side. A Relay
      // that started over: the nodes beyond it are to hear of it too.
      seen.burst.reset();
      reset_announce_schedule(timing, now_ms);
    } else {
      // A neighbour started over: its side's business.
      seen.burst = SideBurst{now_ms, kInitialAnnounceIntervalMs};
    }
  }
  note_next_side_burst(timing);
  return answered_any;
}

bool answer_relayed_birth(DiscoveryTiming& timing, const SideTransportStates& sides,
                          const TopologyTable& topology, std::uint64_t side,
                          std::string_view name, std::uint64_t now_ms) {
  const auto state = sides.find(side);
  if (state == sides.end() || !side_has_live_relay(topology, side, now_ms, name)) return false;
  PeerLivesAnswered& seen = timing.peer_lives_answered[side];
  if (seen.generation != state->second.generation) {
    seen = PeerLivesAnswered{.generation = state->second.generation};
  }
  // One of the lives counted is answered already; the side's lives never fall behind it.
  seen.lives = std::min(seen.lives + 1, state->second.peer_lives);
  return true;
}

AnnounceSides take_announce_sides(DiscoveryTiming& timing, std::uint64_t now_ms, bool asked) {
  AnnounceSides sides;
  if (timing.left) return sides;
  sides.all = asked || now_ms >= timing.next_announce_ms;
  if (sides.all) advance_announce_schedule(timing, now_ms);
  for (auto& [side, answered] : timing.peer_lives_answered) {
    std::optional<SideBurst>& burst = answered.burst;
    if (!burst) continue;
    if (now_ms >= burst->next_ms) {
      if (!sides.all) sides.listed.push_back(side);  // the map walks the sides in order
      burst->next_ms = saturating_add(now_ms, burst->interval_ms);
      burst->interval_ms =
          std::min(saturating_mul<std::uint64_t>(2, burst->interval_ms), kMaxAnnounceIntervalMs);
    }
    // No faster than the node-wide schedule (come to the steady interval, or the schedule was
    // reset since): the side follows that schedule alone.
    if (burst->interval_ms >= timing.current_announce_interval_ms) burst.reset();
  }
  note_next_side_burst(timing);
  return sides;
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
