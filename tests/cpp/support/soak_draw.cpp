/*
 * Turns a seed into a random network with its traffic and disturbances, and also describes, labels
 * and simplifies such draws. draw_soak fills one SoakDraw in steps, each reading what earlier ones
 * stored: the links fix the ring, the ring guides the choice of Relays, the remaining Routers
 * become sinks and origins, and the flows decide who may start late or restart. Late sinks and
 * restarts use dice of their own. Many limits are applied only after the number they override has
 * been taken, so that later numbers keep their place.
 */
#include "support/soak_draw.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>
#include <sstream>
#include <utility>

namespace vrelmox::testing {

namespace {


// Packets a second into one Router. draw_flows scales traffic down to this rate when "busy" is
// left out, and classes() labels draws above it, so both must use the same number.
constexpr std::uint64_t kBusyRate = 450;

// These strings are also the feature names draw_soak passes to allows(), so renaming one changes
// what a limits list can switch off.
const char* shape_name(SoakShape shape) {
  switch (shape) {
    case SoakShape::Chain:
      return "chain";
    case SoakShape::Star:
      return "star";
    case SoakShape::Tree:
      return "tree";
    case SoakShape::Ring:
      return "ring";
  }
  return "?";
}

// Typed flows reach every sink except their own origin, while the other kinds go to the single
// node in flow.to. Rates, receiver counts and restart roles all depend on this split.
bool typed(SoakFlowKind kind) {
  return kind == SoakFlowKind::Ordered || kind == SoakFlowKind::Unordered ||
         kind == SoakFlowKind::Plain;
}

// The links of `shape` over `n` nodes.
void draw_links(SoakDraw& draw, std::size_t n, Dice& dice) {
  auto join = [&](std::size_t a, std::size_t b) { draw.links.push_back(SoakLink{a, b}); };
  switch (draw.shape) {
    case SoakShape::Chain:
      for (std::size_t i = 1; i < n; ++i) join(i - 1, i);
      break;
    case SoakShape::Star:
      for (std::size_t i = 1; i < n; ++i) join(0, i);
      break;
    case SoakShape::Tree:
      // Joining each node to a lower-numbered one keeps the graph connected and free of loops.
      for (std::size_t i = 1; i < n; ++i) join(dice.below(i), i);
      break;
    case SoakShape::Ring:
      // Needs n of at least 3: with n = 2, between(3, n) would compute an empty range and below()
      // would divide by zero. draw_soak draws 3 to 10 nodes.
      draw.ring_size = dice.between(3, n);
      // The modulo closes the loop: a ring of 4 gives 0-1, 1-2, 2-3 and 3-0. The nodes after it
      // then hang on as branches.
      for (std::size_t i = 0; i < draw.ring_size; ++i) join(i, (i + 1) % draw.ring_size);
      for (std::size_t i = draw.ring_size; i < n; ++i) join(dice.below(i), i);
      break;
  }
}

// Which nodes are Relays, and under which names; at least two Routers stay.
void draw_kinds(SoakDraw& draw, Dice& dice, const SoakLimits& limits) {
  // One share holds for the whole network, so a third of the draws aim at no Relays by chance,
  // apart from an all-Relay ring.
  const double share = dice.pick({0.0, 0.3, 0.5});
  const std::uint64_t naming = dice.below(3);  // all named, none named, either
  // A ring made of Relays alone, the other nodes on its branches.
  const bool relay_ring = draw.shape == SoakShape::Ring && dice.chance(0.3);
  for (std::size_t i = 0; i < draw.nodes.size(); ++i) {
    SoakNode& node = draw.nodes[i];
    const bool on_ring = draw.shape == SoakShape::Ring && i < draw.ring_size;
    // The chance comes first in the condition, so each node takes its number from the dice even
    // when the ring makes it a Relay anyway.
    node.relay = dice.chance(share) || (relay_ring && on_ring);
    node.named = naming == 0 || (naming == 2 && dice.chance(0.5));
    // With both kinds of name left out, the second line wins and sets named, but the condition
    // below then rules out Relays altogether.
    if (!limits.allows("named-relay")) node.named = false;
    if (!limits.allows("unnamed-relay")) node.named = true;
    if (!limits.allows("relay") || (on_ring && !limits.allows("ring-relay")) ||
        (!limits.allows("named-relay") && !limits.allows("unnamed-relay"))) {
      node.relay = false;
    }
  }
  // Counted afresh before each step of the loop below, which walks back from the last node until
  // two Routers exist. If all 5 nodes form a ring of Relays, nodes 4 and 3 become Routers.
  // draw_flows needs the second Router to find a target other than the origin.
  auto routers = [&] {
    return std::count_if(draw.nodes.begin(), draw.nodes.end(),
                         [](const SoakNode& node) { return !node.relay; });
  };
  // Nodes off a ring (the last ones) become Routers first.
  for (std::size_t i = draw.nodes.size(); i-- > 0 && routers() < 2;) draw.nodes[i].relay = false;
  // Names are made only now because the letter depends on the final kind: with seed 7, node 2 is
  // "s7y2" as a Relay and "s7r2" as a Router.
  for (std::size_t i = 0; i < draw.nodes.size(); ++i) {
    SoakNode& node = draw.nodes[i];
    if (!node.relay) node.named = true;
    node.name = "s" + std::to_string(draw.seed) + (node.relay ? "y" : "r") + std::to_string(i);
  }
}

std::vector<std::size_t> router_indices(const SoakDraw& draw) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < draw.nodes.size(); ++i) {
    if (!draw.nodes[i].relay) out.push_back(i);
  }
  return out;
}

