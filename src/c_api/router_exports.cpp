// The exports of a C Router, written afresh on every call (after the Router's lock is released)
// and handed out under the text-out rule.
#include "c_api/node_calls.hpp"
#include "c_api/router_handle.hpp"

using namespace vrelmox::capi;

extern "C" {

VREL_API int32_t vrel_router_export_topology(RouterHandle h, char* buf, size_t cap) {
  return export_text(h, buf, cap, topology_text);
}

VREL_API int32_t vrel_router_export_topology_len(RouterHandle h) {
  return export_len(h, topology_text);
}

VREL_API int32_t vrel_router_export_runtime_stats(RouterHandle h, char* buf, size_t cap) {
  return export_text(h, buf, cap, runtime_stats_text);
}

VREL_API int32_t vrel_router_export_runtime_stats_len(RouterHandle h) {
  return export_len(h, runtime_stats_text);
}

VREL_API int32_t vrel_router_export_memory_layout(RouterHandle h, char* buf, size_t cap) {
  return export_text(h, buf, cap, memory_layout_text);
}

VREL_API int32_t vrel_router_export_memory_layout_len(RouterHandle h) {
  return export_len(h, memory_layout_text);
}

VREL_API int32_t vrel_router_export_client_stats(RouterHandle h, const char* sender,
                                                 size_t sender_len, char* buf, size_t cap) {
  return export_client_stats(h, sender, sender_len, buf, cap);
}

VREL_API int32_t vrel_router_export_client_stats_len(RouterHandle h, const char* sender,
                                                     size_t sender_len) {
  return export_client_stats_len(h, sender, sender_len);
}

}  // extern "C"
