/* Discovery and address calls of a C Router: the poll and the host's own announcement, the
 * leave, and the address configuration, on Routers joined by links that deliver at once. */
#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "check.h"
#include "named_routers.h"
#include "router_links.h"
#include "vrelmox.h"

#define NAME(s) s, sizeof(s) - 1

enum { TY_TOPOLOGY = 9, TY_LEAVE = 15, TY_ADDRESS = 17 };

static void test_poll_and_announce(void) {
  RouterHandle h = vrel_router_new(0, fake_clock, NULL, NULL, 0);
  bool announced = true;
  /* No side: nothing to announce on, and the host's announcement sends nothing. */
  CHECK_EQ_INT(vrel_router_poll_discovery(h, &announced), 0);
  CHECK(!announced);
  CHECK_EQ_INT(vrel_router_announce_discovery(h), 0);

  Tape tape;
  memset(&tape, 0, sizeof tape);
  CHECK_EQ_INT(vrel_router_add_side_packed(h, NAME("radio"), tape_tx, &tape, false), 0);
  CHECK_EQ_INT(vrel_router_poll_discovery(h, &announced), 0);
  CHECK(announced);
  CHECK_EQ_INT(vrel_router_poll_discovery(h, NULL), 0); /* not due again: no out pointer needed */
  CHECK_EQ_INT(tape.frames, 0);                         /* queued, not sent */
  CHECK_EQ_INT(vrel_router_process_tx_queue(h), 0);
  CHECK_EQ_INT(tape.frames, 2);
  CHECK_EQ_INT(tape.types[0], TY_ADDRESS);
  CHECK_EQ_INT(tape.types[1], TY_TOPOLOGY);

  /* The host's announcement puts the schema first. */
  CHECK_EQ_INT(vrel_router_announce_discovery(h), 0);
  CHECK_EQ_INT(vrel_router_process_tx_queue(h), 0);
  CHECK_EQ_INT(tape.frames, 5);
  CHECK_EQ_INT(tape.types[2], 10);

  /* The leave goes out at once. */
  CHECK_EQ_INT(vrel_router_announce_leave(h), 0);
  CHECK_EQ_INT(tape.frames, 6);
  CHECK_EQ_INT(tape.types[5], TY_LEAVE);
  CHECK_EQ_INT(tape.payload_lens[5], 0);

  CHECK_EQ_INT(vrel_router_poll_discovery(NULL, &announced), -10);
  CHECK_EQ_INT(vrel_router_announce_discovery(NULL), -10);
  CHECK_EQ_INT(vrel_router_announce_leave(NULL), -10);
  vrel_router_free(h);
}

static void test_configure_address(void) {
  RouterHandle h = vrel_router_new(0, fake_clock, NULL, NULL, 0);
  CHECK_EQ_INT(vrel_router_set_sender_id(h, NAME("@addr:42")), 0);
  uint32_t address = 0;
  CHECK_EQ_INT(vrel_router_current_address(h, &address), 0);
  CHECK_EQ_INT(address, 42);
  CHECK_EQ_INT(vrel_router_configure_address(h, 1, 77), 0);
  CHECK_EQ_INT(vrel_router_current_address(h, &address), 0);
  CHECK_EQ_INT(address, 77);
  CHECK_EQ_INT(vrel_router_configure_address(h, 2, 0), 0); /* 0 is taken as 1 */
  CHECK_EQ_INT(vrel_router_current_address(h, &address), 0);
  CHECK_EQ_INT(address, 1);
  CHECK_EQ_INT(vrel_router_configure_address(h, 0, 5), 0); /* from the sender id again */
  CHECK_EQ_INT(vrel_router_current_address(h, &address), 0);
  CHECK_EQ_INT(address, 42);
  CHECK_EQ_INT(vrel_router_configure_address(h, 3, 5), -10);
  CHECK_EQ_INT(vrel_router_current_address(h, &address), 0);
  CHECK_EQ_INT(address, 42);
  CHECK_EQ_INT(vrel_router_configure_address(NULL, 0, 5), -10);
  vrel_router_free(h);
}

/* Two Routers of one name on one link settle: the younger takes a name of its own. Both are named
 * by the host, so they share an owner hash: for 10 s after it took the name the younger takes the
 * older's records for its own previous life (a restarted board hears its earlier life's), then
 * yields. */
static void test_names_settle(void) {
  RouterHandle a = vrel_router_new(0, fake_clock, NULL, NULL, 0);
  RouterHandle b = vrel_router_new(0, fake_clock, NULL, NULL, 0);
  CHECK_EQ_INT(vrel_router_set_sender_id(a, NAME("twin")), 0);
  CHECK_EQ_INT(vrel_router_set_sender_id(b, NAME("twin")), 0);
  Link ab, ba;
  join(a, b, &ab, &ba, LINK_PACKED);
  for (int round = 0; round < 150; ++round) {
    now_ms += 100;
    CHECK_EQ_INT(vrel_router_periodic(a, 0), 0);
    CHECK_EQ_INT(vrel_router_periodic(b, 0), 0);
  }
  uint32_t address_a = 0, address_b = 0;
  CHECK_EQ_INT(vrel_router_current_address(a, &address_a), 0);
  CHECK_EQ_INT(vrel_router_current_address(b, &address_b), 0);
  /* The renamed node's address follows its new name (address mode 0). */
  CHECK(address_a != address_b);
  ab.peer = NULL;
  ba.peer = NULL;
  vrel_router_free(a);
  vrel_router_free(b);
}

int main(void) {
  test_poll_and_announce();
  test_configure_address();
  test_names_settle();
  return check_finish();
}
