/*
 * Adds each counted event to the records it concerns: the side's, the data type's nested inside
 * it, the node-wide totals, or several of these. The per-side counts get their two records from
 * records(), which tries the memo of recent pairs before it searches the maps, and makes what is
 * missing. The memo holds raw pointers into those maps, so the functions that replace or remove a
 * side's record clear it first. Since a count makes missing records, one for a side already
 * removed starts a new record for it.
 */
#include "stats/counters.hpp"

#include <cassert>

#include "config/saturating.hpp"

namespace vrelmox {
namespace {

void add(std::uint64_t& counter, std::uint64_t amount) {
  counter = saturating_add(counter, amount);
}

// References, so that the callers' `auto [s, t]` names the stored records and the additions land
// in the maps, not in copies.
struct Records {
  SideCounters& side;
  DataTypeCounters& type;
};

// records() of a pair counted on none of the last few times: found in the maps, made when
// missing, and remembered.
[[gnu::noinline]] Records look_up_records(NodeCounters& counters, std::uint64_t side,
                                          std::uint32_t type) {
  // The remembered addresses rely on std::map, where inserting another side or type moves no
  // existing record. A container that relocates its elements would leave the memo dangling.
  SideCounters& s = counters.sides[side];
  DataTypeCounters& t = s.data_types[type];
  counters.counted.remember({side, type, &s, &t});
  return {s, t};
}

// The side's and the type's records, made when missing.
inline Records records(NodeCounters& counters, std::uint64_t side, std::uint32_t type) {
  if (const CountedRecords::Entry* known = counters.counted.find(side, type)) {
    // The maps are searched again only where asserts are compiled in; with NDEBUG a remembered
    // pair costs no map search.
    assert(known->side_record == &counters.sides.at(side));
    assert(known->type_record == &known->side_record->data_types.at(type));
    return {*known->side_record, *known->type_record};
  }
  return look_up_records(counters, side, type);
}

}  // namespace

void reset_side_counters(NodeCounters& counters, std::uint64_t side) {
  // Replacing an existing side's record destroys its per-type records, to which the memo may still
  // point.
  counters.counted.clear();
  counters.sides.insert_or_assign(side, SideCounters{});
}

void remove_side_counters(NodeCounters& counters, std::uint64_t side) {
  counters.counted.clear();
  // Both losses are read before the erase, which ends the record `found` refers to. A side with no
  // record adds nothing.
  if (const auto found = counters.sides.find(side); found != counters.sides.end()) {
    add(counters.removed_sides_frames_given_up, found->second.reliable_frames_given_up);
    add(counters.removed_sides_gaps_skipped, found->second.reliable_gaps_skipped);
    counters.sides.erase(found);
  }
}

void count_side_rx(NodeCounters& counters, std::uint64_t side, std::uint32_t type,
                   std::uint64_t bytes) {
  auto [s, t] = records(counters, side, type);
  add(s.rx_packets, 1);
  add(s.rx_bytes, bytes);
  add(s.relayed_rx_packets, 1);
  add(s.relayed_rx_bytes, bytes);
  add(t.rx_packets, 1);
  add(t.rx_bytes, bytes);
  // count_local_delivery raises the type's rx_packets but not this counter: one packet received
  // and then delivered here leaves them at 2 and 1.
  add(t.relayed_rx_packets, 1);
  add(t.relayed_rx_bytes, bytes);
}

void count_side_tx(NodeCounters& counters, std::uint64_t side, std::uint32_t type,
                   std::uint64_t bytes, bool relayed, std::uint64_t attempts) {
  auto [s, t] = records(counters, side, type);
  add(s.tx_packets, 1);
  add(s.tx_bytes, bytes);
  add(t.tx_packets, 1);
  add(t.tx_bytes, bytes);
  if (relayed) {
    add(s.relayed_tx_packets, 1);
    add(s.relayed_tx_bytes, bytes);
    add(t.relayed_tx_packets, 1);
    add(t.relayed_tx_bytes, bytes);
  }
  // Nearly every packet is taken by the first call: the retry counters, to which it would add
  // nothing, are touched only when the callback was called again.
  if (attempts > 1) {
    // The last call is the one that took the packet, so 3 attempts are 2 retries. The test above
    // also keeps 0 attempts from wrapping round to a huge count.
    const std::uint64_t retries = attempts - 1;
    // The node-wide total_handler_retries is not raised here, whereas count_side_tx_failure does
    // raise it.
    add(s.tx_retries, retries);
    add(s.total_handler_retries, retries);
    add(t.tx_retries, retries);
  }
}

// Leaves tx_packets and tx_bytes alone, as the packet was not taken. `retries` is added as given,
// without the one that count_side_tx takes off its `attempts`.
void count_side_tx_failure(NodeCounters& counters, std::uint64_t side, std::uint32_t type,
                           std::uint64_t retries) {
  add(counters.total_handler_failures, 1);
  add(counters.total_handler_retries, retries);
  auto [s, t] = records(counters, side, type);
  add(s.tx_handler_failures, 1);
  add(s.tx_retries, retries);
  add(s.total_handler_retries, retries);
  add(t.handler_failures, 1);
  add(t.tx_retries, retries);
}

void count_local_delivery(NodeCounters& counters, std::uint64_t side, std::uint32_t type) {
  auto [s, t] = records(counters, side, type);
  add(s.local_delivery_packets, 1);
  // Kept as the exports have always shown it: the type's rx_packets counts a packet delivered
  // here a second time (once at receipt, once now), while its rx_bytes counted it only once.
  add(t.rx_packets, 1);
}

// The retries go to the side's total but not to tx_retries, which count_side_tx and
// count_side_tx_failure raise. The type has one handler_failures for local and transmit failures
// alike; the side keeps the two apart.
void count_handler_failure(NodeCounters& counters, std::uint64_t side, std::uint32_t type,
                           std::uint64_t retries) {
  auto [s, t] = records(counters, side, type);
  add(s.local_handler_failures, 1);
  add(s.total_handler_retries, retries);
  add(t.handler_failures, 1);
}

// When the side is removed, only the side's figure is carried into the node's totals; the per-type
// one goes with the record.
void count_reliable_given_up(NodeCounters& counters, std::uint64_t side, std::uint32_t type) {
  auto [s, t] = records(counters, side, type);
  add(s.reliable_frames_given_up, 1);
  add(t.reliable_frames_given_up, 1);
}

void count_reliable_gap_skipped(NodeCounters& counters, std::uint64_t side, std::uint32_t type) {
  auto [s, t] = records(counters, side, type);
  add(s.reliable_gaps_skipped, 1);
  add(t.reliable_gaps_skipped, 1);
}

void count_forward_unremembered(NodeCounters& counters) {
  add(counters.forwarded_ids_unremembered, 1);
}

void count_packet_without_target(NodeCounters& counters) {
  add(counters.received_packets_without_target, 1);
}

void count_received_packet_dropped(NodeCounters& counters) {
  add(counters.received_packets_dropped, 1);
}

void count_late_copy_dropped(NodeCounters& counters) {
  add(counters.late_copies_dropped, 1);
}

void count_e2e_given_up(NodeCounters& counters) {
  add(counters.end_to_end_given_up, 1);
}

void count_relay_side_tx(NodeCounters& counters, std::uint64_t side, std::uint32_t type,
                         std::uint64_t bytes) {
  // With 1 attempt the retry counters stay untouched.
  count_side_tx(counters, side, type, bytes, true, 1);
}

void count_relay_side_tx_failure(NodeCounters& counters, std::uint64_t side, std::uint32_t type) {
  count_side_tx_failure(counters, side, type, 1);
}

}  // namespace vrelmox