// Shuffles the Routers and makes the first one to three of them sinks, so a draw has at least one.
// It must follow draw_kinds, which guarantees the Routers to choose from.
void draw_sinks(SoakDraw& draw, Dice& dice) {
  std::vector<std::size_t> routers = router_indices(draw);
  dice.shuffle(routers);
  const std::size_t sinks = dice.between(1, std::min<std::size_t>(3, routers.size()));
  for (std::size_t k = 0; k < routers.size(); ++k) {
    SoakNode& node = draw.nodes[routers[k]];
    node.sink = k < sinks;
    // A node is never both: only Routers passed over as sinks may serve the other endpoint.
    node.other = !node.sink && dice.chance(0.3);
  }
}

void draw_link_settings(SoakDraw& draw, Dice& dice, const SoakLimits& limits) {
  const std::uint64_t framing = dice.below(3);       // plain, framed, either
  const std::uint64_t reliability = dice.below(5);   // on (3 in 5), off, either
  // Values 0 and 1 of framing settle every link alike, and 2 tosses for each link. For
  // reliability, 0 to 2 mean on, 3 off, and 4 a toss for each link.
  for (SoakLink& link : draw.links) {
    link.framed = framing == 1 || (framing == 2 && dice.chance(0.5));
    link.reliable = reliability <= 2 || (reliability == 4 && dice.chance(0.5));
    if (!limits.allows("framed")) link.framed = false;
  }
  // One index picks from all the tables, so the impairments grow together: 1 gives drop and
  // duplicate 0.02, reorder 0.05 and corrupt 0.01, while 2 gives 0.10 for each.
  const std::uint64_t impairment = dice.below(3);  // none, light, heavy
  const double light[] = {0.0, 0.02, 0.10};
  const double reorder[] = {0.0, 0.05, 0.10};
  const double corrupt[] = {0.0, 0.01, 0.10};
  draw.faults.drop = limits.allows("drop") ? light[impairment] : 0;
  draw.faults.duplicate = limits.allows("duplicate") ? light[impairment] : 0;
  draw.faults.reorder = limits.allows("reorder") ? reorder[impairment] : 0;
  draw.faults.corrupt = limits.allows("corrupt") ? corrupt[impairment] : 0;
  // Zero is listed twice, so half of the draws have no delay.
  draw.delay_ms = dice.pick<std::uint64_t>({0, 0, 5, 20});
  if (!limits.allows("delay")) draw.delay_ms = 0;
  draw.advised = dice.chance(0.5);
  if (!limits.allows("advised")) draw.advised = false;
  // Comes last, so when both "advised" and "defaults" are left out the advised settings are used.
  if (!limits.allows("defaults")) draw.advised = true;
}

