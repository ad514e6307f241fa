/* Building and releasing C Routers (every constructor, handler records, clocks, end-to-end
 * settings, memory limits and their refusals, the leave and flush of vrel_router_free) and their
 * sides (every add form, ids, removal, switches and the refusals of bad arguments). */
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "check.h"
#include "router_links.h"
#include "vrelmox.h"

#define NAME(s) s, sizeof(s) - 1

enum {
  EP = 140,
  EP_FRESH = 377, /* registered by a Router's handler record */
  EP_FRESH_BOTH = 378,
  EP_NAME_CLASH = 379, /* its generated name is taken by EP_NAME_TAKEN_BY */
  EP_NAME_TAKEN_BY = 380,
  TY = 700,        /* Dynamic UInt8 on EP */
  TY_SEALED = 701, /* Dynamic UInt8 on EP, end-to-end protection required */
  TY_ANNOUNCE = 7,
  TY_TOPOLOGY = 9,
  TY_LEAVE = 15,
  TY_LINK_CAPABILITIES = 16,
  TY_ADDRESS = 17,
  EP_DISCOVERY = 201,
};

static const uint32_t kEp[] = {EP};

static void register_schema(void) {
  CHECK_EQ_INT(vrel_endpoint_register(EP, NAME("CAPI_SETUP_EP"), false), 0);
  CHECK_EQ_INT(vrel_dtype_register(TY, NAME("CAPI_SETUP_BYTES"), false, 0, 2, 0, 0, 10, kEp, 1), 0);
  CHECK_EQ_INT(
      vrel_dtype_register(TY_SEALED, NAME("CAPI_SETUP_SEALED"), false, 0, 2, 0, 0, 10, kEp, 1), 0);
  CHECK_EQ_INT(vrel_dtype_set_e2e_encryption_policy(TY_SEALED, 2), 0);
}

static uint64_t fixed_clock(void* user) {
  return *(const uint64_t*)user;
}

/* The timestamp a log without one gets is the Router's clock (no network time yet). */
static uint64_t logged_timestamp(RouterHandle router) {
  Tape tape;
  memset(&tape, 0, sizeof tape);
  const int32_t side = vrel_router_add_side_packed(router, NAME("clock"), tape_tx, &tape, false);
  const uint8_t byte = 1;
  CHECK_EQ_INT(vrel_router_log_bytes(router, TY, &byte, 1), 0);
  CHECK_EQ_INT(vrel_router_remove_side(router, side), 0);
  CHECK_EQ_INT(tape.frames, 1);
  return tape.timestamps[0];
}

static void test_constructors(void) {
  RouterHandle plain = vrel_router_new(0, NULL, NULL, NULL, 0);
  RouterHandle reserved = vrel_router_new(255, NULL, NULL, NULL, 0);
  RouterHandle no_records = vrel_router_new(0, NULL, NULL, NULL, 5); /* NULL array: no records */
  CHECK(plain != NULL && reserved != NULL && no_records != NULL);
  /* A monotonic clock from construction. */
  CHECK(logged_timestamp(plain) < 60000);
  vrel_router_free(plain);
  vrel_router_free(reserved);
  vrel_router_free(no_records);
  vrel_router_free(NULL);

  uint64_t now = 5000;
  RouterHandle clocked = vrel_router_new(0, fixed_clock, &now, NULL, 0);
  CHECK(logged_timestamp(clocked) == 5000);
  /* A leap to the end of the clock's range is held (it may be a bad reading) until the readings
   * after it ran on a second. */
  now = UINT64_MAX - 1000;
  CHECK(logged_timestamp(clocked) == 5000);
  now = UINT64_MAX;
  CHECK(logged_timestamp(clocked) == UINT64_MAX);
  vrel_router_free(clocked);

  for (uint8_t mode = 0; mode <= 4; ++mode) {
    RouterHandle h = vrel_router_new_ex(0, NULL, NULL, NULL, 0, mode, 9);
    CHECK((h != NULL) == (mode <= 3));
    vrel_router_free(h);
    h = vrel_router_new_with_memory(0, NULL, NULL, NULL, 0, mode, 9, NULL);
    CHECK((h != NULL) == (mode <= 3));
    vrel_router_free(h);
  }
  CHECK(vrel_router_new_ex(0, NULL, NULL, NULL, 0, 255, 0) == NULL);
}

