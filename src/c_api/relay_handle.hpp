// The Relay handle of the C interface.
#pragma once

#include <memory>

#include "c_api/node_handle.hpp"
#include "relay/relay.hpp"
#include "vrelmox.h"

// The heap box behind a RelayHandle: one counted reference to the shared core Relay.
struct VrelRelay {
  std::shared_ptr<vrelmox::Relay> relay;

  vrelmox::Relay& node() const { return *relay; }
};

namespace vrelmox::capi {

// The frame of every vrel_relay_* function (node_handle.hpp).
template <class Body>
std::int32_t with_relay(RelayHandle h, Body&& body) noexcept {
  return with_node(h, static_cast<Body&&>(body));
}

}  // namespace vrelmox::capi
