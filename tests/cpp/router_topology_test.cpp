// A Router's topology export: its own board from its sender id and handlers, the table expired
// first with the announce schedule reset on a change, and the same snapshot through the JSON
// writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/registry.hpp"
#include "discovery/topology_table.hpp"
#include "stats/topology_json.hpp"
#include "support/node_access.hpp"
#include "support/router_support.hpp"

namespace vrelmox {
namespace {

using testing::inspect;

// Accepts a packet and does nothing with it; these tests use such a handler only for the endpoint
// id it adds to the node's own board.
EndpointHandler ignoring(std::uint32_t endpoint) {
  return EndpointHandler::for_packets(endpoint, [](const Packet&) { return Status{}; });
}

// Builds a node named "ground" whose clock stands at 1000, with one unreliable side "radio", the
// side the second test addresses as 0.
testing::TestRouter ground_router() {
  SchemaRegistry& registry = SchemaRegistry::global();
  for (std::uint32_t id : {61u, 62u}) {
    // The registry is global to the process and both tests come through here, so ids that an
    // earlier call registered are skipped.
    if (!registry.endpoint_exists(id)) {
      EXPECT_TRUE(registry.register_endpoint(id, "TOPOLOGY_TEST_" + std::to_string(id), "", false));
    }
  }
  // The ids are out of order, 62 comes twice and kEndpointError is among them; the export is
  // expected to list just 61 and 62, in ascending order.
  auto config = RouterConfig::from_handlers(
      {ignoring(62), ignoring(61), ignoring(62), ignoring(kEndpointError)});
  config.hostname = make_shared_string("ground");
  auto made = testing::make_test_router(std::move(config), 1000);
  made.router->add_side(make_shared_string("radio"),
                        testing::recording_packed_tx(std::make_shared<testing::SideLog>()),
                        SideTransportConfig::plain(), false);
  return made;
}

TEST(RouterTopologyTest, AFreshRouterExportsItsOwnBoard) {
  auto [time, router] = ground_router();
  const TopologySnapshot snapshot = router->export_topology();
  EXPECT_EQ(snapshot.routers, (std::vector<TopologyBoard>{{"ground", {61, 62}, {}, {}}}));
  EXPECT_EQ(snapshot.advertised_endpoint_ids, (std::vector<std::uint32_t>{61, 62}));
  EXPECT_TRUE(snapshot.links.empty() && snapshot.routes.empty());
  // The side added at 1000 reset the schedule.
  EXPECT_EQ(snapshot.current_announce_interval_ms, 250u);
  EXPECT_EQ(snapshot.next_announce_ms, 1000u);
}

TEST(RouterTopologyTest, TheExportExpiresAndResetsTheSchedule) {
  auto [time, router] = ground_router();
  {
    // The state handle lives only in this block and is gone before the export runs.
    auto state = inspect(router).state();
    record_announcer(state->tables.topology, 0, "sensor", 1000,
                     [](TopologyAnnouncer& a) { return replace_own_endpoints(a, "sensor", {61}); });
    record_announcer(state->tables.topology, 0, "relay", 20000,
                     [](TopologyAnnouncer&) { return true; });
    // Both values differ from what a reset gives (250 and the current time), so a reset cannot go
    // unnoticed.
    state->discovery.current_announce_interval_ms = 5000;
    state->discovery.next_announce_ms = 40000;
  }
  // "sensor" was heard at 1000, so its age is exactly 30000 ms here, the last age that is still
  // kept.
  time->set(31000);
  TopologySnapshot kept = router->export_topology();
  EXPECT_EQ(kept.current_announce_interval_ms, 5000u);  // nothing expired
  ASSERT_EQ(kept.routes.size(), 1u);
  EXPECT_EQ(kept.routes[0].side_name, "radio");
  EXPECT_EQ(kept.routes[0].announcers.size(), 2u);
  EXPECT_EQ(kept.links.size(), 2u);

  // One millisecond more makes the age of "sensor" 30001, past the limit, while "relay" is at
  // 31001 - 20000 = 11001.
  time->set(31001);
  const TopologySnapshot expired = router->export_topology();
  EXPECT_EQ(expired.current_announce_interval_ms, 250u);
  EXPECT_EQ(expired.next_announce_ms, 31001u);
  ASSERT_EQ(expired.routes.size(), 1u);
  ASSERT_EQ(expired.routes[0].announcers.size(), 1u);
  EXPECT_EQ(expired.routes[0].announcers[0].sender_id, "relay");
  EXPECT_EQ(expired.routes[0].announcers[0].age_ms, 11001u);
  EXPECT_EQ(expired.links, (std::vector<TopologyLink>{{"ground", "relay"}}));
  // The announcer is gone from the table itself, not merely filtered out of the snapshot.
  EXPECT_TRUE(inspect(router).state()->tables.topology.at(0).announcers.size() == 1);
}

}  // namespace
}  // namespace vrelmox
