// Queue priorities, putting work on the queues, and the loops that drive them.
#include <algorithm>
#include <array>
#include <utility>

#include "config/callback_retries.hpp"
#include "config/registry.hpp"
#include "discovery/announce.hpp"
#include "link/receive_steps.hpp"
#include "link/reliable_transmit.hpp"
#include "queue/packet_paths.hpp"
#include "router/router.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {

namespace {

// True when processing a received packet, begun at `before`, failed with `error` because a host
// callable failed (a handler, a transmit callback, a network-variable update callable: Io with
// the callable's name): the host's failure, returned as for its own packet.
bool host_callable_failed(const CoreError& error, const CallbackMarks& before) {
  return paths::is_local_handler_failure(error) || error.kind() == ErrorKind::Io ||
         side_tx_failed_since(before);
}

// The outcome of processing a packet a peer sent (`side`), begun at `before`. The host's failure
// (host_callable_failed) is returned; any other failure is the packet's, which a peer sent and
// an earlier call accepted: it is dropped, counted and reported (note_received_packet_dropped),
// and the call goes on.
Status host_failure_or_dropped(RouterMutex<RouterState>& mutex, std::string_view node,
                               Status processed, SourceSide side, const CallbackMarks& before) {
  if (processed || host_callable_failed(processed.error(), before)) return processed;
  note_received_packet_dropped(mutex, node, side, processed.error());
  return {};
}

// True when the queued receive calls refuse `form` as it comes in: packed bytes whose header
// cannot be read (a damaged frame is taken in: the core decides what becomes of it), a decoded
// packet that is not valid.
bool queueing_refuses(const PacketForm& form) {
  if (const Packet* decoded = form.packet()) return !decoded->validate();
  auto priority = packet_queue_priority(form);
  return !priority && !paths::is_crc_mismatch(priority.error());
}

constexpr std::uint8_t kNetworkVariablePriority = 254;
constexpr std::uint8_t kE2eRetransmitPriority = 255;

}  // namespace

std::optional<std::uint64_t> rx_queue_has_discovery(const BoundedDeque<RxItem>& queue) {
  for (std::uint64_t i = 0; i < queue.length(); ++i) {
    auto type = packet_header_view(queue[i].packet);
    if (type && is_discovery_type(*type)) return i;
  }
  return std::nullopt;
}

bool Router::is_network_variable_type(std::uint32_t type) {
  return state_.lock()->network_variables.is_enabled(type);
}

std::uint8_t Router::type_queue_priority(std::uint32_t type) {
  if (is_network_variable_type(type)) return kNetworkVariablePriority;
  return schema_queue_priority(type);
}

Status Router::enqueue_tx_item(TxItem item, bool internal) {
  std::uint8_t priority = 0;
  if (const auto* routed = std::get_if<TxItem::Routed>(&item.value)) {
    if (Status packable = paths::check_wire_payload(routed->packet); !packable) return packable;
    auto p = packet_queue_priority(routed->packet);
    if (!p) return fail(p.error());
    priority = *p;
  } else if (const auto* to_side = std::get_if<TxItem::ToSide>(&item.value)) {
    if (Status packable = paths::check_wire_payload(to_side->packet); !packable) return packable;
    auto p = packet_queue_priority(to_side->packet);
    if (!p) return fail(p.error());
    priority = *p;
  } else if (std::holds_alternative<TxItem::E2eRetransmit>(item.value)) {
    priority = kE2eRetransmitPriority;
  } else {
    const auto& resend = std::get<TxItem::ReliableResend>(item.value);
    auto type = packet_header_view(PacketForm(resend.frame));
    if (!type) return fail(type.error());
    priority = resend_queue_priority(*type);
  }
  return queue_tx(std::move(item), internal, priority);
}

Status Router::queue_tx(TxItem item, bool internal, std::uint8_t priority, DiscoveryPoll* poll) {
  const std::optional<Status> pushed =
      state_.with_lock([&](RouterState& state) -> std::optional<Status> {
        if (discovery_due_in_section(state, poll)) return std::nullopt;
        return push_tx(state.tables, TxRecord{std::move(item), internal, priority});
      });
  if (pushed) return *pushed;
  // The announcement found due is queued ahead of the item, as a poll of its own would have.
  announce_polled_discovery();
  return queue_tx(std::move(item), internal, priority);
}

