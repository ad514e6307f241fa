// What the Router asks of the neighbouring services: polls and scans, route selection, side
// frames, and counters. Each locks the state for its table work only.
#include "config/registry.hpp"
#include "router/router.hpp"

namespace vrelmox {

Status Router::poll_timesync() {
  // The tick has nothing to do until time sources are tracked.
  return {};
}

Result<bool> Router::poll_discovery() {
  // No announcement is built until the discovery service exists.
  return false;
}

Status Router::announce_leave() {
  // The node's own leave packet, sent at once along the routes; the discovery loop fills in
  // what the neighbours do with it (they forget the node at once) and its schedule stays as it
  // is.
  const SharedString sender = sender_id();
  const std::uint64_t now = clock_->now_ms();
  const std::uint32_t endpoint = kEndpointDiscovery;
  auto packet = Packet::create(kTypeDiscoveryLeave, std::span(&endpoint, 1), *sender, now,
                               next_packet_id(), {});
  if (!packet) return fail(packet.error());
  return send_tx_item(TxItem{TxItem::Routed{PacketForm(std::move(*packet))}}, false, false);
}

Result<bool> Router::handle_discovery(const Packet& packet, SourceSide /*source*/,
                                      bool /*from_queue*/) {
  // Discovery and managed-variable packets are its own; their payloads are applied once the
  // discovery service reads them.
  return is_discovery_type(packet.data_type());
}

Status Router::handle_time_sync(const Packet& /*packet*/, SourceSide /*source*/,
                                bool /*from_queue*/) {
  // Time sync packets end here until the network time service answers and relays them.
  return {};
}

Status Router::handle_p2p_message(const Packet& /*packet*/) {
  // No port is bound before peer-to-peer messaging exists.
  return {};
}

Status Router::apply_network_variable(const Packet& /*packet*/, bool /*notify*/) {
  // No type is an enabled network variable before network variables exist.
  return {};
}

Status Router::retransmit_due() {
  return {};
}

Status Router::retransmit_e2e_due() {
  return {};
}

std::optional<NetworkTime> Router::network_time() {
  // The network clock is never set before the time sync service runs.
  return std::nullopt;
}

bool Router::route_allowed(const RouterState& state, SourceSide source, std::uint32_t type,
                           std::uint64_t side) const {
  return vrelmox::route_allowed(state.sides, state.routes, source, type, side,
                                ReturnRoutePolicy::OverrideMayReturn);
}

bool Router::side_has_live_announcer(const RouterState& state, std::uint64_t side,
                                     std::uint64_t now_ms) const {
  return vrelmox::side_has_live_announcer(state.tables.topology, side, now_ms);
}

Result<RouteTargets> Router::select_routes(const PacketForm& packet, SourceSide source) {
  auto type = packet_header_view(packet);
  if (!type) return fail(type.error());
  return select_routes_for(*type, source);
}

RouteTargets Router::select_routes_for(std::uint32_t type, SourceSide source) {
  auto state = state_.lock();
  return select_targets(*state, type, source);
}

RouteTargets Router::select_targets(const RouterState& state, std::uint32_t type,
                                    SourceSide source) const {
  return select_route_targets(state.sides, state.routes, source, type,
                              ReturnRoutePolicy::OverrideMayReturn);
}

Result<bool> Router::has_forward_targets(const PacketForm& packet, SourceSide source) {
  auto targets = select_routes(packet, source);
  if (!targets) return fail(targets.error());
  return !targets->empty();
}

Result<std::optional<SharedBytes>> Router::decode_side_frame(std::uint64_t side,
                                                             std::span<const std::uint8_t> bytes) {
  auto state = state_.lock();
  return vrelmox::decode_side_frame(state->link.side_transport, side, bytes);
}

Result<SideFrames> Router::encode_side_frames(std::uint64_t side,
                                              const SideTransportConfig& settings,
                                              const SharedBytes& packet) {
  auto state = state_.lock();
  return vrelmox::encode_side_frames(state->link.side_transport, side, settings, packet);
}

void Router::note_side_rx(std::uint64_t side, std::uint32_t type, std::uint64_t bytes) {
  count_side_rx(state_.lock()->counters, side, type, bytes);
}

void Router::note_local_delivery(std::uint64_t side, std::uint32_t type) {
  count_local_delivery(state_.lock()->counters, side, type);
}

void Router::note_handler_failure(std::uint64_t side, std::uint32_t type, std::uint64_t retries) {
  count_handler_failure(state_.lock()->counters, side, type, retries);
}

void Router::note_side_tx(std::uint64_t side, std::uint32_t type, std::uint64_t bytes, bool relayed,
                          std::uint64_t attempts) {
  count_side_tx(state_.lock()->counters, side, type, bytes, relayed, attempts);
}

void Router::note_side_tx_sample(std::uint64_t side, std::uint32_t type, std::uint64_t bytes,
                                 bool relayed, std::uint64_t attempts, std::uint64_t start_ms,
                                 std::uint64_t end_ms) {
  const std::uint64_t rate = link_probe_rate(bytes, start_ms, end_ms);
  auto state = state_.lock();
  // Counters and samples of a side removed while its callback ran are not brought back.
  if (!state->sides.find(side)) return;
  apply_link_probe_sample(state->routes, side, bytes, rate, end_ms);
  count_side_tx(state->counters, side, type, bytes, relayed, attempts);
}

void Router::note_side_tx_failure(std::uint64_t side, std::uint32_t type, std::uint64_t retries) {
  auto state = state_.lock();
  if (!state->sides.find(side)) return;  // removed while its callback ran
  count_side_tx_failure(state->counters, side, type, retries);
}

void Router::note_side_link_probe_sample(std::uint64_t side, std::uint64_t bytes,
                                         std::uint64_t start_ms, std::uint64_t end_ms) {
  const std::uint64_t rate = link_probe_rate(bytes, start_ms, end_ms);
  apply_link_probe_sample(state_.lock()->routes, side, bytes, rate, end_ms);
}

Status Router::check_side_ingress(std::uint64_t side) {
  auto generation = ingress_generation(side);
  if (!generation) return fail(generation.error());
  return {};
}

Result<std::uint64_t> Router::ingress_generation(std::uint64_t side) {
  return ingress_generation(*state_.lock(), side);
}

Result<std::uint64_t> Router::ingress_generation(const RouterState& state, std::uint64_t side) {
  const NodeSide* record = state.sides.find(side);
  if (!record) return fail(CoreError::handler("router: invalid side id"));
  if (!record->ingress_enabled) {
    return fail(CoreError::handler("router: ingress disabled for side id"));
  }
  return record->generation;
}

}  // namespace vrelmox
