// The receive half of the Router: the host's receive entry points and the receive core every
// received packet passes through once (counters, network-variable cache, hop-by-hop reliable
// receive, duplicate filter, dispatch).
#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "config/deferred.hpp"
#include "config/registry.hpp"
#include "link/e2e_ack.hpp"
#include "link/e2e_pending.hpp"
#include "link/frame_io.hpp"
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
  return process_rx_item(RxItem{side, PacketForm::viewing(packet), 0, *generation}, false);
}

// The direct forms below copy the host's bytes before anything reads them, so that a handler
// that reuses the host's buffer (a driver reading its next frame into it) changes nothing the
// Router delivers or forwards afterwards. A packet of the usual size is copied to the stack and
// viewed there (whatever keeps it beyond the call, a queue, a buffer of early frames, forwarding,
// makes its own copy of the view), a larger one into a shared buffer: no allocation in the
// usual case, one at most.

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

Status Router::receive_packed_from_side(std::uint64_t side, std::span<const std::uint8_t> bytes) {
  if (side_tx_in_progress()) return rx_packed_packet_to_queue_from_side(side, bytes);
  if (!side_frame_kind_byte(bytes)) {
    // No side frame: the packet is the bytes themselves, and the receive core checks the side.
    return with_own_copy(bytes, [&](const auto& own) {
      return process_rx_item(RxItem{side, PacketForm(own), 0}, false);
    });
  }
  auto opened = open_side_frame(side, bytes);
  if (!opened) return fail(opened.error());
  Status result;
  if (opened->packet) {
    result = process_rx_item(
        RxItem{side, PacketForm(std::move(*opened->packet)), 0, opened->side_generation}, false);
  }
  // Compact frames that waited for the template this frame taught; the first error is returned.
  for (SharedBytes& released : opened->released) {
    Status processed = process_rx_item(
        RxItem{side, PacketForm(std::move(released)), 0, opened->side_generation}, false);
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

// ---- hop-by-hop reliable receive ---------------------------------------------------------------

Result<bool> Router::reliable_receive(std::uint64_t side, const SharedBytes& bytes,
                                      const Result<CheckedPacket>& wire, bool on_path,
                                      ReliableMode mode, std::vector<SharedBytes>& successors,
                                      Status& replies, bool from_queue) {
  if (!on_path) return reliable_receive_off_path(wire);
  if (reliable_receive_passes(wire, mode)) return true;
  auto outcome = vrelmox::reliable_receive(*state_.lock(), side, bytes, wire, mode);
  if (!outcome) return fail(outcome.error());
  successors = std::move(outcome->successors);
  replies = send_replies(outcome->replies, side, from_queue, nullptr);
  return outcome->deliver;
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

bool Router::wants_decoded(const PacketHeader& header) {
  const EndpointHandlerList& handlers = config_.handlers;
  if (!handlers) return false;
  const auto& endpoints = *header.endpoints;
  const bool handled =
      std::any_of(handlers->begin(), handlers->end(), [&](const EndpointHandler& h) {
        return h.kind == EndpointHandler::Kind::Packet &&
               std::find(endpoints.begin(), endpoints.end(), h.endpoint) != endpoints.end();
      });
  if (!handled) return false;
  const auto& destinations = *header.sender_hashes;
  return destinations.empty() || std::find(destinations.begin(), destinations.end(),
                                           sender_hash(*sender_id())) != destinations.end();
}

// ---- the receive core --------------------------------------------------------------------------

namespace {

// The packet of packed bytes, built from their checked reading when there is one.
Result<Packet> unpack_read(const SharedBytes& packed, const Result<CheckedPacket>& wire) {
  return wire ? unpack_checked(bytes_of(packed), *wire) : unpack_packet(bytes_of(packed));
}

}  // namespace

// What the receive core does with these two kinds, from the bytes alone: the side's checks and
// counters, then in the same lock section a link acknowledgement or partial acknowledgement is
// applied to the history (never reaching the duplicate filter), and an end-to-end
// acknowledgement passes the duplicate filter and is applied to the pending deliveries, or finds
// a side to travel on toward the node that sent the packet. A packet request, or a control that
// names an unregistered type, is left to the receive core (a resend, or the type's error).
std::optional<Status> Router::receive_link_packet(RxItem& item, bool from_queue) {
  const auto bytes = bytes_of(*item.packet.packed());
  const std::optional<SmallLinkPacket> link = read_small_link_packet(bytes);
  if (!link) return std::nullopt;
  const std::optional<ReliableControl>& control = link->control;
  if (control && (control->control_type == kTypeReliablePacketRequest ||
                  !SchemaRegistry::global().data_type_exists(control->data_type))) {
    return std::nullopt;
  }
  const std::uint32_t type = link->packet.data_type;
  const std::uint64_t side = *item.source;
  std::optional<std::uint64_t> key;
  std::uint64_t identity = 0;
  if (!control) {
    key = e2e_ack_sender_address(*link->sender);
    const SmallPlainPacket& p = link->packet;
    identity = dedup_hash_fields(p.source_address, type, *p.endpoints, p.timestamp, p.packet_id,
                                 p.payload.size(), p.payload);
  }
  bool forward = false;
  {
    auto state = state_.lock();
    auto ingress = ingress_side(*state, side, item.side_generation);
    if (!ingress) return fail(ingress.error());
    count_side_rx(state->counters, side, type, bytes.size());
    state->tables.topology.hear(side);
    if (control) {
      apply_reliable_control(state->link, side, *control);
      return Status{};
    }
    auto seen = check_and_record_recent_id(state->tables, identity);
    if (!seen) return fail(seen.error());
    if (*seen || vrelmox::apply_e2e_ack(state->link, *link->e2e_ack, key)) return Status{};
    forward = node_has_route_target(*state, side, kTypeReliableAck);
  }
  if (!forward) return Status{};
  return forward_received(item.packet, item.source, from_queue);
}

Status Router::process_rx_item(RxItem&& item, bool from_queue) {
  if (item.source && item.packet.packed() &&
      may_be_small_link_packet(bytes_of(*item.packet.packed()))) {
    if (std::optional<Status> done = receive_link_packet(item, from_queue)) return *done;
  }
  const SharedBytes* packed = item.packet.packed();
  const Packet* decoded = item.packet.packet();
  // A packed packet's header is read once, with its trailer checked, for every step below; the
  // packet is built from that reading when it is needed, and the header the steps see is that
  // reading itself.
  const Result<CheckedPacket> wire =
      packed ? read_checked_packet(bytes_of(*packed)) : fail(CoreError::unpack("short buffer"));
  Deferred<PacketHeader> peeked;
  const PacketHeader* header = nullptr;
  if (packed) {
    if (wire) {
      header = &wire->header;
    } else if (!paths::is_crc_mismatch(wire.error())) {
      if (auto read = peek_header(bytes_of(*packed))) header = &peeked.emplace(std::move(*read));
    }
  }
  const bool known_type = decoded || header;
  const std::uint32_t type = decoded ? decoded->data_type() : header ? header->data_type : 0;
  const ReliableMode mode = known_type ? data_type_reliable_mode(type) : ReliableMode::None;

  // A hop-by-hop control packet from a side is applied to the history after the side's checks
  // and counters, and never reaches the duplicate filter.
  std::optional<ReliableControl> control;
  if (packed && wire && item.source) control = read_packed_hop_control(bytes_of(*packed), *wire);
  // A packed packet of a type without hop-by-hop reliability has its identity worked out before
  // the state lock, so that when nothing between them needs the lock released (a network
  // variable, the hop-by-hop protocol) the duplicate filter runs in the same section as the
  // side's checks and counters. Such a frame goes on whether or not the protocol is in force on
  // its side, unless it is an acknowledgement frame.
  // packed_dedup_hash of the bytes, worked out at most once (from their checked reading when
  // there is one) for the identity, the return route and the end-to-end acknowledgement.
  std::optional<std::optional<std::uint64_t>> packed_hash_memo;
  auto packed_hash = [&]() -> std::optional<std::uint64_t> {
    if (!packed_hash_memo) {
      auto hash = wire ? packed_dedup_hash_checked(bytes_of(*packed), *wire)
                       : packed_dedup_hash(bytes_of(*packed));
      packed_hash_memo.emplace(hash ? std::optional(*hash) : std::nullopt);
    }
    return *packed_hash_memo;
  };
  // The identity of packed bytes: their packed_dedup_hash, or when they give none a hash of the
  // bytes themselves.
  auto packed_identity_of = [&]() -> std::uint64_t {
    if (const std::optional<std::uint64_t> hash = packed_hash()) return *hash;
    return raw_bytes_identity(bytes_of(*packed));
  };
  std::optional<std::uint64_t> identity;
  bool filter_early = false;
  if (packed && wire && !control && mode == ReliableMode::None) {
    identity = packed_identity_of();
    const Result<bool> off_path = reliable_receive_off_path(wire);
    filter_early = item.source && off_path && *off_path;
  }
  std::optional<bool> duplicate;  // the duplicate filter's answer, when it ran in that section

  // What the first lock section can settle on its own, worked out before it: a link
  // acknowledgement or partial acknowledgement is applied to the history there; a packed
  // end-to-end acknowledgement, once past the duplicate filter, is applied to the pending
  // deliveries or found a side to travel on; a sequenced frame of a user type (its identity
  // read before the lock) records its return route, passes the hop-by-hop receive and the
  // duplicate filter there, unless a network variable or a neighbour's announcement needs the
  // lock released first.
  const bool control_applied_here = control &&
                                    control->control_type != kTypeReliablePacketRequest &&
                                    SchemaRegistry::global().data_type_exists(control->data_type);
  std::optional<PackedE2eAck> e2e_ack;
  std::optional<std::uint64_t> e2e_ack_key;
  if (filter_early && type == kTypeReliableAck) {
    e2e_ack = read_packed_e2e_ack(bytes_of(*packed), *wire);
    if (e2e_ack) e2e_ack_key = e2e_ack_sender_address(e2e_ack->sender);
  }
  bool e2e_ack_forward = false;
  const bool sequenced_user_frame =
      packed && wire && item.source && !control && is_user_type(type) && mode != ReliableMode::None;
  std::optional<std::uint64_t> route_identity;
  if (sequenced_user_frame) route_identity = packed_hash();
  // The hop-by-hop receive's outcome and its replies' routes, when the return route, the
  // reliable receive and the duplicate filter ran in the section.
  struct Settled {
    ReliableRxOutcome outcome;
    // The side's plan for the replies, and whether route permission lets each reply's type on.
    std::optional<SideSendPlan> reply_plan;
    std::array<ReplyRoute, 2> reply_routes;
    Status filter_error;  // the duplicate filter's error, returned after the replies
  };
  Deferred<Settled> settled;

  bool network_variable = false;
  bool on_path = false;
  std::optional<bool> forward;
  // A packet naming its nodes that came in again on the side its earlier copy came in on.
  bool named_again_same_side = false;
  if (item.source) {
    const std::uint64_t side = *item.source;
    const std::uint64_t bytes =
        decoded ? paths::plaintext_packed_length(*decoded) : bytes_of(*packed).size();
    bool check_announcers = false;
    {
      auto state = state_.lock();
      // A side removed since the item was taken in, or replaced by a new side of the same id,
      // is not this item's side.
      auto ingress = ingress_side(*state, side, item.side_generation);
      if (!ingress) return fail(ingress.error());
      const NodeSide* record = *ingress;
      // An item read straight from the host's call carries no generation yet: it is the side's.
      if (item.side_generation == 0) item.side_generation = record->generation;
      if (known_type) count_side_rx(state->counters, side, type, bytes);
      if (decoded || wire) state->tables.topology.hear(side);
      if (control_applied_here) {
        apply_reliable_control(state->link, side, *control);
        return {};
      }
      network_variable = header && is_user_type(type) && state->network_variables.is_enabled(type);
      if (known_type && is_user_type(type)) {
        forward = has_route_target(state->sides, state->routes, side, type,
                                   return_route_policy<RouterKind>());
      }
      on_path = packed && reliable_receive_side(*record, config_.reliable_enabled);
      check_announcers = on_path && state->tables.topology.contains(side);
      if (filter_early && !network_variable) {
        auto seen = check_and_record_recent_id(state->tables, *identity);
        if (!seen) return fail(seen.error());
        duplicate = *seen;
        if (e2e_ack) {
          if (*duplicate || vrelmox::apply_e2e_ack(state->link, e2e_ack->identity, e2e_ack_key)) {
            return {};
          }
          e2e_ack_forward = node_has_route_target(*state, item.source, kTypeReliableAck);
        }
      } else if (sequenced_user_frame && !network_variable && !check_announcers) {
        settled.emplace();
        if (route_identity) {
          const std::optional<std::uint64_t> earlier =
              vrelmox::record_return_route(state->link.return_routes, side, *route_identity);
          named_again_same_side =
              !header->sender_hashes->empty() && sent_again_by_origin(earlier, side);
        }
        ReliableRxOutcome& outcome = settled->outcome;
        if (!on_path) {
          const Result<bool> go_on = reliable_receive_off_path(wire);
          if (!go_on) return fail(go_on.error());
          outcome.deliver = *go_on;
        } else if (reliable_receive_passes(wire, mode)) {
          outcome.deliver = true;
        } else {
          auto received = vrelmox::reliable_receive(*state, side, *packed, wire, mode);
          if (!received) return fail(received.error());
          outcome = std::move(*received);
          // The replies' routes are decided here too: they leave on this side.
          if (!outcome.replies.empty()) {
            if (auto planned = plan_side_send(*state, side, config_.reliable_enabled)) {
              settled->reply_plan = std::move(*planned);
            }
          }
          for (std::size_t i = 0; i < outcome.replies.size(); ++i) {
            settled->reply_routes[i] = ReplyRoute{
                node_route_allowed(*state, std::nullopt, outcome.replies[i].control_type, side),
                settled->reply_plan ? &*settled->reply_plan : nullptr};
          }
        }
        if (outcome.deliver) {
          identity = packed_identity_of();
          auto seen = check_and_record_recent_id(state->tables, *identity);
          if (seen) {
            duplicate = *seen;
          } else {
            settled->filter_error = fail(seen.error());
          }
        }
      }
    }
    if (e2e_ack) {
      // Not this node's to consume: it travels on toward the node that sent the packet.
      if (!e2e_ack_forward) return {};
      return forward_received(item.packet, item.source, from_queue);
    }
    // The clock (host code) is read out of the lock, only when a neighbour may have announced
    // itself on the side.
    if (check_announcers) {
      on_path = !reliable_stands_aside(*state_.lock(), side, clock_->now_ms());
    }
    // A hop-by-hop control packet ends here: applied to the history, never delivered, and kept
    // out of the duplicate filter (a copy changes nothing, and the recent-id ring is left to the
    // packets it protects).
    if (control) return act_on_reliable_control(side, *control, from_queue);
    // Return routes of the packets this node may acknowledge end to end (of reliable types, and
    // those that name their nodes), refreshed by duplicates too.
    const bool names_nodes =
        decoded ? !decoded->sender_hashes().empty() : header && !header->sender_hashes->empty();
    if (!settled && known_type && e2e_covers_type(type) &&
        (mode != ReliableMode::None || names_nodes)) {
      if (!identity) {
        if (decoded) {
          identity = packet_dedup_hash(*decoded);
        } else {
          identity = packed_hash();
        }
      }
      if (identity) {
        const std::optional<std::uint64_t> earlier = record_return_route(side, *identity);
        named_again_same_side = names_nodes && sent_again_by_origin(earlier, side);
      }
    }
  } else if (header && is_user_type(type)) {
    network_variable = is_network_variable_type(type);
  }

  if (decoded && is_user_type(type)) {
    if (Status applied = apply_network_variable(*decoded, true); !applied) return applied;
  } else if (network_variable) {
    auto value = unpack_read(*packed, wire);
    if (!value) return fail(value.error());
    if (Status valid = value->validate(); !valid) return valid;
    if (Status applied = apply_network_variable(*value, true); !applied) return applied;
  }

  // A frame the stream has taken in (and the frames it released) is dispatched even when its
  // acknowledgement could not be sent: the stream has moved past it, so a retransmission would
  // only be acknowledged again. The reply's error is returned after dispatch.
  std::vector<SharedBytes> successors;
  Status replies;
  if (settled) {
    successors = std::move(settled->outcome.successors);
    replies = send_replies(settled->outcome.replies, *item.source, from_queue,
                           settled->reply_routes.data());
    if (!settled->filter_error) return settled->filter_error;
    if (!settled->outcome.deliver) {
      Status released =
          dispatch_released(*item.source, item.side_generation, successors, from_queue);
      return replies ? released : replies;
    }
  } else if (packed && item.source) {
    auto go_on = reliable_receive(*item.source, *packed, wire, on_path, mode, successors, replies,
                                  from_queue);
    if (!go_on) return fail(go_on.error());
    if (!*go_on) {
      // The frame waits in the buffer, or a skipped gap released the frames after it.
      Status released =
          dispatch_released(*item.source, item.side_generation, successors, from_queue);
      return replies ? released : replies;
    }
  }

  // A packed user packet that a packet handler here will take is decoded now, once. Decoding
  // builds the packet with the checks Packet::validate makes, against the schema read for this
  // item, so it is not checked a second time.
  const bool decode = header && is_user_type(type) && wants_decoded(*header);
  // Initialised from the reader's result itself: the packet is built once, in place.
  const Result<Packet> decoding =
      decode ? unpack_read(*packed, wire) : Result<Packet>(std::unexpect, CoreError::generic());
  const Packet* unpacked = decode && decoding ? &*decoding : nullptr;
  if (!identity) {
    if (unpacked && wire_source_address(unpacked->sender_view()) == header->source_address) {
      identity = packet_dedup_hash(*unpacked);
    } else if (packed) {
      identity = packed_identity_of();
    } else {
      identity = packet_identity(item.packet);
    }
  }
  if (!duplicate) {
    auto seen = check_duplicate_id(*identity);
    if (!seen) return fail(seen.error());
    duplicate = *seen;
  }
  Status result;
  if (!*duplicate) {
    KnownRx known;
    known.header = header;
    known.checked = wire ? &*wire : nullptr;
    known.unpacked = unpacked;
    if (packed_hash_memo) known.packed_hash = *packed_hash_memo;
    if (known_type) known.mode = mode;
    known.forward = forward;
    result = dispatch_with(item, from_queue, known);
  } else if (item.source) {
    // A copy of a packet already delivered (to a local handler, or a peer-to-peer message to
    // its port): the sender may have missed our end-to-end acknowledgement, so it is given again.
    auto copy = decoded    ? Result<Packet>(*decoded)
                : unpacked ? Result<Packet>(*unpacked)
                           : unpack_read(*packed, wire);
    if (copy && (mode != ReliableMode::None || !copy->sender_hashes().empty()) &&
        copy->sender_view() != *sender_id()) {
      auto addressed = is_addressed_to_me(PacketForm::viewing(*copy));
      if (!addressed) {
        result = fail(addressed.error());
      } else if (*addressed &&
                 (copy->data_type() == kTypeP2pMessage || has_local_handler(copy->endpoints()))) {
        const std::optional<std::uint64_t> hash = decoded ? std::nullopt : packed_hash();
        result = send_e2e_ack(hash ? *hash : packet_dedup_hash(*copy), from_queue);
      }
    }
    // A copy of a packet for other nodes, come again the way its first copy came: its originator
    // sent it again because a destination has not acknowledged it, so it travels on again (the
    // destinations' own duplicate filters keep delivery to one). A copy that went round a loop
    // comes in on another side and ends here.
    if (result && named_again_same_side && (!copy || copy->sender_view() != *sender_id())) {
      result = forward_received(item.packet, item.source, from_queue);
    }
  }

  if (item.source) {
    Status released = dispatch_released(*item.source, item.side_generation, successors, from_queue);
    if (result && !released) result = released;
  }
  if (!replies) return replies;
  return result;
}

Status Router::dispatch_released(std::uint64_t side, std::uint64_t side_generation,
                                 std::vector<SharedBytes>& frames, bool from_queue) {
  Status result;
  for (SharedBytes& bytes : frames) {
    PacketForm form(std::move(bytes));
    auto seen = check_duplicate_rx(form);
    Status step;
    if (!seen) {
      step = fail(seen.error());
    } else if (!*seen) {
      auto priority = packet_queue_priority(form);
      step = priority ? dispatch_received(RxItem{side, std::move(form), *priority, side_generation},
                                          from_queue)
                      : Status(fail(priority.error()));
    }
    if (result && !step) result = step;
  }
  return result;
}

}  // namespace vrelmox
