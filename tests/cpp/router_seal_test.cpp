// The end-to-end sealing decision (which packets are sealed, which are refused) and the local
// delivery of packets a node sends itself.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "config/stderr_lines.hpp"
#include "crypto/protection.hpp"
#include "router/router.hpp"
#include "support/node_access.hpp"
#include "support/result_printers.hpp"
#include "support/router_support.hpp"
#include "support/test_network.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::inspect;

using testing::SideLog;

// The numeric order matters to the delivery test below: X (90) is served before Y (91) even when a
// packet lists Y first and Y's handler was registered first.
constexpr std::uint32_t kEndpointX = 90;
constexpr std::uint32_t kEndpointY = 91;
constexpr std::uint32_t kPreferOff = 540;
constexpr std::uint32_t kPreferOn = 541;
constexpr std::uint32_t kRequireOn = 542;
// The one type here that is both RequireOn and Ordered, so it covers packets that carry a reliable
// header and must be sealed as well.
constexpr std::uint32_t kReliableRequire = 543;
constexpr std::uint32_t kKeyId = 7;

// Runs from each Node constructor. A failed ASSERT in here leaves only this function, so the test
// that built the node goes on with a recorded failure.
void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  // The registry is process-wide and outlives a single test. Endpoint X is registered first and
  // stands for the whole set, so a second node skips everything below instead of registering the
  // same ids twice.
  if (registry.endpoint_exists(kEndpointX)) return;
  ASSERT_TRUE(registry.register_endpoint(kEndpointX, "SEAL_X", "", false));
  ASSERT_TRUE(registry.register_endpoint(kEndpointY, "SEAL_Y", "", false));
  // Each type is bound to endpoint X alone. The typed log calls name no endpoint themselves, so
  // this binding is what routes their packets, while make() passes its own endpoint list.
  const std::uint32_t endpoints[] = {kEndpointX};
  for (auto [id, policy, mode] :
       {std::tuple{kPreferOff, E2eEncryptionPolicy::PreferOff, ReliableMode::None},
        std::tuple{kPreferOn, E2eEncryptionPolicy::PreferOn, ReliableMode::None},
        std::tuple{kRequireOn, E2eEncryptionPolicy::RequireOn, ReliableMode::None},
        std::tuple{kReliableRequire, E2eEncryptionPolicy::RequireOn, ReliableMode::Ordered}}) {
    ASSERT_TRUE(registry.register_data_type(id, "SEAL_" + std::to_string(id), "",
                                            WireShape::make_dynamic(ElementKind::UInt8), endpoints,
                                            mode, 30, policy));
  }
}

// Clears before it registers, so a call leaves either exactly one key, under the id the nodes are
// configured with, or none. The key store is shared by the whole process, which is why the tests
// that use a key clear it again at the end.
void set_key(bool present) {
  crypto_clear_software_keys();
  if (present) {
    const std::vector<std::uint8_t> material(32, 0x5A);
    ASSERT_TRUE(crypto_register_software_key(kKeyId, material));
  }
}

// Builds a three-byte packet whose sender name equals the hostname of Node, so the router sees it
// as one of its own. Each call draws a fresh packet id, so two packets from here are not
// duplicates of each other. Without destinations the list is empty, not null.
Packet make(std::uint32_t type, std::vector<std::uint32_t> endpoints = {kEndpointX},
            std::vector<std::uint64_t> destinations = {}) {
  const std::uint8_t payload[] = {1, 2, 3};
  return Packet::create(type, endpoints, "seal-node", 77, next_packet_id(), payload, std::nullopt,
                        std::make_shared<const std::vector<std::uint64_t>>(destinations))
      .value();
}

// A router with one recording side. What it transmits ends up in log as packed frames, so a test
// can tell "nothing sent" (empty frames) from "sent plain" and "sent sealed".
struct Node {
  explicit Node(std::uint8_t mode, std::vector<EndpointHandler> handlers = {},
                bool reliable_side = false) {
    register_schema();
    RouterConfig config = RouterConfig::from_handlers(std::move(handlers));
    config.hostname = make_shared_string("seal-node");
    config.e2e_mode = mode;
    config.e2e_key_id = kKeyId;
    // The member initializers have already run at this point, so log exists when the transmit
    // callable takes its share of it on the next statement.
    router = testing::make_test_router(std::move(config)).router;
    side = router->add_side(make_shared_string("s"), testing::recording_packed_tx(log),
                            SideTransportConfig::plain(), reliable_side);
  }
  std::shared_ptr<SideLog> log = std::make_shared<SideLog>();
  std::shared_ptr<Router> router;
  std::uint64_t side = 0;
};

