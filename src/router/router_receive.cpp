// The receive half of the Router: the host's receive entry points and the receive core every
// received packet passes through once, as its steps (frame check, side intake, network-variable
// cache, hop-by-hop receive, duplicate filter, dispatch). The link layer's steps are shared with
// the Relay (link/receive_steps.hpp); dispatch, local delivery and forwarding are in
// router_dispatch.cpp and router_transmit.cpp.
#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "config/registry.hpp"
#include "link/e2e_ack.hpp"
#include "link/e2e_pending.hpp"
#include "link/frame_io.hpp"
#include "link/receive_steps.hpp"
#include "link/reliable_control.hpp"
#include "link/reliable_receive.hpp"
#include "link/reliable_transmit.hpp"
#include "link/return_routes.hpp"
#include "link/side_frame.hpp"
#include "link/side_send.hpp"
#include "queue/packet_paths.hpp"
#include "router/router.hpp"
#include "routing/node_routes.hpp"
#include "wire_format/address_book.hpp"

namespace vrelmox {

using paths::bytes_of;

// ---- entry points ------------------------------------------------------------------------------
//
// The direct forms hand their item to the receive core, which never reads the queue priority, so
// they compute it only where its error is the first check the packet meets (packed bytes without
// a side). Packed bytes from a side are checked by the core itself: a damaged frame there is
// dropped quietly, or answered with a packet request on a reliable link.

Status Router::receive(const Packet& packet) {
  if (side_tx_in_progress()) return rx_packet_to_queue(packet);
  return process_rx_item(RxItem{std::nullopt, PacketForm::viewing(packet), 0}, false);
}

Status Router::receive_packet_from_side(std::uint64_t side, const Packet& packet) {
  if (side_tx_in_progress()) return rx_packet_to_queue_from_side(side, packet);
  auto generation = ingress_generation(side);
  if (!generation) return fail(generation.error());
  const CallbackMarks before = callback_marks();
  const PacketForm form = PacketForm::viewing(packet);
  return settle_direct_receive(
      process_rx_item(RxItem{side, PacketForm::viewing(packet), 0, *generation}, false), side,
      form, before);
}

// The direct forms below copy the host's bytes before anything reads them, so that a handler
// that reuses the host's buffer (a driver reading its next frame into it) changes nothing the
// Router delivers or forwards afterwards; only a small link packet from a side, which reaches
// no handler, is settled from the host's bytes themselves. A packet of the usual size is copied
// to the stack and viewed there (whatever keeps it beyond the call, a queue, a buffer of early
// frames, forwarding, makes its own copy of the view), a larger one into a shared buffer: no
// allocation in the usual case, one at most.

namespace {

constexpr std::size_t kStackCopyBytes = 512;

// Calls `process` with the copy: a BorrowedBytes or a SharedBytes, for a PacketForm made in
// place (moving a PacketForm that views borrowed bytes would copy them again).
template <class Process>
Status with_own_copy(std::span<const std::uint8_t> bytes, Process&& process) {
  if (bytes.size() > kStackCopyBytes) return process(make_shared_bytes(bytes));
  std::array<std::uint8_t, kStackCopyBytes> copy;
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  const BorrowedBytes borrowed(std::span<const std::uint8_t>(copy).first(bytes.size()));
  return process(borrowed);
}

// The source of a packet this node sends itself, kept in read-only memory: an empty optional
// made on the spot is passed by value through a flag byte just stored and read back as a whole
// word, which waits for the store.
constexpr SourceSide kOwnSource;

// A frame off the hop-by-hop path whose check failed ends here without a reply (its sender
// cannot be told): it still counts among the received packets dropped, never silently.
bool dropped_as_damaged(const ReceivedFrame& frame, bool goes_on) {
  return !goes_on && frame.packed() && !frame.wire() &&
         paths::is_crc_mismatch(frame.wire().error());
}

}  // namespace

Status Router::receive_packed(std::span<const std::uint8_t> bytes) {
  if (side_tx_in_progress()) return rx_packed_packet_to_queue(bytes);
  return with_own_copy(bytes, [&](const auto& own) {
    RxItem item{std::nullopt, PacketForm(own), 0};
    auto priority = packet_queue_priority(item.packet);
    if (!priority) return Status(fail(priority.error()));
    item.priority = *priority;
    return process_rx_item(std::move(item), false);
  });
}

Result<OpenedFrame> Router::open_side_frame(std::uint64_t side,
                                            std::span<const std::uint8_t> bytes) {
  // The clock is host code: read before locking, and only for the chunks that need it.
  const std::uint64_t now = side_frame_needs_clock(bytes) ? clock_->now_ms() : 0;
  return vrelmox::open_side_frame(*state_.lock(), side, bytes, now);
}

Result<std::uint64_t> Router::ingress_generation(std::uint64_t side) {
  auto state = state_.lock();
  auto record = ingress_side(*state, side);
  if (!record) return fail(record.error());
  return (*record)->generation;
}

// A packet a peer sent fails the direct receive call only where the queued form of the call
// would refuse it as it comes in (settle_direct_receive): any later failure of the packet's is
// dropped and counted, as processing the queue drops and counts it.
Status Router::receive_packed_from_side(std::uint64_t side, std::span<const std::uint8_t> bytes) {
  if (side_tx_in_progress()) return rx_packed_packet_to_queue_from_side(side, bytes);
  const CallbackMarks before = callback_marks();
  if (!side_frame_kind_byte(bytes)) {
    // No side frame: the packet is the bytes themselves, and the receive core checks the side. A
    // small link packet is settled straight from the host's bytes: no host code runs before it
    // is, and one that travels on is copied by forwarding, as a view always is.
    if (may_be_small_link_packet(bytes)) {
      const BorrowedBytes host(bytes);
      RxItem viewed{side, PacketForm(host), 0};
      if (std::optional<Status> done = receive_link_bytes(viewed, bytes, false)) {
        // Settled (the usual end): nothing to weigh, and no second form of the bytes is made.
        if (*done) return {};
        return settle_direct_receive(std::move(*done), side, PacketForm(host), before);
      }
    }
    return with_own_copy(bytes, [&](const auto& own) {
      Status processed = process_rx_item(RxItem{side, PacketForm(own), 0}, false, true);
      if (processed) return processed;  // nothing to settle
      return settle_direct_receive(std::move(processed), side, PacketForm(own), before);
    });
  }
  auto opened = open_side_frame(side, bytes);
  if (!opened) return fail(opened.error());
  // Each packet is kept (shared) for the settling of its failure.
  auto process = [&](SharedBytes packet) {
    const PacketForm kept(packet);
    return settle_direct_receive(
        process_rx_item(RxItem{side, PacketForm(std::move(packet)), 0, opened->side_generation},
                        false),
        side, kept, before);
  };
  Status result;
  if (opened->packet) result = process(std::move(*opened->packet));
  // Compact frames that waited for the template this frame taught; the first error is returned.
  for (SharedBytes& released : opened->released) {
    Status processed = process(std::move(released));
    if (result && !processed) result = processed;
  }
  return result;
}

Status Router::rx_packet_to_queue(const Packet& packet) {
  if (Status valid = packet.validate(); !valid) return valid;
  return queue_rx(std::nullopt, PacketForm(packet));
}

Status Router::rx_packet_to_queue_from_side(std::uint64_t side, const Packet& packet) {
  auto generation = ingress_generation(side);
  if (!generation) return fail(generation.error());
  if (Status valid = packet.validate(); !valid) return valid;
  return queue_rx(side, PacketForm(packet), *generation);
}

Status Router::rx_packed_packet_to_queue(std::span<const std::uint8_t> bytes) {
  return queue_rx(std::nullopt, PacketForm(make_shared_bytes(bytes.data(), bytes.size())));
}

Status Router::rx_packed_packet_to_queue_from_side(std::uint64_t side,
                                                   std::span<const std::uint8_t> bytes) {
  auto opened = open_side_frame(side, bytes);
  if (!opened) return fail(opened.error());
  Status result;
  if (opened->packet) {
    result = queue_opened_packet(side, opened->side_generation, std::move(*opened->packet));
  }
  // Compact frames that waited for the template this frame taught; the first error is returned.
  for (SharedBytes& released : opened->released) {
    Status queued = queue_opened_packet(side, opened->side_generation, std::move(released));
    if (result && !queued) result = queued;
  }
  return result;
}

Status Router::queue_opened_packet(std::uint64_t side, std::uint64_t generation,
                                   SharedBytes packet) {
  PacketForm form(std::move(packet));
  auto priority = packet_queue_priority(form);
  if (!priority) {
    // A damaged frame still reaches the core, which decides between a quiet drop and a packet
    // request; any other unreadable header is refused here.
    if (!paths::is_crc_mismatch(priority.error())) return fail(priority.error());
    auto state = state_.lock();
    return push_rx(state->tables, RxItem{side, std::move(form), 0, generation});
  }
  auto state = state_.lock();
  return push_rx(state->tables, RxItem{side, std::move(form), *priority, generation});
}

// ---- the receive core --------------------------------------------------------------------------
//
// Every received item passes through process_rx_item once, in these steps: the frame check; for
// an item from a side, the side's intake under the state lock (its checks and counters, a link
// acknowledgement applied, the return route, the hop-by-hop path, and what else that one lock
// section can settle); the network-variable cache; the hop-by-hop receive; the duplicate filter;
// dispatch of a new packet (services, local delivery, forwarding) or, for a copy from a side,
// the end-to-end acknowledgement given again; last, the frames the hop-by-hop stream released.
// Host code (handlers, transmit callbacks, the clock) runs only between lock sections.
//
// So that most frames take the lock once, the intake's section also runs, when it can, the
// hop-by-hop receive of a sequenced user frame or the duplicate filter
// (filter_or_receive_in_intake): receive_hop_by_hop and filter_and_dispatch then act on what it
// settled (RxSteps::hop, RxSteps::duplicate) instead of running those steps again. A small link
// packet (a hop-by-hop or end-to-end acknowledgement) takes a way of its own,
// receive_link_packet, before all of them.
//
// Where each step is, from process_rx_item:
//   frame check         ReceivedFrame
//   side checks         take_in_from_side, through check_side_and_count_rx
//   hop-by-hop receive  receive_hop_by_hop_in_intake (inside the intake) or receive_hop_by_hop;
//                       its replies by send_replies; controls by act_on_reliable_control
//   duplicate filter    filter_or_receive_in_intake (inside the intake), else
//                       filter_and_dispatch; a copy from a side is answered by answer_duplicate
//   delivery            dispatch_with, then deliver_and_forward: deliver_to_handlers, and
//                       acknowledge_delivery end to end
//   forwarding          forward_received, from deliver_and_forward (or forward_if_targets for
//                       discovery and peer-to-peer)

Status Router::process_rx_item(RxItem&& item, bool from_queue, bool link_tried) {
  if (!link_tried) {
    if (std::optional<Status> done = receive_link_packet(item, from_queue)) return *done;
  }
  // The frame check: packed bytes are read once here, their trailer checked.
  ReceivedFrame frame(item.packet, item.source.has_value(), true);
  RxSteps steps;
  if (item.source) {
    if (std::optional<Status> done = take_in_from_side(item, frame, steps, from_queue)) {
      return *done;
    }
  } else if (frame.header() && is_user_type(*frame.type())) {
    steps.network_variable = is_network_variable_type(*frame.type());
  }
  if (Status cached = cache_network_variable(frame, steps.network_variable); !cached) {
    return cached;
  }
  if (std::optional<Status> held = receive_hop_by_hop(item, frame, steps, from_queue)) {
    return *held;
  }
  Status result = filter_and_dispatch(item, frame, steps, from_queue);
  if (item.source && !steps.successors.empty()) {
    Status released =
        dispatch_released(*item.source, item.side_generation, steps.successors, from_queue);
    if (result && !released) result = released;
  }
  // A frame the stream has taken in (and the frames it released) is dispatched even when its
  // acknowledgement could not be sent: the stream has moved past it, so a retransmission would
  // only be acknowledged again. The reply's error is returned after dispatch.
  if (!steps.replies) return steps.replies;
  return result;
}

// ---- side intake -------------------------------------------------------------------------------

std::optional<Status> Router::take_in_from_side(RxItem& item, ReceivedFrame& frame, RxSteps& steps,
                                                bool from_queue) {
  const std::uint64_t side = *item.source;
  // An end-to-end acknowledgement read straight from its bytes takes the link packets' way.
  const bool filter_now = frame.goes_on_whatever_the_path();
  steps.past_hop = filter_now;
  if (filter_now && frame.type() == kTypeReliableAck) {
    if (auto ack = read_packed_e2e_ack(bytes_of(*frame.packed()), *frame.checked())) {
      return receive_link_arrival(
          item, LinkArrival::of_e2e_ack(frame.identity(), *ack, frame.counted_bytes()), from_queue);
    }
  }
  // The identities the intake records are worked out before it locks (they may inflate a
  // payload).
  const std::optional<std::uint64_t> route_identity = frame.return_route_identity();
  const std::uint64_t identity = filter_now ? frame.identity() : 0;
  // Most frames are of a type without a reliable mode and name no nodes: nothing to remember.
  // (A decoded frame has no header view: its packet is asked.)
  const PacketHeader* header = frame.header();
  const bool may_name_nodes = !header || (header->sender_hashes && !header->sender_hashes->empty());
  steps.remember = (frame.mode() != ReliableMode::None || may_name_nodes) &&
                   delivered_and_acknowledged_here(frame);
  steps.passing = !steps.remember && may_name_nodes && addressed_elsewhere(frame);
  bool ask_clock = false;
  // One lock section that ends when its steps return: what ends the item there is returned.
  const std::optional<Status> ended =
      state_.with_lock([&](RouterState& state) -> std::optional<Status> {
        // A packet to be remembered as delivered is looked up among the recent and the delivered
        // ones at the end of the section: its places there are fetched meanwhile, as are the
        // return routes' slots its record reads.
        if (route_identity) {
          if (steps.remember) {
            state.tables.recent_rx_ids.prefetch(*route_identity);
            state.tables.delivered_ids.prefetch(*route_identity);
          }
          prefetch_return_route(state.link.return_routes, *route_identity);
        }
        auto record = check_side_and_count_rx(state, side, item.side_generation, frame);
        if (!record) return Status(fail(record.error()));
        // An item read straight from the host's call carries no generation yet: it is the side's.
        if (item.side_generation == 0) item.side_generation = (*record)->generation;
        if (frame.control_applies_in_intake()) {
          apply_reliable_control(state.link, side, *frame.control());
          return Status{};
        }
        if (frame.type() && is_user_type(*frame.type())) {
          steps.network_variable =
              frame.header() && state.network_variables.is_enabled(*frame.type());
          steps.forward = has_route_target(state.sides, state.routes, side, *frame.type(),
                                           return_route_policy<RouterKind>());
        }
        if (route_identity) judge_arrival(state, side, *route_identity, frame.sender(), steps);
        const HopPath path =
            choose_hop_path(state, **record, side, frame, config_.reliable_enabled);
        steps.on_path = path.on_path;
        ask_clock = path.ask_clock;
        if (Status settled = filter_or_receive_in_intake(state, side, frame, filter_now, identity,
                                                         ask_clock, steps);
            !settled) {
          return settled;
        }
        return std::nullopt;
      });
  if (ended) return ended;
  // The clock (host code) is read out of the lock, only when a neighbour may have announced
  // itself on the side.
  if (ask_clock) steps.on_path = !reliable_stands_aside(*state_.lock(), side, clock_->now_ms());
  // A hop-by-hop control packet ends here: applied to the history, never delivered, and kept out
  // of the duplicate filter (a copy changes nothing, and the recent-id ring is left to the
  // packets it protects).
  if (frame.control()) return act_on_reliable_control(side, *frame.control(), from_queue);
  return std::nullopt;
}

void Router::judge_arrival(RouterState& state, std::uint64_t side, std::uint64_t identity,
                           std::string_view origin, RxSteps& steps) {
  // A packet end-to-end delivery covers: a copy its origin sent again goes on again, one that
  // came round a cycle ends here, whatever the duplicate filter remembers.
  const CopyVerdict verdict = judge_copy(state, side, identity, origin);
  steps.sent_again = verdict.sent_again;
  // A copy that came round a cycle goes no further. One this node delivers is judged by what it
  // delivered, not by the way the copy came: the first copy that reached this node may have been
  // for others, and passed on.
  if (verdict.circled) {
    if (steps.remember) {
      steps.circled = true;
    } else {
      steps.duplicate = true;
    }
  }
}

Status Router::filter_or_receive_in_intake(RouterState& state, std::uint64_t side,
                                           ReceivedFrame& frame, bool filter_now,
                                           std::uint64_t identity, bool ask_clock, RxSteps& steps) {
  if (steps.network_variable) return {};  // the cache takes the value before the filter runs
  if (filter_now) {
    if (steps.duplicate) return {};  // a copy that came round a cycle (judge_copy)
    if (!steps.remember) {
      auto seen = steps.passing ? check_and_record_passing_id(state.tables, identity)
                                : check_and_record_recent_id(state.tables, identity);
      if (!seen) return fail(seen.error());
      steps.duplicate = *seen;
      return {};
    }
    auto seen = check_and_remember_delivery(state.tables, identity);
    if (!seen) return fail(seen.error());
    steps.duplicate = *seen == DeliveryFilter::Duplicate;
    return {};
  }
  if (ask_clock || !frame.is_sequenced_user_frame(true)) return {};
  return receive_hop_by_hop_in_intake(state, side, frame, steps);
}

Status Router::receive_hop_by_hop_in_intake(RouterState& state, std::uint64_t side,
                                            ReceivedFrame& frame, RxSteps& steps) {
  if (!needs_reliable_stream(frame, steps.on_path)) {
    auto goes_on = goes_on_without_stream<RouterKind>(frame, steps.on_path);
    if (!goes_on) return fail(goes_on.error());
    if (dropped_as_damaged(frame, *goes_on)) count_received_packet_dropped(state.counters);
    steps.hop.emplace().deliver = *goes_on;
  } else {
    // Decided in place: the steps keep the decision for the replies and the released frames.
    if (Status decided = vrelmox::reliable_receive_into(
            state, side, *frame.packed(), frame.wire(), frame.mode(),
            steps.duplicate.value_or(false), steps.hop.emplace());
        !decided) {
      return decided;
    }
  }
  // The replies' routes are decided here too: they leave on this side.
  const auto& replies = steps.hop->replies;
  if (!replies.empty()) {
    plan_side_send_into(steps.reply_plan, state, side, config_.reliable_enabled);
    for (std::size_t i = 0; i < replies.size(); ++i) {
      steps.reply_routes[i] = ReplyRoute{
          node_route_allowed(state, kOwnSource, replies[i].control_type, side),
          steps.reply_plan.get()};
    }
    steps.reply_routes_known = true;
  }
  // A copy that came round a cycle (judge_copy) is a duplicate already.
  if (steps.hop->deliver && !steps.duplicate) {
    // The filter's error is returned once the replies are sent.
    auto seen = filter_delivery(state, frame.identity(), steps.remember, steps.passing);
    if (seen) {
      steps.duplicate = *seen == DeliveryFilter::Duplicate;
    } else {
      steps.filter_error = fail(seen.error());
    }
  }
  return {};
}

// ---- link packets read straight from their bytes -----------------------------------------------

Router::LinkArrival Router::LinkArrival::of_e2e_ack(std::uint64_t identity,
                                                    const PackedE2eAck& ack, std::uint64_t bytes) {
  return LinkArrival{kTypeReliableAck,   bytes,        std::nullopt, ReliableMode::None,
                     identity,           ack.identity, e2e_ack_sender_address(ack.sender)};
}

// A small link packet from a side: a hop-by-hop acknowledgement or partial acknowledgement, or an
// end-to-end acknowledgement. A packet request, or a control that names an unregistered type, is
// left to the receive core (a resend, or the type's error).
std::optional<Status> Router::receive_link_packet(RxItem& item, bool from_queue) {
  if (!item.source || !item.packet.packed()) return std::nullopt;
  const auto bytes = bytes_of(*item.packet.packed());
  if (!may_be_small_link_packet(bytes)) return std::nullopt;
  return receive_link_bytes(item, bytes, from_queue);
}

std::optional<Status> Router::receive_link_bytes(RxItem& item,
                                                 std::span<const std::uint8_t> bytes,
                                                 bool from_queue) {
  // Read on the stack in two parts: no whole result is cleared first, nor copied after.
  SmallPlainPacket p;
  SmallLinkFacts link;
  if (!read_small_link_packet_into(bytes, false, p, link)) return std::nullopt;
  const std::optional<ReliableControl>& control = link.control;
  LinkArrival arrival{p.data_type, bytes.size(), control};
  if (control) {
    if (control->control_type == kTypeReliablePacketRequest) return std::nullopt;
    // Whether the type is registered, and its reliable mode for the acknowledgement: one answer.
    const std::optional<ReliableMode> mode =
        SchemaRegistry::global().registered_reliable_mode(control->data_type);
    if (!mode) return std::nullopt;
    arrival.mode = *mode;
  } else {
    // The identity's fold starts where this thread keeps it for the sender; the payload is
    // eight bytes.
    const std::span<const std::uint8_t> payload(p.payload.data(), 8);
    arrival.identity =
        link.identity_prefix
            ? dedup_hash_rest(*link.identity_prefix, p.timestamp, p.packet_id, 8, payload)
            : dedup_hash_fields(p.source_address, p.data_type, p.endpoints, p.timestamp,
                                p.packet_id, 8, payload);
    arrival.acked = *link.e2e_ack;
    arrival.acker = link.acker;
  }
  return receive_link_arrival(item, arrival, from_queue);
}

Status Router::receive_link_arrival(const RxItem& item, const LinkArrival& arrival,
                                    bool from_queue) {
  const Result<bool> forward = state_.with_lock(
      [&](RouterState& state) { return settle_link_arrival(state, item, arrival); });
  if (!forward) return fail(forward.error());
  if (!*forward) return {};
  return forward_received(item.packet, item.source, from_queue);
}

Result<bool> Router::settle_link_arrival(RouterState& state, const RxItem& item,
                                         const LinkArrival& arrival) {
  const std::uint64_t side = *item.source;
  auto record = check_side_and_count_rx(state, side, item.side_generation, arrival.type,
                                        arrival.bytes, true);
  if (!record) return fail(record.error());
  if (arrival.control) {
    apply_reliable_control(state.link, side, *arrival.control, arrival.mode);
    return false;
  }
  auto seen = check_and_record_recent_id(state.tables, arrival.identity);
  if (!seen) return fail(seen.error());
  if (*seen ||
      vrelmox::apply_e2e_ack(state.link, state.counters, arrival.acked, arrival.acker)) {
    return false;
  }
  // Not this node's to consume: it travels on toward the node that sent the packet.
  return node_has_route_target(state, item.source, kTypeReliableAck);
}

// ---- network-variable cache --------------------------------------------------------------------

namespace {

// The packet of a packed frame, built from its checked reading when there is one.
Result<Packet> unpack_frame(const ReceivedFrame& frame) {
  const auto bytes = bytes_of(*frame.packed());
  return frame.checked() ? unpack_checked(bytes, *frame.checked()) : unpack_packet(bytes);
}

}  // namespace

Status Router::cache_network_variable(const ReceivedFrame& frame, bool network_variable) {
  if (const Packet* decoded = frame.decoded()) {
    return is_user_type(decoded->data_type()) ? apply_network_variable(*decoded, true) : Status{};
  }
  if (!network_variable) return {};
  auto value = unpack_frame(frame);
  if (!value) return fail(value.error());
  if (Status valid = value->validate(); !valid) return valid;
  return apply_network_variable(*value, true);
}

// ---- hop-by-hop receive ------------------------------------------------------------------------

std::optional<Status> Router::receive_hop_by_hop(const RxItem& item, const ReceivedFrame& frame,
                                                 RxSteps& steps, bool from_queue) {
  if (!frame.packed() || !item.source || steps.past_hop) return std::nullopt;
  const std::uint64_t side = *item.source;
  if (!steps.hop) {
    if (!needs_reliable_stream(frame, steps.on_path)) {
      // Nothing to reply and nothing released: the frame goes on or ends here.
      auto goes_on = goes_on_without_stream<RouterKind>(frame, steps.on_path);
      if (!goes_on) return fail(goes_on.error());
      if (dropped_as_damaged(frame, *goes_on)) {
        count_received_packet_dropped(state_.lock()->counters);
      }
      return *goes_on ? std::nullopt : std::optional(Status{});
    }
    if (Status decided = vrelmox::reliable_receive_into(
            *state_.lock(), side, *frame.packed(), frame.wire(), frame.mode(),
            steps.duplicate.value_or(false), steps.hop.emplace());
        !decided) {
      return decided;
    }
  }
  steps.successors = std::move(steps.hop->successors);
  steps.replies = send_replies(steps.hop->replies, side, from_queue,
                               steps.reply_routes_known ? steps.reply_routes.data() : nullptr);
  if (!steps.filter_error) return steps.filter_error;
  if (steps.hop->deliver) return std::nullopt;
  // The frame waits in the buffer, or a skipped gap released the frames after it.
  Status released = dispatch_released(side, item.side_generation, steps.successors, from_queue);
  return steps.replies ? released : steps.replies;
}

// A frame a stream held behind a gap was judged when it came in, but went no further then: it
// comes in now, in its turn, and takes the steps after the hop-by-hop receive as a frame taken in
// at once does. Its copy is judged again (a copy of the packet may have passed here while it
// waited), and dispatch passes its route identity on, so that a packet passed on from here is held
// with its side and a copy of it that comes back round a cycle ends here. The bytes were read
// with their trailer checked when they came in.
Status Router::dispatch_released_frame(RxItem&& item, bool from_queue) {
  auto priority = packet_queue_priority(item.packet);
  if (!priority) return fail(priority.error());
  item.priority = *priority;
  const std::uint64_t side = *item.source;
  ReceivedFrame frame(item.packet, false, true, true);
  RxSteps steps;
  steps.remember = delivered_and_acknowledged_here(frame);
  steps.passing = !steps.remember && addressed_elsewhere(frame);
  // Worked out before the lock (it may inflate a payload).
  const std::optional<std::uint64_t> route_identity = frame.return_route_identity();
  {
    auto state = state_.lock();
    if (frame.type() && is_user_type(*frame.type())) {
      steps.forward = has_route_target(state->sides, state->routes, side, *frame.type(),
                                       return_route_policy<RouterKind>());
    }
    if (route_identity) judge_arrival(*state, side, *route_identity, frame.sender(), steps);
  }
  return filter_and_dispatch(item, frame, steps, from_queue);
}

Status Router::send_replies(std::span<const ReliableControl> replies, std::uint64_t side,
                            bool from_queue, const ReplyRoute* routes) {
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (Status sent =
            send_reliable_control(replies[i], side, from_queue, routes ? &routes[i] : nullptr);
        !sent) {
      return sent;
    }
  }
  return {};
}

