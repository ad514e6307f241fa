// Randomised networks for the soak: from one seed, a shape of 3 to 10 nodes (a chain, a star, a
// tree or a ring with branches), which of them are Relays (under their own sender ids or left
// at "RELAY") and which Routers serve the soak's endpoint, the links' framing, hop-by-hop
// switches and impairments, the traffic (typed reliable and plain packets, peer-to-peer
// datagrams and streams, from the first millisecond), the clock glitches, now and then a sink
// switched on late (its links carry nothing at first), and the restarts of nodes. The same seed
// with the same limits always draws the same network, so a seed that failed can be run alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_network.hpp"

namespace vrelmox::testing {

enum class SoakShape { Chain, Star, Tree, Ring };
enum class SoakFlowKind { Ordered, Unordered, Plain, Datagram, Stream };
enum class SoakGlitchKind { Step, BadReading };

// The bad reading of a glitch that reads 0, as a host clock that failed once does.
inline constexpr std::int64_t kSoakZeroReading = INT64_MIN;

struct SoakNode {
  std::string name;     // the Router's hostname; a named Relay's sender id
  bool relay = false;
  bool named = true;    // a Relay under its own sender id (false: it stays "RELAY")
  bool sink = false;    // a Router serving the soak endpoint
  bool other = false;   // a Router serving another endpoint
};

struct SoakLink {
  std::size_t a = 0, b = 0;
  bool framed = false;    // sides of 48-byte frames (else plain sides)
  bool reliable = false;  // hop-by-hop reliability switched on at both ends
};

// One stream of traffic from a Router: typed packets to the soak endpoint, or datagrams or
// stream frames to the Router `to`, `per_second` of them while the traffic lasts.
struct SoakFlow {
  SoakFlowKind kind = SoakFlowKind::Ordered;
  std::size_t origin = 0;
  std::size_t to = 0;  // peer-to-peer flows only
  std::uint32_t per_second = 0;
};

// At `at_ms` after the start, the node's clock is set `ms` on (negative: back), for good or put
// right `for_ms` later, with one reading of 0 every `bad_every_ms` in between (a step's readings
// with bad ones between them); or its reading after `after` good ones is the single bad value
// `ms` away from the network's time (or 0, for kSoakZeroReading).
struct SoakGlitch {
  std::size_t node = 0;
  std::uint64_t at_ms = 0;
  SoakGlitchKind kind = SoakGlitchKind::Step;
  std::int64_t ms = 0;
  std::uint64_t after = 0;
  std::uint64_t for_ms = 0;        // steps: 0 for good, else put right this much later
  std::uint64_t bad_every_ms = 0;  // steps: 0, else one reading of 0 this often while set
};

// At `at_ms` after the start the node stops, as its process ending does, and `down_ms` later a
// fresh Router or Relay takes its place on its links, as its process started again does.
struct SoakRestart {
  std::size_t node = 0;
  std::uint64_t at_ms = 0;
  std::uint64_t down_ms = 0;
};

struct SoakDraw {
  std::uint64_t seed = 0;
  SoakShape shape = SoakShape::Chain;
  std::size_t ring_size = 0;  // the nodes 0 .. ring_size - 1 form the ring (rings only)
  std::vector<SoakNode> nodes;
  std::vector<SoakLink> links;
  LinkFaults faults;
  std::uint64_t delay_ms = 0;
  // The settings advised for lossy paths (40 retries, 2048 pending deliveries and return routes,
  // 4 MiB queue budgets); else the defaults.
  bool advised = false;
  std::vector<SoakFlow> flows;
  std::uint64_t start_after_ms = 0;  // 0: the traffic starts at the first millisecond
  std::uint64_t send_ms = 0;         // how long the traffic lasts
  std::vector<SoakGlitch> glitches;
  // A sink switched on late: for the first `late_ms` (0: none) the links of node `late_node`
  // carry nothing, either way (drawn only with traffic from the first millisecond).
  std::size_t late_node = 0;
  std::uint64_t late_ms = 0;
  // One after another (each node is back before the next one stops); drawn from a stream of
  // numbers of their own, so that a seed draws the same network, traffic and glitches with
  // restarts or without.
  std::vector<SoakRestart> restarts;

