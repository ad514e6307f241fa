/* A minimal checking harness for the C tests: CHECK records a failure with its location and
 * goes on; check_finish prints the tally and gives the exit code. */
#ifndef VRELMOX_TEST_CHECK_H
#define VRELMOX_TEST_CHECK_H

#include <stdio.h>

/* Being static, the counters exist once per source file that includes this header, so check_finish
   reports only the checks made in its own file. */
static int check_passed;
static int check_failed;

/* The do/while (0) wrapper makes the macro one statement, so it can stand before an else with its
   semicolon. The condition is evaluated once, and its source text is printed on failure. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (cond) {                                                                \
      ++check_passed;                                                          \
    } else {                                                                   \
      ++check_failed;                                                          \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                          \
  } while (0)

/* Each argument is evaluated once, into a local, so one with side effects is not run again for the
   message. Both are compared as long long, so a fractional part is dropped: 2.9 matches 2. */
#define CHECK_EQ_INT(actual, expected)                                                             \
  do {                                                                                             \
    long long check_a_ = (long long)(actual);                                                      \
    long long check_e_ = (long long)(expected);                                                    \
    if (check_a_ == check_e_) {                                                                    \
      ++check_passed;                                                                              \
    } else {                                                                                       \
      ++check_failed;                                                                              \
      fprintf(stderr, "%s:%d: %s is %lld, expected %lld\n", __FILE__, __LINE__, #actual, check_a_, \
              check_e_);                                                                           \
    }                                                                                              \
  } while (0)

/* Call it after the last check and return its value from main: 0 when nothing failed, also when no
   check ran, and 1 for any number of failures. */
static int check_finish(void) {
  printf("%d passed, %d failed\n", check_passed, check_failed);
  return check_failed == 0 ? 0 : 1;
}

#endif /* VRELMOX_TEST_CHECK_H */
