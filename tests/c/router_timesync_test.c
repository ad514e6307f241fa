/* Network time through the C interface: the time sync settings and their refusals, the tick,
 * the network time reads (with and without Unix milliseconds), every local date-time setter and
 * two Routers agreeing on one network clock. */
#include <stdint.h>
#include <string.h>

#include "check.h"
#include "router_links.h"
#include "vrelmox.h"

#define MAY17_NOON 1715947200000ULL /* 2024-05-17 12:00:00 UTC */

static uint64_t shared_clock(void* user) {
  return *(const uint64_t*)user;
}

static CNetworkTime read_time(RouterHandle router, int32_t* status) {
  CNetworkTime time;
  memset(&time, 0xEE, sizeof time);
  *status = vrel_router_get_network_time(router, &time);
  return time;
}

/* Moves `*now` on by `ms` as a host that reads the Router's clock at least once a second does
 * (here by reading its network time): the Router takes the whole while as time that passed. One
 * jump of more than 2 s that no elapsed system time matches would be held as a step of the
 * clock until later readings ran on from it. */
static void pass_time(RouterHandle router, uint64_t* now, uint64_t ms) {
  while (ms > 0) {
    const uint64_t step = ms < 1000 ? ms : 1000;
    *now += step;
    ms -= step;
    int32_t status = 0;
    (void)read_time(router, &status);
  }
}

static void test_reads_and_refusals(void) {
  uint64_t now = 1000;
  RouterHandle router = vrel_router_new(0, shared_clock, &now, NULL, 0);
  uint64_t ms = 77;
  CNetworkTime untouched;
  memset(&untouched, 0xEE, sizeof untouched);
  int32_t status = 0;
  CNetworkTime time = read_time(router, &status);
  CHECK_EQ_INT(status, -14); /* nothing known yet: the record is left as it was */
  CHECK(memcmp(&time, &untouched, sizeof time) == 0);
  CHECK_EQ_INT(vrel_router_get_network_time_ms(router, &ms), -14);
  CHECK_EQ_INT(ms, 77);
  CHECK_EQ_INT(vrel_router_get_network_time(router, NULL), -10);
  CHECK_EQ_INT(vrel_router_get_network_time_ms(router, NULL), -10);
  CHECK_EQ_INT(vrel_router_get_network_time(NULL, &time), -10);
  CHECK_EQ_INT(vrel_router_set_local_network_date(NULL, 2024, 1, 1), -10);
  CHECK_EQ_INT(vrel_router_configure_timesync(NULL, true, 0, 100, 5000, 1000, 1000), -10);
  CHECK_EQ_INT(vrel_router_poll_timesync(NULL, NULL), -10);

  /* Role 3 is refused only when time sync is enabled. */
  CHECK_EQ_INT(vrel_router_configure_timesync(router, true, 3, 100, 5000, 1000, 1000), -10);
  CHECK_EQ_INT(vrel_router_configure_timesync(router, false, 9, 0, 0, 0, 0), 0);
  bool queued = true;
  CHECK_EQ_INT(vrel_router_poll_timesync(router, &queued), 0);
  CHECK(!queued);
  CHECK_EQ_INT(vrel_router_poll_timesync(router, NULL), 0);
  vrel_router_free(router);
}

