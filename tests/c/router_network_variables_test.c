/* Network variables of a C Router: a value set on one Router and read on another (a request and
 * its answer), update callbacks once per change, the staleness bound, seeding and forgetting,
 * permissions, the packed-value buffers and the argument checks. */
#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "check.h"
#include "named_routers.h"
#include "router_links.h"
#include "vrelmox.h"

#define NAME(s) s, sizeof(s) - 1

enum { EP = 112, TY_VALUE = 520 /* Static UInt32 x 1 */, TY_REQUEST = 13, TY_P2P = 18 };

static const uint32_t kEndpoint = EP;

/* A packed value of the variable from `sender`. */
typedef struct Value {
  uint8_t bytes[128];
  size_t len;
} Value;

static Value value_of(uint32_t number, uint64_t timestamp_ms, const char* sender) {
  const uint8_t payload[4] = {(uint8_t)number, (uint8_t)(number >> 8), (uint8_t)(number >> 16),
                              (uint8_t)(number >> 24)};
  PacketView view;
  memset(&view, 0, sizeof view);
  view.ty = TY_VALUE;
  view.sender = sender;
  view.sender_len = strlen(sender);
  view.endpoints = &kEndpoint;
  view.num_endpoints = 1;
  view.timestamp_ms = timestamp_ms;
  view.payload = payload;
  view.payload_len = view.data_size = sizeof payload;
  Value value;
  memset(&value, 0, sizeof value);
  const int32_t len = vrel_pkt_pack(&view, value.bytes, sizeof value.bytes);
  CHECK(len > 0 && (size_t)len <= sizeof value.bytes);
  value.len = len > 0 ? (size_t)len : 0;
  return value;
}

/* The number a packed value carries, or 0xFFFFFFFF when the bytes are no packet of the type. */
static uint32_t number_in(const uint8_t* bytes, size_t len) {
  OwnedPacket* packet = vrel_pkt_unpack_owned(bytes, len);
  if (packet == NULL) return 0xFFFFFFFFu;
  PacketView view;
  uint32_t number = 0xFFFFFFFFu;
  if (vrel_owned_pkt_view(packet, &view) == 0 && view.ty == TY_VALUE && view.payload_len == 4) {
    number = (uint32_t)view.payload[0] | (uint32_t)view.payload[1] << 8 |
             (uint32_t)view.payload[2] << 16 | (uint32_t)view.payload[3] << 24;
  }
  vrel_owned_pkt_free(packet);
  return number;
}

/* The number of the value `h` has cached (0xFFFFFFFF for none). */
static uint32_t cached_number(RouterHandle h) {
  uint8_t buf[128];
  const int32_t len = vrel_router_cached_managed_variable_packed(h, TY_VALUE, buf, sizeof buf);
  return len > 0 ? number_in(buf, (size_t)len) : 0xFFFFFFFFu;
}

/* Registers an update callback that keeps the new values in `updates`. */
static void watch(RouterHandle h, Inbox* updates) {
  memset(updates, 0, sizeof *updates);
  CHECK_EQ_INT(vrel_router_on_network_variable_update(h, TY_VALUE, inbox_packet, updates), 0);
}

static int same_sender(const Inbox* inbox, const char* name) {
  return inbox->sender_len == strlen(name) && memcmp(inbox->sender, name, inbox->sender_len) == 0;
}

/* ---- two Routers on a link that counts what crosses it ---- */

typedef struct Watched {
  Link link;
  int requests; /* managed-variable requests carried */
  int values;   /* packets of the variable's type carried */
} Watched;

static int watched_tx(const uint8_t* bytes, size_t len, void* user) {
  Watched* watched = (Watched*)user;
  OwnedPacket* packet = vrel_pkt_unpack_owned(bytes, len);
  if (packet != NULL) {
    PacketView view;
    if (vrel_owned_pkt_view(packet, &view) == 0) {
      watched->requests += view.ty == TY_REQUEST;
      watched->values += view.ty == TY_VALUE;
    }
    vrel_owned_pkt_free(packet);
  }
  return link_packed_tx(bytes, len, &watched->link);
}

static void join_watched(RouterHandle a, RouterHandle b, Watched* ab, Watched* ba) {
  memset(ab, 0, sizeof *ab);
  memset(ba, 0, sizeof *ba);
  const int32_t a_side = vrel_router_add_side_packed(a, NAME("to_b"), watched_tx, ab, false);
  const int32_t b_side = vrel_router_add_side_packed(b, NAME("to_a"), watched_tx, ba, false);
  ab->link.peer = b;
  ab->link.peer_side = (uint32_t)b_side;
  ba->link.peer = a;
  ba->link.peer_side = (uint32_t)a_side;
}

