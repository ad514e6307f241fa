// Dispatch of received packets: handler order and forms, addressing, the built-in type ranges,
// handler failures with their retries, counters and failure reports.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/registry.hpp"
#include "config/stderr_lines.hpp"
#include "config/tuning.hpp"
#include "link/reliable_control.hpp"
#include "router/router.hpp"
#include "support/node_access.hpp"
#include "support/result_printers.hpp"
#include "support/router_support.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::inspect;

using testing::SideLog;

constexpr std::uint32_t kA = 84;
constexpr std::uint32_t kB = 85;
constexpr std::uint32_t kC = 86;
constexpr std::uint32_t kType = 520;
constexpr std::uint32_t kReliableType = 521;

void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.endpoint_exists(kA)) return;
  ASSERT_TRUE(registry.register_endpoint(kA, "DISPATCH_A", "", false));
  ASSERT_TRUE(registry.register_endpoint(kB, "DISPATCH_B", "", false));
  ASSERT_TRUE(registry.register_endpoint(kC, "DISPATCH_C", "", false));
  const std::uint32_t endpoints[] = {kA};
  ASSERT_TRUE(registry.register_data_type(kType, "DISPATCH_TYPE", "",
                                          WireShape::make_dynamic(ElementKind::UInt8), endpoints,
                                          ReliableMode::None, 20, E2eEncryptionPolicy::PreferOff));
  ASSERT_TRUE(registry.register_data_type(
      kReliableType, "DISPATCH_RELIABLE", "", WireShape::make_dynamic(ElementKind::UInt8),
      endpoints, ReliableMode::Ordered, 20, E2eEncryptionPolicy::PreferOff));
}

Packet make(std::uint32_t type, std::vector<std::uint32_t> endpoints,
            std::vector<std::uint8_t> payload = {7}, std::vector<std::uint64_t> destinations = {},
            std::string sender = "remote") {
  return Packet::create(type, endpoints, sender, 1234, next_packet_id(), payload, std::nullopt,
                        std::make_shared<const std::vector<std::uint64_t>>(destinations))
      .value();
}

// A handler that records "<name>" (or "<name>:<type>") per call and fails while `fails` says so.
struct Recorder {
  std::vector<std::string> events;
  std::function<bool(const Packet*)> fails = [](const Packet*) { return false; };

  EndpointHandler packet(std::uint32_t endpoint, std::string name) {
    return EndpointHandler::for_packets(endpoint, [this, name](const Packet& p) -> Status {
      events.push_back(name + ":" + std::to_string(p.data_type()));
      if (fails(&p)) return fail(CoreError::io("handler refused"));
      return {};
    });
  }
  EndpointHandler packed(std::uint32_t endpoint, std::string name) {
    return EndpointHandler::for_packed(
        endpoint, [this, name](std::span<const std::uint8_t> b) -> Status {
          auto p = unpack_packet(b);
          events.push_back(name + ":" + std::to_string(p ? p->data_type() : 999));
          if (fails(p ? &*p : nullptr)) {
            return fail(CoreError::io("handler refused"));
          }
          return {};
        });
  }
};

// One Router named "rx-node" with an input side and an output side that record their frames.
struct Node {
  explicit Node(std::vector<EndpointHandler> handlers, bool reliable_sides = false) {
    register_schema();
    RouterConfig config = RouterConfig::from_handlers(std::move(handlers));
    config.hostname = make_shared_string("rx-node");
    router = testing::make_test_router(std::move(config)).router;
    in = router->add_side(make_shared_string("in"), testing::recording_packed_tx(in_log),
                          SideTransportConfig::plain(), reliable_sides);
    out = router->add_side(make_shared_string("out"), testing::recording_packed_tx(out_log),
                           SideTransportConfig::plain(), reliable_sides);
    testing::keep_announcements_off(*router, in);
    testing::keep_announcements_off(*router, out);
  }

  // The data types of the packets a side was handed (and forgets them).
  static std::vector<std::uint32_t> types(SideLog& log) {
    std::vector<std::uint32_t> out;
    for (const auto& bytes : log.frames) out.push_back(peek_header(bytes).value().data_type);
    log.frames.clear();
    return out;
  }

  std::shared_ptr<SideLog> in_log = std::make_shared<SideLog>();
  std::shared_ptr<SideLog> out_log = std::make_shared<SideLog>();
  std::shared_ptr<Router> router;
  std::uint64_t in = 0, out = 0;
};