static void test_local_setters(void) {
  uint64_t now = 1000;
  RouterHandle router = vrel_router_new(0, shared_clock, &now, NULL, 0);
  int32_t status = 0;
  uint64_t ms = 0;

  /* A time of day alone: those fields, no Unix time, not advancing. */
  CHECK_EQ_INT(vrel_router_set_local_network_time_hm(router, 10, 30), 0);
  pass_time(router, &now, 60000);
  CNetworkTime time = read_time(router, &status);
  CHECK_EQ_INT(status, 0);
  CHECK(!time.has_unix_time_ms && time.unix_time_ms == 0);
  CHECK(!time.has_year && !time.has_month && !time.has_day && !time.has_second);
  CHECK(!time.has_nanosecond && time.nanosecond == 0);
  CHECK(time.has_hour && time.hour == 10 && time.has_minute && time.minute == 30);
  CHECK_EQ_INT(vrel_router_get_network_time_ms(router, &ms), -14);

  /* Milliseconds become nanoseconds, saturating from 4295 on; no range is tested. */
  CHECK_EQ_INT(vrel_router_set_local_network_time_hms_millis(router, 1, 2, 3, 5000), 0);
  time = read_time(router, &status);
  CHECK(time.has_nanosecond && time.nanosecond == 4294967295u && time.second == 3);
  CHECK_EQ_INT(vrel_router_set_local_network_time_hms_nanos(router, 99, 2, 3, 7), 0);
  time = read_time(router, &status);
  CHECK(time.hour == 99 && time.nanosecond == 7);
  CHECK_EQ_INT(vrel_router_set_local_network_time_hms(router, 4, 5, 6), 0);
  time = read_time(router, &status);
  CHECK(time.hour == 4 && time.minute == 5 && time.second == 6);
  CHECK(time.nanosecond == 7); /* the sub-second part set earlier stays */

  /* The flagged setter: only the flagged fields; with none it only drops a complete setting. */
  CHECK_EQ_INT(vrel_router_set_local_network_time(router, true, 2025, false, 99, false, 99, true,
                                                  7, false, 99, false, 99, false, 99),
               0);
  time = read_time(router, &status);
  CHECK(time.has_year && time.year == 2025 && !time.has_month && !time.has_day);
  CHECK(time.has_hour && time.hour == 7 && !time.has_minute && !time.has_second);

  /* A complete date-time that is not valid is kept as given and sets no clock. */
  CHECK_EQ_INT(vrel_router_set_local_network_datetime_millis(router, 2024, 1, 1, 0, 0, 0, 1500),
               0);
  time = read_time(router, &status);
  CHECK(!time.has_unix_time_ms && time.has_nanosecond && time.nanosecond == 1500000000u);
  CHECK_EQ_INT(vrel_router_set_local_network_datetime_nanos(router, 2024, 13, 1, 0, 0, 0, 0), 0);
  time = read_time(router, &status);
  CHECK(!time.has_unix_time_ms && time.month == 13);

  /* A valid one sets the clock, which then runs with the Router's clock. */
  CHECK_EQ_INT(vrel_router_set_local_network_datetime(router, 2024, 5, 17, 12, 0, 0), 0);
  pass_time(router, &now, 2500);
  CHECK_EQ_INT(vrel_router_get_network_time_ms(router, &ms), 0);
  CHECK_EQ_INT(ms, MAY17_NOON + 2500);
  time = read_time(router, &status);
  CHECK(time.has_unix_time_ms && time.unix_time_ms == MAY17_NOON + 2500);
  CHECK(time.year == 2024 && time.month == 5 && time.day == 17 && time.hour == 12);
  CHECK(time.minute == 0 && time.second == 2 && time.nanosecond == 500000000u);
  /* A date afterwards drops the complete setting; the clock keeps running. */
  CHECK_EQ_INT(vrel_router_set_local_network_date(router, 1999, 1, 1), 0);
  CHECK_EQ_INT(vrel_router_get_network_time_ms(router, &ms), 0);
  CHECK_EQ_INT(ms, MAY17_NOON + 2500);
  /* Configuring afresh forgets the clock and every local setting. */
  CHECK_EQ_INT(vrel_router_configure_timesync(router, true, 2, 100, 5000, 1000, 1000), 0);
  CHECK_EQ_INT(vrel_router_get_network_time_ms(router, &ms), -14);
  vrel_router_free(router);
}

static void test_two_routers_agree(void) {
  uint64_t now = 5000;
  RouterHandle source = vrel_router_new(0, shared_clock, &now, NULL, 0);
  RouterHandle consumer = vrel_router_new(0, shared_clock, &now, NULL, 0);
  CHECK_EQ_INT(vrel_router_set_sender_id(source, "source", 6), 0);
  CHECK_EQ_INT(vrel_router_set_sender_id(consumer, "consumer", 8), 0);
  CHECK_EQ_INT(vrel_router_configure_timesync(source, true, 1, 10, 5000, 1000, 1000), 0);
  CHECK_EQ_INT(vrel_router_set_local_network_datetime(source, 2024, 5, 17, 12, 0, 0), 0);
  Link to_consumer, to_source;
  join(source, consumer, &to_consumer, &to_source, LINK_PACKED);

  bool queued = false;
  CHECK_EQ_INT(vrel_router_poll_timesync(source, &queued), 0);
  CHECK(queued); /* its ANNOUNCE */
  for (int i = 0; i < 50; ++i) {
    now += 100;
    CHECK_EQ_INT(vrel_router_periodic(source, 0), 0);
    CHECK_EQ_INT(vrel_router_periodic(consumer, 0), 0);
  }
  /* About one ANNOUNCE and one RESPONSE a second to the consumer, one REQUEST a second back. */
  CHECK(to_consumer.sent >= 8 && to_source.sent >= 4);
  uint64_t at_source = 0, at_consumer = 0;
  CHECK_EQ_INT(vrel_router_get_network_time_ms(source, &at_source), 0);
  CHECK_EQ_INT(vrel_router_get_network_time_ms(consumer, &at_consumer), 0);
  CHECK_EQ_INT(at_source, MAY17_NOON + 5000);
  CHECK_EQ_INT(at_consumer, at_source);
  to_consumer.peer = NULL;
  to_source.peer = NULL;
  vrel_router_free(consumer);
  vrel_router_free(source);
}

