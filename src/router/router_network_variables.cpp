// Network variables on a Router: enabling, reading, publishing, requesting and watching them, and
// the cache update the send and receive paths run for every packet of an enabled type. The table
// rules are the services' (services/network_variables); the Router reads its clock before it
// locks, and sends and calls the update callbacks after unlocking.
#include <utility>

#include "discovery/payloads.hpp"
#include "router/router.hpp"
#include "services/network_variables.hpp"
#include "services/p2p_ports.hpp"

namespace vrelmox {

namespace {

constexpr std::uint8_t kNetworkVariablePriority = 254;

}  // namespace

Status Router::apply_network_variable(const Packet& packet, bool notify) {
  if (!network_variables_in_use_.load(std::memory_order_relaxed)) return {};
  const std::uint32_t type = packet.data_type();
  // The clock (host code) is read out of the lock, and only for a type the cache keeps.
  const std::vector<NetworkVariableUpdateCallback> callbacks = with_clock_when(
      [&](const RouterState& state) { return state.network_variables.is_enabled(type); },
      [&](RouterState& state, std::uint64_t now) {
        return store_network_variable(state.network_variables, packet, notify, now);
      });
  return call_in_order(callbacks, packet);
}

Status Router::enable_network_variable(std::uint32_t type, bool can_read, bool can_write) {
  if (Status allowed = check_network_variable_type(type); !allowed) return allowed;
  edit_network_variables([&](NetworkVariableState& variables) {
    vrelmox::enable_network_variable(variables, type, can_read, can_write);
  });
  return {};
}

Result<std::optional<Packet>> Router::get_network_variable(
    std::uint32_t type, std::optional<std::uint64_t> stale_after_ms) {
  if (Status allowed = check_network_variable_type(type); !allowed) return fail(allowed.error());
  // Reading makes the type a network variable, even when reading it is not allowed.
  const bool readable = edit_network_variables([&](NetworkVariableState& variables) {
    variables.enabled.insert(type);
    return vrelmox::network_variable_can_read(variables, type);
  });
  if (!readable) return fail(CoreError::permission_denied());
  const std::uint64_t now = clock_->now_ms();
  std::optional<CachedNetworkVariable> cached =
      vrelmox::cached_network_variable(state_.lock()->network_variables, type, now);
  if (network_variable_wants_request(cached, stale_after_ms)) {
    if (Status requested = request_managed_variable(type); !requested) {
      return fail(requested.error());
    }
  }
  if (!cached) return std::optional<Packet>();
  return std::optional<Packet>(std::move(cached->packet));
}

Status Router::set_network_variable(const Packet& packet) {
  const std::uint32_t type = packet.data_type();
  if (Status allowed = check_network_variable_type(type); !allowed) return allowed;
  if (Status valid = packet.validate(); !valid) return valid;
  const bool writable = edit_network_variables([&](NetworkVariableState& variables) {
    variables.enabled.insert(type);
    return vrelmox::network_variable_can_write(variables, type);
  });
  if (!writable) return fail(CoreError::permission_denied());
  // The node's own value: cached without calling its own update callbacks.
  if (Status applied = apply_network_variable(packet, false); !applied) return applied;
  poll_discovery_in_background();
  TxItem item{TxItem::Routed{PacketForm(packet)}};
  if (side_tx_in_progress()) return queue_tx(std::move(item), false, kNetworkVariablePriority);
  return send_tx_item(std::move(item), false, false);
}

std::optional<Packet> Router::cached_network_variable(std::uint32_t type) {
  auto state = state_.lock();
  const auto& cache = state->network_variables.cache;
  const auto found = cache.find(type);
  if (found == cache.end()) return std::nullopt;
  return found->second.packet;
}

Status Router::request_managed_variable(std::uint32_t type) {
  if (Status allowed = check_network_variable_type(type); !allowed) return allowed;
  if (!network_variable_can_read(type)) return fail(CoreError::permission_denied());
  // The request carries the node's clock time, not the network time.
  auto request = encode_managed_variable_request(*sender_id(), clock_->now_ms(), type);
  if (!request) return fail(request.error());
  return send_tx_item(TxItem{TxItem::Routed{PacketForm(std::move(*request))}}, false, false);
}

bool Router::network_variable_can_read(std::uint32_t type) {
  return vrelmox::network_variable_can_read(state_.lock()->network_variables, type);
}

bool Router::network_variable_can_write(std::uint32_t type) {
  return vrelmox::network_variable_can_write(state_.lock()->network_variables, type);
}

Status Router::on_network_variable_update(std::uint32_t type,
                                          NetworkVariableUpdateCallback callback) {
  if (Status allowed = check_network_variable_type(type); !allowed) return allowed;
  edit_network_variables([&](NetworkVariableState& variables) {
    add_network_variable_callback(variables, type, std::move(callback));
  });
  return {};
}

void Router::disable_network_variable(std::uint32_t type) {
  // The removed value and callbacks leave after the lock: releasing a callback may run host code.
  NetworkVariableState removed;
  edit_network_variables([&](NetworkVariableState& variables) {
    if (auto cached = variables.cache.extract(type)) removed.cache.insert(std::move(cached));
    if (auto callbacks = variables.update_callbacks.extract(type)) {
      removed.update_callbacks.insert(std::move(callbacks));
    }
    vrelmox::disable_network_variable(variables, type);
  });
}

Status Router::seed_network_variable(const Packet& packet) {
  const std::uint32_t type = packet.data_type();
  if (Status allowed = check_network_variable_type(type); !allowed) return allowed;
  edit_network_variables([&](NetworkVariableState& variables) { variables.enabled.insert(type); });
  return apply_network_variable(packet, false);
}

}  // namespace vrelmox
