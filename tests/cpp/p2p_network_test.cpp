// Peer-to-peer messaging and network variables between Routers on the test network: datagrams by
// hostname and by address once discovery filled the books, a stream's events at both ends, a
// chain that carries datagrams through a middle node, datagrams over a lossy reliable link, copies
// of a datagram that come round a cycle, and a network variable set on one node and read on
// another.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "services/p2p_frames.hpp"
#include "support/node_access.hpp"
#include "support/router_support.hpp"
#include "support/test_network.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::LinkOptions;
using testing::TestNetwork;
using Bytes = std::vector<std::uint8_t>;

LinkOptions discovering(LinkOptions options = {}) {
  options.discovery = true;
  return options;
}

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// What the port callbacks of each node saw, in order.
struct Seen {
  struct Datagram {
    std::string from;
    std::uint32_t address;
    std::uint16_t source_port;
    std::string payload;
  };
  struct Event {
    StreamEventKind kind;
    std::uint32_t stream_id;
    std::uint32_t peer_stream_id;
    std::string payload;
  };
  std::vector<Datagram> datagrams;
  std::vector<Event> events;
};

void bind_recorders(Router& router, std::uint16_t port, Seen& seen) {
  ASSERT_TRUE(router.bind_p2p_port(
      port, std::make_shared<const std::function<Status(const P2pDatagramInfo&)>>(
                [&seen](const P2pDatagramInfo& info) {
                  seen.datagrams.push_back({std::string(info.source_hostname), info.source_address,
                                            info.source_port,
                                            std::string(info.payload.begin(), info.payload.end())});
                  return Status{};
                })));
  ASSERT_TRUE(router.bind_p2p_stream_port(
      port, std::make_shared<const std::function<Status(const P2pStreamEvent&)>>(
                [&seen](const P2pStreamEvent& event) {
                  seen.events.push_back({event.kind, event.stream_id, event.peer_stream_id,
                                         std::string(event.payload.begin(), event.payload.end())});
                  return Status{};
                })));
}

// Two Routers "a" and "b" on one link, run until discovery filled their books.
class DiscoveredPairTest : public ::testing::Test {
 protected:
  DiscoveredPairTest() { net.run_for(2000); }

  // Recorders on port 10 of A and port 20 of B, and a stream opened from the first to the second
  // and run until quiet: its id at A.
  std::uint32_t open_stream_to_b(Seen& at_a, Seen& at_b) {
    bind_recorders(net.node(a), 10, at_a);
    bind_recorders(net.node(b), 20, at_b);
    const NodeIdentity to_b = *net.node(a).resolve_hostname_address("b");
    const std::uint32_t opened = net.node(a).open_p2p_stream(to_b, 20, 10).value();
    EXPECT_TRUE(net.run_until_quiet());
    return opened;
  }

  TestNetwork net;
  const std::size_t a = net.add_node("a");
  const std::size_t b = net.add_node("b");
  const std::size_t link = net.connect(a, b, discovering());
};

std::vector<StreamEventKind> kinds(const Seen& seen) {
  std::vector<StreamEventKind> out;
  for (const auto& event : seen.events) out.push_back(event.kind);
  return out;
}

TEST_F(DiscoveredPairTest, TwoRoutersExchangeDatagramsByNameAndAddress) {
  Seen at_a;
  Seen at_b;
  bind_recorders(net.node(a), 5, at_a);
  bind_recorders(net.node(b), 6, at_b);

  const auto b_record = net.node(a).resolve_hostname_address("b");
  ASSERT_TRUE(b_record);
  EXPECT_EQ(b_record->address, net.node(b).current_address());
  ASSERT_TRUE(net.node(a).send_p2p_datagram(*b_record, 6, 5, bytes_of("to b")));
  ASSERT_TRUE(net.run_until_quiet());
  ASSERT_EQ(at_b.datagrams.size(), 1u);
  EXPECT_EQ(at_b.datagrams[0].from, "a");
  EXPECT_EQ(at_b.datagrams[0].address, net.node(a).current_address());
  EXPECT_EQ(at_b.datagrams[0].source_port, 5);
  EXPECT_EQ(at_b.datagrams[0].payload, "to b");

  // The answer goes back by the address the datagram came from.
  const auto a_record = net.node(b).lookup_p2p_address(at_b.datagrams[0].address);
  ASSERT_TRUE(a_record);
  ASSERT_TRUE(net.node(b).send_p2p_datagram(*a_record, 5, 6, bytes_of("to a")));
  ASSERT_TRUE(net.run_until_quiet());
  ASSERT_EQ(at_a.datagrams.size(), 1u);
  EXPECT_EQ(at_a.datagrams[0].from, "b");
  EXPECT_EQ(at_a.datagrams[0].payload, "to a");
  EXPECT_EQ(at_b.datagrams.size(), 1u);
  EXPECT_TRUE(net.errors.empty());
}

