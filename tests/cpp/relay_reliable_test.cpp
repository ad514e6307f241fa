// Hop-by-hop reliable delivery on one Relay between two packed sides, on a fake clock: what it
// answers to the frames of an ordered and an unordered stream (the acknowledgements, partial
// acknowledgements and requests of frames 1, 3, 4, 2), the request a damaged frame gets, the
// frames it numbers and sends again until its retries run out, and the rules that keep streams
// moving: a number is kept only by a frame the side's callback took, a failed replay may be sent
// again, a gap the sender gave up is skipped, a partially acknowledged frame is released, a side
// added again starts at 1, and the protocol stands aside while a neighbour announces itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "config/registry.hpp"
#include "config/tuning.hpp"
#include "crypto/protection.hpp"
#include "discovery/topology_table.hpp"
#include "link/reliable_control.hpp"
#include "relay/relay.hpp"
#include "support/node_access.hpp"
#include "support/relay_support.hpp"
#include "support/result_printers.hpp"
#include "support/router_support.hpp"
#include "support/tuning_scope.hpp"
#include "wire_format/crc32.hpp"
#include "wire_format/node_key.hpp"
#include "wire_format/packet_wire.hpp"
#include "wire_format/reliable_header.hpp"

namespace vrelmox {
namespace {

using testing::inspect;
using testing::kTestEndpoint;
using testing::make_test_packet;
using testing::register_test_type;
using testing::TestRelay;
using testing::TuningScope;

constexpr std::uint32_t kOrdered = 781;    // ordered, priority 30
constexpr std::uint32_t kUnordered = 782;  // unordered, priority 30
constexpr std::uint32_t kSealed = 783;     // ordered, end-to-end protection required

constexpr std::uint32_t kAck = kTypeReliableAck;
constexpr std::uint32_t kRequest = kTypeReliablePacketRequest;
constexpr std::uint32_t kPartial = kTypeReliablePartialAck;

void register_types() {
  register_test_type(kOrdered, 30, ReliableMode::Ordered);
  register_test_type(kUnordered, 30, ReliableMode::Unordered);
  SchemaRegistry& registry = SchemaRegistry::global();
  if (!registry.data_type_exists(kSealed)) {
    const std::uint32_t endpoints[] = {kTestEndpoint};
    ASSERT_TRUE(registry.register_data_type(kSealed, "RELAY_HOP_SEALED", "", WireShape{}, endpoints,
                                            ReliableMode::Ordered, 30,
                                            E2eEncryptionPolicy::RequireOn));
  }
}

// A packet of `type` numbered `n` (its one payload byte).
Packet numbered(std::uint32_t type, std::uint8_t n) {
  return make_test_packet(type, std::vector<std::uint8_t>{n});
}

// Its packed frame as a hop sends it: sequence `seq` with `flags`; the same bytes each time it is
// asked for again, as a copy of a frame is (a node tells its neighbour's new life by a different
// frame under a number it took already).
SharedBytes frame(std::uint32_t type, std::uint32_t seq, std::uint8_t flags, std::uint8_t n) {
  static std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint8_t, std::uint8_t>,
                  SharedBytes>
      made;
  const auto key = std::tuple{type, seq, flags, n};
  if (auto found = made.find(key); found != made.end()) return found->second;
  SharedBytes bytes = pack_plaintext(numbered(type, n), ReliableHeader{seq, 0, flags}).value();
  made.emplace(key, bytes);
  return bytes;
}

// The same frame with its reliable header in the full form (flags, sequence and ack as u32).
SharedBytes full_form(const SharedBytes& compact) {
  const ReliableHeaderLocation at = locate_reliable_header(*compact).value().value();
  std::vector<std::uint8_t> bytes(compact->begin(), compact->begin() + at.offset);
  bytes[0] &= static_cast<std::uint8_t>(~kWireFlagCompactReliable);
  write_reliable_header(at.header, false, bytes);
  bytes.insert(bytes.end(), compact->begin() + at.offset + at.length,
               compact->end() - kWireTrailerLen);
  const std::uint32_t crc = crc32_slice16(0, bytes);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  return make_shared_bytes(bytes);
}

Packet control_packet(std::uint32_t control, std::uint32_t type, std::uint32_t seq) {
  const auto built =
      make_reliable_control_packet({control, type, seq}, make_shared_string("next"), 0);
  return built.value().packet;
}

ReliableHeader header_of(std::span<const std::uint8_t> bytes) {
  return read_checked_packet(bytes).value().header.reliable.value();
}

using Controls = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // {control type, seq}

// What a side was handed since the last look: the reliable control packets (of the stream
// `type`) and the numbers of the other packets, in order.
struct Handed {
  Controls controls;
  std::vector<int> numbers;
  std::vector<ReliableHeader> headers;  // of the numbered packets
};

// A Relay whose packed side `in` keeps hop-by-hop reliability on and whose packed side `out`
// keeps it on or not; with nothing learned of the network, what comes in on one leaves on the
// other.
struct Hop {
  explicit Hop(bool out_reliable = true) {
    register_types();
    in = made.add_packed(true);
    out = made.add_packed(out_reliable);
  }
  Relay& relay() { return *made.relay; }
  testing::RelayInspector node() { return inspect(made.relay); }
  // The frame received on `side` and the Relay's loop run.
  Status receive(std::uint64_t side, std::span<const std::uint8_t> bytes) {
    if (Status queued = relay().rx_packed_from_side(side, bytes); !queued) return queued;
    return relay().process_all_queues(0);
  }
  Status receive(std::uint64_t side, const Packet& packet) {
    if (Status queued = relay().rx_packet_from_side(side, packet); !queued) return queued;
    return relay().process_all_queues(0);
  }
  // A packet forwarded to `out` as if it came in on `in`, and the loop run.
  Status forward(const Packet& packet) {
    if (Status queued = node().queue_tx(in, out, PacketForm(packet)); !queued) return queued;
    return relay().process_all_queues(0);
  }
  Handed take(std::uint64_t side) {
    Handed handed;
    for (const auto& bytes : made.log(side).frames) {
      const Packet packet = unpack_packet(bytes).value();
      if (is_reliable_control_type(packet.data_type())) {
        const ReliableControl control = read_reliable_control(packet).value();
        handed.controls.emplace_back(control.control_type, control.seq);
      } else {
        handed.numbers.push_back(packet.payload()[0]);
        handed.headers.push_back(header_of(bytes));
      }
    }
    made.log(side).frames.clear();
    return handed;
  }
  // Clock steps of `step_ms`, each followed by the loop, `count` times.
  void run(std::uint64_t step_ms, int count) {
    for (int i = 0; i < count; ++i) {
      made.time->advance(step_ms);
      ASSERT_TRUE(relay().process_all_queues(0));
    }
  }
  ReliableRxState& receiving(std::uint32_t type) {
    return node().state()->tables.reliable_rx[{in, type}];
  }
  const SideCounters& counters(std::uint64_t side) { return node().state()->counters.sides[side]; }