/* Whether two packed packets carry the same value: type, sender, endpoints, timestamp and payload
 * (an answer to a request renews the packet id). */
static int same_value(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
  OwnedPacket* first = vrel_pkt_unpack_owned(a, a_len);
  OwnedPacket* second = vrel_pkt_unpack_owned(b, b_len);
  PacketView x, y;
  int same = first != NULL && second != NULL && vrel_owned_pkt_view(first, &x) == 0 &&
             vrel_owned_pkt_view(second, &y) == 0 && x.ty == y.ty &&
             x.sender_len == y.sender_len && memcmp(x.sender, y.sender, x.sender_len) == 0 &&
             x.num_endpoints == y.num_endpoints &&
             memcmp(x.endpoints, y.endpoints, x.num_endpoints * sizeof *x.endpoints) == 0 &&
             x.timestamp_ms == y.timestamp_ms && x.payload_len == y.payload_len &&
             memcmp(x.payload, y.payload, x.payload_len) == 0;
  vrel_owned_pkt_free(first);
  vrel_owned_pkt_free(second);
  return same;
}

static void test_set_on_one_router_read_on_another(void) {
  RouterHandle a = named_router("a");
  RouterHandle b = named_router("b");
  Watched ab, ba;
  join_watched(a, b, &ab, &ba);
  discover(a, "a", b, "b");
  Inbox updates;
  watch(b, &updates);

  const Value first = value_of(1, now_ms, "a");
  CHECK_EQ_INT(vrel_router_set_network_variable_packed(a, first.bytes, first.len), 0);
  pump(a, b);

  /* B has nothing: reading asks the network (0: no staleness bound) and returns nothing; a
   * answers with the value from its cache; the next read has it and the update ran once. */
  CHECK_EQ_INT(vrel_router_get_network_variable_packed_len(b, TY_VALUE, 0), 0);
  pump(a, b);
  CHECK_EQ_INT(ba.requests, 1);
  CHECK_EQ_INT(ab.values, 1);
  uint8_t buf[128];
  const int32_t len = vrel_router_get_network_variable_packed(b, TY_VALUE, 0, buf, sizeof buf);
  CHECK(len > 0 && len <= (int32_t)sizeof buf);
  CHECK(same_value(buf, (size_t)len, first.bytes, first.len));
  CHECK_EQ_INT(updates.packets, 1);
  CHECK_EQ_INT(updates.payload[0], 1);
  CHECK_EQ_INT(ba.requests, 1); /* the value is cached now: no request */

  /* Stale, it is asked for again and answered with the same value: no second update. */
  now_ms += 2000;
  CHECK_EQ_INT(vrel_router_get_network_variable_packed_len(b, TY_VALUE, 1000), len);
  pump(a, b);
  CHECK_EQ_INT(ba.requests, 2);
  CHECK_EQ_INT(updates.packets, 1);

  /* A new value on a reaches b (asked for once more if it did not travel by itself): one more
   * update. */
  const Value second = value_of(2, now_ms, "a");
  CHECK_EQ_INT(vrel_router_set_network_variable_packed(a, second.bytes, second.len), 0);
  pump(a, b);
  now_ms += 2000;
  CHECK(vrel_router_get_network_variable_packed_len(b, TY_VALUE, 1000) > 0);
  pump(a, b);
  CHECK_EQ_INT(cached_number(b), 2);
  CHECK_EQ_INT(updates.packets, 2);
  CHECK_EQ_INT(updates.payload[0], 2);

  ab.link.peer = NULL;
  ba.link.peer = NULL;
  vrel_router_free(a);
  vrel_router_free(b);
}

/* ---- one Router ---- */

/* A Router "self" whose one side records what it is handed. */
static RouterHandle taped_router(Tape* tape) {
  RouterHandle h = named_router("self");
  memset(tape, 0, sizeof *tape);
  CHECK_EQ_INT(vrel_router_add_side_packed(h, NAME("radio"), tape_tx, tape, false), 0);
  return h;
}

static int requests_on(const Tape* tape) {
  int requests = 0;
  for (int i = 0; i < tape->frames && i < TAPE_MAX; ++i) requests += tape->types[i] == TY_REQUEST;
  return requests;
}

