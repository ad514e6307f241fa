// One run of the randomised soak: the drawn network is built on the test network, its flows
// offer their packets from the start (a refused one is offered again on the next tick), the
// glitches hit the clocks on the way, and once the network has drained the run checks that
//   - every accepted reliable packet, datagram and stream frame reached each node it was for
//     exactly once, or that its origin counted it given up (end_to_end_given_up, checked packet
//     by packet against the identities it gave up), or, for a stream frame, that the origin heard
//     its stream end (a Reset or Closed event);
//   - no packet of any kind arrived twice, altered, at a node it was not for, or after its send
//     was refused;
//   - on links that lose nothing, no origin gave up a packet, but for an origin past its
//     documented capacity: one whose reliable_max_end_to_end_pending is below one and a half
//     times the packets it originates tracked end to end (all but plain typed packets) a second
//     times the round trip plus reliable_retransmit_ms may push its oldest pending packets out of
//     its full table, counted in end_to_end_given_up: counted overflow, shown in the figures, not
//     a fault; likewise an origin whose view shows a node only after it sent packets for it
//     while its view was young, when those packets (all owed to that node at once) and the ones
//     it sends within the round trip to it plus reliable_retransmit_ms are past the same rule,
//     for the packets it sent from a lifetime before the node was shown to a lifetime after;
//   - no receive or processing call failed, other than on a frame a link corrupted;
//   - every Router's pending deliveries emptied, and no hop-by-hop frame or gap still waits
//     after the idle window that waited before it;
//   - the network, once idle, sends no more than the same shape made of Routers does (a small
//     factor, plus a frame a second on each link), and on a ring made of Relays alone no more
//     than each Relay's announcements going round the whole ring both ways add to that.
// A packet missing at a node its origin's view did not show within the packet's lifetime
// (e2e_copy_lifetime_ms() after it was sent: no copy goes out after that) is no fault: that node
// cannot be told from one that joined later (counted apart in the figures). One missing at a
// node shown within its lifetime, and not counted, is; one whose node was not shown when it was
// sent is told apart ("shown to its origin later").
// A node that restarts (stops, then a fresh Router or Relay takes its place on its links) is
// excused what a restart costs, and nothing more:
//   - a packet its origin accepted before the origin's restart may be missing, uncounted, only
//     when the origin still held it at its restart: pending end to end, watched for the nodes
//     its view shows later within the packet's lifetime, in its transmit queue, or in a side's
//     hop-by-hop history;
//   - a receiver that restarted may get a packet twice only when the first copy came before its
//     restart and the second after (at most one copy in each of its lives; a stream accepted
//     again likewise);
//   - a packet sent to a node while it was down is delivered after it is back, or counted at
//     its origin, as any packet is; on links that lose nothing, a packet given up while a node
//     was down or the network was carrying again after it (kRestartRecoveryMs) is counted, not
//     a fault.
// The verdict says what each rule excused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/soak_draw.hpp"

namespace vrelmox::testing {

struct SoakOutcome {
  // One line per kind of fault found ("3 duplicates", ...); none for a clean run.
  std::vector<std::string> faults;
  // The evidence, a line per packet or error (the first few of each kind).
  std::vector<std::string> details;
  // The run's figures on one line.
  std::string figures;
  // What the restarts excused, by rule ("3 missing, held by their origin at its restart", ...).
  std::vector<std::string> excused;

  bool clean() const { return faults.empty(); }
  // "clean", or "FAILED: " and the faults; then what the restarts excused.
  std::string verdict() const;
};

struct SoakOptions {
  // Also runs the same shape made of Routers to bound the idle traffic (without it the idle
  // figure is only reported).
  bool twin_idle = true;
  // Prints, as it happens, every hop and delivery of packet `trace_number` of flow `trace_flow`
  // (hops on framed sides are not seen), and every stream event of that flow.
  std::optional<std::size_t> trace_flow;
  std::uint32_t trace_number = 0;
};

// Runs the draw and checks it.
SoakOutcome run_soak(const SoakDraw& draw, const SoakOptions& options = {});

}  // namespace vrelmox::testing