  TestRelay made;
  std::uint64_t in = 0;
  std::uint64_t out = 0;
};

// ---- receiving ---------------------------------------------------------------------------------

TEST(RelayReliableTest, FramesOneThreeFourTwoAreAnsweredAndForwardedInOrder) {
  struct Step {
    std::uint32_t seq;
    Controls controls;           // answered on `in`
    std::vector<int> forwarded;  // on `out`
  };
  struct Case {
    std::uint32_t type;
    std::uint8_t flags;
    std::vector<Step> steps;
    std::uint32_t expected;  // the stream's next sequence afterwards
  };
  const Case cases[] = {
      {kOrdered,
       0,
       {{1, {{kAck, 1}}, {1}},
        {3, {{kPartial, 3}, {kRequest, 2}}, {}},
        {4, {{kPartial, 4}, {kRequest, 2}}, {}},
        {2, {{kAck, 4}}, {2, 3, 4}},
        {2, {{kAck, 4}}, {}}},  // a copy: the acknowledgement was lost
       5},
      // Unordered: each frame acknowledged and forwarded as it comes, a copy only acknowledged.
      {kUnordered,
       kReliableUnordered,
       {{1, {{kAck, 1}}, {1}}, {3, {{kAck, 3}}, {3}}, {2, {{kAck, 2}}, {2}}, {3, {{kAck, 3}}, {}}},
       4},
  };
  for (const Case& c : cases) {
    Hop hop(false);
    for (const Step& step : c.steps) {
      SCOPED_TRACE("type " + std::to_string(c.type) + " seq " + std::to_string(step.seq));
      ASSERT_TRUE(hop.receive(hop.in, *frame(c.type, step.seq, c.flags, std::uint8_t(step.seq))));
      const Handed back = hop.take(hop.in);
      EXPECT_EQ(back.controls, step.controls);
      EXPECT_TRUE(back.numbers.empty());
      const Handed on = hop.take(hop.out);
      EXPECT_EQ(on.numbers, step.forwarded);
      EXPECT_TRUE(on.controls.empty());
    }
    EXPECT_EQ(hop.receiving(c.type).expected, c.expected);
    EXPECT_TRUE(hop.receiving(c.type).buffered.empty());
  }
}

// A Relay's acknowledgements name the sender id it has when it sends them: its default, then
// each name it is given (an empty name is refused: the Relay keeps the one it has).
TEST(RelayReliableTest, AcknowledgementsNameTheCurrentSenderId) {
  Hop hop(false);
  struct Step {
    std::uint32_t seq;
    const char* rename;
    const char* named;
  };
  const Step steps[] = {{1, nullptr, "RELAY"}, {2, "gateway", "gateway"}, {3, "", "gateway"}};
  for (const auto& [seq, rename, named] : steps) {
    if (rename) {
      EXPECT_EQ(static_cast<bool>(hop.relay().set_sender_id(rename)), *rename != 0);
    }
    SCOPED_TRACE(seq);
    ASSERT_TRUE(hop.receive(hop.in, *frame(kOrdered, seq, 0, std::uint8_t(seq))));
    const auto& frames = hop.made.log(hop.in).frames;
    ASSERT_EQ(frames.size(), 1u);
    const Packet ack = unpack_packet(frames[0]).value();
    EXPECT_EQ(ack.data_type(), kTypeReliableAck);
    EXPECT_EQ(ack.sender_view(), named);
    hop.take(hop.in);
  }
}

TEST(RelayReliableTest, ADamagedFrameAsksForTheLowerOfItsSequenceAndTheExpectedOne) {
  struct Case {
    const char* name;
    std::uint32_t type;
    std::uint32_t seq;
    std::uint8_t flags;
    bool reliable_side;
    Controls controls;
    const char* error;  // of the receive call
  };
  const Case cases[] = {
      {"ordered, ahead", kOrdered, 7, 0, true, {{kRequest, 5}}, nullptr},
      {"ordered, behind", kOrdered, 3, 0, true, {{kRequest, 3}}, nullptr},
      {"unordered", kUnordered, 9, kReliableUnordered, true, {{kRequest, 9}}, nullptr},
      {"unsequenced", kOrdered, 7, kReliableUnsequenced, true, {}, nullptr},
      {"side without the protocol", kOrdered, 7, 0, false, {}, "crc32 mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hop hop(false);
    const std::uint64_t side = c.reliable_side ? hop.in : hop.out;
    hop.node().state()->tables.reliable_rx[{side, c.type}].expected = 5;
    std::vector<std::uint8_t> damaged = *frame(c.type, c.seq, c.flags, 1);
    damaged.back() ^= 0x01;  // the trailer: the header still reads
    Status status = hop.receive(side, damaged);
    if (c.error) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), CoreError::unpack(c.error));
    } else {
      EXPECT_TRUE(status);
    }
    EXPECT_EQ(hop.take(side).controls, c.controls);
    EXPECT_TRUE(hop.take(c.reliable_side ? hop.out : hop.in).numbers.empty());
  }
}

