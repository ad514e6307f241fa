// Peer-to-peer messaging on one Router: the directory lookups, datagrams to itself (delivered
// inside the send) and to another node (one addressed packet on the side), port bindings and
// their delivery rule, streams to itself and to a node that does not answer, and the limits:
// the stream bound, nested loopback sends, spoofed and malformed frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "services/p2p_frames.hpp"
#include "support/node_access.hpp"
#include "support/router_support.hpp"
#include "wire_format/node_key.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::inspect;
using testing::SideLog;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// What a datagram callback saw.
struct Datagram {
  std::string hostname;
  Bytes payload;
  std::uint32_t address;
  std::uint16_t source_port;
  std::uint16_t destination_port;
};

// What a stream callback saw, and on which end.
struct Event {
  std::string end;
  StreamEventKind kind;
  std::uint32_t stream_id;
  std::uint32_t peer_stream_id;
  std::uint32_t sequence;
  std::string peer;
  Bytes payload;
};

// A Router named "self" with one side that records what it is handed (discovery kept off it).
struct Rig {
  explicit Rig(std::string name = "self") {
    RouterConfig config = RouterConfig::from_handlers({});
    config.hostname = make_shared_string(name);
    auto made = testing::make_test_router(std::move(config), 1000);
    time = made.time;
    router = made.router;
    side = testing::keep_announcements_off(
        *router, router->add_side(make_shared_string("radio"), testing::recording_packed_tx(log),
                                  SideTransportConfig::plain(), false));
  }

  NodeIdentity self() { return router->identity(); }
  NodeIdentity named(std::string name) {
    NodeIdentity node;
    node.hostname = make_shared_string(name);
    node.address = 77;
    return node;
  }

  // A datagram callback that records into `datagrams` and answers `answer`.
  P2pDatagramCallback recorder(Status answer = {}) {
    return std::make_shared<const std::function<Status(const P2pDatagramInfo&)>>(
        [this, answer](const P2pDatagramInfo& info) {
          datagrams.push_back({std::string(info.source_hostname),
                               Bytes(info.payload.begin(), info.payload.end()), info.source_address,
                               info.source_port, info.destination_port});
          return answer;
        });
  }
  P2pStreamCallback stream_recorder(std::string end) {
    return std::make_shared<const std::function<Status(const P2pStreamEvent&)>>(
        [this, end](const P2pStreamEvent& event) {
          events.push_back({end, event.kind, event.stream_id, event.peer_stream_id, event.sequence,
                            std::string(event.peer_hostname),
                            Bytes(event.payload.begin(), event.payload.end())});
          return Status{};
        });
  }

  // The packets the side was handed since the last look.
  std::vector<Packet> sent() {
    std::vector<Packet> packets;
    for (const Bytes& frame : log->frames) packets.push_back(unpack_packet(frame).value());
    log->frames.clear();
    return packets;
  }

  std::shared_ptr<testing::FakeTime> time;
  std::shared_ptr<Router> router;
  std::shared_ptr<SideLog> log = std::make_shared<SideLog>();
  std::uint64_t side = 0;
  std::vector<Datagram> datagrams;
  std::vector<Event> events;
};

// A VRELMOX_P2P_MESSAGE packet from `sender` carrying `frame`.
Packet p2p_packet(std::string sender, const Bytes& frame) {
  const std::uint32_t endpoint = kEndpointDiscovery;
  return Packet::create(kTypeP2pMessage, std::span(&endpoint, 1), sender, 5, next_packet_id(),
                        frame)
      .value();
}

// ---- directory ---------------------------------------------------------------------------------

TEST(RouterP2pTest, TheDirectoryResolvesKnownNamesAndAddresses) {
  Rig rig;
  const std::uint32_t address = rig.router->current_address();
  const auto self = rig.router->resolve_hostname_address("self");
  ASSERT_TRUE(self);
  EXPECT_EQ(*self->hostname, "self");
  EXPECT_EQ(self->address, address);
  EXPECT_EQ(*rig.router->lookup_p2p_address(address)->hostname, "self");
  // Names compare bytewise.
  EXPECT_FALSE(rig.router->resolve_hostname_address("Self"));
  EXPECT_FALSE(rig.router->resolve_hostname_address("other"));
  EXPECT_FALSE(rig.router->lookup_p2p_address(address + 1));
  // An address whose name the hostname book does not hold resolves to nothing.
  inspect(rig.router).state()->books.addresses.file(address + 1, "ghost");
  EXPECT_FALSE(rig.router->lookup_p2p_address(address + 1));
}