TEST_F(DiscoveredPairTest, AStreamOpensCarriesDataBothWaysAndCloses) {
  Seen at_a;
  Seen at_b;
  const std::uint32_t opened = open_stream_to_b(at_a, at_b);
  ASSERT_EQ(kinds(at_b), std::vector<StreamEventKind>{StreamEventKind::Accepted});
  ASSERT_EQ(kinds(at_a), std::vector<StreamEventKind>{StreamEventKind::Connected});
  const std::uint32_t accepted = at_b.events[0].stream_id;
  EXPECT_EQ(at_b.events[0].peer_stream_id, opened);
  EXPECT_EQ(at_a.events[0].peer_stream_id, accepted);

  ASSERT_TRUE(net.node(a).p2p_stream_op(opened, kP2pStreamData, bytes_of("hello")));
  ASSERT_TRUE(net.run_until_quiet());
  ASSERT_TRUE(net.node(b).p2p_stream_op(accepted, kP2pStreamData, bytes_of("hi")));
  ASSERT_TRUE(net.run_until_quiet());
  ASSERT_TRUE(net.node(b).p2p_stream_op(accepted, kP2pStreamClose, {}));
  ASSERT_TRUE(net.run_until_quiet());

  EXPECT_EQ(kinds(at_a),
            (std::vector<StreamEventKind>{StreamEventKind::Connected, StreamEventKind::Data,
                                          StreamEventKind::Closed}));
  EXPECT_EQ(kinds(at_b),
            (std::vector<StreamEventKind>{StreamEventKind::Accepted, StreamEventKind::Data}));
  EXPECT_EQ(at_b.events[1].payload, "hello");
  EXPECT_EQ(at_a.events[1].payload, "hi");
  for (std::size_t node : {a, b}) {
    EXPECT_TRUE(testing::inspect(net.node(node)).state()->p2p.streams.empty()) << node;
  }
  EXPECT_EQ(net.node(a).p2p_stream_op(opened, kP2pStreamData, {}).error(), CoreError::bad_arg());
  EXPECT_TRUE(net.errors.empty());
}

// Three Routers a - b - c in a chain, run until discovery filled their books, with recorders on
// port 4 of the middle node and of the far one.
class ChainOfThreeTest : public ::testing::Test {
 protected:
  ChainOfThreeTest() {
    net.connect(a, b, discovering());
    net.connect(b, c, discovering());
    net.run_for(3000);
    bind_recorders(net.node(b), 4, at_b);
    bind_recorders(net.node(c), 4, at_c);
  }

  TestNetwork net{38};
  const std::size_t a = net.add_node("a");
  const std::size_t b = net.add_node("b");
  const std::size_t c = net.add_node("c");
  Seen at_b;
  Seen at_c;
};

TEST_F(ChainOfThreeTest, DatagramsCrossAMiddleNodeThatDoesNotTakeThem) {
  // Address packets reach direct neighbours only: A's books know "b", not "c", so the
  // destination is named by hand; discovery's topology carries the datagram through "b".
  EXPECT_FALSE(net.node(a).resolve_hostname_address("c"));
  NodeIdentity to_c;
  to_c.hostname = make_shared_string("c");
  ASSERT_TRUE(net.node(a).send_p2p_datagram(to_c, 4, 1, bytes_of("far")));
  ASSERT_TRUE(net.run_until_quiet());
  ASSERT_EQ(at_c.datagrams.size(), 1u);
  EXPECT_EQ(at_c.datagrams[0].from, "a");
  EXPECT_TRUE(at_b.datagrams.empty());
}

// Datagrams and a stream from A to B, the middle node. B takes them; C, beyond it, serves the
// same port and gets none of them (no node but the one named does).
TEST_F(ChainOfThreeTest, DatagramsAndStreamFramesStopAtTheNodeTheyAreFor) {
  const NodeIdentity to_b = *net.node(a).resolve_hostname_address("b");
  ASSERT_TRUE(net.node(a).send_p2p_datagram(to_b, 4, 5, bytes_of("for b")));
  const std::uint32_t stream = net.node(a).open_p2p_stream(to_b, 4, 5).value();
  ASSERT_TRUE(net.run_until_quiet());
  ASSERT_TRUE(net.node(a).p2p_stream_op(stream, kP2pStreamData, bytes_of("data for b")));
  net.run_for(1000);
  ASSERT_EQ(at_b.datagrams.size(), 1u);
  EXPECT_EQ(at_b.datagrams[0].payload, "for b");
  EXPECT_EQ(kinds(at_b),
            (std::vector<StreamEventKind>{StreamEventKind::Accepted, StreamEventKind::Data}));
  EXPECT_EQ(at_c.datagrams.size(), 0u);
  EXPECT_EQ(at_c.events.size(), 0u);
  EXPECT_TRUE(testing::inspect(net.node(c)).state()->p2p.streams.empty());
  EXPECT_TRUE(net.errors.empty());
}