static void test_staleness_bound(void) {
  Tape tape;
  RouterHandle h = taped_router(&tape);
  Inbox updates;
  watch(h, &updates);
  /* Seeding caches the value now, without callbacks or traffic. */
  const Value value = value_of(7, 500, "peer");
  CHECK_EQ_INT(vrel_router_seed_managed_variable_packed(h, value.bytes, value.len), 0);
  CHECK_EQ_INT(updates.packets, 0);
  CHECK_EQ_INT(tape.frames, 0);

  /* Aged exactly the bound: fresh. One millisecond more: asked for, the old value returned. */
  now_ms += 1000;
  CHECK_EQ_INT(vrel_router_get_network_variable_packed_len(h, TY_VALUE, 1000), (int32_t)value.len);
  CHECK_EQ_INT(requests_on(&tape), 0);
  now_ms += 1;
  uint8_t buf[128];
  CHECK_EQ_INT(vrel_router_get_network_variable_packed(h, TY_VALUE, 1000, buf, sizeof buf),
               (int32_t)value.len);
  CHECK_EQ_INT(number_in(buf, value.len), 7);
  CHECK_EQ_INT(requests_on(&tape), 1);
  /* Without a bound (0) a cached value is never too old. */
  now_ms += 1000000;
  CHECK_EQ_INT(vrel_router_get_network_variable_packed_len(h, TY_VALUE, 0), (int32_t)value.len);
  CHECK_EQ_INT(requests_on(&tape), 1);
  /* A request by itself: one packet with a 4-byte payload (the type id) to the discovery
   * endpoint. */
  CHECK_EQ_INT(vrel_router_request_managed_variable(h, TY_VALUE), 0);
  CHECK_EQ_INT(requests_on(&tape), 2);
  CHECK_EQ_INT(tape.first_endpoint[tape.frames - 1], 201);
  CHECK_EQ_INT(tape.payload_lens[tape.frames - 1], 4);
  vrel_router_free(h);
}

static void test_updates_once_per_change(void) {
  Tape tape;
  RouterHandle h = taped_router(&tape);
  Inbox updates;
  watch(h, &updates);

  const Value first = value_of(1, 500, "peer");
  CHECK_EQ_INT(vrel_router_receive_packed(h, first.bytes, first.len), 0);
  CHECK_EQ_INT(updates.packets, 1);
  CHECK(same_sender(&updates, "peer"));
  /* The same packet again changes nothing. */
  CHECK_EQ_INT(vrel_router_receive_packed(h, first.bytes, first.len), 0);
  CHECK_EQ_INT(updates.packets, 1);
  /* A value older than the cached one is dropped, from the same sender or another; a later
   * one replaces it. */
  const Value older = value_of(2, 400, "peer");
  CHECK_EQ_INT(vrel_router_receive_packed(h, older.bytes, older.len), 0);
  CHECK_EQ_INT(updates.packets, 1);
  CHECK_EQ_INT(cached_number(h), 1);
  const Value other_older = value_of(3, 400, "other");
  CHECK_EQ_INT(vrel_router_receive_packed(h, other_older.bytes, other_older.len), 0);
  CHECK_EQ_INT(updates.packets, 1);
  CHECK_EQ_INT(cached_number(h), 1);
  const Value other = value_of(3, 550, "other");
  CHECK_EQ_INT(vrel_router_receive_packed(h, other.bytes, other.len), 0);
  CHECK_EQ_INT(updates.packets, 2);
  CHECK_EQ_INT(cached_number(h), 3);

  /* Publishing caches the value without calling this node's own callbacks, and sends it (the
   * side also carried the received values on). */
  const int frames = tape.frames;
  const Value own = value_of(4, 600, "self");
  CHECK_EQ_INT(vrel_router_set_network_variable_packed(h, own.bytes, own.len), 0);
  CHECK_EQ_INT(updates.packets, 2);
  CHECK_EQ_INT(cached_number(h), 4);
  CHECK_EQ_INT(tape.frames, frames + 1);
  CHECK_EQ_INT(tape.types[frames], TY_VALUE);

  /* A failing callback fails the receive that applied the value; the cache holds it. */
  updates.fail = 3;
  const Value failing = value_of(5, 700, "peer");
  CHECK_EQ_INT(vrel_router_receive_packed(h, failing.bytes, failing.len), -14);
  CHECK_EQ_INT(cached_number(h), 5);

  /* Forgotten: no value, no callbacks, not enabled (a received value is not cached). */
  updates.fail = 0;
  vrel_router_disable_managed_variable(h, TY_VALUE);
  CHECK_EQ_INT(vrel_router_cached_managed_variable_packed_len(h, TY_VALUE), 0);
  const Value later = value_of(6, 800, "peer");
  CHECK_EQ_INT(vrel_router_receive_packed(h, later.bytes, later.len), 0);
  CHECK_EQ_INT(vrel_router_cached_managed_variable_packed_len(h, TY_VALUE), 0);
  CHECK_EQ_INT(vrel_router_enable_managed_variable(h, TY_VALUE), 0);
  const Value again = value_of(7, 900, "peer");
  CHECK_EQ_INT(vrel_router_receive_packed(h, again.bytes, again.len), 0);
  CHECK_EQ_INT(cached_number(h), 7);
  CHECK_EQ_INT(updates.packets, 3);
  vrel_router_free(h);
}

