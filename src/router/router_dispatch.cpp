// Dispatch of received packets by data type: reliable control to the link layer, time sync,
// discovery and peer-to-peer messages to their services, every other type to the local handlers
// of its endpoints and then on to forwarding. Also the local delivery of packets this node
// sends, and the addressing predicates both share.
#include <algorithm>
#include <utility>

#include "config/callback_retries.hpp"
#include "config/nesting.hpp"
#include "config/registry.hpp"
#include "config/saturating.hpp"
#include "discovery/announce.hpp"
#include "link/e2e_ack.hpp"
#include "link/e2e_pending.hpp"
#include "queue/packet_paths.hpp"
#include "router/router.hpp"
#include "routing/node_routes.hpp"

namespace vrelmox {

using paths::bytes_of;

namespace {

// Local deliveries of sent packets under way on this thread.
struct LocalDeliveryTag {};
using LocalDeliveryScope = NestingScope<LocalDeliveryTag>;
constexpr unsigned kLocalDeliveryDepthLimit = 8;

bool holds_key(std::span<const std::uint64_t> destinations, std::uint64_t key) {
  return std::find(destinations.begin(), destinations.end(), key) != destinations.end();
}

}  // namespace

// ---- predicates --------------------------------------------------------------------------------

bool Router::has_local_handler(std::span<const std::uint32_t> endpoints) const {
  // The handlers' endpoints, sorted once at construction.
  return paths::serves_any(served_endpoints_, endpoints);
}

Result<bool> Router::is_addressed_to_me(const PacketForm& packet) {
  auto destinations = packet_destination_view(packet);
  if (!destinations) return fail(destinations.error());
  if ((*destinations)->empty()) return true;
  return holds_key(**destinations, sender_hash(*sender_id()));
}

Result<bool> Router::addressed_here_without_handler(const PacketForm& packet,
                                                    std::uint32_t type,
                                                    std::span<const std::uint32_t> endpoints) {
  // A peer-to-peer message is taken here by the node's ports, not by an endpoint's handler: one
  // addressed here was for this node alone, and goes on to nobody else.
  if (type == kTypeP2pMessage) return false;
  auto destinations = packet_destination_view(packet);
  if (!destinations) return fail(destinations.error());
  if ((*destinations)->empty() || has_local_handler(endpoints)) return false;
  return holds_key(**destinations, sender_hash(*sender_id()));
}

// ---- one handler call --------------------------------------------------------------------------

Status Router::call_local_handler(std::uint32_t endpoint, const EndpointHandler& handler,
                                  const SharedBytes* bytes, const Packet* packet,
                                  const PacketHeader* header, bool from_queue) {
  const bool packed_handler = handler.kind == EndpointHandler::Kind::Packed;
  if (packed_handler ? (!bytes || !handler.packed_call) : (!packet || !handler.packet_call)) {
    return {};  // nothing this handler can be called with
  }
  const CallbackAttempts called = call_with_retries([&] {
    return packed_handler ? (*handler.packed_call)(bytes_of(*bytes))
                          : (*handler.packet_call)(*packet);
  });
  if (called.status) {
    if (called.attempts > 1) {
      auto state = state_.lock();
      state->counters.total_handler_retries =
          saturating_add(state->counters.total_handler_retries, called.attempts - 1);
    }
    return {};
  }
  {
    auto state = state_.lock();
    NodeCounters& counters = state->counters;
    counters.total_handler_failures =
        saturating_add<std::uint64_t>(counters.total_handler_failures, 1);
    counters.total_handler_retries =
        saturating_add(counters.total_handler_retries, called.attempts);
  }
  // A retransmission of the packet is to be delivered again.
  forget_recent_rx_id(bytes ? PacketForm(*bytes) : PacketForm::viewing(*packet));
  if (packet) {
    (void)report_handler_failure(*packet, endpoint, called.status.error(), from_queue);
  } else if (header) {
    (void)report_handler_failure_packed(*header, endpoint, called.status.error(), from_queue);
  }
  return fail(paths::local_handler_failed());
}

// ---- dispatch ----------------------------------------------------------------------------------

Status Router::dispatch_received(const RxItem& item, bool from_queue) {
  return dispatch_with(item, from_queue, KnownRx{});
}

Status Router::dispatch_with(const RxItem& item, bool from_queue, const KnownRx& known) {
  if (const Packet* packet = item.packet.packet()) {
    if (Status valid = packet->validate(); !valid) return valid;
    return dispatch_decoded(item, *packet, nullptr, known, from_queue);
  }
  // A user packet whose header the receive core read goes to local delivery and forwarding as
  // it is.
  if (known.header && !is_internal_type(*known.header)) {
    return deliver_and_forward(item, nullptr, known, from_queue);
  }
  return dispatch_packed(item, known, from_queue);
}

Status Router::dispatch_packed(const RxItem& item, const KnownRx& known, bool from_queue) {
  const auto bytes = bytes_of(*item.packet.packed());
  std::optional<PacketHeader> peeked;  // the header, when the receive core did not read it
  const PacketHeader* header = known.header;
  if (!header) {
    auto read = peek_header(bytes);
    if (!read) return fail(read.error());
    peeked = std::move(*read);
    header = &*peeked;
  }
  if (!is_internal_type(*header)) {
    KnownRx facts = known;
    facts.header = header;
    return deliver_and_forward(item, nullptr, facts, from_queue);
  }
  if (known.checked) {
    if (const auto ack = read_packed_e2e_ack(bytes, *known.checked)) {
      return receive_e2e_ack(item, *ack, from_queue);
    }
  }
  // The services take decoded packets (built from the checked reading when there is one).
  auto decoded = known.checked ? unpack_checked(bytes, *known.checked) : unpack_packet(bytes);
  if (!decoded) return fail(decoded.error());
  if (Status valid = decoded->validate(); !valid) return valid;
  return dispatch_decoded(item, *decoded, header, known, from_queue);
}

Status Router::dispatch_decoded(const RxItem& item, const Packet& packet,
                                const PacketHeader* header, const KnownRx& known,
                                bool from_queue) {
  const SourceSide source = item.source;
  const std::uint32_t type = packet.data_type();
  auto consumed = handle_reliable_control(packet, source, from_queue);
  if (!consumed) return fail(consumed.error());
  if (*consumed) return {};
  if (is_reliable_control_type(type) && header) {
    // An end-to-end acknowledgement of a packet another node sent travels on toward it, as it
    // came; other packed control packets end at the link layer.
    if (!e2e_ack_identity(packet) || !has_forward_targets(type, source)) return {};
    return forward_received(item.packet, source, from_queue);
  }
  if (type == kTypeP2pMessage) return dispatch_p2p(item, packet, header, known, from_queue);
  if (is_timesync_type(type)) {
    // The time sync service forwards what it chooses itself.
    return handle_time_sync(packet, source, from_queue);
  }
  auto discovery = handle_discovery(packet, source, from_queue);
  if (!discovery) return fail(discovery.error());
  if (*discovery) {
    if (discovery_ends_here(type)) return {};
    return forward_if_targets(packet, source, from_queue);
  }
  KnownRx facts = known;
  facts.header = header;
  return deliver_and_forward(item, &packet, facts, from_queue);
}

Status Router::dispatch_p2p(const RxItem& item, const Packet& packet, const PacketHeader* header,
                            const KnownRx& known, bool from_queue) {
  // A copy of a datagram this node sent, come back from a side, went round a cycle: its origin
  // sends it again itself while it waits for the acknowledgement. It ends here, as the node's
  // other packets do, so that no copy goes round a cycle through its origin more than once (and
  // none reaches its destination after the destination has forgotten it).
  if (item.source && sent_from_here(packet.sender_view())) return {};
  auto addressed = is_addressed_to_me(PacketForm::viewing(packet));
  if (!addressed) return fail(addressed.error());
  if (*addressed) {
    bool held_back = false;
    if (Status handled = handle_p2p_message(packet, &held_back); !handled) return handled;
    if (held_back) {
      // A stream's data frame that found no stream here (ahead of the open that makes it, or
      // for a stream this node does not have): forgotten and not acknowledged, its origin sends
      // it again (after the open, when it sends that again too) until it is taken or given up.
      forget_recent_rx_id(item.packet);
    } else if (item.source) {
      // Acknowledged end to end under the identity of the packet as it came.
      const std::uint64_t identity =
          !header             ? packet_dedup_hash(packet)
          : known.packed_hash ? *known.packed_hash
                              : packet_dedup_id(bytes_of(*item.packet.packed()), packet);
      if (Status acked = send_e2e_ack(identity, from_queue); !acked) return acked;
    }
  }
  // A copy that came round a cycle to a node that holds the sides of what it passes on goes no
  // further (known.forward), and one passed on is remembered with its side, as other packets
  // end-to-end delivery covers are.
  if (!(known.forward ? *known.forward : has_forward_targets(packet.data_type(), item.source))) {
    return {};
  }
  return forward_received(PacketForm::viewing(packet), item.source, from_queue,
                          known.route_identity);
}

Status Router::forward_if_targets(const Packet& packet, SourceSide source, bool from_queue) {
  if (!has_forward_targets(packet.data_type(), source)) return {};
  return forward_received(PacketForm::viewing(packet), source, from_queue);
}

// What dispatch does with a packed end-to-end acknowledgement, read from its bytes: from a side,
// the pending deliveries it answers consume it; otherwise it travels on toward the node that
// sent the packet, as it came, when a side may take it. One lock section decides both.
Status Router::receive_e2e_ack(const RxItem& item, const PackedE2eAck& ack, bool from_queue) {
  const std::optional<std::uint64_t> key =
      item.source ? e2e_ack_sender_address(ack.sender) : std::nullopt;
  bool forward = false;
  {
    auto state = state_.lock();
    if (item.source &&
        vrelmox::apply_e2e_ack(state->link, state->counters, ack.identity, key)) {
      return {};
    }
    forward = node_has_route_target(*state, item.source, kTypeReliableAck);
  }
  if (!forward) return {};
  return forward_received(item.packet, item.source, from_queue);
}

Status Router::deliver_and_forward(const RxItem& item, const Packet* decoded, const KnownRx& known,
                                   bool from_queue) {
  const PacketHeader* header = known.header;
  const std::uint32_t type = decoded ? decoded->data_type() : header->data_type;
  std::vector<std::uint32_t> sorted;
  const std::span<const std::uint32_t> endpoints = paths::sorted_unique_view(
      decoded ? decoded->endpoints() : std::span(*header->endpoints), sorted);
  const std::span<const std::uint64_t> destinations =
      decoded ? decoded->sender_hashes() : std::span(*header->sender_hashes);
  // A packet the receive core decoded for a handler here is served here and addressed here.
  const bool served = known.unpacked || has_local_handler(endpoints);
  const bool forward = known.forward ? *known.forward : has_forward_targets(type, item.source);
  const bool addressed = known.unpacked || destinations.empty() ||
                         holds_key(destinations, sender_hash(*sender_id()));

  // A copy of this node's own packet, come back from a side, went round a cycle: it was
  // delivered here and sent on when it was sent, and its origin sends it again itself while it
  // waits for an acknowledgement. It ends here, whatever the duplicate filter still remembers of
  // it, so no copy goes round a cycle through its origin more than once.
  if (item.source && (forward || (addressed && served)) &&
      sent_from_here(decoded          ? decoded->sender_view()
                     : header->sender ? std::string_view(*header->sender)
                                      : std::string_view())) {
    return {};
  }
  Status result;
  Deferred<Packet> unpacked;  // decoded for packet handlers here, when the packet comes packed
  if (addressed && served) {
    // A handler's failure does not fail the receive (the handler call reports it); a packet the
    // handlers cannot be given ends here.
    if (Status delivered = deliver_to_handlers(item, decoded, known, endpoints, unpacked,
                                               from_queue);
        !delivered) {
      return delivered;
    }
    if (item.source) {
      result = acknowledge_delivery(item, decoded, known, type, !destinations.empty(),
                                    unpacked ? unpacked.get() : known.unpacked, from_queue);
    }
  }
  if (forward) {
    // Forwarding keeps what it sends: a view of the packet here is copied by it only then.
    const Packet* onward = decoded ? decoded : unpacked ? unpacked.get() : known.unpacked;
    Status forwarded = onward ? forward_received(PacketForm::viewing(*onward), item.source,
                                                 from_queue, known.route_identity)
                              : forward_received(item.packet, item.source, from_queue,
                                                 known.route_identity);
    if (!forwarded && result) result = forwarded;
  }
  return result;
}

// Inline in deliver_and_forward, its one caller, as is acknowledge_delivery: every packet
// delivered here passes through both.
[[gnu::always_inline]] inline Status Router::deliver_to_handlers(
    const RxItem& item, const Packet* decoded, const KnownRx& known,
    std::span<const std::uint32_t> endpoints, Deferred<Packet>& unpacked, bool from_queue) {
  const EndpointHandlerList& handlers = config_.handlers;
  auto wants = [&](EndpointHandler::Kind kind) {
    return std::any_of(handlers->begin(), handlers->end(), [&](const EndpointHandler& h) {
      return h.kind == kind && std::binary_search(endpoints.begin(), endpoints.end(), h.endpoint);
    });
  };
  // The packet is packed at most once for packed handlers and decoded at most once for packet
  // handlers.
  SharedBytes repacked;
  const SharedBytes* bytes = nullptr;
  const Packet* packet = decoded;
  if (decoded) {
    if (wants(EndpointHandler::Kind::Packed)) {
      auto packed = pack_packet(*decoded);
      if (!packed) return fail(packed.error());
      repacked = std::move(*packed);
      bytes = &repacked;
    }
  } else {
    bytes = item.packet.packed();
    if (known.unpacked) {
      packet = known.unpacked;
    } else if (wants(EndpointHandler::Kind::Packet)) {
      auto unpacked_now = unpack_packet(bytes_of(*bytes));
      if (!unpacked_now) return fail(unpacked_now.error());
      if (Status valid = unpacked_now->validate(); !valid) return valid;
      packet = &unpacked.emplace(std::move(*unpacked_now));
    }
  }
  const std::uint32_t type = decoded ? decoded->data_type() : known.header->data_type;
  for (std::uint32_t endpoint : endpoints) {
    for (const EndpointHandler& handler : *handlers) {
      if (handler.endpoint != endpoint) continue;
      // A handler's failure is retried, counted, reported and forgotten by the duplicate
      // filter; it does not fail the receive, and every other handler still runs.
      if (call_local_handler(endpoint, handler, bytes, packet, known.header, from_queue)) {
        continue;
      }
      if (item.source) {
        count_handler_failure(state_.lock()->counters, *item.source, type,
                              callback_attempt_limit());
      }
    }
  }
  return {};
}

[[gnu::always_inline]] inline Status Router::acknowledge_delivery(
    const RxItem& item, const Packet* decoded, const KnownRx& known, std::uint32_t type,
    bool names_nodes, const Packet* unpacked, bool from_queue) {
  // Acknowledged end to end whatever the handlers made of it: a failure is reported. The local
  // delivery is counted in the acknowledgement's own lock section when it has one (the type's
  // rx_packets counts this packet again, receipt and delivery: see count_local_delivery).
  const std::optional<ReliableMode> mode = known.mode;
  const bool reliable = mode ? *mode != ReliableMode::None : data_type_is_reliable(type);
  if (!reliable && !names_nodes) {
    state_.with_lock(
        [&](RouterState& state) { count_local_delivery(state.counters, *item.source, type); });
    return {};
  }
  // The packed form's identity, when the receive core worked it out, is what both fallbacks
  // below would give.
  const std::uint64_t identity =
      decoded             ? packet_dedup_hash(*decoded)
      : known.packed_hash ? *known.packed_hash
      : unpacked          ? packet_dedup_id(bytes_of(*item.packet.packed()), *unpacked)
                          : packet_identity(item.packet);
  const LocalDelivery delivered{*item.source, type, known.side_plan};
  return send_e2e_ack(identity, from_queue, &delivered);
}

// ---- local delivery of sent packets ------------------------------------------------------------

Status Router::deliver_own_packet_locally(const PacketForm& packet, bool from_queue) {
  const EndpointHandlerList& handlers = config_.handlers;
  // A node without handlers delivers nothing; the send path checks the packet itself.
  if (!handlers || handlers->empty()) return {};
  // A handler that sends to its own endpoints is called again inside its own send. Past a few
  // levels the send is refused, on any thread, so that such a chain never exhausts the stack;
  // the refusal is final, so no handler of the chain is called again for it.
  if (LocalDeliveryScope::depth() >= kLocalDeliveryDepthLimit) {
    note_final_callback_failure();
    return fail(CoreError::handler("local delivery nested too deep"));
  }
  const LocalDeliveryScope nested;
  if (const Packet* decoded = packet.packet()) {
    return deliver_own_decoded(packet, *decoded, from_queue);
  }
  return deliver_own_packed(packet, from_queue);
}

Status Router::deliver_own_decoded(const PacketForm& packet, const Packet& decoded,
                                   bool from_queue) {
  if (Status valid = decoded.validate(); !valid) return valid;
  if (is_internal_type(decoded.data_type())) return {};
  if (Status sealable = check_seal_precondition(decoded.data_type()); !sealable) return sealable;
  auto addressed = is_addressed_to_me(packet);
  if (!addressed) return fail(addressed.error());
  if (!*addressed) return {};
  std::vector<std::uint32_t> sorted;
  const auto endpoints = paths::sorted_unique_view(decoded.endpoints(), sorted);
  // Packed once, for the first handler that takes packed bytes.
  SharedBytes bytes;
  for (std::uint32_t endpoint : endpoints) {
    for (const EndpointHandler& handler : *config_.handlers) {
      if (handler.endpoint != endpoint) continue;
      const bool packed_handler = handler.kind == EndpointHandler::Kind::Packed;
      if (packed_handler && !bytes) {
        auto packed = pack_packet(decoded);
        if (!packed) return fail(packed.error());
        bytes = std::move(*packed);
      }
      if (Status called = call_local_handler(endpoint, handler, packed_handler ? &bytes : nullptr,
                                             &decoded, nullptr, from_queue);
          !called) {
        return called;
      }
    }
  }
  return {};
}

Status Router::deliver_own_packed(const PacketForm& packet, bool from_queue) {
  const EndpointHandlerList& handlers = config_.handlers;
  const SharedBytes& bytes = *packet.packed();
  auto header = peek_header(bytes_of(bytes));
  if (!header) return fail(header.error());
  if (is_internal_type(*header)) return {};
  if (Status sealable = check_seal_precondition(header->data_type); !sealable) return sealable;
  auto addressed = is_addressed_to_me(packet);
  if (!addressed) return fail(addressed.error());
  if (!*addressed) return {};
  // Decoded once, when a handler of one of its endpoints takes packets.
  std::optional<Packet> decoded;
  for (std::uint32_t endpoint : *header->endpoints) {
    const bool wants_packet =
        std::any_of(handlers->begin(), handlers->end(), [&](const EndpointHandler& h) {
          return h.endpoint == endpoint && h.kind == EndpointHandler::Kind::Packet;
        });
    if (!wants_packet) continue;
    auto unpacked = unpack_packet(bytes_of(bytes));
    if (!unpacked) return fail(unpacked.error());
    if (Status valid = unpacked->validate(); !valid) return valid;
    decoded = std::move(*unpacked);
    break;
  }
  std::vector<std::uint32_t> sorted;
  for (std::uint32_t endpoint : paths::sorted_unique_view(*header->endpoints, sorted)) {
    for (const EndpointHandler& handler : *handlers) {
      if (handler.endpoint != endpoint) continue;
      const bool packed_handler = handler.kind == EndpointHandler::Kind::Packed;
      if (Status called = call_local_handler(endpoint, handler, packed_handler ? &bytes : nullptr,
                                             decoded ? &*decoded : nullptr, &*header, from_queue);
          !called) {
        return called;
      }
    }
  }
  return {};
}

}  // namespace vrelmox
