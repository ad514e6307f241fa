// The one way tests reach inside a node (a Router or a Relay): its locked node tables and the
// internal steps some tests drive directly. Tests go through here rather than the nodes' own
// surface, so moving a step between a node and the mechanisms changes this file alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "link/reliable_transmit.hpp"
#include "queue/queue_priority.hpp"
#include "relay/relay.hpp"
#include "router/router.hpp"

namespace vrelmox::testing {

class RouterInspector {
 public:
  explicit RouterInspector(Router& router) : router_(router) {}

  // The node's tables, locked for as long as the guard lives.
  RouterGuard<RouterState> state() { return router_.state_.lock(); }
  // The time sync state, locked the way the Router locks it (its release publishes what the
  // packet paths read of it without the lock).
  Router::TimeSyncGuard timesync() { return router_.lock_timesync(); }

  // The interrupt receive queue and the busy flags.
  BusyFlag& isr_rx_flag() { return router_.isr_rx_flag(); }
  BoundedDeque<RxItem>& isr_rx_queue(const BusyFlagGuard& held) {
    return router_.isr_rx_queue(held);
  }
  BusyFlag& side_tx_flag() { return router_.side_tx_flag(); }

  // Queues.
  Status queue_tx(TxItem item, bool internal, std::uint8_t priority) {
    return router_.queue_tx(std::move(item), internal, priority);
  }
  Status queue_rx(std::optional<std::uint64_t> source, PacketForm packet,
                  std::uint64_t side_generation = 0) {
    return router_.queue_rx(source, std::move(packet), side_generation);
  }
  std::uint8_t type_queue_priority(std::uint32_t type) { return router_.type_queue_priority(type); }
  bool is_network_variable_type(std::uint32_t type) {
    return router_.is_network_variable_type(type);
  }

  // Receive and transmit steps.
  Status process_rx_item(RxItem item, bool from_queue) {
    return router_.process_rx_item(std::move(item), from_queue);
  }
  Result<bool> check_duplicate_rx(const PacketForm& packet) {
    return router_.check_duplicate_rx(packet);
  }
  void forget_recent_rx_id(const PacketForm& packet) { router_.forget_recent_rx_id(packet); }
  Status deliver_own_packet_locally(const PacketForm& packet, bool from_queue) {
    return router_.deliver_own_packet_locally(packet, from_queue);
  }
  Status forward_received(PacketForm packet, SourceSide source, bool from_queue) {
    return router_.forward_received(std::move(packet), source, from_queue);
  }
  Status send_to_side(std::uint64_t side, PacketForm packet, bool relayed) {
    CallClock clock(*router_.clock_);
    return router_.send_to_side(side, std::move(packet), relayed, clock);
  }
  Result<bool> handle_reliable_control(const Packet& packet, SourceSide source, bool from_queue) {
    return router_.handle_reliable_control(packet, source, from_queue);
  }
  Status retransmit_due() { return router_.retransmit_due(); }
  // Target selection of a packet from `source` (absent: the node's own).
  Result<RouteTargets> select_routes(const PacketForm& packet, SourceSide source) {
    return router_.select_routes(packet, source);
  }
  // The end-to-end retransmit scan of a transmit round.
  Status retransmit_e2e_due() { return router_.retransmit_e2e_due(); }
  // An acknowledgement of `seq` received on (side, type), as the link layer applies it.
  void apply_reliable_ack(std::uint64_t side, std::uint32_t type, std::uint32_t seq) {
    const ReliableMode mode = data_type_reliable_mode(type);
    vrelmox::apply_reliable_ack(state()->link, side, type, seq, mode);
  }