// ---- duplicate filter and dispatch -------------------------------------------------------------

bool Router::wants_decoded(const PacketHeader& header) {
  if (!paths::serves_any(packet_endpoints_, *header.endpoints)) return false;
  const auto& destinations = *header.sender_hashes;
  return destinations.empty() || std::find(destinations.begin(), destinations.end(),
                                           sender_hash(*sender_id())) != destinations.end();
}

Status Router::filter_and_dispatch(const RxItem& item, ReceivedFrame& frame, RxSteps& steps,
                                   bool from_queue) {
  // A packed user packet that a packet handler here will take is decoded now, once. Decoding
  // builds the packet with the checks Packet::validate makes, against the schema read for this
  // item, so it is not checked a second time.
  const PacketHeader* header = frame.header();
  const bool decode = header && is_user_type(header->data_type) && wants_decoded(*header);
  // Initialised from the reader's result itself: the packet is built once, in place.
  const Result<Packet> decoding =
      decode ? unpack_frame(frame) : Result<Packet>(std::unexpect, CoreError::generic());
  const Packet* unpacked = decode && decoding ? &*decoding : nullptr;
  if (!steps.duplicate) {
    auto seen = filter_delivery(frame.identity(), item.source && steps.remember, steps.passing);
    if (!seen) return fail(seen.error());
    steps.duplicate = *seen == DeliveryFilter::Duplicate;
  }
  if (!*steps.duplicate) {
    KnownRx known;
    known.header = header;
    known.checked = frame.checked();
    known.unpacked = unpacked;
    known.packed_hash = frame.packed_hash_if_known();
    if (frame.type()) known.mode = frame.mode();
    known.forward = steps.circled ? std::optional<bool>(false) : steps.forward;
    if (item.source && steps.forward.value_or(true)) {
      known.route_identity = frame.return_route_identity();
    }
    known.side_plan = steps.reply_plan.get();
    return dispatch_with(item, from_queue, known);
  }
  if (!item.source) return {};
  return answer_duplicate(item, frame, steps.sent_again, unpacked, from_queue);
}

