// Network variables on one Router: which types may be one, reading with a staleness bound (and
// the requests it sends), publishing, the cache updates of received and sent packets with their
// update callbacks, seeding and forgetting.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "discovery/payloads.hpp"
#include "support/node_access.hpp"
#include "support/router_support.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::inspect;
using testing::SideLog;

// 731 is 0x02DB, so the type id needs two bytes; TheRequestPacket relies on this to check the byte
// order of a request's payload.
constexpr std::uint32_t kVariable = 731;

// A Router named "self" with one recording side (discovery kept off it) and a registered
// variable type.
struct Rig {
  // The clock starts at 10000 ms, the base for the ages and timestamps the tests expect. `log` has
  // a default initializer, so it already exists when the body hands it to the recording side.
  Rig() {
    testing::register_test_type(kVariable, 5);
    RouterConfig config = RouterConfig::from_handlers({});
    config.hostname = make_shared_string("self");
    auto made = testing::make_test_router(std::move(config), 10000);
    time = made.time;
    router = made.router;
    side = testing::keep_announcements_off(
        *router, router->add_side(make_shared_string("radio"), testing::recording_packed_tx(log),
                                  SideTransportConfig::plain(), false));
  }

  // Empties the log as it reads, so each call returns only the packets sent since the previous
  // call.
  std::vector<Packet> sent() {
    std::vector<Packet> packets;
    for (const auto& frame : log->frames) packets.push_back(unpack_packet(frame).value());
    log->frames.clear();
    return packets;
  }
  // The types asked for by the requests sent since the last look.
  std::vector<std::uint32_t> requests() {
    std::vector<std::uint32_t> types;
    // Going through sent() empties the log here too: packets of other types are skipped, and a
    // later sent() will not show them.
    for (const Packet& packet : sent()) {
      if (packet.data_type() == kTypeManagedVariableRequest) {
        types.push_back(decode_managed_variable_request(packet).value());
      }
    }
    return types;
  }
  // Tests that call this without enabling the type rely on the registration alone to make it a
  // network variable. The callback holds `this`, so the Rig must stay where it is while the router
  // can still call it.
  void watch(Status answer = {}) {
    ASSERT_TRUE(router->on_network_variable_update(
        kVariable, std::make_shared<const std::function<Status(const Packet&)>>(
                       [this, answer](const Packet& packet) {
                         // Recorded before answering, so an update counts even when `answer` is a
                         // failure.
                         updates.push_back(packet);
                         return answer;
                       })));
  }
  // Each call draws a new packet id, so two calls with equal arguments give different packets. To
  // deliver a true repeat, a test has to keep one Packet and pass it twice.
  Packet value(std::uint8_t byte, std::string sender = "peer", std::uint64_t timestamp = 500) {
    const std::uint32_t endpoint = testing::kTestEndpoint;
    const std::vector<std::uint8_t> payload = {byte};
    return Packet::create(kVariable, std::span(&endpoint, 1), sender, timestamp, next_packet_id(),
                          payload)
        .value();
  }

  // The router's clock, moved by the tests through advance(), which makes exact age limits
  // testable.
  std::shared_ptr<testing::FakeTime> time;
  std::shared_ptr<Router> router;
  std::shared_ptr<SideLog> log = std::make_shared<SideLog>();
  std::uint64_t side = 0;
  std::vector<Packet> updates;
};

TEST(RouterNetworkVariableTest, BuiltInTypesAreRefusedAndTypeZeroIsAccepted) {
  Rig rig;
  Router& router = *rig.router;
  // set_network_variable and seed_network_variable take the type from the packet, so refusing them
  // needs a real packet of a built-in type.
  const Packet p2p = Packet::create(kTypeP2pMessage, std::vector<std::uint32_t>{kEndpointDiscovery},
                                    "self", 1, 1, std::vector<std::uint8_t>{})
                         .value();
  EXPECT_EQ(router.enable_network_variable(18, true, true).error(), CoreError::invalid_type());
  EXPECT_EQ(router.get_network_variable(18, std::nullopt).error(), CoreError::invalid_type());
  EXPECT_EQ(router.set_network_variable(p2p).error(), CoreError::invalid_type());
  EXPECT_EQ(router.request_managed_variable(1).error(), CoreError::invalid_type());
  EXPECT_EQ(router.seed_network_variable(p2p).error(), CoreError::invalid_type());
  EXPECT_EQ(router.on_network_variable_update(5, nullptr).error(), CoreError::invalid_type());
  EXPECT_TRUE(rig.sent().empty());
  // Checked before type 0 is enabled below: a refused call must leave no entry behind.
  EXPECT_TRUE(inspect(router).state()->network_variables.enabled.empty());
  EXPECT_TRUE(router.enable_network_variable(0, true, true));
  EXPECT_TRUE(inspect(router).is_network_variable_type(0));
}

