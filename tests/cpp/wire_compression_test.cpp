/*
 * Checks payload compression from two sides: directly through compress_payload and
 * decompress_payload, and against the zstd command-line tool. The direct tests depend on a
 * process-wide threshold, which their fixture puts back after each test. The tool tests exchange
 * frames through files in a directory of their own: one cuts a frame out of a packet made by
 * pack_packet, the other wraps the tool's frame in hand-written header bytes and a CRC for
 * unpack_packet. Both therefore depend on the exact wire layout as well as on the compression.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "config/tuning.hpp"
#include "packet/packet.hpp"
#include "wire_format/address_book.hpp"
#include "wire_format/compression.hpp"
#include "wire_format/crc32.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The fixed seed gives the same bytes on every run, so a case that expects no saving cannot change
// its result by chance.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Repetitive text that compresses well.
Bytes text_bytes(std::size_t n) {
  // The output's current size picks the next character, so the 43-character line repeats and may
  // stop part-way: 1000 bytes are 23 whole lines and the 11 letters of "temperature".
  const std::string line = "temperature=21.5 pressure=1013 humidity=40\n";
  Bytes out;
  while (out.size() < n) out.push_back(static_cast<std::uint8_t>(line[out.size() % line.size()]));
  return out;
}

// Starts from the current settings so that only the threshold changes. A failed ASSERT here
// returns from this helper only; the calling test goes on.
void set_threshold(std::uint64_t threshold) {
  auto config = RuntimeTuningConfig::get();
  config.payload_compress_threshold = threshold;
  ASSERT_TRUE(RuntimeTuningConfig::set(config).has_value());
}

class CompressionTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a threshold of 0 from one case cannot reach a later test
  // in the same process.
  void TearDown() override { set_threshold(128); }
};

TEST_F(CompressionTest, ThresholdAndSavingRule) {
  const struct {
    std::uint64_t threshold;
    Bytes payload;
    bool compressed;
  } cases[] = {
      {128, Bytes(127, 0), false},  // below the default threshold
      {128, Bytes(128, 0), true},  {128, random_bytes(512, 1), false},  // cannot save two bytes
      {0, Bytes{}, false},  // 2 bytes or fewer are never tried
      {0, Bytes(2, 0), false},     {0, Bytes(64, 0), true},
  };
  for (const auto& c : cases) {
    set_threshold(c.threshold);
    // An uncompressed result points into c.payload, so the payload must outlive it.
    const CompressedPayload out = compress_payload(c.payload);
    EXPECT_EQ(out.compressed, c.compressed) << c.threshold << " " << c.payload.size();
    if (!c.compressed) {
      EXPECT_EQ(out.bytes.data(), c.payload.data());  // borrowed, not copied
      continue;
    }
    // Compression has to save at least two bytes: the 64 zeros must come out as 62 bytes or fewer.
    EXPECT_LE(out.bytes.size() + 2, c.payload.size());
    EXPECT_EQ(decompress_payload(out.bytes, c.payload.size()).value(), c.payload);
  }
}

TEST_F(CompressionTest, InflateErrors) {
  const Bytes payload = text_bytes(1000);
  const CompressedPayload out = compress_payload(payload);
  ASSERT_TRUE(out.compressed);
  Bytes bad_magic(out.bytes.begin(), out.bytes.end());
  bad_magic[0] ^= 0xFF;
  Bytes truncated(out.bytes.begin(), out.bytes.end() - 3);
  const struct {
    Bytes frame;
    // The frame holds 1000 bytes. Declaring 1001 is reported as a size mismatch, while 999 is too
    // small for the output and counts as failed decompression.
    std::uint64_t expected;
    const char* text;
  } cases[] = {
      {Bytes(out.bytes.begin(), out.bytes.end()), 1001, "decompressed size mismatch"},
      {Bytes(out.bytes.begin(), out.bytes.end()), 999, "decompression failed"},
      {bad_magic, 1000, "decompression failed"},
      {truncated, 1000, "decompression failed"},
      {Bytes{1, 2, 3}, 10, "decompression failed"},
      {Bytes{}, 0, "decompression failed"},
      // A hostile declared length is refused before anything is reserved.
      {Bytes(out.bytes.begin(), out.bytes.end()), kMaxWirePayloadBytes + 1, "decompression failed"},
  };
  for (const auto& c : cases) {
    auto r = decompress_payload(c.frame, c.expected);
    ASSERT_FALSE(r.has_value()) << c.expected;
    EXPECT_EQ(r.error(), CoreError::unpack(c.text)) << c.expected;
  }
}

// The payload compression is plain zstd: the command-line tool reads our frames and we read its.
class ZstdToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // scripts/setup.sh installs the tool; a missing one fails rather than skips the interop.
    ASSERT_EQ(std::system("zstd --version > /dev/null 2>&1"), 0) << "the zstd tool is missing";
    // ctest runs each test in its own process, in parallel: the process id keeps their
    // directories apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("vrelmox_zstd_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // When the tool is missing, SetUp returns before dir_ is set, yet TearDown still runs.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The stream closes on return, so the tool started next finds the whole file.
  static void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  }
  // A file that cannot be opened reads as empty, which then shows up as a payload mismatch.
  static Bytes read_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }

  std::filesystem::path dir_;
};

TEST_F(ZstdToolTest, ToolInflatesPackedPayload) {
  auto& registry = SchemaRegistry::global();
  ASSERT_TRUE(registry.register_endpoint(60, "ZstdSink", "", false).has_value());
  const std::uint32_t eps[] = {60};
  ASSERT_TRUE(registry
                  .register_data_type(320, "ZstdBlob", "",
                                      WireShape::make_dynamic(ElementKind::UInt8), eps,
                                      ReliableMode::None, 1, E2eEncryptionPolicy::PreferOff)
                  .has_value());
  const Bytes payload = text_bytes(3000);
  const Packet packet = Packet::create(320, eps, "node", 7, 3, payload).value();
  const SharedBytes packed = pack_packet(packet).value();
  // Without this flag the bytes cut out below would be the raw payload, not a zstd frame.
  ASSERT_EQ((*packed)[0] & kWireFlagCompressed, kWireFlagCompressed);
  // Header: flags, NEP, type, length, timestamp, id, address; the frame runs to the trailer.
  const std::size_t header_len = 2 + 2 + 2 + 1 + 1 + uleb128_len(wire_source_address("node"));
  // Type 320 and length 3000 take two ULEB128 bytes each, while 7 and 3 take one; other values may
  // need a different header_len. The 4 bytes left off the end are the CRC.
  const auto frame = std::span(*packed).subspan(header_len, packed->size() - header_len - 4);

  write_file(dir_ / "frame.zst", frame);
  ASSERT_EQ(std::system(("zstd -q -d -f " + (dir_ / "frame.zst").string() + " -o " +
                         (dir_ / "frame.out").string())
                            .c_str()),
            0);
  EXPECT_EQ(read_file(dir_ / "frame.out"), payload);
}

TEST_F(ZstdToolTest, ToolFramesInflateAndUnpack) {
  const Bytes payload = text_bytes(2000);
  write_file(dir_ / "plain.bin", payload);
  ASSERT_EQ(std::system(("zstd -q -1 -f " + (dir_ / "plain.bin").string() + " -o " +
                         (dir_ / "plain.zst").string())
                            .c_str()),
            0);
  const Bytes frame = read_file(dir_ / "plain.zst");
  EXPECT_EQ(decompress_payload(frame, payload.size()).value(), payload);

  // The same frame as the compressed payload of a hand-built packet of the built-in Dynamic
  // UInt8 type 8 (default endpoint 201, not reliable).
  Bytes body = {kWireFlagCompressed, 1, 0x08, 0xD0, 0x0F, 0x05, 0x01};  // length 2000, ts 5
  // The declared length is that of the inflated payload: 0xD0 0x0F is 80 + 15 * 128 = 2000. The
  // frame's own size is not written; it is whatever lies between header and trailer.
  body.insert(body.end(), frame.begin(), frame.end());
  // Covers the header and the still compressed frame, and must be computed before the trailer is
  // appended, low byte first.
  const std::uint32_t crc = crc32_slice16(0, body);
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  const Packet packet = unpack_packet(body).value();
  EXPECT_TRUE(std::ranges::equal(packet.payload(), payload));
  // The hand-written bytes name no endpoint id, so the one expected here comes from the type's
  // default.
  EXPECT_EQ(packet.endpoints().size(), 1u);
  EXPECT_EQ(packet.endpoints()[0], kEndpointDiscovery);
}

}  // namespace
}  // namespace vrelmox
