// Random packets through the side frame writer and reader, from a seeded generator: every
// profile, template limit and frame limit, both node kinds, and packets of every shape (Static and
// Dynamic types, with and without reliable headers in both encodings, bitmaps, wire contracts,
// compressed and sealed payloads, packet ids or none, timestamps repeating, stepping, jumping,
// going back, tiny and huge). On a clean link every packet comes back byte for byte, CRC
// included; on a link that drops, repeats and reorders frames every packet that comes back is
// one that was sent, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "crypto/protection.hpp"
#include "support/crypto_helpers.hpp"
#include "support/framed_link.hpp"
#include "support/result_printers.hpp"
#include "support/router_support.hpp"

namespace vrelmox {
namespace {

using testing::Bytes;
using testing::FramedLink;
using testing::kTestEndpoint;
using testing::pack_fields;
using testing::PacketFields;

constexpr std::uint32_t kDynamic = 630;
constexpr std::uint32_t kStatic = 631;  // UInt32 x 2
constexpr std::uint32_t kOrdered = 632;
constexpr std::uint32_t kUnordered = 633;
constexpr std::uint32_t kUnknown = 3999;  // never registered: readable through its contract shape
constexpr std::uint32_t kSecondEndpoint = 62;
constexpr std::uint32_t kKeyId = 77;

void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.data_type_exists(kDynamic)) return;
  ASSERT_TRUE(registry.register_endpoint(kTestEndpoint, "PROPERTY_ENDPOINT", "", false));
  ASSERT_TRUE(registry.register_endpoint(kSecondEndpoint, "PROPERTY_SECOND", "", false));
  const std::uint32_t endpoints[] = {kTestEndpoint};
  const struct {
    std::uint32_t id;
    WireShape shape;
    ReliableMode mode;
  } types[] = {
      {kDynamic, WireShape::make_dynamic(ElementKind::Binary), ReliableMode::None},
      {kStatic, WireShape::make_static(ElementKind::UInt32, 2), ReliableMode::None},
      {kOrdered, WireShape::make_dynamic(ElementKind::Binary), ReliableMode::Ordered},
      {kUnordered, WireShape::make_dynamic(ElementKind::Binary), ReliableMode::Unordered},
  };
  for (const auto& t : types) {
    ASSERT_TRUE(registry.register_data_type(t.id, "PROPERTY_TYPE_" + std::to_string(t.id), "",
                                            t.shape, endpoints, t.mode, 40,
                                            E2eEncryptionPolicy::PreferOff));
  }
  ASSERT_TRUE(crypto_register_software_key(kKeyId, Bytes(32, 0x42)));
}

// The parts of one stream: what its packets share.
struct Stream {
  std::uint32_t type;
  std::string sender;
  std::vector<std::uint32_t> endpoints;
  std::vector<std::uint64_t> hashes;
  bool shaped = false;  // carries its shape in a wire contract
  bool sealed = false;
  bool with_reliable_header = false;
  std::uint8_t reliable_flags = 0;
  std::uint64_t last_timestamp = 1000;
};

std::vector<Stream> make_streams() {
  const std::vector<std::uint32_t> own = {kTestEndpoint};
  const std::vector<std::uint32_t> both = {kTestEndpoint, kSecondEndpoint};
  return {
      {kDynamic, "prop-a", own, {}, false, false, false, 0},
      {kDynamic, "prop-b", both, {}, false, false, false, 0},                   // bitmap
      {kStatic, "prop-a", own, {}, false, false, false, 0},                     // fixed size
      {kDynamic, "prop-c", own, {0x1122334455667788}, false, false, false, 0},  // contract
      {kUnknown, "prop-a", both, {}, true, false, false, 0},                    // shaped contract
      {kOrdered, "prop-a", own, {}, false, false, true, 0},                     // sequenced
      {kOrdered, "prop-d", own, {}, false, false, true, kReliableUnsequenced},
      {kUnordered, "prop-a", both, {9}, false, false, true, kReliableUnordered},
      {kOrdered, "prop-e", own, {}, false, false, true, kReliableControl},
      {kDynamic, "prop-f", own, {5, 6}, false, false, true, 0},  // header announced by contract
      {kDynamic, "prop-g", own, {}, false, true, false, 0},      // sealed
      {kOrdered, "prop-h", own, {}, false, true, true, 0},       // sealed and sequenced
  };
}

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed), streams_(make_streams()) {}

  SharedBytes next_packet() {
    Stream& stream = streams_[pick(streams_.size())];
    PacketFields fields;
    fields.type = stream.type;
    fields.sender = stream.sender;
    fields.endpoints = stream.endpoints;
    fields.hashes = stream.hashes;
    if (stream.shaped) fields.shape = WireShape::make_dynamic(ElementKind::Binary);
    if (stream.sealed) fields.key_id = kKeyId;
    fields.timestamp = next_timestamp(stream.last_timestamp);
    stream.last_timestamp = fields.timestamp;
    fields.packet_id = pick(3) == 0 ? 0 : static_cast<std::uint32_t>(1 + pick(0xFFFF));
    fields.payload = next_payload(stream.type == kStatic);
    if (stream.with_reliable_header) fields.reliable = next_header(stream.reliable_flags);
    return pack_fields(fields);
  }

 private:
  std::uint64_t pick(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }

  std::uint64_t next_timestamp(std::uint64_t last) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    switch (pick(8)) {
      case 0:
      case 1:
        return last;  // repeated
      case 2:
      case 3:
        return last > kMax - 200 ? last : last + 1 + pick(100);  // a small step
      case 4:
        return last > kMax / 2 ? last : last + pick(1ull << 40);  // a jump
      case 5:
        return last - pick(last + 1);  // back in time
      case 6:
        return pick(128);  // tiny
      default:
        return kMax - pick(1000);  // huge
    }
  }

  Bytes next_payload(bool fixed) {
    const std::size_t length = fixed ? 8 : pick(4) == 0 ? 128 + pick(300) : pick(40);
    Bytes payload(length);
    const bool repetitive = pick(2) == 0;  // compresses once long enough
    for (std::size_t i = 0; i < length; ++i) {
      payload[i] = static_cast<std::uint8_t>(repetitive ? i % 4 : pick(256));
    }
    return payload;
  }

  ReliableHeader next_header(std::uint8_t flags) {
    // Small and large numbers: the compact encoding, and the full one beyond eight bytes.
    auto number = [&] {
      return static_cast<std::uint32_t>(pick(2) == 0 ? pick(300) : pick(1ull << 32));
    };
    return ReliableHeader{pick(4) == 0 ? 0 : number(), pick(2) == 0 ? 0 : number(), flags};
  }

  std::mt19937_64 rng_;
  std::vector<Stream> streams_;
};