TEST(RouterNetworkVariableTest, ReadingAsksTheNetworkWhileNothingFreshIsCached) {
  Rig rig;
  Router& router = *rig.router;
  // Nothing cached: one request per read, until an answer arrives.
  EXPECT_EQ(router.get_network_variable(kVariable, std::nullopt).value(), std::nullopt);
  // An empty optional inside a successful result means that nothing is cached yet; it is not an
  // error.
  EXPECT_EQ(router.get_network_variable(kVariable, 1000).value(), std::nullopt);
  EXPECT_EQ(rig.requests(), (std::vector<std::uint32_t>{kVariable, kVariable}));
  // No enable call was made: reading alone turned the type into a network variable.
  EXPECT_TRUE(inspect(router).is_network_variable_type(kVariable));

  const Packet answer = rig.value(1);
  ASSERT_TRUE(router.receive_packet_from_side(rig.side, answer));
  // Aged exactly the bound: fresh enough. One millisecond more: asked again, old value returned.
  rig.time->advance(1000);
  // Age runs from arrival, not from the packet's timestamp. The answer arrived at 10000 and the
  // clock shows 11000, so its age is 1000; counted from its timestamp of 500 it would be 10500 and
  // a request would go out.
  EXPECT_EQ(router.get_network_variable(kVariable, 1000).value(), answer);
  EXPECT_TRUE(rig.requests().empty());
  rig.time->advance(1);
  EXPECT_EQ(router.get_network_variable(kVariable, 1000).value(), answer);
  EXPECT_EQ(rig.requests(), (std::vector<std::uint32_t>{kVariable}));
  // Without a bound a cached value is never too old.
  rig.time->advance(1000000);
  EXPECT_EQ(router.get_network_variable(kVariable, std::nullopt).value(), answer);
  EXPECT_TRUE(rig.requests().empty());
}

TEST(RouterNetworkVariableTest, TheRequestPacket) {
  Rig rig;
  ASSERT_TRUE(rig.router->request_managed_variable(kVariable));
  const std::vector<Packet> sent = rig.sent();
  ASSERT_EQ(sent.size(), 1u);
  const Packet& request = sent[0];
  EXPECT_EQ(request.data_type(), kTypeManagedVariableRequest);
  EXPECT_EQ(std::vector<std::uint32_t>(request.endpoints().begin(), request.endpoints().end()),
            std::vector<std::uint32_t>{kEndpointDiscovery});
  EXPECT_EQ(request.sender_view(), "self");
  EXPECT_EQ(request.timestamp(), 10000u);
  // The type id as four bytes, lowest first: 731 = 2 * 256 + 219 gives {219, 2, 0, 0}.
  EXPECT_EQ(std::vector<std::uint8_t>(request.payload().begin(), request.payload().end()),
            (std::vector<std::uint8_t>{kVariable & 0xFF, kVariable >> 8, 0, 0}));
  // A request does not enable the type.
  EXPECT_FALSE(inspect(rig.router).is_network_variable_type(kVariable));
}

TEST(RouterNetworkVariableTest, PermissionsGovernReadWriteAndRequest) {
  Rig rig;
  Router& router = *rig.router;
  // The first flag permits reading, the second writing. Requests fall under reading, so both calls
  // below are refused and neither sends anything.
  ASSERT_TRUE(router.enable_network_variable(kVariable, false, true));
  EXPECT_EQ(router.get_network_variable(kVariable, std::nullopt).error(),
            CoreError::permission_denied());
  EXPECT_EQ(router.request_managed_variable(kVariable).error(), CoreError::permission_denied());
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_FALSE(router.network_variable_can_read(kVariable));

  // Enabling again replaces the flags instead of adding to them: had the write permission from the
  // first call survived, the publish below would succeed.
  ASSERT_TRUE(router.enable_network_variable(kVariable, true, false));
  EXPECT_EQ(router.set_network_variable(rig.value(1, "self")).error(),
            CoreError::permission_denied());
  EXPECT_FALSE(router.cached_network_variable(kVariable));
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_TRUE(inspect(router).is_network_variable_type(kVariable));
}

TEST(RouterNetworkVariableTest, PublishingCachesAndSendsWithoutTheNodesOwnCallbacks) {
  Rig rig;
  Router& router = *rig.router;
  rig.watch();
  const Packet published = rig.value(1, "self");
  ASSERT_TRUE(router.set_network_variable(published));
  EXPECT_EQ(router.cached_network_variable(kVariable), published);
  EXPECT_TRUE(rig.updates.empty());
  const std::vector<Packet> sent = rig.sent();
  ASSERT_EQ(sent.size(), 1u);
  // The same id and timestamp show that the packet goes out as given and is not built anew.
  EXPECT_EQ(sent[0].packet_id(), published.packet_id());
  EXPECT_EQ(sent[0].timestamp(), published.timestamp());

  // A packet of the type sent by other means is a new value: the callbacks hear of it.
  const std::uint8_t byte = 2;
  ASSERT_TRUE(router.log_now_u8(kVariable, &byte, 1));
  // The publish above left `updates` empty, so this single entry comes from the logged packet.
  ASSERT_EQ(rig.updates.size(), 1u);
  EXPECT_EQ(rig.updates[0].payload()[0], 2);
  EXPECT_EQ(router.cached_network_variable(kVariable)->payload()[0], 2);
}