static void test_memory_limits(void) {
  static const struct {
    MemoryConfig memory;
    int valid;
  } cases[] = {
      {{102400, 128, 128, 3.2}, 1},
      {{4096, 1, 4096, 1.0}, 1}, /* starting size equal to the budget, growth exactly 1.0 */
      {{4096, 1, 0, 2.0}, 0},    /* starting size 0 */
      {{4096, 1, 4097, 2.0}, 0}, /* starting size above the budget */
      {{4096, 0, 128, 2.0}, 0},  /* no recent ids */
      {{4096, 1, 128, 0.99}, 0}, /* growth below 1 */
      {{4096, 1, 128, 0.0}, 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    RouterHandle h = vrel_router_new_with_memory(0, NULL, NULL, NULL, 0, 2, 0, &cases[i].memory);
    CHECK((h != NULL) == cases[i].valid);
    vrel_router_free(h);
  }
  const double growth[] = {INFINITY, NAN};
  for (size_t i = 0; i < 2; ++i) {
    MemoryConfig memory = {4096, 1, 128, growth[i]};
    CHECK(vrel_router_new_with_memory(0, NULL, NULL, NULL, 0, 2, 0, &memory) == NULL);
  }
}

static void test_handler_records(void) {
  Inbox inbox;
  memset(&inbox, 0, sizeof inbox);
  /* The reserved endpoints are refused even without callbacks. */
  for (uint32_t ep = 200; ep <= 201; ++ep) {
    CEndpointHandler records[2] = {{EP, inbox_packet, NULL, &inbox}, {ep, NULL, NULL, NULL}};
    CHECK(vrel_router_new(0, NULL, NULL, records, 2) == NULL);
  }
  CEndpointHandler empty = {202, NULL, NULL, NULL};
  RouterHandle h = vrel_router_new(0, NULL, NULL, &empty, 1);
  CHECK(h != NULL);
  vrel_router_free(h);

  /* An endpoint not yet registered gets the generated name. */
  CHECK_EQ_INT(vrel_endpoint_exists(EP_FRESH), 0);
  CEndpointHandler fresh = {EP_FRESH, NULL, inbox_packed, &inbox};
  h = vrel_router_new(0, NULL, NULL, &fresh, 1);
  CHECK(h != NULL);
  CEndpointInfo info;
  CHECK_EQ_INT(vrel_endpoint_get_info(EP_FRESH, &info), 0);
  CHECK(info.exists && info.name_len == 12 && memcmp(info.name, "ENDPOINT_377", 12) == 0);
  CHECK(info.description_len == 0 && !info.link_local_only);

  /* One packed handler: a packet to the endpoint reaches it once, as packed bytes. */
  const uint32_t fresh_ep[] = {EP_FRESH};
  const uint8_t byte = 5;
  PacketView view = host_view(TY, fresh_ep, &byte, 1, 0);
  CHECK_EQ_INT(vrel_router_receive(h, &view), 0);
  CHECK_EQ_INT(inbox.packed, 1);
  CHECK_EQ_INT(inbox.packets, 0);
  vrel_router_free(h);

  /* Both callbacks: two handlers. */
  memset(&inbox, 0, sizeof inbox);
  CEndpointHandler both = {EP_FRESH_BOTH, inbox_packet, inbox_packed, &inbox};
  h = vrel_router_new(0, NULL, NULL, &both, 1);
  const uint32_t both_ep[] = {EP_FRESH_BOTH};
  view.endpoints = both_ep;
  CHECK_EQ_INT(vrel_router_receive(h, &view), 0);
  CHECK(inbox.packed == 1 && inbox.packets == 1 && inbox_has(&inbox, &byte, 1));
  vrel_router_free(h);

  /* An endpoint whose generated name another endpoint holds cannot be registered: no Router. */
  CHECK_EQ_INT(vrel_endpoint_register(EP_NAME_TAKEN_BY, NAME("ENDPOINT_379"), false), 0);
  CEndpointHandler clash = {EP_NAME_CLASH, inbox_packet, NULL, &inbox};
  CHECK(vrel_router_new(0, NULL, NULL, &clash, 1) == NULL);
  CHECK_EQ_INT(vrel_endpoint_exists(EP_NAME_CLASH), 0);
}

/* The end-to-end mode and key id decide whether a type that requires sealing can be sent. */
static void test_end_to_end_settings(void) {
  static const uint8_t key[32] = {1, 2, 3};
  vrel_crypto_clear_software_keys();
  CHECK_EQ_INT(vrel_crypto_register_software_key(4, key, sizeof key), 0);
  static const struct {
    uint8_t mode;
    int sends;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}};
  static const uint8_t secret[8] = {'P', 'L', 'A', 'I', 'N', 'T', 'X', 'T'};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    RouterHandle h = vrel_router_new_ex(0, NULL, NULL, NULL, 0, cases[i].mode, 4);
    Tape tape;
    memset(&tape, 0, sizeof tape);
    CHECK_EQ_INT(vrel_router_add_side_packed(h, NAME("radio"), tape_tx, &tape, false), 0);
    CHECK_EQ_INT(vrel_router_log_bytes(h, TY_SEALED, secret, 8), cases[i].sends ? 0 : -10);
    CHECK_EQ_INT(tape.frames, cases[i].sends);
    if (cases[i].sends) {
      /* Sealed: the plaintext is nowhere in the frame. */
      int found = 0;
      for (size_t at = 0; at + 8 <= tape.last_len; ++at) {
        if (memcmp(tape.last + at, secret, 8) == 0) found = 1;
      }
      CHECK(tape.last_len > 8 && !found);
    }
    vrel_router_free(h);
  }
  /* Without any key, a type that requires sealing is refused whatever the mode. */
  vrel_crypto_clear_software_keys();
  RouterHandle h = vrel_router_new(0, NULL, NULL, NULL, 0);
  CHECK_EQ_INT(vrel_router_log_bytes(h, TY_SEALED, secret, 8), -10);
  vrel_router_free(h);
}