// ---- datagrams ---------------------------------------------------------------------------------

TEST(RouterP2pTest, ADatagramToItselfIsDeliveredInsideTheSend) {
  Rig rig;
  ASSERT_TRUE(rig.router->bind_p2p_port(7, rig.recorder()));
  ASSERT_TRUE(rig.router->send_p2p_datagram(rig.self(), 7, 0, bytes_of("ping")));
  ASSERT_EQ(rig.datagrams.size(), 1u);
  const Datagram& got = rig.datagrams[0];
  EXPECT_EQ(got.hostname, "self");
  EXPECT_EQ(got.payload, bytes_of("ping"));
  EXPECT_EQ(got.address, rig.router->current_address());
  EXPECT_EQ(got.source_port, 0);
  EXPECT_EQ(got.destination_port, 7);
  // Nothing went out on the side.
  EXPECT_TRUE(rig.sent().empty());

  // An empty payload; a port nobody bound takes the datagram without error.
  ASSERT_TRUE(rig.router->send_p2p_datagram(rig.self(), 7, 3, {}));
  EXPECT_TRUE(rig.datagrams.back().payload.empty());
  EXPECT_TRUE(rig.router->send_p2p_datagram(rig.self(), 8, 3, bytes_of("x")));
  EXPECT_EQ(rig.datagrams.size(), 2u);
}

TEST(RouterP2pTest, AFailingCallbackFailsTheSendAndStopsTheRest) {
  Rig rig;
  std::vector<std::string> order;
  auto named = [&](std::string name, bool ok) {
    return std::make_shared<const std::function<Status(const P2pDatagramInfo&)>>(
        [&order, name, ok](const P2pDatagramInfo&) -> Status {
          order.push_back(name);
          if (!ok) return fail(CoreError::io("refused"));
          return {};
        });
  };
  const auto twice = named("first", true);
  ASSERT_TRUE(rig.router->bind_p2p_port(7, twice));
  ASSERT_TRUE(rig.router->bind_p2p_port(7, twice));
  ASSERT_TRUE(rig.router->bind_p2p_port(7, named("second", false)));
  ASSERT_TRUE(rig.router->bind_p2p_port(7, named("third", true)));
  EXPECT_EQ(rig.router->send_p2p_datagram(rig.self(), 7, 1, bytes_of("x")).error(),
            CoreError::io("refused"));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "first", "second"}));

  // Cleared, the port takes datagrams without calling anything.
  rig.router->clear_p2p_port(7);
  rig.router->clear_p2p_port(8);  // never bound: nothing happens
  order.clear();
  EXPECT_TRUE(rig.router->send_p2p_datagram(rig.self(), 7, 1, bytes_of("x")));
  EXPECT_TRUE(order.empty());
}

TEST(RouterP2pTest, ACallbackThatClearsItsPortStillLetsTheDeliveryFinish) {
  Rig rig;
  int later = 0;
  Router& router = *rig.router;
  ASSERT_TRUE(
      router.bind_p2p_port(7, std::make_shared<const std::function<Status(const P2pDatagramInfo&)>>(
                                  [&router](const P2pDatagramInfo&) {
                                    router.clear_p2p_port(7);
                                    return Status{};
                                  })));
  ASSERT_TRUE(
      router.bind_p2p_port(7, std::make_shared<const std::function<Status(const P2pDatagramInfo&)>>(
                                  [&later](const P2pDatagramInfo&) {
                                    ++later;
                                    return Status{};
                                  })));
  ASSERT_TRUE(router.send_p2p_datagram(rig.self(), 7, 1, {}));
  EXPECT_EQ(later, 1);
  ASSERT_TRUE(router.send_p2p_datagram(rig.self(), 7, 1, {}));
  EXPECT_EQ(later, 1);
}

TEST(RouterP2pTest, ADatagramToAnotherNodeIsOnePacketAddressedToIt) {
  Rig rig;
  ASSERT_TRUE(rig.router->send_p2p_datagram(rig.named("far"), 9, 4, bytes_of("hello")));
  const std::vector<Packet> sent = rig.sent();
  ASSERT_EQ(sent.size(), 1u);
  const Packet& packet = sent[0];
  EXPECT_EQ(packet.data_type(), kTypeP2pMessage);
  EXPECT_EQ(std::vector<std::uint32_t>(packet.endpoints().begin(), packet.endpoints().end()),
            std::vector<std::uint32_t>{kEndpointDiscovery});
  EXPECT_EQ(packet.sender_view(), "self");
  EXPECT_EQ(packet.timestamp(), 1000u);  // no network time yet: the clock
  EXPECT_EQ(
      std::vector<std::uint64_t>(packet.sender_hashes().begin(), packet.sender_hashes().end()),
      std::vector<std::uint64_t>{sender_hash("far")});
  const Bytes expected =
      encode_p2p_datagram(9, 4, rig.router->current_address(), "self", bytes_of("hello")).value();
  EXPECT_EQ(Bytes(packet.payload().begin(), packet.payload().end()), expected);
}

