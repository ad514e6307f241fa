// What a node of a test network knows by name, and names of a chosen length, for the tests of
// network sizes and views.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "support/test_network.hpp"

namespace vrelmox::testing {

// The names a node knows (its own among them), Router or Relay.
inline std::set<std::string> names_known_by(TestNetwork& net, std::size_t node) {
  const TopologySnapshot topology =
      net.is_relay(node) ? net.relay(node).export_topology() : net.node(node).export_topology();
  std::set<std::string> names;
  for (const TopologyBoard& board : topology.routers) names.insert(board.sender_id);
  return names;
}

// `base` made `length` characters long (padded in front; a longer base stays as it is).
inline std::string name_of_length(const std::string& base, std::size_t length) {
  return base.size() >= length ? base : std::string(length - base.size(), 'x') + base;
}

}  // namespace vrelmox::testing
