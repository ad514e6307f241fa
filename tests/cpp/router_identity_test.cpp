// Sender hashes, node addresses and the identity callback list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "router/identity.hpp"

namespace vrelmox {
namespace {

// The hash column of the TEST_PLATFORM row comes from sender_hash itself, so that row pins the
// node address alone.
TEST(SenderHashTest, AddressNamesAndOrdinaryNames) {
  struct Case {
    std::string id;
    std::uint64_t hash;
    std::uint32_t address;
  };
  // A well-formed "@addr:" name hashes to its own decimal value, and the address is that same
  // number except that 0 becomes 1. A plus sign and leading zeros are accepted, and 4294967295 is
  // the largest value that fits 32 bits.
  const Case cases[] = {
      {"", 0x517CC1B727220A95ull, 1985923874u},
      {"abc", 0xAB98BF3D8F485115ull, 617672232u},
      {"TEST_PLATFORM", sender_hash("TEST_PLATFORM"), 3132792940u},
      {"@addr:17", 17, 17},
      {"@addr:0", 0, 1},  // address 0 is never used
      {"@addr:+5", 5, 5},
      {"@addr:007", 7, 7},
      {"@addr:4294967295", 4294967295ull, 4294967295u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sender_hash(c.id), c.hash) << c.id;
    EXPECT_EQ(node_address_from_sender_id(c.id), c.address) << c.id;
  }
}

TEST(SenderHashTest, MalformedAddressNamesHashAsText) {
  // One defect per name: no digits, a bare sign, a minus, one past the 32-bit limit, a trailing
  // letter, an upper-case prefix, an inner space, a prefix that is not at the start.
  for (const char* id : {"@addr:", "@addr:+", "@addr:-5", "@addr:4294967296", "@addr:12a",
                         "@ADDR:17", "@addr: 17", "x@addr:17"}) {
    // Recomputes the plain text hash byte by byte over the whole name, prefix included. The
    // unsigned char keeps bytes above 127 from sign-extending into the 64-bit state.
    std::uint64_t h = kSenderHashSeed;
    for (unsigned char b : std::string(id)) {
      const std::uint64_t t = (h ^ b) * 0x9E3779B1ull;
      h = t ^ (t >> 27);
    }
    EXPECT_EQ(sender_hash(id), h) << id;
  }
}

TEST(IdentityCallbacksTest, CalledInOrderUntilTheFirstError) {
  std::vector<std::string> calls;
  auto callbacks =
      std::make_shared<const std::vector<IdentityCallback>>(std::vector<IdentityCallback>{
          [&](const IdentityChange& e) {
            calls.push_back("first " + *e.new_hostname);
            return Status{};
          },
          [&](const IdentityChange&) -> Status {
            calls.push_back("second");
            return fail(CoreError::bad_arg());
          },
          [&](const IdentityChange&) {
            calls.push_back("third");
            return Status{};
          },
      });
  IdentityChange event{make_shared_string("a"), make_shared_string("b"), 1, 2, 0};
  // The second callback fails, so the third leaves no entry and the caller receives the second
  // one's error. A null list counts as success.
  const Status status = invoke_callback_list(callbacks, event);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), ErrorKind::BadArg);
  EXPECT_EQ(calls, (std::vector<std::string>{"first b", "second"}));
  EXPECT_TRUE(invoke_callback_list(nullptr, event));
}

}  // namespace
}  // namespace vrelmox