Status Router::queue_rx(std::optional<std::uint64_t> source, PacketForm packet,
                        std::uint64_t side_generation) {
  auto priority = packet_queue_priority(packet);
  if (!priority) return fail(priority.error());
  auto state = state_.lock();
  return push_rx(state->tables, RxItem{source, std::move(packet), *priority, side_generation});
}

Status Router::process_queued_rx_item(RxItem&& item) {
  const SourceSide side = item.source;
  const CallbackMarks before = callback_marks();
  return host_failure_or_dropped(state_, *sender_id(), process_rx_item(std::move(item), true),
                                 side, before);
}

Status Router::settle_direct_receive(Status processed, std::uint64_t side, const PacketForm& form,
                                     const CallbackMarks& before) {
  if (processed || host_callable_failed(processed.error(), before) || queueing_refuses(form) ||
      !ingress_generation(side)) {
    return processed;
  }
  note_received_packet_dropped(state_, *sender_id(), side, processed.error());
  return {};
}

Status Router::dispatch_released(std::uint64_t side, std::uint64_t side_generation,
                                 std::vector<SharedBytes>& frames, bool from_queue) {
  // Frames a stream released came from a peer before this call: one that fails is dropped and
  // counted, never this call's error (host callables' failures are still returned).
  Status result;
  for (SharedBytes& bytes : frames) {
    if (!bytes) continue;  // the place of a copy that came round a cycle
    const CallbackMarks before = callback_marks();
    Status step = dispatch_released_frame(
        RxItem{side, PacketForm(std::move(bytes)), 0, side_generation}, from_queue);
    step = host_failure_or_dropped(state_, *sender_id(), std::move(step), side, before);
    if (result && !step) result = step;
  }
  return result;
}


std::optional<RxItem> Router::take_rx_record() {
  if (BusyFlagGuard busy(isr_busy_); busy) {
    if (auto item = isr_rx_queue_.pop_front()) return item;
  }
  return state_.lock()->tables.rx_queue.pop_front();
}

Result<bool> Router::process_queued_discovery() {
  bool processed = false;
  for (;;) {
    std::optional<RxItem> record;
    {
      BusyFlagGuard busy(isr_busy_);
      if (!busy) return fail(CoreError::io("rx queue busy"));
      if (auto at = rx_queue_has_discovery(isr_rx_queue_)) record = isr_rx_queue_.remove(*at);
    }
    if (!record) {
      auto state = state_.lock();
      if (auto at = rx_queue_has_discovery(state->tables.rx_queue)) {
        record = state->tables.rx_queue.remove(*at);
      }
    }
    if (!record) return processed;
    if (Status status = process_queued_rx_item(std::move(*record)); !status) {
      return fail(status.error());
    }
    processed = true;
  }
}

Result<bool> Router::transmit_pass(bool& discovery) {
  if (Status status = retransmit_due(); !status) return fail(status.error());
  if (Status status = retransmit_e2e_due(); !status) return fail(status.error());
  auto queued = process_queued_discovery();
  if (!queued) return fail(queued.error());
  discovery = *queued;
  // While a side transmit runs (a callback that processes queues, or another thread) a sent
  // record would only go back on the queue: leave the queue for a later pass instead of
  // spinning on it.
  if (side_tx_in_progress()) return false;
  std::optional<TxRecord> record;
  {
    auto state = state_.lock();
    record = pop_sendable(*state);
  }
  if (!record) return false;
  const CallbackMarks before = callback_marks();
  const auto* to_side = std::get_if<TxItem::ToSide>(&record->item.value);
  const SourceSide forwarded_from = to_side ? to_side->source : std::nullopt;
  if (Status status = send_tx_item(std::move(record->item), record->internal, true); !status) {
    // A queued packet of this node whose local handler failed was counted and reported; it
    // does not stop the rest of the queue. Nor does a packet a peer sent that could not be made
    // ready for its side (no transmit callback refused it): reported when it failed, it is
    // counted as a received packet dropped.
    if (forwarded_from && !side_tx_failed_since(before)) {
      count_received_packet_dropped(state_.lock()->counters);
    } else if (!paths::is_local_handler_failure(status.error())) {
      return fail(status.error());
    }
  }
  // A transmit callback that met a busy node (the thread holding it waits for this one) put its
  // packet back on the queue: sending again now would meet the same thread still waiting, so
  // the queue is left for a later pass.
  return callback_marks().busy_refusals == before.busy_refusals;
}

