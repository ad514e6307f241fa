// Adding, removing and switching sides; clearing the queues.
#include <utility>

#include "router/router.hpp"

namespace vrelmox {
namespace {

// Matches the two kinds of record that name their side. A Routed item has its sides picked only
// when it is sent, and an E2eRetransmit holds just a key, so both stay queued when a side is
// purged.
bool tx_bound_to_side(const TxRecord& record, std::uint64_t side) {
  if (const auto* to_side = std::get_if<TxItem::ToSide>(&record.item.value)) {
    return to_side->side == side;
  }
  if (const auto* resend = std::get_if<TxItem::ReliableResend>(&record.item.value)) {
    return resend->side == side;
  }
  return false;
}

bool rx_from_side(const RxItem& item, std::uint64_t side) {
  return item.source == side;
}

}  // namespace

std::uint64_t Router::add_side(SharedString side_name, SideTx tx, SideTransportConfig settings,
                               bool reliable_enabled) {
  // Read before the state lock is taken, as the clock may be host code that calls back into this
  // Router.
  const std::uint64_t now = clock_->now_ms();
  NodeSide side =
      make_node_side(std::move(side_name), std::move(tx), std::move(settings), reliable_enabled);
  auto state = state_.lock();
  return add_node_side(*state, std::move(side), now);
}

// The caller holds the state lock: the queue is edited through the locked state passed in.
void Router::purge_tx_for_side(RouterState& state, std::uint64_t side) {
  state.tables.tx_queue.remove_if(
      [side](const TxRecord& record) { return tx_bound_to_side(record, side); });
}

// Needs the busy flag, not the state lock; when the flag is already held it fails and removes
// nothing.
Status Router::purge_isr_for_side(std::uint64_t side) {
  BusyFlagGuard busy(isr_busy_);
  if (!busy) return fail(CoreError::io("rx queue busy"));
  isr_rx_queue_.remove_if([side](const RxItem& item) { return rx_from_side(item, side); });
  return {};
}

Status Router::remove_side(std::uint64_t side) {
  const std::uint64_t now = clock_->now_ms();
  {
    // One lock section covers the removal and both purges, so no other holder of the lock finds
    // the side gone with its records still queued.
    auto state = state_.lock();
    if (!remove_node_side(*state, side, now)) return fail(CoreError::bad_arg());
    purge_tx_for_side(*state, side);
    // What the side's peer sent and the node took in goes no further: counted as dropped.
    state->tables.rx_queue.remove_if([&](const RxItem& item) {
      if (!rx_from_side(item, side)) return false;
      count_received_packet_dropped(state->counters);
      return true;
    });
  }
  // Runs after the state lock is released. An io error from here comes with the side already
  // removed.
  return purge_isr_for_side(side);
}

Status Router::set_side_ingress_enabled(std::uint64_t side, bool enabled) {
  const std::uint64_t now = clock_->now_ms();
  auto state = state_.lock();
  return set_side_switch(*state, side, &NodeSide::ingress_enabled, enabled, now);
}

Status Router::set_side_egress_enabled(std::uint64_t side, bool enabled) {
  const std::uint64_t now = clock_->now_ms();
  auto state = state_.lock();
  if (Status set = set_side_switch(*state, side, &NodeSide::egress_enabled, enabled, now); !set) {
    return set;
  }
  // Switching egress back on does not restore the records dropped here.
  if (!enabled) purge_tx_for_side(*state, side);
  return {};
}

void Router::clear_rx_queue() {
  // The temporary lock ends with this statement, before the busy flag is tried.
  state_.lock()->tables.rx_queue.clear();
  // If the flag is held, the interrupt queue keeps its items and the caller is not told.
  if (BusyFlagGuard busy(isr_busy_); busy) isr_rx_queue_.clear();
}

void Router::clear_tx_queue() {
  auto state = state_.lock();
  state->tables.tx_queue.clear();
  state->tables.tx_starvation_count = 0;
}

void Router::clear_queues() {
  {
    auto state = state_.lock();
    state->tables.tx_queue.clear();
    state->tables.rx_queue.clear();
  }
  if (BusyFlagGuard busy(isr_busy_); busy) isr_rx_queue_.clear();
}

}  // namespace vrelmox
