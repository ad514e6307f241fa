// How much of a node's memory budget each budgeted structure holds, in the units of the shared
// queue budget (byte estimates and item counts, never allocator figures): the shared total, the
// queues and the recent-id ring, the identities remembered as delivered, the reliable receive
// buffer, what packed sides hold of frames that complete no packet yet (unfinished chunk
// transfers and Compact frames waiting for their template), the topology, the schema registry and,
// on a Router, the interrupt receive queue and the network variable cache.
//
// Gathered over a node's locked tables by one function for both node kinds, written as JSON
// after the lock is released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "node/node_state.hpp"
#include "services/service_tables.hpp"
#include "stats/runtime_stats.hpp"

namespace vrelmox {

// A structure's bytes held now, its byte budget, and its number of items.
struct BudgetFigures {
  std::uint64_t used = 0;
  std::uint64_t allocated = 0;
  std::uint64_t len = 0;
  friend bool operator==(const BudgetFigures&, const BudgetFigures&) = default;
};

struct MemoryLayout {
  const char* kind = "router";  // "router" or "relay"
  std::uint64_t shared_used = 0;
  std::uint64_t shared_allocated = 0;
  BudgetFigures rx_queue;
  std::optional<BudgetFigures> isr_rx_queue;  // Router
  BudgetFigures tx_queue;
  std::optional<BudgetFigures> replay_queue;  // Relay
  BudgetFigures recent_rx;
  // The identities remembered as delivered end to end: their bytes, the most they may take
  // (delivered_ids_limit), their number.
  BudgetFigures delivered_ids;
  // The identities passed on, remembered with the side their last copy came in on (sharing
  // that limit with the delivered ones).
  BudgetFigures forwarded_ids;
  BudgetFigures reliable_rx_buffer;
  BudgetFigures side_reassembly;
  std::uint64_t discovery_used = 0;
  std::uint64_t discovery_allocated = 0;
  std::uint64_t schema_used = 0;
  std::uint64_t schema_allocated = 0;
  std::optional<BudgetFigures> network_variable_cache;  // Router

  friend bool operator==(const MemoryLayout&, const MemoryLayout&) = default;
};

// What a Router keeps outside the common node tables: its interrupt receive queue (read under
// its busy flag before the state lock; zero while another thread holds the flag) and its network
// variable cache (read under the state lock). A Relay has neither.
struct MemoryLayoutExtras {
  std::optional<QueueFill> interrupt_rx;
  std::optional<QueueFill> network_variable_cache;
};

// The network variable cache's entries and the sum of their packets' byte costs.
QueueFill network_variable_cache_fill(const NetworkVariableState& variables);

template <class Kind>
MemoryLayout gather_memory_layout(const NodeState<Kind>& state,
                                  const MemoryLayoutExtras& extras = {});

// {"kind":"router","shared_queue_bytes_used":..,...}: the figures present, in the fixed order
// (shared, rx, isr rx, tx, replay, recent, delivered identities, reliable buffer, side
// reassembly, discovery, schema, network variable cache).
std::string write_memory_layout_json(const MemoryLayout& layout);

extern template MemoryLayout gather_memory_layout(const RouterNodeState&,
                                                  const MemoryLayoutExtras&);
extern template MemoryLayout gather_memory_layout(const RelayNodeState&, const MemoryLayoutExtras&);

}  // namespace vrelmox
