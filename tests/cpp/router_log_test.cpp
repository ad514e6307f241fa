// Typed logging: every element width in every variant, logged on Router A, reaches Router B's
// handler with the exact little-endian payload bytes; the static size check and the packet
// building errors.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <string>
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
using testing::TestNetwork;

constexpr std::uint32_t kEndpoint = 70;

// The registry is global to the process and outlives each test, so the endpoint is registered by
// whichever test gets here first. Data types have no such check, so each call in this file needs
// an id of its own. EXPECT is used rather than ASSERT because a function with a return value
// cannot use gtest's fatal assertions.
std::uint32_t register_type(std::uint32_t id, WireShape shape) {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (!registry.endpoint_exists(kEndpoint)) {
    EXPECT_TRUE(registry.register_endpoint(kEndpoint, "LOG_TEST_ENDPOINT", "", false));
  }
  const std::uint32_t endpoints[] = {kEndpoint};
  EXPECT_TRUE(registry.register_data_type(id, "LOG_TEST_" + std::to_string(id), "", shape,
                                          endpoints, ReliableMode::None, 10,
                                          E2eEncryptionPolicy::PreferOff));
  return id;
}

// The four variants of one width, by name.
struct Variant {
  const char* name;
  bool queued;
  bool stamped;
};
// Together the two flags pick one of the four member functions passed to family(), and the name
// goes into the failure trace.
constexpr Variant kVariants[] = {{"now", false, false},
                                 {"now_at", false, true},
                                 {"queued", true, false},
                                 {"queued_at", true, true}};

// Passed by the stamped variants and expected back unchanged in the packet, where the unstamped
// ones expect the clock reading.
constexpr std::uint64_t kStamp = 5;

// Each alias matches one signature of the log methods. family() deduces T from the member pointers
// and the vector together, so passing a method of another width does not compile.
template <class T>
using LogFn = Status (Router::*)(std::uint32_t, const T*, std::size_t);
template <class T>
using LogAtFn = Status (Router::*)(std::uint32_t, std::uint64_t, const T*, std::size_t);

// Calls the variant of one width.
template <class T>
std::function<Status(Router&, std::uint32_t, const Variant&)> family(
    LogFn<T> now, LogAtFn<T> now_at, LogFn<T> queued, LogAtFn<T> queued_at, std::vector<T> values) {
  // Capturing by value puts a copy of the elements inside the returned function, so the pointer
  // handed to the Router stays valid for as long as the case table holds that function, even when
  // the vector was a temporary, as in the i128 row.
  return [=](Router& router, std::uint32_t type, const Variant& v) {
    if (v.stamped) {
      return (router.*(v.queued ? queued_at : now_at))(type, kStamp, values.data(), values.size());
    }
    return (router.*(v.queued ? queued : now))(type, values.data(), values.size());
  };
}