/* ---- permissions, buffers and arguments ---- */

static void test_permissions(void) {
  Tape tape;
  RouterHandle h = taped_router(&tape);
  const Value value = value_of(9, 500, "self");
  uint8_t buf[128];

  /* Write-only: every read is refused, the cached getters included, and nothing is asked. */
  CHECK_EQ_INT(vrel_router_enable_network_variable(h, TY_VALUE, false, true), 0);
  CHECK_EQ_INT(vrel_router_cached_managed_variable_packed(h, TY_VALUE, buf, sizeof buf), -11);
  CHECK_EQ_INT(vrel_router_cached_managed_variable_packed_len(h, TY_VALUE), -11);
  CHECK_EQ_INT(vrel_router_get_network_variable_packed(h, TY_VALUE, 0, buf, sizeof buf), -11);
  CHECK_EQ_INT(vrel_router_get_network_variable_packed_len(h, TY_VALUE, 0), -11);
  CHECK_EQ_INT(vrel_router_request_managed_variable(h, TY_VALUE), -11);
  CHECK_EQ_INT(vrel_router_set_network_variable_packed(h, value.bytes, value.len), 0);
  /* Read-only: publishing is refused and leaves the cache as it was. */
  CHECK_EQ_INT(vrel_router_enable_network_variable(h, TY_VALUE, true, false), 0);
  const Value refused = value_of(10, 600, "self");
  CHECK_EQ_INT(vrel_router_set_network_variable_packed(h, refused.bytes, refused.len), -11);
  CHECK_EQ_INT(cached_number(h), 9);
  CHECK_EQ_INT(tape.frames, 1); /* only the write-only publication went out */
  /* Managed: both again. */
  CHECK_EQ_INT(vrel_router_enable_managed_variable(h, TY_VALUE), 0);
  CHECK_EQ_INT(vrel_router_set_network_variable_packed(h, refused.bytes, refused.len), 0);
  CHECK_EQ_INT(cached_number(h), 10);
  vrel_router_free(h);
}

static void test_buffers(void) {
  RouterHandle h = named_router("self");
  uint8_t buf[128];
  /* Nothing cached: 0, nothing written. */
  memset(buf, 0xAA, sizeof buf);
  CHECK_EQ_INT(vrel_router_cached_managed_variable_packed(h, TY_VALUE, buf, sizeof buf), 0);
  CHECK_EQ_INT(vrel_router_cached_managed_variable_packed_len(h, TY_VALUE), 0);
  CHECK_EQ_INT(buf[0], 0xAA);

  const Value value = value_of(3, 500, "peer");
  CHECK_EQ_INT(vrel_router_seed_managed_variable_packed(h, value.bytes, value.len), 0);
  const int32_t len = vrel_router_cached_managed_variable_packed_len(h, TY_VALUE);
  CHECK_EQ_INT(len, (int32_t)value.len);
  /* One byte short: -4 and nothing copied; exactly enough: the length. */
  CHECK_EQ_INT(vrel_router_cached_managed_variable_packed(h, TY_VALUE, buf, value.len - 1), -4);
  CHECK_EQ_INT(vrel_router_get_network_variable_packed(h, TY_VALUE, 0, buf, value.len - 1), -4);
  CHECK_EQ_INT(buf[0], 0xAA);
  CHECK_EQ_INT(vrel_router_cached_managed_variable_packed(h, TY_VALUE, buf, value.len), len);
  CHECK(memcmp(buf, value.bytes, value.len) == 0);
  /* The copying getters need a buffer, whatever the capacity. */
  CHECK_EQ_INT(vrel_router_cached_managed_variable_packed(h, TY_VALUE, NULL, 0), -10);
  CHECK_EQ_INT(vrel_router_get_network_variable_packed(h, TY_VALUE, 0, NULL, 100), -10);
  vrel_router_free(h);
}

static int ignore_packet(const PacketView* view, void* user) {
  (void)view;
  (void)user;
  return 0;
}

