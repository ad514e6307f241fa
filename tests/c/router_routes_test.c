/* The route functions of a C Router, observed through the frames its two sides are handed:
 * route overrides, typed routes, weights, priorities and selection modes, their argument checks,
 * and link probe samples from the host holding time sync packets back on a slow side.
 *
 * These Routers know no topology (nothing is discovered here): a user packet leaves only when
 * exactly one side may carry it, while packets of the discovery family go to every side the
 * routes allow, narrowed by the selection mode. The modes are shown with the latter. */
#include <stdint.h>
#include <string.h>

#include "check.h"
#include "router_links.h"
#include "vrelmox.h"

#define NAME(s) s, sizeof(s) - 1

enum {
  EP = 131,
  TY = 620,
  TY_UNREGISTERED = 4090,
  TY_TIMESYNC_ANNOUNCE = 4,
  TY_DISCOVERY = 16,      /* VRELMOX_DISCOVERY_LINK_CAPABILITIES */
  TY_DISCOVERY_OTHER = 15 /* VRELMOX_DISCOVERY_LEAVE */
};

static const uint32_t kEp[] = {EP};

static uint64_t fixed_clock(void* user) {
  return *(const uint64_t*)user;
}

/* A Router with two sides whose transmissions land on tapes. */
typedef struct Hub {
  RouterHandle h;
  uint64_t now;
  Tape tapes[2];
} Hub;

static void hub_open(Hub* hub) {
  memset(hub, 0, sizeof *hub);
  hub->now = 10000;
  hub->h = vrel_router_new(0, fixed_clock, &hub->now, NULL, 0);
  CHECK_EQ_INT(vrel_router_add_side_packed(hub->h, NAME("s0"), tape_tx, &hub->tapes[0], false), 0);
  CHECK_EQ_INT(vrel_router_add_side_packed(hub->h, NAME("s1"), tape_tx, &hub->tapes[1], false), 1);
}

/* Moves the hub's clock on by `ms` as a host that reads it at least once a second does (here
 * through the statistics export): the Router takes the whole while as time that passed. One
 * jump of more than 2 s that no elapsed system time matches would be held as a step of the
 * clock until later readings ran on from it. */
static void pass_time(Hub* hub, uint64_t ms) {
  while (ms > 0) {
    const uint64_t step = ms < 1000 ? ms : 1000;
    hub->now += step;
    ms -= step;
    CHECK(vrel_router_export_runtime_stats_len(hub->h) > 0);
  }
}

static void hub_close(Hub* hub) {
  vrel_router_free(hub->h);
}

/* Logs `count` packets of ty; returns the frames each side got, as 10 x side0 + side1. */
static int send(Hub* hub, uint32_t ty, int count) {
  const int before0 = hub->tapes[0].frames, before1 = hub->tapes[1].frames;
  for (int i = 0; i < count; ++i) {
    const uint8_t byte = (uint8_t)i;
    CHECK_EQ_INT(vrel_router_log_bytes(hub->h, ty, &byte, 1), 0);
  }
  return 10 * (hub->tapes[0].frames - before0) + (hub->tapes[1].frames - before1);
}

static void test_modes_weights_and_priorities(void) {
  Hub hub;
  hub_open(&hub);
  enum { D = TY_DISCOVERY };
  CHECK_EQ_INT(send(&hub, D, 3), 33); /* no mode: every side */
  CHECK_EQ_INT(vrel_router_set_source_route_mode(hub.h, -1, 1), 0);
  CHECK_EQ_INT(send(&hub, D, 4), 22); /* weighted, no weights: in turn */
  CHECK_EQ_INT(vrel_router_set_route_weight(hub.h, -1, 0, 2), 0);
  CHECK_EQ_INT(send(&hub, D, 6), 42); /* weights 2 and 1 */
  CHECK_EQ_INT(vrel_router_set_route_weight(hub.h, -1, 0, 0), 0);
  CHECK_EQ_INT(send(&hub, D, 3), 3); /* weight 0: never side 0 */
  CHECK_EQ_INT(vrel_router_clear_route_weight(hub.h, -1, 0), 0);
  CHECK_EQ_INT(send(&hub, D, 2), 11);
  CHECK_EQ_INT(vrel_router_set_source_route_mode(hub.h, -1, 2), 0);
  CHECK_EQ_INT(send(&hub, D, 2), 20); /* failover: the lower side id */
  CHECK_EQ_INT(vrel_router_set_route_priority(hub.h, -1, 0, 1), 0);
  CHECK_EQ_INT(send(&hub, D, 2), 2); /* priority 1 loses to 0 */
  CHECK_EQ_INT(vrel_router_clear_route_priority(hub.h, -1, 0), 0);
  CHECK_EQ_INT(send(&hub, D, 1), 10);
  CHECK_EQ_INT(vrel_router_set_source_route_mode(hub.h, -1, 0), 0);
  CHECK_EQ_INT(send(&hub, D, 2), 22); /* fanout */
  CHECK_EQ_INT(vrel_router_set_source_route_mode(hub.h, -1, 2), 0);
  CHECK_EQ_INT(vrel_router_clear_source_route_mode(hub.h, -1), 0);
  CHECK_EQ_INT(send(&hub, D, 1), 11);
  /* Routes of a source side govern only packets that arrived on it. */
  CHECK_EQ_INT(vrel_router_set_source_route_mode(hub.h, 1, 2), 0);
  CHECK_EQ_INT(send(&hub, D, 1), 11);
  hub_close(&hub);
}