// What `call` writes to standard error (repeats of lines written before it included).
template <class F>
std::string stderr_of(F call) {
  forget_stderr_lines();
  ::testing::internal::CaptureStderr();
  call();
  return ::testing::internal::GetCapturedStderr();
}

TEST(RouterDispatchTest, HandlersRunByEndpointThenRegistration) {
  Recorder rec;
  Node node({rec.packet(kC, "c1"), rec.packed(kA, "a"), rec.packet(kC, "c2")});
  const Packet packet = make(kType, {kC, kA, kC});
  const std::vector<std::string> expected = {"a:520", "c1:520", "c2:520"};
  ASSERT_TRUE(node.router->receive_packet_from_side(node.in, packet));
  EXPECT_EQ(rec.events, expected);
  rec.events.clear();
  // The packed form reaches the same handlers in the same order.
  const Packet again = make(kType, {kC, kA, kC});
  ASSERT_TRUE(node.router->receive_packed_from_side(node.in, *pack_packet(again).value()));
  EXPECT_EQ(rec.events, expected);
  // Every endpoint is served here: neither form travels on.
  EXPECT_TRUE(Node::types(*node.out_log).empty());
}

TEST(RouterDispatchTest, DestinationListsDecideLocalDelivery) {
  Recorder rec;
  Node node({rec.packet(kA, "a")});
  const std::uint64_t me = sender_hash("rx-node");
  const std::uint64_t other = sender_hash("elsewhere");
  struct Case {
    const char* name;
    std::vector<std::uint64_t> destinations;
    bool delivered;
    bool forwarded;  // a packet for this node's handlers alone stays here
  };
  for (const Case& c : {Case{"every node", {}, true, false}, Case{"this node", {me}, true, false},
                        Case{"this node and another", {other, me}, true, true},
                        Case{"another node", {other}, false, true}}) {
    SCOPED_TRACE(c.name);
    rec.events.clear();
    for (bool packed : {false, true}) {
      const Packet packet = make(kType, {kA}, {1}, c.destinations);
      ASSERT_TRUE(packed
                      ? node.router->receive_packed_from_side(node.in, *pack_packet(packet).value())
                      : node.router->receive_packet_from_side(node.in, packet));
      EXPECT_EQ(Node::types(*node.out_log),
                c.forwarded ? std::vector<std::uint32_t>{kType} : std::vector<std::uint32_t>{});
    }
    EXPECT_EQ(rec.events.size(), c.delivered ? 2u : 0u);
  }
}