// ---- sending -----------------------------------------------------------------------------------

TEST(RelayReliableTest, AFrameIsSentAgainEveryPeriodUntilItsRetriesRunOut) {
  TuningScope tuning([](RuntimeTuningConfig& c) {
    c.reliable_retransmit_ms = 100;
    c.reliable_max_retries = 3;
  });
  Hop hop;
  ASSERT_TRUE(hop.forward(numbered(kOrdered, 9)));
  const std::vector<std::uint8_t> first = hop.made.log(hop.out).frames.at(0);
  EXPECT_EQ(header_of(first), (ReliableHeader{1, 0, 0}));
  hop.take(hop.out);
  for (std::uint32_t retry = 1; retry <= 3; ++retry) {
    SCOPED_TRACE(retry);
    hop.run(99, 1);
    EXPECT_TRUE(hop.made.log(hop.out).frames.empty()) << "before its period";
    hop.run(1, 1);
    ASSERT_EQ(hop.made.log(hop.out).frames.size(), 1u);
    EXPECT_EQ(hop.made.log(hop.out).frames[0], first);  // the same frame, the same sequence
    hop.take(hop.out);
    EXPECT_EQ(hop.node().state()->link.reliable_tx.at({hop.out, kOrdered}).history.at(1).retries,
              retry);
  }
  // The fourth due time gives it up, counted; nothing is sent any more.
  hop.run(100, 1);
  hop.run(100, 10);
  EXPECT_TRUE(hop.made.log(hop.out).frames.empty());
  EXPECT_TRUE(hop.node().state()->link.reliable_tx.at({hop.out, kOrdered}).history.empty());
  EXPECT_EQ(hop.counters(hop.out).reliable_frames_given_up, 1u);
}