// A opens a stream to B and sends data at once, before B's accept can come back; the open
// frames (the first, and the one the send puts before its data) are lost on their first
// crossing, so the first data frame reaches B before B has the stream. B keeps no such frame and
// does not acknowledge it: A sends it again, and B delivers it once the open (sent again too)
// has made the stream. Every data frame arrives exactly once.
TEST_F(DiscoveredPairTest, AStreamFrameThatOvertakesItsOpenIsSentAgainAndDeliveredOnce) {
  Seen at_a;
  Seen at_b;
  bind_recorders(net.node(a), 10, at_a);
  bind_recorders(net.node(b), 20, at_b);
  bool losing_opens = true;
  std::size_t opens_lost = 0;
  net.lose = [&](std::size_t, bool towards_b, const testing::LinkFrame& frame) {
    auto packet = unpack_packet(frame.bytes);
    if (!losing_opens || !towards_b || !packet || packet->data_type() != kTypeP2pMessage) {
      return false;
    }
    const auto payload = packet->payload();
    // The stream frame's flags follow the datagram head, the hostname and the magic.
    const std::size_t flags_at = 15 + std::string_view("a").size() + 5;
    if (payload.size() <= flags_at || payload[flags_at] != kP2pStreamOpen) return false;
    ++opens_lost;
    return true;
  };
  const NodeIdentity to_b = *net.node(a).resolve_hostname_address("b");
  const std::uint32_t stream = net.node(a).open_p2p_stream(to_b, 20, 10).value();
  ASSERT_TRUE(net.node(a).p2p_stream_op(stream, kP2pStreamData, bytes_of("first")));
  ASSERT_TRUE(net.run_until_quiet());
  losing_opens = false;
  ASSERT_EQ(opens_lost, 2u);
  EXPECT_TRUE(at_b.events.empty());  // the data frame came alone
  net.run_for(3000);
  ASSERT_TRUE(net.node(a).p2p_stream_op(stream, kP2pStreamData, bytes_of("second")));
  net.run_for(1000);
  std::vector<std::string> data;
  for (const auto& event : at_b.events) {
    if (event.kind == StreamEventKind::Data) data.push_back(event.payload);
  }
  EXPECT_EQ(data, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(kinds(at_b).front(), StreamEventKind::Accepted);
  EXPECT_EQ(testing::inspect(net.node(a)).state()->counters.end_to_end_given_up, 0u);
  EXPECT_TRUE(net.errors.empty());
}

TEST(P2pNetworkTest, ALossyReliableLinkDeliversEveryDatagramOnceInOrder) {
  TestNetwork net(7);
  const std::size_t a = net.add_node("a");
  const std::size_t b = net.add_node("b");
  LinkOptions lossy;
  lossy.reliable = true;
  lossy.faults = {0.25, 0.15, 0.2, 0};
  net.connect(a, b, lossy);
  Seen at_b;
  bind_recorders(net.node(b), 6, at_b);
  NodeIdentity to_b;
  to_b.hostname = make_shared_string("b");
  std::vector<std::string> sent;
  // Batches within the hop-by-hop window of unacknowledged frames.
  for (int batch = 0; batch < 5; ++batch) {
    for (int i = 0; i < 8; ++i) {
      sent.push_back("datagram " + std::to_string(sent.size()));
      ASSERT_TRUE(net.node(a).send_p2p_datagram(to_b, 6, 5, bytes_of(sent.back())));
    }
    ASSERT_TRUE(net.run_until_settled());
  }
  std::vector<std::string> got;
  for (const auto& datagram : at_b.datagrams) got.push_back(datagram.payload);
  EXPECT_EQ(got, sent);
  // The faults were felt: frames went again.
  EXPECT_GT(net.link(0).sent_to_b, sent.size());
}

// ---- cycles ------------------------------------------------------------------------------------

// One datagram from "o" to "d" in a network with a cycle, on links that take 20 ms, with
// discovery; every node's recent-id ring holds a single identity, as other traffic leaves a busy
// node's. Each node passes the datagram on (the discovery endpoint it travels to is served
// nowhere), so copies come round the cycle: through the origin, which ends them, or, when the
// origin hangs off the cycle, through the node where the cycle is entered, which remembers the side
// it passed the datagram on from. None reaches "d" again, however long after "d" has forgotten
// it, and the network falls quiet: no copy and no acknowledgement keeps going round.
TEST(P2pNetworkTest, CopiesOfADatagramThatComeRoundACycleEndThere) {
  struct Case {
    const char* shape;
    std::vector<std::pair<std::size_t, std::size_t>> links;  // nodes o=0, d=1, then x, y
  };
  const std::vector<Case> cases = {
      {"ring o-d-x", {{0, 1}, {1, 2}, {2, 0}}},
      {"o hanging off the ring x-d-y", {{0, 2}, {2, 1}, {1, 3}, {3, 2}}},
  };
  for (const Case& shape : cases) {
    SCOPED_TRACE(shape.shape);
    TestNetwork net(3328);
    const auto short_memory = [](RouterConfig& config) { config.max_recent_rx_ids = 1; };
    std::size_t nodes = 0;
    for (const auto& [from, to] : shape.links) nodes = std::max({nodes, from + 1, to + 1});
    const std::vector<std::string> names = {"o", "d", "x", "y"};
    for (std::size_t i = 0; i < nodes; ++i) net.add_node(names[i], {}, short_memory);
    LinkOptions slow = discovering();
    slow.delay_ms = 20;
    for (const auto& [from, to] : shape.links) net.connect(from, to, slow);
    net.run_for(3000);
    Seen at_d;
    bind_recorders(net.node(1), 6, at_d);
    NodeIdentity to_d;
    to_d.hostname = make_shared_string("d");
    std::map<std::uint32_t, std::size_t> frames;  // of the last stretch, by packet type
    bool counting = false;
    net.tap = [&](std::size_t, bool, const testing::LinkFrame& frame) {
      if (!counting) return;
      if (auto packet = unpack_packet(frame.bytes)) ++frames[packet->data_type()];
    };
    ASSERT_TRUE(net.node(0).send_p2p_datagram(to_d, 6, 5, bytes_of("once")));
    // Past the time "d" remembers what it delivered.
    net.run_for(8000);
    counting = true;
    net.run_for(2000);
    EXPECT_EQ(at_d.datagrams.size(), 1u);
    EXPECT_EQ(frames[kTypeP2pMessage], 0u);
    EXPECT_EQ(frames[kTypeReliableAck], 0u);
    EXPECT_EQ(testing::inspect(net.node(0)).state()->counters.end_to_end_given_up, 0u);
    EXPECT_TRUE(net.errors.empty());
  }
}

// ---- lossy links with discovery on --------------------------------------------------------------

// A and C, joined directly or through a Relay by reliable links that lose a fifth of their frames
// and carry discovery: hop by hop stands aside there once the neighbours are heard, so end-to-end
// delivery has to carry the peer-to-peer traffic.
struct LossyPath {
  explicit LossyPath(bool through_relay) : net(12) {
    a = net.add_node("a");
    std::optional<std::size_t> relay;
    if (through_relay) relay = net.add_relay("relay");
    c = net.add_node("c");
    LinkOptions lossy = discovering();
    lossy.reliable = true;
    lossy.faults.drop = 0.2;
    if (relay) {
      net.connect(a, *relay, lossy);
      net.connect(*relay, c, lossy);
    } else {
      net.connect(a, c, lossy);
    }
    bind_recorders(net.node(c), 6, at_c);
    bind_recorders(net.node(a), 5, at_a);
    // Until each knows the other by name.
    for (int i = 0; i < 40 && !(net.node(a).resolve_hostname_address("c") &&
                                net.node(c).resolve_hostname_address("a"));
         ++i) {
      net.run_for(500);
    }
  }

  // The clock moves on in steps until every packet A and C keep pending has been acknowledged
  // or given up.
  void settle() {
    for (int i = 0; i < 100; ++i) {
      net.run_for(100);
      if (testing::inspect(net.node(a)).state()->link.e2e_pending.entries.empty() &&
          testing::inspect(net.node(c)).state()->link.e2e_pending.entries.empty()) {
        return;
      }
    }
  }

  TestNetwork net;
  std::size_t a = 0, c = 0;
  Seen at_a, at_c;
};

std::multiset<std::string> numbered(std::string_view prefix, int count) {
  std::multiset<std::string> out;
  for (int i = 0; i < count; ++i) out.insert(std::string(prefix) + std::to_string(i));
  return out;
}

TEST(P2pNetworkTest, LossyReliableLinksWithDiscoveryCarryDatagramsAndStreamFramesOnce) {
  for (bool through_relay : {false, true}) {
    SCOPED_TRACE(through_relay ? "through a Relay" : "direct");
    LossyPath path(through_relay);
    TestNetwork& net = path.net;
    const std::optional<NodeIdentity> to_c = net.node(path.a).resolve_hostname_address("c");
    ASSERT_TRUE(to_c);

    // Fifty datagrams, one every 100 ms.
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(net.node(path.a).send_p2p_datagram(*to_c, 6, 5,
                                                     bytes_of("datagram " + std::to_string(i))));
      net.run_for(100);
    }
    path.settle();
    std::multiset<std::string> got;
    for (const auto& datagram : path.at_c.datagrams) got.insert(datagram.payload);
    EXPECT_EQ(got, numbered("datagram ", 50));

    // A stream: opened, then fifty data frames.
    const std::uint32_t stream = net.node(path.a).open_p2p_stream(*to_c, 6, 5).value();
    path.settle();
    ASSERT_EQ(kinds(path.at_a), std::vector<StreamEventKind>{StreamEventKind::Connected});
    for (int i = 0; i < 50; ++i) {
      const Bytes frame = bytes_of("frame " + std::to_string(i));
      ASSERT_TRUE(net.node(path.a).p2p_stream_op(stream, kP2pStreamData, frame));
      net.run_for(100);
    }
    path.settle();
    std::multiset<std::string> frames;
    std::size_t accepted = 0;
    for (const auto& event : path.at_c.events) {
      if (event.kind == StreamEventKind::Data) frames.insert(event.payload);
      accepted += event.kind == StreamEventKind::Accepted;
    }
    EXPECT_EQ(accepted, 1u);
    EXPECT_EQ(frames, numbered("frame ", 50));
    EXPECT_TRUE(net.errors.empty()) << net.errors.front().debug_text();
  }
}

