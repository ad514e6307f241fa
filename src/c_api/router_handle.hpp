// The Router handle of the C interface and the frame of every vrel_router_* function.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "c_api/status.hpp"
#include "router/router.hpp"
#include "vrelmox.h"

// The heap box behind a RouterHandle: one counted reference to the shared core Router.
struct VrelRouter {
  std::shared_ptr<vrelmox::Router> router;
};

namespace vrelmox::capi {

// Runs `body(router)` inside the boundary: -10 for a NULL handle; a Status result maps to its
// code, an int32_t result is returned as it is.
template <class Body>
std::int32_t with_router(RouterHandle h, Body&& body) noexcept {
  return boundary([&]() -> std::int32_t {
    if (h == nullptr) return kStatusBadArg;
    if constexpr (std::is_same_v<std::invoke_result_t<Body&, Router&>, Status>) {
      return status_of(body(*h->router));
    } else {
      return body(*h->router);
    }
  });
}

}  // namespace vrelmox::capi
