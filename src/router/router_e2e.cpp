// End-to-end delivery on a Router: the packets it originates for nodes the topology knows are
// kept pending until each destination acknowledges them and sent again toward the silent ones;
// the packets it delivers are acknowledged back along their return routes. The tables and the
// decisions are the link layer's (link/e2e_pending, link/return_routes); the Router locks, reads
// its clock before the lock, and sends after unlocking.
#include <algorithm>
#include <utility>
#include <vector>

#include "link/e2e_pending.hpp"
#include "link/receive_steps.hpp"
#include "link/reliable_control.hpp"
#include "link/return_routes.hpp"
#include "queue/packet_paths.hpp"
#include "router/router.hpp"
#include "routing/target_selection.hpp"
#include "stats/counters.hpp"

namespace vrelmox {

namespace {

constexpr std::uint8_t kE2eRetransmitPriority = 255;

}  // namespace

Status Router::send_e2e_ack(std::uint64_t identity, bool from_queue,
                            const LocalDelivery* delivered) {
  ControlFields fields = e2e_ack_fields(identity, e2e_ack_sender(), 0);
  stamp_control(fields, !from_queue);
  if (!from_queue) {
    if (std::optional<Status> sent = send_e2e_ack_now(fields, identity, delivered)) return *sent;
  }
  if (delivered) note_delivery(*state_.lock(), *delivered);
  ensure_stamped(fields);
  auto built = make_control_packet(fields);
  if (!built) return fail(built.error());
  // Target selection sends it on the return route of the acknowledged packet, or nowhere. Sent
  // at once, it is viewed for the length of the send; whatever keeps it holds its own copy.
  if (from_queue) {
    return enqueue_tx_item(TxItem{TxItem::Routed{PacketForm(std::move(built->packet))}}, true);
  }
  CallClock clock(*clock_);
  return send_routed(PacketForm::viewing(built->packet), std::nullopt, true, false, clock);
}

// The steps send_routed takes for an internal end-to-end acknowledgement: target selection
// (the return route of the acknowledged packet, which reads no clock), then each target side. An
// acknowledgement goes out on a packed side whether or not the hop-by-hop protocol is in force
// there (it carries its own reliability), so the announcer rule is not consulted; a packet side
// takes the Packet.
std::optional<Status> Router::send_e2e_ack_now(ControlFields& fields, std::uint64_t identity,
                                               const LocalDelivery* delivered) {
  if (!fields.sends_at_once) return std::nullopt;
  // Its target is the return route of the packet it acknowledges, as target selection gives it
  // for an acknowledgement (one side or none; no endpoints read, no clock). The first side's plan
  // is built where it is kept: a value moved in is read back whole just after its parts were
  // written, and that read waits for the writes.
  // The side as a number and a flag, not an optional: one written in parts in the lock section
  // and copied whole after it waits for those writes.
  std::uint64_t target = 0;
  bool has_target = false;
  Deferred<SideSendPlan> first;
  // Usually the acknowledgement leaves on the side the packet came in on, whose plan the receive
  // made for its hop-by-hop replies: taken while the side holds its callback and settings (an
  // acknowledgement reads nothing else of a plan).
  const SideSendPlan* first_plan = nullptr;
  state_.with_lock([&](RouterState& state) {
    if (delivered) note_delivery(state, *delivered);
    const std::optional<std::uint64_t> route =
        return_route_side(state, std::nullopt, fields.type, identity, std::nullopt, 0);
    if (!route) return;
    const std::uint64_t side = *route;
    target = side;
    has_target = true;
    if (delivered && delivered->side_plan && delivered->side == side &&
        side_send_plan_reaches(state, *delivered->side_plan, side)) {
      first_plan = delivered->side_plan;
      return;
    }
    plan_side_send_into(first, state, side, config_.reliable_enabled);
    first_plan = first.get();
  });
  if (!has_target) return Status{};
  // The Packet the fields stand for, built only for a packet side, a busy side or a failure.
  std::optional<PacketForm> built;
  auto packet = [&]() -> const PacketForm& {
    if (!built) {
      ensure_stamped(fields);
      built.emplace(make_control_packet(fields).value().packet);
    }
    return *built;
  };
  auto send_on = [&](std::uint64_t side, const SideSendPlan& plan) -> Status {
    if (side_tx_kind(*plan.tx) == SideTxKind::Packet) {
      CallClock clock(*clock_);
      return side_tx_with(side, *plan.tx, *plan.settings, packet(), false, clock);
    }
    return side_tx_control(side, plan, fields);
  };
  return send_each_target(
      std::span<const std::uint64_t>(&target, 1), false,
      [&](std::size_t, std::uint64_t side) -> Status {
        if (first_plan) return send_on(side, *first_plan);
        // The side went away before its plan was made.
        auto planned = plan_side_send(*state_.lock(), side, config_.reliable_enabled);
        if (!planned) return fail(planned.error());
        return send_on(side, *planned);
      },
      packet);
}

void Router::note_delivery(RouterState& state, const LocalDelivery& delivered) {
  count_local_delivery(state.counters, delivered.side, delivered.type);
}

bool Router::apply_e2e_ack(const Packet& packet) {
  const std::optional<std::uint64_t> identity = e2e_ack_identity(packet);
  if (!identity) return false;
  const std::optional<std::uint64_t> key = e2e_ack_sender_address(packet.sender_view());
  auto state = state_.lock();
  return vrelmox::apply_e2e_ack(state->link, state->counters, *identity, key);
}

Status Router::track_end_to_end(PacketForm& packet, SelectionPacket& read, CallClock& clock,
                                std::optional<E2eQuery>& held,
                                std::optional<std::uint64_t>& pending, bool served_here) {
  // Nothing to track while the topology knows nobody (the usual case before discovery): one look
  // at the table.
  std::optional<E2eQuery> query;
  const std::uint64_t own = own_key();
  // Discovery may not have shown every node serving it yet (it has shown none while the topology
  // is empty).
  bool young = true;
  E2eDestinations destinations = vrelmox::with_clock_when(
      state_, clock, [](const RouterState& state) { return !state.tables.topology.empty(); },
      [&](RouterState& state, std::uint64_t now) {
        if (state.tables.topology.empty()) return E2eDestinations();
        young = note_e2e_view(state.link.e2e_pending, state.tables.topology, now);
        query =
            make_e2e_query(read.type, read.endpoints, *read.destinations, served_endpoints_, own);
        E2eDestinations found = e2e_destinations(state, *query, now);
        retain_eligible_sides(state, query->type, found, now);
        return found;
      });
  if (destinations.empty()) {
    // Sent without destinations; a reliable packet is held pending until discovery names them.
    // One the handlers here took is held only while discovery may still show others serving it.
    if (data_type_is_reliable(read.type) && (!served_here || young)) {
      held = query ? std::move(*query)
                   : make_e2e_query(read.type, read.endpoints, *read.destinations,
                                    served_endpoints_, own);
    }
    return {};
  }

  // A decoded packet is packed (sealed when its type asks for it) addressed to the nodes found,
  // or to the nodes it names itself; packed bytes from the host go as they are. Either way it is
  // routed toward those nodes.
  std::vector<std::uint64_t> keys = query->named;
  if (keys.empty()) {
    for (const auto& entry : destinations) keys.push_back(entry.first);
  }
  if (packet.packet()) {
    auto addressed = pack_addressed(packet, keys);
    if (!addressed) return fail(addressed.error());
    packet = std::move(*addressed);
  }
  read.destinations = std::make_shared<const std::vector<std::uint64_t>>(std::move(keys));
  const std::uint64_t identity = packet_identity(packet);
  const std::uint64_t now = clock.now_ms();
  const std::uint64_t lag = clock.lag_ms();
  const std::uint64_t leapt = clock.leapt_ms();
  auto state = state_.lock();
  vrelmox::record_e2e_pending(state->link, state->counters, identity, packet, std::move(*query),
                              std::move(destinations), now, young, served_here, lag, leapt);
  pending = identity;
  return {};
}

void Router::hold_end_to_end(const PacketForm& packet, std::uint64_t identity, E2eQuery query,
                             CallClock& clock, bool served_here) {
  const std::uint64_t now = clock.now_ms();
  const std::uint64_t lag = clock.lag_ms();
  const std::uint64_t leapt = clock.leapt_ms();
  auto state = state_.lock();
  vrelmox::record_e2e_pending(state->link, state->counters, identity, packet, std::move(query), {},
                              now, false, served_here, lag, leapt);
}

void Router::hold_unnamed(const PacketForm& packet, std::uint64_t identity,
                          const SelectionPacket& read, CallClock& clock, bool served_here) {
  hold_end_to_end(packet, identity,
                  make_e2e_query(read.type, read.endpoints, *read.destinations, served_endpoints_,
                                 own_key()),
                  clock, served_here);
}

void Router::watch_unnamed(const PacketForm& packet, std::uint64_t identity,
                           const SelectionPacket& read, CallClock& clock, bool served_here) {
  const RoutedSection::CarriedWatch watch{
      &packet, &read, clock.now_ms(), clock.lag_ms(), clock.leapt_ms(), served_here};
  auto state = state_.lock();
  watch_carried(*state, identity, watch);
}

void Router::watch_carried(RouterState& state, std::uint64_t identity,
                           const RoutedSection::CarriedWatch& watch,
                           std::optional<bool> link_local) {
  // The query is made in the watched entry itself, under the lock. Only a packet of a reliable
  // type is carried by the hops.
  const SelectionPacket& read = *watch.read;
  watch_carried_e2e(state.link.e2e_pending, state.counters, identity, *watch.packet,
                    E2eQuerySource{read.type, read.endpoints, *read.destinations,
                                   served_endpoints_, own_key(), link_local, true},
                    watch.served_here, watch.now_ms, watch.lag_ms, watch.leapt_ms);
}

std::optional<PacketForm> Router::readdress(const PacketForm& packet,
                                            std::span<const std::uint64_t> keys, bool open) {
  auto named = packet_destination_view(packet);
  if (!named) return std::nullopt;
  if ((*named)->empty() && !open) return std::nullopt;  // sent to nobody in particular
  if (std::ranges::equal(**named, keys)) return std::nullopt;
  if (packet.packet()) {
    // Held decoded since it was sent to nobody in particular.
    auto addressed = pack_addressed(packet, keys);
    if (!addressed) return std::nullopt;
    return std::move(*addressed);
  }
  const SharedBytes* packed = packet.packed();
  if (!packed || paths::is_sealed(paths::bytes_of(*packed))) return std::nullopt;
  auto decoded = unpack_packet(paths::bytes_of(*packed));
  if (!decoded) return std::nullopt;
  auto addressed = pack_addressed(PacketForm(std::move(*decoded)), keys);
  if (!addressed) return std::nullopt;
  return std::move(*addressed);
}

Status Router::retransmit_e2e_due() {
  const ClockReading reading = clock_->reading();
  const std::uint64_t now = reading.ms;
  // The sender id, read before the lock (the thread's kept copy: nothing replaces it meanwhile).
  const std::string_view own = *kept_sender().sender;
  const std::vector<std::uint64_t> due = state_.with_lock([&](RouterState& state) {
    note_copy_sides_view(state, own, now);
    return scan_e2e_pending(state, now, reading.lag_ms, reading.leapt_ms);
  });
  for (std::uint64_t identity : due) {
    if (!mark_e2e_queued(state_.lock()->link, identity)) continue;
    // A push that fails leaves the entry marked: it ends by acknowledgement, refresh or eviction.
    if (Status queued =
            queue_tx(TxItem{TxItem::E2eRetransmit{identity}}, true, kE2eRetransmitPriority);
        !queued) {
      return queued;
    }
  }
  return {};
}

Status Router::send_e2e_retransmit(std::uint64_t key, bool from_queue) {
  // The clock may be host code: read it before the state lock.
  CallClock clock(*clock_);
  const std::uint64_t now = clock.now_ms();
  const std::uint64_t lag = clock.lag_ms();
  const std::uint64_t leapt = clock.leapt_ms();
  std::optional<E2eResend> resend = take_e2e_resend(*state_.lock(), key, now, lag, leapt);
  if (!resend) return {};
  if (resend->address) {
    // Addressed by this node to nodes of which some proved not to serve it (they only passed
    // its endpoints on), or sent before discovery named any (a node in the middle would route it
    // by its endpoints, to one of the nodes serving them): addressed anew to those still
    // awaited, or to nobody while discovery names none, so that the nodes serving it deliver and
    // acknowledge it. The identity stays.
    if (std::optional<PacketForm> addressed =
            readdress(resend->packet, *resend->address, resend->open)) {
      resend->packet = std::move(*addressed);
      replace_e2e_packet(state_.lock()->link, key, resend->packet);
    }
  }
  if (resend->select) {
    // No destination named yet: it goes again where it went first, as target selection sends
    // it now.
    auto selected = select_routes(resend->packet, std::nullopt, std::nullopt);
    if (!selected) return fail(selected.error());
    resend->targets = std::move(*selected);
  }
  // A Full frame on template sides: a destination that lost the template with the first
  // transmission reads the retransmission.
  return send_to_targets(resend->packet, resend->targets, from_queue, clock, nullptr, true);
}

}  // namespace vrelmox
