// The counting steps of a side transmit over a node's locked tables: a successful transmit
// records one link probe sample and the side's and type's transmit counters, a failed one the
// failure counters. A side removed while its callback ran gets neither: its records are not
// brought back, nor are they given to a side that took its id since (`tx` is the callback the
// send took from its side: sending_side).
#pragma once

#include <cstdint>

#include "node/node_state.hpp"
#include "routing/route_table.hpp"
#include "stats/counters.hpp"

namespace vrelmox {

// One packet accepted by the side's callback: `bytes` handed over in `attempts` calls between
// `start_ms` and `end_ms`.
template <class Kind>
void record_side_tx(NodeState<Kind>& state, std::uint64_t side, const SideTx& tx,
                    std::uint32_t type, std::uint64_t bytes, bool relayed, std::uint64_t attempts,
                    std::uint64_t start_ms, std::uint64_t end_ms) {
  if (!sending_side(state, side, tx)) return;
  apply_link_probe_sample(state.routes, side, bytes, link_probe_rate(bytes, start_ms, end_ms),
                          end_ms);
  count_side_tx(state.counters, side, type, bytes, relayed, attempts);
}

// One packet the side's callback finally refused after `attempts` calls.
template <class Kind>
void record_side_tx_failure(NodeState<Kind>& state, std::uint64_t side, const SideTx& tx,
                            std::uint32_t type, std::uint64_t attempts) {
  if (!sending_side(state, side, tx)) return;
  count_side_tx_failure(state.counters, side, type, attempts);
}

}  // namespace vrelmox