// A sequence number is taken once the busy flag is held and kept only by a frame the side's
// callback took: after a send that met a busy side, was refused by the callback or could not be
// packed, the next frame carries the number the failed one would have, and the next hop never
// waits for a number no frame carries.
TEST(RelayReliableTest, ANumberIsKeptOnlyByAFrameTheCallbackTook) {
  struct Case {
    const char* name;
    CoreError error;
  };
  const Case cases[] = {
      {"busy side", CoreError::io("side tx busy")},
      {"refused by the callback", CoreError::io("link down")},
      {"must not be packed in plaintext", CoreError::bad_arg()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hop hop;
    Packet packet = numbered(kOrdered, 1);
    if (c.error.kind() == ErrorKind::BadArg) packet = make_test_packet(kSealed);
    if (c.error.text() == std::string_view("side tx busy")) hop.node().side_tx_flag().store(1);
    if (c.error.text() == std::string_view("link down")) hop.made.log(hop.out).refusal = c.error;
    ASSERT_TRUE(hop.node().queue_tx(hop.in, hop.out, PacketForm(packet)));
    auto dispatch = hop.node().pop_tx();
    ASSERT_TRUE(dispatch);
    EXPECT_EQ(hop.node().dispatch_tx_item(*dispatch).error(), c.error);
    hop.node().side_tx_flag().store(0);
    hop.made.log(hop.out).refusal.reset();
    EXPECT_TRUE((hop.node().state()->link.reliable_tx[{hop.out, kOrdered}].history.empty()));

    ASSERT_TRUE(hop.forward(numbered(kOrdered, 2)));
    ASSERT_TRUE(hop.forward(numbered(kOrdered, 3)));
    const Handed on = hop.take(hop.out);
    EXPECT_EQ(on.numbers, (std::vector<int>{2, 3}));
    ASSERT_EQ(on.headers.size(), 2u);
    EXPECT_EQ(on.headers[0].seq, 1u);
    EXPECT_EQ(on.headers[1].seq, 2u);
  }
}

// A forwarded frame leaves numbered for its side exactly as a copy of it with the side's header
// would, whatever form and length its header came in with: bytes nothing else holds are
// numbered where they are (also when its side's callback turned the frame away as busy, which
// puts it back on the queue numbered), bytes held elsewhere too are copied and stay as they were;
// the history keeps what left.
TEST(RelayReliableTest, AForwardedFrameLeavesAsItsCopyNumberedForTheSideWould) {
  struct Case {
    const char* name;
    std::uint32_t seq;  // as it comes in
    bool full_form;
    bool busy_once;
    bool held_elsewhere;  // queued straight from bytes the test keeps
  };
  const Case cases[] = {
      {"compact header of the same length", 1, false, false, false},
      {"longer compact header", 300000, false, false, false},
      {"full-form header", 1, true, false, false},
      {"full-form header, side busy at first", 1, true, true, false},
      {"full-form header, bytes held elsewhere", 1, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hop hop;
    SharedBytes sent = frame(kUnordered, c.seq, kReliableUnordered, 7);
    if (c.full_form) sent = full_form(sent);
    const std::vector<std::uint8_t> before = *sent;
    if (c.busy_once) hop.made.log(hop.out).refusal = CoreError::io("side tx busy");
    if (c.held_elsewhere) {
      const ReliableHeaderSpan at = read_checked_packet(*sent).value().reliable_at;
      ASSERT_TRUE(hop.node().queue_tx(
          RelayTxItem{hop.in, hop.out, PacketForm(sent), 30, at, kUnordered}));
      ASSERT_TRUE(hop.relay().process_all_queues(0));
    } else {
      ASSERT_TRUE(hop.receive(hop.in, *sent));
    }
    if (c.busy_once) {
      EXPECT_TRUE(hop.made.log(hop.out).frames.empty());
      hop.made.log(hop.out).refusal.reset();
      ASSERT_TRUE(hop.relay().process_all_queues(0));
    }
    const std::vector<std::uint8_t> expected =
        *rewrite_reliable_header(before, kReliableUnordered, 1).value().value();
    EXPECT_EQ(hop.made.log(hop.out).frames, std::vector<std::vector<std::uint8_t>>{expected});
    EXPECT_EQ(*sent, before);
    // The history keeps the frame as it left: a retransmission sends the same bytes.
    EXPECT_EQ(*hop.node().state()->link.reliable_tx.at({hop.out, kUnordered}).history.at(1).bytes,
              expected);
  }
}

// Released with more forwarded frames of one stream queued than its history takes before the
// next hop answers, the Relay sends what fits and gives up the rest, counted.
TEST(RelayReliableTest, ReleaseGivesUpTheFramesAFullHistoryHasNoRoomFor) {
  Hop hop;
  const std::uint64_t limit = runtime_tuning::reliable_max_pending();
  for (std::uint64_t i = 0; i < limit + 8; ++i) {
    ASSERT_TRUE(hop.node().queue_tx(hop.in, hop.out,
                                    PacketForm(numbered(kOrdered, static_cast<std::uint8_t>(i)))));
  }
  hop.relay().drain_tx_queue();
  EXPECT_EQ(hop.take(hop.out).numbers.size(), limit);
  auto state = hop.node().state();
  EXPECT_EQ(state->tables.tx_queue.length(), 0u);
  EXPECT_EQ(state->counters.sides.at(hop.out).reliable_frames_given_up, 8u);
}

// A replay the side's callback refused leaves its history entry free: the next request for it
// (or the retransmit scan) puts it on the replay queue again, and it goes out.
TEST(RelayReliableTest, AFailedReplayCanBeSentAgain) {
  Hop hop;
  ASSERT_TRUE(hop.forward(numbered(kOrdered, 4)));
  const std::vector<std::uint8_t> sent = hop.made.log(hop.out).frames.at(0);
  hop.take(hop.out);
  auto replays = [&] { return hop.node().state()->tables.replay_queue.length(); };

  // Asked for, refused on its way out.
  ASSERT_TRUE(hop.relay().rx_packet_from_side(hop.out, control_packet(kRequest, kOrdered, 1)));
  ASSERT_TRUE(hop.relay().process_rx_queue(0));
  ASSERT_EQ(replays(), 1u);
  hop.made.log(hop.out).refusal = CoreError::io("link down");
  EXPECT_EQ(hop.node().transmit_step().error(), CoreError::io("link down"));
  EXPECT_FALSE(
      hop.node().state()->link.reliable_tx.at({hop.out, kOrdered}).history.at(1).resend_pending());

  // Asked for again: queued again, and sent.
  hop.made.log(hop.out).refusal.reset();
  ASSERT_TRUE(hop.relay().rx_packet_from_side(hop.out, control_packet(kRequest, kOrdered, 1)));
  ASSERT_TRUE(hop.relay().process_rx_queue(0));
  ASSERT_EQ(replays(), 1u);
  EXPECT_EQ(hop.node().transmit_step(), true);
  ASSERT_EQ(hop.made.log(hop.out).frames.size(), 1u);
  EXPECT_EQ(hop.made.log(hop.out).frames[0], sent);
}

// A sealed packet's reliable header lies inside what its seal authenticates: the Relay numbers
// it for a side with the protocol, or marks it unsequenced for a side without, by opening it and
// sealing it again under the key it was sealed with, so that it still opens at the next hop.
TEST(RelayReliableTest, ASealedPacketIsSealedAgainUnderItsOwnKeyAroundItsNewHeader) {
  constexpr std::uint32_t kKeyId = 9;
  const std::vector<std::uint8_t> material(32, 0x5a);
  crypto_clear_software_keys();
  ASSERT_TRUE(crypto_register_software_key(kKeyId, material));
  struct Case {
    bool out_reliable;
    ReliableHeader sent;
  };
  for (const Case& c : {Case{true, ReliableHeader{1, 0, 0}},
                        Case{false, ReliableHeader{1, 0, kReliableUnsequenced}}}) {
    SCOPED_TRACE(c.out_reliable);
    Hop hop(c.out_reliable);
    const Packet packet = numbered(kOrdered, 3);
    const SharedBytes sealed =
        pack_packet_wire(packet, ReliableHeader{1, 0, 0}, std::nullopt, {}, kKeyId).value();
    ASSERT_TRUE(hop.receive(hop.in, *sealed));
    ASSERT_EQ(hop.made.log(hop.out).frames.size(), 1u);
    const std::vector<std::uint8_t>& out = hop.made.log(hop.out).frames[0];
    EXPECT_EQ(header_of(out), c.sent);
    const CheckedPacket read = read_checked_packet(out).value();
    EXPECT_EQ(sealed_key_id(out, read), kKeyId);
    const Packet opened = unpack_packet(out).value();
    EXPECT_TRUE(std::ranges::equal(opened.payload(), packet.payload()));
  }
  crypto_clear_software_keys();
}

// ---- streams that keep moving ------------------------------------------------------------------

// Frame 1 never comes (its sender gave it up): the Relay asks for it each period, and once it has
// asked through more than reliable_max_retries periods it skips the gap and forwards what
// follows, in order.
TEST(RelayReliableTest, AGapTheSenderGaveUpIsSkipped) {
  TuningScope tuning([](RuntimeTuningConfig& c) {
    c.reliable_retransmit_ms = 100;
    c.reliable_max_retries = 2;
  });
  Hop hop(false);
  for (std::uint32_t seq : {2, 3, 4}) {
    ASSERT_TRUE(hop.receive(hop.in, *frame(kOrdered, seq, 0, std::uint8_t(seq))));
  }
  hop.take(hop.in);
  std::size_t requests = 0;
  std::vector<int> forwarded;
  for (int period = 0; period < 6 && forwarded.empty(); ++period) {
    hop.run(100, 1);
    const Handed back = hop.take(hop.in);
    for (const auto& [control, seq] : back.controls) {
      if (control == kRequest && seq == 1) ++requests;
      if (control == kAck) {
        EXPECT_EQ(seq, 4u);
      }
    }
    forwarded = hop.take(hop.out).numbers;
  }
  EXPECT_EQ(requests, 2u);
  EXPECT_EQ(forwarded, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(hop.receiving(kOrdered).expected, 5u);
  EXPECT_EQ(hop.counters(hop.in).reliable_gaps_skipped, 1u);
}

// The next hop holds a frame it partially acknowledged: it is never sent again, and once its
// periods have run out it leaves the history, not counted as given up.
TEST(RelayReliableTest, APartiallyAcknowledgedFrameIsReleased) {
  TuningScope tuning([](RuntimeTuningConfig& c) {
    c.reliable_retransmit_ms = 100;
    c.reliable_max_retries = 2;
  });
  Hop hop;
  ASSERT_TRUE(hop.forward(numbered(kOrdered, 1)));
  hop.take(hop.out);
  ASSERT_TRUE(hop.receive(hop.out, control_packet(kPartial, kOrdered, 1)));
  hop.run(100, 2);
  EXPECT_TRUE(hop.made.log(hop.out).frames.empty());
  EXPECT_FALSE(hop.node().state()->link.reliable_tx.at({hop.out, kOrdered}).history.empty());
  hop.run(100, 1);
  EXPECT_TRUE(hop.made.log(hop.out).frames.empty());
  EXPECT_TRUE(hop.node().state()->link.reliable_tx.at({hop.out, kOrdered}).history.empty());
  EXPECT_EQ(hop.counters(hop.out).reliable_frames_given_up, 0u);
}

// A control packed as a node sends it comes to the same as its decoded form: counted on its side
// by its own type and length, then applied to the stream's history (an acknowledgement releases
// the frame, a partial one keeps it marked, a request sends it again); a control of an unknown
// stream type is refused, and one from a side whose ingress is off is not taken in: both are
// dropped and counted, and the processing call goes on.
TEST(RelayReliableTest, APackedControlIsCountedAndActedOnAsItsDecodedForm) {
  constexpr std::uint32_t kUnknown = 60999;
  struct Case {
    const char* name;
    std::uint32_t control;
    std::uint32_t type;
    bool ingress = true;
    bool accepted = true;
    bool kept = true;     // the frame stays in the history
    bool marked = false;  // ... marked acknowledged
    bool resent = false;  // ... and is sent again
  };
  const Case cases[] = {
      {"ack", kAck, kOrdered, true, true, false},
      {"partial ack", kPartial, kOrdered, true, true, true, true},
      {"packet request", kRequest, kOrdered, true, true, true, false, true},
      {"unknown type", kAck, kUnknown, true, false},
      {"ingress off", kAck, kOrdered, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hop hop;
    ASSERT_TRUE(hop.forward(numbered(kOrdered, 1)));
    hop.take(hop.out);
    const SharedBytes packed =
        pack_reliable_control({c.control, c.type, 1}, make_shared_string("next"), 0).value().bytes;
    ASSERT_TRUE(hop.relay().rx_packed_from_side(hop.out, *packed));
    if (!c.ingress) {
      ASSERT_TRUE(hop.relay().set_side_ingress_enabled(hop.out, false));
    }
    EXPECT_TRUE(hop.relay().process_all_queues(0));
    EXPECT_EQ(hop.relay().export_runtime_stats().queues.received_packets_dropped,
              c.accepted ? 0u : 1u);
    {
      auto state = hop.node().state();
      const SideCounters& side = state->counters.sides[hop.out];
      EXPECT_EQ(side.rx_packets, c.ingress ? 1u : 0u);
      EXPECT_EQ(side.rx_bytes, c.ingress ? packed->size() : 0u);
      if (c.ingress) {
        EXPECT_EQ(side.data_types.at(c.control).rx_bytes, packed->size());
      }
      const ReliableHistory& history = state->link.reliable_tx.at({hop.out, kOrdered}).history;
      ASSERT_EQ(history.contains(1), c.kept);
      if (c.kept) {
        EXPECT_EQ(history.at(1).acknowledged, c.marked);
      }
    }
    ASSERT_TRUE(hop.relay().process_all_queues(0));
    EXPECT_EQ(hop.take(hop.out).numbers, c.resent ? std::vector<int>{1} : std::vector<int>{});
  }
}

// Removing a side drops what both halves kept of it: the side added again under the same id
// numbers its frames from 1 and takes frame 1 of its neighbour as new.
TEST(RelayReliableTest, ASideAddedAgainStartsItsStreamsAtOne) {
  Hop hop;
  for (std::uint32_t seq : {1, 2}) {
    ASSERT_TRUE(hop.receive(hop.in, *frame(kOrdered, seq, 0, std::uint8_t(seq))));
  }
  EXPECT_EQ(hop.take(hop.out).headers.back().seq, 2u);
  for (std::uint64_t side : {hop.out, hop.in}) ASSERT_TRUE(hop.relay().remove_side(side));
  EXPECT_EQ(hop.made.add_packed(true), hop.in);
  EXPECT_EQ(hop.made.add_packed(true), hop.out);

  ASSERT_TRUE(hop.receive(hop.in, *frame(kOrdered, 1, 0, 7)));
  EXPECT_EQ(hop.take(hop.in).controls, (Controls{{kAck, 1}}));
  const Handed on = hop.take(hop.out);
  EXPECT_EQ(on.numbers, std::vector<int>{7});
  EXPECT_EQ(on.headers.at(0).seq, 1u);
}

// While a neighbour's announcements are heard on a side, the side is left to end-to-end
// reliability for packets that name the nodes they are for: nothing of theirs is numbered for
// it, and what it sends unnumbered is not acknowledged; a frame its sender still numbered (sent
// before that sender heard this node) is acknowledged. A packet naming nobody is followed end to
// end by nobody, so it keeps hop-by-hop reliability there. Once the announcer has been silent
// for more than 30000 ms the protocol is back for every packet.
TEST(RelayReliableTest, TheProtocolStandsAsideWhileANeighbourAnnouncesItself) {
  Hop hop;
  {
    auto state = hop.node().state();
    const std::uint64_t now = hop.made.time->now_ms.load();
    for (std::uint64_t side : {hop.in, hop.out}) {
      const std::string name = "n" + std::to_string(side);
      record_announcer(state->tables.topology, side, name, now, [&](TopologyAnnouncer& heard) {
        return replace_routers(heard, {TopologyBoard{name, {kTestEndpoint}, {}, {}}});
      });
    }
  }
  const std::uint64_t far[] = {sender_hash("far")};
  struct Phase {
    std::uint64_t advance_ms;
    std::uint32_t seq;  // 0: unnumbered
    bool names_a_node;
    Controls answered;
    ReliableHeader sent;
  };
  const Phase phases[] = {
      {0, 0, true, {}, ReliableHeader{0, 0, kReliableUnsequenced}},
      {0, 1, true, {{kAck, 1}}, ReliableHeader{1, 0, kReliableUnsequenced}},
      {0, 0, false, {}, ReliableHeader{1, 0, 0}},
      {30001, 2, true, {{kAck, 2}}, ReliableHeader{2, 0, 0}},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.seq);
    hop.made.time->advance(phase.advance_ms);
    const ReliableHeader header{
        phase.seq, 0, static_cast<std::uint8_t>(phase.seq == 0 ? kReliableUnsequenced : 0)};
    const std::span<const std::uint64_t> named =
        phase.names_a_node ? std::span<const std::uint64_t>(far) : std::span<const std::uint64_t>();
    const SharedBytes bytes =
        pack_packet_wire(numbered(kOrdered, 1), header, std::nullopt, named, std::nullopt).value();
    ASSERT_TRUE(hop.receive(hop.in, *bytes));
    EXPECT_EQ(hop.take(hop.in).controls, phase.answered);
    // The packet goes on as `sent` (after the resends of an earlier numbered frame the next
    // hop never acknowledged, once the protocol is back).
    const Handed on = hop.take(hop.out);
    ASSERT_FALSE(on.headers.empty());
    EXPECT_EQ(on.headers.back(), phase.sent);
  }
}

}  // namespace
}  // namespace vrelmox
