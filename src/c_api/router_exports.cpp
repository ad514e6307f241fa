// The exports of a C Router, written afresh on every call and handed out under the text-out
// rule.
#include "c_api/router_handle.hpp"
#include "stats/topology_json.hpp"

using namespace vrelmox;
using namespace vrelmox::capi;

extern "C" {

VREL_API int32_t vrel_router_export_topology(RouterHandle h, char* buf, size_t cap) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    return text_out(write_topology_json(router.export_topology()), buf, cap);
  });
}

VREL_API int32_t vrel_router_export_topology_len(RouterHandle h) {
  return with_router(h, [](Router& router) -> std::int32_t {
    return text_len_status(write_topology_json(router.export_topology()));
  });
}

}  // extern "C"
