// Reference vectors in tests/data/crypto_vectors.json, computed by crypto_vectors.py beside it
// with Python's hashlib and hmac: an independent implementation of the same construction.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto/credential.hpp"
#include "crypto/protection.hpp"
#include "support/crypto_helpers.hpp"

namespace vrelmox {
namespace {

using testing::Bytes;
using testing::from_hex;
using testing::to_hex;

// The stream check is a non-fatal EXPECT because ASSERT macros cannot be used in a function that
// returns a value. With the file missing, parse then throws on the empty input, which ends the
// calling test.
nlohmann::json load_vectors() {
  std::ifstream in(std::string(VRELMOX_TEST_DATA_DIR) + "/crypto_vectors.json");
  EXPECT_TRUE(in) << "crypto_vectors.json missing";
  return nlohmann::json::parse(in);
}

class CryptoVectors : public testing::CryptoStateTest {};

TEST_F(CryptoVectors, SoftwareSealMatchesReference) {
  const nlohmann::json vectors = load_vectors();
  // Without this floor an empty list would skip the loop and the test would pass having compared
  // nothing.
  ASSERT_GE(vectors["seal"].size(), 4u);
  for (const auto& v : vectors["seal"]) {
    const auto key_id = v["key_id"].get<std::uint32_t>();
    const Bytes key = from_hex(v["key"].get<std::string>());
    const Bytes nonce = from_hex(v["nonce"].get<std::string>());
    const Bytes aad = from_hex(v["aad"].get<std::string>());
    const Bytes plaintext = from_hex(v["plaintext"].get<std::string>());
    // Seal and open below name the key only by its id, so it has to be registered first.
    ASSERT_TRUE(crypto_register_software_key(key_id, key));

    // The ciphertext is exactly as long as the plaintext; the 16-byte tag goes into a buffer of
    // its own.
    Bytes ciphertext(plaintext.size());
    Bytes tag(16);
    auto sealed = crypto_seal(key_id, nonce, aad, plaintext, ciphertext, tag);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(to_hex(ciphertext), v["ciphertext"].get<std::string>()) << v["tag"];
    EXPECT_EQ(to_hex(tag), v["tag"].get<std::string>());

    Bytes opened(plaintext.size());
    // Opens the reference ciphertext and tag, not the ones just sealed, so opening is checked
    // independently of sealing.
    auto len = crypto_open(key_id, nonce, aad, from_hex(v["ciphertext"].get<std::string>()),
                           from_hex(v["tag"].get<std::string>()), opened);
    ASSERT_TRUE(len);
    EXPECT_EQ(opened, plaintext);
  }
}

TEST(CryptoVectorsCredential, IssueMatchesReference) {
  const nlohmann::json vectors = load_vectors();
  ASSERT_GE(vectors["credentials"].size(), 2u);
  for (const auto& v : vectors["credentials"]) {
    const Bytes master = from_hex(v["master"].get<std::string>());
    // Filled by position: the order must follow the members of CredentialFields, where swapped
    // neighbours of equal width would still compile.
    const CredentialFields fields{
        v["field_a"].get<std::uint64_t>(),   v["field_b"].get<std::uint32_t>(),
        v["field_c"].get<std::uint64_t>(),   v["not_before"].get<std::uint64_t>(),
        v["not_after"].get<std::uint64_t>(), v["field_d"].get<std::uint32_t>()};
    auto record = issue_managed_credential(master, fields);
    ASSERT_TRUE(record);
    EXPECT_EQ(to_hex(*record), v["record"].get<std::string>());
    // Verified at not_before itself, so the first moment of the validity period must already be
    // accepted.
    auto verified = verify_managed_credential(master, from_hex(v["record"].get<std::string>()),
                                              fields.not_before);
    ASSERT_TRUE(verified);
    EXPECT_EQ(*verified, fields);
  }
}

}  // namespace
}  // namespace vrelmox
