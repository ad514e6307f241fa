#include "queue/queue_priority.hpp"

#include <algorithm>
#include <array>

#include "config/registry.hpp"
#include "queue/packet_paths.hpp"

namespace vrelmox {
namespace {

// Queue priorities of the built-in types 1 to 17, by type id - 1.
constexpr std::array<std::uint8_t, 17> kBuiltinPriorities = {
    255, 255, 255,                 // reliable ack, packet request, partial ack
    254, 254, 254,                 // time sync announce, request, response
    255, 255, 255, 255, 255, 255,  // discovery announce .. schema request
    254, 254,                      // managed variable request, value
    255, 255, 255,                 // leave, link capabilities, address
};

// Host traffic never outranks control traffic.
constexpr std::uint8_t kMaxSchemaPriority = 253;
constexpr unsigned kResendPriorityBoost = 16;

}  // namespace

std::optional<std::uint8_t> builtin_queue_priority(std::uint32_t type) {
  if (type >= 1 && type <= kBuiltinPriorities.size()) return kBuiltinPriorities[type - 1];
  return std::nullopt;
}

std::uint8_t schema_queue_priority(std::uint32_t type) {
  if (auto builtin = builtin_queue_priority(type)) return *builtin;
  // A host type: its schema priority, capped.
  const std::uint8_t priority = SchemaRegistry::global().with_data_type_info(
      type, [](const DataTypeInfo& info) { return info.priority; });
  return std::min(priority, kMaxSchemaPriority);
}

std::uint8_t schema_queue_priority(std::uint32_t type, std::uint8_t schema_priority) {
  if (auto builtin = builtin_queue_priority(type)) return *builtin;
  return std::min(schema_priority, kMaxSchemaPriority);
}

Result<std::uint8_t> packet_queue_priority(const PacketForm& packet) {
  auto type = packet_header_view(packet);
  if (!type) return fail(type.error());
  return schema_queue_priority(*type);
}

std::uint8_t resend_queue_priority(std::uint32_t type) {
  if (builtin_queue_priority(type).has_value()) return 255;
  const unsigned boosted = unsigned{schema_queue_priority(type)} + kResendPriorityBoost;
  return static_cast<std::uint8_t>(std::min(boosted, 255u));
}

}  // namespace vrelmox