// ---- commands to a busy board ------------------------------------------------------------------

constexpr std::uint32_t kBoardLog = 742;

// A ground station and a board on one lossy link with discovery (hop by hop stands aside once
// they hear each other): the board logs reliable readings to the ground at `per_second` while
// the ground sends it commands, datagrams and stream frames. The board's own traffic brings
// acknowledgements in all the time, which fill its recent-id ring; a command sent again after
// its acknowledgement was lost must still not reach its port twice.
TEST(P2pNetworkTest, CommandsToABoardThatIsLoggingUnderLossReachTheirPortAtMostOnce) {
  testing::register_test_type(kBoardLog, 5, ReliableMode::Unordered);
  struct Case {
    double loss;
    unsigned per_second;
    std::uint64_t seed;
  };
  for (const Case& c : {Case{0.05, 500, 31}, Case{0.15, 1000, 32}, Case{0.20, 500, 33}}) {
    SCOPED_TRACE(::testing::Message() << c.loss << " loss, " << c.per_second << "/s");
    TestNetwork net(c.seed);
    auto ground_log = std::make_shared<testing::HandlerLog>();
    const std::size_t ground = net.add_node(
        "ground", {testing::recording_packet_handler(testing::kTestEndpoint, ground_log)});
    const std::size_t board = net.add_node("board");
    LinkOptions lossy = discovering();
    lossy.reliable = true;
    lossy.faults.drop = c.loss;
    net.connect(ground, board, lossy);
    Seen at_board, at_ground;
    bind_recorders(net.node(board), 6, at_board);
    bind_recorders(net.node(ground), 5, at_ground);
    for (int i = 0; i < 40 && !(net.node(ground).resolve_hostname_address("board") &&
                                net.node(board).resolve_hostname_address("ground"));
         ++i) {
      net.run_for(500);
    }
    const std::optional<NodeIdentity> to_board =
        net.node(ground).resolve_hostname_address("board");
    ASSERT_TRUE(to_board);
    // Every 10 ms the board logs its burst; every 20 ms the ground sends one command.
    auto run_commands = [&](int count, const std::function<void(int)>& command) {
      for (int tick = 0; tick < 2 * count; ++tick) {
        for (unsigned k = 0; k < c.per_second / 100; ++k) {
          // Background load: a full pending table is the board's own business here.
          (void)net.node(board).transmit_message(
              testing::make_test_packet(kBoardLog, Bytes{1, 2, 3}, "board"));
        }
        if (tick % 2 == 0) command(tick / 2);
        net.run_for(10, 10);
      }
      net.run_for(4000);
    };
    constexpr int kCommands = 100;
    run_commands(kCommands, [&](int i) {
      ASSERT_TRUE(net.node(ground).send_p2p_datagram(*to_board, 6, 5,
                                                     bytes_of("command " + std::to_string(i))));
    });
    std::multiset<std::string> got;
    for (const auto& datagram : at_board.datagrams) got.insert(datagram.payload);
    for (int i = 0; i < kCommands; ++i) {
      EXPECT_LE(got.count("command " + std::to_string(i)), 1u) << i;
    }

    const std::uint32_t stream = net.node(ground).open_p2p_stream(*to_board, 6, 5).value();
    net.run_for(4000);
    run_commands(kCommands, [&](int i) {
      ASSERT_TRUE(net.node(ground).p2p_stream_op(stream, kP2pStreamData,
                                                 bytes_of("frame " + std::to_string(i))));
    });
    std::multiset<std::string> frames;
    std::size_t accepted = 0;
    for (const auto& event : at_board.events) {
      if (event.kind == StreamEventKind::Data) frames.insert(event.payload);
      accepted += event.kind == StreamEventKind::Accepted;
    }
    EXPECT_LE(accepted, 1u);
    for (int i = 0; i < kCommands; ++i) {
      EXPECT_LE(frames.count("frame " + std::to_string(i)), 1u) << i;
    }
    EXPECT_LE(frames.size(), std::size_t{kCommands});
    EXPECT_LE(got.size(), std::size_t{kCommands});
  }
}

