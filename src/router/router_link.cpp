// The Router's side of the hop-by-hop link layer: it sends the reliable control packets the
// mechanisms ask for, applies received ones, resends history entries and runs the hop-by-hop
// retransmit scan (end-to-end acknowledgements go to router_e2e.cpp). The decisions and the
// tables are the link layer's (src/link).
#include <utility>

#include "config/registry.hpp"
#include "link/reliable_control.hpp"
#include "link/reliable_retransmit.hpp"
#include "link/reliable_transmit.hpp"
#include "link/side_send.hpp"
#include "queue/queue_priority.hpp"
#include "router/router.hpp"
#include "routing/node_routes.hpp"

namespace vrelmox {

Status Router::send_reliable_control(const ReliableControl& control, std::uint64_t side,
                                     bool from_queue, const ReplyRoute* route) {
  ControlFields fields = reliable_control_fields(control, kept_sender().sender, 0);
  stamp_control(fields, !from_queue);
  if (!from_queue) {
    if (std::optional<Status> sent = send_control_now(fields, side, route)) return *sent;
  }
  ensure_stamped(fields);
  auto built = make_control_packet(fields);
  if (!built) return fail(built.error());
  if (from_queue) {
    return queue_tx(
        TxItem{TxItem::ToSide{std::nullopt, PacketForm(std::move(built->packet)), side}}, true,
        built->priority);
  }
  CallClock clock(*clock_);
  return send_to_one_side(TxItem::ToSide{std::nullopt, PacketForm::viewing(built->packet), side},
                          true, false, clock);
}

// The steps send_to_one_side takes for an internal control packet: route permission (a control
// type is never held off as time sync is), the side's plan, the hop-by-hop rule (control packets
// stay off a side without the protocol), then the transmit.
std::optional<Status> Router::send_control_now(ControlFields& fields, std::uint64_t side,
                                               const ReplyRoute* route) {
  if (!fields.sends_at_once) return std::nullopt;
  std::optional<SideSendPlan> plan;
  if (route) {
    if (!route->allowed) return Status{};
    if (!route->plan || side_tx_kind(*route->plan->tx) == SideTxKind::Packet) return std::nullopt;
  } else {
    auto state = state_.lock();
    if (!node_route_allowed(*state, std::nullopt, fields.type, side)) return Status{};
    auto planned = plan_side_send(*state, side, config_.reliable_enabled);
    if (!planned || side_tx_kind(*planned->tx) == SideTxKind::Packet) return std::nullopt;
    plan = std::move(*planned);
  }
  const SideSendPlan& chosen = route ? *route->plan : *plan;
  // A control leaves wherever the side keeps the protocol on (announcers_decide).
  if (!chosen.reliable) return Status{};
  const CallbackMarks before = callback_marks();
  Status sent = side_tx_control(side, chosen, fields);
  if (sent) return sent;
  // The side went away meanwhile: what it was to carry went with it.
  if (is_side_gone<RouterKind>(sent.error())) return Status{};
  // Rare from here on: the Packet the fields stand for is built to be queued or reported.
  ensure_stamped(fields);
  auto built = make_control_packet(fields);
  if (!built) return fail(built.error());
  if (paths::is_side_busy(sent.error())) {
    return enqueue_tx_item(
        TxItem{TxItem::ToSide{std::nullopt, PacketForm(std::move(built->packet)), side}}, true);
  }
  report_tx_failure(PacketForm::viewing(built->packet), sent.error(), side, false, before);
  return fail(CoreError::handler("tx handler failed"));
}

void Router::stamp_control(ControlFields& fields, bool at_once) {
  if (at_once && !timesync_keeps_time_.load(std::memory_order_acquire)) {
    fields.stamp_at_send = true;
  } else {
    fields.timestamp_ms = stamp_now();
  }
}

void Router::ensure_stamped(ControlFields& fields) {
  if (!fields.stamp_at_send) return;
  fields.timestamp_ms = stamp_now();
  fields.stamp_at_send = false;
}

Result<bool> Router::handle_reliable_control(const Packet& packet, SourceSide source,
                                             bool from_queue) {
  const std::uint32_t control = packet.data_type();
  if (!is_reliable_control_type(control) || !source) return false;
  // An end-to-end acknowledgement is consumed by the pending deliveries it answers; one for a
  // packet this node did not send travels on toward the node that did.
  if (control == kTypeReliableAck && e2e_ack_identity(packet)) return apply_e2e_ack(packet);
  auto read = read_reliable_control(packet);
  if (!read) return fail(read.error());
  if (Status acted = act_on_reliable_control(*source, *read, from_queue); !acted) {
    return fail(acted.error());
  }
  return true;
}

Status Router::act_on_reliable_control(std::uint64_t side, const ReliableControl& control,
                                       bool from_queue) {
  if (!SchemaRegistry::global().data_type_exists(control.data_type)) {
    return fail(CoreError::invalid_type());
  }
  if (control.control_type == kTypeReliablePacketRequest) {
    return resend_history_entry(side, control.data_type, control.seq, from_queue);
  }
  apply_reliable_control(state_.lock()->link, side, control);
  return {};
}

Status Router::resend_history_entry(std::uint64_t side, std::uint32_t type, std::uint32_t seq,
                                    bool queue) {
  std::optional<TakenResend> taken = take_history_resend(state_.lock()->link, side, type, seq);
  if (!taken) return {};
  // The item carries the entry's mark: however it leaves the queue, the entry may be sent again.
  TxItem item{TxItem::ReliableResend{std::move(taken->frame), side, std::move(taken->token)}};
  if (!queue) return send_tx_item(std::move(item), true, false);
  return queue_tx(std::move(item), true, resend_queue_priority(type));
}

Status Router::retransmit_due() {
  const std::uint64_t now = clock_->now_ms();
  RetransmitScan scan = scan_reliable_streams(*state_.lock(), now);
  if (scan.empty()) return {};
  // Frames a skipped gap released have left the buffer: they are dispatched whatever fails.
  Status result;
  for (GapWork& gap : scan.gaps) {
    for (const ReliableControl& reply : gap.replies) {
      Status sent = send_reliable_control(reply, gap.side, true);
      if (!sent) {
        if (result) result = sent;
        break;
      }
    }
    Status released = dispatch_released(gap.side, gap.side_generation, gap.released, true);
    if (result && !released) result = released;
  }
  if (!result) return result;
  for (const HistoryResend& resend : scan.resends) {
    if (Status queued = resend_history_entry(resend.side, resend.type, resend.seq, true); !queued) {
      return queued;
    }
  }
  return {};
}

}  // namespace vrelmox
