/*
 * Checks what a packet accepts when it is built, how it stores and shares its parts, and how
 * packet ids and the hash that identifies a packet are made. The fixture registers a few types in
 * the global registry once, and build() hands back the result of Packet::create so that tests can
 * examine errors as well as packets. Static string sizes follow the runtime tuning, which tests
 * change and TearDown resets. The id and hasher tests need none of the registered types.
 */
#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "config/registry.hpp"
#include "config/tuning.hpp"
#include "packet/packet.hpp"
#include "wire_format/address_book.hpp"

namespace vrelmox {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Types of these tests, all addressed to endpoint 120.
constexpr std::uint32_t kStaticU32x2 = 400, kDynF32 = 401, kDynString = 402, kStaticString = 403,
                        kDynNoData = 404, kUnregistered = 3900;

// Reads the current configuration first so that the other settings are written back unchanged.
void set_string_length(std::uint64_t length) {
  auto config = RuntimeTuningConfig::get();
  config.static_string_length = length;
  ASSERT_TRUE(RuntimeTuningConfig::set(config).has_value());
}

class PacketValueTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The endpoint is registered ahead of the types
  // that name it.
  static void SetUpTestSuite() {
    auto& r = SchemaRegistry::global();
    ASSERT_TRUE(r.register_endpoint(120, "Sink", "", false).has_value());
    const std::uint32_t eps[] = {120};
    // ASSERT returns from the lambda only, so after one failed registration the remaining ones are
    // still tried.
    const auto reg = [&](std::uint32_t id, const char* name, WireShape shape) {
      ASSERT_TRUE(r.register_data_type(id, name, "", shape, eps, ReliableMode::None, 1,
                                       E2eEncryptionPolicy::PreferOff)
                      .has_value());
    };
    reg(kStaticU32x2, "StaticU32x2", WireShape::make_static(ElementKind::UInt32, 2));
    reg(kDynF32, "DynF32", WireShape::make_dynamic(ElementKind::Float32));
    reg(kDynString, "DynString", WireShape::make_dynamic(ElementKind::String));
    // One string of static_string_length bytes: the same type wants 16 bytes or 32, depending on
    // the tuning.
    reg(kStaticString, "StaticString", WireShape::make_static(ElementKind::String, 1));
    reg(kDynNoData, "DynNoData", WireShape::make_dynamic(ElementKind::NoData));
  }
  // The tuning is process-wide, so a length set by one test would otherwise change the size of
  // kStaticString in the next.
  void TearDown() override { set_string_length(1024); }
};

// Returns the Result unopened, so a caller can compare the error of a refused packet.
Result<Packet> build(std::uint32_t type, const Bytes& payload,
                     std::optional<WireShape> shape = std::nullopt,
                     std::vector<std::uint32_t> eps = {120}) {
  return Packet::create(type, eps, "node", 5, 1, payload, shape);
}