// Reads the flag from the first byte of the frame, without needing a key. An empty frame throws
// from at() instead of reading out of bounds.
bool sealed(const std::vector<std::uint8_t>& frame) {
  return (frame.at(0) & kWireFlagSealed) != 0;
}

TEST(SealDecisionTest, NeedByModeAndPolicy) {
  // Modes 0 and 1 give the same row: RequireOn needs a seal even in mode 0. They differ only when
  // a packet is really sent, where mode 0 refuses it and mode 1 seals it, as the next test shows.
  struct Case {
    std::uint8_t mode;
    bool prefer_off, prefer_on, require_on, error_type, builtin;
  };
  const Case cases[] = {
      {0, false, false, true, false, false},
      {1, false, false, true, false, false},
      {2, false, true, true, false, false},
      {3, true, true, true, true, false},  // the error type counts as a user type
  };
  for (const Case& c : cases) {
    // Widened to int because a std::uint8_t is streamed as a character, which would make the trace
    // unreadable for the values 0 to 3.
    SCOPED_TRACE(int{c.mode});
    Node node(c.mode);
    Router& r = *node.router;
    EXPECT_EQ(inspect(r).type_needs_e2e_seal(kPreferOff), c.prefer_off);
    EXPECT_EQ(inspect(r).type_needs_e2e_seal(kPreferOn), c.prefer_on);
    EXPECT_EQ(inspect(r).type_needs_e2e_seal(kRequireOn), c.require_on);
    EXPECT_EQ(inspect(r).type_needs_e2e_seal(kTypeError), c.error_type);
    EXPECT_EQ(inspect(r).type_needs_e2e_seal(kTypeTimeSyncRequest), c.builtin);
  }
}

TEST(SealDecisionTest, SendingSealsOrRefuses) {
  // Three outcomes, because "not sealed" has two meanings: a plain frame goes out, or the send
  // fails and nothing goes out. A packet that needs a seal and can't get one must end as Refused,
  // never as Plain.
  enum Outcome { Plain, Sealed, Refused };
  struct Case {
    std::uint8_t mode;
    std::uint32_t type;
    bool key;
    Outcome outcome;
  };
  // Two different roads lead to Refused: {0, kRequireOn, key} has a key, but mode 0 does not seal,
  // and {2, kPreferOn, no key} wants a seal without a key to make it. {2, kPreferOff, no key}
  // passes as Plain because no seal is needed.
  const Case cases[] = {
      {0, kRequireOn, true, Refused}, {0, kPreferOn, true, Plain},   {1, kPreferOn, true, Plain},
      {1, kRequireOn, true, Sealed},  {2, kPreferOn, true, Sealed},  {2, kPreferOn, false, Refused},
      {2, kPreferOff, false, Plain},  {3, kPreferOff, true, Sealed}, {3, kTypeError, true, Sealed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.type) + (c.key ? " key" : ""));
    set_key(c.key);
    auto delivered = std::make_shared<testing::HandlerLog>();
    Node node(c.mode, {testing::recording_packet_handler(kEndpointX, delivered)});
    // Served here and by another node: delivered here and sent out.
    const Packet packet = make(c.type, {kEndpointX, kEndpointY});
    const Status status =
        node.router->send_tx_item(TxItem{TxItem::Routed{PacketForm(packet)}}, false, false);
    // The refusal has to come before any side effect: no frame, no local delivery although this
    // node serves X, and no entry in the duplicate filter. Had the id been recorded, a retry of
    // the same packet would count as a duplicate.
    if (c.outcome == Refused) {
      EXPECT_EQ(status.error(), CoreError::bad_arg());
      EXPECT_TRUE(node.log->frames.empty());
      EXPECT_TRUE(delivered->packets.empty());
      // Not recorded by the duplicate filter either.
      EXPECT_FALSE(inspect(node.router).check_duplicate_rx(PacketForm(packet)).value());
      continue;
    }
    ASSERT_TRUE(status);
    ASSERT_EQ(node.log->frames.size(), 1u);
    EXPECT_EQ(sealed(node.log->frames[0]), c.outcome == Sealed);
    // The packet also names Y, which has no handler here, so one delivery for X is the full local
    // count.
    EXPECT_EQ(delivered->packets.size(), 1u);
    // A holder of the key reads it back unchanged.
    set_key(true);
    EXPECT_EQ(unpack_packet(node.log->frames[0]).value().payload()[2], 3u);
  }
  crypto_clear_software_keys();
}

