// Discovery's timing state in a node (with its kept responder election) and the predicates the
// core asks of the topology table.
// Every side, identity and switch change resets the announce schedule so that the next poll
// announces at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/error.hpp"
#include "config/registry.hpp"
#include "config/saturating.hpp"
#include "discovery/election.hpp"
#include "discovery/topology.hpp"
#include "link/side_transport.hpp"

namespace vrelmox {

inline constexpr std::uint64_t kInitialAnnounceIntervalMs = 250;
inline constexpr std::uint64_t kMaxAnnounceIntervalMs = 5000;

// The announce timing of a side found slow at its last announcement: the earliest time for its
// next light announcement, and the time from which it gets a full one again.
struct SlowLinkAnnounceTimer {
  std::uint64_t next_light_ms = 0;
  std::uint64_t next_full_ms = 0;

  friend bool operator==(const SlowLinkAnnounceTimer&, const SlowLinkAnnounceTimer&) = default;
};

// Flap damping of the schedule resets that what a node hears brings about: each such reset adds
// one to a penalty that halves every 30000 ms, and while the penalty is at 8 or more a change
// heard resets nothing (it goes out with the next announcement the schedule already has). A
// table that keeps changing, whatever the reason, so cannot hold the interval at 250 ms: under
// a change every few seconds the penalty stays high and the interval climbs to 5000 ms. The
// burst of changes a join or a leave brings stays below the bound and is announced at once.
inline constexpr double kResetPenaltyHalfLifeMs = 30000;
inline constexpr double kResetPenaltySuppress = 8;

// A node that left is held down for this long: boards of it that others still carry (sent
// before they heard the leave, or by a node the leave did not reach) are not taken, unless the
// node itself is heard again. At most kMaxHeldDownNames are held at once, the oldest leaving
// first.
inline constexpr std::uint64_t kHoldDownMs = 2 * kMaxAnnounceIntervalMs;
inline constexpr std::size_t kMaxHeldDownNames = 64;

// A side whose peer begins new lives again and again (a neighbour's process in a crash loop)
// resets the schedule at most once in this long.
inline constexpr std::uint64_t kNewPeerLifeResetHoldMs = kMaxAnnounceIntervalMs;

// How many lives of a side's peer the announce schedule has answered, in which generation of
// the side's transport state, and when a new life on the side last reset the schedule.
struct PeerLivesAnswered {
  std::uint64_t generation = 0;
  std::uint64_t lives = 0;
  std::optional<std::uint64_t> reset_ms;
};

struct DiscoveryTiming {
  std::uint64_t current_announce_interval_ms = kInitialAnnounceIntervalMs;
  std::uint64_t next_announce_ms = 0;
  // Side -> its slow-link timer; only sides found slow at their last announcement have one.
  std::map<std::uint64_t, SlowLinkAnnounceTimer> slow_link_announce_timers;
  // The last request responder election (a Router's; a Relay elects none).
  ResponderElection responder;
  // The flap-damping penalty and the clock time it was worked out at.
  double reset_penalty = 0;
  std::uint64_t reset_penalty_ms = 0;
  // Names of nodes that left -> the clock time until which they are held down.
  std::map<std::string, std::uint64_t, std::less<>> held_down;
  // The route table's change count (RouteTable::changes) at which no side could carry the
  // node's announcements; none while that is not known. A due announcement is not looked for on
  // the sides again until the count moves.
  std::optional<std::uint64_t> unannounceable_at_changes;
  // The node announced its leave: it announces nothing and answers no request until its host
  // brings it back (rejoin_discovery).
  bool left = false;
  // Side -> the lives of the side's peer the schedule has answered (reset_for_new_peer_lives),
  // with the generation of the side's transport state they were counted in; only sides the node
  // still has. And the print of the sides' peer lives they were last brought up to date with.
  std::map<std::uint64_t, PeerLivesAnswered> peer_lives_answered;
  std::uint64_t peer_lives_print = 0;
};

// Interval back to 250 ms, next announce due at `now_ms`.
inline void reset_announce_schedule(DiscoveryTiming& timing, std::uint64_t now_ms) {
  timing.current_announce_interval_ms = kInitialAnnounceIntervalMs;
  timing.next_announce_ms = now_ms;
}

// The node announced its leave: it stays out of discovery, whatever it hears, until its host
// brings it back. Anything it said of itself after the leave (an announcement its neighbours'
// reaction would otherwise set off) would have every node list it again.
inline void leave_discovery(DiscoveryTiming& timing) {
  timing.left = true;
}
// The host brought the node back (an explicit announcement, a side added, a new sender id or
// address): it announces at once. False when it had not left.
inline bool rejoin_discovery(DiscoveryTiming& timing, std::uint64_t now_ms) {
  if (!timing.left) return false;
  timing.left = false;
  reset_announce_schedule(timing, now_ms);
  return true;
}

// A change of what the node heard (a received packet or schema that changed its tables): the
// schedule is reset unless the flap damping holds it (above). True when it was reset.
bool reset_for_heard_change(DiscoveryTiming& timing, std::uint64_t now_ms);

// A neighbour that begins a life on a side (first heard there, or seen to have started over:
// its side teaching templates anew, numbering its hop-by-hop frames from 1 again, or another
// birth in its address packets) knows nothing of this node, and a restarted Relay forwards
// nothing until it has heard its neighbours describe themselves. Such a new life resets the
// schedule, so that it hears this node's description at once and several times in its first
// seconds (250, 500, 1000... ms apart), rather than at the next of announcements 5000 ms apart,
// any of which a lossy link of small frames may lose whole (one lost chunk loses it). The flap
// damping of the changes heard neither holds nor counts these resets: a network's first minute
// of changes would hold them back just when a neighbour restarts; a side resets the schedule at
// most once in kNewPeerLifeResetHoldMs instead (a clock set back ends the hold). The sides'
// records are walked only when their peers' lives or the sides themselves changed. True when
// the schedule was reset.
bool reset_for_new_peer_lives(DiscoveryTiming& timing, const SideTransportStates& sides,
                              std::uint64_t now_ms);

// Holds the name of a node that left down until `now_ms` + kHoldDownMs.
void hold_down(DiscoveryTiming& timing, std::string_view name, std::uint64_t now_ms);
// True while the name is held down.
bool held_down(const DiscoveryTiming& timing, std::string_view name, std::uint64_t now_ms);
// The node was heard itself: its name is no longer held down.
inline void lift_hold_down(DiscoveryTiming& timing, std::string_view name) {
  if (!timing.held_down.empty()) {
    if (auto it = timing.held_down.find(name); it != timing.held_down.end()) {
      timing.held_down.erase(it);
    }
  }
}

// True when an announce is due at `now_ms` (never after the node's leave).
inline bool announce_due(const DiscoveryTiming& timing, std::uint64_t now_ms) {
  return !timing.left && now_ms >= timing.next_announce_ms;
}

// After an announce at `now_ms`: the next is due one interval later (saturating), and the
// interval doubles up to 5000 ms. After a reset at t the announces fall at t, t + 250, t + 750,
// t + 1750, t + 3750, t + 7750, then every 5000 ms.
inline void advance_announce_schedule(DiscoveryTiming& timing, std::uint64_t now_ms) {
  timing.next_announce_ms = saturating_add(now_ms, timing.current_announce_interval_ms);
  timing.current_announce_interval_ms =
      std::min(saturating_mul<std::uint64_t>(2, timing.current_announce_interval_ms),
               kMaxAnnounceIntervalMs);
}

// Reports on standard error, as "Discovery failed on device <node>: <error>", a discovery poll
// that failed in the background of a host call (note_discovery_failure in discovery/send.hpp).
void report_discovery_failure(std::string_view node, const CoreError& error);

// The announcers of the side's topology entry last seen at most 30000 ms before `now_ms` (a
// last-seen time after now counts as age 0), counted up to `enough`.
std::uint64_t live_announcer_count(const TopologyTable& topology, std::uint64_t side,
                                   std::uint64_t now_ms, std::uint64_t enough);

// True when the side's entry holds a live announcer.
inline bool side_has_live_announcer(const TopologyTable& topology, std::uint64_t side,
                                    std::uint64_t now_ms) {
  return live_announcer_count(topology, side, now_ms, 1) >= 1;
}
// True on a shared side: two or more live announcers.
inline bool side_is_shared(const TopologyTable& topology, std::uint64_t side,
                           std::uint64_t now_ms) {
  return live_announcer_count(topology, side, now_ms, 2) >= 2;
}

// True on a side that several nodes take this node's frames on: a shared side none of whose
// live announcers is a Relay. Behind a Relay the nodes of its other sides are heard too (it
// passes their discovery on), but the Relay alone takes what this node sends there.
bool side_shared_by_peers(const TopologyTable& topology, std::uint64_t side, std::uint64_t now_ms);

// Notes that the announcer `name` of `side` sent a link capabilities packet: it is a Relay. True
// when it was not noted yet; no change when the side holds no such announcer or it is noted.
bool note_relay_announcer(TopologyTable& topology, std::uint64_t side, std::string_view name);

// Discovery and managed-variable types 7 to 17, taken ahead of other queued work.
inline bool is_discovery_type(std::uint32_t type) {
  return type >= 7 && type <= 17;
}

// What a node released after its leave sends no more, though it was queued before: every
// discovery type but the leave itself. An announcement, a topology or a request after the leave
// would have the neighbours list the node again.
inline bool outlived_by_leave(std::uint32_t type) {
  return is_discovery_type(type) && type != kTypeDiscoveryLeave;
}
// Discovery types that end at the discovery service (7, 8, 9, 16, 17); 10 to 15 travel on
// after it has handled them.
inline bool discovery_ends_here(std::uint32_t type) {
  constexpr std::uint32_t kEndsHere = 0x30380;
  return type < 32 && ((kEndsHere >> type) & 1u);
}

}  // namespace vrelmox