// The first kind of flow the limits allow, from `kind` on round the list.
std::optional<SoakFlowKind> allowed_kind(SoakFlowKind kind, const SoakLimits& limits) {
  // The order must match the SoakFlowKind enum, because the kind's numeric value is used as its
  // index here.
  constexpr SoakFlowKind kinds[] = {SoakFlowKind::Ordered, SoakFlowKind::Unordered,
                                    SoakFlowKind::Plain, SoakFlowKind::Datagram,
                                    SoakFlowKind::Stream};
  const auto first = static_cast<std::size_t>(kind);
  // Wraps round the end: a Stream (index 4) with "stream" left out tries (4 + 1) % 5 = 0 next,
  // which is Ordered. Nothing is returned only when all five kinds are left out.
  for (std::size_t k = 0; k < std::size(kinds); ++k) {
    const SoakFlowKind candidate = kinds[(first + k) % std::size(kinds)];
    if (limits.allows(soak_flow_name(candidate))) return candidate;
  }
  return std::nullopt;
}

// The Routers joined to `node` by a link.
std::vector<std::size_t> router_neighbours(const SoakDraw& draw, std::size_t node) {
  std::vector<std::size_t> out;
  for (const SoakLink& link : draw.links) {
    // Gives the far end of a link that touches the node, or the node itself as a mark for a link
    // that does not.
    const std::size_t other = link.a == node ? link.b : link.b == node ? link.a : node;
    if (other != node && !draw.nodes[other].relay) out.push_back(other);
  }
  return out;
}

// Gives one to three Routers one to three flows each. It runs after the sinks and links are set,
// because targets come from the links and the busy cut counts packets at the sinks.
void draw_flows(SoakDraw& draw, Dice& dice, const SoakLimits& limits) {
  std::vector<std::size_t> routers = router_indices(draw);
  dice.shuffle(routers);
  const std::size_t origins = dice.between(1, std::min<std::size_t>(3, routers.size()));
  for (std::size_t k = 0; k < origins; ++k) {
    const std::uint64_t count = dice.between(1, 3);
    for (std::uint64_t f = 0; f < count; ++f) {
      SoakFlow flow;
      flow.origin = routers[k];
      // Repeated entries are weights: Ordered and Unordered come up twice in seven, each other
      // kind once in seven.
      const auto drawn = static_cast<SoakFlowKind>(dice.pick<int>({0, 0, 1, 1, 2, 3, 4}));
      // Both rates are drawn though one is used, so that replacing the kind under a limit does not
      // shift the numbers that follow.
      const std::uint64_t typed_rate = dice.between(5, 50);
      const std::uint64_t p2p_rate = dice.between(2, 20);
      // A host reaches by name only the nodes whose address packets its node hears: its
      // neighbours. Most peer-to-peer flows go to one of them.
      std::size_t to = routers[dice.below(routers.size())];
      // The next Router in the shuffled list always differs from the origin, since there are at
      // least two and none appears twice.
      if (to == flow.origin) to = routers[(k + 1) % routers.size()];
      const std::vector<std::size_t> near = router_neighbours(draw, flow.origin);
      const std::size_t near_pick = near.empty() ? 0 : near[dice.below(near.size())];
      if (!near.empty() && dice.chance(0.8)) to = near_pick;
      const std::optional<SoakFlowKind> kind = allowed_kind(drawn, limits);
      // Dropping the flow this late means its numbers have already been taken, so the next flow
      // starts at the same place in the dice.
      if (!kind) continue;
      flow.kind = *kind;
      flow.to = to;
      flow.per_second = static_cast<std::uint32_t>(typed(flow.kind) ? typed_rate : p2p_rate);
      draw.flows.push_back(flow);
    }
  }
  const bool busy = dice.chance(0.15);
  const std::uint32_t busy_rate = static_cast<std::uint32_t>(dice.between(300, 600));
  // Raises just the first Ordered or Unordered flow to the busy rate; Plain and peer-to-peer flows
  // are passed over.
  for (SoakFlow& flow : draw.flows) {
    if (!busy || flow.kind == SoakFlowKind::Plain || !typed(flow.kind)) continue;
    flow.per_second = busy_rate;
    break;
  }
  // Kept below the busy rate: every flow slowed alike.
  if (!limits.allows("busy")) {
    // Measured once, before any rate changes, so every flow is scaled by the same ratio. Flows of
    // 600 and 30 into one sink make 630, and become 600 * 450 / 630 = 428 and 30 * 450 / 630 = 21,
    // together 449. The floor of 1 keeps a slow flow from stopping.
    const std::uint64_t busiest = draw.busiest_receiver_rate();
    for (SoakFlow& flow : draw.flows) {
      if (busiest <= kBusyRate) break;
      flow.per_second = static_cast<std::uint32_t>(
          std::max<std::uint64_t>(1, flow.per_second * kBusyRate / busiest));
    }
  }
}