/* vrel_router_free: the leave goes out first, then what waits in the transmit queue: here the
 * logged packets. The announcement the first log call's discovery poll queued is dropped, and no
 * poll runs after the leave: nothing has the neighbours list the node again. */
static void test_free_announces_and_flushes(void) {
  RouterHandle h = vrel_router_new(0, NULL, NULL, NULL, 0);
  Tape tape;
  memset(&tape, 0, sizeof tape);
  CHECK_EQ_INT(vrel_router_add_side_packed(h, NAME("radio"), tape_tx, &tape, false), 0);
  const uint8_t bytes[3] = {1, 2, 3};
  CHECK_EQ_INT(vrel_router_log_bytes_ex(h, TY, bytes, 3, NULL, true), 0);
  CHECK_EQ_INT(vrel_router_log_bytes_ex(h, TY, bytes, 2, NULL, true), 0);
  CHECK_EQ_INT(tape.frames, 0);
  vrel_router_free(h);
  CHECK_EQ_INT(tape.frames, 3);
  CHECK_EQ_INT(tape.types[0], TY_LEAVE);
  CHECK_EQ_INT(tape.payload_lens[0], 0);
  CHECK_EQ_INT(tape.first_endpoint[0], EP_DISCOVERY);
  CHECK(tape.types[1] == TY && tape.payload_lens[1] == 3);
  CHECK(tape.types[2] == TY && tape.payload_lens[2] == 2);

  /* A side that refuses everything stops neither the release nor the other sides: each gets
   * the leave and the queued packets, and nothing announces the node after its leave. */
  h = vrel_router_new(0, NULL, NULL, NULL, 0);
  Tape sides[3];
  memset(sides, 0, sizeof sides);
  sides[0].answer = -1;
  for (int i = 0; i < 3; ++i) {
    CHECK_EQ_INT(vrel_router_add_side_packed(h, NAME("side"), tape_tx, &sides[i], false), i);
  }
  CHECK_EQ_INT(vrel_router_log_bytes_ex(h, TY, bytes, 3, NULL, true), 0);
  vrel_router_free(h);
  CHECK(sides[0].frames > 0);
  for (int i = 1; i < 3; ++i) {
    CHECK_EQ_INT(sides[i].types[0], TY_LEAVE);
    for (int f = 1; f < sides[i].frames && f < TAPE_MAX; ++f) CHECK_EQ_INT(sides[i].types[f], TY);
  }
}

static int priority_tx(const uint8_t* bytes, size_t len, uint8_t priority, void* user) {
  (void)bytes;
  (void)len;
  *(int*)user = priority;
  return 0;
}

static int packet_tx(const PacketView* view, void* user) {
  *(uint32_t*)user = view->ty;
  return 0;
}