TEST(RouterP2pTest, SendArgumentsAndLimits) {
  Rig rig;
  EXPECT_EQ(rig.router->send_p2p_datagram(rig.self(), 0, 1, {}).error(), CoreError::bad_arg());
  EXPECT_TRUE(rig.sent().empty());
  // A sender id of 65535 bytes still fits the frame; one more byte does not.
  ASSERT_TRUE(rig.router->bind_p2p_port(1, rig.recorder()));
  rig.router->set_sender_id(std::string(65535, 'n'));
  ASSERT_TRUE(rig.router->send_p2p_datagram(rig.self(), 1, 1, {}));
  EXPECT_EQ(rig.datagrams.size(), 1u);
  rig.router->set_sender_id(std::string(65536, 'n'));
  EXPECT_EQ(rig.router->send_p2p_datagram(rig.self(), 1, 1, {}).error(),
            CoreError::pack("p2p hostname too long"));
  EXPECT_EQ(rig.datagrams.size(), 1u);
}

TEST(RouterP2pTest, MalformedAndSpoofedFramesDeliverNothing) {
  Rig rig;
  ASSERT_TRUE(rig.router->bind_p2p_port(7, rig.recorder()));
  ASSERT_TRUE(rig.router->bind_p2p_stream_port(7, rig.stream_recorder("self")));
  const std::uint32_t address = 4242;
  auto datagram = [&](std::string hostname, const Bytes& payload) {
    return encode_p2p_datagram(7, 20, address, hostname, payload).value();
  };
  Bytes trailing = datagram("peer", bytes_of("x"));
  trailing.push_back(0);
  EXPECT_EQ(rig.router->receive(p2p_packet("peer", trailing)).error(),
            CoreError::unpack("p2p frame length"));
  // A payload that starts like a stream frame is one, and is refused as one.
  EXPECT_EQ(rig.router->receive(p2p_packet("peer", datagram("peer", bytes_of("VDSP..")))).error(),
            CoreError::unpack("p2p stream frame short"));
  // A frame that names another sender than its packet is dropped without error.
  EXPECT_TRUE(rig.router->receive(p2p_packet("mallory", datagram("trusted", bytes_of("x")))));
  const Bytes open = build_p2p_stream_frame(kP2pStreamOpen, 5, 0, 0, {}).value();
  EXPECT_TRUE(rig.router->receive(p2p_packet("mallory", datagram("trusted", open))));
  EXPECT_TRUE(rig.datagrams.empty());
  EXPECT_TRUE(rig.events.empty());
  EXPECT_TRUE(inspect(rig.router).state()->p2p.streams.empty());
  // The genuine datagram arrives.
  ASSERT_TRUE(rig.router->receive(p2p_packet("trusted", datagram("trusted", bytes_of("x")))));
  ASSERT_EQ(rig.datagrams.size(), 1u);
  EXPECT_EQ(rig.datagrams[0].hostname, "trusted");
  EXPECT_EQ(rig.datagrams[0].address, address);
}

TEST(RouterP2pTest, NestedLoopbackSendsWaitForTheNextPass) {
  Rig rig;
  Router& router = *rig.router;
  int calls = 0;
  // Each delivery sends the next datagram to the node itself, twenty in all.
  ASSERT_TRUE(
      router.bind_p2p_port(7, std::make_shared<const std::function<Status(const P2pDatagramInfo&)>>(
                                  [&](const P2pDatagramInfo&) -> Status {
                                    if (++calls >= 20) return {};
                                    return router.send_p2p_datagram(router.identity(), 7, 7, {});
                                  })));
  ASSERT_TRUE(router.send_p2p_datagram(router.identity(), 7, 7, {}));
  // Eight nested deliveries, then the ninth waits on the receive queue.
  EXPECT_EQ(calls, 8);
  EXPECT_EQ(inspect(router).state()->tables.rx_queue.length(), 1u);
  ASSERT_TRUE(router.process_all_queues(0));
  EXPECT_EQ(calls, 20);
  EXPECT_EQ(inspect(router).state()->tables.rx_queue.length(), 0u);
}

