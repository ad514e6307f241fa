// The receive half of the Relay: one item taken off the receive queue goes through the side
// check, the counters, the return route, the frame check, the hop-by-hop reliable receive of the
// link layer (on packed sides that keep it on: acknowledgements, buffering of early frames,
// requests for missing and damaged ones) and the duplicate filter, and is then handled: reliable
// control is applied and consumed, everything else (discovery and end-to-end acknowledgements
// included) is queued once per target side. A Relay delivers nothing locally.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "config/registry.hpp"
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

// A packed item's checked reading, when the receive steps made one.
const CheckedPacket* reading_of(const std::optional<CheckedPacket>& checked) {
  return checked ? &*checked : nullptr;
}

// The identity of packed bytes, from their checked reading when there is one.
Result<std::uint64_t> packed_dedup_identity(std::span<const std::uint8_t> bytes,
                                            const CheckedPacket* checked) {
  return checked ? packed_dedup_hash_checked(bytes, *checked) : packed_dedup_hash(bytes);
}

// The duplicate filter's key of a received item. A frame a hop sequenced (a reliable header that
// is not an acknowledgement frame) keys by its packet and its sequence; other packed bytes by
// their packet identity (the byte hash when they cannot be read); a decoded packet by its
// identity. `known`: the packet's identity, when the receive steps worked it out already.
std::uint64_t duplicate_key(const PacketForm& form, const CheckedPacket* checked,
                            std::optional<std::uint64_t> known) {
  const SharedBytes* packed = form.packed();
  if (!packed) return known ? *known : packet_identity(form);
  const auto bytes = bytes_of(*packed);
  auto identity = known ? Result<std::uint64_t>(*known) : packed_dedup_identity(bytes, checked);
  if (!identity) return raw_bytes_identity(bytes);
  const std::optional<ReliableHeader>& reliable =
      checked ? checked->header.reliable : std::optional<ReliableHeader>();
  if (reliable && !(reliable->flags & kReliableControl)) {
    return sequenced_identity(*identity, reliable->seq);
  }
  return *identity;
}

// True when the packet names the nodes it is meant for (a non-empty sender-hash list).
bool names_its_nodes(const PacketForm& form, const CheckedPacket* checked) {
  if (const Packet* decoded = form.packet()) return !decoded->sender_hashes().empty();
  return checked && checked->header.sender_hashes && !checked->header.sender_hashes->empty();
}

// The identity a return route is recorded under: for a packet end-to-end delivery covers, of a
// type with a reliable mode or naming its nodes, the packet's identity; none for every other
// packet, and for packed bytes whose identity cannot be read.
std::optional<std::uint64_t> return_route_identity(const PacketForm& form, std::uint32_t type,
                                                   const CheckedPacket* checked) {
  if (!e2e_covers_type(type) ||
      (data_type_reliable_mode(type) == ReliableMode::None && !names_its_nodes(form, checked))) {
    return std::nullopt;
  }
  if (const Packet* decoded = form.packet()) return packet_dedup_hash(*decoded);
  auto identity = packed_dedup_identity(bytes_of(*form.packed()), checked);
  if (!identity) return std::nullopt;
  return *identity;
}

// The data type of a form: the packet's, or the checked reading's, or the header's.
Result<std::uint32_t> form_type(const PacketForm& form, const CheckedPacket* checked) {
  if (checked && form.packed()) return checked->header.data_type;
  return packet_header_view(form);
}

}  // namespace