// Four draws in ten get one or two glitches. Needs start_after_ms and send_ms to be set, as the
// times are taken from them.
void draw_glitches(SoakDraw& draw, Dice& dice, const SoakLimits& limits) {
  if (!dice.chance(0.4)) return;
  const std::uint64_t count = dice.between(1, 2);
  for (std::uint64_t k = 0; k < count; ++k) {
    SoakGlitch glitch;
    glitch.node = dice.below(draw.nodes.size());
    // May fall up to 2 s after the traffic ends, so clocks can also change while the last packets
    // are settling.
    glitch.at_ms = draw.start_after_ms + dice.between(0, draw.send_ms + 2000);
    glitch.kind = dice.chance(0.7) ? SoakGlitchKind::Step : SoakGlitchKind::BadReading;
    // The step and the bad value are both drawn whichever kind came up, and the kind then selects
    // one of them.
    const std::int64_t step =
        dice.pick<std::int64_t>({2000, 45000, 300000, 7200000, -2000, -45000, -300000});
    const std::int64_t bad =
        dice.pick<std::int64_t>({kSoakZeroReading, 315'360'000'000, -3'600'000, 7'200'000});
    glitch.ms = glitch.kind == SoakGlitchKind::Step ? step : bad;
    glitch.after = dice.below(4);
    if (glitch.kind == SoakGlitchKind::Step) {
      // Set for good, or for a while (seconds to an hour) and put right; now and then with bad
      // readings between the step's readings.
      glitch.for_ms = dice.chance(0.5) ? 0
                                       : dice.pick<std::uint64_t>({1500, 5000, 20'000, 3'600'000});
      glitch.bad_every_ms = dice.chance(0.3) ? dice.pick<std::uint64_t>({500, 900}) : 0;
    }
    // Checked after all draws for the glitch, so leaving glitches out costs the same numbers as
    // keeping them.
    if (limits.allows("glitch")) draw.glitches.push_back(glitch);
  }
}

// The restarts take their numbers from a stream of their own (the seed's, mixed with a constant)
// and come last: a draw with them has the same network, traffic, glitches and late sink as
// without.
// Candidates are the nodes the traffic depends on: Relays, the Routers that send and the Routers
// that serve (sinks, and the targets of peer-to-peer flows).
void draw_restarts(SoakDraw& draw, const SoakLimits& limits) {
  Dice dice(draw.seed ^ 0x7265737461727473ull);
  if (!dice.chance(0.4)) return;
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < draw.nodes.size(); ++i) {
    // restart_role reads only the node index, so a restart without times is enough to ask. An
    // empty role means the traffic does not depend on the node.
    if (draw.restart_role(SoakRestart{i}) != "") candidates.push_back(i);
  }
  const std::uint64_t count = dice.between(1, 3);
  const std::uint64_t end = draw.start_after_ms + draw.send_ms;
  // The first stop falls in the first two thirds of the sending time: with send_ms = 3000 it comes
  // 0 to 2000 ms after the start of traffic.
  std::uint64_t at = draw.start_after_ms + dice.below(draw.send_ms * 2 / 3 + 1);
  for (std::uint64_t k = 0; k < count; ++k) {
    SoakRestart restart;
    restart.node = candidates.empty() ? 0 : candidates[dice.below(candidates.size())];
    restart.at_ms = at;
    restart.down_ms = dice.pick<std::uint64_t>({20, 50, 150, 400, 1000, 2000, 3500});
    // The next stop is counted from this node's return plus at least 100 ms, which keeps two nodes
    // from being down together.
    at += restart.down_ms + dice.between(100, 2000);
    // Times only grow, so once one restart falls after the end of the traffic, the later ones do
    // too.
    if (restart.at_ms <= end && !candidates.empty() && limits.allows("restart")) {
      draw.restarts.push_back(restart);
    }
  }
}

std::string glitch_text(const SoakGlitch& glitch) {
  std::string text = "n" + std::to_string(glitch.node) + " at " + std::to_string(glitch.at_ms) +
                     " ms: ";
  if (glitch.kind == SoakGlitchKind::Step) {
    text += "clock set " + std::string(glitch.ms > 0 ? "+" : "") + std::to_string(glitch.ms) + " ms";
    text += glitch.for_ms == 0 ? std::string(" for good")
                               : " for " + std::to_string(glitch.for_ms) + " ms";
    if (glitch.bad_every_ms != 0) {
      text += ", a reading of 0 every " + std::to_string(glitch.bad_every_ms) + " ms";
    }
    return text;
  }
  // A negative offset brings its own minus sign, so -3600000 prints as "now-3600000". The zero
  // reading is a marker value and must not be printed as an offset.
  const std::string reading = glitch.ms == kSoakZeroReading
                                  ? std::string("0")
                                  : (glitch.ms > 0 ? "now+" : "now") + std::to_string(glitch.ms);
  return text + "one reading of " + reading + " after " + std::to_string(glitch.after) + " good";
}

}  // namespace

// Uses no dice: the seed is only stored. Any letter other than 'y', 'u' or 's' gives a plain named
// Router, and start_after_ms stays 0.
SoakDraw shape_draw(std::string_view kinds,
                    const std::vector<std::pair<std::size_t, std::size_t>>& links,
                    std::uint64_t seed) {
  SoakDraw draw;
  draw.seed = seed;
  draw.shape = SoakShape::Tree;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const char k = kinds[i];
    draw.nodes.push_back(
        {std::string(1, k) + std::to_string(i), k == 'y' || k == 'u', k != 'u', k == 's'});
  }
  for (const auto& [a, b] : links) draw.links.push_back(SoakLink{a, b, false, true});
  return draw;
}

// Text that does not begin with a number gives 0, not the fallback, since that is what strtoull
// returns for it.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// The names serve both as text in traffic_line() and as the feature names allowed_kind looks up in
// the limits.
std::string_view soak_flow_name(SoakFlowKind kind) {
  switch (kind) {
    case SoakFlowKind::Ordered:
      return "ordered";
    case SoakFlowKind::Unordered:
      return "unordered";
    case SoakFlowKind::Plain:
      return "plain";
    case SoakFlowKind::Datagram:
      return "datagram";
    case SoakFlowKind::Stream:
      return "stream";
  }
  return "?";
}

SoakLimits SoakLimits::parse(std::string_view list) {
  SoakLimits limits;
  std::stringstream items{std::string(list)};
  std::string item;
  // Empty items are skipped but spaces are kept: "drop, busy" stores " busy", which allows("busy")
  // does not match. Unknown names are stored without complaint.
  while (std::getline(items, item, ',')) {
    if (!item.empty()) limits.without.insert(item);
  }
  return limits;
}

SoakLimits SoakLimits::from_env() {
  const char* text = std::getenv("VRELMOX_SOAK_WITHOUT");
  // getenv returns null for an unset variable, and a string_view must not be built from null.
  return parse(text ? text : "");
}

// The set sorts its items and drops repeats, so "star,busy,busy" comes back as "busy,star".
std::string SoakLimits::text() const {
  std::string out;
  for (const std::string& item : without) out += (out.empty() ? "" : ",") + item;
  return out;
}

namespace {

// Now and then (with traffic from the first millisecond) a sink that originates nothing is
// switched on late: its links carry nothing for the first 1 to 4 s, so its origins' views show it
// seconds after their first packets left. Drawn from dice of its own, so that the rest of each
// seed's draw stays what it was before the soak drew late sinks.
void draw_late_sink(SoakDraw& draw, const SoakLimits& limits) {
  Dice dice(draw.seed ^ 0x1A7E'5147'0000'0000ull);
  // Needs start_after_ms to be set already, and runs after draw_flows because the candidates
  // depend on who sends.
  if (!dice.chance(0.2) || draw.start_after_ms != 0 || !limits.allows("late-sink")) return;
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < draw.nodes.size(); ++i) {
    const bool origin = std::any_of(draw.flows.begin(), draw.flows.end(),
                                    [&](const SoakFlow& flow) { return flow.origin == i; });
    if (draw.nodes[i].sink && !origin) candidates.push_back(i);
  }
  const std::uint64_t late_ms = dice.pick<std::uint64_t>({1000, 2000, 4000});
  if (candidates.empty()) return;
  draw.late_node = candidates[dice.below(candidates.size())];
  // A late_ms other than 0 is what marks the draw as having a late sink; late_node alone means
  // nothing, as 0 is also a valid node.
  draw.late_ms = late_ms;
}

}  // namespace

// The order of the calls is part of the result: they share one dice, so moving, adding or removing
// a draw gives existing seeds different networks. The last two calls have their own dice but read
// the flows and times set before them.
SoakDraw draw_soak(std::uint64_t seed, const SoakLimits& limits) {
  Dice dice(seed);
  SoakDraw draw;
  draw.seed = seed;
  const std::size_t n = dice.between(3, 10);
  std::vector<SoakShape> shapes;
  for (SoakShape shape : {SoakShape::Chain, SoakShape::Star, SoakShape::Tree, SoakShape::Ring}) {
    if (limits.allows(shape_name(shape))) shapes.push_back(shape);
  }
  // Always one number out of four, then folded onto the shapes allowed. Without "chain" the list
  // is star, tree, ring, and a 3 gives 3 % 3 = 0, a star. With no shape allowed a chain is used.
  const std::uint64_t shape = dice.below(4);
  draw.shape = shapes.empty() ? SoakShape::Chain : shapes[shape % shapes.size()];
  draw.nodes.resize(n);
  draw_links(draw, n, dice);
  draw_kinds(draw, dice, limits);
  draw_sinks(draw, dice);
  draw_link_settings(draw, dice, limits);
  draw.send_ms = dice.between(1500, 4000);
  draw.start_after_ms = limits.allows("early") ? 0 : 5000;
  draw_flows(draw, dice, limits);
  draw_glitches(draw, dice, limits);
  draw_late_sink(draw, limits);
  draw_restarts(draw, limits);
  return draw;
}

// Adds up the load for each node and returns the largest. With sinks n0 and n2, 50 ordered packets
// a second from n0 and 10 datagrams a second to n2, n0 counts 0 and n2 counts 60.
std::uint64_t SoakDraw::busiest_receiver_rate() const {
  std::vector<std::uint64_t> rate(nodes.size(), 0);
  for (const SoakFlow& flow : flows) {
    if (!typed(flow.kind)) {
      rate[flow.to] += flow.per_second;
      continue;
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].sink && i != flow.origin) rate[i] += flow.per_second;
    }
  }
  return rate.empty() ? 0 : *std::max_element(rate.begin(), rate.end());
}