static void test_argument_checks(void) {
  RouterHandle h = named_router("self");
  const Value value = value_of(1, 500, "self");
  uint8_t buf[16];

  /* A NULL handle (disable has no result and does nothing). */
  CHECK_EQ_INT(vrel_router_enable_managed_variable(NULL, TY_VALUE), -10);
  CHECK_EQ_INT(vrel_router_enable_network_variable(NULL, TY_VALUE, true, true), -10);
  vrel_router_disable_managed_variable(NULL, TY_VALUE);
  CHECK_EQ_INT(vrel_router_on_network_variable_update(NULL, TY_VALUE, ignore_packet, NULL), -10);
  CHECK_EQ_INT(vrel_router_request_managed_variable(NULL, TY_VALUE), -10);
  CHECK_EQ_INT(vrel_router_get_network_variable_packed(NULL, TY_VALUE, 0, buf, sizeof buf), -10);
  CHECK_EQ_INT(vrel_router_get_network_variable_packed_len(NULL, TY_VALUE, 0), -10);
  CHECK_EQ_INT(vrel_router_cached_managed_variable_packed(NULL, TY_VALUE, buf, sizeof buf), -10);
  CHECK_EQ_INT(vrel_router_cached_managed_variable_packed_len(NULL, TY_VALUE), -10);
  CHECK_EQ_INT(vrel_router_set_network_variable_packed(NULL, value.bytes, value.len), -10);
  CHECK_EQ_INT(vrel_router_seed_managed_variable_packed(NULL, value.bytes, value.len), -10);

  /* The built-in types 1 to 18 are no network variables; type 0 is. */
  CHECK_EQ_INT(vrel_router_enable_managed_variable(h, 1), -3);
  CHECK_EQ_INT(vrel_router_enable_network_variable(h, 18, true, true), -3);
  CHECK_EQ_INT(vrel_router_on_network_variable_update(h, 5, ignore_packet, NULL), -3);
  CHECK_EQ_INT(vrel_router_request_managed_variable(h, 13), -3);
  CHECK_EQ_INT(vrel_router_get_network_variable_packed_len(h, 18, 0), -3);
  CHECK_EQ_INT(vrel_router_enable_managed_variable(h, 0), 0);
  static const uint32_t kDiscovery = 201;
  const uint8_t frame[15] = {1, 1, 0};
  PacketView p2p;
  memset(&p2p, 0, sizeof p2p);
  p2p.ty = TY_P2P;
  p2p.sender = "self";
  p2p.sender_len = 4;
  p2p.endpoints = &kDiscovery;
  p2p.num_endpoints = 1;
  p2p.payload = frame;
  p2p.payload_len = p2p.data_size = sizeof frame;
  uint8_t packed[64];
  const int32_t packed_len = vrel_pkt_pack(&p2p, packed, sizeof packed);
  CHECK(packed_len > 0 && (size_t)packed_len <= sizeof packed);
  CHECK_EQ_INT(vrel_router_seed_managed_variable_packed(h, packed, (size_t)packed_len), -3);
  CHECK_EQ_INT(vrel_router_set_network_variable_packed(h, packed, (size_t)packed_len), -3);

  /* A NULL callback; NULL or unreadable packed bytes. */
  CHECK_EQ_INT(vrel_router_on_network_variable_update(h, TY_VALUE, NULL, NULL), -10);
  CHECK_EQ_INT(vrel_router_set_network_variable_packed(h, NULL, 0), -10);
  CHECK_EQ_INT(vrel_router_seed_managed_variable_packed(h, NULL, 0), -10);
  const uint8_t garbage[3] = {1, 2, 3};
  CHECK_EQ_INT(vrel_router_set_network_variable_packed(h, garbage, sizeof garbage), -13);
  CHECK_EQ_INT(vrel_router_seed_managed_variable_packed(h, garbage, sizeof garbage), -13);
  CHECK_EQ_INT(vrel_router_cached_managed_variable_packed_len(h, TY_VALUE), 0);
  vrel_router_free(h);
}

int main(void) {
  CHECK_EQ_INT(vrel_endpoint_register(EP, NAME("CAPI_NV_EP"), false), 0);
  CHECK_EQ_INT(
      vrel_dtype_register(TY_VALUE, NAME("CAPI_NV_VALUE"), true, 1, 4, 0, 0, 0, &kEndpoint, 1), 0);
  test_set_on_one_router_read_on_another();
  test_staleness_bound();
  test_updates_once_per_change();
  test_permissions();
  test_buffers();
  test_argument_checks();
  return check_finish();
}
