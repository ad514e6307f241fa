/* An origin whose host clock is set back (or forward) while it sends reliable packets, driven
 * through the C interface as a host drives it: Routers built with the defaults (time sync on as
 * a consumer, sealing mode 2), plain packed sides that lose 5 % of their frames each way (a
 * seeded draw), one call into each node every 10 ms from a clock at 200,000,000 ms, each call a
 * host call of its own. A logs 400 reliable packets at 100 a second to B, directly or through a
 * Relay, from the first millisecond; its clock is set at packet 200. Every packet reaches B once,
 * within the resend span it had without the step (9 attempts 200 ms apart), nothing is given up
 * and A ends with nothing pending: the resends keep their cadence across the step. The packets
 * carry A's host clock as A follows it: the time before the step, the set time after it. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "vrelmox.h"

#define START_MS 200000000ULL
#define EP 88
#define TY 595
#define COUNT 400
#define STEP_AT 201
#define MINUTE 60000LL
#define HOUR (60 * MINUTE)
#define DAY (24 * HOUR)
/* The first send and 8 resends 200 ms apart, and the hops there and back on 10 ms rounds. */
#define RESEND_SPAN_MS 1700ULL
#define WIRE_FRAMES 1024

typedef struct Frame {
  uint8_t* bytes;
  size_t len;
} Frame;

/* One direction of a link: the frames a side handed over, delivered at the next round unless
 * the draw lost them. */
typedef struct Wire {
  RouterHandle router;
  RelayHandle relay;
  uint32_t side;
  Frame frames[WIRE_FRAMES];
  size_t count;
  int overflowed;
} Wire;

typedef struct Net {
  uint64_t now;
  int64_t a_offset; /* A's clock: the shared time moved by this */
  uint64_t draw;    /* xorshift state of the losses */
  Wire wires[4];
  /* What B's handler was given, by packet number. */
  int copies[COUNT + 1];
  uint64_t delivered_at[COUNT + 1];
  uint64_t stamp[COUNT + 1];
  uint64_t logged_at[COUNT + 1];
} Net;

static Net net;

static int lost(void) {
  net.draw ^= net.draw << 13;
  net.draw ^= net.draw >> 7;
  net.draw ^= net.draw << 17;
  return net.draw % 100 < 5;
}

static int wire_tx(const uint8_t* bytes, size_t len, void* user) {
  Wire* wire = (Wire*)user;
  if (lost()) return 0;
  if (wire->count == WIRE_FRAMES) {
    wire->overflowed = 1;
    return 0;
  }
  Frame* frame = &wire->frames[wire->count++];
  frame->bytes = (uint8_t*)malloc(len);
  memcpy(frame->bytes, bytes, len);
  frame->len = len;
  return 0;
}

static void wire_deliver(Wire* wire) {
  static Frame taken[WIRE_FRAMES];
  const size_t count = wire->count;
  memcpy(taken, wire->frames, count * sizeof taken[0]);
  wire->count = 0;
  for (size_t i = 0; i < count; ++i) {
    if (wire->relay != NULL) {
      CHECK_EQ_INT(vrel_relay_rx_packed_from_side(wire->relay, wire->side, taken[i].bytes,
                                                  taken[i].len),
                   0);
    } else {
      CHECK_EQ_INT(vrel_router_receive_packed_from_side(wire->router, wire->side, taken[i].bytes,
                                                        taken[i].len),
                   0);
    }
    free(taken[i].bytes);
  }
}

static void wire_drop(Wire* wire) {
  for (size_t i = 0; i < wire->count; ++i) free(wire->frames[i].bytes);
  wire->count = 0;
}

static uint64_t a_clock(void* user) {
  (void)user;
  return (uint64_t)((int64_t)net.now + net.a_offset);
}

static uint64_t shared_clock(void* user) {
  (void)user;
  return net.now;
}

static int b_handler(const PacketView* view, void* user) {
  (void)user;
  if (view->payload_len != 2) return 0;
  const int n = view->payload[0] | view->payload[1] << 8;
  if (n < 1 || n > COUNT) return 0;
  if (net.copies[n]++ == 0) {
    net.delivered_at[n] = net.now;
    net.stamp[n] = view->timestamp_ms;
  }
  return 0;
}

/* A member of the node's runtime statistics (a number), or -1 when it is not there. */
static long long runtime_figure(RouterHandle router, const char* key) {
  const int32_t len = vrel_router_export_runtime_stats_len(router);
  if (len <= 0) return -1;
  char* text = (char*)malloc((size_t)len);
  long long value = -1;
  if (vrel_router_export_runtime_stats(router, text, (size_t)len) == 0) {
    char pattern[96];
    snprintf(pattern, sizeof pattern, "\"%s\":", key);
    const char* at = strstr(text, pattern);
    if (at != NULL) value = strtoll(at + strlen(pattern), NULL, 10);
  }
  free(text);
  return value;
}