Status Relay::process_rx_item(RelayRxItem item) {
  const std::uint64_t side = item.side;
  const SharedBytes* packed = item.form.packed();
  const Packet* decoded = item.form.packet();
  // Packed bytes are read once, with their trailer checked, for every step below.
  const Result<CheckedPacket> wire =
      packed ? read_checked_packet(bytes_of(*packed)) : fail(CoreError::unpack("short buffer"));
  const CheckedPacket* checked = packed && wire ? &*wire : nullptr;
  std::optional<std::uint32_t> type;
  std::uint64_t length = 0;
  if (packed) {
    length = bytes_of(*packed).size();
    if (checked) type = checked->header.data_type;
  } else {
    type = decoded->data_type();
    length = paths::plaintext_packed_length(*decoded);
  }
  const ReliableMode mode = type ? data_type_reliable_mode(*type) : ReliableMode::None;
  const std::optional<std::uint64_t> identity =
      type ? return_route_identity(item.form, *type, checked) : std::nullopt;
  // A hop-by-hop control packet from a side is applied to the send state of that side right after
  // the side's checks and counters; it is never forwarded and never reaches the duplicate filter
  // (a copy changes nothing, and the recent-id ring is left to the packets it protects).
  std::optional<ReliableControl> control;
  if (checked) control = read_packed_hop_control(bytes_of(*packed), *checked);

  bool on_path = false;
  bool check_announcers = false;
  // A packet end-to-end delivery covers, come again on the side its earlier copy came in on: its
  // origin sent it again. Not only a packet that names its nodes (as on a Router): a copy that
  // crossed template frames no longer names them.
  bool sent_again = false;
  std::uint64_t generation = 0;
  std::optional<Result<ReliableRxOutcome>> outcome;
  {
    auto state = state_.lock();
    // Judged again: the side may have been removed or switched off since the item was queued.
    auto ingress = ingress_side(*state, side);
    if (!ingress) return fail(ingress.error());
    const NodeSide* record = *ingress;
    generation = record->generation;
    // Counted before anything may refuse it: duplicates and packets refused later count too.
    if (type) count_side_rx(state->counters, side, *type, length);
    if (decoded || checked) state->tables.topology.hear(side);
    if (identity) {
      const std::optional<std::uint64_t> earlier =
          record_return_route(state->link.return_routes, side, *identity);
      sent_again = sent_again_by_origin(earlier, side);
    }
    if (control) return apply_hop_control(*state, side, *control);
    // The hop-by-hop protocol takes the packed frames of a side that keeps it on, unless a
    // neighbour announced itself there (the clock is read out of the lock for that).
    on_path = packed && reliable_receive_side(*record, true);
    check_announcers = on_path && state->tables.topology.contains(side);
    // With no neighbour heard there, the frame is taken in by the stream in this same section.
    if (on_path && !check_announcers && !reliable_receive_passes(wire, mode)) {
      outcome.emplace(vrelmox::reliable_receive(*state, side, *packed, wire, mode));
    }
  }
  if (check_announcers) {
    const std::uint64_t now = clock_->now_ms();
    on_path = !reliable_stands_aside(*state_.lock(), side, now);
  }

  if (!on_path) {
    // Without the protocol a damaged or unreadable frame ends its item with its error, and an
    // acknowledgement frame means nothing.
    if (packed && !wire) return fail(wire.error());
    if (packed) {
      auto goes_on = reliable_receive_off_path(wire);
      if (!goes_on) return fail(goes_on.error());
      if (!*goes_on) return {};
    }
    return filter_and_handle(item, checked, identity, sent_again);
  }
  if (!outcome) {
    if (reliable_receive_passes(wire, mode)) {
      return filter_and_handle(item, checked, identity, sent_again);
    }
    outcome.emplace(vrelmox::reliable_receive(*state_.lock(), side, *packed, wire, mode));
  }
  if (!*outcome) return fail(outcome->error());
  ReliableRxOutcome& taken = **outcome;
  // A frame the stream has taken in (and the frames it released) is handled even when its
  // acknowledgement could not be queued: the stream has moved past it, so a retransmission would
  // only be acknowledged again. The reply's error is returned after.
  const Status replies = queue_reliable_controls(side, taken.replies);
  Status result;
  if (taken.deliver) result = filter_and_handle(item, checked, identity, sent_again);
  if (Status released = handle_released(side, generation, taken.successors); result && !released) {
    result = released;
  }
  return replies ? result : replies;
}

Status Relay::filter_and_handle(const RelayRxItem& item, const CheckedPacket* checked,
                                std::optional<std::uint64_t> identity, bool again) {
  // The duplicate filter's key is worked out before the lock (it may inflate a payload).
  auto duplicate = check_duplicate_id(duplicate_key(item.form, checked, identity));
  if (!duplicate) return fail(duplicate.error());
  // A copy travels on again only as on a Router: a packet end-to-end delivery covers, come again
  // on the side its earlier copy came in on, is its origin sending it again for a node that has
  // not acknowledged it. A copy that went round a cycle comes in on another side and ends here;
  // so does every copy of a discovery packet, which would otherwise circulate for ever.
  if (*duplicate && !again) return {};
  return handle_packet(item, checked, identity);
}

