// Routes on a network of Routers: a hub with a side to each of two leaves spreads its own and
// forwarded packets by the source's selection mode, a route set to false stops a flow, removing
// a side takes its routes and cursor with it, and a slow side holds time sync packets back.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "config/registry.hpp"
#include "router/router.hpp"
#include "support/node_access.hpp"
#include "support/result_printers.hpp"
#include "support/router_support.hpp"
#include "support/test_network.hpp"

namespace vrelmox {
namespace {

using testing::HandlerLog;
using testing::inspect;
using testing::TestNetwork;

constexpr std::uint32_t kEndpoint = 96;
constexpr std::uint32_t kType = 570;
using Numbers = std::vector<std::uint32_t>;

void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.endpoint_exists(kEndpoint)) return;
  ASSERT_TRUE(registry.register_endpoint(kEndpoint, "ROUTES_TEST_ENDPOINT", "", false));
  const std::uint32_t endpoints[] = {kEndpoint};
  ASSERT_TRUE(registry.register_data_type(kType, "ROUTES_TEST_TYPE", "",
                                          WireShape::make_static(ElementKind::UInt32, 1), endpoints,
                                          ReliableMode::None, 60, E2eEncryptionPolicy::PreferOff));
}

Numbers numbers(const HandlerLog& log) {
  Numbers out;
  for (const Packet& packet : log.packets) out.push_back(packet.data_as_u32().value().at(0));
  return out;
}

// A hub (node 0) with side 0 to leaf a and side 1 to leaf b; optionally a sender s behind hub
// side 2. The leaves record what their handler receives. Every node knows the topology, so the
// packets are tracked end to end and addressed to both leaves: the source's mode chooses among
// them without balancing.
struct Star {
  explicit Star(bool with_sender) {
    register_schema();
    hub = net.add_node("hub");
    a = net.add_node("a", {testing::recording_packet_handler(kEndpoint, a_log)});
    b = net.add_node("b", {testing::recording_packet_handler(kEndpoint, b_log)});
    to_a = net.connect(hub, a);
    to_b = net.connect(hub, b);
    if (with_sender) {
      s = net.add_node("s");
      from_s = net.connect(s, hub);
    }
    net.learn_topology();
  }
  Router& node(std::size_t index) { return net.node(index); }
  Router& router() { return net.node(hub); }
  // Numbers 0..count-1 logged by `sender`, then the network run until quiet.
  void send(std::size_t sender, std::uint32_t count) {
    for (std::uint32_t n = 0; n < count; ++n) {
      ASSERT_EQ(node(sender).log_now_u32(kType, &n, 1), Status{});
    }
    ASSERT_TRUE(net.run_until_quiet());
    EXPECT_TRUE(net.errors.empty());
  }

  TestNetwork net;
  std::shared_ptr<HandlerLog> a_log = std::make_shared<HandlerLog>();
  std::shared_ptr<HandlerLog> b_log = std::make_shared<HandlerLog>();
  std::size_t hub = 0, a = 0, b = 0, s = 0;
  std::size_t to_a = 0, to_b = 0, from_s = 0;
};

struct ShareCase {
  const char* what;
  std::function<void(Router&, SourceSide)> setup;  // routes of the given source on the hub
  Numbers to_a, to_b;
};

const Numbers kAll = {0, 1, 2, 3, 4, 5};
const Numbers kNone = {};