static void test_overrides_and_typed_routes(void) {
  Hub hub;
  hub_open(&hub);
  enum { D = TY_DISCOVERY };
  {
    /* a user packet: two sides may carry it, so neither does, and the send is refused */
    const uint8_t byte = 0;
    CHECK_EQ_INT(vrel_router_log_bytes(hub.h, TY, &byte, 1) < 0, 1);
    CHECK_EQ_INT(hub.tapes[0].frames + hub.tapes[1].frames, 0);
  }
  CHECK_EQ_INT(vrel_router_set_route(hub.h, -1, 0, false), 0);
  CHECK_EQ_INT(send(&hub, TY, 2), 2); /* the flow to side 0 stops: side 1 alone carries it */
  CHECK_EQ_INT(send(&hub, D, 2), 2);
  CHECK_EQ_INT(vrel_router_clear_route(hub.h, -1, 0), 0);
  CHECK_EQ_INT(send(&hub, D, 1), 11);
  CHECK_EQ_INT(vrel_router_set_typed_route(hub.h, -1, D, 1, true), 0);
  CHECK_EQ_INT(send(&hub, D, 1), 1);                   /* D may only go to side 1 */
  CHECK_EQ_INT(send(&hub, TY_DISCOVERY_OTHER, 1), 11); /* other types are not affected */
  CHECK_EQ_INT(vrel_router_set_typed_route(hub.h, -1, D, 1, false), 0);
  CHECK_EQ_INT(send(&hub, D, 1), 0); /* an allow-list with no true entry */
  CHECK_EQ_INT(vrel_router_clear_typed_route(hub.h, -1, D, 1), 0);
  CHECK_EQ_INT(send(&hub, D, 1), 11);
  CHECK(hub.tapes[1].types[hub.tapes[1].frames - 1] == D);
  hub_close(&hub);
}

static void test_argument_checks(void) {
  Hub hub;
  hub_open(&hub);
  RouterHandle h = hub.h;
  /* The handle, out-of-range ids and modes: -10 before the core is called. */
  CHECK_EQ_INT(vrel_router_set_route(NULL, -1, 0, true), -10);
  CHECK_EQ_INT(vrel_router_clear_source_route_mode(NULL, -1), -10);
  CHECK_EQ_INT(vrel_router_note_side_link_probe_sample(NULL, 0, 1, 1), -10);
  CHECK_EQ_INT(vrel_router_set_route(h, -2, 0, true), -10);
  CHECK_EQ_INT(vrel_router_clear_route(h, 0, -1), -10);
  CHECK_EQ_INT(vrel_router_set_route_weight(h, -5, 0, 1), -10);
  CHECK_EQ_INT(vrel_router_set_route_priority(h, -1, -3, 1), -10);
  CHECK_EQ_INT(vrel_router_set_source_route_mode(h, -1, 3), -10);
  CHECK_EQ_INT(vrel_router_set_source_route_mode(h, 0, 0xFFFFFFFFu), -10);
  CHECK_EQ_INT(vrel_router_clear_source_route_mode(h, -2), -10);
  /* An unregistered type of a typed-route call: -3, even where both sides exist. */
  CHECK_EQ_INT(vrel_router_set_typed_route(h, -1, TY_UNREGISTERED, 0, true), -3);
  CHECK_EQ_INT(vrel_router_clear_typed_route(h, 0, TY_UNREGISTERED, 1), -3);
  CHECK_EQ_INT(vrel_router_set_typed_route(h, -2, TY_UNREGISTERED, 0, true), -10);
  /* Side ids that name no side: -10 from the core. */
  CHECK_EQ_INT(vrel_router_set_route(h, -1, 2, true), -10);
  CHECK_EQ_INT(vrel_router_set_route(h, 5, 0, true), -10);
  CHECK_EQ_INT(vrel_router_set_typed_route(h, 3, TY, 0, true), -10);
  CHECK_EQ_INT(vrel_router_clear_route_weight(h, -1, 7), -10);
  CHECK_EQ_INT(vrel_router_clear_route_priority(h, 9, 0), -10);
  CHECK_EQ_INT(vrel_router_set_source_route_mode(h, 4, 1), -10);
  CHECK_EQ_INT(vrel_router_remove_side(h, 1), 0);
  CHECK_EQ_INT(vrel_router_set_route(h, -1, 1, true), -10);
  CHECK_EQ_INT(vrel_router_note_side_link_probe_sample(h, 1, 10, 10), -10);
  CHECK_EQ_INT(vrel_router_note_side_link_probe_sample(h, -1, 10, 10), -10);
  /* Accepted: source equal to destination, clears of what was never set, built-in types,
   * extreme weights and priorities, the own-packet source without any side. */
  CHECK_EQ_INT(vrel_router_set_route(h, 0, 0, true), 0);
  CHECK_EQ_INT(vrel_router_clear_route(h, -1, 0), 0);
  CHECK_EQ_INT(vrel_router_clear_typed_route(h, -1, 0, 0), 0);
  CHECK_EQ_INT(vrel_router_set_route_weight(h, -1, 0, 0xFFFFFFFFu), 0);
  CHECK_EQ_INT(vrel_router_set_route_priority(h, 0, 0, 0xFFFFFFFFu), 0);
  CHECK_EQ_INT(vrel_router_clear_source_route_mode(h, 0), 0);
  CHECK_EQ_INT(vrel_router_remove_side(h, 0), 0);
  CHECK_EQ_INT(vrel_router_set_source_route_mode(h, -1, 2), 0);
  CHECK_EQ_INT(vrel_router_clear_source_route_mode(h, -1), 0);
  hub_close(&hub);
}

