#include "support/sink_schema.hpp"

#include <gtest/gtest.h>

#include "config/registry.hpp"

namespace vrelmox::testing {

void register_reliable_sink(const std::string& prefix, std::uint32_t sink, std::uint32_t type) {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.endpoint_exists(sink)) return;
  ASSERT_TRUE(registry.register_endpoint(sink, prefix + "_SINK", "", false));
  const std::uint32_t endpoints[] = {sink};
  ASSERT_TRUE(registry.register_data_type(
      type, prefix + "_RELIABLE", "", WireShape::make_dynamic(ElementKind::UInt8), endpoints,
      ReliableMode::Ordered, 30, E2eEncryptionPolicy::PreferOff));
}

}  // namespace vrelmox::testing