TEST(SealDecisionTest, ASealTheProviderRefusesIsReportedForWhatFailed) {
  // The crypto provider refuses to seal a packet the policy seals: no transmit callable runs, and
  // the report and the caller's error name the refused seal.
  crypto_clear_software_keys();
  // Both callbacks return 1 and write no output, which the router has to take as failure. The
  // software keys were cleared first, so no key left by another test can play a part.
  crypto_register_provider(CryptoProvider{
      [](std::uint32_t, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
         const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t, std::size_t*, std::uint8_t*,
         std::size_t, std::size_t*, void*) { return 1; },
      [](std::uint32_t, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
         const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t, std::uint8_t*,
         std::size_t, std::size_t*, void*) { return 1; },
      nullptr});
  Node node(1);
  forget_stderr_lines();
  ::testing::internal::CaptureStderr();
  const Status status = node.router->send_tx_item(
      TxItem{TxItem::Routed{PacketForm(make(kRequireOn, {kEndpointX, kEndpointY}))}}, false, false);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // The provider is process-wide too, so it is removed right after the send, ahead of the checks.
  crypto_clear_provider();
  // This is a handler error, unlike the bad_arg of a refusal by policy or missing key, so a caller
  // can tell the two apart.
  EXPECT_EQ(status.error(), CoreError::handler("crypto seal"));
  EXPECT_TRUE(node.log->frames.empty());
  // The whole captured text is compared, so a second report line for the same failure would break
  // the test as well.
  EXPECT_EQ(printed, "Packet not sent on device seal-node: HandlerError(\"crypto seal\")\n");
}

// The typed log family builds its packet from the type's record and decides on the seal with the
// policy read there: the same outcomes as a packet the host sends.
TEST(SealDecisionTest, LoggingSealsOrRefusesAsSendingDoes) {
  // When refused is set, sealed is not looked at, since the loop moves on before there is a frame
  // to test.
  struct Case {
    std::uint8_t mode;
    std::uint32_t type;
    bool key;
    bool refused, sealed;
  };
  const Case cases[] = {
      {0, kRequireOn, true, true, false},   {0, kPreferOn, true, false, false},
      {1, kRequireOn, true, false, true},   {2, kPreferOn, false, true, false},
      {2, kPreferOff, false, false, false}, {3, kPreferOff, true, false, true},
  };
  const std::uint8_t values[] = {1, 2, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.type) + (c.key ? " key" : ""));
    set_key(c.key);
    Node node(c.mode);
    const Status status = node.router->log_now_u8(c.type, values, 3);
    // No handler is registered on this node, so only the error and the empty log are left to
    // check.
    if (c.refused) {
      EXPECT_EQ(status.error(), CoreError::bad_arg());
      EXPECT_TRUE(node.log->frames.empty());
      continue;
    }
    ASSERT_TRUE(status) << status.error().debug_text();
    ASSERT_EQ(node.log->frames.size(), 1u);
    EXPECT_EQ(sealed(node.log->frames[0]), c.sealed);
  }
  crypto_clear_software_keys();
}

// Packet ids wrap after 32768 packets: logged with one caller's timestamp, a sealed packet whose
// id comes back is refused with the seal's error, and no two packets the side got share nonce
// and additional data.
TEST(SealDecisionTest, ANonceThatComesBackWithThePacketIdIsRefused) {
  set_key(true);
  Node node(2);
  const std::uint64_t timestamp = 123456;
  std::size_t accepted = 0;
  Status status;
  // The bound is inclusive: 32769 attempts for 32768 ids, so at least one id must repeat if
  // nothing fails earlier. A default Status counts as success, which lets the loop start, and the
  // first failure ends it.
  for (std::uint32_t i = 0; i <= 32768 && status; ++i) {
    // The low and high byte of i make each payload different: 258 gives {2, 1} and 32768 gives {0,
    // 128}. A repeated id therefore always meets another payload, the case the expected error
    // names.
    const std::uint8_t values[] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
    status = node.router->log_now_at_u8(kRequireOn, timestamp, values, 2);
    if (status) ++accepted;
  }
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), CoreError::pack("e2e nonce already used for another payload"));
  EXPECT_GT(accepted, 32000u);
  EXPECT_LE(accepted, 32768u);
  std::set<std::vector<std::uint8_t>> headers;  // the bytes before the ciphertext's tag
  for (const auto& frame : node.log->frames) {
    if (!sealed(frame)) continue;
    // 23 bytes in total. The 2 is the length of the ciphertext and equals the payload size logged
    // above, so the two must change together.
    const std::size_t tail = 4 + 2 + 16 + 1;  // trailer, ciphertext, tag, tag length
    headers.emplace(frame.begin(), frame.end() - tail);
  }
  // The set drops equal prefixes and the loop skips plain frames, so a repeated header or an
  // accepted packet that went out unsealed would make this count fall short.
  EXPECT_EQ(headers.size(), accepted);
  crypto_clear_software_keys();
}

