// Deliveries on the test network that must never be lost while every call succeeds: a neighbour
// whose announcements are lost in one direction stays reachable while its other frames arrive,
// and a packet whose destination the topology does not know is sent by the rule of a node that
// knows no topology, or refused to the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/registry.hpp"
#include "node/clock.hpp"
#include "router/router.hpp"
#include "support/fake_clock.hpp"
#include "support/node_access.hpp"
#include "support/numbered_packets.hpp"
#include "support/result_printers.hpp"
#include "support/router_support.hpp"
#include "support/test_network.hpp"
#include "support/tuning_scope.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::HandlerLog;
using testing::inspect;
using testing::LinkOptions;
using testing::numbers;
using testing::Tally;
using testing::tally;
using testing::TestNetwork;

constexpr std::uint32_t kEB = 81, kEC = 82;
constexpr std::uint32_t kReliable = 598, kOrdered = 599, kPlain = 600;

void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.endpoint_exists(kEB)) return;
  ASSERT_TRUE(registry.register_endpoint(kEB, "DELIVERY_NET_B", "", false));
  ASSERT_TRUE(registry.register_endpoint(kEC, "DELIVERY_NET_C", "", false));
  const std::uint32_t endpoints[] = {kEB};
  struct Type {
    std::uint32_t id;
    const char* name;
    ReliableMode mode;
  };
  for (const Type& type : {Type{kReliable, "DELIVERY_NET_RELIABLE", ReliableMode::Unordered},
                           Type{kOrdered, "DELIVERY_NET_ORDERED", ReliableMode::Ordered},
                           Type{kPlain, "DELIVERY_NET_PLAIN", ReliableMode::None}}) {
    ASSERT_TRUE(registry.register_data_type(type.id, type.name, "",
                                            WireShape::make_dynamic(ElementKind::UInt8), endpoints,
                                            type.mode, 30, E2eEncryptionPolicy::PreferOff));
  }
}

LinkOptions discovering(LinkOptions options = {}) {
  options.discovery = true;
  return options;
}

// A packet of `type` for `endpoints`, numbered by its payload.
Packet numbered(std::uint32_t type, std::vector<std::uint32_t> endpoints, std::uint16_t number,
                const std::string& sender) {
  return testing::numbered_packet(type, endpoints, number, sender);
}

