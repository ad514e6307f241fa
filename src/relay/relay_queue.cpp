// The Relay's queues and the loops that drain them: the receive entry points (which only queue),
// the transmit pop with its starvation rule, the clears, and periodic and the process_* calls.
#include <utility>

#include "discovery/announce.hpp"
#include "link/frame_io.hpp"
#include "link/reliable_receive.hpp"
#include "link/reliable_transmit.hpp"
#include "queue/packet_paths.hpp"
#include "queue/queue_priority.hpp"
#include "link/e2e_pending.hpp"
#include "relay/relay.hpp"
#include "routing/node_routes.hpp"

namespace vrelmox {

namespace {

Result<std::uint32_t> form_data_type(const PacketForm& form) {
  const Packet* decoded = form.packet();
  return decoded ? Result<std::uint32_t>(decoded->data_type())
                 : packed_data_type(paths::bytes_of(*form.packed()));
}

// A transmit item's data type: the one it carries, or its packet's.
Result<std::uint32_t> item_data_type(const RelayTxItem& item) {
  if (item.data_type) return *item.data_type;
  return form_data_type(item.form);
}

// A transmit item whose side was removed while it was on its way: it goes with the side, as the
// items queued for it went with the removal (nothing failed, nothing was dropped on the way).
bool gone_with_side(const CoreError& error) {
  return is_side_gone<RelayKind>(error);
}

// The budget of a loop that started at `start_ms`: spent once `timeout_ms` (0: none) have passed.
// A clock that steps back restarts the budget from its new reading.
bool budget_spent(const Clock& clock, std::uint32_t timeout_ms, std::uint64_t& start_ms) {
  return timeout_ms != 0 && timer_age_ms(clock.now_ms(), start_ms) >= timeout_ms;
}

}  // namespace

// ---- receive entry points ----------------------------------------------------------------------

Status Relay::rx_packet_from_side(std::uint64_t side, const Packet& packet) {
  if (Status ingress = check_side_ingress(side); !ingress) return ingress;
  if (Status valid = packet.validate(); !valid) return valid;
  PacketForm form(packet);
  if (Status packable = paths::check_wire_payload(form); !packable) return packable;
  auto priority = packet_queue_priority(form);
  if (!priority) return fail(priority.error());
  auto state = state_.lock();
  return push_rx(state->tables, RelayRxItem{std::move(form), side, *priority});
}

Status Relay::rx_packed_from_side(std::uint64_t side, std::span<const std::uint8_t> bytes) {
  // The clock (host code) is read before the lock, and only for the chunks that need it.
  const std::uint64_t now = side_frame_needs_clock(bytes) ? clock_->now_ms() : 0;
  // The side check, the frame and the push under one hold of the lock: an item is queued only
  // for the side it came in on.
  return state_.with_lock([&](RelayState& state) -> Status {
    auto opened = open_side_frame(state, side, bytes, now);
    if (!opened) return fail(opened.error());
    if (opened->released.empty()) {
      if (!opened->packet) return {};  // a template, or a chunk of an unfinished transfer
      return queue_opened_packet(state, side, std::move(*opened->packet));
    }
    // A Full frame, then the Compact frames that waited for the template it taught; the first
    // error is returned.
    Status result;
    if (opened->packet) result = queue_opened_packet(state, side, std::move(*opened->packet));
    for (SharedBytes& released : opened->released) {
      Status queued = queue_opened_packet(state, side, std::move(released));
      if (result && !queued) result = queued;
    }
    return result;
  });
}

Status Relay::queue_opened_packet(RelayState& state, std::uint64_t side, SharedBytes&& packet) {
  // Damaged bytes are refused here, except from a side that may carry the hop-by-hop protocol:
  // the receive steps ask the previous hop for them again. The header is read once, when the
  // item is processed (its errors end that item then).
  auto type = peek_data_type(paths::bytes_of(packet));
  if (!type) {
    const NodeSide* record = state.sides.find(side);
    if (!paths::is_crc_mismatch(type.error()) || !record || !reliable_receive_side(*record, true)) {
      return fail(type.error());
    }
    return push_rx(state.tables, RelayRxItem{PacketForm(std::move(packet)), side, 0});
  }
  // Intact: the receive steps read the bytes without checking their trailer again.
  return push_rx(state.tables, RelayRxItem{PacketForm(std::move(packet)), side,
                                           schema_queue_priority(*type), true});
}

// ---- queues ------------------------------------------------------------------------------------

std::optional<TxDispatch> Relay::pop_tx() {
  return pop_tx(*state_.lock());
}

template <class Holder>
void Relay::pop_tx(RelayState& state, Holder& dispatch) {
  // The item is read where it waits in the queue and the dispatch built in place: a dispatch
  // holds the packet and references to the side's callback and settings, which a move would
  // visit again.
  const auto build = [&](RelayTxItem&& item) {
    // An item for a side removed since it was queued is dropped, and the next one served: a
    // flush sends everything that can still be sent.
    const NodeSide* side = state.sides.find(item.destination);
    if (!side) return;
    auto type = item_data_type(item);
    dispatch.emplace(item.source, item.destination, std::move(item.form), side->tx,
                     side->transport, side->reliable_enabled);
    dispatch->reliable_at = item.reliable_at;
    dispatch->held_since_ms = item.held_since_ms;
    // Route permission is decided under this lock, except for time sync types, whose slow-link
    // hold-off needs the clock (read out of the lock by the dispatch). The permission target
    // selection found stands while the routes have not changed since.
    if (type && !is_timesync_type(*type)) {
      dispatch->data_type = *type;
      dispatch->permitted =
          item.permitted_at == state.routes.changes ||
          node_route_allowed(state, dispatch->source, *type, dispatch->destination);
      dispatch->announcers_heard = state.tables.topology.contains(dispatch->destination);
    }
  };
  while (!dispatch) {
    if (!state.tables.discovery_outbox.empty()) release_held_discovery(state);
    if (!pop_sendable_into(state, build)) break;
  }
}

std::optional<TxDispatch> Relay::pop_tx(RelayState& state) {
  std::optional<TxDispatch> dispatch;
  pop_tx(state, dispatch);
  return dispatch;
}

void Relay::take_transmit_work(TransmitWork& work) {
  state_.with_lock([&](RelayState& state) { take_transmit_work(state, work); });
}

void Relay::take_transmit_work(RelayState& state, TransmitWork& work) {
  if (!state.tables.replay_queue.empty()) {
    work.replay.emplace(std::move(*state.tables.replay_queue.pop_front()));
    return;
  }
  pop_tx(state, work.dispatch);
}

Status Relay::requeue_tx(TxDispatch dispatch, bool ahead_of_equals) {
  auto priority = packet_queue_priority(dispatch.form);
  if (!priority) return fail(priority.error());
  auto state = state_.lock();
  return push_tx(
      state->tables,
      RelayTxItem{dispatch.source, dispatch.destination, std::move(dispatch.form), *priority,
                  dispatch.reliable_at, std::nullopt, std::nullopt, dispatch.held_since_ms},
      ahead_of_equals);
}

Status Relay::hold_for_history(TxDispatch dispatch, std::uint64_t now_ms) {
  auto type = form_data_type(dispatch.form);
  if (!type) return fail(type.error());
  hold_stream(*state_.lock(), dispatch.destination, *type);
  if (!dispatch.held_since_ms) dispatch.held_since_ms = now_ms;
  return requeue_tx(std::move(dispatch), true);
}

// Cold: only a packet held for room comes here.
[[gnu::cold]] bool Relay::drop_late_held(const TxDispatch& dispatch, std::uint64_t now_ms) {
  const std::uint64_t since = *dispatch.held_since_ms;
  if (now_ms < since || now_ms - since < e2e_copy_hold_ms()) return false;
  if (!tracked_end_to_end(dispatch.form)) return false;
  auto state = state_.lock();
  // Where no neighbour announces itself the hops alone carry the packet: no other copy may come.
  if (state->tables.topology.empty()) return false;
  count_late_copy_dropped(state->counters);
  return true;
}

std::optional<RelayRxItem> Relay::take_rx_item(bool* transmit_waiting) {
  return take_rx_item(*state_.lock(), transmit_waiting);
}

std::optional<RelayRxItem> Relay::take_rx_item(RelayState& state, bool* transmit_waiting) {
  if (transmit_waiting) {
    *transmit_waiting = !state.tables.replay_queue.empty() || !state.tables.tx_queue.empty() ||
                        !state.tables.discovery_outbox.empty();
  }
  return state.tables.rx_queue.pop_front();
}

Relay::PassStart Relay::start_pass(CallClock& clock, TransmitWork* work) {
  return with_clock_when(
      state_, clock, [](const RelayState& state) { return reliable_streams_waiting(state); },
      [&](RelayState& state, std::uint64_t now) { return start_pass(state, now, work); });
}

Relay::PassStart Relay::poll_and_start_pass(CallClock& clock, TransmitWork* work) {
  const std::uint64_t now = clock.now_ms();
  Result<bool> polled = false;
  PassStart start = state_.with_lock([&](RelayState& state) {
    polled = poll_discovery_locked(state, now);
    return start_pass(state, now, work);
  });
  note_background_poll(polled);
  return start;
}

void Relay::process_queued_rx_item(RelayRxItem& item, CallClock& clock, PassTransmit* pass) {
  if (Status processed = process_rx_item(item, clock, pass); !processed) {
    note_received_packet_dropped(state_, *sender_id(), item.side, processed.error());
  }
}

bool Relay::drop_failed_forward(const TxDispatch& dispatch, const CoreError& error,
                                const CallbackMarks& before) {
  if (!dispatch.source || side_tx_failed_since(before)) return false;
  note_received_packet_dropped(state_, *sender_id(), dispatch.source, error);
  return true;
}

bool Relay::nothing_waiting(const RelayState& state, std::uint64_t now) {
  return state.tables.rx_queue.empty() && state.tables.replay_queue.empty() &&
         state.tables.tx_queue.empty() && state.tables.discovery_outbox.empty() &&
         !reliable_scan_has_work(state, now);
}

bool Relay::transmit_queues_empty(const RelayState& state) {
  return state.tables.replay_queue.empty() && state.tables.tx_queue.empty() &&
         state.tables.discovery_outbox.empty() && state.tables.tx_queue.holds_none();
}

Relay::PassStart Relay::start_pass(RelayState& state, std::uint64_t now, TransmitWork* work) {
  RetransmitScan scan = scan_retransmits(state, now);
  if (!scan.empty()) return PassStart{std::move(scan)};
  // With no received item to handle first, the pass's transmit work, when offered, is taken here.
  const bool item_waits = !state.tables.rx_queue.empty();
  bool transmit_waiting = false;
  const auto take_work = [&] {
    if (!work || item_waits || !transmit_waiting) return false;
    take_transmit_work(state, *work);
    return true;
  };
  // The item is built where it stays (an empty optional of it would be cleared first); braces
  // take it before they read the flag taking it set, and take the work after both.
  return PassStart{std::move(scan), take_rx_item(state, &transmit_waiting), transmit_waiting,
                   take_work()};
}

// The clearing calls are the host's, seldom made: cold, so that the hot paths here inline.
[[gnu::cold]] void Relay::clear_queues() {
  auto state = state_.lock();
  state->tables.rx_queue.clear();
  state->tables.tx_queue.clear();
  state->tables.replay_queue.clear();
  state->tables.discovery_outbox.clear();
  state->tables.tx_starvation_count = 0;
}

// Cold (see clear_queues).
[[gnu::cold]] void Relay::clear_rx_queue() {
  state_.lock()->tables.rx_queue.clear();
}

// Cold (see clear_queues).
[[gnu::cold]] void Relay::clear_tx_queue() {
  auto state = state_.lock();
  state->tables.tx_queue.clear();
  state->tables.replay_queue.clear();
  state->tables.discovery_outbox.clear();
  state->tables.tx_starvation_count = 0;
}

// ---- processing --------------------------------------------------------------------------------

Status Relay::process_all_queues(std::uint32_t timeout_ms) {
  // A transmit callback of this Relay is running (it called back, or another thread is inside
  // one): its sends would only meet the busy flag.
  if (side_tx_in_progress()) return {};
  CallClock clock(*clock_);
  return process_passes(timeout_ms, clock);
}

Status Relay::process_passes(std::uint32_t timeout_ms, CallClock& clock) {
  std::uint64_t start = timeout_ms != 0 ? clock.now_ms() : 0;
  for (bool first = true;; first = false) {
    // Without a time budget (whose checks come between the steps) the section that ends the
    // pass's receive step may take its transmit work: the one that found no received item, or
    // the last one of the item's handling.
    TransmitWork work;
    TransmitWork* offered = timeout_ms == 0 ? &work : nullptr;
    PassStart pass = first ? poll_and_start_pass(clock, offered) : start_pass(clock, offered);
    if (!pass.scan.empty()) {
      if (Status acted = act_on_retransmit_scan(pass.scan, clock); !acted) return acted;
      pass.item = take_rx_item(&pass.transmit_waiting);
    }
    bool worked = false;
    // An item may queue transmit work; one whose last section found none says so.
    const bool item = pass.item.has_value();
    PassTransmit transmit{item || pass.transmit_waiting, item ? offered : nullptr,
                          pass.transmit_taken};
    if (item) {
      process_queued_rx_item(*pass.item, clock, &transmit);
      worked = true;
    }
    if (budget_spent(*clock_, timeout_ms, start)) return {};
    // With nothing received and nothing waiting to be sent, the pass has nothing left to do.
    if (!worked && !transmit.waiting) return {};
    // A replay item goes ahead of the transmit item, which is taken after it.
    if (transmit.waiting && !transmit.taken) take_transmit_work(work);
    if (work.replay) {
      auto replayed = send_replay(std::move(*work.replay), clock);
      if (!replayed) return fail(replayed.error());
      worked = worked || *replayed;
      state_.with_lock([&](RelayState& state) { pop_tx(state, work.dispatch); });
    }
    if (TxDispatch* dispatch = work.dispatch.get()) {
      bool idle_after = false;
      const CallbackMarks before = callback_marks();
      auto sent = dispatch_tx_item(*dispatch, clock, &idle_after);
      if (!sent && is_history_full<RelayKind>(sent.error())) {
        // Waits for room, and is not popped again until there is.
        if (Status held = hold_for_history(std::move(*dispatch), clock.now_ms()); !held) {
          return held;
        }
        sent = false;
      }
      if (!sent) {
        // Another thread's transmit is under way: the item waits for a later call.
        if (paths::is_side_busy(sent.error())) return requeue_tx(std::move(*dispatch));
        if (!gone_with_side(sent.error()) &&
            !drop_failed_forward(*dispatch, sent.error(), before)) {
          return fail(sent.error());
        }
        sent = false;
        worked = true;
      }
      if (*sent) {
        if (budget_spent(*clock_, timeout_ms, start)) return {};
        // The section that counted the transmit, after its callback, found no work left: the
        // next pass would take the lock only to find none.
        if (idle_after) return {};
        continue;
      }
    }
    if (!worked || budget_spent(*clock_, timeout_ms, start)) return {};
  }
}

Status Relay::process_rx_queue(std::uint32_t timeout_ms) {
  CallClock clock(*clock_);
  poll_discovery_in_background(clock);
  std::uint64_t start = clock.now_ms();
  for (;;) {
    std::optional<RelayRxItem> item = take_rx_item();
    if (!item) return {};
    process_queued_rx_item(*item, clock);
    if (budget_spent(*clock_, timeout_ms, start)) return {};
  }
}

Status Relay::process_tx_queue(std::uint32_t timeout_ms) {
  if (side_tx_in_progress()) return {};
  CallClock clock(*clock_);
  poll_discovery_in_background(clock);
  std::uint64_t start = clock.now_ms();
  for (;;) {
    if (Status scanned = retransmit_due(clock); !scanned) return scanned;
    auto replayed = transmit_step(clock);
    if (!replayed) return fail(replayed.error());
    if (*replayed) {
      if (budget_spent(*clock_, timeout_ms, start)) return {};
      continue;
    }
    std::optional<TxDispatch> dispatch = pop_tx();
    if (!dispatch) return {};
    const CallbackMarks before = callback_marks();
    auto sent = dispatch_tx_item(*dispatch, clock);
    if (!sent && is_history_full<RelayKind>(sent.error())) {
      if (Status held = hold_for_history(std::move(*dispatch), clock.now_ms()); !held) return held;
      continue;
    }
    if (!sent) {
      if (paths::is_side_busy(sent.error())) return requeue_tx(std::move(*dispatch));
      if (!gone_with_side(sent.error()) && !drop_failed_forward(*dispatch, sent.error(), before)) {
        return fail(sent.error());
      }
      continue;
    }
    if (*sent && budget_spent(*clock_, timeout_ms, start)) return {};
  }
}

// Cold: it runs once, as the Relay is released.
[[gnu::cold]] void Relay::drain_tx_queue() {
  CallClock clock(*clock_);
  for (;;) {
    std::optional<TxDispatch> dispatch = state_.with_lock([&](RelayState& state) {
      std::optional<TxDispatch> popped = pop_tx(state);
      if (!popped) give_up_held_records(state);
      return popped;
    });
    if (!dispatch) return;
    auto type = packet_header_view(dispatch->form);
    if (type && outlived_by_leave(*type)) continue;
    auto sent = dispatch_tx_item(*dispatch, clock);
    if (sent) continue;
    // A frame whose stream's history is full goes back on the queue held; it leaves only if an
    // acknowledgement comes in through a callback meanwhile, and is given up at the end.
    if (is_history_full<RelayKind>(sent.error())) {
      (void)hold_for_history(std::move(*dispatch), clock.now_ms());
      continue;
    }
    if (paths::is_side_busy(sent.error())) {
      (void)requeue_tx(std::move(*dispatch));
      return;
    }
  }
}

Status Relay::periodic(std::uint32_t timeout_ms) {
  // One clock reading for the poll and the passes, moved on by each transmit.
  CallClock clock(*clock_);
  // The poll runs even while a transmit callback of this Relay runs; the passes do not.
  if (side_tx_in_progress()) {
    poll_discovery_in_background(clock);
    return {};
  }
  return process_passes(timeout_ms, clock);
}

}  // namespace vrelmox
