/*
 * Pins the texts and the numbering of CoreError: the debug text carries an error's own details,
 * while the display text is looked up by kind alone. Equality looks past the kind, so two errors
 * can share a display text and still differ.
 */
#include "config/error.hpp"

#include <gtest/gtest.h>

namespace vrelmox {
namespace {

TEST(CoreErrorTest, DebugTexts) {
  struct Case {
    CoreError error;
    const char* debug;
  };
  // Texts come out quoted and escaped, and a generic error without one shows None. The nul case
  // passes its length, 7, because a plain C string would end at the nul. U+0085, a control
  // character, is escaped by code point, while the printable é keeps its two bytes.
  const Case cases[] = {
      {CoreError::bad_arg(), "BadArg"},
      {CoreError::io("device id lock"), "Io(\"device id lock\")"},
      {CoreError::generic(), "GenericError(None)"},
      {CoreError::generic("say \"hi\""), "GenericError(Some(\"say \\\"hi\\\"\"))"},
      {CoreError::generic("a\\b\t\r\n"), "GenericError(Some(\"a\\\\b\\t\\r\\n\"))"},
      {CoreError::generic(std::string("nul\0x\x01'", 7)), "GenericError(Some(\"nul\\0x\\u{1}'\"))"},
      {CoreError::generic("caf\xc3\xa9 \xc2\x85"), "GenericError(Some(\"caf\xc3\xa9 \\u{85}\"))"},
      {CoreError::size_mismatch(8, 4), "SizeMismatch { expected: 8, got: 4 }"},
      {CoreError::size_mismatch(24, 0), "SizeMismatch { expected: 24, got: 0 }"},
      {CoreError::type_mismatch(4, 1), "TypeMismatch { expected: 4, got: 1 }"},
      {CoreError::unpack("schema json"), "Unpack(\"schema json\")"},
      {CoreError::handler("tx handler failed"), "HandlerError(\"tx handler failed\")"},
      {CoreError::packet_too_large("x"), "PacketTooLarge(\"x\")"},
      {CoreError::invalid_utf8(), "InvalidUtf8"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug_text(), c.debug);
}

// Indexes 0 and 16 pin both ends of the kind order, so inserting or moving a kind shows up here.
TEST(CoreErrorTest, KindOrderAndDisplayTexts) {
  EXPECT_EQ(CoreError::generic().index(), 0u);
  EXPECT_EQ(CoreError::packet_too_large("x").index(), 16u);
  EXPECT_EQ(CoreError::display_text(ErrorKind::GenericError), nullptr);
  const char* expected[] = {
      "{Invalid Type}",      "{Size Mismatch}",   "{Size Mismatch Error}", "{Empty Endpoints}",
      "{Timestamp Invalid}", "{Missing Payload}", "{Handler Error}",       "{Bad Arg}",
      "{Permission Denied}", "{Pack Error}",      "{Unpack Error}",        "{IO Error}",
      "{Invalid UTF-8}",     "{Type Mismatch}",   "{Invalid Link ID}",     "{Packet Too Large}"};
  // Starts at 1 because kind 0, GenericError, has a null display text; kind 16 thus reads
  // expected[15], and a further kind needs its own entry in the array.
  for (std::size_t i = 1; i < kErrorKindCount; ++i) {
    EXPECT_STREQ(CoreError::display_text(static_cast<ErrorKind>(i)), expected[i - 1]);
  }
}

TEST(CoreErrorTest, SameKindDifferentTexts) {
  auto a = CoreError::unpack("schema json");
  auto b = CoreError::unpack("discovery schema version");
  EXPECT_NE(a.debug_text(), b.debug_text());
  EXPECT_STREQ(CoreError::display_text(a.kind()), CoreError::display_text(b.kind()));
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a == CoreError::unpack("schema json"));
}

}  // namespace
}  // namespace vrelmox
