#include "stats/counters.hpp"

#include "config/saturating.hpp"

namespace vrelmox {
namespace {

void add(std::uint64_t& counter, std::uint64_t amount) {
  counter = saturating_add(counter, amount);
}

}  // namespace

void count_side_rx(NodeCounters& counters, std::uint64_t side, std::uint32_t type,
                   std::uint64_t bytes) {
  SideCounters& s = counters.sides[side];
  DataTypeCounters& t = s.data_types[type];
  add(s.rx_packets, 1);
  add(s.rx_bytes, bytes);
  add(s.relayed_rx_packets, 1);
  add(s.relayed_rx_bytes, bytes);
  add(t.rx_packets, 1);
  add(t.rx_bytes, bytes);
  add(t.relayed_rx_packets, 1);
  add(t.relayed_rx_bytes, bytes);
}

void count_side_tx(NodeCounters& counters, std::uint64_t side, std::uint32_t type,
                   std::uint64_t bytes, bool relayed, std::uint64_t attempts) {
  SideCounters& s = counters.sides[side];
  DataTypeCounters& t = s.data_types[type];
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
    const std::uint64_t retries = attempts - 1;
    add(s.tx_retries, retries);
    add(s.total_handler_retries, retries);
    add(t.tx_retries, retries);
  }
}

void count_side_tx_failure(NodeCounters& counters, std::uint64_t side, std::uint32_t type,
                           std::uint64_t retries) {
  add(counters.total_handler_failures, 1);
  add(counters.total_handler_retries, retries);
  SideCounters& s = counters.sides[side];
  DataTypeCounters& t = s.data_types[type];
  add(s.tx_handler_failures, 1);
  add(s.tx_retries, retries);
  add(s.total_handler_retries, retries);
  add(t.handler_failures, 1);
  add(t.tx_retries, retries);
}

void count_local_delivery(NodeCounters& counters, std::uint64_t side, std::uint32_t type) {
  SideCounters& s = counters.sides[side];
  add(s.local_delivery_packets, 1);
  // Kept as the exports have always shown it: the type's rx_packets counts a packet delivered
  // here a second time (once at receipt, once now), while its rx_bytes counted it only once.
  add(s.data_types[type].rx_packets, 1);
}

void count_handler_failure(NodeCounters& counters, std::uint64_t side, std::uint32_t type,
                           std::uint64_t retries) {
  SideCounters& s = counters.sides[side];
  add(s.local_handler_failures, 1);
  add(s.total_handler_retries, retries);
  add(s.data_types[type].handler_failures, 1);
}

void count_reliable_given_up(NodeCounters& counters, std::uint64_t side, std::uint32_t type) {
  SideCounters& s = counters.sides[side];
  add(s.reliable_frames_given_up, 1);
  add(s.data_types[type].reliable_frames_given_up, 1);
}

void count_reliable_gap_skipped(NodeCounters& counters, std::uint64_t side, std::uint32_t type) {
  SideCounters& s = counters.sides[side];
  add(s.reliable_gaps_skipped, 1);
  add(s.data_types[type].reliable_gaps_skipped, 1);
}

void count_e2e_given_up(NodeCounters& counters) {
  add(counters.end_to_end_given_up, 1);
}

void count_relay_side_tx(NodeCounters& counters, std::uint64_t side, std::uint32_t type,
                         std::uint64_t bytes) {
  count_side_tx(counters, side, type, bytes, true, 1);
}

void count_relay_side_tx_failure(NodeCounters& counters, std::uint64_t side, std::uint32_t type) {
  count_side_tx_failure(counters, side, type, 1);
}

}  // namespace vrelmox