constexpr std::uint32_t kVariable = 741;

// `packet` with another packet id.
Packet with_packet_id(const Packet& packet, std::uint16_t id) {
  return Packet::create_shared(packet.data_type(), packet.shared_endpoints(), packet.sender(),
                               packet.timestamp(), id, packet.payload_storage(),
                               packet.shape_override(), packet.shared_sender_hashes())
      .value();
}

TEST_F(DiscoveredPairTest, AVariableSetOnOneNodeIsRequestedAndAnsweredOnAnother) {
  testing::register_test_type(kVariable, 5);
  // The variable's packets on the link, by direction.
  std::map<bool, std::vector<std::uint32_t>> carried;
  net.tap = [&](std::size_t, bool towards_b, const testing::LinkFrame& frame) {
    const std::uint32_t type = unpack_packet(frame.bytes).value().data_type();
    if (type == kVariable || type == kTypeManagedVariableRequest) {
      carried[towards_b].push_back(type);
    }
  };
  std::vector<Packet> updates;
  auto watch = std::make_shared<const std::function<Status(const Packet&)>>(
      [&updates](const Packet& packet) {
        updates.push_back(packet);
        return Status{};
      });

  const Packet first = testing::make_test_packet(kVariable, Bytes{1}, "a");
  ASSERT_TRUE(net.node(a).set_network_variable(first));
  ASSERT_TRUE(net.run_until_quiet());
  // Nobody serves the type's endpoint or wants the variable yet: the value stays on A.
  EXPECT_TRUE(carried.empty());

  // B reads it: nothing cached, so it asks; A answers from its cache on the request's side, with
  // the value under a packet id of its own.
  ASSERT_TRUE(net.node(b).on_network_variable_update(kVariable, watch));
  EXPECT_EQ(net.node(b).get_network_variable(kVariable, std::nullopt).value(), std::nullopt);
  ASSERT_TRUE(net.run_until_quiet());
  EXPECT_EQ(carried[false], std::vector<std::uint32_t>{kTypeManagedVariableRequest});
  EXPECT_EQ(carried[true], std::vector<std::uint32_t>{kVariable});
  const std::optional<Packet> answered =
      net.node(b).get_network_variable(kVariable, std::nullopt).value();
  ASSERT_TRUE(answered);
  EXPECT_NE(answered->packet_id(), first.packet_id());
  EXPECT_EQ(with_packet_id(*answered, first.packet_id()), first);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], *answered);

  // Once B has announced the variable, A's next value travels to it by itself: one more update,
  // and the value repeated changes nothing.
  net.run_for(6000, 250);
  carried.clear();
  const Packet second = testing::make_test_packet(kVariable, Bytes{2}, "a");
  ASSERT_TRUE(net.node(a).set_network_variable(second));
  ASSERT_TRUE(net.run_until_quiet());
  EXPECT_EQ(carried[true], std::vector<std::uint32_t>{kVariable});
  EXPECT_EQ(net.node(b).cached_network_variable(kVariable), second);
  ASSERT_TRUE(net.node(b).receive_packet_from_side(net.link(link).b.side, second));
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1], second);
  EXPECT_TRUE(net.errors.empty());
}

