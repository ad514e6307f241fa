/*
 * Checks how a packet's bytes are read back as typed values and as text. Both depend on
 * process-wide state: the schema registry says what kind of element a type holds, and the runtime
 * tuning sets the float precision and the static string length. The fixture registers its types
 * once for the suite, make() builds packets through Packet::create, and the tests compare the
 * getters, header_string() and to_string() with exact results. A test that registers a type anew
 * must put the old shape back, because other tests share the registry.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "config/tuning.hpp"
#include "packet/packet.hpp"
#include "packet/text_forms.hpp"
#include "packet/typed_access.hpp"

namespace vrelmox {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kGps = 500, kF32 = 501, kU64x2 = 502, kBools = 503, kText = 504,
                        kAlarm = 505, kBlob = 506, kStaticText = 507, kReshaped = 508,
                        kUnregistered = 3800;

// Starts from the current configuration, so settings other than these two keep their values. A
// failed ASSERT leaves only this helper; the calling test goes on.
void set_tuning(std::uint64_t precision, std::uint64_t string_length) {
  auto config = RuntimeTuningConfig::get();
  config.string_precision = precision;
  config.static_string_length = string_length;
  ASSERT_TRUE(RuntimeTuningConfig::set(config).has_value());
}

// To change the shape of an id, the tests remove it first and then register it again through here.
void reg(std::uint32_t id, const char* name, WireShape shape,
         std::vector<std::uint32_t> eps = {100}) {
  ASSERT_TRUE(SchemaRegistry::global()
                  .register_data_type(id, name, "", shape, eps, ReliableMode::None, 1,
                                      E2eEncryptionPolicy::PreferOff)
                  .has_value());
}

class PacketTextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& r = SchemaRegistry::global();
    ASSERT_TRUE(r.register_endpoint(100, "Radio", "", false).has_value());
    ASSERT_TRUE(r.register_endpoint(101, "SdCard", "", false).has_value());
    // Two Float32 elements fix the payload at 8 bytes. Having both endpoints lets the header test
    // check a list of names.
    reg(kGps, "GPS", WireShape::make_static(ElementKind::Float32, 2), {100, 101});
    reg(kF32, "F32", WireShape::make_dynamic(ElementKind::Float32));
    reg(kU64x2, "U64x2", WireShape::make_static(ElementKind::UInt64, 2));
    reg(kBools, "Bools", WireShape::make_dynamic(ElementKind::Bool));
    reg(kText, "Text", WireShape::make_dynamic(ElementKind::String));
    reg(kAlarm, "Alarm", WireShape::make_dynamic(ElementKind::String, MessageClass::Error));
    reg(kBlob, "Blob", WireShape::make_dynamic(ElementKind::Binary));
    // The count of 1 means one string, whose byte length comes from static_string_length, so a
    // test can size it through set_tuning().
    reg(kStaticText, "StaticText", WireShape::make_static(ElementKind::String, 1));
    reg(kReshaped, "Reshaped", WireShape::make_dynamic(ElementKind::UInt8));
  }
  // The tuning outlives a test, so it is reset here; FullText, for one, expects eight decimals
  // without setting them first.
  void TearDown() override { set_tuning(8, 1024); }
};

// The default timestamp is 3600000 + 2 * 60000 + 3 * 1000 + 4 ms, which prints as 1h 02m 03s
// 004ms.
Packet make(std::uint32_t type, const Bytes& payload, std::uint64_t ts = 3723004,
            std::optional<WireShape> shape = std::nullopt, std::vector<std::uint32_t> eps = {100}) {
  auto p = Packet::create(type, eps, "node1", ts, 1, payload, shape);
  EXPECT_TRUE(p.has_value()) << p.error().debug_text();
  return *p;
}

// ---- typed access ------------------------------------------------------------------------------

TEST_F(PacketTextTest, NumericGetters) {
  // The elements are little-endian IEEE floats: 00 00 80 3F is 0x3F800000, or 1.0, and 00 00 00 BF
  // is 0xBF000000, or -0.5.
  const Packet floats = make(kF32, {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0, 0xBF});
  EXPECT_EQ(floats.data_as_f32().value(), (std::vector<float>{1.0f, 2.0f, -0.5f}));
  // The error carries the width asked for, then the width the type has.
  EXPECT_EQ(floats.data_as_f64().error(), CoreError::type_mismatch(8, 4));
  // Int32 and Float32 are both 4 bytes wide, yet the read is refused: the kind must match, not
  // just the width.
  EXPECT_EQ(floats.data_as_i32().error(), CoreError::type_mismatch(4, 4));

  // The ninth byte starts the second element. In the first, 0x80 is the last and so the highest
  // byte, which gives 0x8000000000000201.
  const Packet pair = make(kU64x2, {1, 2, 0, 0, 0, 0, 0, 0x80, 9, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(pair.data_as_u64().value(), (std::vector<std::uint64_t>{0x8000000000000201ull, 9}));

  // A shape override decides the kind for a type the registry does not know.
  const Packet reshaped =
      make(kUnregistered, {1, 0, 0xFF, 0xFF}, 0, WireShape::make_dynamic(ElementKind::UInt16));
  EXPECT_EQ(reshaped.data_as_u16().value(), (std::vector<std::uint16_t>{1, 0xFFFF}));
  EXPECT_EQ(make(kUnregistered, {1, 0}).data_as_u16().error(), CoreError::type_mismatch(2, 1024));

  // Any nonzero byte reads as true, so 2 does not have to be refused or normalised by the sender.
  EXPECT_EQ(make(kBools, {0, 1, 2}).data_as_bool().value(), (std::vector<bool>{false, true, true}));
  // An empty dynamic payload is a valid list of no elements, not an error.
  EXPECT_TRUE(make(kReshaped, {}).data_as_u8().value().empty());
}

TEST_F(PacketTextTest, GetterSeesRegistryChanges) {
  // Ten bytes are whole UInt8 elements now but will not be whole UInt32 elements after the change
  // below.
  const Packet p = make(kReshaped, Bytes(10, 1));
  auto& r = SchemaRegistry::global();
  ASSERT_TRUE(r.remove_data_type(kReshaped).value());
  reg(kReshaped, "Reshaped", WireShape::make_dynamic(ElementKind::UInt32));
  // The getter looks up the shape when it is called. Ten bytes hold two whole UInt32 elements, so
  // the error expects 8 and reports 10.
  EXPECT_EQ(p.data_as_u32().error(), CoreError::size_mismatch(8, 10));
  EXPECT_EQ(p.data_as_u8().error(), CoreError::type_mismatch(1, 4));  // kind checked first
  ASSERT_TRUE(r.remove_data_type(kReshaped).value());
  reg(kReshaped, "Reshaped", WireShape::make_dynamic(ElementKind::UInt8));
}

TEST_F(PacketTextTest, StringGetter) {
  // Zeros at the end are padding and are dropped, while the one between 'b' and 'c' stays. The
  // expected string needs its length of 4, or it would stop at that zero.
  EXPECT_EQ(make(kText, {'a', 'b', 0, 'c', 0, 0}).data_as_string().value(),
            std::string("ab\0c", 4));
  EXPECT_EQ(make(kText, {0, 0, 0}).data_as_string().value(), "");
  // A Static String payload is not checked when built, so bad text surfaces when read.
  set_tuning(8, 2);
  // With the length tuned to 2 these bytes pass the size check. 0xC3 opens a two-byte sequence,
  // but 0x28 is no continuation byte.
  EXPECT_EQ(make(kStaticText, {0xC3, 0x28}).data_as_string().error(), CoreError::invalid_utf8());
  EXPECT_EQ(make(kStaticText, {'o', 'k'}).data_as_bool().error(), CoreError::type_mismatch(1, 2));
}

// ---- text forms --------------------------------------------------------------------------------

TEST_F(PacketTextTest, HeaderText) {
  const Packet gps = make(kGps, Bytes(8, 0), 3723004, std::nullopt, {100, 101});
  EXPECT_EQ(gps.header_string(),
            "Type: GPS, Data Size: 8, Sender: node1, Endpoints: [Radio, SdCard], Timestamp: "
            "3723004 (1h 02m 03s 004ms)");
  // Neither the type nor endpoint 77 is registered, yet the packet can be built; its text falls
  // back to fixed names.
  const Packet unknown = make(kUnregistered, {}, 0, std::nullopt, {77});
  EXPECT_EQ(unknown.header_string(),
            "Type: UNKNOWN_TYPE, Data Size: 0, Sender: node1, Endpoints: [UNKNOWN_ENDPOINT], "
            "Timestamp: 0 (0s 000ms)");
}

TEST_F(PacketTextTest, TimePart) {
  // Values below 1000000000000 ms print as a duration, and from there on as a UTC date. Leading
  // units that are zero are left out, and the units after the first are padded: 61001 gives "1m
  // 01s 001ms". Hours do not roll over into days.
  const struct {
    std::uint64_t t;
    const char* text;
  } cases[] = {
      {0, "0s 000ms"},
      {59999, "59s 999ms"},
      {61001, "1m 01s 001ms"},
      {3723004, "1h 02m 03s 004ms"},
      {999999999999, "277777h 46m 39s 999ms"},
      {1000000000000, "2001-09-09 01:46:40.000Z"},
      {1700000000123, "2023-11-14 22:13:20.123Z"},
      {1000000, "16m 40s 000ms"},
      {4107542399999, "2100-02-28 23:59:59.999Z"},  // 2100 is not a leap year
      {4107542400000, "2100-03-01 00:00:00.000Z"},
      {1709164800000, "2024-02-29 00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_time_part(c.t), c.text) << c.t;
}

TEST_F(PacketTextTest, FloatRendering) {
  // Rounding works on the exact binary value, so 0.125 is a true tie and goes to the even digit,
  // 0.12. Negative zero and infinity keep their sign, while NaN loses it.
  const struct {
    double value;
    std::uint64_t precision;
    const char* text;
  } cases[] = {
      {1.5, 8, "1.50000000"},
      {1.5, 0, "2"},
      {2.5, 0, "2"},  // ties to even
      {0.125, 2, "0.12"},
      {static_cast<double>(0.1f), 8, "0.10000000"},
      {static_cast<double>(0.1f), 10, "0.1000000015"},  // the float's exact binary value
      {-0.0, 1, "-0.0"},
      {std::numeric_limits<double>::quiet_NaN(), 3, "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), 3, "NaN"},
      {std::numeric_limits<double>::infinity(), 3, "inf"},
      {-std::numeric_limits<double>::infinity(), 3, "-inf"},
      {1e20, 0, "100000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float_fixed(c.value, c.precision), c.text) << c.text;
  // Precisions beyond 65535 digits are clamped.
  EXPECT_EQ(format_float_fixed(1.0, UINT64_MAX).size(), 2u + 65535u);
}

TEST_F(PacketTextTest, FullText) {
  const std::string gps_header =
      "Type: F32, Data Size: 8, Sender: node1, Endpoints: [Radio], Timestamp: 3723004 (1h 02m "
      "03s 004ms)";
  const Packet floats = make(kF32, {0, 0, 0xC0, 0x3F, 0xCD, 0xCC, 0xCC, 0x3D});  // 1.5, 0.1f
  EXPECT_EQ(floats.to_string(), "{" + gps_header + ", Data: (1.50000000, 0.10000000)}");
  // The packet is the same one, so the precision must be read when the text is made. With no
  // decimals 1.5 is a tie and rounds to 2, and 0.1 becomes 0.
  set_tuning(0, 1024);
  EXPECT_EQ(floats.to_string(), "{" + gps_header + ", Data: (2, 0)}");
  set_tuning(8, 1024);

  // Skips the header and the opening brace before it, leaving only the part that depends on the
  // payload.
  const auto tail = [](const Packet& p) {
    const std::string text = p.to_string();
    return text.substr(p.header_string().size() + 1);
  };
  const auto with = [](ElementKind kind, MessageClass cls = MessageClass::Data) {
    return WireShape::make_dynamic(kind, cls);
  };
  // The label follows the message class, but an empty payload prints "Data: (<NoData>)" even for
  // the Error class of kAlarm. Sixteen 0xFF bytes are -1 as Int128 and 2^128 - 1 as UInt128.
  const struct {
    Packet packet;
    const char* tail;
  } cases[] = {
      {make(kUnregistered, {1, 0, 2, 0}, 0, with(ElementKind::UInt16)), ", Data: (1, 2)}"},
      {make(kUnregistered, {0xFF, 0x7F}, 0, with(ElementKind::Int8)), ", Data: (-1, 127)}"},
      {make(kBools, {2, 0}), ", Data: (true, false)}"},
      {make(kAlarm, {'b', 'o', 'o', 'm', 0, 0}), ", Error: (\"boom\")}"},
      {make(kAlarm, {}), ", Data: (<NoData>)}"},
      {make(kUnregistered,
            {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
             0xFF, 0xFF},
            0, with(ElementKind::Int128, MessageClass::Warning)),
       ", Warning: (-1)}"},
      {make(kUnregistered, Bytes(16, 0xFF), 0, with(ElementKind::UInt128)),
       ", Data: (340282366920938463463374607431768211455)}"},
  };
  for (const auto& c : cases) EXPECT_EQ(tail(c.packet), c.tail);

  // Binary: the header text, then the bytes in hex, without braces.
  const Packet blob = make(kBlob, {0x0A, 0xFF});
  EXPECT_EQ(blob.to_string(), blob.header_string() + ", Data (hex): 0x0a 0xff");
}

// Texts that only a registry change after building can produce: a payload that is no longer
// whole elements, bad text in an Error-class String type, data under a NoData type.
TEST_F(PacketTextTest, FullTextAfterRegistryChanges) {
  auto& r = SchemaRegistry::global();
  // Both packets are built while the type is still UInt8, which accepts any bytes; the later
  // shapes would refuse them in Packet::create.
  const Packet odd = make(kReshaped, {1, 0, 2, 0, 3});
  const Packet bad_text = make(kReshaped, {0xFF, 0xFE});
  const auto tail = [](const Packet& p) {
    return p.to_string().substr(p.header_string().size() + 1);
  };
  ASSERT_TRUE(r.remove_data_type(kReshaped).value());
  reg(kReshaped, "Reshaped", WireShape::make_dynamic(ElementKind::UInt16));
  // Five bytes hold two UInt16 elements, 1 and 2; the fifth byte is left out of the text.
  EXPECT_EQ(tail(odd), ", Data: (1, 2)}");
  ASSERT_TRUE(r.remove_data_type(kReshaped).value());
  reg(kReshaped, "Reshaped", WireShape::make_dynamic(ElementKind::String, MessageClass::Error));
  // Text that cannot be decoded leaves the parentheses empty, without even the quotes, and the
  // label still follows the new class.
  EXPECT_EQ(tail(bad_text), ", Error: ()}");
  ASSERT_TRUE(r.remove_data_type(kReshaped).value());
  reg(kReshaped, "Reshaped", WireShape::make_dynamic(ElementKind::NoData));
  // This marker comes from the NoData kind and is spelled differently from the <NoData> of an
  // empty payload.
  EXPECT_EQ(tail(odd), ", Data: (<no data>)}");
  ASSERT_TRUE(r.remove_data_type(kReshaped).value());
  // Puts back the UInt8 shape that the other tests using kReshaped expect.
  reg(kReshaped, "Reshaped", WireShape::make_dynamic(ElementKind::UInt8));
}

}  // namespace
}  // namespace vrelmox