TEST(SealDecisionTest, PackAddressedWritesTheContract) {
  set_key(false);
  Node node(2);
  const SharedBytes packed = pack_packet(make(kPreferOff)).value();
  // PreferOff needs no seal in mode 2, so bytes that are already packed come back as they were,
  // and the address list {1} is not written into them.
  auto same =
      inspect(node.router).pack_addressed(PacketForm(packed), std::vector<std::uint64_t>{1});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same->packed(), packed);

  const Packet packet = make(kReliableRequire);
  const std::vector<std::uint64_t> keys = {5, 9};
  set_key(true);
  auto addressed = inspect(node.router).pack_addressed(PacketForm(packet), keys);
  ASSERT_TRUE(addressed);
  const auto& bytes = **addressed->packed();
  // The last four bytes are the checksum trailer and are cut off before the header is parsed.
  const WireHeader header = read_packet_header(std::span(bytes).first(bytes.size() - 4)).value();
  // The type is Ordered, but no sequence number is assigned at this stage, so the header carries
  // zeros and the unsequenced mark. The packet had no destinations of its own, so 5 and 9 below
  // can only come from the keys argument.
  EXPECT_EQ(header.reliable, (ReliableHeader{0, 0, kReliableUnsequenced}));
  EXPECT_EQ(header.shape, WireShape::make_dynamic(ElementKind::UInt8));
  EXPECT_EQ(*header.sender_hashes, keys);
  EXPECT_TRUE(sealed(bytes));
  crypto_clear_software_keys();
}

TEST(SealDecisionTest, SealPackedForSide) {
  set_key(true);
  Node node(2);
  const SharedBytes plain_type = pack_packet(make(kPreferOff)).value();
  EXPECT_EQ(inspect(node.router).seal_packed_for_side(plain_type, std::nullopt).value(),
            plain_type);
  // The type is RequireOn, yet a frame marked as reliable control passes through unsealed, so the
  // mark outranks the policy.
  const SharedBytes control =
      pack_plaintext(make(kReliableRequire), ReliableHeader{4, 1, kReliableControl}).value();
  EXPECT_EQ(inspect(node.router).seal_packed_for_side(control, std::nullopt).value(), control);

  // Destination 11 is there to show that the address list survives sealing and unpacking along
  // with the payload.
  const Packet packet = make(kRequireOn, {kEndpointX}, {11});
  const SharedBytes bytes = pack_packet(packet).value();
  const SharedBytes out = inspect(node.router).seal_packed_for_side(bytes, std::nullopt).value();
  ASSERT_NE(out, bytes);
  EXPECT_TRUE(sealed(*out));
  const Packet back = unpack_packet(*out).value();
  EXPECT_EQ(back, packet);
  // Sealed bytes keeping their own header are left as they are.
  EXPECT_EQ(inspect(node.router).seal_packed_for_side(out, std::nullopt).value(), out);
  crypto_clear_software_keys();
}

TEST(SealDecisionTest, SealedBytesAreSealedAgainWhenTheirHeaderChanges) {
  set_key(true);
  // A fresh node for each pass keeps the log at one frame and lets the reliable side start its own
  // numbering at 1.
  for (bool reliable_side : {true, false}) {
    SCOPED_TRACE(reliable_side ? "hop-by-hop side" : "plain side");
    Node node(2, {}, reliable_side);
    const Packet packet = make(kReliableRequire);
    // The frame arrives sealed under header {41, 0, 0}. Both sides send a different header, so the
    // incoming bytes can't simply be forwarded.
    const SharedBytes incoming =
        pack_packet_wire(packet, ReliableHeader{41, 0, 0}, std::nullopt, {}, kKeyId).value();
    ASSERT_TRUE(inspect(node.router).send_to_side(node.side, PacketForm(incoming), true));
    ASSERT_EQ(node.log->frames.size(), 1u);
    const auto& frame = node.log->frames[0];
    EXPECT_TRUE(sealed(frame));
    const WireHeader header = read_packet_header(std::span(frame).first(frame.size() - 4)).value();
    // The reliable side replaces 41 with its own first number, 1. The plain side keeps 41 but adds
    // the unsequenced mark.
    const ReliableHeader expected =
        reliable_side ? ReliableHeader{1, 0, 0} : ReliableHeader{41, 0, kReliableUnsequenced};
    EXPECT_EQ(header.reliable, expected);
    EXPECT_EQ(unpack_packet(frame).value(), packet);  // the seal still verifies
  }
  crypto_clear_software_keys();
}

