// The peer-to-peer frames byte by byte, and the stream table's rules: local id allocation, the
// bound on open streams, and what each received stream frame changes and calls for.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "services/p2p_frames.hpp"
#include "services/p2p_ports.hpp"
#include "services/p2p_streams.hpp"
#include "wire_format/address_book.hpp"

namespace vrelmox {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- frames ------------------------------------------------------------------------------------

TEST(P2pFrameTest, DatagramBytesByHand) {
  const Bytes payload = {0x01, 0x02, 0x03};
  const Bytes expected = {
      0x01,                    // version
      0x34, 0x12,              // dst_port 0x1234
      0x50, 0x00,              // src_port 80
      0x0D, 0x0C, 0x0B, 0x0A,  // src_address 0x0A0B0C0D
      0x02, 0x00,              // hostname_len
      0x03, 0x00, 0x00, 0x00,  // payload_len
      'a',  'b',  0x01, 0x02, 0x03,
  };
  const Bytes frame = encode_p2p_datagram(0x1234, 80, 0x0A0B0C0D, "ab", payload).value();
  EXPECT_EQ(frame, expected);

  const P2pDatagram read = decode_p2p_datagram(frame).value();
  EXPECT_EQ(read.dst_port, 0x1234);
  EXPECT_EQ(read.src_port, 80);
  EXPECT_EQ(read.src_address, 0x0A0B0C0Du);
  EXPECT_EQ(read.hostname, "ab");
  EXPECT_EQ(Bytes(read.payload.begin(), read.payload.end()), payload);

  // An empty payload and port 0 as a source: 15 + hostname bytes.
  const Bytes bare = encode_p2p_datagram(9, 0, 1, "ab", {}).value();
  ASSERT_EQ(bare.size(), 17u);
  EXPECT_TRUE(decode_p2p_datagram(bare).value().payload.empty());
}

TEST(P2pFrameTest, DatagramHostnameLimit) {
  const std::string longest(65535, 'h');
  const Bytes frame = encode_p2p_datagram(1, 2, 3, longest, {}).value();
  EXPECT_EQ(frame.size(), 15u + 65535u);
  EXPECT_EQ(decode_p2p_datagram(frame).value().hostname, longest);
  EXPECT_EQ(encode_p2p_datagram(1, 2, 3, longest + "h", {}).error(),
            CoreError::pack("p2p hostname too long"));
}

TEST(P2pFrameTest, MalformedDatagramsAreRefusedInOrder) {
  const Bytes good = encode_p2p_datagram(1, 2, 3, "ab", text_bytes("xyz")).value();
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes bytes = good;
    bytes[at] = value;
    return bytes;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes truncated = good;
  truncated.pop_back();
  const struct {
    Bytes frame;
    const char* error;
  } cases[] = {
      {Bytes(good.begin(), good.begin() + 14), "p2p frame short"},
      {{}, "p2p frame short"},
      {with(0, 2), "p2p frame version"},
      // A bad version wins over a bad length.
      {Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, "p2p frame version"},
      {trailing, "p2p frame length"},
      {truncated, "p2p frame length"},
      {with(9, 0xFF), "p2p frame length"},
      {with(15, 0xC0), "p2p hostname utf8"},
  };
  for (const auto& c : cases) {
    auto read = decode_p2p_datagram(c.frame);
    ASSERT_FALSE(read) << c.error;
    EXPECT_EQ(read.error(), CoreError::unpack(c.error));
  }
  // Declared lengths near the top of their range never read past the frame.
  Bytes huge = good;
  huge[11] = huge[12] = huge[13] = huge[14] = 0xFF;
  EXPECT_EQ(decode_p2p_datagram(huge).error(), CoreError::unpack("p2p frame length"));
}

TEST(P2pFrameTest, StreamFrameBytesByHand) {
  const Bytes expected = {
      'V',  'D',  'S',  'P',  0x01, 0x10,  // magic, version, flags 16
      0x07, 0x00, 0x00, 0x00,              // sender_stream_id 7
      0x04, 0x03, 0x02, 0x01,              // receiver_stream_id 0x01020304
      0x02, 0x00, 0x00, 0x00,              // sequence 2
      0x02, 0x00, 0x00, 0x00,              // payload_len
      'h',  'i',
  };
  const Bytes frame =
      build_p2p_stream_frame(kP2pStreamData, 7, 0x01020304, 2, text_bytes("hi")).value();
  EXPECT_EQ(frame, expected);
  EXPECT_TRUE(is_p2p_stream_frame(frame));

  const P2pStreamFrame read = decode_p2p_stream_frame(frame).value();
  EXPECT_EQ(read.flags, kP2pStreamData);
  EXPECT_EQ(read.sender_stream_id, 7u);
  EXPECT_EQ(read.receiver_stream_id, 0x01020304u);
  EXPECT_EQ(read.sequence, 2u);
  EXPECT_EQ(Bytes(read.payload.begin(), read.payload.end()), Bytes({'h', 'i'}));
  EXPECT_EQ(build_p2p_stream_frame(kP2pStreamOpen, 1, 0, 0, {}).value().size(), 22u);
}

TEST(P2pFrameTest, MalformedStreamFramesAreRefusedInOrder) {
  const Bytes good = build_p2p_stream_frame(kP2pStreamData, 1, 2, 3, text_bytes("abc")).value();
  Bytes version = good;
  version[4] = 0;
  Bytes trailing = good;
  trailing.push_back(1);
  const struct {
    Bytes frame;
    const char* error;
  } cases[] = {
      {Bytes(good.begin(), good.begin() + 21), "p2p stream frame short"},
      {version, "p2p stream frame version"},
      {trailing, "p2p stream frame length"},
      {Bytes(good.begin(), good.end() - 1), "p2p stream frame length"},
  };
  for (const auto& c : cases) {
    auto read = decode_p2p_stream_frame(c.frame);
    ASSERT_FALSE(read) << c.error;
    EXPECT_EQ(read.error(), CoreError::unpack(c.error));
  }
  EXPECT_FALSE(is_p2p_stream_frame(text_bytes("VDS")));
  EXPECT_FALSE(is_p2p_stream_frame(text_bytes("VDSQ....")));
  EXPECT_TRUE(is_p2p_stream_frame(text_bytes("VDSP")));
}

TEST(P2pFrameTest, FlagsClassifyFrames) {
  const struct {
    std::uint8_t flags;
    P2pStreamFrameKind kind;
  } cases[] = {
      {1, P2pStreamFrameKind::Open},    {3, P2pStreamFrameKind::Accept},
      {4, P2pStreamFrameKind::Close},   {8, P2pStreamFrameKind::Reset},
      {16, P2pStreamFrameKind::Data},   {12, P2pStreamFrameKind::Reset},
      {20, P2pStreamFrameKind::Close},  {17, P2pStreamFrameKind::Open},
      {31, P2pStreamFrameKind::Accept}, {2, P2pStreamFrameKind::Ignored},
      {0, P2pStreamFrameKind::Ignored}, {32, P2pStreamFrameKind::Ignored},
      {6, P2pStreamFrameKind::Close},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_p2p_stream_frame(c.flags), c.kind) << int{c.flags};
  }
}

