// SHA-256 and HMAC-SHA256 against published vectors, and the keystream against a plain
// block-by-block computation.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/domain_labels.hpp"
#include "crypto/hmac.hpp"
#include "support/crypto_helpers.hpp"

namespace vrelmox {
namespace {

using testing::Bytes;
using testing::from_hex;
using testing::text_bytes;
using testing::to_hex;

TEST(Sha256, StandardVectorsAndSplitUpdates) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    const Bytes message = text_bytes(c.message);
    EXPECT_EQ(to_hex(sha256(message)), c.digest) << c.message;
    // The same digest when the message arrives in uneven pieces.
    Sha256State state = sha256_init();
    for (std::size_t at = 0; at < message.size(); at += 7) {
      sha256_update(state,
                    ByteView(message).subspan(at, std::min<std::size_t>(7, message.size() - at)));
    }
    EXPECT_EQ(to_hex(sha256_finalize(state)), c.digest) << c.message;
  }
}

// RFC 4231 test cases 1 to 7. The construction takes 32-byte keys: a shorter RFC key is the same
// key zero-padded (HMAC pads it to the block anyway) and the 131-byte keys are hashed first, as
// HMAC does with keys longer than a block.
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    const char* key;
    const char* data;
    const char* mac;  // case 5 is truncated to 128 bits
  };
  const std::string long_key(262, 'a');  // 131 bytes of 0xaa
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"
       "dddddddddddd",
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"0102030405060708090a0b0c0d0e0f10111213141516171819",
       "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd"
       "cdcdcdcdcdcd",
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c", "546573742057697468205472756e636174696f6e",
       "a3b6167473100ee06e0c796c2955552b"},
      {long_key.c_str(),
       "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368"
       "204b6579204669727374",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {long_key.c_str(),
       "5468697320697320612074657374207573696e672061206c6172676572207468616e20626c6f636b2d73697a"
       "65206b657920616e642061206c6172676572207468616e20626c6f636b2d73697a6520646174612e20546865"
       "206b6579206e6565647320746f20626520686173686564206265666f7265206265696e672075736564206279"
       "2074686520484d414320616c676f726974686d2e",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    Bytes raw_key = from_hex(c.key);
    Sha256Digest key{};
    if (raw_key.size() > 64) {
      key = sha256(raw_key);
    } else {
      std::copy(raw_key.begin(), raw_key.end(), key.begin());
    }
    const Bytes data = from_hex(c.data);
    const std::string expected = c.mac;
    const ByteView whole[] = {data};
    EXPECT_EQ(to_hex(hmac_sha256_parts(key, whole)).substr(0, expected.size()), expected);
    // Slices are concatenated with nothing between them: any split gives the same MAC.
    const std::size_t cut = data.size() / 3;
    const ByteView split[] = {ByteView(data).first(cut), ByteView(), ByteView(data).subspan(cut)};
    EXPECT_EQ(to_hex(hmac_sha256_parts(key, split)).substr(0, expected.size()), expected);
  }
}

TEST(HmacKeystream, MatchesBlockByBlockDefinition) {
  Sha256Digest key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(3 * i + 1);
  const std::uint32_t key_id = 0x01020304;
  const Bytes nonce = from_hex("0a0b0c");
  const Bytes aad = text_bytes("additional data");
  const std::uint8_t id_le[] = {0x04, 0x03, 0x02, 0x01};

  for (std::size_t len : {0u, 1u, 31u, 32u, 33u, 100u}) {
    Bytes input(len);
    for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i * 13);
    Bytes expected(len);
    for (std::size_t block = 0; block * 32 < len; ++block) {
      std::uint8_t counter[8] = {static_cast<std::uint8_t>(block)};
      const ByteView parts[] = {label_bytes(kStreamLabel), id_le, nonce, aad, counter};
      const Sha256Digest ks = hmac_sha256_parts(key, parts);
      for (std::size_t j = 0; j < 32 && block * 32 + j < len; ++j) {
        expected[block * 32 + j] = input[block * 32 + j] ^ ks[j];
      }
    }
    Bytes output(len + 4, 0xEE);  // larger than needed: bytes past the input stay untouched
    hmac_keystream_xor(key, key_id, nonce, aad, input, output);
    EXPECT_EQ(Bytes(output.begin(), output.begin() + len), expected) << len;
    EXPECT_EQ(Bytes(output.begin() + len, output.end()), Bytes(4, 0xEE)) << len;

    // In place, and the keyed form gives the same bytes.
    Bytes in_place = input;
    hmac_keystream_xor(HmacSha256Key(key), key_id, nonce, aad, in_place, in_place);
    EXPECT_EQ(in_place, expected) << len;
  }
}

}  // namespace
}  // namespace vrelmox