std::vector<ShareCase> share_cases() {
  const auto ok = [](const Status& status) { ASSERT_EQ(status, Status{}); };
  return {
      {"no mode: every side", [](Router&, SourceSide) {}, kAll, kAll},
      {"fanout: every side",
       [ok](Router& r, SourceSide src) { ok(r.set_source_route_mode(src, 0)); }, kAll, kAll},
      {"weighted 2/1",
       [ok](Router& r, SourceSide src) {
         ok(r.set_source_route_mode(src, 1));
         ok(r.set_route_weight(src, 0, 2));
       },
       {0, 1, 3, 4},
       {2, 5}},
      {"weighted, no weights: in turn",
       [ok](Router& r, SourceSide src) { ok(r.set_source_route_mode(src, 1)); },
       {0, 2, 4},
       {1, 3, 5}},
      {"failover: lowest side",
       [ok](Router& r, SourceSide src) { ok(r.set_source_route_mode(src, 2)); }, kAll, kNone},
      {"failover: lower priority",
       [ok](Router& r, SourceSide src) {
         ok(r.set_source_route_mode(src, 2));
         ok(r.set_route_priority(src, 0, 5));
       },
       kNone, kAll},
      {"a route set to false stops the flow",
       [ok](Router& r, SourceSide src) { ok(r.set_route(src, 0, false)); }, kNone, kAll},
      {"a route cleared again lets it pass",
       [ok](Router& r, SourceSide src) {
         ok(r.set_route(src, 0, false));
         ok(r.clear_route(src, 0));
       },
       kAll, kAll},
      {"a typed route makes an allow-list",
       [ok](Router& r, SourceSide src) { ok(r.set_typed_route(src, kType, 1, true)); }, kNone,
       kAll},
      {"a mode cleared again floods",
       [ok](Router& r, SourceSide src) {
         ok(r.set_source_route_mode(src, 2));
         ok(r.clear_source_route_mode(src));
       },
       kAll, kAll},
  };
}

TEST(RoutingNetworkTest, OwnPacketsFollowTheAbsentSourcesRoutes) {
  for (const ShareCase& c : share_cases()) {
    SCOPED_TRACE(c.what);
    Star star(false);
    c.setup(star.router(), std::nullopt);
    star.send(star.hub, 6);
    EXPECT_EQ(numbers(*star.a_log), c.to_a);
    EXPECT_EQ(numbers(*star.b_log), c.to_b);
    EXPECT_EQ(star.net.link(star.to_a).sent_to_b, c.to_a.size());
    EXPECT_EQ(star.net.link(star.to_b).sent_to_b, c.to_b.size());
  }
}

TEST(RoutingNetworkTest, ForwardedPacketsFollowTheirArrivalSidesRoutes) {
  for (const ShareCase& c : share_cases()) {
    SCOPED_TRACE(c.what);
    Star star(true);
    c.setup(star.router(), 2);
    // Routes of the hub's own packets do not govern forwarded ones.
    ASSERT_EQ(star.router().set_route(std::nullopt, 1, false), Status{});
    star.send(star.s, 6);
    EXPECT_EQ(numbers(*star.a_log), c.to_a);
    EXPECT_EQ(numbers(*star.b_log), c.to_b);
  }
}

TEST(RoutingNetworkTest, RemovingASideRemovesItsRoutesAndCursor) {
  register_schema();
  Star star(true);
  Router& hub = star.router();
  ASSERT_EQ(hub.set_source_route_mode(std::nullopt, 1), Status{});
  ASSERT_EQ(hub.set_route_weight(std::nullopt, 2, 0), Status{});  // side 2 never chosen
  ASSERT_EQ(hub.set_source_route_mode(2, 1), Status{});
  ASSERT_EQ(hub.set_route_weight(2, 0, 3), Status{});
  ASSERT_EQ(hub.set_route_priority(1, 2, 4), Status{});
  ASSERT_EQ(hub.set_typed_route(0, kType, 2, true), Status{});
  star.send(star.s, 2);  // forwarded from side 2: its cursor exists now
  star.send(star.hub, 2);
  ASSERT_TRUE(inspect(hub).state()->routes.selection_cursors.contains(SourceSide(2)));

  // Less than reliable_retransmit_ms: the packets Weighted mode sent to one leaf only are not
  // yet sent again to the other end to end.
  star.net.time().advance(150);
  ASSERT_EQ(star.net.cut(star.from_s), Status{});  // removes hub side 2
  {
    auto state = inspect(hub).state();
    const RouteTable& routes = state->routes;
    EXPECT_TRUE(routes.route_overrides.empty());
    // Only the typed routes that keep the hub's own announcements off its links remain.
    for (const auto& [key, allowed] : routes.typed_route_overrides) {
      EXPECT_EQ(key, std::tuple(SourceSide(), kTypeDiscoveryAnnounce, std::get<2>(key)));
      EXPECT_NE(std::get<2>(key), 2u);
    }
    EXPECT_TRUE(routes.route_weights.empty());
    EXPECT_TRUE(routes.route_priorities.empty());
    EXPECT_EQ(routes.route_modes.size(), 1u);  // the absent source's stays
    EXPECT_FALSE(routes.route_modes.contains(SourceSide(2)));
    EXPECT_FALSE(routes.selection_cursors.contains(SourceSide(2)));
    EXPECT_TRUE(routes.selection_cursors.contains(std::nullopt));
    EXPECT_FALSE(routes.link_probes.contains(2));
    EXPECT_EQ(state->discovery.next_announce_ms, star.net.time().now_ms.load());
    EXPECT_EQ(state->discovery.current_announce_interval_ms, 250u);
  }

  // A new side takes slot 2 with no earlier routing: the weight 0 is gone, so the hub's own
  // packets go round all three sides.
  auto c_log = std::make_shared<HandlerLog>();
  const std::size_t c =
      star.net.add_node("c", {testing::recording_packet_handler(kEndpoint, c_log)});
  star.net.connect(star.hub, c);
  star.net.learn_topology();
  star.a_log->packets.clear();
  star.b_log->packets.clear();
  star.send(star.hub, 9);
  EXPECT_EQ(star.a_log->packets.size() + star.b_log->packets.size() + c_log->packets.size(), 9u);
  EXPECT_EQ(c_log->packets.size(), 3u);
}

