// The exports of a C Router, written afresh on every call (after the Router's lock is released)
// and handed out under the text-out rule.
#include <optional>
#include <string>

#include "c_api/args.hpp"
#include "c_api/router_handle.hpp"
#include "stats/client_stats.hpp"
#include "stats/memory_layout.hpp"
#include "stats/runtime_stats.hpp"
#include "stats/topology_json.hpp"

using namespace vrelmox;
using namespace vrelmox::capi;

namespace {

// A text export and its _len twin: `write(router)` makes the text.
template <class Write>
std::int32_t export_text(RouterHandle h, char* buf, std::size_t cap, Write&& write) {
  return with_router(
      h, [&](Router& router) -> std::int32_t { return text_out(write(router), buf, cap); });
}

template <class Write>
std::int32_t export_len(RouterHandle h, Write&& write) {
  return with_router(
      h, [&](Router& router) -> std::int32_t { return text_len_status(write(router)); });
}

std::string topology_text(Router& router) {
  return write_topology_json(router.export_topology());
}

std::string runtime_stats_text(Router& router) {
  return write_runtime_stats_json(router.export_runtime_stats());
}

std::string memory_layout_text(Router& router) {
  return router.export_memory_layout_json();
}

// The client statistics of the sender named by (sender, len), or "null" for a sender the Router
// has not heard; absent for a NULL sender with a length or bytes that are not UTF-8.
std::optional<std::string> client_stats_text(Router& router, const char* sender, std::size_t len) {
  if (sender == nullptr && len != 0) return std::nullopt;
  const auto name = utf8_arg(sender, len);
  if (!name) return std::nullopt;
  const std::optional<ClientStats> stats = router.client_stats(*name);
  return stats ? write_client_stats_json(*stats) : std::string("null");
}

}  // namespace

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
  return with_router(h, [&](Router& router) -> std::int32_t {
    const auto text = client_stats_text(router, sender, sender_len);
    return text ? text_out(*text, buf, cap) : kStatusBadArg;
  });
}

VREL_API int32_t vrel_router_export_client_stats_len(RouterHandle h, const char* sender,
                                                     size_t sender_len) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    const auto text = client_stats_text(router, sender, sender_len);
    return text ? text_len_status(*text) : kStatusBadArg;
  });
}

}  // extern "C"