static int64_t distance(RouterHandle a, RouterHandle b) {
  uint64_t at_a = 0, at_b = 0;
  CHECK_EQ_INT(vrel_router_get_network_time_ms(a, &at_a), 0);
  CHECK_EQ_INT(vrel_router_get_network_time_ms(b, &at_b), 0);
  return at_a > at_b ? (int64_t)(at_a - at_b) : (int64_t)(at_b - at_a);
}

/* The consumer's host sets its clock back 10 s: its network time stays within 1 s of the
 * source's and it goes on asking for the time every second. */
static void test_a_clock_set_back(void) {
  uint64_t source_now = 5000, consumer_now = 5000;
  RouterHandle source = vrel_router_new(0, shared_clock, &source_now, NULL, 0);
  RouterHandle consumer = vrel_router_new(0, shared_clock, &consumer_now, NULL, 0);
  CHECK_EQ_INT(vrel_router_set_sender_id(source, "source", 6), 0);
  CHECK_EQ_INT(vrel_router_set_sender_id(consumer, "consumer", 8), 0);
  CHECK_EQ_INT(vrel_router_configure_timesync(source, true, 1, 10, 5000, 1000, 1000), 0);
  CHECK_EQ_INT(vrel_router_configure_timesync(consumer, true, 0, 100, 5000, 1000, 1000), 0);
  CHECK_EQ_INT(vrel_router_set_local_network_datetime(source, 2024, 5, 17, 12, 0, 0), 0);
  Link to_consumer, to_source;
  join(source, consumer, &to_consumer, &to_source, LINK_PACKED);
  for (int i = 0; i < 100; ++i) {
    source_now += 100;
    consumer_now += 100;
    CHECK_EQ_INT(vrel_router_periodic(source, 0), 0);
    CHECK_EQ_INT(vrel_router_periodic(consumer, 0), 0);
  }
  CHECK(distance(source, consumer) <= 100);

  consumer_now -= 10000;
  const int sent_before = to_source.sent;
  for (int i = 0; i < 50; ++i) {
    source_now += 100;
    consumer_now += 100;
    CHECK_EQ_INT(vrel_router_periodic(source, 0), 0);
    CHECK_EQ_INT(vrel_router_periodic(consumer, 0), 0);
    if (i >= 20) CHECK(distance(source, consumer) <= 1000);
  }
  CHECK(to_source.sent - sent_before >= 4); /* a REQUEST a second, and then some */
  to_consumer.peer = NULL;
  to_source.peer = NULL;
  vrel_router_free(consumer);
  vrel_router_free(source);
}

/* A clock that reads `*now`, except that it reads 0 once when `zero_once` is set (a host clock
 * whose reading failed once), and reads `bad` while `bad_for_now` is set (a clock that fails, or
 * returns junk, for a whole call or a while). */
typedef struct {
  uint64_t now;
  int zero_once;
  int bad_for_now;
  uint64_t bad;
} FlakyClock;

static uint64_t flaky_clock(void* user) {
  FlakyClock* clock = (FlakyClock*)user;
  if (clock->zero_once) {
    clock->zero_once = 0;
    return 0;
  }
  return clock->bad_for_now ? clock->bad : clock->now;
}

/* A source whose clock reads 5,000,000 ms reads 0 once: neither its network time nor its
 * consumer's moves by more than the 1,000 ms that pass. */