Status Relay::handle_released(std::uint64_t side, std::uint64_t generation,
                              std::vector<SharedBytes>& frames) {
  // Frames a stream released have left its buffer: each is handled whatever became of the one
  // before, and the first error is returned. A side removed (or replaced) since keeps none.
  Status result;
  for (SharedBytes& bytes : frames) {
    {
      auto state = state_.lock();
      const NodeSide* record = state->sides.find(side);
      if (!record || record->generation != generation) return result;
    }
    auto wire = read_checked_packet(bytes_of(bytes));
    Status step;
    if (!wire) {
      step = fail(wire.error());
    } else {
      PacketForm form(std::move(bytes));
      const RelayRxItem released{std::move(form), side,
                                 schema_queue_priority(wire->header.data_type)};
      step = filter_and_handle(released, &*wire, std::nullopt, false);
    }
    if (result && !step) result = step;
  }
  return result;
}

Status Relay::queue_reliable_controls(std::uint64_t side,
                                      std::span<const ReliableControl> controls) {
  if (controls.empty()) return {};
  const SharedString sender = sender_id();
  const std::uint64_t now = clock_->now_ms();
  // Replies go to the packed side the frame came in on: they are packed once, here.
  for (const ReliableControl& control : controls) {
    auto built = pack_reliable_control(control, sender, now);
    if (!built) return fail(built.error());
    auto state = state_.lock();
    if (Status pushed = push_tx(
            state->tables,
            RelayTxItem{std::nullopt, side, PacketForm(std::move(built->bytes)), built->priority});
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
  std::optional<CheckedPacket> checked;
  if (const SharedBytes* packed = item.form.packed()) {
    if (auto read = read_checked_packet(bytes_of(*packed))) checked = std::move(*read);
  }
  return check_duplicate_id(duplicate_key(item.form, reading_of(checked), std::nullopt));
}

Result<bool> Relay::check_duplicate_id(std::uint64_t identity) {
  return check_and_record_recent_id(state_.lock()->tables, identity);
}

// ---- packet handling ---------------------------------------------------------------------------

Status Relay::handle_packet(const RelayRxItem& item, const CheckedPacket* checked,
                            std::optional<std::uint64_t> identity) {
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
  const PacketForm& form = unpacked ? *unpacked : item.form;
  if (const Packet* decoded = form.packet(); decoded && is_reliable_control_type(*type)) {
    const std::optional<std::uint64_t> acked = e2e_ack_identity(*decoded);
    if (!acked) return act_on_reliable_control(item.side, *decoded);
    // An end-to-end acknowledgement is noted, then forwarded toward the packet's origin.
    if (auto node = e2e_ack_sender_address(decoded->sender_view())) {
      record_e2e_ack(state_.lock()->e2e_acks, *acked, *node);
    }
  }
  auto goes_on = handle_discovery(item.side, form, checked);
  if (!goes_on) return fail(goes_on.error());
  if (!*goes_on) return {};
  // The item's queue priority is its type's: each transmit item takes it.
  const std::uint8_t priority = item.priority;
  // The packet is queued for its targets under the lock that chose them.
  auto queued = select_routes(
      form, item.side, checked, identity,
      [&](RelayState& state, const RouteTargets& targets) -> Status {
        for (std::uint64_t target : targets) {
          if (Status pushed = push_tx(state.tables, RelayTxItem{item.side, target, form, priority});
              !pushed) {
            return pushed;
          }
        }
        return {};
      });
  if (!queued) return fail(queued.error());
  return std::move(queued->second);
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
  auto selected = select_routes(form, source, checked, identity,
                                [](RelayState&, const RouteTargets&) { return Status{}; });
  if (!selected) return fail(selected.error());
  return std::move(selected->first);
}

template <class Act>
Result<std::pair<RouteTargets, Status>> Relay::select_routes(const PacketForm& form,
                                                             std::uint64_t source,
                                                             const CheckedPacket* checked,
                                                             std::optional<std::uint64_t> known,
                                                             Act&& act) {
  // The checked reading has what selection reads.
  auto read = checked && form.packed() ? read_selection_packet(form, checked->header)
                                       : read_selection_packet(form, false);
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
  // The Relay's own name is left out of the acknowledging nodes, when there are any to ask.
  SharedString own;
  if (identity) {
    own = sender_id();
    query.own_sender = *own;
  }

  return with_clock_when(
      state_, *clock_, [&](const RelayState& state) { return selection_needs_clock(state, query); },
      [&](RelayState& state, std::uint64_t now) {
        if (identity) query.acknowledged = acknowledged_nodes(state.e2e_acks, *identity);
        RouteTargets targets = select_targets(state, source, query, now);
        Status acted = act(state, targets);
        return Result<std::pair<RouteTargets, Status>>(
            std::pair(std::move(targets), std::move(acted)));
      });
}

}  // namespace vrelmox