std::vector<std::uint16_t> one_to(std::uint16_t n) {
  std::vector<std::uint16_t> out;
  for (std::uint16_t i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

bool is_discovery_frame(const testing::LinkFrame& frame) {
  auto header = peek_header(frame.bytes);
  return header && is_discovery_type(header->data_type);
}

bool knows_announcer(Router& router, std::uint64_t side, const std::string& name) {
  auto state = inspect(router).state();
  const auto entry = state->tables.topology.find(side);
  return entry != state->tables.topology.end() && entry->second.announcers.contains(name);
}

// A hub with a side to B (serving kEB) and one to C (serving kEC), discovery on both links.
struct Hub {
  Hub() {
    register_schema();
    hub = net.add_node("hub");
    b = net.add_node("b", {testing::recording_packet_handler(kEB, b_log)});
    c = net.add_node("c", {testing::recording_packet_handler(kEC, c_log)});
    to_b = net.connect(hub, b, discovering());
    to_c = net.connect(hub, c, discovering());
    net.run_for(2000);
  }
  std::uint64_t hub_side_to_b() { return net.link(to_b).a.side; }

  TestNetwork net;
  std::shared_ptr<HandlerLog> b_log = std::make_shared<HandlerLog>();
  std::shared_ptr<HandlerLog> c_log = std::make_shared<HandlerLog>();
  std::size_t hub = 0, b = 0, c = 0, to_b = 0, to_c = 0;
};

TEST(NeighbourLivenessTest, ANeighbourWhoseAnnouncementsAreLostStaysWhileItsFramesArrive) {
  Hub net;
  ASSERT_TRUE(knows_announcer(net.net.node(net.hub), net.hub_side_to_b(), "b"));
  // From now on every discovery frame B sends to the hub is lost; its acknowledgements are not.
  net.net.lose = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
    return link == net.to_b && !towards_b && is_discovery_frame(frame);
  };
  // A minute of one reliable packet every 100 ms, twice as long as the topology keeps a node
  // that is not heard.
  constexpr std::uint16_t kCount = 600;
  for (std::uint16_t i = 1; i <= kCount; ++i) {
    ASSERT_TRUE(net.net.node(net.hub).transmit_message(numbered(kReliable, {kEB}, i, "hub")));
    net.net.run_for(100);
  }
  net.net.run_for(3000);
  EXPECT_TRUE(knows_announcer(net.net.node(net.hub), net.hub_side_to_b(), "b"));
  EXPECT_EQ(numbers(*net.b_log), one_to(kCount));
  EXPECT_EQ(inspect(net.net.node(net.hub)).state()->counters.end_to_end_given_up, 0u);
  EXPECT_TRUE(net.net.errors.empty());
}

// ---- packets whose receivers the topology does not know -----------------------------------------

// A Router that learned its neighbours but not the receivers of a packet: with one side that may
// carry it, the packet goes there, as it would before discovery learned anything; with two, the
// host's send is refused; a forwarded packet with one side left goes on.
TEST(UnknownDestinationTest, SentByTheSingleSideRuleOrRefused) {
  register_schema();
  const std::uint32_t unknown = kEC;  // no neighbour serves it
  {
    auto log = std::make_shared<testing::SideLog>();
    auto router = testing::make_test_router(RouterConfig::from_handlers({}), 1000).router;
    router->add_side(make_shared_string("only"), testing::recording_packed_tx(log),
                     SideTransportConfig::plain(), false);
    testing::keep_announcements_off(*router, 0);
    testing::learn_neighbour(*router, 0, "b", {kEB});
    ASSERT_TRUE(router->transmit_message(numbered(kReliable, {unknown}, 1, "x")));
    ASSERT_EQ(log->frames.size(), 1u);
    EXPECT_EQ(unpack_packet(log->frames[0]).value().endpoints()[0], unknown);
  }
  auto log = std::make_shared<testing::SideLog>();
  auto router = testing::make_test_router(RouterConfig::from_handlers({}), 1000).router;
  for (const char* name : {"s0", "s1"}) {
    router->add_side(make_shared_string(name), testing::recording_packed_tx(log),
                     SideTransportConfig::plain(), false);
  }
  testing::keep_announcements_off(*router, 0);
  testing::keep_announcements_off(*router, 1);
  testing::learn_neighbour(*router, 0, "b", {kEB});
  for (std::uint32_t type : {kReliable, kPlain}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(router->transmit_message(numbered(type, {unknown}, 2, "x")).error(),
              CoreError::handler("router: no route for packet"));
    EXPECT_TRUE(log->frames.empty());
  }
  // Packets that did find their side are not affected.
  ASSERT_TRUE(router->transmit_message(numbered(kPlain, {kEB}, 3, "x")));
  EXPECT_EQ(log->frames.size(), 1u);
  // Received on side 1 and forwarded: side 0 is the one side left, and it goes there.
  ASSERT_TRUE(router->receive_packet_from_side(1, numbered(kPlain, {unknown}, 4, "far")));
  ASSERT_EQ(log->frames.size(), 2u);
  EXPECT_EQ(unpack_packet(log->frames[1]).value().endpoints()[0], unknown);
}

// A neighbour that falls silent altogether is still forgotten.
TEST(NeighbourLivenessTest, ASilentNeighbourIsStillForgotten) {
  Hub net;
  net.net.lose = [&](std::size_t link, bool towards_b, const testing::LinkFrame&) {
    return link == net.to_b && !towards_b;
  };
  net.net.run_for(35000, 500);
  EXPECT_FALSE(knows_announcer(net.net.node(net.hub), net.hub_side_to_b(), "b"));
}

// ---- end-to-end deliveries given up ------------------------------------------------------------

// A sender faster than the pending table's bound per retransmit period: every delivery pushed out
// unanswered is counted as given up, so every packet that did not arrive is accounted for.
TEST(E2eGiveUpTest, DeliveriesPushedOutOfThePendingTableAreCountedAsGivenUp) {
  register_schema();
  for (bool relay : {false, true}) {
    SCOPED_TRACE(relay ? "A-Relay-C" : "A-B-C");
    TestNetwork net(7);
    auto c_log = std::make_shared<HandlerLog>();
    const std::size_t a = net.add_node("fast-a");
    const std::size_t b = relay ? net.add_relay("fast-relay") : net.add_node("fast-b");
    const std::size_t c = net.add_node("fast-c", {testing::recording_packet_handler(kEB, c_log)});
    LinkOptions lossy;
    lossy.faults.drop = 0.05;
    net.connect(a, b, lossy);
    net.connect(b, c, lossy);
    net.learn_topology();
    constexpr std::uint16_t kCount = 2000;
    for (std::uint16_t i = 1; i <= kCount; ++i) {
      ASSERT_TRUE(net.node(a).transmit_message(numbered(kReliable, {kEB}, i, "fast-a")));
      if (i % 4 == 0) net.run_for(1, 1);  // four packets a millisecond: 800 per retransmit period
      if (i % 1000 == 0) net.learn_topology();
    }
    net.run_for(5000);
    std::vector<std::uint16_t> got = numbers(*c_log);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "a packet arrived twice";
    const std::uint64_t missing = kCount - got.size();
    const std::uint64_t given_up = inspect(net.node(a)).state()->counters.end_to_end_given_up;
    EXPECT_GT(missing, 0u);  // the bound pushed unanswered deliveries out
    EXPECT_GE(given_up, missing);
    EXPECT_TRUE(inspect(net.node(a)).state()->link.e2e_pending.entries.empty());
  }
}

// A Relay announces on each side the endpoints it reaches through the others, as a Router whose
// own description was lost seems to. A - Relay - B - C with the Relay's descriptions never
// reaching A: A hears the Relay claim C's endpoint, and B describe C serving it. A waits for C
// alone, so every packet is delivered once and none is given up (the Relay never acknowledges,
// and a packet addressed to it alone is not delivered by C).
TEST(E2eDestinationTest, ANodeThatPassesAnEndpointOnIsNeverWaitedFor) {
  register_schema();
  TestNetwork net(7);
  auto c_log = std::make_shared<HandlerLog>();
  const std::size_t a = net.add_node("pass-a");
  const std::size_t relay = net.add_relay("pass-relay");
  const std::size_t b = net.add_node("pass-b");
  const std::size_t c = net.add_node("pass-c", {testing::recording_packet_handler(kEB, c_log)});
  const std::size_t first = net.connect(a, relay, discovering());
  net.connect(relay, b, discovering());
  net.connect(b, c, discovering());
  net.lose = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
    if (link != first || towards_b) return false;
    auto header = peek_header(frame.bytes);
    return header && header->data_type == kTypeDiscoveryTopology && header->sender &&
           *header->sender == "pass-relay";
  };
  net.run_for(3000);
  constexpr std::uint16_t kCount = 40;
  for (std::uint16_t i = 1; i <= kCount; ++i) {
    ASSERT_TRUE(net.node(a).transmit_message(numbered(kReliable, {kEB}, i, "pass-a")));
    net.run_for(100);
  }
  net.run_for(5000);
  const Tally got = tally(numbers(*c_log), kCount);
  EXPECT_EQ(got.missing, 0u);
  EXPECT_EQ(got.copies, 0u);
  for (const Packet& packet : c_log->packets) {
    EXPECT_EQ(std::vector(packet.sender_hashes().begin(), packet.sender_hashes().end()),
              std::vector{sender_hash("pass-c")});
  }
  const auto state = inspect(net.node(a)).state();
  EXPECT_EQ(state->counters.end_to_end_given_up, 0u);
  EXPECT_TRUE(state->link.e2e_pending.entries.empty());
}

