// Construction, identity, sides and routes of a Relay.
#include "relay/relay.hpp"

#include <utility>

#include "discovery/identity.hpp"
#include "routing/node_routes.hpp"

namespace vrelmox {

namespace {

// The transmit and replay items bound for `side`.
void purge_egress(RelayState& state, std::uint64_t side) {
  // The removal reaches records set aside for held streams as well as those in the ring. A held
  // stream left with no records stays held until the next pop_sendable releases it.
  state.tables.tx_queue.remove_if(
      [side](const RelayTxItem& item) { return item.destination == side; });
  state.tables.replay_queue.remove_if(
      [side](const RelayReplayItem& item) { return item.destination == side; });
  state.tables.discovery_outbox.drop_target(side);
}

}  // namespace

Relay::Relay(const MemoryConfig& memory, std::unique_ptr<Clock> clock)
    : memory_(memory), state_(memory), clock_(checked_clock(std::move(clock))) {
  // The sender and the topology's owner start from the same id and are set under one lock, a
  // pairing that set_sender_id keeps when the name changes.
  auto state = state_.lock();
  state->sender = make_shared_string(kDefaultSenderId);
  state->tables.topology.set_owner(kDefaultSenderId);
}

std::shared_ptr<Relay> Relay::create(const MemoryConfig& memory, std::unique_ptr<Clock> clock) {
  // A clock that never moves would stop every timer: without one, the monotonic clock.
  if (!clock) clock = std::make_unique<MonotonicClock>();
  return std::shared_ptr<Relay>(new Relay(memory, std::move(clock)));
}

Result<std::shared_ptr<Relay>> Relay::try_create(const MemoryConfig& memory,
                                                 std::unique_ptr<Clock> clock) {
  // create does not check the memory settings itself, so invalid ones are refused here, before a
  // Relay exists. The clock handed in is then destroyed along with the parameter.
  if (!memory.valid()) return fail(CoreError::bad_arg());
  return create(memory, std::move(clock));
}

// ---- identity ----------------------------------------------------------------------------------

SharedString Relay::sender_id() { return state_.lock()->sender; }

Status Relay::set_sender_id(std::string_view id) {
  if (!node_name_usable(id)) return fail(CoreError::bad_arg());
  // The new name is built before the lock is taken. Being declared ahead of `state`, this variable
  // also outlives the guard, and after the swap it holds the old name.
  SharedString name = make_shared_string(id);
  const std::uint64_t now = clock_->now_ms();
  // The old name is released after the lock: holders of it keep their reference.
  auto state = state_.lock();
  std::swap(state->sender, name);
  state->tables.topology.set_owner(id);
  // A new name brings back a Relay that left discovery.
  rejoin_discovery(state->discovery, now);
  return {};
}

// ---- sides -------------------------------------------------------------------------------------

std::uint64_t Relay::add_side(SharedString side_name, SideTx tx, SideTransportConfig settings,
                              bool reliable_enabled) {
  // The clock is read before the lock, so its code does not run while the state is locked. A call
  // that then has to wait works with a slightly older time.
  const std::uint64_t now = clock_->now_ms();
  NodeSide side =
      make_node_side(std::move(side_name), std::move(tx), std::move(settings), reliable_enabled);
  auto state = state_.lock();
  return add_node_side(*state, std::move(side), now);
}

Status Relay::remove_side(std::uint64_t side) {
  const std::uint64_t now = clock_->now_ms();
  auto state = state_.lock();
  // This goes first: when the side cannot be removed, the call fails with the queues below
  // untouched and nothing counted. The purges run under the same lock, so no other holder of it
  // sees the side gone with its items still queued.
  if (!remove_node_side(*state, side, now)) return fail(CoreError::bad_arg());
  // Every queued item of the side goes: received on it, bound for it, or forwarded from it. What
  // its peer sent and the Relay took in goes no further: counted as dropped.
  NodeCounters& counters = state->counters;
  state->tables.rx_queue.remove_if([&](const RelayRxItem& item) {
    if (item.side != side) return false;
    count_received_packet_dropped(counters);
    return true;
  });
  // This pass must come before purge_egress, which picks items by destination and counts nothing.
  // An item from side 3 bound for side 3 is counted here; after the purge it would already be
  // gone, uncounted. One from side 3 to side 5 is matched by its source alone.
  state->tables.tx_queue.remove_if([&](const RelayTxItem& item) {
    if (item.source != side) return false;
    count_received_packet_dropped(counters);
    return true;
  });
  state->tables.discovery_outbox.drop_source(side);
  purge_egress(*state, side);
  return {};
}

Status Relay::set_side_ingress_enabled(std::uint64_t side, bool enabled) {
  const std::uint64_t now = clock_->now_ms();
  auto state = state_.lock();
  // Items already queued from the side are judged again when they are processed.
  return set_side_switch(*state, side, &NodeSide::ingress_enabled, enabled, now);
}

Status Relay::set_side_egress_enabled(std::uint64_t side, bool enabled) {
  const std::uint64_t now = clock_->now_ms();
  auto state = state_.lock();
  // A refused switch returns before the purge, so the queues keep their items.
  if (Status set = set_side_switch(*state, side, &NodeSide::egress_enabled, enabled, now); !set) {
    return set;
  }
  // Only turning egress off purges. Items that came from this side and are bound for others stay
  // queued, and the purged ones are not counted as dropped here.
  if (!enabled) purge_egress(*state, side);
  return {};
}

Status Relay::check_side_ingress(std::uint64_t side) {
  auto state = state_.lock();
  // Only the error of the lookup is passed on. The answer holds for the time of the lock; the side
  // may change before the caller acts on it.
  if (auto record = ingress_side(*state, side); !record) return fail(record.error());
  return {};
}

bool Relay::has_side(std::uint64_t side) {
  return state_.lock()->sides.find(side) != nullptr;
}

// ---- routes ------------------------------------------------------------------------------------

template <class Edit>
Status Relay::edit_routes(Edit&& edit) {
  // The route setters and clearers below all run through here: the edit gets the locked state and
  // a time read before the lock, and its Status is returned as it is. Each call is its own hold of
  // the lock, so other work can come between two edits.
  const std::uint64_t now = clock_->now_ms();
  auto state = state_.lock();
  return edit(*state, now);
}

Status Relay::set_route(SourceSide src, std::uint64_t dst, bool enabled) {
  // Capturing by reference is sound because edit_routes runs the lambda before it returns and
  // keeps no copy.
  return edit_routes([&](RelayState& state, std::uint64_t now) {
    // The namespace must be spelled out: inside a member, a plain set_route would find
    // Relay::set_route, which takes other arguments. The same goes for the edits below.
    return vrelmox::set_route(state, src, dst, enabled, now);
  });
}

Status Relay::clear_route(SourceSide src, std::uint64_t dst) {
  return edit_routes([&](RelayState& state, std::uint64_t now) {
    return vrelmox::clear_route(state, src, dst, now);
  });
}

Status Relay::set_typed_route(SourceSide src, std::uint32_t type, std::uint64_t dst, bool enabled) {
  return edit_routes([&](RelayState& state, std::uint64_t now) {
    return vrelmox::set_typed_route(state, src, type, dst, enabled, now);
  });
}

Status Relay::clear_typed_route(SourceSide src, std::uint32_t type, std::uint64_t dst) {
  return edit_routes([&](RelayState& state, std::uint64_t now) {
    return vrelmox::clear_typed_route(state, src, type, dst, now);
  });
}

Status Relay::set_route_weight(SourceSide src, std::uint64_t dst, std::uint32_t weight) {
  return edit_routes([&](RelayState& state, std::uint64_t now) {
    return vrelmox::set_route_weight(state, src, dst, weight, now);
  });
}

Status Relay::clear_route_weight(SourceSide src, std::uint64_t dst) {
  return edit_routes([&](RelayState& state, std::uint64_t now) {
    return vrelmox::clear_route_weight(state, src, dst, now);
  });
}

Status Relay::set_route_priority(SourceSide src, std::uint64_t dst, std::uint32_t priority) {
  return edit_routes([&](RelayState& state, std::uint64_t now) {
    return vrelmox::set_route_priority(state, src, dst, priority, now);
  });
}

Status Relay::clear_route_priority(SourceSide src, std::uint64_t dst) {
  return edit_routes([&](RelayState& state, std::uint64_t now) {
    return vrelmox::clear_route_priority(state, src, dst, now);
  });
}

// The mode is passed on as a bare number without a check here, so a refusal can only come from the
// Status of the inner function.
Status Relay::set_source_route_mode(SourceSide src, std::uint32_t mode) {
  return edit_routes([&](RelayState& state, std::uint64_t now) {
    return vrelmox::set_source_route_mode(state, src, mode, now);
  });
}

Status Relay::clear_source_route_mode(SourceSide src) {
  return edit_routes([&](RelayState& state, std::uint64_t now) {
    return vrelmox::clear_source_route_mode(state, src, now);
  });
}

bool Relay::note_side_link_probe_sample(std::uint64_t side, std::uint64_t bytes,
                                        std::uint64_t start_ms, std::uint64_t end_ms) {
  // The rate comes from the caller's two times, not from the Relay's clock, and is worked out
  // before the lock is taken.
  const std::uint64_t rate = link_probe_rate(bytes, start_ms, end_ms);
  // The temporary guard lives to the end of this statement, so the state stays locked throughout
  // the call.
  return note_link_probe_sample(*state_.lock(), side, bytes, rate, end_ms);
}

}  // namespace vrelmox