TEST(P2pFrameTest, TheFrameMustNameThePacketsSender) {
  EXPECT_TRUE(p2p_frame_sent_by("board-1", "board-1"));
  EXPECT_FALSE(p2p_frame_sent_by("board-1", "board-2"));
  EXPECT_FALSE(p2p_frame_sent_by("board-1", "Board-1"));
  // A sender known only by its wire source address.
  const std::string by_address = "@addr:" + std::to_string(wire_source_address("board-1"));
  EXPECT_TRUE(p2p_frame_sent_by(by_address, "board-1"));
  EXPECT_FALSE(p2p_frame_sent_by(by_address, "board-2"));
}

// ---- stream table ------------------------------------------------------------------------------

TEST(P2pStreamTableTest, IdsStartAtOneSkipIdsInUseAndComeBackWhenFreed) {
  P2pTables tables;
  auto open = [&] {
    return store_opening_p2p_stream(tables, make_shared_string("peer"), 9, 10, 20, 0).value();
  };
  EXPECT_EQ(open(), 1u);
  // Closed before the next open: its id is the next candidate again.
  tables.streams.erase(1);
  EXPECT_EQ(open(), 1u);
  // Still open: the next open skips it.
  EXPECT_EQ(open(), 2u);
  tables.streams[3] = P2pStream{};
  EXPECT_EQ(open(), 4u);

  // After the largest id comes 1, never 0.
  P2pTables wrap;
  wrap.stream_id_counter = std::numeric_limits<std::uint32_t>::max();
  wrap.streams[1] = P2pStream{};
  EXPECT_EQ(allocate_p2p_stream_id(wrap).value(), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(allocate_p2p_stream_id(wrap).value(), 2u);
}

TEST(P2pStreamTableTest, TheTableIsBounded) {
  P2pTables tables;
  tables.stream_limit = 3;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store_opening_p2p_stream(tables, make_shared_string("peer"), 9, 10, 20, 0));
  }
  const std::uint32_t counter = tables.stream_id_counter;
  auto refused = store_opening_p2p_stream(tables, make_shared_string("peer"), 9, 10, 20, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::io("p2p stream id exhausted"));
  EXPECT_EQ(tables.streams.size(), 3u);
  EXPECT_EQ(tables.stream_id_counter, counter);
}

