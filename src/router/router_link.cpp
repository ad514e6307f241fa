// The Router's side of the hop-by-hop link layer: it sends the reliable control packets the
// mechanisms ask for, applies received ones, resends history entries and runs the hop-by-hop
// retransmit scan (end-to-end acknowledgements go to router_e2e.cpp). The decisions and the
// tables are the link layer's (src/link).
#include <utility>

#include "config/registry.hpp"
#include "link/reliable_control.hpp"
#include "link/reliable_retransmit.hpp"
#include "link/reliable_transmit.hpp"
#include "queue/queue_priority.hpp"
#include "router/router.hpp"

namespace vrelmox {

Status Router::send_reliable_control(const ReliableControl& control, std::uint64_t side,
                                     bool from_queue) {
  auto built = make_reliable_control_packet(control, sender_id(), stamp_now());
  if (!built) return fail(built.error());
  if (from_queue) {
    return queue_tx(
        TxItem{TxItem::ToSide{std::nullopt, PacketForm(std::move(built->packet)), side}}, true,
        built->priority);
  }
  return send_to_one_side(TxItem::ToSide{std::nullopt, PacketForm::viewing(built->packet), side},
                          true, false);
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
  std::optional<SharedBytes> frame = take_history_resend(state_.lock()->link, side, type, seq);
  if (!frame) return {};
  TxItem item{TxItem::ReliableResend{std::move(*frame), side}};
  if (!queue) return send_tx_item(std::move(item), true, false);
  Status queued = queue_tx(std::move(item), true, resend_queue_priority(type));
  if (!queued) settle_history_resend(state_.lock()->link, side, type, seq, false, 0);
  return queued;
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
