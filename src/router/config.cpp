/*
 * Builds handler records and a default configuration around them, putting callables and lists
 * behind shared pointers to const so that copies share them.
 */
#include "router/config.hpp"

#include <utility>

#include "config/registry.hpp"

namespace vrelmox {

EndpointHandler EndpointHandler::for_packets(std::uint32_t endpoint, PacketCall call) {
  EndpointHandler handler;
  handler.endpoint = endpoint;
  handler.kind = Kind::Packet;
  // Only the pointer that matches `kind` is set; `packed_call` stays null.
  handler.packet_call = std::make_shared<const PacketCall>(std::move(call));
  return handler;
}

EndpointHandler EndpointHandler::for_packed(std::uint32_t endpoint, PackedCall call) {
  EndpointHandler handler;
  handler.endpoint = endpoint;
  handler.kind = Kind::Packed;
  handler.packed_call = std::make_shared<const PackedCall>(std::move(call));
  return handler;
}

RouterConfig RouterConfig::from_handlers(std::vector<EndpointHandler> handlers) {
  // Checked before the list is moved, so one reserved endpoint refuses the whole list.
  for (const EndpointHandler& handler : handlers) {
    if (handler.endpoint == kEndpointTimeSync || handler.endpoint == kEndpointDiscovery) {
      throw Panic("reserved internal endpoint handlers must not be user-registered");
    }
  }
  RouterConfig config;
  config.handlers = std::make_shared<const std::vector<EndpointHandler>>(std::move(handlers));
  // An empty list, not null; invoke_callback_list returns success for either.
  config.identity_callbacks = std::make_shared<const std::vector<IdentityCallback>>();
  return config;
}

}  // namespace vrelmox