std::string SoakDraw::shape_line() const {
  std::ostringstream out;
  out << shape_name(shape);
  if (shape == SoakShape::Ring) out << " (ring of " << ring_size << ")";
  out << " of " << nodes.size() << ":";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const SoakNode& node = nodes[i];
    out << " n" << i << (node.relay ? (node.named ? "=Relay" : "=Relay\"RELAY\"") : "=Router");
    if (node.sink) out << "+sink";
    if (node.other) out << "+other";
  }
  out << "; links";
  for (const SoakLink& link : links) {
    // The marks follow the link directly: a framed link from 0 to 1 with hop-by-hop off prints as
    // "0-1fu".
    out << " " << link.a << "-" << link.b << (link.framed ? "f" : "") << (link.reliable ? "" : "u");
  }
  out << " (f framed, u hop-by-hop off); faults drop " << faults.drop << " dup "
      << faults.duplicate << " reorder " << faults.reorder << " corrupt " << faults.corrupt
      << ", delay " << delay_ms << " ms; " << (advised ? "advised settings" : "defaults");
  return out.str();
}

std::string SoakDraw::traffic_line() const {
  std::ostringstream out;
  out << "for " << send_ms << " ms from " << start_after_ms << " ms:";
  for (const SoakFlow& flow : flows) {
    out << " n" << flow.origin << " " << soak_flow_name(flow.kind);
    // Typed flows print no target because they go to every sink, which shape_line() marks.
    if (!typed(flow.kind)) out << "->n" << flow.to;
    out << " " << flow.per_second << "/s;";
  }
  out << " busiest receiver " << busiest_receiver_rate() << "/s";
  for (const SoakGlitch& glitch : glitches) out << "; glitch " << glitch_text(glitch);
  if (late_ms != 0) out << "; n" << late_node << " switched on at " << late_ms << " ms";
  for (const SoakRestart& restart : restarts) {
    out << "; restart n" << restart.node << " (" << restart_role(restart) << ") at "
        << restart.at_ms << " ms, down " << restart.down_ms << " ms";
  }
  return out.str();
}