Status Router::process_rx_queue(std::uint32_t timeout_ms) {
  if (auto polled = poll_timesync(); !polled) return fail(polled.error());
  poll_discovery_in_background();
  const Status released = release_silent_p2p_streams();
  std::uint64_t start = clock_->now_ms();
  for (;;) {
    std::optional<RxItem> record = take_rx_record();
    if (!record) return released;
    if (Status status = process_queued_rx_item(std::move(*record)); !status) return status;
    if (timeout_ms != 0 && timer_age_ms(clock_->now_ms(), start) >= timeout_ms) return released;
  }
}

Status Router::process_tx_queue(std::uint32_t timeout_ms) {
  if (auto polled = poll_timesync(); !polled) return fail(polled.error());
  poll_discovery_in_background();
  const Status released = release_silent_p2p_streams();
  std::uint64_t start = clock_->now_ms();
  for (;;) {
    bool discovery = false;
    auto sent = transmit_pass(discovery);
    if (!sent) return fail(sent.error());
    if (!*sent) return released;
    if (timeout_ms != 0 && timer_age_ms(clock_->now_ms(), start) >= timeout_ms) return released;
  }
}

Status Router::process_all_queues(std::uint32_t timeout_ms) {
  if (timeout_ms == 0) {
    // Passes of {scans, queued discovery, one transmit record, one receive record} until a pass
    // finds no work at all.
    for (;;) {
      bool work = false;
      auto sent = transmit_pass(work);
      if (!sent) return fail(sent.error());
      work = work || *sent;
      std::optional<RxItem> record = take_rx_record();
      if (record) {
        if (Status status = process_queued_rx_item(std::move(*record)); !status) return status;
      } else if (!work) {
        return {};
      }
    }
  }
  // Each phase checks its share after a record, so a phase with work handles at least one; a
  // clock that steps back restarts the phase's share.
  const std::uint64_t tx_share = timeout_ms >> 1;
  const std::uint64_t rx_share = timeout_ms - tx_share;
  std::uint64_t start = clock_->now_ms();
  for (;;) {
    bool discovery = false;
    auto sent = transmit_pass(discovery);
    if (!sent) return fail(sent.error());
    if (!*sent || timer_age_ms(clock_->now_ms(), start) >= tx_share) break;
  }
  start = clock_->now_ms();
  for (;;) {
    std::optional<RxItem> record = take_rx_record();
    if (!record) return {};
    if (Status status = process_queued_rx_item(std::move(*record)); !status) return status;
    if (timer_age_ms(clock_->now_ms(), start) >= rx_share) return {};
  }
}

void Router::drain_tx_queue() {
  for (;;) {
    std::optional<TxRecord> record;
    {
      auto state = state_.lock();
      // A frame whose stream's history is full goes back on the queue held; it leaves only if
      // an acknowledgement comes in through a callback meanwhile, and is given up at the end.
      record = pop_sendable(*state);
      if (!record) give_up_held_records(*state);
    }
    if (!record) return;
    const PacketForm* packet = nullptr;
    if (const auto* routed = std::get_if<TxItem::Routed>(&record->item.value)) {
      packet = &routed->packet;
    } else if (const auto* to_side = std::get_if<TxItem::ToSide>(&record->item.value)) {
      packet = &to_side->packet;
    }
    if (packet) {
      auto type = packet_header_view(*packet);
      if (type && outlived_by_leave(*type)) continue;
    }
    const CallbackMarks before = callback_marks();
    (void)send_tx_item(std::move(record->item), record->internal, true);
    // A busy node put the record back: trying again now would only meet it again.
    if (callback_marks().busy_refusals != before.busy_refusals || side_tx_in_progress()) return;
  }
}

Status Router::periodic(std::uint32_t timeout_ms) {
  if (auto polled = poll_timesync(); !polled) return fail(polled.error());
  return periodic_no_timesync(timeout_ms);
}

Status Router::periodic_no_timesync(std::uint32_t timeout_ms) {
  poll_discovery_in_background();
  // Streams whose peer fell silent are released before the queues are worked; a callback's
  // error is returned once they have been.
  const Status released = release_silent_p2p_streams();
  Status processed = process_all_queues(timeout_ms);
  return released ? processed : released;
}

}  // namespace vrelmox