// A holds a variable; C, two hops away behind a Router or a Relay, serves its endpoint and
// reads it only later. The middle node passed A's packet on to C when it was set, so the answer
// to C's request is a packet of its own that the middle node passes on too.
TEST(P2pNetworkTest, ALateReaderTwoHopsAwayGetsTheHeldValueWithOneRequest) {
  testing::register_test_type(kVariable, 5);
  for (bool relay_in_middle : {false, true}) {
    SCOPED_TRACE(relay_in_middle ? "through a Relay" : "through a Router");
    TestNetwork net(3);
    const std::size_t a = net.add_node("a");
    const std::size_t middle = relay_in_middle ? net.add_relay("relay") : net.add_node("b");
    auto served = std::make_shared<testing::HandlerLog>();
    const std::size_t c =
        net.add_node("c", {testing::recording_packet_handler(testing::kTestEndpoint, served)});
    net.connect(a, middle, discovering());
    const std::size_t to_c = net.connect(middle, c, discovering());
    net.run_for(3000);
    std::size_t requests_from_c = 0;
    net.tap = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
      const Packet packet = unpack_packet(frame.bytes).value();
      requests_from_c +=
          link == to_c && !towards_b && packet.data_type() == kTypeManagedVariableRequest;
    };

    const Packet held = testing::make_test_packet(kVariable, Bytes{4, 2}, "a");
    ASSERT_TRUE(net.node(a).set_network_variable(held));
    ASSERT_TRUE(net.run_until_quiet());
    ASSERT_EQ(served->packets.size(), 1u);  // C took the value as plain data

    EXPECT_EQ(net.node(c).get_network_variable(kVariable, std::nullopt).value(), std::nullopt);
    ASSERT_TRUE(net.run_until_quiet());
    const std::optional<Packet> read =
        net.node(c).get_network_variable(kVariable, std::nullopt).value();
    ASSERT_TRUE(read);
    // The held value, as A sent it, under a packet id of its own.
    EXPECT_NE(read->packet_id(), held.packet_id());
    EXPECT_EQ(with_packet_id(*read, held.packet_id()), held);
    EXPECT_EQ(requests_from_c, 1u);
    EXPECT_TRUE(net.errors.empty()) << net.errors.front().debug_text();
  }
}

// Two writers publish one variable each before the other's value reached it. Whatever order
// their packets come in, every Router ends with the same value (the later timestamp, and of two
// at one time the greater sender), through a Router or a Relay in the middle, and fresh requests
// keep it so.
TEST(P2pNetworkTest, TwoWritersOfAVariableLeaveTheSameValueAtEveryNode) {
  testing::register_test_type(kVariable, 5);
  struct Case {
    std::uint64_t a_late_by;  // A's timestamp, after the start
    std::uint64_t c_late_by;
    std::uint8_t winner;  // the payload every node ends with: 1 A's, 2 C's
  };
  for (bool relay_in_middle : {false, true}) {
    for (const Case& c_ : {Case{0, 1, 2}, Case{1, 0, 1}, Case{0, 0, 2}}) {
      SCOPED_TRACE(std::string(relay_in_middle ? "through a Relay" : "through a Router") +
                   ", A at +" + std::to_string(c_.a_late_by) + ", C at +" +
                   std::to_string(c_.c_late_by));
      TestNetwork net(7);
      const std::size_t a = net.add_node("a");
      const std::size_t middle = relay_in_middle ? net.add_relay("relay") : net.add_node("b");
      const std::size_t c = net.add_node("c");
      net.connect(a, middle, discovering());
      net.connect(middle, c, discovering());
      std::vector<std::size_t> routers = {a, c};
      if (!relay_in_middle) routers.push_back(middle);
      for (std::size_t node : routers) {
        ASSERT_TRUE(net.node(node).enable_network_variable(kVariable, true, true));
      }
      net.run_for(3000);

      const std::uint64_t t = net.time().now_ms.load();
      const auto value = [&](const std::string& sender, std::uint64_t timestamp,
                             std::uint8_t byte) {
        const std::vector<std::uint8_t> payload = {byte};
        return Packet::create(kVariable, std::span(&testing::kTestEndpoint, 1), sender, timestamp,
                              next_packet_id(), payload)
            .value();
      };
      ASSERT_TRUE(net.node(a).set_network_variable(value("a", t + c_.a_late_by, 1)));
      ASSERT_TRUE(net.node(c).set_network_variable(value("c", t + c_.c_late_by, 2)));
      const auto expect_winner = [&](const char* when) {
        for (std::size_t node : routers) {
          const std::optional<Packet> held = net.node(node).cached_network_variable(kVariable);
          ASSERT_TRUE(held) << when << " at " << net.name(node);
          EXPECT_EQ(held->payload()[0], c_.winner) << when << " at " << net.name(node);
        }
      };
      net.run_for(3000);
      expect_winner("after 3 s");
      for (std::size_t node : routers) {
        ASSERT_TRUE(net.node(node).get_network_variable(kVariable, 0));  // stale: asks again
      }
      net.run_for(3000);
      expect_winner("after fresh requests");
      EXPECT_TRUE(net.errors.empty()) << net.errors.front().debug_text();
    }
  }
}

// ---- nodes that fall silent ---------------------------------------------------------------------

TEST_F(DiscoveredPairTest, ANodeNotHeardForTheTopologysExpiryTimeIsNoLongerADestination) {
  const std::uint32_t b_address = net.node(b).current_address();
  // B falls silent: nothing it sends arrives any more.
  net.link(link).options.faults.drop = 1.0;
  net.run_for(20000, 250);
  EXPECT_TRUE(net.node(a).resolve_hostname_address("b"));  // heard within the last 30 s
  net.run_for(15000, 250);
  EXPECT_FALSE(net.node(a).resolve_hostname_address("b"));
  EXPECT_FALSE(net.node(a).lookup_p2p_address(b_address));
  // The node's own entries never expire.
  EXPECT_TRUE(net.node(a).resolve_hostname_address("a"));
  EXPECT_TRUE(net.node(a).lookup_p2p_address(net.node(a).current_address()));
  // Heard again, it is a destination again.
  net.link(link).options.faults.drop = 0;
  net.run_for(6000, 250);
  EXPECT_TRUE(net.node(a).resolve_hostname_address("b"));
  EXPECT_TRUE(net.node(a).lookup_p2p_address(b_address));
}