TEST_F(PacketValueTest, PayloadChecks) {
  set_string_length(16);
  // 0xFF cannot occur in UTF-8, so these bytes would fail if a static string were checked as text.
  Bytes bad16(16, 0xFF);
  // An empty error field means the packet must be accepted. A size error gives the expected size
  // first: the full size for a static shape, one element for a dynamic one, as in (4, 10) for ten
  // bytes of Float32. In the last case UINT64_MAX / 2 elements of 8 bytes do not fit in 64 bits,
  // and the expected size stops at UINT64_MAX instead of wrapping to a small number.
  const struct {
    const char* name;
    std::uint32_t type;
    Bytes payload;
    std::optional<WireShape> shape;
    std::optional<CoreError> error;
  } cases[] = {
      {"static exact", kStaticU32x2, Bytes(8, 1), {}, {}},
      {"static short", kStaticU32x2, Bytes(7, 1), {}, CoreError::size_mismatch(8, 7)},
      {"dynamic empty", kDynF32, {}, {}, {}},
      {"dynamic whole", kDynF32, Bytes(12, 1), {}, {}},
      {"dynamic partial", kDynF32, Bytes(10, 1), {}, CoreError::size_mismatch(4, 10)},
      {"text with trailing zeros", kDynString, {'a', 'b', 'c', 0, 0}, {}, {}},
      {"zeros only", kDynString, {0, 0, 0}, {}, {}},
      {"not utf-8", kDynString, {0xFF, 0x00}, {}, CoreError::invalid_utf8()},
      {"overlong", kDynString, {0xC0, 0x80}, {}, CoreError::invalid_utf8()},
      {"surrogate", kDynString, {0xED, 0xA0, 0x80}, {}, CoreError::invalid_utf8()},
      {"above U+10FFFF", kDynString, {0xF4, 0x90, 0x80, 0x80}, {}, CoreError::invalid_utf8()},
      {"truncated sequence", kDynString, {'a', 0xE2, 0x82}, {}, CoreError::invalid_utf8()},
      {"four-byte sequence", kDynString, {0xF0, 0x9F, 0x98, 0x80}, {}, {}},
      {"static string is not checked as text", kStaticString, bad16, {}, {}},
      {"static string length", kStaticString, Bytes(15, 'a'), {}, CoreError::size_mismatch(16, 15)},
      {"dynamic nodata refuses even empty", kDynNoData, {}, {}, CoreError::size_mismatch(0, 0)},
      {"unregistered reads as binary", kUnregistered, Bytes(1000, 7), {}, {}},
      {"override on unregistered",
       kUnregistered,
       Bytes(3, 7),
       WireShape::make_static(ElementKind::UInt8, 3),
       {}},
      {"override size", kUnregistered, Bytes(4, 7), WireShape::make_static(ElementKind::UInt8, 3),
       CoreError::size_mismatch(3, 4)},
      {"static count beyond u64", kUnregistered, Bytes(8, 0),
       WireShape::make_static(ElementKind::UInt64, UINT64_MAX / 2),
       CoreError::size_mismatch(UINT64_MAX, 8)},
  };
  for (const auto& c : cases) {
    auto p = build(c.type, c.payload, c.shape);
    if (c.error) {
      ASSERT_FALSE(p.has_value()) << c.name;
      EXPECT_EQ(p.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().debug_text();
      // The size counts the payload as given: "abc" with two trailing zeros stays 5 bytes, even
      // though the zeros are ignored as text.
      EXPECT_EQ(p->data_size(), c.payload.size()) << c.name;
      // The tuning has not changed since the packet was built, so validating it again must agree.
      EXPECT_TRUE(p->validate().has_value()) << c.name;
    }
  }
  // The endpoint check comes first, whatever the payload.
  EXPECT_EQ(build(kStaticU32x2, Bytes(3), {}, {}).error(), CoreError::empty_endpoints());
}

// A dynamic payload of a fixed-size kind holds whole elements: every such kind, over lengths
// around one to a few elements of the largest size.
TEST_F(PacketValueTest, DynamicFixedSizeKindsTakeWholeElements) {
  // The sizes are written out here rather than asked of the library, so a wrong element size there
  // cannot agree with itself.
  const struct {
    ElementKind kind;
    std::uint64_t size;
  } kinds[] = {{ElementKind::Float64, 8}, {ElementKind::Float32, 4}, {ElementKind::UInt8, 1},
               {ElementKind::UInt16, 2},  {ElementKind::UInt32, 4},  {ElementKind::UInt64, 8},
               {ElementKind::UInt128, 16}, {ElementKind::Int8, 1},   {ElementKind::Int16, 2},
               {ElementKind::Int32, 4},   {ElementKind::Int64, 8},   {ElementKind::Int128, 16},
               {ElementKind::Bool, 1}};
  for (const auto& k : kinds) {
    // Up to 50 bytes covers three elements of 16 bytes and two bytes more.
    for (std::size_t length = 0; length <= 50; ++length) {
      const auto p = build(kUnregistered, Bytes(length, 1), WireShape::make_dynamic(k.kind));
      // Length 0 is a multiple of every size, so the empty payload must be accepted for all these
      // kinds.
      if (length % k.size == 0) {
        EXPECT_TRUE(p.has_value()) << ElementKind::name(k.kind) << " " << length;
      } else {
        ASSERT_FALSE(p.has_value()) << ElementKind::name(k.kind) << " " << length;
        // The error names the size of one element, not the nearest whole length: ten bytes of
        // UInt32 give (4, 10).
        EXPECT_EQ(p.error(), CoreError::size_mismatch(k.size, length))
            << ElementKind::name(k.kind) << " " << length;
      }
    }
  }
}

TEST_F(PacketValueTest, ValidateFollowsTheSettingsOfTheMoment) {
  set_string_length(16);
  const Packet p = build(kStaticString, Bytes(16, 'x')).value();
  EXPECT_TRUE(p.validate().has_value());
  // The packet keeps its 16 bytes, but validate() takes the expected size from the tuning at the
  // time of the call, so a packet that was valid can stop being so.
  set_string_length(32);
  EXPECT_EQ(p.validate().error(), CoreError::size_mismatch(32, 16));
}

TEST_F(PacketValueTest, FieldsAndStorage) {
  // Endpoint 7 is not registered by this fixture, and 120 appears twice; Packet::create neither
  // refuses nor merges them.
  const std::uint32_t eps[] = {120, 120, 7};
  // The two sizes sit on either side of the inline limit: 64 bytes are stored inline and 65 go to
  // a packet buffer.
  Bytes short_payload(64), long_payload(65);
  // Gives each position a different value, so a shifted or cut copy would not compare equal.
  for (std::size_t i = 0; i < long_payload.size(); ++i)
    long_payload[i] = static_cast<std::uint8_t>(i);
  std::copy_n(long_payload.begin(), 64, short_payload.begin());
  const Packet a = Packet::create(kUnregistered, eps, "node", 77, 0x12345, short_payload).value();
  const Packet b = Packet::create(kUnregistered, eps, "node", 77, 0x12345, long_payload).value();
  // Only the low 16 bits of the id are kept, so 0x12345 becomes 0x2345.
  EXPECT_EQ(a.packet_id(), 0x2345);
  EXPECT_EQ(a.payload_storage().storage(), PacketPayload::Storage::Inline);
  EXPECT_EQ(b.payload_storage().storage(), PacketPayload::Storage::PacketBuffer);
  EXPECT_TRUE(std::ranges::equal(a.payload(), short_payload));
  EXPECT_TRUE(std::ranges::equal(b.payload(), long_payload));
  EXPECT_TRUE(std::ranges::equal(a.endpoints(), eps));  // order and repeats kept
  EXPECT_TRUE(a.sender_hashes().empty());
  EXPECT_FALSE(a.shape_override().has_value());

  // Copies share the immutable members.
  const Packet copy = b;
  EXPECT_EQ(copy.sender().get(), b.sender().get());
  EXPECT_EQ(copy.shared_endpoints().get(), b.shared_endpoints().get());
  // This compares addresses, not contents. It uses b because its 65 bytes are in a packet buffer,
  // which copies share.
  EXPECT_EQ(copy.payload().data(), b.payload().data());
  EXPECT_EQ(copy, b);
}

TEST_F(PacketValueTest, PacketIdsAreOddAndDistinctAcrossThreads) {
  constexpr int kThreads = 8, kPerThread = 2000;
  // One list for each thread, all created before the threads start, so no lock is needed and
  // next_packet_id() is the only thing they contend for.
  std::vector<std::vector<std::uint32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(next_packet_id());
    });
  }
  // The lists may be read only after every thread has finished writing to its own.
  for (auto& t : threads) t.join();
  // Holds the full 32-bit ids. Of the 16000 drawn, at least 15998 must differ.
  std::set<std::uint32_t> distinct;
  for (const auto& v : ids) {
    for (std::uint32_t id : v) {
      ASSERT_EQ(id & 1, 1u);
      distinct.insert(id);
    }
  }
  // Distinct counter values scramble to distinct values; forcing bit 0 can merge a pair only
  // by rare coincidence.
  EXPECT_GE(distinct.size(), kThreads * kPerThread - 2u);
}

