/* Status codes, their texts and the text-out rule, through the shared library. */
#include <string.h>

#include "check.h"
#include "vrelmox.h"

/* Checks each code three ways: the copied text, the length call, and the size query with a NULL
   buffer. Codes just outside the known ranges (-19, 2) and the int32_t extremes must fall back to
   the unknown text. */
static void test_status_texts(void) {
  static const struct {
    int32_t code;
    const char* text;
  } cases[] = {
      {0, "VREL OK"},
      {1, "VREL ERROR"},
      {-1, "Unknown error"},
      {-2, "Unknown error"},
      {-3, "{Invalid Type}"},
      {-4, "{Size Mismatch}"},
      {-9, "{Handler Error}"},
      {-10, "{Bad Arg}"},
      {-12, "{Pack Error}"},
      {-13, "{Unpack Error}"},
      {-14, "{IO Error}"},
      {-15, "{Invalid UTF-8}"},
      {-17, "{Invalid Link ID}"},
      {-18, "{Packet Too Large}"},
      {-19, "Unknown error"},
      {2, "Unknown error"},
      {INT32_MIN, "Unknown error"},
      {INT32_MAX, "Unknown error"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char buf[64];
    CHECK_EQ_INT(vrel_error_to_string(cases[i].code, buf, sizeof buf), 0);
    CHECK(strcmp(buf, cases[i].text) == 0);
    /* The length counts the closing NUL, so "VREL OK" gives 7 + 1 = 8. */
    CHECK_EQ_INT(vrel_error_to_string_len(cases[i].code), strlen(cases[i].text) + 1);
    CHECK_EQ_INT(vrel_error_to_string(cases[i].code, NULL, 0), strlen(cases[i].text) + 1);
  }
  /* Every error code has its own braced text. */
  for (int32_t code = -18; code <= -3; ++code) {
    /* The loop also reaches codes the table leaves out, such as -5 and -11, so it checks only the
       braces. */
    char buf[64];
    vrel_error_to_string(code, buf, sizeof buf);
    CHECK(buf[0] == '{' && buf[strlen(buf) - 1] == '}');
  }
}

static void test_text_out_rule(void) {
  char buf[32];

  /* The 'x' fill makes a byte the call did not write recognisable afterwards. */
  memset(buf, 'x', sizeof buf);
  /* An exact fit: 14 characters plus the NUL is 15, which counts as complete and returns 0. */
  CHECK_EQ_INT(vrel_error_to_string(-3, buf, 15), 0);
  CHECK(memcmp(buf, "{Invalid Type}", 15) == 0);

  /* Cut short: as much as fits plus a NUL, and the needed size. */
  memset(buf, 'x', sizeof buf);
  CHECK_EQ_INT(vrel_error_to_string(-3, buf, 14), 15);
  CHECK(memcmp(buf, "{Invalid Type", 13) == 0 && buf[13] == '\0' && buf[14] == 'x');

  memset(buf, 'x', sizeof buf);
  /* One byte has room for the NUL alone. */
  CHECK_EQ_INT(vrel_error_to_string(-3, buf, 1), 15);
  CHECK(buf[0] == '\0' && buf[1] == 'x');

  /* A buffer with capacity 0 is not written. */
  memset(buf, 'x', sizeof buf);
  CHECK_EQ_INT(vrel_error_to_string(-3, buf, 0), 15);
  CHECK(buf[0] == 'x');

  CHECK_EQ_INT(vrel_error_to_string(0, NULL, 0), 8);
  /* NULL is a size query only with capacity 0; with a nonzero capacity it is a bad argument. */
  CHECK_EQ_INT(vrel_error_to_string(0, NULL, 5), -10);
}

int main(void) {
  test_status_texts();
  test_text_out_rule();
  return check_finish();
}
