// Managed credentials: issue, verify, the validity window and tampering.
#include <gtest/gtest.h>

#include "crypto/credential.hpp"
#include "support/crypto_helpers.hpp"

namespace vrelmox {
namespace {

using testing::Bytes;
using testing::text_bytes;

// 32 bytes, the length used as the key directly; the tampering test takes a longer master to reach
// the hashing.
const Bytes kMaster32(32, 0x5C);
// The bytes of the first two values all differ, so a swapped byte order would show; the window
// runs from 100 to 200.
const CredentialFields kFields{0x0102030405060708, 0xA1B2C3D4, 0xFFFFFFFFFFFFFFFF, 100, 200, 7};

TEST(ManagedCredential, IssuedRecordHasTheLayoutAndVerifies) {
  auto record = issue_managed_credential(kMaster32, kFields);
  ASSERT_TRUE(record);
  // The length is given because the eighth byte is a NUL, which a plain C string conversion would
  // drop.
  EXPECT_EQ(Bytes(record->begin(), record->begin() + 8),
            text_bytes(std::string_view("VRELCR1\0", 8)));
  // field_b sits right after field_a, unaligned: little-endian at offset 16.
  EXPECT_EQ(Bytes(record->begin() + 16, record->begin() + 20), (Bytes{0xD4, 0xC3, 0xB2, 0xA1}));
  // Small values fit in one byte, so in little-endian order the first byte of each field holds the
  // whole number.
  EXPECT_EQ((*record)[28], 100);  // not_before
  EXPECT_EQ((*record)[36], 200);  // not_after
  EXPECT_EQ((*record)[44], 7);    // field_d

  auto verified = verify_managed_credential(kMaster32, *record, 150);
  ASSERT_TRUE(verified);
  EXPECT_EQ(*verified, kFields);
}

TEST(ManagedCredential, WindowIsInclusiveAtBothEnds) {
  auto record = issue_managed_credential(kMaster32, kFields);
  ASSERT_TRUE(record);
  // One step either side of each end, plus the extremes of the 64-bit range, where wrapping
  // arithmetic would go wrong.
  const struct {
    std::uint64_t now;
    bool valid;
  } cases[] = {{99, false},  {100, true}, {200, true},
               {201, false}, {0, false},  {UINT64_MAX, false}};
  for (const auto& c : cases) {
    auto verified = verify_managed_credential(kMaster32, *record, c.now);
    EXPECT_EQ(verified.has_value(), c.valid) << c.now;
    if (!c.valid) {
      // A time outside the window gives the same error as a bad tag, not the one for malformed
      // input.
      EXPECT_EQ(verified.error(), CredentialError::Rejected) << c.now;
    }
  }
  // An inverted window is issued but never verifies.
  CredentialFields inverted = kFields;
  // With not_after still 200, a time would have to be at least 300 and at most 200. Of the times
  // tried, 200 meets only the upper limit, 300 only the lower and 250 neither.
  inverted.not_before = 300;
  auto never = issue_managed_credential(kMaster32, inverted);
  ASSERT_TRUE(never);
  for (std::uint64_t now : {200u, 250u, 300u}) {
    EXPECT_EQ(verify_managed_credential(kMaster32, *never, now).error(), CredentialError::Rejected);
  }
}

TEST(ManagedCredential, TamperedRecordsAndWrongMastersAreRefused) {
  const Bytes master40 = text_bytes("a forty byte master secret for testing!!");
  ASSERT_EQ(master40.size(), 40u);
  auto record = issue_managed_credential(master40, kFields);
  ASSERT_TRUE(record);
  ASSERT_TRUE(verify_managed_credential(master40, *record, 100));

  Bytes other_master = master40;
  // The last byte lies beyond the first 32, so this also shows that a long master is not simply
  // cut to key length.
  other_master[39] ^= 1;
  EXPECT_EQ(verify_managed_credential(other_master, *record, 100).error(),
            CredentialError::Rejected);
  // The 40-byte master is hashed: using its SHA-256 directly as a 32-byte master is equivalent.
  const Sha256Digest derived = sha256(master40);
  // The digest is 32 bytes long and so is not hashed again.
  EXPECT_TRUE(verify_managed_credential(derived, *record, 100));

  // Every byte after the magic is covered by the tag (window bytes keep `now` inside the window).
  for (std::size_t i = 8; i < kManagedCredentialLen; ++i) {
    // A fresh copy each time, so exactly one bit differs from the issued record.
    ManagedCredential changed = *record;
    changed[i] ^= 0x01;
    // At byte 28 the flip turns 100 into 101 and at byte 36 it turns 200 into 201; the time chosen
    // still lies within the window, so only the tag can refuse these.
    const std::uint64_t now = i >= 28 && i < 36 ? 101 : 150;  // a changed not_before may be 101
    EXPECT_EQ(verify_managed_credential(master40, changed, now).error(), CredentialError::Rejected)
        << i;
  }
  // A wrong magic means the input is not a credential at all, hence BadArgument where a changed
  // field gives Rejected.
  for (std::size_t i = 0; i < 8; ++i) {
    ManagedCredential changed = *record;
    changed[i] ^= 0x01;
    EXPECT_EQ(verify_managed_credential(master40, changed, 150).error(),
              CredentialError::BadArgument)
        << i;
  }
}

TEST(ManagedCredential, MalformedInputIsABadArgument) {
  auto record = issue_managed_credential(kMaster32, kFields);
  ASSERT_TRUE(record);
  // Same byte value as kMaster32, so length is the only difference; issuing and verifying both
  // refuse it.
  const Bytes master15(15, 0x5C);
  EXPECT_EQ(issue_managed_credential(master15, kFields).error(), CredentialError::BadArgument);
  EXPECT_EQ(verify_managed_credential(master15, *record, 150).error(),
            CredentialError::BadArgument);
  // An otherwise valid record with one byte added, then one cut off: verification wants the exact
  // length and neither ignores a tail nor reads a short record.
  Bytes longer(record->begin(), record->end());
  longer.push_back(0);
  const ByteView shorter = ByteView(*record).first(79);
  EXPECT_EQ(verify_managed_credential(kMaster32, shorter, 150).error(),
            CredentialError::BadArgument);
  EXPECT_EQ(verify_managed_credential(kMaster32, longer, 150).error(),
            CredentialError::BadArgument);
}

}  // namespace
}  // namespace vrelmox
