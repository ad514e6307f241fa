#include "c_api/packet_view.hpp"

#include <span>
#include <string_view>
#include <vector>

#include "c_api/args.hpp"
#include "config/registry.hpp"

namespace vrelmox::capi {

std::optional<Packet> packet_from_c_view(const PacketView& view) {
  const SchemaRegistry& registry = SchemaRegistry::global();
  if (!registry.data_type_exists(view.ty)) return std::nullopt;
  if ((view.endpoints == nullptr && view.num_endpoints != 0) ||
      (view.payload == nullptr && view.payload_len != 0)) {
    return std::nullopt;
  }
  std::span<const std::uint32_t> endpoints;
  if (view.num_endpoints != 0) endpoints = std::span(view.endpoints, view.num_endpoints);
  for (std::uint32_t id : endpoints) {
    if (!registry.endpoint_exists(id)) return std::nullopt;
  }
  std::string_view sender;
  if (view.sender != nullptr && view.sender_len != 0) {
    auto text = utf8_arg(view.sender, view.sender_len);
    if (!text) return std::nullopt;
    sender = *text;
  }
  if (view.data_size != view.payload_len) return std::nullopt;
  std::span<const std::uint8_t> payload;
  if (view.payload_len != 0) payload = std::span(view.payload, view.payload_len);
  auto packet =
      Packet::create(view.ty, endpoints, sender, view.timestamp_ms, next_packet_id(), payload);
  if (!packet) return std::nullopt;
  return std::move(*packet);
}

}  // namespace vrelmox::capi
