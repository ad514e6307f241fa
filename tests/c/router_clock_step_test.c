/* A host clock set back or forward through the C interface, each call of the host a call of its
 * own (the Router tells them apart): a time source at 200,000,000 ms on its clock and a consumer
 * on an unset one, linked, driven every 10 ms. The source's clock is set for good, with or
 * without one reading of 0 every 500 or 900 ms from then on (a callback that fails now and then).
 * The source goes on sending its announcements and its time every second, the consumer never
 * loses it, and the network time runs on as time passes: it never steps back (a clock set back
 * leaves it running at most 5 % slower until it meets the host clock), and a clock set forward
 * is followed about a second after its setting. */
#include <stdint.h>
#include <string.h>

#include "check.h"
#include "router_links.h"
#include "vrelmox.h"

#define START_MS 200000000ULL
#define MINUTE 60000LL
#define HOUR (60 * MINUTE)
#define DAY (24 * HOUR)

/* The source's clock: the shared time moved by `offset_ms`, reading 0 once every `bad_every_ms`
 * of the shared time from `bad_from_ms` on (0: never). */
typedef struct StepClock {
  const uint64_t* now;
  int64_t offset_ms;
  uint64_t bad_every_ms;
  uint64_t next_bad_ms;
} StepClock;

static uint64_t step_clock_read(void* user) {
  StepClock* clock = (StepClock*)user;
  if (clock->bad_every_ms != 0 && *clock->now >= clock->next_bad_ms) {
    clock->next_bad_ms = *clock->now + clock->bad_every_ms;
    return 0;
  }
  return (uint64_t)((int64_t)*clock->now + clock->offset_ms);
}

static uint64_t shared_clock(void* user) {
  return *(const uint64_t*)user;
}

static void run_case(int64_t step, uint64_t bad_every_ms) {
  uint64_t now = START_MS;
  StepClock clock = {&now, 0, 0, 0};
  RouterHandle source = vrel_router_new(0, step_clock_read, &clock, NULL, 0);
  RouterHandle consumer = vrel_router_new(0, shared_clock, &now, NULL, 0);
  CHECK_EQ_INT(vrel_router_set_sender_id(source, "source", 6), 0);
  CHECK_EQ_INT(vrel_router_set_sender_id(consumer, "consumer", 8), 0);
  CHECK_EQ_INT(vrel_router_configure_timesync(source, true, 1, 10, 5000, 1000, 1000), 0);
  CHECK_EQ_INT(vrel_router_configure_timesync(consumer, true, 0, 100, 5000, 1000, 1000), 0);
  Link to_consumer, to_source;
  join(source, consumer, &to_consumer, &to_source, LINK_PACKED);
  for (int i = 0; i < 1000; ++i) { /* 10 s in step */
    now += 10;
    CHECK_EQ_INT(vrel_router_periodic(source, 0), 0);
    CHECK_EQ_INT(vrel_router_periodic(consumer, 0), 0);
  }
  uint64_t before = 0;
  CHECK_EQ_INT(vrel_router_get_network_time_ms(consumer, &before), 0);
  const uint64_t set_at = now;

  clock.offset_ms = step;
  clock.bad_every_ms = bad_every_ms;
  clock.next_bad_ms = now + bad_every_ms / 2;
  int silent_seconds = 0;
  int steps_back = 0;
  uint64_t last = before;
  for (int second = 0; second < 40; ++second) {
    const int sent = to_consumer.sent;
    for (int i = 0; i < 100; ++i) {
      now += 10;
      CHECK_EQ_INT(vrel_router_periodic(source, 0), 0);
      CHECK_EQ_INT(vrel_router_periodic(consumer, 0), 0);
      uint64_t at = 0;
      CHECK_EQ_INT(vrel_router_get_network_time_ms(consumer, &at), 0);
      if (at < last) ++steps_back;
      last = at;
    }
    if (to_consumer.sent == sent) ++silent_seconds;
  }
  CHECK_EQ_INT(silent_seconds, 0);
  CHECK_EQ_INT(steps_back, 0);
  /* Set forward: the network time ran on as the 40 s passed, and took the step. Set back: it
   * ran on, at most 5 % slower than time passing, as it returns to the host clock. */
  const int64_t moved = (int64_t)(last - before);
  const int64_t passed = (int64_t)(now - set_at);
  if (step > 0) {
    CHECK(moved - (passed + step) <= 1000 && (passed + step) - moved <= 1000);
  } else {
    CHECK(moved <= passed + 50 && moved >= passed - passed / 20 - 200);
  }
  to_consumer.peer = NULL;
  to_source.peer = NULL;
  vrel_router_free(consumer);
  vrel_router_free(source);
}

int main(void) {
  const int64_t steps[] = {-MINUTE, -HOUR, -DAY, MINUTE, HOUR};
  const uint64_t bad_every[] = {0, 500, 900};
  for (size_t s = 0; s < sizeof steps / sizeof steps[0]; ++s) {
    for (size_t b = 0; b < sizeof bad_every / sizeof bad_every[0]; ++b) {
      const int failed = check_failed;
      run_case(steps[s], bad_every[b]);
      if (check_failed != failed) {
        fprintf(stderr, "  (set by %lld ms, a reading of 0 every %llu ms)\n", (long long)steps[s],
                (unsigned long long)bad_every[b]);
      }
    }
  }
  return check_finish();
}