// Builds labels from the finished draw rather than from the limits, so they tell what was drawn,
// not what was permitted.
std::vector<std::string> SoakDraw::classes() const {
  std::vector<std::string> out = {shape_name(shape)};
  bool relays = false, named = false, unnamed = false, ring_relay = false;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].relay) continue;
    relays = true;
    (nodes[i].named ? named : unnamed) = true;
    // Ring nodes have the lowest indices, so comparing with ring_size tells them from the
    // branches.
    ring_relay = ring_relay || (shape == SoakShape::Ring && i < ring_size);
  }
  out.push_back(relays ? "with relays" : "routers only");
  if (named) out.push_back("named relays");
  if (unnamed) out.push_back("unnamed relays");
  if (ring_relay) out.push_back("relays on a ring");
  for (SoakFlowKind kind : {SoakFlowKind::Datagram, SoakFlowKind::Stream}) {
    if (std::any_of(flows.begin(), flows.end(),
                    [&](const SoakFlow& flow) { return flow.kind == kind; })) {
      out.push_back(std::string(soak_flow_name(kind)) + "s");
    }
  }
  const bool lossy = faults.drop > 0 || faults.duplicate > 0 || faults.reorder > 0 ||
                     faults.corrupt > 0;
  out.push_back(lossy ? "impaired" : "lossless");
  if (std::any_of(links.begin(), links.end(), [](const SoakLink& l) { return l.framed; })) {
    out.push_back("framed");
  }
  if (std::any_of(links.begin(), links.end(), [](const SoakLink& l) { return !l.reliable; })) {
    out.push_back("hop-by-hop off somewhere");
  }
  if (!glitches.empty()) out.push_back("clock glitches");
  if (late_ms != 0) out.push_back("late sink");
  out.push_back(restarts.empty() ? "no restarts" : "restarts");
  // A set, so that two restarts of the same role add one label, not two.
  std::set<std::string> roles;
  for (const SoakRestart& restart : restarts) roles.insert("restarts a " + restart_role(restart));
  out.insert(out.end(), roles.begin(), roles.end());
  if (busiest_receiver_rate() > kBusyRate) out.push_back("busy receiver");
  out.push_back(start_after_ms == 0 ? "from the first ms" : "after 5 s");
  out.push_back(advised ? "advised settings" : "defaults");
  return out;
}