static void test_add_forms(void) {
  RouterHandle h = vrel_router_new(0, NULL, NULL, NULL, 0);
  Tape tape;
  memset(&tape, 0, sizeof tape);
  int priority = -1;
  uint32_t packet_type = 0;
  CHECK_EQ_INT(vrel_router_add_side_packed(h, NAME("a"), tape_tx, &tape, false), 0);
  CHECK_EQ_INT(vrel_router_add_side_packed_small_packets(h, NAME("b"), tape_tx, &tape, true, 64),
               1);
  for (uint32_t profile = 0; profile <= 3; ++profile) {
    CHECK_EQ_INT(
        vrel_router_add_side_packed_profile(h, NAME("c"), tape_tx, &tape, false, profile, 0, 33, 0),
        2 + (int32_t)profile);
  }
  CHECK_EQ_INT(vrel_router_add_side_packed_profile_with_priority(h, NAME("d"), priority_tx,
                                                                 &priority, false, 3, 0, 0, 64),
               6);
  CHECK_EQ_INT(vrel_router_add_side_packet(h, NAME("e"), packet_tx, &packet_type, false), 7);
  /* A name that is not UTF-8 is no failure. */
  CHECK_EQ_INT(vrel_router_add_side_packed(h, "\xff", 1, tape_tx, &tape, false), 8);
  CHECK_EQ_INT(vrel_router_add_side_packed(h, NULL, 5, tape_tx, &tape, false), 9);

  /* Refusals add nothing: the next add still takes id 10. */
  CHECK_EQ_INT(
      vrel_router_add_side_packed_profile(h, NAME("x"), tape_tx, &tape, false, 4, 0, 0, 64), -10);
  CHECK_EQ_INT(vrel_router_add_side_packed_profile_with_priority(h, NAME("x"), priority_tx,
                                                                 &priority, false, 4, 0, 0, 64),
               -10);
  CHECK_EQ_INT(vrel_router_add_side_packed(h, NAME("x"), NULL, NULL, false), -10);
  CHECK_EQ_INT(vrel_router_add_side_packed_small_packets(h, NAME("x"), NULL, NULL, false, 64), -10);
  CHECK_EQ_INT(vrel_router_add_side_packed_profile(h, NAME("x"), NULL, NULL, false, 0, 0, 0, 64),
               -10);
  CHECK_EQ_INT(vrel_router_add_side_packed_profile_with_priority(h, NAME("x"), NULL, NULL, false, 0,
                                                                 0, 0, 64),
               -10);
  CHECK_EQ_INT(vrel_router_add_side_packet(h, NAME("x"), NULL, NULL, false), -10);
  CHECK_EQ_INT(vrel_router_add_side_packed(NULL, NAME("x"), tape_tx, &tape, false), -10);
  CHECK_EQ_INT(
      vrel_router_add_side_packed_small_packets(NULL, NAME("x"), tape_tx, &tape, false, 64), -10);
  CHECK_EQ_INT(
      vrel_router_add_side_packed_profile(NULL, NAME("x"), tape_tx, &tape, false, 0, 0, 0, 64),
      -10);
  CHECK_EQ_INT(vrel_router_add_side_packed_profile_with_priority(NULL, NAME("x"), priority_tx,
                                                                 &priority, false, 0, 0, 0, 64),
               -10);
  CHECK_EQ_INT(vrel_router_add_side_packet(NULL, NAME("x"), packet_tx, &packet_type, false), -10);
  CHECK_EQ_INT(vrel_router_add_side_packed(h, NAME("next"), tape_tx, &tape, false), 10);

  /* Each callback kind is called with its own form: packed frames (every packed side), the
   * priority of the item, the packet view. Packets of the discovery family go to every side. */
  const uint8_t byte = 1;
  CHECK_EQ_INT(vrel_router_log_bytes(h, TY_LINK_CAPABILITIES, &byte, 1), 0);
  CHECK_EQ_INT(tape.frames, 9);
  CHECK_EQ_INT(priority, 255); /* the discovery family's fixed priority */
  CHECK_EQ_INT(packet_type, TY_LINK_CAPABILITIES);
  /* With no topology known, a user packet leaves only where exactly one side may carry it: here
   * side 6, with its type's schema priority. */
  for (int32_t side = 0; side <= 10; ++side) {
    if (side != 6) CHECK_EQ_INT(vrel_router_set_route(h, -1, side, false), 0);
  }
  CHECK_EQ_INT(vrel_router_log_bytes(h, TY, &byte, 1), 0);
  CHECK_EQ_INT(priority, 10); /* the type's schema priority */
  CHECK_EQ_INT(tape.frames, 9);
  vrel_router_free(h);
}