struct Config {
  SideTransportProfile profile;
  std::uint64_t templates;
  std::uint64_t max_frame;
};

std::string describe(const Config& c) {
  return std::string(side_transport_profile_name(c.profile)) +
         " templates=" + std::to_string(c.templates) + " max_frame=" + std::to_string(c.max_frame);
}

// Runs `check(config, link, generator)` for every profile, template limit and frame limit, on a
// fresh link of two `Kind` sides and a fresh generator from `seed`.
template <class Kind, class Check>
void for_every_config(std::uint64_t seed, Check&& check) {
  for (SideTransportProfile profile :
       {SideTransportProfile::Canonical, SideTransportProfile::Template,
        SideTransportProfile::Ipv6Like, SideTransportProfile::Ipv4Like}) {
    for (std::uint64_t templates : {0, 1, 2, 64}) {
      for (std::uint64_t max_frame : {0, 17, 40, 100, 4096}) {
        const Config c{profile, templates, max_frame};
        SCOPED_TRACE(describe(c));
        FramedLink<Kind, Kind> link(
            SideTransportConfig::for_profile(profile, max_frame, 0, templates));
        Generator generator(seed);
        check(c, link, generator);
      }
    }
  }
}

template <class Kind>
void every_packet_comes_back_exactly(std::uint64_t seed) {
  for_every_config<Kind>(seed, [](const Config&, auto& link, Generator& generator) {
    for (int n = 0; n < 60; ++n) {
      const SharedBytes packet = generator.next_packet();
      auto out = link.carry(packet);
      ASSERT_TRUE(out) << n << ": " << out.error().debug_text();
      ASSERT_TRUE(*out) << n;
      ASSERT_EQ(***out, *packet) << n;
    }
  });
}

TEST(SideFramePropertyTest, EveryPacketComesBackByteForByte) {
  register_schema();
  every_packet_comes_back_exactly<RouterKind>(1);
  every_packet_comes_back_exactly<RelayKind>(2);
}

// Frames that are lost, repeated and overtake one another: what comes back was sent.
template <class Kind>
void nothing_comes_back_wrong(std::uint64_t seed) {
  for_every_config<Kind>(seed, [seed](const Config& c, auto& link, Generator& generator) {
    std::mt19937_64 faults(seed * 7919);
    auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(faults) < p; };
    std::set<Bytes> sent;
    std::deque<SharedBytes> flight;
    std::size_t rebuilt = 0;
    auto deliver = [&](const SharedBytes& frame) {
      auto out = link.read(frame);
      // A Relay refuses a Compact frame whose Full frame it missed; nothing else fails.
      if (!out) {
        ASSERT_EQ(out.error(), CoreError::unpack("unknown side compact template"));
        return;
      }
      if (!*out) return;
      ++rebuilt;
      ASSERT_TRUE(sent.contains(***out)) << testing::to_hex(***out);
    };
    for (int n = 0; n < 80; ++n) {
      const SharedBytes packet = generator.next_packet();
      sent.emplace(packet->begin(), packet->end());
      auto frames = link.write(packet);
      ASSERT_TRUE(frames);
      for (const SharedBytes& frame : *frames) {
        if (chance(0.1)) continue;
        flight.push_back(frame);
        if (chance(0.1)) flight.push_back(frame);
        if (flight.size() > 1 && chance(0.3)) std::swap(flight.back(), flight[flight.size() - 2]);
      }
      while (flight.size() > 3) {
        deliver(flight.front());
        flight.pop_front();
      }
    }
    for (const SharedBytes& frame : flight) deliver(frame);
    // One-byte chunks: a packet of twenty frames and more hardly ever arrives whole.
    if (c.max_frame != 17) {
      EXPECT_GT(rebuilt, 0u);
    }
  });
}

TEST(SideFramePropertyTest, FaultyLinksNeverRebuildAPacketWrong) {
  register_schema();
  nothing_comes_back_wrong<RouterKind>(3);
  nothing_comes_back_wrong<RelayKind>(4);
}

}  // namespace
}  // namespace vrelmox
