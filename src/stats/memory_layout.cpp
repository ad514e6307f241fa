/*
 * Takes a snapshot of the bytes and items held by a node's structures and writes it as one flat
 * JSON object. gather_memory_layout() copies plain figures out of the node's tables, the schema
 * registry and the caller's extras, and write_memory_layout_json() later needs only that copy.
 * Structures without a limit of their own report the node's whole budget as allocated, so the
 * allocated figures overlap and do not add up to a total.
 */
#include "stats/memory_layout.hpp"

#include "config/registry.hpp"
#include "config/saturating.hpp"
#include "queue/budget.hpp"
#include "queue/items.hpp"
#include "stats/json_writer.hpp"

namespace vrelmox {

namespace {

template <class Queue>
BudgetFigures queue_figures(const Queue& queue) {
  return {queue.used_bytes(), queue.max_bytes(), queue.length()};
}

// A structure without a budget of its own counts against the node's whole budget.
BudgetFigures budgeted(const QueueFill& fill, std::uint64_t budget) {
  return {fill.bytes, budget, fill.len};
}

void write_figures(JsonWriter& out, const char* prefix, const BudgetFigures& figures) {
  // The prefix forms three keys, so "rx_queue" gives rx_queue_bytes_used, rx_queue_bytes_allocated
  // and rx_queue_len. key() copies the characters at once, which lets the joined strings be
  // temporaries.
  const std::string name(prefix);
  out.key(name + "_bytes_used").u64(figures.used);
  out.key(name + "_bytes_allocated").u64(figures.allocated);
  out.key(name + "_len").u64(figures.len);
}

}  // namespace

QueueFill network_variable_cache_fill(const NetworkVariableState& variables) {
  QueueFill fill;
  fill.len = variables.cache.size();
  for (const auto& [type, entry] : variables.cache) {
    // The sum stops at the largest value instead of wrapping to a small, misleading one.
    fill.bytes = saturating_add(fill.bytes, packet_byte_cost(entry.packet));
  }
  return fill;
}

template <class Kind>
MemoryLayout gather_memory_layout(const NodeState<Kind>& state, const MemoryLayoutExtras& extras) {
  const NodeTables<Kind>& tables = state.tables;
  const std::uint64_t budget = tables.memory.max_queue_budget;
  MemoryLayout layout;
  layout.kind = Kind::kNodeName;
  layout.discovery_used = estimate_topology_bytes(tables);
  layout.discovery_allocated = budget;
  // The registry is shared by the process, so nodes in one process report the same structure here,
  // each against its own budget.
  layout.schema_used = SchemaRegistry::global().memory_bytes();
  layout.schema_allocated = budget;
  // An absent fill leaves the optional empty and its keys out of the JSON, whereas a present fill
  // of zero is written as zeros.
  if (extras.network_variable_cache) {
    layout.network_variable_cache = budgeted(*extras.network_variable_cache, budget);
  }
  layout.reliable_rx_buffer = {map_bytes_used(tables.reliable_rx), budget,
                               buffered_frame_count(tables.reliable_rx)};
  layout.side_reassembly = {tables.side_reassembly_bytes, budget, tables.side_reassembly_items};
  layout.shared_used = shared_queue_bytes_used(tables);
  layout.shared_allocated = budget;
  layout.rx_queue = queue_figures(tables.rx_queue);
  if (extras.interrupt_rx) layout.isr_rx_queue = budgeted(*extras.interrupt_rx, budget);
  layout.tx_queue = queue_figures(tables.tx_queue);
  // For a kind without a replay queue this statement is discarded at compile time, so its tables
  // need no replay_queue member.
  if constexpr (Kind::kHasReplayQueue) layout.replay_queue = queue_figures(tables.replay_queue);
  layout.recent_rx = queue_figures(tables.recent_rx_ids);
  // Both identity sets show the same limit, computed from the node's memory settings, rather than
  // a share each.
  layout.delivered_ids = {tables.delivered_ids.used_bytes(), delivered_ids_limit(tables.memory),
                          tables.delivered_ids.size()};
  layout.forwarded_ids = {tables.forwarded_ids.used_bytes(), delivered_ids_limit(tables.memory),
                          tables.forwarded_ids.size()};
  return layout;
}

// The template's body is visible only in this source, so another node kind needs an instantiation
// here and the matching extern declaration in the header.
template MemoryLayout gather_memory_layout(const RouterNodeState&, const MemoryLayoutExtras&);
template MemoryLayout gather_memory_layout(const RelayNodeState&, const MemoryLayoutExtras&);

std::string write_memory_layout_json(const MemoryLayout& layout) {
  JsonObjectWriter out;
  out.key("kind").string(layout.kind);
  out.key("shared_queue_bytes_used").u64(layout.shared_used);
  out.key("shared_queue_bytes_allocated").u64(layout.shared_allocated);
  write_figures(out, "rx_queue", layout.rx_queue);
  if (layout.isr_rx_queue) write_figures(out, "isr_rx_queue", *layout.isr_rx_queue);
  write_figures(out, "tx_queue", layout.tx_queue);
  if (layout.replay_queue) write_figures(out, "replay_queue", *layout.replay_queue);
  write_figures(out, "recent_rx", layout.recent_rx);
  write_figures(out, "delivered_ids", layout.delivered_ids);
  write_figures(out, "forwarded_ids", layout.forwarded_ids);
  write_figures(out, "reliable_rx_buffer", layout.reliable_rx_buffer);
  write_figures(out, "side_reassembly", layout.side_reassembly);
  out.key("discovery_bytes_used").u64(layout.discovery_used);
  out.key("discovery_bytes_allocated").u64(layout.discovery_allocated);
  out.key("schema_bytes_used").u64(layout.schema_used);
  out.key("schema_bytes_allocated").u64(layout.schema_allocated);
  if (layout.network_variable_cache) {
    write_figures(out, "network_variable_cache", *layout.network_variable_cache);
  }
  // finish() is not virtual: called on the JsonObjectWriter it closes the outer brace, while
  // through a JsonWriter reference it would return the text without it.
  return out.finish();
}

}  // namespace vrelmox