// The mirror case: the Relay never hears B's own description (its topology packets are lost on
// the way to the Relay) but passes B's announcements on, so A hears B itself and finds, in the
// Relay's description, a board of B made of what B reaches. Nobody describes C. A node heard on a
// side is judged by its own word there: A waits for nobody it does not know serves the endpoint,
// holds each packet pending, and C delivers and acknowledges every one. (Taking the copy, A
// waited for B, which never acknowledges: every packet was given up.)
TEST(E2eDestinationTest, ACopyOfABoardNeverOutweighsTheNodeHeardItself) {
  register_schema();
  TestNetwork net(9);
  auto c_log = std::make_shared<HandlerLog>();
  const std::size_t a = net.add_node("copy-a");
  const std::size_t relay = net.add_relay("copy-relay");
  const std::size_t b = net.add_node("copy-b");
  const std::size_t c = net.add_node("copy-c", {testing::recording_packet_handler(kEB, c_log)});
  net.connect(a, relay, discovering());
  const std::size_t middle = net.connect(relay, b, discovering());
  net.connect(b, c, discovering());
  net.lose = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
    if (link != middle || towards_b) return false;
    auto header = peek_header(frame.bytes);
    return header && header->data_type == kTypeDiscoveryTopology && header->sender &&
           *header->sender == "copy-b";
  };
  net.run_for(3000);
  ASSERT_TRUE(knows_announcer(net.node(a), 0, "copy-b"));
  constexpr std::uint16_t kCount = 40;
  for (std::uint16_t i = 1; i <= kCount; ++i) {
    ASSERT_TRUE(net.node(a).transmit_message(numbered(kReliable, {kEB}, i, "copy-a")));
    net.run_for(100);
  }
  net.run_for(5000);
  const Tally got = tally(numbers(*c_log), kCount);
  EXPECT_EQ(got.missing, 0u);
  EXPECT_EQ(got.copies, 0u);
  const auto state = inspect(net.node(a)).state();
  EXPECT_EQ(state->counters.end_to_end_given_up, 0u);
  EXPECT_TRUE(state->link.e2e_pending.entries.empty());
}