static void test_a_clock_reading_0_once(void) {
  FlakyClock source_clock = {5000000, 0, 0, 0}, consumer_clock = {5000000, 0, 0, 0};
  RouterHandle source = vrel_router_new(0, flaky_clock, &source_clock, NULL, 0);
  RouterHandle consumer = vrel_router_new(0, flaky_clock, &consumer_clock, NULL, 0);
  CHECK_EQ_INT(vrel_router_set_sender_id(source, "source", 6), 0);
  CHECK_EQ_INT(vrel_router_set_sender_id(consumer, "consumer", 8), 0);
  CHECK_EQ_INT(vrel_router_configure_timesync(source, true, 1, 10, 5000, 1000, 1000), 0);
  CHECK_EQ_INT(vrel_router_set_local_network_datetime(source, 2024, 5, 17, 12, 0, 0), 0);
  Link to_consumer, to_source;
  join(source, consumer, &to_consumer, &to_source, LINK_PACKED);
  for (int i = 0; i < 50; ++i) {
    source_clock.now += 100;
    consumer_clock.now += 100;
    CHECK_EQ_INT(vrel_router_periodic(source, 0), 0);
    CHECK_EQ_INT(vrel_router_periodic(consumer, 0), 0);
  }
  uint64_t before = 0, after = 0;
  CHECK_EQ_INT(vrel_router_get_network_time_ms(source, &before), 0);
  source_clock.zero_once = 1;
  CHECK_EQ_INT(vrel_router_get_network_time_ms(source, &after), 0);
  CHECK(after == before); /* the failed reading: no time passes */
  for (int i = 0; i < 10; ++i) {
    source_clock.now += 100;
    consumer_clock.now += 100;
    CHECK_EQ_INT(vrel_router_periodic(source, 0), 0);
    CHECK_EQ_INT(vrel_router_periodic(consumer, 0), 0);
  }
  CHECK_EQ_INT(vrel_router_get_network_time_ms(source, &after), 0);
  CHECK(after - before == 1000);
  CHECK(distance(source, consumer) <= 100);
  to_consumer.peer = NULL;
  to_source.peer = NULL;
  vrel_router_free(consumer);
  vrel_router_free(source);
}

/* Rounds of 100 ms: both clocks move on, both Routers run their loop. */
static void rounds(RouterHandle source, FlakyClock* source_clock, RouterHandle consumer,
                   FlakyClock* consumer_clock, int count) {
  for (int i = 0; i < count; ++i) {
    source_clock->now += 100;
    consumer_clock->now += 100;
    CHECK_EQ_INT(vrel_router_periodic(source, 0), 0);
    CHECK_EQ_INT(vrel_router_periodic(consumer, 0), 0);
  }
}

/* A source whose clock reads 5,000,000 ms reads 0, junk or half an hour ahead for every reading
 * of one periodic call, or for a second of calls: neither its network time nor its consumer's
 * moves by more than the time that passes, during the stretch or after it. */
static void test_a_clock_bad_for_a_call_or_a_second(void) {
  const uint64_t bad_values[] = {0, 10000000000000ULL, 5000000 + 1800000};
  for (size_t b = 0; b < sizeof bad_values / sizeof bad_values[0]; ++b) {
    for (int stretch = 0; stretch < 2; ++stretch) { /* 0: one call, 1: a second */
      FlakyClock source_clock = {5000000, 0, 0, 0}, consumer_clock = {5000000, 0, 0, 0};
      RouterHandle source = vrel_router_new(0, flaky_clock, &source_clock, NULL, 0);
      RouterHandle consumer = vrel_router_new(0, flaky_clock, &consumer_clock, NULL, 0);
      CHECK_EQ_INT(vrel_router_set_sender_id(source, "source", 6), 0);
      CHECK_EQ_INT(vrel_router_set_sender_id(consumer, "consumer", 8), 0);
      CHECK_EQ_INT(vrel_router_configure_timesync(source, true, 1, 10, 5000, 1000, 1000), 0);
      CHECK_EQ_INT(vrel_router_set_local_network_datetime(source, 2024, 5, 17, 12, 0, 0), 0);
      Link to_consumer, to_source;
      join(source, consumer, &to_consumer, &to_source, LINK_PACKED);
      rounds(source, &source_clock, consumer, &consumer_clock, 50);
      uint64_t before = 0, during = 0, after = 0;
      CHECK_EQ_INT(vrel_router_get_network_time_ms(source, &before), 0);
      source_clock.bad = bad_values[b];
      source_clock.bad_for_now = 1;
      if (stretch == 0) {
        CHECK_EQ_INT(vrel_router_periodic(source, 0), 0);
      } else {
        rounds(source, &source_clock, consumer, &consumer_clock, 10);
      }
      CHECK_EQ_INT(vrel_router_get_network_time_ms(source, &during), 0);
      CHECK(during >= before && during - before <= (stretch == 0 ? 0 : 1000));
      source_clock.bad_for_now = 0;
      rounds(source, &source_clock, consumer, &consumer_clock, 30);
      CHECK_EQ_INT(vrel_router_get_network_time_ms(source, &after), 0);
      CHECK(after - before == (stretch == 0 ? 3000 : 4000));
      CHECK(distance(source, consumer) <= 100);
      to_consumer.peer = NULL;
      to_source.peer = NULL;
      vrel_router_free(consumer);
      vrel_router_free(source);
    }
  }
}

int main(void) {
  test_reads_and_refusals();
  test_local_setters();
  test_two_routers_agree();
  test_a_clock_set_back();
  test_a_clock_reading_0_once();
  test_a_clock_bad_for_a_call_or_a_second();
  return check_finish();
}
