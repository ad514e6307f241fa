// How a node is known in the network: its sender id (name), the 32-bit node address derived from
// its node key (sender_hash, wire_format/node_key.hpp), and the identity record kept for this node
// and for the nodes discovery learns about.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "config/shared.hpp"
#include "wire_format/node_key.hpp"

namespace vrelmox {

// The node address of a sender id: the two halves of its hash folded together, never 0.
std::uint32_t node_address_from_sender_id(std::string_view id);

struct NodeIdentity {
  std::uint32_t address_mode = 0;
  std::uint32_t configured_address = 0;
  SharedString hostname;
  std::uint64_t birth_ms = 0;
  std::uint64_t owner_hash = 0;
  std::uint64_t changed_ms = 0;
  std::uint32_t address = 0;
  std::uint32_t requested_address = 0;
};

// One change of a node's name or address, handed to the identity callbacks.
struct IdentityChange {
  SharedString old_hostname;
  SharedString new_hostname;
  std::uint32_t old_address = 0;
  std::uint32_t new_address = 0;
  std::uint8_t reason = 0;
};

using IdentityCallback = std::function<Status(const IdentityChange&)>;
using IdentityCallbackList = std::shared_ptr<const std::vector<IdentityCallback>>;

// Calls each callback in order with its own copy of the event; the first error stops the loop.
Status invoke_callback_list(const IdentityCallbackList& callbacks, const IdentityChange& event);

}  // namespace vrelmox
