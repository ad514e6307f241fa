/*
 * Registers a small schema in the process-wide registry for network tests, and asks a router's own
 * end-to-end destination search whether a named node is among its results. The search runs on the
 * state and clock the router has at that moment, so the answer can change between calls.
 */
#include "support/sink_schema.hpp"

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "config/registry.hpp"
#include "link/e2e_pending.hpp"
#include "router/router.hpp"
#include "support/node_access.hpp"
#include "wire_format/node_key.hpp"

namespace vrelmox::testing {

void register_reliable_sink(const std::string& prefix, std::uint32_t sink, std::uint32_t type) {
  SchemaRegistry& registry = SchemaRegistry::global();
  // The endpoint alone decides: a second call with the same sink but another type returns here and
  // registers no type.
  if (registry.endpoint_exists(sink)) return;
  ASSERT_TRUE(registry.register_endpoint(sink, prefix + "_SINK", "", false));
  const std::uint32_t endpoints[] = {sink};
  ASSERT_TRUE(registry.register_data_type(
      type, prefix + "_RELIABLE", "", WireShape::make_dynamic(ElementKind::UInt8), endpoints,
      ReliableMode::Ordered, 30, E2eEncryptionPolicy::PreferOff));
}

bool shows_destination(Router& origin, const std::string& name, std::uint32_t sink,
                       std::uint32_t type, bool served_here) {
  std::vector<std::uint32_t> served;
  if (served_here) served.push_back(sink);
  const E2eQuery query = make_e2e_query(type, std::span(&sink, 1), {}, served,
                                        sender_hash(*origin.sender_id()));
  const std::uint64_t now = origin.clock().now_ms();
  auto state = inspect(origin).state();
  return e2e_destinations(*state, query, now).contains(sender_hash(name));
}

}  // namespace vrelmox::testing