// Links, sinks, impairments, delay and settings are kept, so the twin differs in its node kinds
// and its lack of traffic and disturbances. The original draw is left unchanged.
SoakDraw SoakDraw::routers_twin() const {
  SoakDraw twin = *this;
  for (SoakNode& node : twin.nodes) {
    node.relay = false;
    node.named = true;
  }
  twin.flows.clear();
  twin.glitches.clear();
  // Enough to cancel the late sink; late_node may keep its old value.
  twin.late_ms = 0;
  twin.restarts.clear();
  return twin;
}

// Works the role out from the flows and sinks each time, so an answer given before the flows are
// drawn would miss senders and peer-to-peer targets.
std::string SoakDraw::restart_role(const SoakRestart& restart) const {
  const std::size_t node = restart.node;
  // at() throws for an index outside the network, which also covers the plain indexing below. A
  // Relay is answered at once, as flows start and end at Routers.
  if (nodes.at(node).relay) return "relay";
  bool sends = false, receives = nodes[node].sink;
  for (const SoakFlow& flow : flows) {
    sends = sends || flow.origin == node;
    // Typed flows are left out here because their receivers are the sinks, already counted above.
    receives = receives || (!typed(flow.kind) && flow.to == node);
  }
  if (sends && receives) return "sender and receiver";
  return sends ? "sender" : receives ? "receiver" : "";
}

}  // namespace vrelmox::testing
