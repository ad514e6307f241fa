// The Router handle of the C interface.
#pragma once

#include <memory>

#include "c_api/node_handle.hpp"
#include "router/router.hpp"
#include "vrelmox.h"

// The heap box behind a RouterHandle: one counted reference to the shared core Router.
struct VrelRouter {
  std::shared_ptr<vrelmox::Router> router;

  vrelmox::Router& node() const { return *router; }
};

namespace vrelmox::capi {

// The frame of every vrel_router_* function (node_handle.hpp).
template <class Body>
std::int32_t with_router(RouterHandle h, Body&& body) noexcept {
  return with_node(h, static_cast<Body&&>(body));
}

}  // namespace vrelmox::capi
