// Construction and release of a C Router: the three constructors share one body, and
// vrel_router_free announces the leave, flushes the transmit queue and drops the reference.
#include <memory>
#include <utility>
#include <vector>

#include "c_api/adapters.hpp"
#include "c_api/router_handle.hpp"
#include "config/registry.hpp"

namespace vrelmox::capi {
namespace {

constexpr std::uint8_t kDefaultE2eMode = 2;
constexpr std::uint8_t kMaxE2eMode = 3;

// The endpoint handlers of the records, in record order (within a record the packet handler
// first); none when a record names a reserved endpoint or its endpoint cannot be registered.
// Endpoints registered for earlier records stay registered: the registry is process-wide.
std::optional<std::vector<EndpointHandler>> handlers_from_c(const CEndpointHandler* records,
                                                            std::size_t count) {
  std::vector<EndpointHandler> handlers;
  if (records == nullptr) return handlers;
  for (std::size_t i = 0; i < count; ++i) {
    const CEndpointHandler& record = records[i];
    // Checked before the callbacks are looked at: a reserved record is refused even when empty.
    if (record.endpoint == kEndpointTimeSync || record.endpoint == kEndpointDiscovery) {
      return std::nullopt;
    }
    if (record.pkt_cb != nullptr) {
      if (!ensure_endpoint_registered(record.endpoint)) return std::nullopt;
      handlers.push_back(EndpointHandler::for_packets(
          record.endpoint, c_packet_handler_adapter(record.pkt_cb, record.user)));
    }
    if (record.ser_cb != nullptr) {
      if (!ensure_endpoint_registered(record.endpoint)) return std::nullopt;
      handlers.push_back(EndpointHandler::for_packed(
          record.endpoint, c_packed_handler_adapter(record.ser_cb, record.user)));
    }
  }
  return handlers;
}

RouterHandle new_router(CNowMsCallback now_ms, void* user, const CEndpointHandler* records,
                        std::size_t count, std::uint8_t e2e_mode, std::uint32_t e2e_key_id,
                        const ::MemoryConfig* memory) {
  if (e2e_mode > kMaxE2eMode) return nullptr;
  auto limits = memory_from_c(memory);
  if (!limits) return nullptr;
  auto handlers = handlers_from_c(records, count);
  if (!handlers) return nullptr;
  RouterConfig config = RouterConfig::from_handlers(std::move(*handlers));
  config.e2e_mode = e2e_mode;
  config.e2e_key_id = e2e_key_id;
  config.set_memory(*limits);
  // A C Router keeps time as a consumer until the host configures otherwise.
  config.timesync = TimeSyncConfig{};
  return new VrelRouter{Router::from_config(std::move(config), host_clock(now_ms, user))};
}

}  // namespace
}  // namespace vrelmox::capi

using vrelmox::capi::boundary;
using vrelmox::capi::new_router;

extern "C" {

VREL_API RouterHandle vrel_router_new(uint8_t /*reserved*/, CNowMsCallback now_ms, void* user,
                                      const CEndpointHandler* handlers, size_t handler_count) {
  return boundary([&] {
    return new_router(now_ms, user, handlers, handler_count, vrelmox::capi::kDefaultE2eMode, 0,
                      nullptr);
  });
}

VREL_API RouterHandle vrel_router_new_ex(uint8_t /*reserved*/, CNowMsCallback now_ms, void* user,
                                         const CEndpointHandler* handlers, size_t handler_count,
                                         uint8_t e2e_mode, uint32_t e2e_key_id) {
  return boundary([&] {
    return new_router(now_ms, user, handlers, handler_count, e2e_mode, e2e_key_id, nullptr);
  });
}

VREL_API RouterHandle vrel_router_new_with_memory(uint8_t /*reserved*/, CNowMsCallback now_ms,
                                                  void* user, const CEndpointHandler* handlers,
                                                  size_t handler_count, uint8_t e2e_mode,
                                                  uint32_t e2e_key_id, const MemoryConfig* memory) {
  return boundary([&] {
    return new_router(now_ms, user, handlers, handler_count, e2e_mode, e2e_key_id, memory);
  });
}

// The leave goes out at once; then whatever is still queued is sent.
VREL_API void vrel_router_free(RouterHandle h) {
  vrelmox::capi::release(h);
}

}  // extern "C"
