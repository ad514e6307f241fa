// The receive half of the Relay: one item taken off the receive queue goes through the steps it
// shares with the Router (link/receive_steps.hpp): the frame check, the side intake (side check,
// counters, return route, a hop-by-hop control applied), the hop-by-hop receive of the link layer
// (on packed sides that keep it on: acknowledgements, buffering of early frames, requests for
// missing and damaged ones) and the duplicate filter; it is then handled: reliable control is
// applied and consumed, everything else (discovery and end-to-end acknowledgements included) is
// queued once per target side. A Relay delivers nothing locally.
//
// Where each step is, from process_rx_item:
//   frame check         ReceivedFrame (its trailer may have been checked on arrival)
//   side checks         take_in_from_side, through check_side_and_count_rx
//   hop-by-hop receive  reply_and_filter_in_intake (inside the intake) or receive_hop_by_hop;
//                       its replies by queue_reliable_controls; controls by apply_hop_control
//   duplicate filter    take_in_from_side or reply_and_filter_in_intake, else filter_and_handle
//   handling            handle_packet (control, end-to-end acknowledgements, discovery)
//   forwarding          forward_received
#include <algorithm>
#include <cassert>
#include <optional>
#include <string>
#include <utility>

#include "config/registry.hpp"
#include "discovery/announce.hpp"
#include "link/e2e_ack.hpp"
#include "link/reliable_control.hpp"
#include "link/reliable_receive.hpp"
#include "link/reliable_transmit.hpp"
#include "link/return_routes.hpp"
#include "link/side_send.hpp"
#include "queue/packet_paths.hpp"
#include "queue/queue_priority.hpp"
#include "relay/relay.hpp"
#include "routing/target_selection.hpp"
#include "stats/counters.hpp"