TEST(RouterNetworkVariableTest, PublishingFromATransmitCallbackQueuesAtTheTopUserPriority) {
  Rig rig;
  Router& router = *rig.router;
  Status published;
  const std::uint64_t nested = router.add_side(
      make_shared_string("nested"), SideTxPacked{[&](std::span<const std::uint8_t>) {
        // Runs while the outer publish is still transmitting. The guard keeps the first failure,
        // since a later success cannot overwrite it.
        if (published) published = router.set_network_variable(rig.value(3, "self"));
        return Status{};
      }},
      SideTransportConfig::plain(), false);
  testing::keep_announcements_off(router, nested);
  // With the recording side gone, the nested side is the only way out.
  ASSERT_TRUE(router.remove_side(rig.side));
  const Packet first = rig.value(1, "self");
  ASSERT_TRUE(router.set_network_variable(first));
  ASSERT_TRUE(published);
  auto state = inspect(router).state();
  // Nothing has processed the queues, so the nested publish is still waiting. This also proves
  // that the callback ran, which `published` alone would not, as it starts out as success.
  ASSERT_EQ(state->tables.tx_queue.length(), 1u);
  EXPECT_EQ(state->tables.tx_queue[0].priority, 254);
}

TEST(RouterNetworkVariableTest, ReceivedValuesUpdateTheCacheOncePerChange) {
  Rig rig;
  Router& router = *rig.router;
  rig.watch();
  const Packet value = rig.value(1);
  ASSERT_TRUE(router.receive_packed_from_side(rig.side, *testing::pack_test_packet(value)));
  ASSERT_EQ(rig.updates.size(), 1u);
  EXPECT_EQ(rig.updates[0], value);
  // The same packet again: no callback, but its age starts again.
  rig.time->advance(5000);
  ASSERT_TRUE(router.receive_packet_from_side(rig.side, value));
  EXPECT_EQ(rig.updates.size(), 1u);
  // Stored again at 10000 + 5000, although the value did not change.
  EXPECT_EQ(inspect(router).state()->network_variables.cache.at(kVariable).stored_ms, 15000u);
  // An older value is dropped, from the same sender or another; a later one is taken.
  ASSERT_TRUE(router.receive(rig.value(2, "peer", 400)));
  EXPECT_EQ(router.cached_network_variable(kVariable)->payload()[0], 1);
  // Timestamps are compared across senders: 400 from "other" loses to the cached 500 from "peer",
  // while 600 below wins.
  ASSERT_TRUE(router.receive(rig.value(3, "other", 400)));
  EXPECT_EQ(router.cached_network_variable(kVariable)->payload()[0], 1);
  ASSERT_TRUE(router.receive(rig.value(4, "other", 600)));
  EXPECT_EQ(router.cached_network_variable(kVariable)->payload()[0], 4);
  // Values 1 and 4 only; the repeat and the two older packets reported nothing.
  EXPECT_EQ(rig.updates.size(), 2u);
}

TEST(RouterNetworkVariableTest, AFailingCallbackFailsTheOperationThatAppliedTheValue) {
  Rig rig;
  Router& router = *rig.router;
  rig.watch(fail(CoreError::io("watcher")));
  EXPECT_EQ(router.receive(rig.value(1)).error(), CoreError::io("watcher"));
  // The value is cached before the callbacks run, and their failure does not take it back.
  EXPECT_EQ(router.cached_network_variable(kVariable)->payload()[0], 1);
  // On the send path the value is cached but the packet not sent.
  const std::uint8_t byte = 2;
  EXPECT_EQ(router.log_now_u8(kVariable, &byte, 1).error(), CoreError::io("watcher"));
  EXPECT_EQ(router.cached_network_variable(kVariable)->payload()[0], 2);
  // The log has not been read since the Rig was made, so this covers the received packet as well
  // as the logged one.
  EXPECT_TRUE(rig.sent().empty());
}

TEST(RouterNetworkVariableTest, SeedingAndForgetting) {
  Rig rig;
  Router& router = *rig.router;
  rig.watch();
  const Packet seeded = rig.value(1, "peer", 500);
  ASSERT_TRUE(router.seed_network_variable(seeded));
  ASSERT_TRUE(router.seed_network_variable(rig.value(2, "peer", 499)));  // older: kept out
  // The second seed, stamped 499, did not replace the one stamped 500.
  EXPECT_EQ(router.cached_network_variable(kVariable), seeded);
  EXPECT_TRUE(rig.updates.empty());
  EXPECT_TRUE(rig.sent().empty());

  // Drops the cached value, the enabled entry and the callbacks together.
  router.disable_network_variable(kVariable);
  EXPECT_FALSE(router.cached_network_variable(kVariable));
  EXPECT_FALSE(inspect(router).is_network_variable_type(kVariable));
  // Its callbacks went with it: a received value is neither cached nor reported.
  ASSERT_TRUE(router.receive(rig.value(3)));
  EXPECT_FALSE(router.cached_network_variable(kVariable));
  // Seeding reports nothing either, so `updates` has stayed empty since watch().
  EXPECT_TRUE(rig.updates.empty());
}

}  // namespace
}  // namespace vrelmox