// Cold: a copy of a packet taken in already.
[[gnu::cold]] Status Router::answer_duplicate(const RxItem& item, ReceivedFrame& frame,
                                              bool sent_again, const Packet* unpacked,
                                              bool from_queue) {
  const Packet* decoded = frame.decoded();
  auto copy = decoded    ? Result<Packet>(*decoded)
              : unpacked ? Result<Packet>(*unpacked)
                         : unpack_frame(frame);
  const bool own = copy && copy->sender_view() == *sender_id();
  Status result;
  // A copy of a packet already delivered (to a local handler, or a peer-to-peer message to its
  // port): the sender may have missed our end-to-end acknowledgement, so it is given again.
  if (copy && !own && (frame.mode() != ReliableMode::None || !copy->sender_hashes().empty())) {
    auto addressed = is_addressed_to_me(PacketForm::viewing(*copy));
    if (!addressed) {
      result = fail(addressed.error());
    } else if (*addressed &&
               (copy->data_type() == kTypeP2pMessage || has_local_handler(copy->endpoints()))) {
      const std::optional<std::uint64_t> hash = decoded ? std::nullopt : frame.packed_hash();
      result = send_e2e_ack(hash ? *hash : packet_dedup_hash(*copy), from_queue);
    }
  }
  // A copy of a packet for other nodes, come again the way its first copy came: its originator
  // sent it again because a destination has not acknowledged it, so it travels on again (the
  // destinations' own duplicate filters keep delivery to one). A copy that went round a loop
  // comes in on another side and ends here.
  if (result && sent_again && !own) {
    result = forward_received(item.packet, item.source, from_queue, frame.return_route_identity());
  }
  return result;
}


}  // namespace vrelmox
