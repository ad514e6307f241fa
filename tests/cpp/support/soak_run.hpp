// One run of the randomised soak: the drawn network is built on the test network, its flows
// offer their packets from the start (a refused one is offered again on the next tick), the
// glitches hit the clocks on the way, and once the network has drained the run checks that
//   - every accepted reliable packet, datagram and stream frame reached each node it was for
//     exactly once, or that its origin counted it given up (end_to_end_given_up, checked packet
//     by packet against the identities it gave up);
//   - no packet of any kind arrived twice, altered, or after its send was refused;
//   - no receive or processing call failed, other than on a frame a link corrupted;
//   - every Router's pending deliveries and every hop's history emptied;
//   - the network, once idle, sends no more than the same shape made of Routers does (a small
//     factor, plus a frame a second on each link).
#pragma once

#include <cstdint>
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

  bool clean() const { return faults.empty(); }
  // "clean", or "FAILED: " and the faults.
  std::string verdict() const;
};

// Runs the draw and checks it; `twin_idle` also runs the same shape made of Routers to bound
// the idle traffic (without it the idle figure is only reported).
SoakOutcome run_soak(const SoakDraw& draw, bool twin_idle = true);

}  // namespace vrelmox::testing