// ---- loops
// ---------------------------------------------------------------------------------------

// A diamond A-B-D-C-A with discovery on every link; the packets are for kEB, which D serves, and
// kEC, which A serves itself; B and C are Routers serving nothing or Relays.
struct Diamond {
  explicit Diamond(bool relays) {
    register_schema();
    a = net.add_node("dia-a", {testing::recording_packet_handler(kEC, a_log)});
    b = relays ? net.add_relay("dia-b") : net.add_node("dia-b");
    d = net.add_node("dia-d", {testing::recording_packet_handler(kEB, d_log)});
    c = relays ? net.add_relay("dia-c") : net.add_node("dia-c");
    ab = net.connect(a, b, discovering());
    net.connect(b, d, discovering());
    net.connect(d, c, discovering());
    ca = net.connect(a, c, discovering());
    net.tap = [this](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
      auto header = peek_header(frame.bytes);
      if (towards_b && (link == ab || link == ca) && header &&
          !is_discovery_type(header->data_type) && header->data_type != kTypeReliableAck) {
        ++sent_by_a;
      }
    };
    net.run_for(3000);
  }
  TestNetwork net;
  std::shared_ptr<HandlerLog> a_log = std::make_shared<HandlerLog>();
  std::shared_ptr<HandlerLog> d_log = std::make_shared<HandlerLog>();
  std::size_t a = 0, b = 0, c = 0, d = 0, ab = 0, ca = 0;
  std::uint64_t sent_by_a = 0;  // user packets A put on its two links
};