TEST(RoutingNetworkTest, SettersRefuseMissingSidesAndResetTheAnnounceSchedule) {
  Star star(false);
  Router& hub = star.router();
  star.net.time().set(8000);
  ASSERT_EQ(hub.set_route_priority(std::nullopt, 1, 3), Status{});
  {
    auto state = inspect(hub).state();
    EXPECT_EQ(state->discovery.next_announce_ms, 8000u);
    state->discovery.current_announce_interval_ms = 5000;
  }
  star.net.time().set(9000);
  EXPECT_EQ(hub.set_route(std::nullopt, 2, true), fail(CoreError::bad_arg()));
  EXPECT_EQ(hub.set_source_route_mode(5, 1), fail(CoreError::bad_arg()));
  EXPECT_EQ(hub.clear_typed_route(0, kType, 7), fail(CoreError::bad_arg()));
  EXPECT_EQ(inspect(hub).state()->discovery.current_announce_interval_ms, 5000u);
  EXPECT_EQ(hub.clear_route_weight(std::nullopt, 1), Status{});  // never set: still a reset
  EXPECT_EQ(inspect(hub).state()->discovery.next_announce_ms, 9000u);
  EXPECT_EQ(inspect(hub).state()->discovery.current_announce_interval_ms, 250u);
}

// The host reports a slow transfer on side 0: from then on the hub's time sync packets leave
// there at most once per 30000 ms, while side 1 and other types pass freely. (No side reaches
// a time source, so the hub's routes to both sides let its announces out.)
TEST(RoutingNetworkTest, SlowSideHoldsTimeSyncPacketsBack) {
  Star star(false);
  Router& hub = star.router();
  ASSERT_EQ(hub.set_route(std::nullopt, 0, true), Status{});
  ASSERT_EQ(hub.set_route(std::nullopt, 1, true), Status{});
  const std::uint64_t now = star.net.time().now_ms.load();
  EXPECT_FALSE(hub.note_side_link_probe_sample(5, 100, now - 1000, now));  // no such side
  ASSERT_TRUE(hub.note_side_link_probe_sample(0, 100, now - 1000, now));   // 100 bytes/s: slow
  const auto send_timesync = [&] {
    const Packet packet = testing::make_test_packet(kTypeTimeSyncAnnounce, std::nullopt, "hub");
    ASSERT_EQ(hub.transmit_message(packet), Status{});
  };
  const auto sent = [&](std::size_t link) { return star.net.link(link).sent_to_b; };
  send_timesync();
  EXPECT_EQ(sent(star.to_a), 1u);
  star.net.time().advance(29999);
  send_timesync();
  EXPECT_EQ(sent(star.to_a), 1u);
  EXPECT_EQ(sent(star.to_b), 2u);
  star.send(star.hub, 1);  // other types pass
  EXPECT_EQ(sent(star.to_a), 2u);
  star.net.time().advance(1);
  send_timesync();
  EXPECT_EQ(sent(star.to_a), 3u);
}

}  // namespace
}  // namespace vrelmox