// A node that leaves is no longer a destination at once, by name or by address, not 30 s later.
TEST_F(DiscoveredPairTest, ANodeThatLeftIsNoLongerADestinationAtOnce) {
  const std::uint32_t b_address = net.node(b).current_address();
  ASSERT_TRUE(net.node(a).resolve_hostname_address("b"));
  ASSERT_TRUE(net.node(b).announce_leave());
  net.link(link).options.faults.drop = 1.0;  // and then it is gone
  ASSERT_TRUE(net.run_until_quiet());
  EXPECT_FALSE(net.node(a).resolve_hostname_address("b"));
  EXPECT_FALSE(net.node(a).lookup_p2p_address(b_address));
  EXPECT_TRUE(net.node(a).resolve_hostname_address("a"));
  // Announced again by its host and heard, it is a destination again.
  net.link(link).options.faults.drop = 0;
  ASSERT_TRUE(net.node(b).announce_discovery(false));
  net.run_for(6000, 250);
  EXPECT_TRUE(net.node(a).resolve_hostname_address("b"));
  EXPECT_TRUE(net.node(a).lookup_p2p_address(b_address));
}

std::size_t count_events(const Seen& seen, StreamEventKind kind) {
  return static_cast<std::size_t>(std::count_if(seen.events.begin(), seen.events.end(),
                                                [&](const auto& e) { return e.kind == kind; }));
}

TEST(P2pNetworkTest, APeerThatOpensTwoThousandStreamsAndVanishesDoesNotLockTheNodeOut) {
  TestNetwork net;
  const std::size_t node = net.add_node("node");
  const std::size_t peer = net.add_node("peer");
  const std::size_t other = net.add_node("other");
  const std::size_t to_peer = net.connect(node, peer, discovering());
  net.connect(node, other, discovering());
  net.run_for(3000);
  Seen at_node;
  Seen at_other;
  bind_recorders(net.node(node), 7, at_node);
  bind_recorders(net.node(other), 8, at_other);

  // The peer (its own bound lifted) opens 2000 streams to the node: the node takes them up to
  // its bound and refuses the rest, and can open none itself.
  testing::inspect(net.node(peer)).state()->p2p.stream_limit = 4096;
  const NodeIdentity to_node = *net.node(peer).resolve_hostname_address("node");
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(net.node(peer).open_p2p_stream(to_node, 7, 9));
  ASSERT_TRUE(net.run_until_quiet());
  EXPECT_EQ(count_events(at_node, StreamEventKind::Accepted), kP2pStreamLimit);
  const NodeIdentity to_other = *net.node(node).resolve_hostname_address("other");
  EXPECT_EQ(net.node(node).open_p2p_stream(to_other, 8, 7).error(),
            CoreError::io("p2p stream id exhausted"));

  // The peer vanishes. Its streams stay while it may still be heard from...
  net.link(to_peer).options.faults.drop = 1.0;
  net.run_for(25000, 250);
  EXPECT_EQ(testing::inspect(net.node(node)).state()->p2p.streams.size(), kP2pStreamLimit);
  // ...and are released, each with a Reset event, once it has been silent for the timeout.
  net.run_for(15000, 250);
  EXPECT_EQ(count_events(at_node, StreamEventKind::Reset), kP2pStreamLimit);
  EXPECT_TRUE(testing::inspect(net.node(node)).state()->p2p.streams.empty());

  // The node opens streams again.
  const std::uint32_t opened = net.node(node).open_p2p_stream(to_other, 8, 7).value();
  ASSERT_TRUE(net.run_until_quiet());
  ASSERT_FALSE(at_node.events.empty());
  EXPECT_EQ(at_node.events.back().kind, StreamEventKind::Connected);
  EXPECT_EQ(at_node.events.back().stream_id, opened);
  EXPECT_EQ(count_events(at_other, StreamEventKind::Accepted), 1u);
}

TEST_F(DiscoveredPairTest, AnIdleStreamBetweenNodesThatHearEachOtherStaysOpen) {
  Seen at_a;
  Seen at_b;
  const std::uint32_t opened = open_stream_to_b(at_a, at_b);
  net.run_for(120000, 500);  // nothing on the stream for two minutes; discovery goes on
  ASSERT_TRUE(net.node(a).p2p_stream_op(opened, kP2pStreamData, bytes_of("still here")));
  ASSERT_TRUE(net.run_until_quiet());
  EXPECT_EQ(kinds(at_a), std::vector<StreamEventKind>{StreamEventKind::Connected});
  EXPECT_EQ(kinds(at_b),
            (std::vector<StreamEventKind>{StreamEventKind::Accepted, StreamEventKind::Data}));
}

