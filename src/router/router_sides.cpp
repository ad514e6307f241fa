// Adding, removing and switching sides; clearing the queues.
#include <utility>

#include "router/router.hpp"

namespace vrelmox {
namespace {

template <class T, class Pred>
void remove_matching(BoundedDeque<T>& queue, Pred pred) {
  for (std::uint64_t i = 0; i < queue.length();) {
    if (pred(queue[i])) {
      queue.remove(i);
    } else {
      ++i;
    }
  }
}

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
  const std::uint64_t now = clock_->now_ms();
  auto state = state_.lock();
  NodeSide side;
  side.tx = std::move(tx);
  side.transport = std::make_shared<const SideTransportConfig>(std::move(settings));
  side.reliable_enabled = reliable_enabled;
  side.side_name = side_name ? std::move(side_name) : make_shared_string("");
  const std::uint64_t id = state->sides.add(std::move(side));
  state->counters.sides.insert_or_assign(id, SideCounters{});
  state->link.side_transport.insert_or_assign(id, SideTransportState{});
  reset_announce_schedule(state->discovery, now);
  return id;
}

void Router::purge_tx_for_side(RouterState& state, std::uint64_t side) {
  remove_matching(state.tables.tx_queue,
                  [side](const TxRecord& record) { return tx_bound_to_side(record, side); });
}

Status Router::purge_isr_for_side(std::uint64_t side) {
  BusyFlagGuard busy(isr_busy_);
  if (!busy) return fail(CoreError::io("rx queue busy"));
  remove_matching(isr_rx_queue_, [side](const RxItem& item) { return rx_from_side(item, side); });
  return {};
}

Status Router::remove_side(std::uint64_t side) {
  const std::uint64_t now = clock_->now_ms();
  {
    auto state = state_.lock();
    if (!state->sides.remove(side)) return fail(CoreError::bad_arg());
    purge_side(state->routes, side);
    state->discovery.side_timing.erase(side);
    state->counters.sides.erase(side);
    purge_side(state->link, side);
    purge_tx_for_side(*state, side);
    remove_matching(state->tables.rx_queue,
                    [side](const RxItem& item) { return rx_from_side(item, side); });
    ReliableRxMap& streams = state->tables.reliable_rx;
    for (auto it = streams.lower_bound({side, 0});
         it != streams.end() && it->first.first == side;) {
      it = streams.erase(it);
    }
    state->tables.topology.erase(side);
    reset_announce_schedule(state->discovery, now);
  }
  return purge_isr_for_side(side);
}

Status Router::set_side_ingress_enabled(std::uint64_t side, bool enabled) {
  const std::uint64_t now = clock_->now_ms();
  auto state = state_.lock();
  NodeSide* record = state->sides.find(side);
  if (!record) return fail(CoreError::bad_arg());
  record->ingress_enabled = enabled;
  reset_announce_schedule(state->discovery, now);
  return {};
}

Status Router::set_side_egress_enabled(std::uint64_t side, bool enabled) {
  const std::uint64_t now = clock_->now_ms();
  auto state = state_.lock();
  NodeSide* record = state->sides.find(side);
  if (!record) return fail(CoreError::bad_arg());
  record->egress_enabled = enabled;
  if (!enabled) purge_tx_for_side(*state, side);
  reset_announce_schedule(state->discovery, now);
  return {};
}

void Router::clear_rx_queue() {
  state_.lock()->tables.rx_queue.clear();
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