TEST(P2pStreamTableTest, SequencesStartAtOneAndSkipZero) {
  P2pTables tables;
  const std::uint32_t id =
      store_opening_p2p_stream(tables, make_shared_string("peer"), 9, 10, 20, 0).value();
  EXPECT_EQ(take_p2p_stream_sequence(tables, id).value().sequence, 1u);
  EXPECT_EQ(take_p2p_stream_sequence(tables, id).value().sequence, 2u);
  tables.streams.at(id).next_sequence = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(take_p2p_stream_sequence(tables, id).value().sequence,
            std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(take_p2p_stream_sequence(tables, id).value().sequence, 1u);
  EXPECT_EQ(take_p2p_stream_sequence(tables, id + 1).error(), CoreError::bad_arg());
}

// A node's stream table with port bindings that record the events they are called with.
struct StreamRig {
  StreamRig() {
    bind_port(tables.bindings.stream_ports, std::uint16_t{10},
              std::make_shared<const std::function<Status(const P2pStreamEvent&)>>(
                  [this](const P2pStreamEvent& event) {
                    events.push_back(event.kind);
                    return Status{};
                  }));
  }

  // Receives `frame` from "peer" at address 9, port 20 to port 10 at `now`, and calls the
  // callbacks the receipt copied.
  P2pStreamReceipt receive(Bytes bytes, P2pDatagramSource source = {"peer", 9, 20, 10}) {
    // The event borrows from the frame: the rig keeps every frame it received.
    frames.push_back(std::move(bytes));
    const P2pStreamFrame frame = decode_p2p_stream_frame(frames.back()).value();
    P2pStreamReceipt receipt = receive_p2p_stream_frame(tables, frame, source, now);
    if (receipt.event) {
      EXPECT_TRUE(call_in_order(receipt.callbacks, *receipt.event));
    }
    return receipt;
  }

  P2pTables tables;
  std::vector<StreamEventKind> events;
  std::deque<Bytes> frames;
  std::uint64_t now = 0;
};

Bytes frame(std::uint8_t flags, std::uint32_t sender, std::uint32_t receiver,
            std::uint32_t sequence = 0, std::string_view payload = "") {
  return build_p2p_stream_frame(flags, sender, receiver, sequence, text_bytes(payload)).value();
}

TEST(P2pStreamTableTest, AnOpenIsAcceptedOnceAndAnsweredEachTime) {
  StreamRig rig;
  const P2pStreamReceipt first = rig.receive(frame(kP2pStreamOpen, 40, 0));
  ASSERT_TRUE(first.event);
  EXPECT_EQ(first.event->kind, StreamEventKind::Accepted);
  EXPECT_EQ(first.event->stream_id, 1u);
  EXPECT_EQ(first.event->peer_stream_id, 40u);
  EXPECT_EQ(first.event->peer_hostname, "peer");
  EXPECT_EQ(first.event->local_port, 10);
  EXPECT_EQ(first.event->peer_port, 20);
  ASSERT_TRUE(first.reply);
  EXPECT_EQ(*first.reply, frame(kP2pStreamOpen | kP2pStreamAccept, 1, 40));
  const P2pStream& stream = rig.tables.streams.at(1);
  EXPECT_TRUE(stream.accepted);
  EXPECT_EQ(stream.peer_stream_id, 40u);

  // The same open again (the opener repeating it): answered from the same stream, no event.
  const P2pStreamReceipt again = rig.receive(frame(kP2pStreamOpen | kP2pStreamData, 40, 0));
  EXPECT_FALSE(again.event);
  EXPECT_EQ(*again.reply, *first.reply);
  EXPECT_EQ(rig.tables.streams.size(), 1u);
  // The same stream id from another port of the peer is another stream.
  EXPECT_TRUE(rig.receive(frame(kP2pStreamOpen, 40, 0), {"peer", 9, 21, 10}).event);
  EXPECT_EQ(rig.tables.streams.size(), 2u);
  EXPECT_EQ(rig.events,
            (std::vector<StreamEventKind>{StreamEventKind::Accepted, StreamEventKind::Accepted}));
}

TEST(P2pStreamTableTest, AnOpenPastTheBoundIsRefusedWithAReset) {
  StreamRig rig;
  rig.tables.stream_limit = 1;
  ASSERT_TRUE(rig.receive(frame(kP2pStreamOpen, 40, 0)).event);
  const P2pStreamReceipt refused = rig.receive(frame(kP2pStreamOpen, 41, 0));
  EXPECT_FALSE(refused.event);
  ASSERT_TRUE(refused.reply);
  EXPECT_EQ(*refused.reply, frame(kP2pStreamReset, 0, 41));
  EXPECT_EQ(rig.tables.streams.size(), 1u);
  // The stream already made for an open is still answered.
  EXPECT_EQ(*rig.receive(frame(kP2pStreamOpen, 40, 0)).reply,
            frame(kP2pStreamOpen | kP2pStreamAccept, 1, 40));
}

TEST(P2pStreamTableTest, TheOpenerConnectsAndBothEndsExchangeUntilClosed) {
  StreamRig rig;
  const std::uint32_t id =
      store_opening_p2p_stream(rig.tables, make_shared_string("peer"), 9, 10, 20, 0).value();
  // An accept from another node, or for another stream, changes nothing.
  EXPECT_FALSE(rig.receive(frame(3, 77, id), {"other", 9, 20, 10}).event);
  EXPECT_FALSE(rig.receive(frame(3, 77, id), {"peer", 8, 20, 10}).event);
  EXPECT_FALSE(rig.receive(frame(3, 77, id + 1)).event);
  EXPECT_EQ(rig.tables.streams.at(id).peer_stream_id, 0u);

  const P2pStreamReceipt connected = rig.receive(frame(3, 77, id));
  ASSERT_TRUE(connected.event);
  EXPECT_EQ(connected.event->kind, StreamEventKind::Connected);
  EXPECT_FALSE(connected.reply);
  EXPECT_EQ(rig.tables.streams.at(id).peer_stream_id, 77u);
  EXPECT_TRUE(rig.tables.streams.at(id).accepted);

  const P2pStreamReceipt data = rig.receive(frame(kP2pStreamData, 77, id, 5, "hello"));
  ASSERT_TRUE(data.event);
  EXPECT_EQ(data.event->kind, StreamEventKind::Data);
  EXPECT_EQ(data.event->sequence, 5u);
  EXPECT_EQ(std::string(data.event->payload.begin(), data.event->payload.end()), "hello");
  // A data frame naming the stream but from another port pair is ignored.
  EXPECT_FALSE(rig.receive(frame(kP2pStreamData, 77, id, 6), {"peer", 9, 20, 11}).event);
  // Flags 2 alone, or 0, mean nothing.
  EXPECT_FALSE(rig.receive(frame(2, 77, id)).event);
  EXPECT_FALSE(rig.receive(frame(0, 77, id)).event);

  const P2pStreamReceipt closed = rig.receive(frame(kP2pStreamClose, 77, id, 7));
  ASSERT_TRUE(closed.event);
  EXPECT_EQ(closed.event->kind, StreamEventKind::Closed);
  // The event still names the stream's peer though the record is gone.
  EXPECT_EQ(closed.event->peer_hostname, "peer");
  EXPECT_FALSE(rig.tables.streams.contains(id));
  EXPECT_FALSE(rig.receive(frame(kP2pStreamData, 77, id, 8)).event);
}

TEST(P2pStreamTableTest, DataBeforeTheAcceptFindsTheStreamByItsPeer) {
  StreamRig rig;
  ASSERT_TRUE(rig.receive(frame(kP2pStreamOpen, 40, 0)).event);
  // The opener sent data before it heard the accept: receiver id 0.
  const P2pStreamReceipt data = rig.receive(frame(kP2pStreamData, 40, 0, 1, "x"));
  ASSERT_TRUE(data.event);
  EXPECT_EQ(data.event->stream_id, 1u);
  EXPECT_EQ(data.event->kind, StreamEventKind::Data);
  // Reset wins over close: flags 12 resets and removes the stream.
  const P2pStreamReceipt reset = rig.receive(frame(12, 40, 0, 2));
  ASSERT_TRUE(reset.event);
  EXPECT_EQ(reset.event->kind, StreamEventKind::Reset);
  EXPECT_TRUE(rig.tables.streams.empty());
  EXPECT_EQ(rig.events,
            (std::vector<StreamEventKind>{StreamEventKind::Accepted, StreamEventKind::Data,
                                          StreamEventKind::Reset}));
}

TEST(P2pStreamTableTest, DataForAStreamThisNodeLostIsAnsweredWithAReset) {
  StreamRig rig;
  rig.now = 5000;
  ASSERT_TRUE(rig.receive(frame(kP2pStreamOpen, 40, 0)).event);  // stream 1, of "peer"
  const Bytes reset_of_45 = frame(kP2pStreamReset, 0, 45);
  struct Case {
    const char* what;
    Bytes frame;
    P2pDatagramSource source;
    bool answered;
    bool without_stream;  // data not taken: its sender sends it again
  };
  const Case cases[] = {
      {"data naming no stream", frame(kP2pStreamData, 45, 7, 1), {"peer", 9, 20, 10}, true, true},
      {"data naming another node's stream",
       frame(kP2pStreamData, 41, 1, 1),
       {"other", 8, 20, 10},
       true,
       true},
      {"data before the accept (the open may follow)",
       frame(kP2pStreamData, 42, 0, 1),
       {"peer", 9, 20, 10},
       false,
       true},
      {"close naming no stream",
       frame(kP2pStreamClose, 43, 7, 1),
       {"peer", 9, 20, 10},
       false,
       false},
      // A reset is never answered: two nodes never answer each other's resets.
      {"reset naming no stream",
       frame(kP2pStreamReset, 44, 7, 1),
       {"peer", 9, 20, 10},
       false,
       false},
      {"reset answer itself", frame(kP2pStreamReset, 0, 7), {"peer", 9, 20, 10}, false, false},
  };
  for (const Case& c : cases) {
    const P2pStreamReceipt receipt = rig.receive(c.frame, c.source);
    EXPECT_FALSE(receipt.event) << c.what;
    EXPECT_EQ(receipt.without_stream, c.without_stream) << c.what;
    ASSERT_EQ(receipt.reply.has_value(), c.answered) << c.what;
    if (c.answered) {
      const P2pStreamFrame read = decode_p2p_stream_frame(*receipt.reply).value();
      EXPECT_EQ(*receipt.reply,
                frame(kP2pStreamReset, 0, decode_p2p_stream_frame(c.frame)->sender_stream_id))
          << c.what;
      EXPECT_EQ(read.receiver_stream_id, decode_p2p_stream_frame(c.frame)->sender_stream_id);
    }
  }
  EXPECT_EQ(rig.tables.streams.size(), 1u);
  EXPECT_EQ(rig.events, std::vector<StreamEventKind>{StreamEventKind::Accepted});

  // One answer per sender stream per interval...
  EXPECT_FALSE(rig.receive(frame(kP2pStreamData, 45, 7, 2)).reply);
  rig.now += kP2pResetAnswerIntervalMs - 1;
  EXPECT_FALSE(rig.receive(frame(kP2pStreamData, 45, 7, 3)).reply);
  rig.now += 1;
  EXPECT_EQ(*rig.receive(frame(kP2pStreamData, 45, 7, 4)).reply, reset_of_45);
  // ...and at most kP2pResetAnswerLimit sender streams answered within one interval, however
  // many a sender names.
  std::size_t answered = 0;
  for (std::uint32_t sender = 1000; sender < 1000 + 4 * kP2pResetAnswerLimit; ++sender) {
    if (rig.receive(frame(kP2pStreamData, sender, 7, 1)).reply) ++answered;
  }
  EXPECT_EQ(answered, kP2pResetAnswerLimit - 1);
  EXPECT_LE(rig.tables.reset_answers.size(), kP2pResetAnswerLimit);
  rig.now += kP2pResetAnswerIntervalMs;
  EXPECT_TRUE(rig.receive(frame(kP2pStreamData, 5000, 7, 1)).reply);
}

// The sender's stream 40 was accepted by this node's previous life as its stream 7; the open the
// sender sent again made it anew here as stream 1. Its frames, which still name 7, reach stream 1
// by the sender's own id (not another node's frames naming the same ids).
TEST(P2pStreamTableTest, AFrameNamingAnIdOfNoStreamFindsTheSendersStreamByItsOwnId) {
  StreamRig rig;
  ASSERT_TRUE(rig.receive(frame(kP2pStreamOpen, 40, 0)).event);  // stream 1
  const P2pStreamReceipt data = rig.receive(frame(kP2pStreamData, 40, 7, 1, "x"));
  ASSERT_TRUE(data.event);
  EXPECT_EQ(data.event->kind, StreamEventKind::Data);
  EXPECT_EQ(data.event->stream_id, 1u);
  EXPECT_FALSE(data.reply);
  EXPECT_FALSE(data.without_stream);
  EXPECT_FALSE(rig.receive(frame(kP2pStreamData, 40, 7, 2), {"other", 8, 20, 10}).event);
  const P2pStreamReceipt closed = rig.receive(frame(kP2pStreamClose, 40, 7, 3));
  ASSERT_TRUE(closed.event);
  EXPECT_EQ(closed.event->kind, StreamEventKind::Closed);
  EXPECT_EQ(closed.event->stream_id, 1u);
  EXPECT_TRUE(rig.tables.streams.empty());
  EXPECT_EQ(rig.events,
            (std::vector<StreamEventKind>{StreamEventKind::Accepted, StreamEventKind::Data,
                                          StreamEventKind::Closed}));
}

TEST(P2pStreamTableTest, StreamsWhosePeerFellSilentAreReleasedWithAReset) {
  StreamRig rig;
  rig.now = 1000;
  // 1: opened here, never accepted. 2: accepted from a peer nobody hears any more. 3: accepted
  // from a peer discovery still hears. 4: like 2, but a frame came in on it later.
  const std::uint32_t opening =
      store_opening_p2p_stream(rig.tables, make_shared_string("peer"), 9, 10, 20, rig.now).value();
  ASSERT_TRUE(rig.receive(frame(kP2pStreamOpen, 40, 0)).event);
  ASSERT_TRUE(rig.receive(frame(kP2pStreamOpen, 41, 0), {"alive", 8, 20, 10}).event);
  ASSERT_TRUE(rig.receive(frame(kP2pStreamOpen, 42, 0)).event);
  rig.now = 20000;
  ASSERT_TRUE(rig.receive(frame(kP2pStreamData, 42, 0, 1, "x")).event);
  rig.events.clear();
  const auto heard = [](std::string_view peer) { return peer == "alive"; };
  auto release = [&](std::uint64_t now) {
    std::vector<std::uint32_t> ids;
    for (const P2pStreamReceipt& receipt : release_silent_p2p_streams(rig.tables, heard, now)) {
      EXPECT_EQ(receipt.event->kind, StreamEventKind::Reset);
      EXPECT_EQ(receipt.event->peer_hostname, "peer");
      EXPECT_EQ(receipt.event->sequence, 0u);
      EXPECT_TRUE(receipt.event->payload.empty());
      EXPECT_TRUE(call_in_order(receipt.callbacks, *receipt.event));
      ids.push_back(receipt.event->stream_id);
    }
    return ids;
  };
  EXPECT_TRUE(release(1000 + kP2pStreamSilenceMs).empty());  // exactly the timeout: kept
  EXPECT_EQ(release(1001 + kP2pStreamSilenceMs), (std::vector<std::uint32_t>{opening, 2}));
  EXPECT_TRUE(release(20000 + kP2pStreamSilenceMs).empty());
  EXPECT_EQ(release(20001 + kP2pStreamSilenceMs), std::vector<std::uint32_t>{4});
  EXPECT_TRUE(release(1'000'000).empty());  // the heard peer's idle stream stays
  EXPECT_EQ(rig.tables.streams.size(), 1u);
  EXPECT_TRUE(rig.tables.streams.contains(3));
  EXPECT_EQ(rig.events, std::vector<StreamEventKind>(3, StreamEventKind::Reset));

  // The look for silent streams runs at most once a second, and at once after the clock stepped
  // back.
  P2pTables tables;
  EXPECT_TRUE(p2p_stream_release_due(tables, 5000));
  EXPECT_FALSE(p2p_stream_release_due(tables, 5999));
  EXPECT_TRUE(p2p_stream_release_due(tables, 6000));
  EXPECT_TRUE(p2p_stream_release_due(tables, 1000));
}

// ---- delivery ----------------------------------------------------------------------------------

TEST(P2pPortsTest, DeliveryCallsInBindOrderAndStopsAtTheFirstError) {
  std::map<std::uint16_t, std::vector<P2pDatagramCallback>> ports;
  std::vector<int> calls;
  auto callback = [&](int n, bool ok) {
    return std::make_shared<const std::function<Status(const P2pDatagramInfo&)>>(
        [&calls, n, ok](const P2pDatagramInfo&) -> Status {
          calls.push_back(n);
          if (!ok) return fail(CoreError::io("refused"));
          return {};
        });
  };
  const auto twice = callback(1, true);
  bind_port(ports, std::uint16_t{7}, twice);
  bind_port(ports, std::uint16_t{7}, twice);
  bind_port(ports, std::uint16_t{7}, callback(2, false));
  bind_port(ports, std::uint16_t{7}, callback(3, true));
  const auto copied = callbacks_of(ports, std::uint16_t{7});
  // Clearing after the copy does not change the delivery under way.
  clear_port(ports, std::uint16_t{7});
  EXPECT_EQ(call_in_order(copied, P2pDatagramInfo{}).error(), CoreError::io("refused"));
  EXPECT_EQ(calls, (std::vector<int>{1, 1, 2}));
  EXPECT_TRUE(callbacks_of(ports, std::uint16_t{7}).empty());
  EXPECT_TRUE(call_in_order(callbacks_of(ports, std::uint16_t{8}), P2pDatagramInfo{}));
}

}  // namespace
}  // namespace vrelmox