// Copies the values' object memory as it stands, which equals the little-endian payload only on a
// little-endian host; the static_assert stops the build elsewhere. The f64 row takes its expected
// bytes from here, while the other rows spell theirs out or pass them in directly.
template <class T>
std::vector<std::uint8_t> le_bytes(const std::vector<T>& values) {
  static_assert(std::endian::native == std::endian::little);
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

class RouterLogTest : public ::testing::Test {
 protected:
  // Node A has no handler and acts as the sender; B records what reaches kEndpoint. This is the
  // first connection, so the tests reach it as link 0, with A's traffic in the to_b direction.
  void SetUp() override {
    log = std::make_shared<HandlerLog>();
    a = net.add_node("log-a");
    b = net.add_node("log-b", {testing::recording_packet_handler(kEndpoint, log)});
    net.connect(a, b);
  }

  TestNetwork net;
  // Shared with B's handler, so clearing packets here also resets what the handler appends to.
  std::shared_ptr<HandlerLog> log;
  std::size_t a = 0, b = 0;
};

TEST_F(RouterLogTest, EveryWidthAndVariantArrivesWithItsBytes) {
  // The __extension__ keyword keeps pedantic builds from warning about the non-standard 128-bit
  // type.
  __extension__ typedef unsigned __int128 U128;
  // C++ has no 128-bit literals, so the value is joined from two halves. Its bytes all differ, so
  // a swapped half or a reversed byte order would show up in the payload comparison.
  const U128 big = (U128{0x0102030405060708ull} << 64) | U128{0x90A0B0C0D0E0F011ull};
  struct Case {
    const char* name;
    WireShape shape;
    // Sends through the variant under test. It shares its name with the fixture's log, so in the
    // loop c.log makes the call while log->packets holds what arrived.
    std::function<Status(Router&, std::uint32_t, const Variant&)> log;
    std::vector<std::uint8_t> payload;
  };
  const std::vector<std::uint16_t> u16 = {0x1234, 0xFFFE};
  // Signed values go through the unsigned method as their bit pattern: -2 becomes 0xFFFE and must
  // arrive as FE FF.
  const std::vector<std::uint16_t> i16 = {static_cast<std::uint16_t>(std::int16_t{-2}), 7};
  // Three elements match the static shape of the u32 row: 3 times 4 bytes gives the 12 expected.
  const std::vector<std::uint32_t> u32 = {0xDEADBEEF, 1, 0};
  const std::vector<std::uint64_t> u64 = {0x0102030405060708ull};
  const std::vector<U128> u128 = {big, 1};
  // 1.5f is 0x3FC00000 and arrives as 00 00 C0 3F. Negative zero differs from zero in the sign bit
  // alone, so its last byte must be 80; a conversion that lost the sign would fail here.
  const std::vector<float> f32 = {1.5f, -0.0f};
  const std::vector<double> f64 = {3.25, -1e300};
  const std::vector<std::uint8_t> text = {'h', 'i'};
  // As signed bytes these are -128, 127 and 0.
  const std::vector<std::uint8_t> i8 = {0x80, 0x7F, 0x00};
  const Case cases[] = {
      {"u8 string", WireShape::make_dynamic(ElementKind::String),
       family(&Router::log_now_u8, &Router::log_now_at_u8, &Router::log_queued_u8,
              &Router::log_queued_at_u8, text),
       text},
      {"i8", WireShape::make_dynamic(ElementKind::Int8),
       family(&Router::log_now_u8, &Router::log_now_at_u8, &Router::log_queued_u8,
              &Router::log_queued_at_u8, i8),
       i8},
      {"u16",
       WireShape::make_dynamic(ElementKind::UInt16),
       family(&Router::log_now_u16, &Router::log_now_at_u16, &Router::log_queued_u16,
              &Router::log_queued_at_u16, u16),
       {0x34, 0x12, 0xFE, 0xFF}},
      {"i16",
       WireShape::make_dynamic(ElementKind::Int16),
       family(&Router::log_now_u16, &Router::log_now_at_u16, &Router::log_queued_u16,
              &Router::log_queued_at_u16, i16),
       {0xFE, 0xFF, 0x07, 0x00}},
      {"u32 static",
       WireShape::make_static(ElementKind::UInt32, 3),
       family(&Router::log_now_u32, &Router::log_now_at_u32, &Router::log_queued_u32,
              &Router::log_queued_at_u32, u32),
       {0xEF, 0xBE, 0xAD, 0xDE, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"u64",
       WireShape::make_dynamic(ElementKind::UInt64),
       family(&Router::log_now_u64, &Router::log_now_at_u64, &Router::log_queued_u64,
              &Router::log_queued_at_u64, u64),
       {8, 7, 6, 5, 4, 3, 2, 1}},
      {"u128",
       WireShape::make_dynamic(ElementKind::UInt128),
       family(&Router::log_now_u128, &Router::log_now_at_u128, &Router::log_queued_u128,
              &Router::log_queued_at_u128, u128),
       {0x11, 0xF0, 0xE0, 0xD0, 0xC0, 0xB0, 0xA0, 0x90, 8, 7, 6, 5, 4, 3, 2, 1,
        1,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0}},
      {"i128", WireShape::make_dynamic(ElementKind::Int128),
       family(&Router::log_now_u128, &Router::log_now_at_u128, &Router::log_queued_u128,
              &Router::log_queued_at_u128, std::vector<U128>{~U128{0}}),
       std::vector<std::uint8_t>(16, 0xFF)},
      {"f32",
       WireShape::make_dynamic(ElementKind::Float32),
       family(&Router::log_now_f32, &Router::log_now_at_f32, &Router::log_queued_f32,
              &Router::log_queued_at_f32, f32),
       {0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x00, 0x80}},
      {"f64", WireShape::make_dynamic(ElementKind::Float64),
       family(&Router::log_now_f64, &Router::log_now_at_f64, &Router::log_queued_f64,
              &Router::log_queued_at_f64, f64),
       le_bytes(f64)},
  };
  // The ten cases take ids 400 to 409, below the ids from 440 up that the other tests register.
  std::uint32_t next_type = 400;
  for (const Case& c : cases) {
    const std::uint32_t type = register_type(next_type++, c.shape);
    for (const Variant& v : kVariants) {
      SCOPED_TRACE(std::string(c.name) + " " + v.name);
      // Leftovers from the previous variant would break the check for exactly one packet.
      log->packets.clear();
      // Moving the clock gives this variant a later time than the one before, so a stale timestamp
      // cannot pass.
      net.time().advance(3);
      // Read before the log call, because an unstamped packet must carry the time at which it was
      // logged, even when it is queued and sent later.
      const std::uint64_t now = net.time().now_ms.load();
      ASSERT_TRUE(c.log(net.node(a), type, v));
      // At once means on the link before any processing; queued waits for the loop.
      EXPECT_EQ(net.link(0).to_b.size(), v.queued ? 0u : 1u);
      // Moves queued records onto the link and delivers them to B, so from here on the queued and
      // immediate variants must look alike.
      ASSERT_TRUE(net.run_until_quiet());
      ASSERT_EQ(log->packets.size(), 1u);
      const Packet& got = log->packets[0];
      EXPECT_EQ(got.data_type(), type);
      EXPECT_EQ(std::vector<std::uint8_t>(got.payload().begin(), got.payload().end()), c.payload);
      EXPECT_EQ(got.sender_view(), "log-a");
      EXPECT_EQ(std::vector<std::uint32_t>(got.endpoints().begin(), got.endpoints().end()),
                std::vector<std::uint32_t>{kEndpoint});
      // Without network time the clock stamps the packet.
      EXPECT_EQ(got.timestamp(), v.stamped ? kStamp : now);
      EXPECT_EQ(got.packet_id() % 2, 1u);
    }
  }
  // Checked once after all forty combinations, so an error reported in any of them fails the test.
  EXPECT_TRUE(net.errors.empty());
}

TEST_F(RouterLogTest, BuildingErrorsSendNothing) {
  // Two u32 elements make this type exactly 8 bytes. Three elements give 12, hence
  // size_mismatch(8, 12), with the required size first and the actual size second.
  const std::uint32_t static_u32 =
      register_type(440, WireShape::make_static(ElementKind::UInt32, 2));
  // One static String element demands 1024 bytes, so a shorter text is rejected rather than
  // padded.
  const std::uint32_t static_text =
      register_type(441, WireShape::make_static(ElementKind::String, 1));
  // A dynamic type takes any whole number of elements, including none. Three bytes do not divide
  // by the 2-byte width, and the error then names that width: size_mismatch(2, 3).
  const std::uint32_t dynamic_u16 =
      register_type(442, WireShape::make_dynamic(ElementKind::UInt16));
  // This type accepts no payload at all, so a single byte already mismatches the required 0.
  const std::uint32_t no_data = register_type(443, WireShape::make_dynamic(ElementKind::NoData));
  const std::uint32_t three[] = {1, 2, 3};
  const std::uint8_t short_text[] = {'a', 'b', 'c'};
  const double two[] = {1.0, 2.0};
  Router& router = net.node(a);
  struct Case {
    const char* name;
    std::function<Status()> call;
    // An empty optional marks a row that must succeed; payload_bytes is read for those rows alone.
    std::optional<CoreError> error;
    std::size_t payload_bytes;
  };
  const Case cases[] = {
      {"static count too large", [&] { return router.log_now_u32(static_u32, three, 3); },
       CoreError::size_mismatch(8, 12), 0},
      {"static count right", [&] { return router.log_now_u32(static_u32, three, 2); }, std::nullopt,
       8},
      // Only byte counts are compared: one f64 fills a type of two u32 elements.
      {"static other width", [&] { return router.log_now_f64(static_u32, two, 1); }, std::nullopt,
       8},
      {"static string", [&] { return router.log_now_u8(static_text, short_text, 3); },
       CoreError::size_mismatch(1024, 3), 0},
      {"queued too", [&] { return router.log_queued_u32(static_u32, three, 1); },
       CoreError::size_mismatch(8, 4), 0},
      {"unregistered type", [&] { return router.log_now_u8(9999, short_text, 3); },
       CoreError::empty_endpoints(), 0},
      {"dynamic whole elements", [&] { return router.log_now_u8(dynamic_u16, short_text, 3); },
       CoreError::size_mismatch(2, 3), 0},
      {"dynamic empty", [&] { return router.log_now_u16(dynamic_u16, nullptr, 0); }, std::nullopt,
       0},
      {"no data", [&] { return router.log_now_u8(no_data, short_text, 1); },
       CoreError::size_mismatch(0, 1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log->packets.clear();
    // The link's counter keeps running across the rows, so each row compares the difference.
    const std::uint64_t sent_before = net.link(0).sent_to_b;
    const Status status = c.call();
    if (c.error) {
      ASSERT_FALSE(status);
      // Compares the whole error, so the two sizes inside a mismatch must be right as well as its
      // kind.
      EXPECT_EQ(status.error(), *c.error);
    } else {
      EXPECT_TRUE(status) << status.error().debug_text();
    }
    // Runs after failures too: a rejected log that had still left a record in the queue would be
    // sent here and raise the counter. That matters most for the "queued too" row.
    ASSERT_TRUE(net.run_until_quiet());
    EXPECT_EQ(net.link(0).sent_to_b - sent_before, c.error ? 0u : 1u);
    EXPECT_EQ(log->packets.size(), c.error ? 0u : 1u);
    // The EXPECT above does not stop the test, so the emptiness check keeps the index valid when a
    // packet is missing.
    if (!c.error && !log->packets.empty()) {
      EXPECT_EQ(log->packets[0].payload().size(), c.payload_bytes);
    }
  }
}

// Two identical calls follow each other without the test moving the clock, so the packet id is
// what has to tell them apart, and both must reach the handler.
TEST_F(RouterLogTest, SuccessivePacketsTakeFreshOddIds) {
  const std::uint32_t type = register_type(450, WireShape::make_dynamic(ElementKind::UInt8));
  const std::uint8_t value[] = {1};
  ASSERT_TRUE(net.node(a).log_now_u8(type, value, 1));
  ASSERT_TRUE(net.node(a).log_now_u8(type, value, 1));
  ASSERT_TRUE(net.run_until_quiet());
  ASSERT_EQ(log->packets.size(), 2u);  // same content, distinct identities
  EXPECT_NE(log->packets[0].packet_id(), log->packets[1].packet_id());
  EXPECT_EQ(log->packets[0].packet_id() % 2, 1u);
  EXPECT_EQ(log->packets[1].packet_id() % 2, 1u);
}

TEST(RouterLogCostTest, QueuedAndImmediateLogsOfOnePacketCostTheSame) {
  // A payload longer than a packet holds inline, put on the transmit queue three ways: queued,
  // logged at once from inside a transmit callback (which queues it), and as an equal packet the
  // host built. Each costs the queue (and the shared budget) the same bytes.
  const std::uint32_t type = register_type(451, WireShape::make_dynamic(ElementKind::UInt8));
  const std::vector<std::uint8_t> payload(100, 0x5A);
  // Builds a fresh Router for each measurement, so nothing from an earlier way of queuing adds to
  // the count. It returns the bytes held by the transmit queue once put has run, either directly
  // or from inside the side's callback.
  auto queued_bytes = [&](bool from_callback, const std::function<Status(Router&)>& put) {
    auto router = testing::make_test_router().router;
    bool done = false;
    const std::uint64_t side = router->add_side(
        make_shared_string("radio"), SideTxPacked{[&](std::span<const std::uint8_t>) -> Status {
          // exchange sets the flag before put runs, so further transmits through this side do not
          // put a second packet. When from_callback is false the test stops at the first operand
          // and the callback just accepts the bytes.
          if (from_callback && !std::exchange(done, true)) {
            EXPECT_TRUE(put(*router));
          }
          return {};
        }},
        SideTransportConfig::plain(), false);
    // Announcement packets in the transmit queue would distort the byte count.
    testing::keep_announcements_off(*router, side);
    const std::uint8_t trigger[] = {1};
    // The one-byte trigger is sent at once and so enters the callback, which then logs the real
    // payload. The trigger must not remain queued, or this total would exceed the plain queued
    // one.
    EXPECT_TRUE(from_callback ? router->log_now_u8(type, trigger, 1) : put(*router));
    return testing::inspect(router).state()->tables.tx_queue.used_bytes();
  };
  auto log_now = [&](Router& r) { return r.log_now_u8(type, payload.data(), payload.size()); };
  auto log_queued = [&](Router& r) {
    return r.log_queued_u8(type, payload.data(), payload.size());
  };
  // Takes the sender from the Router itself, so the packet has the same sender text as the logged
  // ones and a difference in its length cannot change the cost.
  auto built = [&](Router& r) {
    return r.transmit_message_queue(Packet::create(type, std::vector<std::uint32_t>{kEndpoint},
                                                   *r.sender_id(), 1, 3, payload)
                                        .value());
  };
  // The directly queued log is the baseline for the other two.
  const std::uint64_t queued = queued_bytes(false, log_queued);
  EXPECT_EQ(queued_bytes(true, log_now), queued);
  EXPECT_EQ(queued_bytes(false, built), queued);
  // Without this, three equal totals of zero would pass; the cost must cover the 100 payload bytes
  // and some overhead.
  EXPECT_GT(queued, payload.size());
}

// 0x01020304 comes out lowest byte first, and -2.0f is 0xC0000000, so its sign and exponent byte
// comes last. A null pointer is accepted when the count is 0 and gives an empty payload, not an
// error.
TEST(EncodeTest, LittleEndianPayloads) {
  const std::uint32_t u32[] = {0x01020304};
  const float f32[] = {-2.0f};
  EXPECT_EQ(*encode_le_payload_u32(u32, 1), (std::vector<std::uint8_t>{4, 3, 2, 1}));
  EXPECT_EQ(*encode_le_payload_f32(f32, 1), (std::vector<std::uint8_t>{0, 0, 0, 0xC0}));
  EXPECT_TRUE(encode_le_payload_u64(nullptr, 0)->empty());
}

}  // namespace
}  // namespace vrelmox