TEST(P2pNetworkTest, AStreamToAPeerThatRestartedEndsInAReset) {
  TestNetwork net;
  const std::size_t a = net.add_node("a");
  const std::size_t c = net.add_node("c");
  const std::size_t to_c = net.connect(a, c, discovering());
  net.run_for(2000);
  Seen at_a;
  Seen at_c;
  bind_recorders(net.node(a), 10, at_a);
  bind_recorders(net.node(c), 20, at_c);
  const std::uint32_t opened =
      net.node(a).open_p2p_stream(*net.node(a).resolve_hostname_address("c"), 20, 10).value();
  ASSERT_TRUE(net.run_until_quiet());
  ASSERT_EQ(kinds(at_a), std::vector<StreamEventKind>{StreamEventKind::Connected});

  // C's process ends without a leave; a new process of the same name joins in its place.
  ASSERT_TRUE(net.cut(to_c));
  const std::size_t new_c = net.add_node("c");
  net.connect(a, new_c, discovering());
  net.run_for(2000);
  Seen at_new_c;
  bind_recorders(net.node(new_c), 20, at_new_c);
  ASSERT_TRUE(net.node(a).resolve_hostname_address("c"));

  // The new C has no such stream: its answer ends A's stream, and later sends are refused.
  ASSERT_TRUE(net.node(a).p2p_stream_op(opened, kP2pStreamData, bytes_of("lost?")));
  ASSERT_TRUE(net.run_until_quiet());
  EXPECT_EQ(kinds(at_a),
            (std::vector<StreamEventKind>{StreamEventKind::Connected, StreamEventKind::Reset}));
  EXPECT_EQ(at_a.events.back().stream_id, opened);
  EXPECT_TRUE(testing::inspect(net.node(a)).state()->p2p.streams.empty());
  EXPECT_EQ(net.node(a).p2p_stream_op(opened, kP2pStreamData, {}).error(), CoreError::bad_arg());
  EXPECT_TRUE(at_new_c.events.empty());
  EXPECT_TRUE(net.errors.empty());

  // A new stream to the new C works.
  const std::uint32_t again =
      net.node(a).open_p2p_stream(*net.node(a).resolve_hostname_address("c"), 20, 10).value();
  ASSERT_TRUE(net.run_until_quiet());
  ASSERT_TRUE(net.node(a).p2p_stream_op(again, kP2pStreamData, bytes_of("hello")));
  ASSERT_TRUE(net.run_until_quiet());
  EXPECT_EQ(kinds(at_new_c),
            (std::vector<StreamEventKind>{StreamEventKind::Accepted, StreamEventKind::Data}));
}

// A's stream to B is connected when B's process ends and starts again; A then sends a data frame
// naming B's old stream, which B's new life does not have. Either B delivers the frame once (when
// an open A sends again makes the stream anew) or A hears that it is gone: a Reset event, or the
// frame counted given up. Cases: the answers B sends arrive, or every reset toward A is lost;
// and whether A's open is still waiting for its acknowledgement (then A sends it again, after the
// data frame).
TEST(P2pNetworkTest, ADataFrameForAStreamItsRestartedReceiverLacksIsDeliveredOrCounted) {
  struct Case {
    const char* what;
    bool resets_lost;
    bool open_sent_again;
    bool delivered;  // else counted at A
  };
  const Case cases[] = {
      {"answers arrive", false, false, false},
      {"resets lost", true, false, false},
      {"resets lost, the open sent again", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestNetwork net;
    const std::size_t a = net.add_node("a");
    const std::size_t b = net.add_node("b");
    net.connect(a, b, discovering());
    net.run_for(2000);
    Seen at_a;
    Seen at_b;
    bind_recorders(net.node(a), 10, at_a);
    bind_recorders(net.node(b), 20, at_b);
    bool losing_acks = c.open_sent_again;
    net.lose = [&](std::size_t, bool towards_b, const testing::LinkFrame& frame) {
      auto packet = unpack_packet(frame.bytes);
      if (towards_b || !packet) return false;
      if (packet->data_type() == kTypeReliableAck) return losing_acks;
      if (!c.resets_lost || packet->data_type() != kTypeP2pMessage) return false;
      // The stream frame's flags follow the datagram head, the hostname and the magic.
      const auto payload = packet->payload();
      const std::size_t flags_at = 15 + std::string_view("b").size() + 5;
      return payload.size() > flags_at && (payload[flags_at] & kP2pStreamReset) != 0;
    };
    const std::uint32_t opened =
        net.node(a).open_p2p_stream(*net.node(a).resolve_hostname_address("b"), 20, 10).value();
    ASSERT_TRUE(net.run_until_quiet());
    ASSERT_EQ(kinds(at_a), std::vector<StreamEventKind>{StreamEventKind::Connected});

    net.restart_node(b);
    Seen at_new_b;
    bind_recorders(net.node(b), 20, at_new_b);
    ASSERT_TRUE(net.node(a).p2p_stream_op(opened, kP2pStreamData, bytes_of("across")));
    ASSERT_TRUE(net.run_until_quiet());
    losing_acks = false;
    net.run_for(6000);

    const std::size_t delivered = static_cast<std::size_t>(
        std::count_if(at_new_b.events.begin(), at_new_b.events.end(), [](const auto& event) {
          return event.kind == StreamEventKind::Data && event.payload == "across";
        }));
    const bool reset_at_a = count_events(at_a, StreamEventKind::Reset) > 0;
    const std::uint64_t given_up =
        testing::inspect(net.node(a)).state()->counters.end_to_end_given_up;
    EXPECT_EQ(delivered, c.delivered ? 1u : 0u);
    // Not delivered: A hears the Reset, or counts the frame given up when every reset is lost.
    EXPECT_EQ(reset_at_a, !c.resets_lost);
    if (!c.delivered && c.resets_lost) {
      EXPECT_EQ(given_up, 1u);
    }
    EXPECT_TRUE(net.errors.empty());
  }
}

}  // namespace
}  // namespace vrelmox