  // Network time: the service's handling of a received time sync packet, the peer a time sync
  // packet is about, and the node's own time source line.
  Status handle_time_sync(const Packet& packet, SourceSide source, bool from_queue) {
    return router_.handle_time_sync(packet, source, from_queue);
  }
  Result<std::optional<std::string>> timesync_peer_name(const PacketForm& packet,
                                                        std::uint32_t type) {
    return router_.timesync_peer_name(packet, type);
  }
  // The time the Router stamps its packets with now (its network time, the time it announces as
  // its own source, else its host clock's).
  std::uint64_t stamp_now() { return router_.stamp_now(); }
  std::vector<std::string> own_timesync_sources() {
    return router_.own_timesync_sources(*router_.sender_id(), router_.clock().now_ms(),
                                        router_.clock().now_ns());
  }

  // Discovery: the handler of received types 7 to 17 and the send step.
  Result<bool> handle_discovery(const Packet& packet, SourceSide source, bool from_queue) {
    return router_.handle_discovery(packet, source, from_queue);
  }
  Status send_discovery(bool queued, bool include_schema) {
    return router_.send_discovery(queued, include_schema);
  }

  // End-to-end sealing.
  bool type_needs_e2e_seal(std::uint32_t type) const { return router_.type_needs_e2e_seal(type); }
  Result<SharedBytes> seal_packed_for_side(const SharedBytes& bytes,
                                           std::optional<ReliableHeader> reliable) {
    return router_.seal_packed_for_side(bytes, reliable);
  }
  Result<PacketForm> pack_addressed(const PacketForm& packet,
                                    std::span<const std::uint64_t> destinations) {
    return router_.pack_addressed(packet, destinations);
  }

 private:
  Router& router_;
};

inline RouterInspector inspect(Router& router) {
  return RouterInspector(router);
}
inline RouterInspector inspect(const std::shared_ptr<Router>& router) {
  return RouterInspector(*router);
}

class RelayInspector {
 public:
  explicit RelayInspector(Relay& relay) : relay_(relay) {}

  // The Relay's tables, locked for as long as the guard lives.
  RouterGuard<RelayState> state() { return relay_.state_.lock(); }
  BusyFlag& side_tx_flag() { return relay_.side_tx_busy_; }

  // Queues.
  std::optional<TxDispatch> pop_tx() { return relay_.pop_tx(); }
  // Puts an item on the transmit queue at its queue priority.
  Status queue_tx(SourceSide source, std::uint64_t destination, PacketForm form) {
    auto priority = packet_queue_priority(form);
    if (!priority) return fail(priority.error());
    auto state = relay_.state_.lock();
    return push_tx(state->tables, RelayTxItem{source, destination, std::move(form), *priority});
  }
  Status queue_tx(RelayTxItem item) {
    auto state = relay_.state_.lock();
    return push_tx(state->tables, std::move(item));
  }
  Status queue_replay(RelayReplayItem item) {
    auto state = relay_.state_.lock();
    return push_replay(state->tables, std::move(item));
  }

  // Receive and transmit steps.
  Status process_rx_item(RelayRxItem item) { return relay_.process_rx_item(std::move(item)); }
  Result<bool> check_duplicate_rx(const RelayRxItem& item) {
    return relay_.check_duplicate_rx(item);
  }
  Status handle_packet(RelayRxItem item) { return relay_.handle_packet(item); }
  Result<RouteTargets> select_routes(const PacketForm& form, std::uint64_t source) {
    return relay_.select_routes(form, source);
  }
  Result<bool> dispatch_tx_item(const TxDispatch& dispatch) {
    return relay_.dispatch_tx_item(dispatch);
  }
  Result<bool> transmit_step() {
    CallClock clock(*relay_.clock_);
    return relay_.transmit_step(clock);
  }
  Status retransmit_due() {
    CallClock clock(*relay_.clock_);
    return relay_.retransmit_due(clock);
  }
  Result<bool> handle_discovery(std::uint64_t side, const PacketForm& form) {
    return relay_.handle_discovery(side, form);
  }

 private:
  Relay& relay_;
};

inline RelayInspector inspect(Relay& relay) {
  return RelayInspector(relay);
}
inline RelayInspector inspect(const std::shared_ptr<Relay>& relay) {
  return RelayInspector(*relay);
}

}  // namespace vrelmox::testing