// ---- streams -----------------------------------------------------------------------------------

// The stream id after `id`: ids run on by one, 4294967295 followed by 1.
std::uint32_t next_stream_id(std::uint32_t id) {
  return id == std::numeric_limits<std::uint32_t>::max() ? 1 : id + 1;
}

TEST(RouterP2pTest, AStreamToItselfConnectsBeforeItIsAccepted) {
  Rig rig;
  Router& router = *rig.router;
  ASSERT_TRUE(router.bind_p2p_stream_port(10, rig.stream_recorder("opener")));
  ASSERT_TRUE(router.bind_p2p_stream_port(20, rig.stream_recorder("acceptor")));
  // The node numbers its streams on by one (skipping 0) from a point drawn for its life.
  const std::uint32_t opened = router.open_p2p_stream(rig.self(), 20, 10).value();
  EXPECT_NE(opened, 0u);
  ASSERT_EQ(rig.events.size(), 2u);
  EXPECT_EQ(rig.events[0].end, "opener");
  EXPECT_EQ(rig.events[0].kind, StreamEventKind::Connected);
  EXPECT_EQ(rig.events[0].stream_id, opened);
  EXPECT_EQ(rig.events[1].end, "acceptor");
  EXPECT_EQ(rig.events[1].kind, StreamEventKind::Accepted);
  const std::uint32_t accepted = rig.events[1].stream_id;
  EXPECT_EQ(accepted, next_stream_id(opened));
  EXPECT_EQ(rig.events[0].peer_stream_id, accepted);
  EXPECT_EQ(rig.events[1].peer_stream_id, opened);
  EXPECT_EQ(rig.events[1].peer, "self");
  EXPECT_EQ(rig.events[1].sequence, 0u);

  // Data both ways, each end counting its own sequence from 1.
  rig.events.clear();
  ASSERT_TRUE(router.p2p_stream_op(opened, kP2pStreamData, bytes_of("a")));
  ASSERT_TRUE(router.p2p_stream_op(opened, kP2pStreamData, bytes_of("b")));
  ASSERT_TRUE(router.p2p_stream_op(accepted, kP2pStreamData, bytes_of("c")));
  ASSERT_EQ(rig.events.size(), 3u);
  EXPECT_EQ(rig.events[0].end, "acceptor");
  EXPECT_EQ(rig.events[0].payload, bytes_of("a"));
  EXPECT_EQ(rig.events[0].sequence, 1u);
  EXPECT_EQ(rig.events[1].sequence, 2u);
  EXPECT_EQ(rig.events[2].end, "opener");
  EXPECT_EQ(rig.events[2].sequence, 1u);
  EXPECT_EQ(rig.events[2].kind, StreamEventKind::Data);

  // Closing ends both records; the closed id is refused afterwards.
  rig.events.clear();
  ASSERT_TRUE(router.p2p_stream_op(opened, kP2pStreamClose, {}));
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0].end, "acceptor");
  EXPECT_EQ(rig.events[0].kind, StreamEventKind::Closed);
  EXPECT_EQ(rig.events[0].sequence, 3u);
  EXPECT_TRUE(inspect(router).state()->p2p.streams.empty());
  EXPECT_EQ(router.p2p_stream_op(opened, kP2pStreamClose, {}).error(), CoreError::bad_arg());
  EXPECT_EQ(router.p2p_stream_op(accepted, kP2pStreamData, {}).error(), CoreError::bad_arg());
  // The ids run on past the freed ones.
  EXPECT_EQ(router.open_p2p_stream(rig.self(), 20, 10).value(), next_stream_id(accepted));
}

// Each life of a node starts its stream ids at a point of its own, so that a node started again
// does not give its new streams the ids of its previous life's streams, which its peers may still
// name in their frames. (Two draws meet with a chance of one in 2^32.)
TEST(RouterP2pTest, ANodeStartedAgainNumbersItsStreamsElsewhere) {
  Rig first;
  Rig again;
  const std::uint32_t before = first.router->open_p2p_stream(first.named("far"), 20, 10).value();
  const std::uint32_t after = again.router->open_p2p_stream(again.named("far"), 20, 10).value();
  EXPECT_NE(before, 0u);
  EXPECT_NE(after, 0u);
  EXPECT_NE(before, after);
}