TEST_F(PacketValueTest, KeptPacketIdsDoNotRepeatWithin32768Calls) {
  // Packets keep the low 16 bits, odd: 32768 values, every one of them once in 32768 calls,
  // wherever the counter starts.
  for (int round = 0; round < 3; ++round) {
    // Indexed by the kept 16-bit value. Just the odd half can be reached, so 32768 calls without a
    // repeat must use each odd value exactly once.
    std::vector<bool> seen(1u << 16, false);
    for (int i = 0; i < 32768; ++i) {
      // The cast keeps the same low 16 bits that a packet does.
      const std::uint16_t kept = static_cast<std::uint16_t>(next_packet_id());
      ASSERT_EQ(kept & 1, 1);
      ASSERT_FALSE(seen[kept]) << "round " << round << ", call " << i;
      seen[kept] = true;
    }
    (void)next_packet_id();  // the next window starts elsewhere in the cycle
  }
}

TEST_F(PacketValueTest, IdentityHash) {
  // "node3160" and "node86241" share the wire source address 4182198915.
  ASSERT_EQ(wire_source_address("node3160"), wire_source_address("node86241"));
  const std::uint32_t eps[] = {120};
  const Bytes payload = {1, 2, 3, 4};
  // Type and endpoint stay fixed while the other parts vary, so a changed hash can be traced to
  // the one argument that differs from the base call.
  const auto make = [&](std::string_view sender, std::uint64_t ts, std::uint32_t id,
                        const Bytes& bytes) {
    return packet_dedup_hash(Packet::create(kDynF32, eps, sender, ts, id, bytes).value());
  };
  const std::uint64_t base = make("node3160", 10, 3, payload);
  // Worked out independently over: address LE, "DynF32", "Sink", timestamp LE8, id LE2,
  // size LE8, payload.
  EXPECT_EQ(base, 0x29d6dea005fcdb57ull);
  // The sender enters the hash as its wire address, not its name, so two names with one address
  // give the same identity.
  EXPECT_EQ(make("node86241", 10, 3, payload), base);
  EXPECT_NE(make("node3161", 10, 3, payload), base);
  EXPECT_NE(make("node3160", 11, 3, payload), base);
  // The ids 3 and 5 are both odd, like those of next_packet_id(), and differ within the 16 bits a
  // packet keeps.
  EXPECT_NE(make("node3160", 10, 5, payload), base);
  // Only the last byte differs, so the fold must reach the end of the payload.
  EXPECT_NE(make("node3160", 10, 3, Bytes{1, 2, 3, 5}), base);
}

