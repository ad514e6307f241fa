// Discovery's timing state in a node (with its kept responder election) and the predicates the
// core asks of the topology table.
// Every side, identity and switch change resets the announce schedule so that the next poll
// announces at once. A neighbour that starts over on a side gets a burst of announcements on that
// side alone (answer_new_peer_lives); take_announce_sides decides, at each announcement, which
// sides it goes to.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// has them answered at most once in this long.
inline constexpr std::uint64_t kNewPeerLifeResetHoldMs = kMaxAnnounceIntervalMs;

// A side's own burst of announcements: the next due at `next_ms`, the one after it
// `interval_ms` later. It keeps the spacing of a reset schedule (at once, then 250, 500,
// 1000... ms apart) and ends once its spacing is no shorter than the node-wide schedule's.
struct SideBurst {
  std::uint64_t next_ms = 0;
  std::uint64_t interval_ms = kInitialAnnounceIntervalMs;

  friend bool operator==(const SideBurst&, const SideBurst&) = default;
};

// How many lives of a side's peer the announce schedule has answered, in which generation of
// the side's transport state, when it last answered one, and the side's burst while it runs.
struct PeerLivesAnswered {
  std::uint64_t generation = 0;
  std::uint64_t lives = 0;
  std::optional<std::uint64_t> answered_ms;
  std::optional<SideBurst> burst;
};

// No side burst is due, ever.
inline constexpr std::uint64_t kNoSideBurst = UINT64_MAX;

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
  // Side -> the lives of the side's peer the schedule has answered (answer_new_peer_lives),
  // with the generation of the side's transport state they were counted in and the side's
  // burst; only sides the node still has. And the print of the sides' peer lives they were last
  // brought up to date with.
  std::map<std::uint64_t, PeerLivesAnswered> peer_lives_answered;
  std::uint64_t peer_lives_print = 0;
  // The earliest due time of the sides' bursts (kNoSideBurst without one): the poll, which runs
  // before every packet, reads it instead of walking the sides.
  std::uint64_t next_side_burst_ms = kNoSideBurst;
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
// nothing until it has heard its neighbours describe themselves. Such a new life is answered at
// once and several times in the following seconds (250, 500, 1000... ms apart), rather than at
// the next of announcements 5000 ms apart, any of which a lossy link of small frames may lose
// whole (one lost chunk loses it):
// - a neighbour first heard (the side is new, or this node has just started) changes what this
//   node reaches, which is news on every side: the schedule is reset. A restarted hub that
//   announces on all its sides as it hears each neighbour has every neighbour hear of its new
//   life soon, and they describe themselves to it in turn (announcing only on the side just
//   heard, a restarted hub of a lossy star forwards again markedly later);
// - a Relay that started over forwards for the nodes beyond it, and hears them only as they
//   announce themselves: the schedule is reset, and the announcements on every side set off the
//   changes heard that have them announce again (a restarted Relay in a chain or a ring of
//   Relays forwards again markedly later without);
// - any other neighbour that started over is its side's business: the side gets its own burst
//   (SideBurst), the node-wide schedule is left as it is. A hub with one crash-looping
//   neighbour among thirty would otherwise send its whole description on every side at each of
//   its new lives.
// The side holds a Relay when a live announcer of it sent a link capabilities packet. The flap
// damping of the changes heard neither holds nor counts these answers: a network's first
// minute of changes would hold them back just when a neighbour restarts; a side's new lives are
// answered at most once in kNewPeerLifeResetHoldMs instead (a clock set back ends the hold). The
// sides' records are walked only when their peers' lives or the sides themselves changed. True
// when a new life was answered.
bool answer_new_peer_lives(DiscoveryTiming& timing, const SideTransportStates& sides,
                           const TopologyTable& topology, std::uint64_t now_ms);

// The address record of a node started again (another birth) came in on `side` passed on by
// a Relay there (the side holds a live Relay announcer other than `name`; a Relay sends no
// address record of its own): the side's frame reader counted a new life of its peer
// (note_peer_started_over), yet the peer itself, the Relay, did not start over, and nothing of
// this node's description is new to it or to the restarted node behind it (that node hears this
// node's description from the Relay, which knows it). The announce schedule takes that life as
// answered: every node on a hub would otherwise start a burst at each restart of any of the
// others, and the hub pass each burst on to all its sides. True when the record was found
// passed on so.
bool answer_relayed_birth(DiscoveryTiming& timing, const SideTransportStates& sides,
                          const TopologyTable& topology, std::uint64_t side,
                          std::string_view name, std::uint64_t now_ms);

// The sides an announcement goes to: every side, or those listed (ascending). None: no
// announcement.
struct AnnounceSides {
  bool all = false;
  std::vector<std::uint64_t> listed;

  static AnnounceSides every() { return AnnounceSides{true, {}}; }
  bool any() const { return all || !listed.empty(); }
  bool covers(std::uint64_t side) const {
    return all || std::ranges::binary_search(listed, side);
  }
  friend bool operator==(const AnnounceSides&, const AnnounceSides&) = default;
};

// The announcement at `now_ms`, asked by the host (`asked`) or by the schedule: every side when
// the host asked or the node-wide schedule is due (the schedule advances), else the sides whose
// burst is due; the bursts due go with it and advance, and every burst whose spacing has come to
// the node-wide schedule's ends (the side is back on the node-wide schedule alone). Nothing after
// the node's leave.
AnnounceSides take_announce_sides(DiscoveryTiming& timing, std::uint64_t now_ms, bool asked);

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

// True when an announce is due at `now_ms`, node-wide or on a side's burst (never after the
// node's leave).
inline bool announce_due(const DiscoveryTiming& timing, std::uint64_t now_ms) {
  return !timing.left &&
         (now_ms >= timing.next_announce_ms || now_ms >= timing.next_side_burst_ms);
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
