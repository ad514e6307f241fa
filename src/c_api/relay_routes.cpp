// Route tables and link probe samples of a C Relay. Side ids arrive as int32_t: -1 for the
// packets the Relay makes itself as a source, 0 and up for sides.
#include "c_api/node_calls.hpp"
#include "c_api/relay_handle.hpp"

using namespace vrelmox::capi;

extern "C" {

VREL_API int32_t vrel_relay_set_route(RelayHandle h, int32_t src, int32_t dst, bool enabled) {
  return routes::set_route(h, src, dst, enabled);
}

VREL_API int32_t vrel_relay_clear_route(RelayHandle h, int32_t src, int32_t dst) {
  return routes::clear_route(h, src, dst);
}

VREL_API int32_t vrel_relay_set_typed_route(RelayHandle h, int32_t src, uint32_t ty, int32_t dst,
                                            bool enabled) {
  return routes::set_typed_route(h, src, ty, dst, enabled);
}

VREL_API int32_t vrel_relay_clear_typed_route(RelayHandle h, int32_t src, uint32_t ty,
                                              int32_t dst) {
  return routes::clear_typed_route(h, src, ty, dst);
}

VREL_API int32_t vrel_relay_set_route_weight(RelayHandle h, int32_t src, int32_t dst,
                                             uint32_t weight) {
  return routes::set_route_weight(h, src, dst, weight);
}

VREL_API int32_t vrel_relay_clear_route_weight(RelayHandle h, int32_t src, int32_t dst) {
  return routes::clear_route_weight(h, src, dst);
}

VREL_API int32_t vrel_relay_set_route_priority(RelayHandle h, int32_t src, int32_t dst,
                                               uint32_t priority) {
  return routes::set_route_priority(h, src, dst, priority);
}

VREL_API int32_t vrel_relay_clear_route_priority(RelayHandle h, int32_t src, int32_t dst) {
  return routes::clear_route_priority(h, src, dst);
}

VREL_API int32_t vrel_relay_set_source_route_mode(RelayHandle h, int32_t src, uint32_t mode) {
  return routes::set_source_route_mode(h, src, mode);
}

VREL_API int32_t vrel_relay_clear_source_route_mode(RelayHandle h, int32_t src) {
  return routes::clear_source_route_mode(h, src);
}

VREL_API int32_t vrel_relay_note_side_link_probe_sample(RelayHandle h, int32_t side_id,
                                                        uint64_t bytes, uint64_t duration_ms) {
  return note_side_link_probe_sample(h, side_id, bytes, duration_ms);
}

}  // extern "C"
