// Node tables of either kind with no node around them, for tests of the mechanisms: sides added
// straight into the side table and announcers recorded straight into the topology table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "discovery/topology_table.hpp"
#include "node/node_state.hpp"

namespace vrelmox::testing {

template <class Kind>
struct BareTables {
  // A packed side (or one that takes packets) with plain framing; its id.
  std::uint64_t add_side(bool packet_side = false) {
    NodeSide side;
    side.tx = share_side_tx(packet_side ? SideTx(SideTxPacket{}) : SideTx(SideTxPacked{}));
    side.transport = std::make_shared<const SideTransportConfig>(SideTransportConfig::plain());
    side.side_name = make_shared_string("side");
    return add_node_side(state, std::move(side), 0);
  }
  // The node `name` announced itself on `side` at `at_ms`, describing `boards` (its own among
  // them).
  void announce(std::uint64_t side, const std::string& name, std::vector<TopologyBoard> boards,
                std::uint64_t at_ms) {
    record_announcer(state.tables.topology, side, name, at_ms, [&](TopologyAnnouncer& announcer) {
      return replace_routers(announcer, std::move(boards));
    });
  }

  NodeState<Kind> state{MemoryConfig{}};
};

}  // namespace vrelmox::testing
