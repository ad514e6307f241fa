// The C callback adapters and the callback clock, driven with core values. Including the public
// header here also checks that it compiles as C++ with its layout assertions.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "c_api/adapters.hpp"
#include "vrelmox.h"

namespace vrelmox::capi {
namespace {

// What the C side saw, recorded by the callbacks below through their user pointer.
struct Seen {
  // Each callback adds one per call. on_bytes_priority counts through on_bytes, so one adapter
  // call still adds a single one.
  int calls = 0;
  // Returned to the adapter by each callback below. The 0 it starts with means success, so a test
  // changes it just to see a failure.
  int answer = 0;
  std::vector<std::uint8_t> bytes;
  std::uint8_t priority = 0;
  std::uint32_t ty = 0;
  std::size_t data_size = 0;
  std::string sender;
  std::vector<std::uint32_t> endpoints;
  std::uint64_t timestamp = 0;
  // Copied member by member, pointers included. The hostname and payload pointers are not to be
  // read after the callback; host and bytes hold those contents.
  CP2pDatagramInfo datagram{};
  CP2pStreamEvent stream{};
  std::string host;
};

// Keeps the latest frame: assign replaces what an earlier call left, while calls goes on counting.
// The user pointer has to be a Seen that outlives the adapter call.
int on_bytes(const std::uint8_t* bytes, std::size_t len, void* user) {
  auto* seen = static_cast<Seen*>(user);
  ++seen->calls;
  seen->bytes.assign(bytes, bytes + len);
  return seen->answer;
}

int on_bytes_priority(const std::uint8_t* bytes, std::size_t len, std::uint8_t priority,
                      void* user) {
  static_cast<Seen*>(user)->priority = priority;
  return on_bytes(bytes, len, user);
}

// Takes copies during the call, so nothing in Seen depends on how long the view's pointers stay
// valid. The sender is read by its length, not up to a NUL.
int on_packet(const PacketView* view, void* user) {
  auto* seen = static_cast<Seen*>(user);
  ++seen->calls;
  seen->ty = view->ty;
  seen->data_size = view->data_size;
  seen->sender.assign(view->sender, view->sender_len);
  seen->endpoints.assign(view->endpoints, view->endpoints + view->num_endpoints);
  seen->timestamp = view->timestamp_ms;
  seen->bytes.assign(view->payload, view->payload + view->payload_len);
  return seen->answer;
}

int on_datagram(const CP2pDatagramInfo* info, void* user) {
  auto* seen = static_cast<Seen*>(user);
  ++seen->calls;
  seen->datagram = *info;
  seen->host.assign(info->source_hostname, info->source_hostname_len);
  seen->bytes.assign(info->payload, info->payload + info->payload_len);
  return seen->answer;
}

int on_stream(const CP2pStreamEvent* event, void* user) {
  auto* seen = static_cast<Seen*>(user);
  ++seen->calls;
  seen->stream = *event;
  seen->host.assign(event->peer_hostname, event->peer_hostname_len);
  seen->bytes.assign(event->payload, event->payload + event->payload_len);
  return seen->answer;
}

using DatagramRecord = P2pDatagramInfo;
using StreamRecord = P2pStreamEvent;
using EventKind = StreamEventKind;

// The endpoints count up from 20, a different value at each place, so a lost or reordered one
// shows. A count of 3 gives 20, 21, 22.
Packet make_packet(std::size_t endpoint_count) {
  std::vector<std::uint32_t> endpoints(endpoint_count);
  std::iota(endpoints.begin(), endpoints.end(), 20u);
  const std::vector<std::uint8_t> payload = {9, 8, 7};
  // An unregistered type reads as Dynamic Binary, so any payload makes a packet.
  return Packet::create(60000, endpoints, "sender-x", 1234, next_packet_id(), payload).value();
}

TEST(CapiAdaptersTest, NonzeroAnswersFailWithTheAdaptersText) {
  Seen seen;
  const std::vector<std::uint8_t> frame = {1, 2, 3};
  const Packet packet = make_packet(1);
  const DatagramRecord datagram{"h", {}, 1, 2, 3};
  const StreamRecord event{"h", {}, 1, 2, 3, 4, 5, 6, EventKind::Data};
  // Each adapter with the text its failure reports.
  const std::vector<std::pair<std::function<Status()>, const char*>> adapters = {
      {[&] { return c_router_side_tx_adapter(on_bytes, &seen)(frame); }, "router side tx error"},
      {[&] { return c_router_side_tx_priority_adapter(on_bytes_priority, &seen)(frame, 3); },
       "router side tx error"},
      {[&] { return c_router_packet_tx_adapter(on_packet, &seen)(packet); },
       "router side tx error"},
      {[&] { return c_relay_tx_adapter(on_bytes, &seen)(frame); }, "relay tx error"},
      {[&] { return c_relay_packet_tx_adapter(on_packet, &seen)(packet); },
       "relay packet tx error"},
      {[&] { return c_packet_handler_adapter(on_packet, &seen)(packet); }, "handler error"},
      {[&] { return c_packed_handler_adapter(on_bytes, &seen)(frame); }, "handler error"},
      {[&] { return c_p2p_handler_adapter(on_datagram, &seen)(datagram); }, "p2p handler error"},
      {[&] { return c_p2p_stream_handler_adapter(on_stream, &seen)(event); },
       "p2p stream handler error"},
      {[&] { return c_netvar_update_adapter(on_packet, &seen)(packet); },
       "network variable update handler error"},
  };
  for (const auto& [call, text] : adapters) {
    // A negative, the smallest positive and a larger value: the expected error is the same for all
    // three, so the C answer itself is not passed on.
    for (int answer : {-1, 1, 42}) {
      seen.answer = answer;
      const Status result = call();
      ASSERT_FALSE(result) << text;
      EXPECT_EQ(result.error(), CoreError::io(text));
    }
    // The same input now has to succeed, which ties the failures above to the answer and not to
    // the frame, packet or record.
    seen.answer = 0;
    EXPECT_TRUE(call()) << text;
  }
  // 10 adapters, each called with 3 nonzero answers and once with 0: 10 * 4 = 40. A further
  // adapter in the table raises this by 4.
  EXPECT_EQ(seen.calls, 40);
}

TEST(CapiAdaptersTest, BytesAndPriorityReachTheCallback) {
  Seen seen;
  const std::vector<std::uint8_t> frame = {0xAA, 0xBB};
  ASSERT_TRUE(c_router_side_tx_priority_adapter(on_bytes_priority, &seen)(frame, 254));
  EXPECT_EQ(seen.bytes, frame);
  EXPECT_EQ(seen.priority, 254);
}

TEST(CapiAdaptersTest, PacketViewCarriesEveryField) {
  // Each count gets a new Seen, so a callback that did not run would leave empty fields and not
  // those of the pass before.
  for (std::size_t count : {1u, 16u, 17u, 40u}) {
    Seen seen;
    const Packet packet = make_packet(count);
    ASSERT_TRUE(c_packet_handler_adapter(on_packet, &seen)(packet));
    EXPECT_EQ(seen.ty, 60000u);
    EXPECT_EQ(seen.data_size, 3u);
    EXPECT_EQ(seen.sender, "sender-x");
    EXPECT_EQ(seen.timestamp, 1234u);
    EXPECT_EQ(seen.bytes, (std::vector<std::uint8_t>{9, 8, 7}));
    ASSERT_EQ(seen.endpoints.size(), count);
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen.endpoints[i], 20u + i);
  }
}

TEST(CapiAdaptersTest, DatagramAndStreamRecords) {
  const std::vector<std::uint8_t> data = {5, 6};
  Seen seen;
  // The address has four different bytes, so a reversed order would read 0x04030201 and fail. The
  // record is a temporary that ends with this statement; the checks below use the copies in seen
  // and plain numbers.
  ASSERT_TRUE(c_p2p_handler_adapter(on_datagram,
                                    &seen)(DatagramRecord{"board-2", data, 0x01020304, 4000, 80}));
  EXPECT_EQ(seen.host, "board-2");
  EXPECT_EQ(seen.datagram.source_address, 0x01020304u);
  EXPECT_EQ(seen.datagram.source_port, 4000);
  EXPECT_EQ(seen.datagram.destination_port, 80);
  EXPECT_EQ(seen.bytes, data);

  // C sees the event kind plus one.
  const std::pair<EventKind, std::uint8_t> kinds[] = {{EventKind::Accepted, 1},
                                                      {EventKind::Connected, 2},
                                                      {EventKind::Data, 3},
                                                      {EventKind::Closed, 4},
                                                      {EventKind::Reset, 5}};
  // seen is reused, so each pass overwrites the one before. The checks after the loop read the
  // last event, the Reset; apart from the kind, the input is the same in each pass.
  for (auto [kind, c_kind] : kinds) {
    ASSERT_TRUE(c_p2p_stream_handler_adapter(
        on_stream, &seen)(StreamRecord{"peer", data, 7, 8, 9, 10, 11, 12, kind}));
    EXPECT_EQ(seen.stream.kind, c_kind);
  }
  EXPECT_EQ(seen.host, "peer");
  EXPECT_EQ(seen.stream.stream_id, 7u);
  EXPECT_EQ(seen.stream.peer_stream_id, 8u);
  EXPECT_EQ(seen.stream.sequence, 9u);
  EXPECT_EQ(seen.stream.peer_address, 10u);
  EXPECT_EQ(seen.stream.local_port, 11);
  EXPECT_EQ(seen.stream.peer_port, 12);
  EXPECT_EQ(seen.bytes, data);
}

// Reads the variable at the time of the call, so a test moves the clock by assigning to it.
std::uint64_t clock_value(void* user) {
  return *static_cast<std::uint64_t*>(user);
}

TEST(CapiAdaptersTest, CallbackClock) {
  EXPECT_EQ(CallbackClock(nullptr, nullptr).now_ms(), 0u);
  EXPECT_EQ(CallbackClock(nullptr, nullptr).now_ns(), 0u);

  std::uint64_t now = 1500;
  const CallbackClock clock(clock_value, &now);
  EXPECT_EQ(clock.now_ms(), 1500u);
  EXPECT_EQ(clock.now_ns(), 1'500'000'000u);
  // The maximum divided by 1,000,000 is 18446744073709, so this is 18446744073710 ms, the first
  // value whose nanoseconds do not fit in 64 bits. Wrapped round, the product would read 448384
  // ns, a leap back in time; the clock has to stop at the maximum instead.
  now = std::numeric_limits<std::uint64_t>::max() / 1'000'000 + 1;  // product overflows
  EXPECT_EQ(clock.now_ns(), std::numeric_limits<std::uint64_t>::max());
  now = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(clock.now_ms(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(clock.now_ns(), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace vrelmox::capi