static void run_case(int64_t step, int through_relay) {
  memset(&net, 0, sizeof net);
  net.now = START_MS;
  net.draw = 88172645463325252ULL;
  CEndpointHandler handler = {EP, b_handler, NULL, NULL};
  RouterHandle a = vrel_router_new(0, a_clock, NULL, NULL, 0);
  RouterHandle b = vrel_router_new(0, shared_clock, NULL, &handler, 1);
  RelayHandle relay = through_relay ? vrel_relay_new(shared_clock, NULL) : NULL;
  CHECK(a != NULL && b != NULL && (relay != NULL || !through_relay));
  CHECK_EQ_INT(vrel_router_set_sender_id(a, "a", 1), 0);
  CHECK_EQ_INT(vrel_router_set_sender_id(b, "b", 1), 0);
  /* wires[0]: from A, wires[1]: to A, wires[2]: to B, wires[3]: from B (A - B: 0 and 1 only). */
  Wire* w = net.wires;
  const int32_t a_side = vrel_router_add_side_packed(a, "link", 4, wire_tx, &w[0], false);
  const int32_t b_side =
      vrel_router_add_side_packed(b, "link", 4, wire_tx, through_relay ? &w[3] : &w[1], false);
  if (through_relay) {
    const int32_t to_a = vrel_relay_add_side_packed(relay, "a", 1, wire_tx, &w[1], false);
    const int32_t to_b = vrel_relay_add_side_packed(relay, "b", 1, wire_tx, &w[2], false);
    w[0].relay = relay;
    w[0].side = (uint32_t)to_a;
    w[2].router = b;
    w[2].side = (uint32_t)b_side;
    w[3].relay = relay;
    w[3].side = (uint32_t)to_b;
  } else {
    w[0].router = b;
    w[0].side = (uint32_t)b_side;
  }
  w[1].router = a;
  w[1].side = (uint32_t)a_side;

  /* 400 packets 10 ms apart, then the resend span and a second more. */
  const int rounds = COUNT + (int)(RESEND_SPAN_MS / 10) + 100;
  uint64_t set_at = 0;
  for (int round = 1; round <= rounds; ++round) {
    if (round == STEP_AT) {
      net.a_offset = step;
      set_at = net.now;
    }
    if (round <= COUNT) {
      const uint8_t payload[2] = {(uint8_t)(round & 0xFF), (uint8_t)(round >> 8)};
      net.logged_at[round] = net.now;
      CHECK_EQ_INT(vrel_router_log_bytes(a, TY, payload, 2), 0);
    }
    net.now += 10;
    for (int i = 0; i < 4; ++i) wire_deliver(&w[i]);
    CHECK_EQ_INT(vrel_router_periodic(a, 0), 0);
    CHECK_EQ_INT(vrel_router_periodic(b, 0), 0);
    if (relay != NULL) CHECK_EQ_INT(vrel_relay_periodic(relay, 0), 0);
  }

  int missing = 0, twice = 0, late = 0, stamped_wrong = 0;
  for (int n = 1; n <= COUNT; ++n) {
    if (net.copies[n] == 0) {
      ++missing;
      continue;
    }
    if (net.copies[n] > 1) ++twice;
    if (net.delivered_at[n] > net.logged_at[n] + RESEND_SPAN_MS) ++late;
    /* Before the step its time; from about a second after it (once A follows it) the set time. */
    if (n < STEP_AT && net.stamp[n] != net.logged_at[n]) ++stamped_wrong;
    if (net.logged_at[n] >= set_at + 1500 &&
        net.stamp[n] != (uint64_t)((int64_t)net.logged_at[n] + step)) {
      ++stamped_wrong;
    }
  }
  CHECK_EQ_INT(missing, 0);
  CHECK_EQ_INT(twice, 0);
  CHECK_EQ_INT(late, 0);
  CHECK_EQ_INT(stamped_wrong, 0);
  CHECK_EQ_INT(runtime_figure(a, "end_to_end_given_up"), 0);
  CHECK_EQ_INT(runtime_figure(a, "end_to_end_pending_count"), 0);
  for (int i = 0; i < 4; ++i) CHECK(!w[i].overflowed);

  for (int i = 0; i < 4; ++i) {
    wire_drop(&w[i]);
    w[i].router = NULL;
    w[i].relay = NULL;
  }
  /* Leave announcements sent while the nodes are released go nowhere. */
  vrel_router_free(a);
  for (int i = 0; i < 4; ++i) wire_drop(&w[i]);
  vrel_router_free(b);
  for (int i = 0; i < 4; ++i) wire_drop(&w[i]);
  vrel_relay_free(relay);
  for (int i = 0; i < 4; ++i) wire_drop(&w[i]);
}

int main(void) {
  CHECK_EQ_INT(vrel_endpoint_register(EP, "CLOCK_STEP_DELIVERY_SINK", 24, false), 0);
  const uint32_t endpoint = EP;
  /* Dynamic UInt8, Data, reliable (Ordered), as a host registers a reliable reading. */
  CHECK_EQ_INT(vrel_dtype_register(TY, "CLOCK_STEP_DELIVERY", 19, false, 0, 2, 0, 1, 10,
                                   &endpoint, 1),
               0);
  const int64_t steps[] = {-5 * MINUTE, 5 * MINUTE, -HOUR, -DAY, -3000};
  for (size_t s = 0; s < sizeof steps / sizeof steps[0]; ++s) {
    for (int through_relay = 0; through_relay < 2; ++through_relay) {
      const int failed = check_failed;
      run_case(steps[s], through_relay);
      if (check_failed != failed) {
        fprintf(stderr, "  (A's clock set by %lld ms%s)\n", (long long)steps[s],
                through_relay ? ", through a Relay" : "");
      }
    }
  }
  return check_finish();
}
