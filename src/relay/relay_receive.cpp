// The receive half of the Relay: one item taken off the receive queue goes through the side
// check, the counters, the return route, the frame check and the duplicate filter, and is then
// handled: reliable control is applied and consumed, everything else (discovery and end-to-end
// acknowledgements included) is queued once per target side. A Relay delivers nothing locally.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "config/registry.hpp"
#include "link/e2e_ack.hpp"
#include "link/reliable_control.hpp"
#include "link/reliable_transmit.hpp"
#include "link/return_routes.hpp"
#include "queue/packet_paths.hpp"
#include "queue/queue_priority.hpp"
#include "relay/relay.hpp"
#include "routing/target_selection.hpp"
#include "stats/counters.hpp"

namespace vrelmox {

using paths::bytes_of;

namespace {

// The duplicate filter's key of a received item. A frame a hop sequenced (a reliable header that
// is not an acknowledgement frame) keys by its packet and its sequence; other packed bytes by
// their packet identity (the byte hash when they cannot be read); a decoded packet by its
// identity. `header` is the packed bytes' checked header, when they have one.
std::uint64_t duplicate_key(const PacketForm& form, const WireHeader* header) {
  if (const SharedBytes* packed = form.packed();
      packed && header && header->reliable && !(header->reliable->flags & kReliableControl)) {
    const auto bytes = bytes_of(*packed);
    auto identity = packed_dedup_hash(bytes);
    return identity ? sequenced_identity(*identity, header->reliable->seq)
                    : raw_bytes_identity(bytes);
  }
  return packet_identity(form);
}

// The identity a return route is recorded under: for a user type of a reliable mode, the packet's
// identity; none for every other packet, and for packed bytes whose identity cannot be read.
std::optional<std::uint64_t> return_route_identity(const PacketForm& form, std::uint32_t type) {
  if (!is_user_type(type) || data_type_reliable_mode(type) == ReliableMode::None) {
    return std::nullopt;
  }
  if (const Packet* decoded = form.packet()) return packet_dedup_hash(*decoded);
  auto identity = packed_dedup_hash(bytes_of(*form.packed()));
  if (!identity) return std::nullopt;
  return *identity;
}

}  // namespace

Status Relay::process_rx_item(RelayRxItem item) {
  const std::uint64_t side = item.side;
  const SharedBytes* packed = item.form.packed();
  const Packet* decoded = item.form.packet();
  // Packed bytes are read once, with their trailer checked, for every step below.
  std::optional<WireHeader> header;
  Status frame;
  std::optional<std::uint32_t> type;
  std::uint64_t length = 0;
  if (packed) {
    length = bytes_of(*packed).size();
    auto read = paths::read_checked_header(bytes_of(*packed));
    if (read) {
      header = std::move(*read);
      type = header->data_type;
    } else {
      frame = fail(read.error());
    }
  } else {
    type = decoded->data_type();
    length = paths::plaintext_packed_length(*decoded);
  }
  const std::optional<std::uint64_t> identity =
      type ? return_route_identity(item.form, *type) : std::nullopt;
  {
    auto state = state_.lock();
    // Judged again: the side may have been removed or switched off since the item was queued.
    if (auto ingress = ingress_side(*state, side); !ingress) return fail(ingress.error());
    // Counted before anything may refuse it: duplicates and packets refused later count too.
    if (type) count_side_rx(state->counters, side, *type, length);
    if (identity) record_return_route(state->link.return_routes, side, *identity);
  }
  // A damaged or unreadable frame ends here. Hop-by-hop reliability on the Relay's sides (the
  // recovery of damaged frames, acknowledgements, buffering of early frames) has its place here.
  if (!frame) return frame;

  auto duplicate = check_duplicate_id(duplicate_key(item.form, header ? &*header : nullptr));
  if (!duplicate) return fail(duplicate.error());
  if (*duplicate) {
    auto again = has_fresh_forward_target(item);
    if (!again) return fail(again.error());
    if (!*again) return {};
  }
  return handle_packet(item);
}

Result<bool> Relay::check_duplicate_rx(const RelayRxItem& item) {
  std::optional<WireHeader> header;
  if (const SharedBytes* packed = item.form.packed()) {
    if (auto read = paths::read_checked_header(bytes_of(*packed))) header = std::move(*read);
  }
  return check_duplicate_id(duplicate_key(item.form, header ? &*header : nullptr));
}

Result<bool> Relay::check_duplicate_id(std::uint64_t identity) {
  return check_and_record_recent_id(state_.lock()->tables, identity);
}

Result<bool> Relay::has_fresh_forward_target(const RelayRxItem& item) {
  auto type = packet_header_view(item.form);
  if (!type) return fail(type.error());
  if (is_reliable_control_type(*type) || data_type_reliable_mode(*type) == ReliableMode::None) {
    return false;
  }
  auto targets = select_routes(item.form, item.side);
  if (!targets) return fail(targets.error());
  if (targets->empty()) return false;
  const std::uint64_t now = clock_->now_ms();
  auto state = state_.lock();
  return std::any_of(targets->begin(), targets->end(), [&](std::uint64_t target) {
    return side_has_live_announcer(state->tables.topology, target, now);
  });
}

// ---- packet handling ---------------------------------------------------------------------------

Status Relay::handle_packet(const RelayRxItem& item) {
  // Reliable control travels on decoded: a packed one is decoded once here.
  std::optional<PacketForm> unpacked;
  if (const SharedBytes* packed = item.form.packed()) {
    auto type = packet_header_view(item.form);
    if (!type) return fail(type.error());
    if (is_reliable_control_type(*type)) {
      auto decoded = unpack_packet(bytes_of(*packed));
      if (!decoded) return fail(decoded.error());
      unpacked.emplace(std::move(*decoded));
    }
  }
  const PacketForm& form = unpacked ? *unpacked : item.form;
  if (const Packet* decoded = form.packet();
      decoded && is_reliable_control_type(decoded->data_type())) {
    const std::optional<std::uint64_t> acked = e2e_ack_identity(*decoded);
    if (!acked) return act_on_reliable_control(item.side, *decoded);
    // An end-to-end acknowledgement is noted, then forwarded toward the packet's origin.
    if (auto node = e2e_ack_sender_address(decoded->sender_view())) {
      record_e2e_ack(state_.lock()->e2e_acks, *acked, *node);
    }
  }
  if (Status discovery = handle_discovery(item.side, form); !discovery) return discovery;
  auto targets = select_routes(form, item.side);
  if (!targets) return fail(targets.error());
  if (targets->empty()) return {};
  auto priority = packet_queue_priority(form);
  if (!priority) return fail(priority.error());
  auto state = state_.lock();
  for (std::uint64_t target : *targets) {
    if (Status pushed = push_tx(state->tables, RelayTxItem{item.side, target, form, *priority});
        !pushed) {
      return pushed;
    }
  }
  return {};
}

Status Relay::act_on_reliable_control(std::uint64_t side, const Packet& packet) {
  auto control = read_reliable_control(packet);
  if (!control) return fail(control.error());
  if (!SchemaRegistry::global().data_type_exists(control->data_type)) {
    return fail(CoreError::invalid_type());
  }
  if (control->control_type == kTypeReliablePacketRequest) {
    return resend_history_entry(side, control->data_type, control->seq);
  }
  apply_reliable_control(state_.lock()->link, side, *control);
  return {};
}

// ---- target selection --------------------------------------------------------------------------

Result<RouteTargets> Relay::select_routes(const PacketForm& form, std::uint64_t source) {
  auto read = read_selection_packet(form, false);
  if (!read) return fail(read.error());
  TargetQuery query;
  query.type = read->type;
  query.endpoints = read->endpoints;
  query.destinations = *read->destinations;
  query.acked = read->acked;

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
    if (const Packet* decoded = form.packet()) {
      identity = packet_dedup_hash(*decoded);
    } else if (auto hash = packed_dedup_hash(bytes_of(*form.packed()))) {
      identity = *hash;
    } else if (hash.error().text() != std::string_view("reliable control frame")) {
      return fail(hash.error());
    }
  }
  const SharedString own = sender_id();
  query.own_sender = *own;

  return with_clock_when(
      state_, *clock_, [&](const RelayState& state) { return selection_needs_clock(state, query); },
      [&](RelayState& state, std::uint64_t now) {
        if (identity) query.acknowledged = acknowledged_nodes(state.e2e_acks, *identity);
        return select_targets(state, source, query, now);
      });
}

}  // namespace vrelmox
