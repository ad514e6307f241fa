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

// A poll of the core (true when it sent or queued something): its answer is written through
// `out` when that is not NULL.
template <Result<bool> (Router::*Poll)()>
std::int32_t poll_into(RouterHandle h, bool* out) noexcept {
  return with_router(h, [&](Router& router) -> std::int32_t {
    auto polled = (router.*Poll)();
    if (!polled) return status_of(polled.error());
    if (out != nullptr) *out = *polled;
    return kStatusOk;
  });
}

}  // namespace vrelmox::capi
