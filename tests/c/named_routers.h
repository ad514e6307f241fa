/* Routers on one fake clock for the C Router tests: named Routers, the processing rounds that let
 * queued work cross in-process links, and discovery run until two Routers know each other by
 * name. */
#ifndef VRELMOX_TEST_NAMED_ROUTERS_H
#define VRELMOX_TEST_NAMED_ROUTERS_H

#include <stdint.h>
#include <string.h>

#include "check.h"
#include "vrelmox.h"

/* The clock of every Router these helpers make; tests move it by hand. */
static uint64_t now_ms = 1000;
static uint64_t fake_clock(void* user) {
  (void)user;
  return now_ms;
}

static inline RouterHandle named_router(const char* name) {
  RouterHandle h = vrel_router_new(0, fake_clock, NULL, NULL, 0);
  CHECK(h != NULL);
  CHECK_EQ_INT(vrel_router_set_sender_id(h, name, strlen(name)), 0);
  return h;
}

static inline uint32_t address_of(RouterHandle h) {
  uint32_t address = 0;
  CHECK_EQ_INT(vrel_router_current_address(h, &address), 0);
  return address;
}

/* Runs both Routers' processing (the clock moving on) until queued work has crossed the link. */
static inline void pump(RouterHandle a, RouterHandle b) {
  for (int round = 0; round < 4; ++round) {
    now_ms += 10;
    CHECK_EQ_INT(vrel_router_periodic(a, 0), 0);
    CHECK_EQ_INT(vrel_router_periodic(b, 0), 0);
  }
}

/* Runs discovery until each Router's books know the other by name. */
static inline void discover(RouterHandle a, const char* a_name, RouterHandle b,
                            const char* b_name) {
  uint32_t address = 0;
  for (int round = 0; round < 50; ++round) {
    if (vrel_router_resolve_hostname_address(a, b_name, strlen(b_name), &address) == 0 &&
        vrel_router_resolve_hostname_address(b, a_name, strlen(a_name), &address) == 0) {
      return;
    }
    now_ms += 100;
    CHECK_EQ_INT(vrel_router_periodic(a, 0), 0);
    CHECK_EQ_INT(vrel_router_periodic(b, 0), 0);
  }
  CHECK(!"the Routers did not learn each other's names");
}

#endif /* VRELMOX_TEST_NAMED_ROUTERS_H */