TEST(LoopDeliveryTest, InADiamondEachPacketLeavesAtMostTwiceAndIsNeverGivenUp) {
  for (bool relays : {false, true}) {
    for (std::uint32_t type : {kReliable, kPlain}) {
      SCOPED_TRACE(std::string(relays ? "Relays" : "Routers") + " type " + std::to_string(type));
      Diamond dia(relays);
      constexpr std::uint16_t kCount = 20;
      for (std::uint16_t i = 1; i <= kCount; ++i) {
        ASSERT_TRUE(dia.net.node(dia.a).transmit_message(numbered(type, {kEB, kEC}, i, "dia-a")));
        dia.net.run_for(100);
      }
      dia.net.run_for(5000);
      EXPECT_EQ(numbers(*dia.d_log), one_to(kCount));
      EXPECT_EQ(numbers(*dia.a_log), one_to(kCount));
      // At most once toward D on each side, never again: D acknowledged at once.
      EXPECT_LE(dia.sent_by_a, 2u * kCount);
      auto state = inspect(dia.net.node(dia.a)).state();
      EXPECT_TRUE(state->link.e2e_pending.entries.empty());
      EXPECT_EQ(state->counters.end_to_end_given_up, 0u);
    }
  }
}

// ---- retransmissions after the duplicate filter forgot ------------------------------------------

// A lossy chain carried end to end at 100 packets a second for each of three types: every packet
// reaches C exactly once, though retransmissions come long after the recent-id ring has moved
// past them.
TEST(E2eDuplicateTest, RetransmissionsAfterTheRingForgotAreNotDeliveredAgain) {
  register_schema();
  // Room for every delivery in flight, so that none is given up early.
  testing::TuningScope tuning(
      [](RuntimeTuningConfig& c) { c.reliable_max_end_to_end_pending = 512; });
  for (bool relay : {false, true}) {
    SCOPED_TRACE(relay ? "A-Relay-C" : "A-B-C");
    TestNetwork net(11);
    const std::size_t a = net.add_node("dup-a");
    const std::size_t b = relay ? net.add_relay("dup-relay") : net.add_node("dup-b");
    auto all = std::make_shared<HandlerLog>();
    const std::size_t c = net.add_node("dup-c", {testing::recording_packet_handler(kEB, all)});
    LinkOptions lossy;
    lossy.faults = {0.10, 0.05, 0.10, 0};
    net.connect(a, b, lossy);
    net.connect(b, c, lossy);
    net.learn_topology();
    constexpr std::uint16_t kPerType = 1500;  // 15 s at 100 packets a second each
    const std::uint32_t types[] = {kReliable, kOrdered, kPlain};
    for (std::uint16_t i = 1; i <= kPerType; ++i) {
      for (std::uint32_t type : types) {
        ASSERT_TRUE(net.node(a).transmit_message(numbered(type, {kEB}, i, "dup-a")));
      }
      net.run_for(10, 10);
      if (i % 500 == 0) net.learn_topology();  // the topology stays fresh, as discovery keeps it
    }
    net.run_for(10000);
    std::map<std::uint32_t, std::vector<std::uint16_t>> got;
    for (const Packet& packet : all->packets) {
      got[packet.data_type()].push_back(
          static_cast<std::uint16_t>(packet.payload()[0] | packet.payload()[1] << 8));
    }
    for (std::uint32_t type : types) {
      SCOPED_TRACE(type);
      std::sort(got[type].begin(), got[type].end());
      EXPECT_EQ(got[type], one_to(kPerType));  // each exactly once (order is not promised)
    }
    auto state = inspect(net.node(c)).state();
    EXPECT_LE(shared_queue_bytes_used(state->tables), state->tables.memory.max_queue_budget);
    EXPECT_EQ(inspect(net.node(a)).state()->counters.end_to_end_given_up, 0u);
  }
}