// The fold gives the value of its byte-by-byte definition however the bytes come: any length
// (whole words of eight and the bytes after them), split at any place (a part that starts off a
// word's boundary), or as a little-endian value of a given width.
TEST(DedupHasherTest, FoldMatchesItsByteByByteDefinition) {
  const auto reference = [](std::span<const std::uint8_t> bytes) {
    // The start value is also the result for no bytes at all, which the length 0 below checks.
    std::uint64_t h = 0x9e3779b97f4a7c15ull;
    for (std::uint8_t b : bytes) {
      const std::uint64_t x = (h ^ b) * 0x9e3779b1ull;
      h = x ^ (x >> 27);
    }
    return h;
  };
  // 41 bytes are five words of eight and one byte over.
  Bytes bytes(41);
  // The sum wraps at 256: i = 2 gives 274, stored as 18. The factor 37 is odd, so no two of the 41
  // bytes are equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 200);
  const std::size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 24, 31, 41};
  const std::size_t splits[] = {0, 1, 3, 8, 13};
  for (std::size_t length : lengths) {
    const std::span<const std::uint8_t> whole(bytes.data(), length);
    for (std::size_t split : splits) {
      // A split beyond the length has no first part to take; first() requires a count within the
      // span.
      if (split > length) continue;
      DedupHasher h;
      // With split 0 this adds nothing and must leave the state as it was. With 3, the second part
      // starts inside a word, and the result must still match one unbroken run.
      h.add(whole.first(split));
      h.add(whole.subspan(split));
      EXPECT_EQ(h.value(), reference(whole)) << "length " << length << ", split at " << split;
    }
  }
  const std::uint64_t value = 0x8877665544332211ull;
  const std::uint8_t le[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  const std::size_t widths[] = {1, 2, 4, 8};
  for (std::size_t width : widths) {
    DedupHasher h;
    // Only the low bytes count: width 2 folds 0x11 and then 0x22 and ignores the rest of the
    // value.
    h.add_le(value, width);
    EXPECT_EQ(h.value(), reference(std::span<const std::uint8_t>(le, width))) << "width " << width;
  }
}

// The identity folds the names the registry holds when it is computed: renaming the type or an
// endpoint changes it, and the old names give the old value back.
TEST_F(PacketValueTest, IdentityFollowsRenames) {
  SchemaRegistry& registry = SchemaRegistry::global();
  // This test has its own endpoint and type, so renaming them cannot disturb the fixture's
  // registrations; both are removed again at the end.
  constexpr std::uint32_t kEndpoint = 3911;
  constexpr std::uint32_t kType = 3912;
  const std::uint32_t eps[] = {kEndpoint};
  const Bytes payload = {5, 6, 7};
  // Renames by removing and registering again under the same ids. On the first call there may be
  // nothing to remove, so that result is ignored.
  auto define = [&](const char* endpoint_name, const char* type_name) {
    (void)registry.remove_endpoint(kEndpoint);  // removes the type too
    ASSERT_TRUE(registry.register_endpoint(kEndpoint, endpoint_name, "", false));
    ASSERT_TRUE(registry.register_data_type(kType, type_name, "",
                                            WireShape::make_dynamic(ElementKind::UInt8), eps,
                                            ReliableMode::None, 1, E2eEncryptionPolicy::PreferOff));
  };
  // Builds a new packet from the same ids, sender, timestamp and payload each time, so only the
  // registered names can change the hash.
  auto identity = [&] {
    return packet_dedup_hash(Packet::create(kType, eps, "node3160", 10, 3, payload).value());
  };
  define("RenameSink", "RenameType");
  const std::uint64_t original = identity();
  struct Case {
    const char* endpoint_name;
    const char* type_name;
    bool same;
  };
  // Each case sets both names afresh, so the changes do not add up. The last one returns to the
  // original pair and must give the first hash again.
  const Case cases[] = {{"RenameSink", "RenameType2", false},
                        {"RenameSink2", "RenameType", false},
                        {"RenameSink", "RenameType", true}};
  for (const Case& c : cases) {
    define(c.endpoint_name, c.type_name);
    EXPECT_EQ(identity() == original, c.same) << c.endpoint_name << " " << c.type_name;
  }
  (void)registry.remove_endpoint(kEndpoint);
}

}  // namespace
}  // namespace vrelmox