/* Sends one time sync announce along the routes; returns the frames each side got, as
 * 10 x side0 + side1. */
static int send_timesync(Hub* hub) {
  static const uint32_t kTimeSyncEp[] = {200};
  const uint64_t payload[2] = {0, 0};
  const int before0 = hub->tapes[0].frames, before1 = hub->tapes[1].frames;
  const PacketView view = host_view(TY_TIMESYNC_ANNOUNCE, kTimeSyncEp, payload, sizeof payload, 1);
  CHECK_EQ_INT(vrel_router_transmit_message(hub->h, &view), 0);
  return 10 * (hub->tapes[0].frames - before0) + (hub->tapes[1].frames - before1);
}

static void test_probe_samples_hold_time_sync_back(void) {
  Hub hub;
  hub_open(&hub);
  /* One side at a time may carry the hub's own packets: side 0 first. */
  CHECK_EQ_INT(vrel_router_set_route(hub.h, -1, 1, false), 0);
  /* 100 bytes in 1000 ms on side 0: a slow link. */
  CHECK_EQ_INT(vrel_router_note_side_link_probe_sample(hub.h, 0, 100, 1000), 0);
  CHECK_EQ_INT(send_timesync(&hub), 10);
  pass_time(&hub, 29999);
  CHECK_EQ_INT(send_timesync(&hub), 0);
  CHECK_EQ_INT(send(&hub, TY, 1), 10); /* other types pass */
  hub.now += 1;
  CHECK_EQ_INT(send_timesync(&hub), 10);
  /* A fast transfer does not clear a slow one seen within the last 120 s. */
  CHECK_EQ_INT(vrel_router_note_side_link_probe_sample(hub.h, 0, 1000000, 1), 0);
  CHECK_EQ_INT(send_timesync(&hub), 0);
  pass_time(&hub, 120001);
  CHECK_EQ_INT(send_timesync(&hub), 10);
  CHECK_EQ_INT(send_timesync(&hub), 10); /* no slow transfer for 120 s: no longer held back */
  /* Side 1 never turned slow: a duration longer than the clock's reading counts from 0, and
   * 1 byte over that long is no slow transfer. */
  CHECK_EQ_INT(vrel_router_set_route(hub.h, -1, 1, true), 0);
  CHECK_EQ_INT(vrel_router_set_route(hub.h, -1, 0, false), 0);
  CHECK_EQ_INT(vrel_router_note_side_link_probe_sample(hub.h, 1, 1, UINT64_MAX), 0);
  CHECK_EQ_INT(send_timesync(&hub), 1);
  CHECK_EQ_INT(send_timesync(&hub), 1);
  hub_close(&hub);
}

int main(void) {
  CHECK_EQ_INT(vrel_endpoint_register(EP, NAME("CAPI_ROUTES_EP"), false), 0);
  CHECK_EQ_INT(vrel_dtype_register(TY, NAME("CAPI_ROUTES_BYTES"), false, 0, 2, 0, 0, 10, kEp, 1),
               0);
  test_modes_weights_and_priorities();
  test_overrides_and_typed_routes();
  test_argument_checks();
  test_probe_samples_hold_time_sync_back();
  return check_finish();
}