// Two Routers on a lossless link, each driven by two threads of its own (one sends, one runs the
// processing loop, which the host now and then keeps busy elsewhere): whatever the threads'
// timing makes of the acknowledgements, every packet reaches the other Router once. The Routers
// share a clock that the threads move, never the machine: each sender a millisecond per packet
// it queues (it queues one while its Router's transmit queue holds fewer than 8), then the loops a millisecond per pass that both of them have made (a loop the
// machine holds back holds the clock back too), and a loop whose host is busy elsewhere 300 ms
// once a second. What the test sees depends on how the threads interleave, never on how fast the
// machine runs them.
TEST(E2eDuplicateTest, TwoRoutersOnFourThreadsDeliverEachPacketOnce) {
  register_schema();
  constexpr std::uint16_t kEach = 3000;
  auto time = std::make_shared<testing::FakeTime>();
  time->set(1000);
  struct End {
    std::shared_ptr<HandlerLog> log = std::make_shared<HandlerLog>();
    std::mutex mutex;  // guards log: the handler runs on whichever thread drives the Router
    std::shared_ptr<Router> router;
  };
  End ends[2];
  const std::uint32_t served[2] = {kEB, kEC};
  for (int i = 0; i < 2; ++i) {
    End& end = ends[i];
    RouterConfig config = RouterConfig::from_handlers(
        {EndpointHandler::for_packets(served[i], [&end](const Packet& packet) -> Status {
          std::lock_guard lock(end.mutex);
          end.log->packets.push_back(packet);
          return {};
        })});
    config.hostname = make_shared_string(i == 0 ? "four-a" : "four-b");
    // Room for what waits while a loop is kept busy: the test is about copies, not the budget.
    config.max_queue_budget = 4 << 20;
    end.router = Router::from_config(std::move(config), std::make_unique<testing::FakeClock>(time));
  }
  for (int i = 0; i < 2; ++i) {
    Router* peer = ends[1 - i].router.get();
    ends[i].router->add_side(make_shared_string("link"),
                             SideTxPacked{[peer](std::span<const std::uint8_t> bytes) {
                               return peer->rx_packed_packet_to_queue_from_side(0, bytes);
                             }},
                             SideTransportConfig::plain(), false);
    testing::keep_announcements_off(*ends[i].router, 0);
  }
  for (int i = 0; i < 2; ++i) {
    testing::learn_neighbour(*ends[i].router, 0, i == 0 ? "four-b" : "four-a", {served[1 - i]});
  }
  std::atomic<int> senders_left{2};
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  std::string first_failure;
  auto note_failure = [&](const std::string& what) {
    std::lock_guard lock(failure_mutex);
    if (!failed.exchange(true)) first_failure = what;
  };
  // The loops' passes, and how many passes of both the clock has moved for.
  std::atomic<std::uint64_t> passes[2] = {0, 0};
  std::atomic<std::uint64_t> clocked{0};
  auto pass_made = [&](int loop) {
    const std::uint64_t both = std::min(++passes[loop], passes[1 - loop].load());
    for (std::uint64_t done = clocked.load(); done < both;) {
      if (clocked.compare_exchange_weak(done, both)) {
        if (senders_left == 0) time->advance(both - done);
        break;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    Router& router = *ends[i].router;
    const std::uint32_t to = served[1 - i];
    const std::string sender = i == 0 ? "four-a" : "four-b";
    threads.emplace_back([&router, to, sender, &senders_left, &stop, &note_failure, &time] {
      for (std::uint16_t n = 1; n <= kEach && !stop; ++n) {
        // A host that sends no faster than its loop takes the packets out.
        while (inspect(router).state()->tables.tx_queue.length() >= 8 && !stop) {
          std::this_thread::yield();
        }
        if (Status sent = router.transmit_message_queue(numbered(kReliable, {to}, n, sender));
            !sent) {
          note_failure("send: " + sent.error().debug_text());
        }
        time->advance(1);
      }
      --senders_left;
    });
    threads.emplace_back([i, &router, &ends, &senders_left, &stop, &note_failure, &time, &pass_made] {
      // The first loop ends both once the senders are done and three seconds of the clock have
      // passed with nothing left to do at either Router: the queues empty and every delivery
      // acknowledged or given up. Once a second each loop's host has other work for 300 ms:
      // acknowledgements wait, the origin sends again, and its copies come after the recent-id
      // ring has moved past them. (A run that has not settled in two minutes of the clock
      // fails.)
      auto idle = [&ends] {
        return std::all_of(std::begin(ends), std::end(ends), [](End& end) {
          auto state = inspect(*end.router).state();
          return state->tables.tx_queue.empty() && state->tables.rx_queue.empty() &&
                 state->link.e2e_pending.entries.empty();
        });
      };
      std::uint64_t quiet_since = time->now_ms.load();
      std::uint64_t pause_at = quiet_since + 1000;
      const std::uint64_t give_up_at = quiet_since + 120000;
      while (!stop) {
        const std::uint64_t now = time->now_ms.load();
        if (i == 0) {
          if (senders_left > 0 || !idle()) quiet_since = now;
          if (now >= give_up_at) note_failure("not settled in two minutes of the clock");
          if (now - quiet_since >= 3000 || now >= give_up_at) stop = true;
        }
        if (now >= pause_at) {
          time->advance(300);
          pause_at += 1000;
        }
        if (Status run = router.periodic(5); !run) note_failure("loop: " + run.error().debug_text());
        pass_made(i);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(failed) << first_failure;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Tally t = tally(numbers(*ends[i].log), kEach);
    EXPECT_EQ(t.missing, 0u);
    EXPECT_EQ(t.copies, 0u);
  }
}

// ---- the memory of delivered packets
// -------------------------------------------------------------

// A link A-B on which every end-to-end acknowledgement toward A is lost: A sends each packet
// again until its retries run out, long after B's recent-id ring has moved past it, so only
// what B remembers of its deliveries keeps the copies out.
struct AcksLost {
  // `flooder`: a third node C on a link of its own to B, whose acknowledgements are not lost.
  explicit AcksLost(std::uint64_t b_budget = 0, bool flooder = false) {
    register_schema();
    a = net.add_node("mem-a");
    b = net.add_node("mem-b", {testing::recording_packet_handler(kEB, b_log)},
                     [b_budget](RouterConfig& config) {
                       if (b_budget != 0) config.max_queue_budget = b_budget;
                     });
    ab = net.connect(a, b);
    if (flooder) {
      c = net.add_node("mem-c");
      net.connect(c, b);
    }
    net.lose = [this](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
      auto header = peek_header(frame.bytes);
      return link == ab && !towards_b && header && header->data_type == kTypeReliableAck;
    };
    net.learn_topology();
  }
  // How many delivered identities B forgot before their hold ended, to make room.
  std::uint64_t b_forgotten() {
    return net.node(b).export_runtime_stats().reliable.delivered_ids_forgotten;
  }

  TestNetwork net{19};
  std::shared_ptr<HandlerLog> b_log = std::make_shared<HandlerLog>();
  std::size_t a = 0, b = 0, c = 0, ab = 0;
};

// With a small budget B cannot remember every delivery while A still sends it again: it delivers
// every packet all the same and forgets its oldest identities to make room, each counted; only a
// packet whose identity it forgot can be delivered a second time (its acknowledgements were lost,
// so its origin sent it again). (It used to refuse what it had no room to remember: missing
// packets instead of counted copies.)
TEST(DeliveredMemoryTest, ASmallBudgetForgetsTheOldestIdentitiesDeliversEverythingAndCountsThem) {
  register_schema();
  // B's fixed costs: the schema registry's estimate and its recent-id ring (128 ids).
  const std::uint64_t fixed = SchemaRegistry::global().memory_bytes() + 1024;
  for (std::uint64_t room : {2250u, 375u}) {
    SCOPED_TRACE(room);
    // A keeps every packet pending until its retries run out.
    testing::TuningScope tuning(
        [](RuntimeTuningConfig& c) { c.reliable_max_end_to_end_pending = 2048; });
    AcksLost net(fixed + room);
    constexpr std::uint16_t kCount = 300;
    for (std::uint16_t i = 1; i <= kCount; ++i) {
      ASSERT_TRUE(net.net.node(net.a).transmit_message(numbered(kReliable, {kEB}, i, "mem-a")));
      net.net.run_for(10, 10);  // 100 packets a second
    }
    net.net.run_for(8000);
    const Tally got = tally(numbers(*net.b_log), kCount);
    EXPECT_EQ(got.missing, 0u);
    EXPECT_GT(net.b_forgotten(), 0u);
    // Every second delivery of a packet followed the forgetting of its identity.
    EXPECT_LE(got.copies, net.b_forgotten());
    auto state = inspect(net.net.node(net.b)).state();
    EXPECT_LE(shared_queue_bytes_used(state->tables), state->tables.memory.max_queue_budget);
  }
}

// Within the hold of a delivered packet's identity C floods B with distinct packets while A sends
// the first packet again every 200 ms (its acknowledgements are lost). A flood the defaults have
// room to remember pushes nothing out: the first packet is delivered once and nothing is
// forgotten. A larger one makes B forget its oldest identities, the first packet's among them,
// each counted: every packet is still delivered, and a second delivery follows a forgetting.
TEST(DeliveredMemoryTest, AFloodPushesOutOnlyWhatTheMemoryHasNoRoomForAndCountsIt) {
  register_schema();
  struct Case {
    std::uint16_t flood;
    bool fits;
  };
  for (const Case& c : {Case{3500, true}, Case{6000, false}}) {
    SCOPED_TRACE(c.flood);
    AcksLost net(0, true);
    ASSERT_TRUE(net.net.node(net.a).transmit_message(numbered(kReliable, {kEB}, 1, "mem-a")));
    net.net.run_for(10, 10);
    ASSERT_EQ(numbers(*net.b_log), std::vector<std::uint16_t>{1});
    // The flood within 10 ms per hundred packets (more than the whole budget could remember, in
    // the second case), while A sends the first one again every 200 ms.
    for (std::uint16_t i = 2; i <= c.flood + 1; ++i) {
      ASSERT_TRUE(net.net.node(net.c).transmit_message(numbered(kReliable, {kEB}, i, "mem-c")));
      if (i % 100 == 0) net.net.run_for(10, 10);
    }
    net.net.run_for(8000);
    const std::vector<std::uint16_t> delivered = numbers(*net.b_log);
    const Tally got = tally(delivered, c.flood + 1);
    EXPECT_EQ(got.missing, 0u);
    if (c.fits) {
      EXPECT_EQ(std::count(delivered.begin(), delivered.end(), 1), 1);
      EXPECT_EQ(got.copies, 0u);
      EXPECT_EQ(net.b_forgotten(), 0u);
    } else {
      EXPECT_GT(net.b_forgotten(), 0u);
      EXPECT_LE(got.copies, net.b_forgotten());
    }
    // The memory export shows what B remembers, within half its budget.
    const std::string layout = net.net.node(net.b).export_memory_layout_json();
    EXPECT_NE(layout.find("\"delivered_ids_bytes_allocated\":51200,"), std::string::npos) << layout;
    EXPECT_NE(layout.find("\"delivered_ids_len\":"), std::string::npos) << layout;
  }
}

}  // namespace
}  // namespace vrelmox