namespace vrelmox {

using paths::bytes_of;

namespace {

// The identity of packed bytes, from their checked reading when there is one.
Result<std::uint64_t> packed_dedup_identity(std::span<const std::uint8_t> bytes,
                                            const CheckedPacket* checked) {
  return checked ? packed_dedup_hash_checked(bytes, *checked) : packed_dedup_hash(bytes);
}

// The data type of a form: the packet's, or the checked reading's, or the header's.
Result<std::uint32_t> form_type(const PacketForm& form, const CheckedPacket* checked) {
  if (checked && form.packed()) return checked->header.data_type;
  return packet_header_view(form);
}

}  // namespace

// ---- the receive steps -------------------------------------------------------------------------

Status Relay::process_rx_item(RelayRxItem& item, CallClock& clock, PassTransmit* pass) {
  if (std::optional<Status> done = receive_link_control(item, pass)) return *done;
  // The frame check: packed bytes are read once here, their trailer checked (unless the entry
  // point found it intact already).
  ReceivedFrame frame(item.form, true, false, item.trailer_checked);
  RxSteps steps;
  if (std::optional<Status> done = take_in_from_side(item, frame, steps, clock)) return *done;
  if (!steps.hop && !needs_reliable_stream(frame, steps.on_path)) {
    // Nothing to reply and nothing released: the frame goes on or ends here.
    auto goes_on = goes_on_without_stream<RelayKind>(frame, steps.on_path);
    if (!goes_on) return fail(goes_on.error());
    return *goes_on ? filter_and_handle(item, frame, steps, pass) : Status{};
  }
  auto hop = receive_hop_by_hop(item.side, frame, steps);
  if (!hop) return fail(hop.error());
  // A frame the stream has taken in (and the frames it released) is handled even when its
  // acknowledgement could not be queued: the stream has moved past it, so a retransmission would
  // only be acknowledged again. The reply's error is returned after.
  const Status replies = steps.replies ? std::move(*steps.replies)
                                       : queue_reliable_controls(item.side, hop->replies, clock);
  // Once the replies are queued, handling is the item's last step unless the stream released
  // frames after it: only then may its section take the pass's transmit work.
  PassTransmit* last = replies && hop->successors.empty() ? pass : nullptr;
  Status result;
  if (hop->deliver) result = filter_and_handle(item, frame, steps, last);
  if (Status released = handle_released(item.side, steps.generation, hop->successors);
      result && !released) {
    result = released;
  }
  return replies ? result : replies;
}

std::optional<Status> Relay::receive_link_control(RelayRxItem& item, PassTransmit* pass) {
  SharedBytes* packed = std::get_if<SharedBytes>(&item.form.value);
  if (!packed) return std::nullopt;
  const auto bytes = bytes_of(*packed);
  if (!may_be_small_link_packet(bytes)) return std::nullopt;
  SmallPlainPacket packet;
  SmallLinkFacts link;
  // An end-to-end acknowledgement travels on: it takes the general steps.
  if (!read_small_link_packet_into(bytes, item.trailer_checked, packet, link) || !link.control) {
    return std::nullopt;
  }
  return state_.with_lock([&](RelayState& state) -> Status {
    auto record =
        check_side_and_count_rx(state, item.side, 0, packet.data_type, bytes.size(), true);
    if (!record) return fail(record.error());
    Status applied = apply_hop_control(state, item.side, *link.control);
    // Its buffer is kept for the next control packed, when no larger than any can be.
    if (bytes.size() <= kMaxControlPackedBytes && packed->sole_writable()) {
      state.spare_control = std::move(*packed);
    }
    // An acknowledgement queues nothing; a packet request may have queued its frame again.
    if (pass && transmit_queues_empty(state)) pass->waiting = false;
    return applied;
  });
}

std::optional<Status> Relay::take_in_from_side(const RelayRxItem& item, ReceivedFrame& frame,
                                               RxSteps& steps, CallClock& clock) {
  const std::uint64_t side = item.side;
  // The identities the lock section records are worked out before it (they may inflate a
  // payload), and so is the clock reading (host code) a sequenced frame's replies are stamped
  // with: the processing calls hold theirs already.
  steps.route_identity = frame.return_route_identity();
  const bool filter_now = frame.goes_on_whatever_the_path();
  // A frame that goes on whatever the path has no reliable mode: it is never a sequenced one.
  const bool sequenced = !filter_now && frame.is_sequenced_user_frame(true);
  const std::uint64_t key = filter_now || sequenced ? duplicate_key<RelayKind>(frame) : 0;
  const std::uint64_t stamp = sequenced ? clock.now_ms() : 0;
  bool ask_clock = false;
  const std::optional<Status> ended =
      state_.with_lock([&](RelayState& state) -> std::optional<Status> {
        // The return routes' slots the copy's judgement reads are fetched while the side is
        // checked.
        if (steps.route_identity) {
          prefetch_return_route(state.link.return_routes, *steps.route_identity);
        }
        // Judged again: the side may have been removed or switched off since the item was
        // queued. Counted before anything may refuse it: duplicates and packets refused later
        // count too.
        auto record = check_side_and_count_rx(state, side, 0, frame);
        if (!record) return Status(fail(record.error()));
        steps.generation = (*record)->generation;
        if (steps.route_identity) {
          // A copy its origin sent again goes on again, one that came round a cycle ends here,
          // whatever the duplicate filter remembers.
          const CopyVerdict verdict =
              judge_copy(state, side, *steps.route_identity, frame.sender());
          steps.sent_again = verdict.sent_again;
          if (verdict.circled) steps.duplicate = true;
        }
        // A hop-by-hop control packet is applied to the send state of its side; it is never
        // forwarded and never reaches the duplicate filter (a copy changes nothing, and the
        // recent-id ring is left to the packets it protects).
        if (frame.control()) return apply_hop_control(state, side, *frame.control());
        const HopPath path = choose_hop_path(state, **record, side, frame, true);
        steps.on_path = path.on_path;
        ask_clock = path.ask_clock;
        if (filter_now) {
          if (steps.duplicate) return std::nullopt;  // came round a cycle (judge_copy)
          auto seen = check_and_record_recent_id(state.tables, key);
          if (!seen) return Status(fail(seen.error()));
          steps.duplicate = *seen;
        } else if (!ask_clock && needs_reliable_stream(frame, steps.on_path)) {
          auto received = vrelmox::reliable_receive(state, side, *frame.packed(), frame.wire(),
                                                    frame.mode(), steps.duplicate.value_or(false));
          if (!received) return Status(fail(received.error()));
          steps.hop.emplace(std::move(*received));
          if (sequenced) reply_and_filter_in_intake(state, side, key, stamp, steps);
        }
        return std::nullopt;
      });
  if (ended) return ended;
  // The clock (host code) is read out of the lock, only when a neighbour may have announced
  // itself on the side.
  if (ask_clock) {
    const std::uint64_t now = clock_->now_ms();
    steps.on_path = !reliable_stands_aside(*state_.lock(), side, now);
  }
  return std::nullopt;
}

void Relay::reply_and_filter_in_intake(RelayState& state, std::uint64_t side, std::uint64_t key,
                                       std::uint64_t now, RxSteps& steps) {
  const ReliableRxOutcome& hop = *steps.hop;
  if (!hop.replies.empty()) {
    steps.replies.emplace(push_reliable_controls(state, side, hop.replies, now));
  }
  // A filter that fails leaves the answer to filter_and_handle, which meets the error again. A
  // copy that came round a cycle (judge_copy) is a duplicate already.
  if (hop.deliver && !steps.duplicate) {
    if (auto seen = check_and_record_recent_id(state.tables, key)) steps.duplicate = *seen;
  }
}

Result<ReliableRxOutcome> Relay::receive_hop_by_hop(std::uint64_t side,
                                                    const ReceivedFrame& frame, RxSteps& steps) {
  if (steps.hop) return std::move(*steps.hop);
  return vrelmox::reliable_receive(*state_.lock(), side, *frame.packed(), frame.wire(),
                                   frame.mode(), steps.duplicate.value_or(false));
}

Status Relay::filter_and_handle(RelayRxItem& item, ReceivedFrame& frame, const RxSteps& steps,
                                PassTransmit* pass) {
  std::optional<bool> duplicate = steps.duplicate;
  if (!duplicate) {
    // The key is worked out before the lock (it may inflate a payload).
    auto seen = check_duplicate_id(duplicate_key<RelayKind>(frame));
    if (!seen) return fail(seen.error());
    duplicate = *seen;
  }
  // A copy travels on again only as on a Router: a packet end-to-end delivery covers, come again
  // on the side its earlier copy came in on, is its origin sending it again for a node that has
  // not acknowledged it. A copy that went round a cycle comes in on another side and ends here;
  // so does every copy of a discovery packet, which would otherwise circulate for ever.
  if (*duplicate && !steps.sent_again) return {};
  return handle_packet(item, frame.checked(), steps.route_identity, pass);
}

Status Relay::handle_released(std::uint64_t side, std::uint64_t generation,
                              std::vector<SharedBytes>& frames) {
  // Frames a stream released have left its buffer: each is handled whatever became of the one
  // before. They came from a peer before this call: one that fails is dropped and counted, never
  // this call's error; a transmit callback's refusal is returned (the first). A side removed (or
  // replaced) since keeps none.
  Status result;
  for (SharedBytes& bytes : frames) {
    if (!bytes) continue;  // the place of a copy that came round a cycle
    const CallbackMarks before = callback_marks();
    RelayRxItem released{PacketForm(std::move(bytes)), side, 0};
    ReceivedFrame frame(released.form, false, false);
    // A released frame comes in now, in its turn: its copy is judged as an arriving one is (a
    // copy of the packet may have passed here since it was buffered), and a packet it passes on
    // is held with its side. The identity is worked out before the lock.
    RxSteps steps;
    if (frame.checked()) steps.route_identity = frame.return_route_identity();
    {
      auto state = state_.lock();
      const NodeSide* record = state->sides.find(side);
      if (!record || record->generation != generation) return result;
      if (steps.route_identity) {
        const CopyVerdict verdict =
            judge_copy(*state, side, *steps.route_identity, frame.sender());
        steps.sent_again = verdict.sent_again;
        if (verdict.circled) steps.duplicate = true;
      }
    }
    Status step;
    if (!frame.checked()) {
      step = fail(frame.wire().error());
    } else {
      released.priority = schema_queue_priority(*frame.type());
      step = filter_and_handle(released, frame, steps);
    }
    if (!step && !side_tx_failed_since(before)) {
      note_received_packet_dropped(state_, *sender_id(), side, step.error());
      continue;
    }
    if (result && !step) result = step;
  }
  return result;
}

Status Relay::queue_reliable_controls(std::uint64_t side,
                                      std::span<const ReliableControl> controls,
                                      CallClock& clock) {
  if (controls.empty()) return {};
  const std::uint64_t now = clock.now_ms();
  return state_.with_lock(
      [&](RelayState& state) { return push_reliable_controls(state, side, controls, now); });
}

Status Relay::push_reliable_controls(RelayState& state, std::uint64_t side,
                                     std::span<const ReliableControl> controls,
                                     std::uint64_t now) {
  // Replies go to the packed side the frame came in on: they are packed once, here, and carry
  // their type, so that taking them off the queue reads no header.
  for (const ReliableControl& control : controls) {
    auto built = pack_reliable_control(control, state.sender, now, &state.spare_control);
    if (!built) return fail(built.error());
    if (Status pushed = push_tx(
            state.tables, RelayTxItem{std::nullopt, side, PacketForm(std::move(built->bytes)),
                                      built->priority, {}, control.control_type});
        !pushed) {
      return pushed;
    }
  }
  return {};
}

Status Relay::apply_hop_control(RelayState& state, std::uint64_t side,
                                const ReliableControl& control) {
  if (!SchemaRegistry::global().data_type_exists(control.data_type)) {
    return fail(CoreError::invalid_type());
  }
  if (control.control_type == kTypeReliablePacketRequest) {
    return queue_history_resend(state, side, control.data_type, control.seq);
  }
  apply_reliable_control(state.link, side, control);
  return {};
}

Result<bool> Relay::check_duplicate_rx(const RelayRxItem& item) {
  ReceivedFrame frame(item.form, false, false);
  return check_duplicate_id(duplicate_key<RelayKind>(frame));
}

Result<bool> Relay::check_duplicate_id(std::uint64_t identity) {
  return check_and_record_recent_id(state_.lock()->tables, identity);
}

// ---- packet handling ---------------------------------------------------------------------------

Status Relay::handle_packet(RelayRxItem& item, const CheckedPacket* checked,
                            std::optional<std::uint64_t> identity, PassTransmit* pass) {
  auto type = form_type(item.form, checked);
  if (!type) return fail(type.error());
  // Reliable control travels on decoded: a packed one is decoded once here.
  std::optional<PacketForm> unpacked;
  if (const SharedBytes* packed = item.form.packed(); packed && is_reliable_control_type(*type)) {
    auto decoded =
        checked ? unpack_checked(bytes_of(*packed), *checked) : unpack_packet(bytes_of(*packed));
    if (!decoded) return fail(decoded.error());
    unpacked.emplace(std::move(*decoded));
    checked = nullptr;  // the reading is of the bytes, which travel no further
  }
  PacketForm& form = unpacked ? *unpacked : item.form;
  if (const Packet* decoded = form.packet(); decoded && is_reliable_control_type(*type)) {
    const std::optional<std::uint64_t> acked = e2e_ack_identity(*decoded);
    if (!acked) return act_on_reliable_control(item.side, *decoded);
    // An end-to-end acknowledgement is noted, then forwarded toward the packet's origin.
    if (auto node = e2e_ack_sender_address(decoded->sender_view())) {
      record_e2e_ack(state_.lock()->e2e_acks, *acked, *node);
    }
  }
  // Discovery is recorded in the topology table first (other types have nothing to record).
  if (is_discovery_type(*type)) {
    auto goes_on = handle_discovery(item.side, form, checked);
    if (!goes_on) return fail(goes_on.error());
    if (!*goes_on) return {};
  }
  return forward_received(item, form, *type, checked, identity, pass);
}

Status Relay::forward_received(RelayRxItem& item, PacketForm& form, std::uint32_t type,
                               const CheckedPacket* checked, std::optional<std::uint64_t> identity,
                               PassTransmit* pass) {
  if (held_discovery_type(type)) return hold_received(item, form, type, checked, identity, pass);
  // The item's queue priority is its type's: each transmit item takes it, and where the checked
  // reading found the reliable header, so that numbering the bytes for a side reads none.
  const std::uint8_t priority = item.priority;
  const ReliableHeaderSpan reliable_at =
      checked && form.packed() ? checked->reliable_at : ReliableHeaderSpan{};
  // The packet is queued for its targets under the lock that chose them, with its type and the
  // route permission selection found for each target (the transmit pop reads no header and,
  // while the routes stay as they are, asks for no permission). The last target's item takes
  // the packet itself. Nothing after that section can fail: the pass may take its transmit work
  // there.
  auto queued = select_routes(
      form, item.side, checked, identity,
      [&](RelayState& state, const RouteTargets& targets, bool ambiguous) -> Status {
        // A packet that goes nowhere for want of knowing where its receivers are is dropped
        // here: counted, never silently.
        if (ambiguous) count_packet_without_target(state.counters);
        if (identity && !targets.empty()) note_copy_passed_on(state, item.side, *identity);
        for (std::size_t i = 0; i < targets.size(); ++i) {
          assert(node_route_allowed(state, item.side, type, targets[i]));
          const bool last = i + 1 == targets.size();
          RelayTxItem out{item.side, targets[i], last ? std::move(form) : form, priority,
                          reliable_at, type, state.routes.changes};
          if (Status pushed = push_tx(state.tables, std::move(out)); !pushed) return pushed;
        }
        take_pass_work(state, pass);
        return {};
      });
  if (!queued) return fail(queued.error());
  return std::move(*queued);
}

// Cold, out of line: discovery comes seldom beside the traffic forward_received carries.
[[gnu::cold]] Status Relay::hold_received(RelayRxItem& item, PacketForm& form, std::uint32_t type,
                                          const CheckedPacket* checked,
                                          std::optional<std::uint64_t> identity,
                                          PassTransmit* pass) {
  const std::uint8_t priority = item.priority;
  const ReliableHeaderSpan reliable_at =
      checked && form.packed() ? checked->reliable_at : ReliableHeaderSpan{};
  // A packet that describes its sender is held back once for all its targets (the outbox hands
  // out one copy at a time), and a newer one of the same sender takes its place.
  std::string held_sender;
  if (const Packet* decoded = form.packet()) {
    held_sender = decoded->sender_view();
  } else if (checked) {
    held_sender = *checked->header.sender;
  } else {
    auto header = peek_header(bytes_of(*form.packed()));
    if (!header) return fail(header.error());
    held_sender = *header->sender;
  }
  // Held under the lock that chose the targets, as forward_received queues its items.
  auto queued = select_routes(
      form, item.side, checked, identity,
      [&](RelayState& state, const RouteTargets& targets, bool) -> Status {
        if (!targets.empty()) {
          HeldDiscovery held{item.side,
                             type,
                             std::move(held_sender),
                             std::move(form),
                             priority,
                             reliable_at,
                             state.routes.changes,
                             false,
                             SideSet::of(targets)};
          if (Status admitted = admit_to_shared_budget(state.tables, DiscoveryOutbox::cost_of(held),
                                                       QueueBudgetClass::TxQueue);
              !admitted) {
            return admitted;
          }
          state.tables.discovery_outbox.hold(std::move(held));
        }
        take_pass_work(state, pass);
        return {};
      });
  if (!queued) return fail(queued.error());
  return std::move(*queued);
}

Status Relay::act_on_reliable_control(std::uint64_t side, const Packet& packet) {
  auto control = read_reliable_control(packet);
  if (!control) return fail(control.error());
  return apply_hop_control(*state_.lock(), side, *control);
}

// ---- target selection --------------------------------------------------------------------------

Result<RouteTargets> Relay::select_routes(const PacketForm& form, std::uint64_t source,
                                          const CheckedPacket* checked,
                                          std::optional<std::uint64_t> identity) {
  RouteTargets chosen;
  auto selected = select_routes(form, source, checked, identity,
                                [&](RelayState&, const RouteTargets& targets, bool) {
                                  chosen = targets;
                                  return Status{};
                                });
  if (!selected) return fail(selected.error());
  return chosen;
}

template <class Act>
Result<Status> Relay::select_routes(const PacketForm& form, std::uint64_t source,
                                    const CheckedPacket* checked,
                                    std::optional<std::uint64_t> known, Act&& act) {
  // The checked reading has what selection reads.
  auto read = checked && form.packed() ? read_selection_packet(form, checked->header)
                                       : read_selection_packet(form, false);
  if (!read) return fail(read.error());
  // A Relay serves no endpoints of its own and avoids no side.
  TargetQuery query(*read, {}, std::nullopt);

  // A time sync announcement or response is about its sender.
  std::string peer;
  if (read->type == kTypeTimeSyncAnnounce || read->type == kTypeTimeSyncResponse) {
    auto decoded = paths::decoded_form(form);
    if (!decoded) return fail(decoded.error());
    peer = decoded->sender_view();
    query.timesync_name = peer;
  }
  // A reliable packet skips the sides whose nodes all acknowledged it end to end.
  std::optional<std::uint64_t> identity;
  if (data_type_is_reliable(read->type) && !read->acked) {
    if (known) {
      identity = known;
    } else if (const Packet* decoded = form.packet()) {
      identity = packet_dedup_hash(*decoded);
    } else if (auto hash = packed_dedup_identity(bytes_of(*form.packed()), checked)) {
      identity = *hash;
    } else if (hash.error().text() != std::string_view("reliable control frame")) {
      return fail(hash.error());
    }
  }
  // The Relay's own name is left out of the acknowledging nodes, when some acknowledged the
  // packet.
  SharedString own;
  return with_clock_when(
      state_, *clock_, [&](const RelayState& state) { return selection_needs_clock(state, query); },
      [&](RelayState& state, std::uint64_t now) {
        if (identity) query.acknowledged = acknowledged_nodes(state.e2e_acks, *identity);
        if (query.acknowledged) {
          own = state.sender;
          query.own_sender = *own;
        }
        bool ambiguous = false;
        const RouteTargets targets = select_targets(state, source, query, now, &ambiguous);
        return Result<Status>(act(state, targets, ambiguous));
      });
}

}  // namespace vrelmox