static void test_remove_and_switches(void) {
  RouterHandle h = vrel_router_new(0, NULL, NULL, NULL, 0);
  Tape tapes[3];
  memset(tapes, 0, sizeof tapes);
  for (int i = 0; i < 3; ++i) {
    CHECK_EQ_INT(vrel_router_add_side_packed(h, NAME("s"), tape_tx, &tapes[i], false), i);
  }
  CHECK_EQ_INT(vrel_router_remove_side(h, 0), 0);
  CHECK_EQ_INT(vrel_router_remove_side(h, 0), -10); /* already removed */
  CHECK_EQ_INT(vrel_router_remove_side(h, 5), -10); /* never added */
  CHECK_EQ_INT(vrel_router_remove_side(h, -1), -10);
  CHECK_EQ_INT(vrel_router_remove_side(NULL, 1), -10);
  CHECK_EQ_INT(vrel_router_add_side_packed(h, NAME("again"), tape_tx, &tapes[0], false), 0);
  /* The node's own announcements are kept off the sides: they carry only what the test sends. */
  for (int32_t side = 0; side < 3; ++side) {
    CHECK_EQ_INT(vrel_router_set_typed_route(h, -1, TY_ANNOUNCE, side, false), 0);
  }

  static const struct {
    int32_t side;
    int32_t status;
  } switches[] = {{1, 0}, {-1, -10}, {3, -10}, {INT32_MIN, -10}};
  for (size_t i = 0; i < sizeof switches / sizeof switches[0]; ++i) {
    CHECK_EQ_INT(vrel_router_set_side_ingress_enabled(h, switches[i].side, true),
                 switches[i].status);
    CHECK_EQ_INT(vrel_router_set_side_egress_enabled(h, switches[i].side, true),
                 switches[i].status);
  }
  CHECK_EQ_INT(vrel_router_set_side_ingress_enabled(NULL, 0, true), -10);
  CHECK_EQ_INT(vrel_router_set_side_egress_enabled(NULL, 0, true), -10);

  /* A leave received on side 0 and processed from the queue is forwarded as one queued item per
   * other side; switching side 1's egress off drops its item, side 2's stays. */
  static const uint32_t kEpDiscovery[] = {EP_DISCOVERY};
  const uint8_t byte = 9;
  const PacketView view = host_view(TY_LEAVE, kEpDiscovery, &byte, 1, 0);
  uint8_t packed[64];
  const int32_t len = vrel_pkt_pack(&view, packed, sizeof packed);
  CHECK_EQ_INT(vrel_router_rx_packed_packet_to_queue_from_side(h, 0, packed, (size_t)len), 0);
  CHECK_EQ_INT(vrel_router_process_rx_queue(h), 0);
  CHECK(tapes[1].frames == 0 && tapes[2].frames == 0);
  CHECK_EQ_INT(vrel_router_set_side_egress_enabled(h, 1, false), 0);
  CHECK_EQ_INT(vrel_router_set_side_egress_enabled(h, 1, true), 0);
  CHECK_EQ_INT(vrel_router_process_tx_queue(h), 0);
  CHECK_EQ_INT(tapes[1].frames, 0);
  CHECK_EQ_INT(tapes[2].frames, 1);
  CHECK_EQ_INT(tapes[0].frames, 0); /* never back where it came from */

  /* With egress off a side gets nothing (with side 0's route off too, side 1 alone may carry
   * the packet); ingress off refuses what it hands in. */
  CHECK_EQ_INT(vrel_router_set_side_egress_enabled(h, 2, false), 0);
  CHECK_EQ_INT(vrel_router_set_route(h, -1, 0, false), 0);
  CHECK_EQ_INT(vrel_router_log_bytes(h, TY, &byte, 1), 0);
  CHECK_EQ_INT(tapes[2].frames, 1);
  CHECK_EQ_INT(tapes[1].frames, 1);
  CHECK_EQ_INT(vrel_router_set_side_ingress_enabled(h, 1, false), 0);
  CHECK_EQ_INT(vrel_router_receive_packed_from_side(h, 1, packed, (size_t)len), -9);
  vrel_router_free(h);
}

int main(void) {
  register_schema();
  test_constructors();
  test_memory_limits();
  test_handler_records();
  test_end_to_end_settings();
  test_free_announces_and_flushes();
  test_add_forms();
  test_remove_and_switches();
  return check_finish();
}