TEST(RouterDispatchTest, BuiltInTypesGoToTheirServices) {
  Recorder rec;
  Node node({rec.packet(kEndpointError, "error-endpoint")});
  const std::vector<std::uint8_t> control_payload(8, 0);
  const std::uint64_t other = sender_hash("elsewhere");
  struct Case {
    const char* name;
    Packet packet;
    bool from_side;
    bool packed;
    std::vector<std::string> handled;
    bool forwarded;
  };
  const Case cases[] = {
      {"control from a side: the link layer's",
       make(kTypeReliableAck, {kEndpointError}, control_payload),
       true,
       false,
       {},
       false},
      // Delivered like other packets; not forwarded onto sides without hop-by-hop reliability.
      {"control without a side: a packet like others",
       make(kTypeReliableAck, {kEndpointError}, control_payload),
       false,
       false,
       {"error-endpoint:1"},
       false},
      {"packed control without a side ends at the link layer",
       make(kTypeReliableAck, {kEndpointError}, control_payload),
       false,
       true,
       {},
       false},
      {"discovery announce ends at discovery",
       make(kTypeDiscoveryAnnounce, {kEndpointDiscovery}, {}),
       true,
       false,
       {},
       false},
      {"discovery schema travels on",
       // Version 3, no endpoints, no types.
       make(kTypeDiscoverySchema, {kEndpointDiscovery}, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       true,
       false,
       {},
       true},
      {"time sync travels on through its service",
       make(kTypeTimeSyncRequest, {kEndpointTimeSync}, std::vector<std::uint8_t>(16, 0)),
       true,
       false,
       {},
       true},
      {"peer-to-peer for another node travels on",
       make(kTypeP2pMessage, {kEndpointDiscovery}, {1}, {other}),
       true,
       true,
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.events.clear();
    node.out_log->frames.clear();
    node.in_log->frames.clear();
    inspect(node.router).state()->tables.topology.clear();  // what a case's discovery recorded
    const PacketForm form =
        c.packed ? PacketForm(pack_packet(c.packet).value()) : PacketForm(c.packet);
    const std::optional<std::uint64_t> source =
        c.from_side ? std::optional<std::uint64_t>(node.in) : std::nullopt;
    ASSERT_TRUE(inspect(node.router).process_rx_item(RxItem{source, form, 0}, false));
    EXPECT_EQ(rec.events, c.handled);
    EXPECT_EQ(!node.out_log->frames.empty(), c.forwarded);
  }
}

TEST(RouterDispatchTest, FailingHandlersAreRetriedCountedAndForgotten) {
  Recorder rec;
  int a_calls = 0;
  Node node({EndpointHandler::for_packets(kA,
                                          [&](const Packet&) -> Status {
                                            ++a_calls;
                                            return fail(CoreError::io("handler refused"));
                                          }),
             rec.packet(kB, "b")});
  const Packet packet = make(kType, {kA, kB});
  // Every handler runs, and the receive succeeds: the failure is counted and reported.
  ASSERT_TRUE(node.router->receive_packet_from_side(node.in, packet));
  EXPECT_EQ(a_calls, 3);  // max_handler_retries
  {
    auto state = inspect(node.router).state();
    EXPECT_EQ(state->counters.total_handler_failures, 1u);
    EXPECT_EQ(state->counters.total_handler_retries, 3u);
    const SideCounters& side = state->counters.sides.at(node.in);
    EXPECT_EQ(side.local_handler_failures, 1u);
    EXPECT_EQ(side.total_handler_retries, 3u);
    EXPECT_EQ(side.local_delivery_packets, 1u);
    EXPECT_EQ(side.data_types.at(kType).handler_failures, 1u);
  }
  // The report went at once to the other served endpoint, B, before B's own turn.
  EXPECT_EQ(rec.events, (std::vector<std::string>{"b:0", "b:520"}));
  // The packet was forgotten: a retransmission is delivered again.
  ASSERT_TRUE(node.router->receive_packet_from_side(node.in, packet));
  EXPECT_EQ(a_calls, 6);
}

TEST(RouterDispatchTest, AFailingHandlerLeavesTheRestOfTheQueueToTheSameCall) {
  // Four packets wait on each queue; the handler refuses the first. One processing call
  // succeeds and delivers the other three of each.
  struct Case {
    const char* name;
    std::function<Status(Router&, const Packet&, std::uint64_t side)> queue;
  };
  const Case cases[] = {
      {"received", [](Router& r, const Packet& p,
                      std::uint64_t side) { return r.rx_packet_to_queue_from_side(side, p); }},
      {"received without a side",
       [](Router& r, const Packet& p, std::uint64_t) { return r.rx_packet_to_queue(p); }},
      {"sent by the node", [](Router& r, const Packet& p,
                              std::uint64_t) { return r.transmit_message_queue(p); }},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> delivered;
    Node node({EndpointHandler::for_packets(kA, [&](const Packet& p) -> Status {
      if (p.payload()[0] == 0) return fail(CoreError::io("handler refused"));
      delivered.push_back(p.payload()[0]);
      return {};
    })});
    for (std::uint8_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(c.queue(*node.router, make(kType, {kA}, {i}), node.in)) << c.name;
    }
    (void)stderr_of([&] { EXPECT_TRUE(node.router->process_all_queues(0)) << c.name; });
    EXPECT_EQ(delivered, (std::vector<std::uint8_t>{1, 2, 3})) << c.name;
    EXPECT_EQ(inspect(node.router).state()->counters.total_handler_failures, 1u) << c.name;
  }
}

TEST(RouterDispatchTest, AHandlerReusingTheReceiveBufferChangesNothingForwarded) {
  // A driver's handler fills the buffer it was given by the host with the next frame (or
  // anything) before the Router forwards the packet: what leaves is what came in.
  // B is served nowhere here, so the packet travels on after A's handler ran.
  const Packet first = make(kType, {kA, kB}, {1, 2, 3});
  const Packet next = make(kType, {kA, kB}, {9});
  const SharedBytes first_bytes = pack_packet(first).value();
  const SharedBytes next_bytes = pack_packet(next).value();
  struct Case {
    const char* name;
    bool packed_handler;
    bool junk;  // else the next frame
  };
  for (const Case& c : {Case{"packet handler, junk", false, true},
                        Case{"packed handler, junk", true, true},
                        Case{"packet handler, next frame", false, false},
                        Case{"packed handler, next frame", true, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buffer(first_bytes->begin(), first_bytes->end());
    auto reuse = [&] {
      if (c.junk) {
        std::fill(buffer.begin(), buffer.end(), 0xA5);
      } else {
        std::copy_n(next_bytes->begin(), std::min(buffer.size(), next_bytes->size()),
                    buffer.begin());
      }
    };
    std::vector<Packet> delivered;
    Node node({c.packed_handler ? EndpointHandler::for_packed(
                                      kA,
                                      [&](std::span<const std::uint8_t> bytes) -> Status {
                                        delivered.push_back(unpack_packet(bytes).value());
                                        reuse();
                                        return {};
                                      })
                                : EndpointHandler::for_packets(kA, [&](const Packet& p) -> Status {
                                    delivered.push_back(p);
                                    reuse();
                                    return {};
                                  })});
    ASSERT_TRUE(node.router->receive_packed_from_side(node.in, buffer));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], first);
    ASSERT_EQ(node.out_log->frames.size(), 1u);
    EXPECT_EQ(unpack_packet(node.out_log->frames[0]).value(), first);
  }
}

TEST(RouterDispatchTest, ATransmitReusingTheReceiveBufferChangesNoAcknowledgementSentOn) {
  // An end-to-end acknowledgement for another node is read from the host's bytes and travels on
  // along its packet's return route; the callback of that route's side fills the host's buffer
  // with junk before it takes the frame: what leaves is what came in.
  register_schema();
  std::vector<std::uint8_t> buffer;
  auto back_log = std::make_shared<SideLog>();
  auto far_log = std::make_shared<SideLog>();
  std::shared_ptr<Router> router = testing::make_test_router().router;
  const std::uint64_t back = router->add_side(
      make_shared_string("back"),
      testing::packed_tx_running([&] { std::fill(buffer.begin(), buffer.end(), 0xA5); }, back_log),
      SideTransportConfig::plain(), false);
  const std::uint64_t far =
      router->add_side(make_shared_string("far"), testing::recording_packed_tx(far_log),
                       SideTransportConfig::plain(), false);
  testing::keep_announcements_off(*router, back);
  testing::keep_announcements_off(*router, far);
  // A reliable packet from `back` for an endpoint served elsewhere goes on to `far`, and its
  // return route is `back`.
  const Packet packet = make(kReliableType, {kB});
  ASSERT_TRUE(router->receive_packet_from_side(back, packet));
  ASSERT_EQ(far_log->frames.size(), 1u);

  const Packet ack = make_e2e_ack_packet(packet_dedup_hash(packet), "far-node", 5).value().packet;
  const SharedBytes ack_bytes = pack_packet(ack).value();
  buffer.assign(ack_bytes->begin(), ack_bytes->end());
  ASSERT_TRUE(read_small_link_packet(buffer));  // read the way a link packet is
  ASSERT_TRUE(router->receive_packed_from_side(far, buffer));
  ASSERT_EQ(back_log->frames.size(), 1u);
  EXPECT_EQ(unpack_packet(back_log->frames[0]).value(), ack);
}

TEST(RouterDispatchTest, AHandlerLoggingToItsOwnEndpointMeetsADepthLimit) {
  // The handler of A logs to A again, inside its own delivery: past eight levels the log is
  // refused, on whatever thread, and no level is called again for that refusal.
  std::vector<Status> logged;  // what each level's log call gave, innermost first
  std::shared_ptr<Router> router;
  int calls = 0;
  Node node({EndpointHandler::for_packets(kA, [&](const Packet&) -> Status {
    ++calls;
    const std::uint8_t value[] = {1};
    Status status = router->log_now_u8(kType, value, 1);
    logged.push_back(status);
    return status;
  })});
  router = node.router;
  Status top;
  (void)stderr_of([&] {
    std::thread([&] {
      const std::uint8_t value[] = {0};
      top = router->log_now_u8(kType, value, 1);
    }).join();
  });
  EXPECT_EQ(calls, 8);
  ASSERT_EQ(logged.size(), 8u);
  EXPECT_EQ(logged.front(), fail(CoreError::handler("local delivery nested too deep")));
  for (std::size_t i = 1; i < logged.size(); ++i) {
    EXPECT_EQ(logged[i], fail(CoreError::handler("local handler failed")));
  }
  EXPECT_EQ(top, fail(CoreError::handler("local handler failed")));
  // The limit counts nesting, not calls: the next log nests as deep again.
  calls = 0;
  (void)stderr_of([&] { (void)router->log_now_u8(kType, std::array<std::uint8_t, 1>{2}.data(), 1); });
  EXPECT_EQ(calls, 8);
}

TEST(RouterDispatchTest, AHandlerThatRecoversCountsItsRetries) {
  int calls = 0;
  Node node({EndpointHandler::for_packets(kA, [&](const Packet&) -> Status {
    return ++calls < 3 ? Status(fail(CoreError::io("not yet"))) : Status{};
  })});
  ASSERT_TRUE(node.router->receive_packet_from_side(node.in, make(kType, {kA})));
  auto state = inspect(node.router).state();
  EXPECT_EQ(state->counters.total_handler_retries, 2u);
  EXPECT_EQ(state->counters.total_handler_failures, 0u);
  EXPECT_EQ(state->counters.sides.at(node.in).total_handler_retries, 0u);
}

TEST(RouterDispatchTest, EndToEndAcknowledgementsWhateverTheHandlersMadeOfThePacket) {
  bool refuse = true;
  Node node({EndpointHandler::for_packets(kA,
                                          [&](const Packet&) -> Status {
                                            if (refuse)
                                              return fail(CoreError::io("handler refused"));
                                            return {};
                                          })},
            true);
  auto acks = [&](SideLog& log) {
    std::vector<std::uint64_t> acked;
    for (const auto& bytes : log.frames) {
      auto p = unpack_packet(bytes);
      if (p && p->data_type() == kTypeReliableAck && p->sender_view() == "E2EACK:rx-node") {
        acked.push_back(e2e_ack_identity(*p).value());
      }
    }
    log.frames.clear();
    return acked;
  };
  // A handler that fails still has the packet acknowledged (its failure is reported), back on
  // the side it came in on only.
  const Packet refused = make(kReliableType, {kA});
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(node.router->receive_packet_from_side(node.in, refused));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(acks(*node.in_log), std::vector<std::uint64_t>{packet_dedup_hash(refused)});
  EXPECT_TRUE(acks(*node.out_log).empty());
  refuse = false;
  const Packet taken = make(kReliableType, {kA});
  ASSERT_TRUE(node.router->receive_packet_from_side(node.out, taken));
  EXPECT_EQ(acks(*node.out_log), std::vector<std::uint64_t>{packet_dedup_hash(taken)});
  EXPECT_TRUE(acks(*node.in_log).empty());
  // A packet of a type without reliable mode is acknowledged only when it names its nodes; one
  // handed in by the host (no side) never is.
  ASSERT_TRUE(node.router->receive_packet_from_side(node.in, make(kType, {kA})));
  EXPECT_TRUE(acks(*node.in_log).empty());
  const Packet named = make(kType, {kA}, {2}, {sender_hash("rx-node")});
  ASSERT_TRUE(node.router->receive_packet_from_side(node.in, named));
  EXPECT_EQ(acks(*node.in_log), std::vector<std::uint64_t>{packet_dedup_hash(named)});
  ASSERT_TRUE(node.router->receive(make(kReliableType, {kA})));
  EXPECT_TRUE(acks(*node.in_log).empty());
  EXPECT_TRUE(acks(*node.out_log).empty());
}

TEST(RouterReportTest, LocalHandlerFailures) {
  // Each case's handler refuses with its own text: standard error holds back a line that
  // repeats one written less than a second before.
  struct Case {
    const char* name;
    std::vector<std::uint32_t> endpoints;
    bool packed;
    bool on_stderr;
    std::vector<std::uint32_t> report_on_side;  // endpoints of a report sent out
    const char* refusal;
  };
  const Case cases[] = {
      {"no other endpoint: standard error", {kA}, false, true, {}, "refused plainly"},
      {"the same from a packed packet", {kA}, true, true, {}, "refused packed"},
      {"an unserved endpoint gets it through the network", {kA, kC}, false, false, {kC},
       "refused for C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "Handler for endpoint DISPATCH_A failed on device rx-node: Io(\"" +
                             std::string(c.refusal) + "\")";
    Node node({EndpointHandler::for_packets(
        kA, [&](const Packet&) -> Status { return fail(CoreError::io(c.refusal)); })});
    testing::learn_neighbour(*node.router, node.out, "c-node", {kC});
    const Packet packet = make(kType, c.endpoints);
    EXPECT_EQ(stderr_of([&] {
                (void)(c.packed ? node.router->receive_packed_from_side(
                                      node.in, *pack_packet(packet).value())
                                : node.router->receive_packet_from_side(node.in, packet));
              }),
              c.on_stderr ? text + "\n" : "");
    std::vector<Packet> reports;
    for (const auto& bytes : node.out_log->frames) {
      auto p = unpack_packet(bytes);
      if (p && p->data_type() == kTypeError) reports.push_back(*p);
    }
    ASSERT_EQ(reports.size(), c.report_on_side.empty() ? 0u : 1u);
    if (!reports.empty()) {
      EXPECT_EQ(
          std::vector<std::uint32_t>(reports[0].endpoints().begin(), reports[0].endpoints().end()),
          c.report_on_side);
      EXPECT_EQ(reports[0].data_as_string().value(), text);
      EXPECT_EQ(reports[0].sender_view(), "rx-node");
    }
  }
}

TEST(RouterReportTest, TransmitFailures) {
  Recorder rec;
  Node node({rec.packet(kB, "b")});
  int broken_calls = 0;
  const std::uint64_t broken = node.router->add_side(
      make_shared_string("broken"), SideTxPacked{[&](std::span<const std::uint8_t>) -> Status {
        ++broken_calls;
        return fail(CoreError::io("wire cut"));
      }},
      SideTransportConfig::plain(), false);
  testing::keep_announcements_off(*node.router, broken);
  // No served endpoint: the text goes to standard error.
  Status status;
  EXPECT_EQ(stderr_of([&] {
              status = node.router->send_tx_item(
                  TxItem{TxItem::ToSide{std::nullopt, PacketForm(make(kType, {kA})), broken}}, true,
                  false);
            }),
            "TX Handler failed on device rx-node: Io(\"wire cut\")\n");
  EXPECT_EQ(status.error(), CoreError::handler("tx handler failed"));
  // A served endpoint gets the report at once, here: it does not travel on.
  EXPECT_EQ(stderr_of([&] {
              status = node.router->send_tx_item(
                  TxItem{TxItem::ToSide{std::nullopt, PacketForm(make(kType, {kA, kB})), broken}},
                  true, false);
            }),
            "");
  EXPECT_FALSE(status);
  EXPECT_EQ(rec.events, std::vector<std::string>{"b:0"});
  EXPECT_TRUE(Node::types(*node.out_log).empty());
  EXPECT_EQ(broken_calls, 3 + 3);  // two packets, three attempts each; no report there
  // During queue processing the report waits in the transmit queue.
  rec.events.clear();
  ASSERT_TRUE(
      inspect(node.router)
          .queue_tx(TxItem{TxItem::ToSide{std::nullopt, PacketForm(make(kType, {kA, kB})), broken}},
                    true, 9));
  EXPECT_FALSE(node.router->process_tx_queue(0));
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(inspect(node.router).state()->tables.tx_queue.length(), 1u);
  ASSERT_TRUE(node.router->process_tx_queue(0));
  EXPECT_EQ(rec.events, std::vector<std::string>{"b:0"});
}

TEST(RouterReportTest, AFailedReportIsNotReportedAgain) {
  Recorder rec;
  rec.fails = [](const Packet* p) { return p && p->data_type() == kTypeError; };
  Node node(
      {EndpointHandler::for_packets(
           kA, [](const Packet&) -> Status { return fail(CoreError::io("handler refused")); }),
       rec.packet(kB, "b")});
  // B refused the report about A three times, and that failure ends on standard error instead
  // of in another report; then B took the packet.
  EXPECT_EQ(stderr_of([&] {
              (void)node.router->receive_packet_from_side(node.in, make(kType, {kA, kB}));
            }),
            "Handler for endpoint DISPATCH_B failed on device rx-node: Io(\"handler refused\")\n");
  EXPECT_EQ(rec.events, (std::vector<std::string>{"b:0", "b:0", "b:0", "b:520"}));
}

TEST(ErrorPayloadTest, DynamicErrorTypeCarriesTheText) {
  EXPECT_EQ(*error_type_payload("abc"), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

}  // namespace
}  // namespace vrelmox
