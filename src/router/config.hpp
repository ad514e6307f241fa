// The construction record of a Router: local handlers, identity, time sync, end-to-end settings
// and memory limits, with the defaults the front ends start from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "config/error.hpp"
#include "config/shared.hpp"
#include "packet/packet.hpp"
#include "queue/memory_config.hpp"
#include "router/identity.hpp"
#include "timesync/timesync_config.hpp"

namespace vrelmox {

// One local handler: called with the decoded packet, or with its packed bytes.
struct EndpointHandler {
  enum class Kind : std::uint8_t { Packet = 0, Packed = 1 };
  using PacketCall = std::function<Status(const Packet&)>;
  using PackedCall = std::function<Status(std::span<const std::uint8_t>)>;

  std::uint32_t endpoint = 0;
  Kind kind = Kind::Packet;
  std::shared_ptr<const PacketCall> packet_call;
  std::shared_ptr<const PackedCall> packed_call;

  static EndpointHandler for_packets(std::uint32_t endpoint, PacketCall call);
  static EndpointHandler for_packed(std::uint32_t endpoint, PackedCall call);
};

using EndpointHandlerList = std::shared_ptr<const std::vector<EndpointHandler>>;

struct RouterConfig {
  std::uint32_t address_mode = 0;
  std::uint32_t requested_address = 0;
  std::optional<TimeSyncConfig> timesync;
  EndpointHandlerList handlers;
  IdentityCallbackList identity_callbacks;
  SharedString hostname;  // the sender id; null: the device identifier
  std::uint64_t max_queue_budget = MemoryConfig{}.max_queue_budget;
  std::uint64_t max_recent_rx_ids = MemoryConfig{}.max_recent_rx_ids;
  std::uint64_t starting_queue_size = MemoryConfig{}.starting_queue_size;
  double queue_grow_step = MemoryConfig{}.queue_grow_step;
  std::uint32_t e2e_key_id = 0;
  bool reliable_enabled = true;
  std::uint8_t e2e_mode = 2;

  // The defaults around `handlers`. Throws Panic("reserved internal endpoint handlers must not be
  // user-registered") when a handler takes endpoint 200 or 201.
  static RouterConfig from_handlers(std::vector<EndpointHandler> handlers);

  MemoryConfig memory() const {
    return MemoryConfig{max_queue_budget, max_recent_rx_ids, starting_queue_size, queue_grow_step};
  }
  void set_memory(const MemoryConfig& limits) {
    max_queue_budget = limits.max_queue_budget;
    max_recent_rx_ids = limits.max_recent_rx_ids;
    starting_queue_size = limits.starting_queue_size;
    queue_grow_step = limits.queue_grow_step;
  }
};

}  // namespace vrelmox