TEST(OwnDeliveryTest, HandlersOfTheNodesOwnPackets) {
  set_key(false);
  // The handlers hold this vector by reference, so it is declared before the node and outlives it.
  // Each name is captured by value, because the factory lambda's parameter is gone when the
  // handler runs.
  std::vector<std::string> calls;
  auto packet_handler = [&](std::uint32_t endpoint, std::string name) {
    return EndpointHandler::for_packets(endpoint, [&calls, name](const Packet&) -> Status {
      calls.push_back(name);
      return {};
    });
  };
  auto packed_handler = [&](std::uint32_t endpoint, std::string name) {
    return EndpointHandler::for_packed(endpoint, [&calls, name](std::span<const std::uint8_t> b) {
      // The suffix turns bytes that can't be unpacked into a mismatch with the expected names, so
      // the order check covers readability too.
      calls.push_back(name + (unpack_packet(b) ? "" : " (unreadable)"));
      return Status{};
    });
  };
  Node node(2, {packed_handler(kEndpointY, "y-packed"), packet_handler(kEndpointX, "x1"),
                packet_handler(kEndpointX, "x2")});
  struct Case {
    const char* name;
    PacketForm packet;
    std::vector<std::string> calls;
  };
  const std::vector<std::uint8_t> sync(16, 0);
  const std::uint32_t sync_ep[] = {kEndpointX};
  // The first packet lists Y, X, Y and still gives x1, x2, y-packed: a repeated endpoint is served
  // once. The built-in type names X, which has handlers here, and still reaches none of them.
  const Case cases[] = {
      {"endpoints in order, handlers in registration order",
       PacketForm(make(kPreferOff, {kEndpointY, kEndpointX, kEndpointY})),
       {"x1", "x2", "y-packed"}},
      {"packed form",
       PacketForm(pack_packet(make(kPreferOff, {kEndpointY, kEndpointX})).value()),
       {"x1", "x2", "y-packed"}},
      {"built-in type",
       PacketForm(Packet::create(kTypeTimeSyncRequest, sync_ep, "seal-node", 1, 1, sync).value()),
       {}},
      {"addressed elsewhere",
       PacketForm(make(kPreferOff, {kEndpointX}, {sender_hash("other")})),
       {}},
      {"addressed here",
       PacketForm(make(kPreferOff, {kEndpointX}, {sender_hash("seal-node")})),
       {"x1", "x2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    ASSERT_TRUE(inspect(node.router).deliver_own_packet_locally(c.packet, false));
    EXPECT_EQ(calls, c.calls);
  }
  std::vector<std::uint8_t> corrupt = *pack_packet(make(kPreferOff)).value();
  // Flips one bit in the checksum trailer and leaves the content intact. The error must surface
  // before any handler runs, and calls is emptied first because the last case left x1 and x2 in
  // it.
  corrupt.back() ^= 1;
  calls.clear();
  EXPECT_EQ(inspect(node.router)
                .deliver_own_packet_locally(PacketForm(make_shared_bytes(corrupt)), false)
                .error(),
            CoreError::unpack("crc32 mismatch"));
  EXPECT_TRUE(calls.empty());
}

TEST(OwnDeliveryTest, AFailingHandlerEndsTheSend) {
  set_key(false);
  int first = 0, second = 0;
  Node node(2, {EndpointHandler::for_packets(kEndpointX,
                                             [&](const Packet&) -> Status {
                                               ++first;
                                               return fail(CoreError::io("refused"));
                                             }),
                EndpointHandler::for_packets(kEndpointX, [&](const Packet&) -> Status {
                  ++second;
                  return {};
                })});
  ::testing::internal::CaptureStderr();
  const Status status =
      node.router->send_tx_item(TxItem{TxItem::Routed{PacketForm(make(kPreferOff))}}, false, false);
  (void)::testing::internal::GetCapturedStderr();
  // The caller gets a general handler error, not the io error the handler returned.
  EXPECT_EQ(status.error(), CoreError::handler("local handler failed"));
  // The failing handler is tried three times in all before the send gives up. The second handler
  // for the same endpoint is then never reached, and no frame goes to the side.
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 0);
  EXPECT_TRUE(node.log->frames.empty());
}

}  // namespace
}  // namespace vrelmox