TEST(RouterP2pTest, UntilAcceptedEachFrameFollowsTheOpenAgain) {
  Rig rig;
  const std::uint32_t id = rig.router->open_p2p_stream(rig.named("far"), 20, 10).value();
  std::vector<Packet> keep;  // the frames borrow from the packets
  auto frames = [&] {
    std::vector<P2pStreamFrame> out;
    keep = rig.sent();
    for (const Packet& packet : keep) {
      const P2pDatagram datagram = decode_p2p_datagram(packet.payload()).value();
      EXPECT_EQ(datagram.dst_port, 20);
      EXPECT_EQ(datagram.src_port, 10);
      out.push_back(decode_p2p_stream_frame(datagram.payload).value());
    }
    return out;
  };
  auto opening = frames();
  ASSERT_EQ(opening.size(), 1u);
  EXPECT_EQ(opening[0].flags, kP2pStreamOpen);
  EXPECT_EQ(opening[0].sender_stream_id, id);
  EXPECT_EQ(opening[0].receiver_stream_id, 0u);
  EXPECT_EQ(opening[0].sequence, 0u);

  ASSERT_TRUE(rig.router->p2p_stream_op(id, kP2pStreamData, bytes_of("z")));
  auto data = frames();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].flags, kP2pStreamOpen);
  EXPECT_EQ(data[1].flags, kP2pStreamData);
  EXPECT_EQ(data[1].sequence, 1u);
  EXPECT_EQ(data[1].receiver_stream_id, 0u);

  ASSERT_TRUE(rig.router->p2p_stream_op(id, kP2pStreamReset, {}));
  auto reset = frames();
  ASSERT_EQ(reset.size(), 2u);
  EXPECT_EQ(reset[1].flags, kP2pStreamReset);
  EXPECT_EQ(reset[1].sequence, 2u);
  EXPECT_TRUE(inspect(rig.router).state()->p2p.streams.empty());
}

TEST(RouterP2pTest, AStreamWhoseOpenCannotBeSentIsNotKept) {
  Rig rig;
  const std::uint64_t failing = rig.router->add_side(
      make_shared_string("broken"), SideTxPacked{[](std::span<const std::uint8_t>) -> Status {
        return fail(CoreError::io("link down"));
      }},
      SideTransportConfig::plain(), false);
  testing::keep_announcements_off(*rig.router, failing);
  ASSERT_TRUE(rig.router->remove_side(rig.side));  // the broken side is the only way out
  auto opened = rig.router->open_p2p_stream(rig.named("far"), 20, 10);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(inspect(rig.router).state()->p2p.streams.empty());
  EXPECT_EQ(rig.router->open_p2p_stream(rig.self(), 0, 10).error(), CoreError::bad_arg());
  EXPECT_EQ(rig.router->open_p2p_stream(rig.self(), 20, 0).error(), CoreError::bad_arg());
}

TEST(RouterP2pTest, OpeningPastTheStreamBoundIsRefused) {
  Rig rig;
  inspect(rig.router).state()->p2p.stream_limit = 2;
  ASSERT_TRUE(rig.router->open_p2p_stream(rig.named("far"), 20, 10));
  ASSERT_TRUE(rig.router->open_p2p_stream(rig.named("far"), 20, 11));
  (void)rig.sent();
  EXPECT_EQ(rig.router->open_p2p_stream(rig.named("far"), 20, 12).error(),
            CoreError::io("p2p stream id exhausted"));
  EXPECT_TRUE(rig.sent().empty());
  // A peer's open past the bound is answered with a reset and leaves nothing behind.
  const Bytes open = build_p2p_stream_frame(kP2pStreamOpen, 9, 0, 0, {}).value();
  ASSERT_TRUE(
      rig.router->receive(p2p_packet("far", encode_p2p_datagram(10, 30, 77, "far", open).value())));
  std::vector<Packet> answer;
  for (Packet& packet : rig.sent()) {
    if (packet.sender_view() == "self") answer.push_back(std::move(packet));
  }
  ASSERT_EQ(answer.size(), 1u);
  const P2pDatagram datagram = decode_p2p_datagram(answer[0].payload()).value();
  EXPECT_EQ(datagram.dst_port, 30);
  const P2pStreamFrame reset = decode_p2p_stream_frame(datagram.payload).value();
  EXPECT_EQ(reset.flags, kP2pStreamReset);
  EXPECT_EQ(reset.receiver_stream_id, 9u);
  EXPECT_EQ(inspect(rig.router).state()->p2p.streams.size(), 2u);
}

}  // namespace
}  // namespace vrelmox
