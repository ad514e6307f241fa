// Route tables and link probe samples of a C Router. Side ids arrive as int32_t: -1 for the
// Router's own packets as a source, 0 and up for sides.
#include <optional>

#include "c_api/router_handle.hpp"
#include "config/registry.hpp"

namespace vrelmox::capi {
namespace {

// Modes run from 0 to 2, so the test against this count uses >=.
constexpr std::uint32_t kModeCount = 3;

// -10 for a source below -1 or a negative destination (where the call has one), -3 for an
// unregistered type (where it has one), else the status of `core(router, source, destination)`.
template <class Core>
std::int32_t with_route(RouterHandle h, std::int32_t src, std::optional<std::int32_t> dst,
                        std::optional<std::uint32_t> type, Core core) noexcept {
  return with_router(h, [&](Router& router) -> std::int32_t {
    // -1 passes as a source but not as a destination, and -2 is refused for both. An absent
    // destination skips its half of the test. This comes before the type check, so a call with a
    // bad side and an unregistered type returns kStatusBadArg.
    if (src < -1 || (dst && *dst < 0)) return kStatusBadArg;
    if (type && !SchemaRegistry::global().data_type_exists(*type)) return kStatusInvalidType;
    // -1 becomes the default SourceSide and is never passed on as a number, so the core cannot
    // mistake it for a side id.
    const SourceSide source = src == -1 ? SourceSide() : SourceSide(src);
    // The cast keeps the value because negatives were refused above; -1 would otherwise become
    // 18446744073709551615. An absent destination arrives as 0, which is also a valid side number,
    // so a core without a destination must ignore this argument.
    return status_of(core(router, source, static_cast<std::uint64_t>(dst.value_or(0))));
  });
}

}  // namespace
}  // namespace vrelmox::capi

using namespace vrelmox;
using namespace vrelmox::capi;

extern "C" {

VREL_API int32_t vrel_router_set_route(RouterHandle h, int32_t src, int32_t dst, bool enabled) {
  // No type is given, so the registry lookup is skipped and the route is set without regard to
  // data type.
  return with_route(h, src, dst, std::nullopt, [&](Router& r, SourceSide s, std::uint64_t d) {
    return r.set_route(s, d, enabled);
  });
}

VREL_API int32_t vrel_router_clear_route(RouterHandle h, int32_t src, int32_t dst) {
  // Clearing is its own core call and not the same as setting the route with `enabled` false.
  return with_route(h, src, dst, std::nullopt,
                    [](Router& r, SourceSide s, std::uint64_t d) { return r.clear_route(s, d); });
}

VREL_API int32_t vrel_router_set_typed_route(RouterHandle h, int32_t src, uint32_t ty, int32_t dst,
                                             bool enabled) {
  // `ty` is used twice: with_route checks that it is registered, and the lambda captures it for
  // the core, since with_route does not pass it on.
  return with_route(h, src, dst, ty, [&](Router& r, SourceSide s, std::uint64_t d) {
    return r.set_typed_route(s, ty, d, enabled);
  });
}

VREL_API int32_t vrel_router_clear_typed_route(RouterHandle h, int32_t src, uint32_t ty,
                                               int32_t dst) {
  return with_route(h, src, dst, ty, [&](Router& r, SourceSide s, std::uint64_t d) {
    return r.clear_typed_route(s, ty, d);
  });
}

VREL_API int32_t vrel_router_set_route_weight(RouterHandle h, int32_t src, int32_t dst,
                                              uint32_t weight) {
  return with_route(h, src, dst, std::nullopt, [&](Router& r, SourceSide s, std::uint64_t d) {
    // The weight is passed on unchecked, 0 included; the core's status tells whether it was
    // accepted.
    return r.set_route_weight(s, d, weight);
  });
}

VREL_API int32_t vrel_router_clear_route_weight(RouterHandle h, int32_t src, int32_t dst) {
  return with_route(h, src, dst, std::nullopt, [](Router& r, SourceSide s, std::uint64_t d) {
    return r.clear_route_weight(s, d);
  });
}

VREL_API int32_t vrel_router_set_route_priority(RouterHandle h, int32_t src, int32_t dst,
                                                uint32_t priority) {
  return with_route(h, src, dst, std::nullopt, [&](Router& r, SourceSide s, std::uint64_t d) {
    return r.set_route_priority(s, d, priority);
  });
}

VREL_API int32_t vrel_router_clear_route_priority(RouterHandle h, int32_t src, int32_t dst) {
  return with_route(h, src, dst, std::nullopt, [](Router& r, SourceSide s, std::uint64_t d) {
    return r.clear_route_priority(s, d);
  });
}

VREL_API int32_t vrel_router_set_source_route_mode(RouterHandle h, int32_t src, uint32_t mode) {
  // The explicit Status return type gives the two returns in the lambda one common type.
  return with_route(h, src, std::nullopt, std::nullopt,
                    [&](Router& r, SourceSide s, std::uint64_t) -> Status {
                      // Runs inside the lambda and so after the source check. The mode is
                      // unsigned, so 0 to 2 pass and 3 fails through the same status_of as a core
                      // error.
                      if (mode >= kModeCount) return fail(CoreError::bad_arg());
                      return r.set_source_route_mode(s, mode);
                    });
}

VREL_API int32_t vrel_router_clear_source_route_mode(RouterHandle h, int32_t src) {
  // The third argument is the filler 0 from with_route and stays unnamed, as this call has no
  // destination.
  return with_route(h, src, std::nullopt, std::nullopt, [](Router& r, SourceSide s, std::uint64_t) {
    return r.clear_source_route_mode(s);
  });
}

VREL_API int32_t vrel_router_note_side_link_probe_sample(RouterHandle h, int32_t side_id,
                                                         uint64_t bytes, uint64_t duration_ms) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    // Samples belong to a side's link, so the -1 that the route calls take as a source is refused
    // here.
    if (side_id < 0) return kStatusBadArg;
    const auto side = static_cast<std::uint64_t>(side_id);
    if (!router.has_side(side)) return kStatusBadArg;
    // The clock is read after the side check, outside the state lock; the sample is recorded
    // only if the side still exists then.
    const std::uint64_t now = router.clock().now_ms();
    // The host gives a duration, the core wants a start and an end. At now = 5000 a duration of
    // 200 starts at 4800, and 0 starts at 5000. A duration of 6000 starts at 0, where the bare
    // unsigned subtraction would wrap to a huge time.
    const std::uint64_t start = now > duration_ms ? now - duration_ms : 0;
    return router.note_side_link_probe_sample(side, bytes, start, now) ? kStatusOk : kStatusBadArg;
  });
}

}  // extern "C"
