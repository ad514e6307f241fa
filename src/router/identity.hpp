// How a change of a node's identity (its record: discovery/identity.hpp) reaches the identity
// callbacks of a Router's configuration.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "config/shared.hpp"
#include "discovery/identity.hpp"
#include "wire_format/node_key.hpp"

namespace vrelmox {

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
