// The transmit path: every packet the Router sends leaves through send_tx_item. A packet the
// node originates is recorded by the duplicate filter, delivered to its own handlers, tracked
// end to end when the topology knows its destinations, and sent on the sides route selection
// picks; forwarded packets and re-queued remainders go to one given side.
#include <algorithm>
#include <utility>

#include "config/registry.hpp"
#include "link/e2e_ack.hpp"
#include "link/e2e_pending.hpp"
#include "queue/packet_paths.hpp"
#include "router/router.hpp"
#include "routing/target_selection.hpp"
#include "wire_format/seal_record.hpp"

namespace vrelmox {

using paths::bytes_of;

namespace {

// What the caller hears of a side send that failed: a transmit callback that refused the frame
// is the side's failure ("tx handler failed"), unless it was a seal refused for reusing its
// nonce, the packet's own fault; a failure before any callback ran (the packet could not be
// packed or sealed) is told as it is.
CoreError side_send_error(const CoreError& error, bool callback_failed) {
  if (!callback_failed || error == seal_nonce_reused_error()) return error;
  return CoreError::handler("tx handler failed");
}

}  // namespace

Status dispatch_tx_item(Router& router, TxItem item, bool queue) {
  if (queue) return router.enqueue_tx_item(std::move(item), true);
  return router.send_tx_item(std::move(item), true, false);
}

Status Router::send_or_queue(TxItem item, bool internal, bool from_queue) {
  if (from_queue) return enqueue_tx_item(std::move(item), internal);
  return send_tx_item(std::move(item), internal, false);
}

Status Router::send_tx_item(TxItem item, bool internal, bool from_queue) {
  CallClock clock(*clock_);
  if (auto* routed = std::get_if<TxItem::Routed>(&item.value)) {
    if (Status packable = paths::check_wire_payload(routed->packet); !packable) return packable;
    return send_routed(std::move(routed->packet), routed->avoid_side, internal, from_queue, clock);
  }
  if (const auto* retransmit = std::get_if<TxItem::E2eRetransmit>(&item.value)) {
    return send_e2e_retransmit(retransmit->key, from_queue);
  }
  if (const auto* resend = std::get_if<TxItem::ReliableResend>(&item.value)) {
    return send_reliable_resend(*resend);
  }

  const auto& to_side = std::get<TxItem::ToSide>(item.value);
  if (Status packable = paths::check_wire_payload(to_side.packet); !packable) return packable;
  return send_to_one_side(to_side, internal, from_queue, clock);
}

Status Router::send_to_one_side(const TxItem::ToSide& to_side, bool internal, bool from_queue,
                                CallClock& clock) {
  // A copy held for room too long goes no further: its receivers may no longer remember it.
  if (to_side.held_since_ms && drop_late_held(to_side, clock.now_ms())) return {};
  auto type = packet_header_view(to_side.packet);
  if (!type) return fail(type.error());
  if (Status sealable = check_seal_precondition(*type); !sealable) return sealable;
  if (const Packet* decoded = to_side.packet.packet(); decoded && is_user_type(*type)) {
    if (Status applied = apply_network_variable(*decoded, true); !applied) return applied;
  }
  bool recorded = false;
  if (!internal) {
    auto duplicate = check_duplicate_rx(to_side.packet);
    if (!duplicate) return fail(duplicate.error());
    if (*duplicate) return {};
    recorded = true;
    if (is_user_type(*type)) {
      if (Status delivered = deliver_own_packet_locally(to_side.packet, from_queue); !delivered) {
        forget_recent_rx_id(to_side.packet);
        return delivered;
      }
      clock.forget_reading();  // the handlers ran: the transmit starts on a fresh reading
    }
  }
  // The slow-link hold-off reads the clock, for time sync types only.
  const std::uint64_t now = is_timesync_type(*type) ? clock.now_ms() : 0;
  std::optional<SideSendPlan> plan;
  {
    auto state = state_.lock();
    // The slow-link hold-off is consulted (and started) only for a permitted route.
    if (!node_route_allowed(*state, to_side.source, *type, to_side.side) ||
        (!to_side.paced && !timesync_forward_allowed(state->routes, to_side.side, *type, now))) {
      return {};
    }
    if (auto planned = plan_side_send(*state, to_side.side, config_.reliable_enabled)) {
      plan = std::move(*planned);
    }
  }
  // A record taken off the queue left it in its stream's order; a packet sent at once queues
  // behind the frames of a held stream.
  const bool relayed = to_side.source.has_value();
  const CallbackMarks before = callback_marks();
  Status sent = plan ? send_planned(to_side.side, *plan, to_side.packet, relayed, clock, from_queue)
                     : send_to_side(to_side.side, to_side.packet, relayed, clock, from_queue);
  // A side removed since the record was made takes the packet with it, as the records queued
  // for it went with its removal: nothing failed.
  if (sent || is_side_gone<RouterKind>(sent.error())) return {};
  if (paths::is_side_busy(sent.error())) {
    return enqueue_tx_item(TxItem{TxItem::ToSide{to_side.source, to_side.packet, to_side.side,
                                                 to_side.paced, to_side.held_since_ms}},
                           true);
  }
  if (is_history_full<RouterKind>(sent.error())) {
    // The frame was taken in (a forwarded one acknowledged to the previous hop): it waits for
    // room in the side's history instead of being dropped.
    return hold_for_history(to_side, from_queue ? HoldPlace::InOrder : HoldPlace::Fresh,
                            clock.now_ms());
  }
  report_tx_failure(to_side.packet, sent.error(), to_side.side, from_queue, before);
  // The host may send the packet again: its failed attempt leaves no origin record.
  if (recorded) forget_recent_rx_id(to_side.packet);
  return fail(side_send_error(sent.error(), side_tx_failed_since(before)));
}

bool Router::delivers_own_packet(const PacketForm& packet) const {
  const EndpointHandlerList& handlers = config_.handlers;
  if (!handlers || handlers->empty()) return false;
  const Packet* decoded = packet.packet();
  // Packed bytes are read by the delivery itself; only a decoded packet is judged here.
  return !decoded || has_local_handler(decoded->endpoints());
}

Status Router::send_routed(PacketForm&& packet, const std::optional<std::uint64_t>& avoid_side,
                           bool internal, bool from_queue, CallClock& clock, bool built_here,
                           DiscoveryPoll* poll) {
  auto type = packet_header_view(packet);
  if (!type) return fail(type.error());
  if (!built_here) {
    if (Status sealable = check_seal_precondition(*type); !sealable) return sealable;
  }
  const bool user_type = is_user_type(*type);
  if (const Packet* decoded = packet.packet(); decoded && user_type) {
    // A network variable's update callbacks are host code: the poll runs before them.
    if (network_variables_in_use_.load(std::memory_order_relaxed)) settle_discovery_poll(poll);
    if (Status applied = apply_network_variable(*decoded, true); !applied) return applied;
  }
  // The identity of the packet as the host gave it, before any re-packing below.
  const std::uint64_t identity = internal ? 0 : packet_identity(packet);
  // A packet this node originates reaches its own handlers between its origin record and route
  // selection; one that no handler here takes is recorded in the same state lock section that
  // selects its routes and plans its first side.
  const bool delivers = !internal && user_type && delivers_own_packet(packet);

  Status result = route_and_send(
      packet, RoutedSend{identity, avoid_side, internal, from_queue, built_here, user_type, delivers},
      clock, poll);
  // The host may send the packet again: its failed attempt leaves no origin record.
  if (!result && !internal) forget_recent_id(identity);
  return result;
}

Status Router::route_and_send(PacketForm& packet, const RoutedSend& send, CallClock& clock,
                              DiscoveryPoll* poll) {
  bool checked = send.built_here && packet.packet() != nullptr;
  if (send.delivers) {
    auto fresh = deliver_before_routing(packet, send, clock, poll);
    if (!fresh) return fail(fresh.error());
    if (!*fresh) return {};  // already sent: nothing is delivered or sent again
    // A node with handlers validated a decoded packet while delivering it.
    checked = packet.packet() != nullptr;
  }
  // Packed bytes are checked by reading their header. The check needs no lock; a packet
  // recorded in the section has passed it.
  auto read = read_selection_packet(packet, !checked);
  // Endpoint ids above the wire's range never leave the node: a packet of the host's with only
  // such endpoints that no handler here took has nowhere to go.
  if (read && !read->endpoints.empty() && read->endpoints[0] > kMaxWireEndpointId &&
      !send.internal && send.user_type && !send.delivers) {
    return fail(CoreError::handler("router: no route for packet"));
  }
  Deferred<TargetQuery> query;
  std::optional<std::string> peer;
  Status queried = read ? make_target_query(packet, *read, send.avoid_side, query, peer)
                        : Status(fail(read.error()));
  RoutedSection section;
  // A packet the section finds carried is watched in it when the call holds a clock reading
  // already (no clock is read under the lock).
  RoutedSection::CarriedWatch watch;
  if (read && queried && !send.internal && clock.has_reading()) {
    watch = {&packet,        &*read,           clock.now_ms(),
             clock.lag_ms(), clock.leapt_ms(), served_here(send, *query)};
    section.watch = &watch;
  }
  if (Status taken = take_routed_section(send, queried, query, poll, section); !taken) {
    return taken;
  }
  if (section.already_sent) return {};
  if (!section.targets) return select_after_section(packet, *read, send, *query, clock);
  const RouteTargets& targets = *section.targets;
  if (targets.empty() && refuses_unroutable(send, *query, section.hold)) {
    return fail(CoreError::handler("router: no route for packet"));
  }
  // One the handlers here took and that stays here is held too: discovery has shown nobody yet,
  // and other nodes may serve it as well.
  const bool kept_here = served_here(send, *query);
  if (section.carried) {
    // The hops carry it to the nodes the next one knows serve it; those discovery shows this
    // node later get it from here.
    if (!section.watched) watch_unnamed(packet, send.identity, *read, clock, kept_here);
    return send_tracked(packet, targets, send.from_queue, clock, section.first.get(),
                        send.identity);
  }
  if (!section.hold || (query->local_only && !kept_here)) {
    return send_to_targets(packet, targets, send.from_queue, clock, section.first.get());
  }
  hold_unnamed(packet, send.identity, *read, clock, kept_here);
  return send_tracked(packet, targets, send.from_queue, clock, section.first.get(), send.identity);
}

Status Router::send_tracked(const PacketForm& packet, std::span<const std::uint64_t> targets,
                            bool from_queue, CallClock& clock, const SideSendPlan* first,
                            const std::optional<std::uint64_t>& pending) {
  if (!pending) return send_to_targets(packet, targets, from_queue, clock, first);
  std::size_t taken = 0;
  Status result = send_to_targets(packet, targets, from_queue, clock, first, false, &taken);
  // Refused to the host on every side (a full history, failing callbacks): nothing left, so no
  // delivery is waited for; were it kept, its retransmission would deliver a packet the host was
  // told failed, and which it may send again.
  if (!result && taken == 0) withdraw_pending(*pending);
  return result;
}

[[gnu::cold]] void Router::withdraw_pending(std::uint64_t identity) {
  withdraw_e2e_pending(state_.lock()->link, identity);
}

Result<bool> Router::deliver_before_routing(const PacketForm& packet, const RoutedSend& send,
                                            CallClock& clock, DiscoveryPoll* poll) {
  settle_discovery_poll(poll);  // the handlers are host code: the poll runs before them
  auto duplicate = check_duplicate_id(send.identity);
  if (!duplicate) return fail(duplicate.error());
  if (*duplicate) return false;
  if (Status delivered = deliver_own_packet_locally(packet, send.from_queue); !delivered) {
    return fail(delivered.error());
  }
  clock.forget_reading();  // the handlers ran: the transmit starts on a fresh reading
  return true;
}

Status Router::take_routed_section(const RoutedSend& send, const Status& queried,
                                   Deferred<TargetQuery>& query, DiscoveryPoll* poll,
                                   RoutedSection& section) {
  auto take = [&] {
    return state_.with_lock([&](RouterState& state) {
      return routed_section(state, send.identity, !send.internal && !send.delivers, send.internal,
                            queried, query, poll, section);
    });
  };
  Status taken = take();
  if (section.announce_first) {
    // The announcement found due goes first, as a poll of its own would have; the section's
    // work then runs in a section of its own.
    announce_polled_discovery();
    section.announce_first = false;
    taken = take();
  }
  return taken;
}

// Out of line: the usual send selects in its first section and never comes here.
[[gnu::noinline]] Status Router::select_after_section(PacketForm& packet, SelectionPacket& read,
                                                      const RoutedSend& send,
                                                      const TargetQuery& query, CallClock& clock) {
  // The node's own user packets and peer-to-peer messages are tracked end to end when the
  // topology knows nodes they are for; they are then selected as addressed to those nodes. A
  // reliable one whose nodes are not known yet is held pending once it is sent.
  std::optional<E2eQuery> held;
  std::optional<std::uint64_t> pending;  // the identity recorded pending end to end
  const bool kept_here = served_here(send, query);
  if (!send.internal && e2e_covers_type(read.type)) {
    if (Status tracked = track_end_to_end(packet, read, clock, held, pending, kept_here);
        !tracked) {
      return tracked;
    }
  }
  auto selected = select_read(packet, read, std::nullopt, send.avoid_side, clock);
  if (!selected) return fail(selected.error());
  const RouteTargets& targets = *selected;
  if (targets.empty() && refuses_unroutable(send, query, held.has_value())) {
    return fail(CoreError::handler("router: no route for packet"));
  }
  // Where hop-by-hop reliability carries it from here it is not sent again end to end, ahead
  // of the frames the hop still resends. One that stays here, taken by the handlers here, waits
  // for the nodes discovery may still show serving it.
  if (held && (query.local_only ? kept_here : !hop_by_hop_carries(targets))) {
    hold_end_to_end(packet, send.identity, std::move(*held), clock, kept_here);
    pending = send.identity;
  }
  return send_tracked(packet, targets, send.from_queue, clock, nullptr, pending);
}

bool Router::hop_by_hop_carries(std::span<const std::uint64_t> targets) {
  if (targets.empty() || !config_.reliable_enabled) return false;
  return hop_by_hop_carries(*state_.lock(), targets, nullptr);
}

bool Router::hop_by_hop_carries(const RouterState& state, std::span<const std::uint64_t> targets,
                                const SideSendPlan* first) {
  // Before any neighbour announced itself hop-by-hop reliability stands aside nowhere: it is in
  // force on every side that keeps it on and takes packed bytes. The first side's plan, when
  // there is one, says as much as its record.
  if (targets.empty() || !config_.reliable_enabled || !state.tables.topology.empty()) {
    return false;
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    bool reliable = false;
    const SideTx* tx = nullptr;
    if (i == 0 && first) {
      reliable = first->reliable;
      tx = first->tx.get();
    } else if (const NodeSide* record = state.sides.find(targets[i])) {
      reliable = record->reliable_enabled;
      tx = record->tx.get();
    }
    if (!reliable || !tx || side_tx_kind(*tx) == SideTxKind::Packet) return false;
  }
  return true;
}

// Cold: only a packet no side may carry comes here.
[[gnu::cold]] bool Router::refuses_unroutable(const RoutedSend& send, const TargetQuery& query,
                                              bool held) {
  // A packet of the host's that no handler here took and no side may carry is refused rather
  // than dropped: its receivers are not known (yet, or any more) and more than one side could
  // lead to them. Before the topology knows anyone a reliable one is held pending
  // end to end instead, until discovery names its receivers. A network variable's value stays
  // for its readers to ask for.
  if (send.internal || !send.user_type || send.delivers || query.local_only) return false;
  auto state = state_.lock();
  if (state->network_variables.is_enabled(query.type)) return false;
  if (!state->tables.topology.empty()) return true;
  if (held) return false;
  // Before discovery: refused where more than one side could carry it (a hub).
  return node_flood_targets(*state, std::nullopt, query.type,
                            all_endpoints_link_local(query.endpoints))
             .size() >= 2;
}

Status Router::routed_section(RouterState& state, std::uint64_t identity, bool record,
                              bool internal, const Status& queried,
                              Deferred<TargetQuery>& query, DiscoveryPoll* poll,
                              RoutedSection& section) {
  if (discovery_due_in_section(state, poll)) {
    section.announce_first = true;
    return {};
  }
  // A packet the section may watch below (a reliable one, while the node has heard nobody): what
  // its watch reads is asked for now, to come in while the packet is recorded and its sides
  // selected.
  if (section.watch && state.tables.topology.empty() && !state.link.e2e_pending.watched.empty()) {
    prefetch_e2e_watch(state.link.e2e_pending, identity);
  }
  if (record) {
    if (state.tables.recent_rx_ids.contains(identity)) {
      section.already_sent = true;
      return {};
    }
    if (!queried) return queried;
    if (Status recorded = record_recent_id(state.tables, identity); !recorded) return recorded;
  } else if (!queried) {
    return queried;
  }
  // Tracking while the topology knows nodes, and a selection that reads the clock, take
  // sections of their own after this one.
  const bool covered = !internal && e2e_covers_type(query->type);
  if ((covered && !state.tables.topology.empty()) || selection_needs_clock(state, *query)) {
    return {};
  }
  // A reliable packet may be watched below once selected: its watch and selection read one answer
  // to whether its endpoints are all link-local.
  const bool reliable = covered && data_type_is_reliable(query->type);
  if (reliable && section.watch && !query->local_only) {
    query->all_link_local = all_endpoints_link_local(query->endpoints);
  }
  const RouteTargets& targets =
      section.targets.emplace(select_locked(state, std::nullopt, *query, 0));
  if (!targets.empty()) {
    // The first side's plan is built where the section keeps it (selection found the side's
    // record in these same tables).
    plan_side_send_into(section.first, state, targets[0], config_.reliable_enabled);
  }
  // Before discovery tracking would find no destination: the node's own reliable packet is held
  // pending end to end, unless hop-by-hop reliability carries it on every target side.
  // (A first side whose plan keeps the protocol off carries nothing: no need to look further.)
  const SideSendPlan* first = section.first.get();
  section.hold =
      reliable && ((first && !first->reliable) || !hop_by_hop_carries(state, targets, first));
  section.carried = reliable && !section.hold && !targets.empty();
  if (section.carried && section.watch) {
    watch_carried(state, identity, *section.watch, query->all_link_local);
    section.watched = true;
  }
  return {};
}

Status Router::send_to_targets(const PacketForm& packet, std::span<const std::uint64_t> targets,
                               bool from_queue, CallClock& clock, const SideSendPlan* first,
                               bool resend, std::size_t* taken) {
  // The packet is no queued frame of a held stream: it never passes one.
  return send_each_target(
      targets, from_queue,
      [&](std::size_t i, std::uint64_t side) {
        Status sent = i == 0 && first
                          ? send_planned(side, *first, packet, false, clock, false, resend)
                          : send_to_side(side, packet, false, clock, false, resend);
        if (sent && taken) ++*taken;
        return sent;
      },
      [&]() -> const PacketForm& { return packet; });
}

// Cold: a side refused the packet.
[[gnu::cold]] bool Router::target_refused(const CoreError& error,
                                          std::span<const std::uint64_t> targets, std::size_t i,
                                          bool from_queue, const PacketForm& packet,
                                          const CallbackMarks& before, Status& result) {
  // A side removed since it was selected takes its copy with it (as the removal drops the records
  // queued for it); the other sides carry theirs.
  if (is_side_gone<RouterKind>(error)) return true;
  if (paths::is_side_busy(error)) {
    // Another transmit of this Router is under way: the rest is served from the queue.
    for (std::size_t j = i; j < targets.size(); ++j) {
      Status queued =
          enqueue_tx_item(TxItem{TxItem::ToSide{std::nullopt, packet, targets[j], true}}, true);
      if (!queued && result) result = queued;
    }
    return false;
  }
  if (is_history_full<RouterKind>(error)) {
    // Refused for now by the side's full history: the host is told when it sends at once; a
    // packet taken off the queue waits there for room.
    Status held = from_queue
                      ? hold_for_history(TxItem::ToSide{std::nullopt, packet, targets[i], true},
                                         HoldPlace::Queued, clock_->now_ms())
                      : Status(fail(error));
    if (!held && result) result = held;
    return true;
  }
  // A failing side does not stop the others; the first error is returned at the end.
  report_tx_failure(packet, error, targets[i], from_queue, before);
  if (result) result = fail(side_send_error(error, side_tx_failed_since(before)));
  return true;
}

Status Router::hold_for_history(const TxItem::ToSide& to_side, HoldPlace place,
                                std::uint64_t now_ms) {
  auto type = packet_header_view(to_side.packet);
  if (!type) return fail(type.error());
  const std::uint8_t priority = type_queue_priority(*type);
  auto state = state_.lock();
  const bool held_already = state->tables.tx_queue.is_held({to_side.side, *type});
  const bool ahead = place == HoldPlace::InOrder || (place == HoldPlace::Queued && !held_already);
  hold_stream(*state, to_side.side, *type);
  return push_tx(state->tables,
                 TxRecord{TxItem{TxItem::ToSide{to_side.source, to_side.packet, to_side.side,
                                                to_side.paced,
                                                to_side.held_since_ms.value_or(now_ms)}},
                          true, priority},
                 ahead);
}

// Cold: only a packet held for room comes here.
[[gnu::cold]] bool Router::drop_late_held(const TxItem::ToSide& to_side, std::uint64_t now_ms) {
  const std::uint64_t since = *to_side.held_since_ms;
  if (now_ms < since || now_ms - since < e2e_copy_hold_ms()) return false;
  if (!tracked_end_to_end(to_side.packet)) return false;
  auto state = state_.lock();
  // Where no neighbour announces itself the hops alone carry the packet: no other copy may come.
  if (state->tables.topology.empty()) return false;
  count_late_copy_dropped(state->counters);
  return true;
}

// Cold: a transmit failed.
[[gnu::cold]] void Router::report_tx_failure(const PacketForm& packet, const CoreError& error,
                                             std::uint64_t side, bool from_queue,
                                             const CallbackMarks& before) {
  const SendFailure send =
      side_tx_failed_since(before) ? SendFailure::TxCallback : SendFailure::BeforeTransmit;
  if (const Packet* decoded = packet.packet()) {
    (void)report_handler_failure(*decoded, std::nullopt, error, from_queue, side, send);
  } else if (auto header = peek_header(bytes_of(*packet.packed()))) {
    (void)report_handler_failure_packed(*header, std::nullopt, error, from_queue, side, send);
  }
}

// ---- forwarding --------------------------------------------------------------------------------

Result<PacketForm> Router::prepare_forward(const PacketForm& packet) {
  auto listed = packet_endpoint_list(packet);
  if (!listed) return fail(listed.error());
  auto here = addressed_here_without_handler(packet, listed->first, listed->second);
  if (!here) return fail(here.error());
  if (!*here) return packet;

  // Addressed to this node, yet no endpoint is served here: it travels on to every node.
  if (const Packet* decoded = packet.packet()) {
    std::optional<ReliableHeader> reliable;
    if (data_type_is_reliable(decoded->data_type())) {
      reliable = ReliableHeader{0, 0, kReliableUnsequenced};
    }
    const std::optional<std::uint32_t> key =
        should_seal(decoded->data_type()) ? std::optional(config_.e2e_key_id) : std::nullopt;
    auto bytes = pack_packet_wire(*decoded, reliable, decoded->shape_override(), {}, key);
    if (!bytes) return fail(bytes.error());
    return PacketForm(std::move(*bytes));
  }
  const auto view = bytes_of(*packet.packed());
  auto decoded = unpack_packet(view);
  if (!decoded) return fail(decoded.error());
  auto wire = paths::read_checked_header(view);
  if (!wire) return fail(wire.error());
  auto header = peek_header(view);
  if (!header) return fail(header.error());
  const std::optional<std::uint32_t> key =
      should_seal(decoded->data_type()) ? std::optional(config_.e2e_key_id) : std::nullopt;
  auto bytes = pack_packet_wire(*decoded, wire->reliable, header->shape, {}, key);
  if (!bytes) return fail(bytes.error());
  return PacketForm(std::move(*bytes));
}

Status Router::forward_received(PacketForm packet, SourceSide source, bool from_queue,
                                std::optional<std::uint64_t> route_identity) {
  auto forwarded = prepare_forward(packet);
  if (!forwarded) return fail(forwarded.error());
  auto targets = select_routes(*forwarded, source, std::nullopt, route_identity);
  if (!targets) return fail(targets.error());
  Status result;
  if (!from_queue) {
    CallClock clock(*clock_);
    // A failing side does not stop the others; the first error is returned at the end.
    for (std::uint64_t side : *targets) {
      Status sent =
          send_to_one_side(TxItem::ToSide{source, *forwarded, side, true}, true, false, clock);
      if (!sent && result) result = sent;
    }
    return result;
  }
  auto type = packet_header_view(*forwarded);
  if (!type) return fail(type.error());
  // The priority is computed before the lock (the registry's lock comes after a node's, but the
  // network-variable set is read under the state lock below).
  auto schema_priority = packet_queue_priority(*forwarded);
  if (!schema_priority) return fail(schema_priority.error());
  auto state = state_.lock();
  const std::uint8_t priority =
      state->network_variables.is_enabled(*type) ? std::uint8_t{254} : *schema_priority;
  for (std::uint64_t side : *targets) {
    Status pushed =
        push_tx(state->tables,
                TxRecord{TxItem{TxItem::ToSide{source, *forwarded, side, true}}, true, priority});
    if (!pushed && result) result = pushed;
  }
  return result;
}

Status Router::transmit(PacketForm&& packet, bool queued) {
  // One clock reading serves the discovery poll and the transmit's link probe.
  CallClock clock(*clock_);
  DiscoveryPoll poll{clock.now_ms()};
  // While one of this Router's side transmits runs, the packet waits on the queue instead of
  // re-entering the send path.
  if (queued || side_tx_in_progress()) {
    settle_discovery_poll(&poll);
    return enqueue_tx_item(TxItem{TxItem::Routed{std::move(packet)}}, false);
  }
  // What send_tx_item does with a routed item, without wrapping the packet in one. A send that
  // ends before its first lock section polls after it.
  Status sent = send_routed(std::move(packet), std::nullopt, false, false, clock, false, &poll);
  settle_discovery_poll(&poll);
  return sent;
}

Status Router::transmit_message(const Packet& packet) {
  return transmit(PacketForm::viewing(packet), false);
}

Status Router::transmit_message_queue(const Packet& packet) {
  return transmit(PacketForm(packet), true);
}

Status Router::transmit_packed_message(SharedBytes bytes) {
  return transmit(PacketForm(std::move(bytes)), false);
}

Status Router::transmit_packed_message_queue(SharedBytes bytes) {
  return transmit(PacketForm(std::move(bytes)), true);
}

}  // namespace vrelmox
