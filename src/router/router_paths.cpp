// The send path down to the sides' transmit callbacks and the receive path up to the local
// handlers, in their plain form: route selection picks the sides, packed bytes leave and arrive
// unframed, and a received packet reaches the handlers of its endpoints.
#include <algorithm>
#include <utility>
#include <vector>

#include "config/tuning.hpp"
#include "router/router.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

// The kind and text must match the error send_to_side returns when its busy flag is taken. If the
// two drift apart, send_tx_item treats a busy side as a failed handler instead of queueing the
// packet.
bool is_side_busy(const CoreError& error) {
  return error.kind() == ErrorKind::Io && error.text() == "side tx busy";
}

// Null bytes give an empty span. The span borrows, so the SharedBytes must outlive it.
std::span<const std::uint8_t> bytes_of(const SharedBytes& bytes) {
  return bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>();
}

// A packed form is unpacked afresh on every call, so callers that need the packet more than once
// keep the result.
Result<Packet> decoded_form(const PacketForm& packet) {
  if (const Packet* decoded = packet.packet()) return *decoded;
  return unpack_packet(bytes_of(*packet.packed()));
}

Result<SharedBytes> packed_form(const PacketForm& packet) {
  if (const SharedBytes* packed = packet.packed()) return *packed;
  return pack_packet(*packet.packet());
}

// Calls `attempt` until it succeeds, at most max_handler_retries times (at least once).
template <class Attempt>
Status with_retries(Attempt attempt, std::uint64_t& attempts) {
  // The floor of 1 matters: with a limit of 0 the loop would not run, and the default Status would
  // report success for a callback nobody called.
  const std::uint64_t limit = std::max<std::uint64_t>(runtime_tuning::max_handler_retries(), 1);
  Status status;
  for (std::uint64_t i = 0; i < limit; ++i) {
    // Adds to the caller's count rather than restarting it: three frames needing 1, 2 and 1 tries
    // leave it at 4.
    ++attempts;
    status = attempt();
    if (status) return status;
  }
  return status;
}

}  // namespace

// Copies the side's callback and settings under the lock, then calls the host with the lock
// released. The busy flag lets one transmit run at a time; a nested or concurrent one gets the
// busy error, which send_tx_item turns into a queued item.
Status Router::send_to_side(std::uint64_t side, const PacketForm& packet, bool relayed) {
  SideTx tx;
  SideTransportConfig settings;
  {
    auto state = state_.lock();
    const NodeSide* record = state->sides.find(side);
    if (!record || !record->egress_enabled) {
      return fail(CoreError::handler("router: invalid side id"));
    }
    // Copied because the record belongs to the locked state and must not be used past this block.
    tx = record->tx;
    settings = record->transport;
  }
  BusyFlagGuard busy(side_tx_in_progress_);
  if (!busy) return fail(CoreError::io("side tx busy"));

  auto type = packet_header_view(packet);
  if (!type) return fail(type.error());
  std::uint64_t attempts = 0;
  std::uint64_t bytes = 0;
  std::uint64_t start = 0;
  Status status;
  if (const auto* packet_side = std::get_if<SideTxPacket>(&tx)) {
    auto decoded = decoded_form(packet);
    if (!decoded) return fail(decoded.error());
    auto packed = packed_form(packet);
    // The packed size serves just the byte count here, so a packing failure counts 0 bytes and the
    // decoded packet still goes out.
    bytes = packed ? bytes_of(*packed).size() : 0;
    start = clock_->now_ms();
    status = with_retries([&] { return packet_side->call(*decoded); }, attempts);
  } else {
    auto packed = packed_form(packet);
    if (!packed) return fail(packed.error());
    auto frames = encode_side_frames(side, settings, *packed);
    if (!frames) return fail(frames.error());
    // type_queue_priority takes the state lock itself, so it must be called while this method does
    // not hold it.
    const std::uint8_t priority =
        std::holds_alternative<SideTxPackedWithPriority>(tx) ? type_queue_priority(*type) : 0;
    // Read after encoding, so the link sample times the callbacks and not the framing.
    start = clock_->now_ms();
    for (const SharedBytes& frame : *frames) {
      const auto view = bytes_of(frame);
      // Retries are per frame: a refused frame is tried again alone, without repeating the frames
      // already taken.
      status = with_retries(
          [&]() -> Status {
            if (const auto* plain = std::get_if<SideTxPacked>(&tx)) return plain->call(view);
            return std::get<SideTxPackedWithPriority>(tx).call(view, priority);
          },
          attempts);
      if (!status) break;
      bytes += view.size();
    }
  }
  const std::uint64_t end = clock_->now_ms();
  // Given up before the outcome is recorded, so a transmit begun from here on is not refused as
  // busy.
  busy.release();
  if (!status) {
    note_side_tx_failure(side, *type, attempts);
    return status;
  }
  note_side_link_probe_sample(side, bytes, start, end);
  note_side_tx(side, *type, bytes, relayed, attempts);
  return {};
}