  // One line each: the network, the traffic with the glitches.
  std::string shape_line() const;
  std::string traffic_line() const;
  // The classes of draws this one belongs to, for the tally of clean and failed runs.
  std::vector<std::string> classes() const;
  // The most packets a second the flows offer to one Router (typed flows count at every sink).
  std::uint64_t busiest_receiver_rate() const;
  // What the restarted node is to the traffic: "relay", "sender", "receiver" (of typed packets
  // or peer-to-peer flows) or "sender and receiver".
  std::string restart_role(const SoakRestart& restart) const;
  // The same shape, links and sinks with every Relay a Router of the same name, and no traffic,
  // glitches nor restarts: what the shape sends idle when it is made of Routers.
  SoakDraw routers_twin() const;
};

// Features a draw may be kept from, named in VRELMOX_SOAK_WITHOUT (a comma-separated list):
//   chain star tree ring       shapes
//   relay                      any Relay
//   named-relay unnamed-relay  Relays under their own sender ids, Relays left at "RELAY"
//   ring-relay                 Relays on a ring
//   ordered unordered plain datagram stream   kinds of flow
//   busy                       more than 450 packets a second into one Router
//   drop duplicate reorder corrupt delay      link impairments
//   framed                     sides of 48-byte frames
//   glitch                     clock glitches
//   late-sink                  a sink switched on late
//   restart                    nodes that stop and start again
//   early                      traffic before discovery had time to settle (else it starts
//                              after 5 s)
//   defaults advised           the settings
// A feature left out is drawn as its alternative, so the rest of the draw stays as it was.
struct SoakLimits {
  std::set<std::string> without;

  bool allows(std::string_view feature) const { return !without.contains(std::string(feature)); }
  // The features of a comma-separated list; the list VRELMOX_SOAK_WITHOUT gives.
  static SoakLimits parse(std::string_view list);
  static SoakLimits from_env();
  std::string text() const;
};

SoakDraw draw_soak(std::uint64_t seed, const SoakLimits& limits = {});

// The numbers a draw takes from its seed, in the same order whatever the limits, so that leaving
// a feature out changes that feature alone. Draws of other kinds (the long runs) mix the seed
// with numbers of their own (`mix`, `offset`), so that one seed draws unrelated networks.
class Dice {
 public:
  explicit Dice(std::uint64_t seed, std::uint64_t mix = 0x9E3779B97F4A7C15ull,
                std::uint64_t offset = 0x50A4)
      : rng_(seed * mix + offset) {}
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + below(hi - lo + 1); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  template <class T>
  T pick(std::initializer_list<T> values) {
    return *(values.begin() + static_cast<std::ptrdiff_t>(below(values.size())));
  }
  template <class T>
  void shuffle(std::vector<T>& values) {
    for (std::size_t i = values.size(); i > 1; --i) std::swap(values[i - 1], values[below(i)]);
  }

 private:
  std::mt19937_64 rng_;
};

// A network of the nodes `kinds` names, one letter each ('r' a Router, 's' a Router serving the
// soak's endpoint, 'y' a named Relay, 'u' a Relay left at "RELAY"; node i is named by its letter
// and i), joined by `links` (lossless, hop-by-hop on, plain sides), with no traffic yet: a tree
// unless the caller says otherwise.
SoakDraw shape_draw(std::string_view kinds,
                    const std::vector<std::pair<std::size_t, std::size_t>>& links,
                    std::uint64_t seed);

// The number the environment variable `name` holds, or `fallback` when it is unset or empty.
std::uint64_t env_number(const char* name, std::uint64_t fallback);

std::string_view soak_flow_name(SoakFlowKind kind);

}  // namespace vrelmox::testing