Status Router::send_tx_item(TxItem item, bool /*internal*/, bool /*from_queue*/) {
  if (auto* routed = std::get_if<TxItem::Routed>(&item.value)) {
    auto type = packet_header_view(routed->packet);
    if (!type) return fail(type.error());
    // No source side is passed: a routed item counts as this node's own packet, and is sent with
    // relayed false.
    auto targets = select_routes(routed->packet, std::nullopt);
    if (!targets) return fail(targets.error());
    for (std::size_t i = 0; i < targets->size(); ++i) {
      Status status = send_to_side((*targets)[i], routed->packet, false);
      if (status) continue;
      // Any other failure ends the loop, so later sides are not tried, and the callback's own
      // error is replaced by a general one.
      if (!is_side_busy(status.error())) return fail(CoreError::handler("tx handler failed"));
      // Another transmit is under way: the remaining sides are served from the queue.
      for (std::size_t j = i; j < targets->size(); ++j) {
        TxItem rest{TxItem::ToSide{std::nullopt, routed->packet, (*targets)[j]}};
        if (Status queued = enqueue_tx_item(std::move(rest), true); !queued) return queued;
      }
      return {};
    }
    return {};
  }
  if (auto* to_side = std::get_if<TxItem::ToSide>(&item.value)) {
    auto type = packet_header_view(to_side->packet);
    if (!type) return fail(type.error());
    const std::uint64_t now = clock_->now_ms();
    {
      auto state = state_.lock();
      // Checked at sending time because the item may have waited on the queue while routes
      // changed. A refused item is dropped and reported as success.
      const bool allowed = route_allowed(*state, to_side->source, *type, to_side->side);
      if (!allowed || !timesync_forward_allowed(state->routes, to_side->side, *type, now)) {
        return {};
      }
    }
    Status status = send_to_side(to_side->side, to_side->packet, to_side->source.has_value());
    if (status) return {};
    // The item is still whole, since send_to_side only read the packet through a reference, so it
    // can go back on the queue with its source and side.
    if (is_side_busy(status.error())) return enqueue_tx_item(std::move(item), true);
    return fail(CoreError::handler("tx handler failed"));
  }
  if (std::holds_alternative<TxItem::E2eRetransmit>(item.value)) {
    // Pending end-to-end entries and hop-by-hop history are recorded only by reliable delivery;
    // without an entry (acknowledged or dropped meanwhile) there is nothing to send again.
    return {};
  }
  const auto& resend = std::get<TxItem::ReliableResend>(item.value);
  if (auto header = peek_header(bytes_of(resend.frame)); !header) return fail(header.error());
  return {};
}

// Calls the handlers registered for the packet's endpoints and ignores what they return; an error
// from here means the packet itself could not be read or converted.
Status Router::deliver_to_handlers(const RxItem& item) {
  const EndpointHandlerList& handlers = config_.handlers;
  if (!handlers || handlers->empty()) return {};
  std::vector<std::uint32_t> endpoints;
  if (const Packet* decoded = item.packet.packet()) {
    endpoints.assign(decoded->endpoints().begin(), decoded->endpoints().end());
  } else {
    // Reading just the header is enough to find the endpoints, so a packet no handler wants is
    // never fully unpacked.
    auto header = peek_header(bytes_of(*item.packet.packed()));
    if (!header) return fail(header.error());
    endpoints.assign(header->endpoints->begin(), header->endpoints->end());
  }
  // Sorting brings repeats together for unique to remove: endpoints 5, 3, 5 become 3, 5, and a
  // handler for 5 runs once.
  std::sort(endpoints.begin(), endpoints.end());
  endpoints.erase(std::unique(endpoints.begin(), endpoints.end()), endpoints.end());

  // Both forms are made on first need and shared by the handlers after it, so the packet is
  // converted at most once each way.
  std::optional<Packet> decoded;
  std::optional<SharedBytes> packed;
  for (std::uint32_t endpoint : endpoints) {
    for (const EndpointHandler& handler : *handlers) {
      if (handler.endpoint != endpoint) continue;
      if (handler.kind == EndpointHandler::Kind::Packet && handler.packet_call) {
        if (!decoded) {
          auto unpacked = decoded_form(item.packet);
          if (!unpacked) return fail(unpacked.error());
          decoded = std::move(*unpacked);
        }
        (void)(*handler.packet_call)(*decoded);
      } else if (handler.kind == EndpointHandler::Kind::Packed && handler.packed_call) {
        if (!packed) {
          auto bytes = packed_form(item.packet);
          if (!bytes) return fail(bytes.error());
          packed = std::move(*bytes);
        }
        (void)(*handler.packed_call)(bytes_of(*packed));
      }
    }
  }
  return {};
}

Status Router::process_rx_item(RxItem item, bool /*from_queue*/) {
  // An item without a source side skips the ingress check, as there is no side to ask about.
  if (item.source) {
    if (Status status = check_side_ingress(*item.source); !status) return status;
  }
  return deliver_to_handlers(item);
}

}  // namespace vrelmox
