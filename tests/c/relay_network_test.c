/* Router A - Relay - Router B built from C: discovery passes through the Relay so that each
 * Router sees the other behind it, A's packets reach B's handler exactly once (also over a link
 * that loses frames, by end-to-end retransmission), and a Relay whose transmit callback calls
 * back into it neither hangs nor loses or repeats a packet. */
#include <stdint.h>
#include <string.h>

#include "check.h"
#include "named_routers.h"
#include "router_links.h"
#include "vrelmox.h"

#define NAME(s) s, sizeof(s) - 1

enum {
  EP_GROUND = 142,
  TY_READING = 720,  /* Dynamic UInt8 on EP_GROUND */
  TY_RELIABLE = 721, /* the same, delivered end to end with acknowledgements */
  TY_LEAVE = 15,
  READINGS = 6,
};

static const uint32_t kGround[] = {EP_GROUND};

/* How often the ground handler saw each reading (the payload byte). */
typedef struct Readings {
  int seen[256];
  int packets;
} Readings;

static int on_reading(const PacketView* view, void* user) {
  Readings* readings = (Readings*)user;
  ++readings->packets;
  if (view->payload_len == 1) ++readings->seen[view->payload[0]];
  return 0;
}

/* A, the Relay and B, each processed once per round of 100 ms, and the links between them. */
typedef struct Line {
  RouterHandle a, b;
  RelayHandle relay;
  Readings readings;
  Link a_relay, relay_a, b_relay, relay_b;
} Line;

/* Builds the line. The Relay's side to B transmits through `tx` with `user` when tx is given, and
 * `to_b` is then the link that hands what it passes on to B; otherwise it is a plain link. */
static void line_new(Line* line, enum LinkMode mode, CBytesCallback tx, void* user, Link* to_b) {
  memset(line, 0, sizeof *line);
  const CEndpointHandler handler = {EP_GROUND, on_reading, NULL, &line->readings};
  line->a = named_router("a");
  line->b = vrel_router_new(0, fake_clock, NULL, &handler, 1);
  line->relay = vrel_relay_new(fake_clock, NULL);
  CHECK_EQ_INT(vrel_router_set_sender_id(line->b, NAME("b")), 0);
  join_relay(line->a, line->relay, &line->a_relay, &line->relay_a, mode);
  if (tx == NULL) {
    join_relay(line->b, line->relay, &line->b_relay, &line->relay_b, mode);
    return;
  }
  const int32_t b_side =
      vrel_router_add_side_packed(line->b, NAME("to_relay"), link_packed_tx, &line->b_relay, false);
  const int32_t relay_side = vrel_relay_add_side_packed(line->relay, NAME("to_b"), tx, user, false);
  line->b_relay.relay_peer = line->relay;
  line->b_relay.peer_side = (uint32_t)relay_side;
  to_b->peer = line->b;
  to_b->peer_side = (uint32_t)b_side;
}

static void line_run(Line* line, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    now_ms += 100;
    CHECK_EQ_INT(vrel_router_periodic(line->a, 0), 0);
    CHECK_EQ_INT(vrel_relay_periodic(line->relay, 0), 0);
    CHECK_EQ_INT(vrel_router_periodic(line->b, 0), 0);
  }
}

/* Logs READINGS readings of ty on A (payloads 0, 1, ...), runs `rounds` rounds, and checks that
 * B's handler saw each reading `times` times. */
static void line_deliver(Line* line, uint32_t ty, int rounds, int times) {
  const int before = line->readings.packets;
  for (uint8_t reading = 0; reading < READINGS; ++reading) {
    CHECK_EQ_INT(vrel_router_log_bytes(line->a, ty, &reading, 1), 0);
  }
  line_run(line, rounds);
  CHECK_EQ_INT(line->readings.packets - before, READINGS);
  for (int reading = 0; reading < READINGS; ++reading) {
    CHECK_EQ_INT(line->readings.seen[reading], times);
  }
}

static void line_free(Line* line) {
  /* The Routers' leaves would reach a Relay that is gone. */
  line->a_relay.relay_peer = NULL;
  line->b_relay.relay_peer = NULL;
  vrel_relay_free(line->relay);
  vrel_router_free(line->a);
  vrel_router_free(line->b);
}

/* The part of a topology document from its "routes" on: the nodes heard on the node's sides. */
static const char* routes_of(const char* document) {
  const char* routes = strstr(document, "\"routes\":");
  return routes != NULL ? routes : "";
}

static void test_line(enum LinkMode mode) {
  Line line;
  line_new(&line, mode, NULL, NULL, NULL);
  line_run(&line, 10);

  /* Each Router heard the other behind the Relay, and the Relay heard both. */
  static char text[3][8192];
  CHECK_EQ_INT(vrel_router_export_topology(line.a, text[0], sizeof text[0]), 0);
  CHECK_EQ_INT(vrel_relay_export_topology(line.relay, text[1], sizeof text[1]), 0);
  CHECK_EQ_INT(vrel_router_export_topology(line.b, text[2], sizeof text[2]), 0);
  CHECK(strstr(routes_of(text[0]), "\"announcers\":[{\"sender_id\":\"RELAY\"") != NULL);
  CHECK(strstr(routes_of(text[0]), "{\"sender_id\":\"b\",\"reachable_endpoints\":[\"GROUND\"]") !=
        NULL);
  CHECK(strstr(routes_of(text[2]), "\"announcers\":[{\"sender_id\":\"RELAY\"") != NULL);
  CHECK(strstr(routes_of(text[2]), "{\"sender_id\":\"a\"") != NULL);
  CHECK(strstr(routes_of(text[1]), "\"side_id\":0,\"side_name\":\"to_router\"") != NULL);
  CHECK(strstr(routes_of(text[1]), "\"announcers\":[{\"sender_id\":\"a\"") != NULL);
  CHECK(strstr(routes_of(text[1]), "\"announcers\":[{\"sender_id\":\"b\"") != NULL);
  for (int i = 0; i < 3; ++i) {
    CHECK(strstr(text[i],
                 "{\"source\":\"RELAY\",\"target\":\"a\"},{\"source\":\"RELAY\","
                 "\"target\":\"b\"}") != NULL);
  }

  line_deliver(&line, TY_READING, 3, 1);

  /* The Relay's client statistics of A: heard on its side 0, A's readings received there. */
  CHECK_EQ_INT(vrel_relay_export_client_stats(line.relay, NAME("a"), text[1], sizeof text[1]), 0);
  CHECK(strncmp(text[1], "{\"sender_id\":\"a\",\"connected\":true,\"side_ids\":[0],", 49) == 0);
  CHECK_EQ_INT(vrel_relay_export_client_stats(line.relay, NAME("c"), text[1], sizeof text[1]), 0);
  CHECK(strcmp(text[1], "null") == 0);
  line_free(&line);
}

/* A link that loses every other frame of one data type it carries and passes the rest on. */
typedef struct LossyLink {
  Link link;
  uint32_t ty;
  int carried;
  int dropped;
} LossyLink;

static uint32_t type_of(const uint8_t* bytes, size_t len) {
  OwnedPacket* packet = vrel_pkt_unpack_owned(bytes, len);
  PacketView view;
  memset(&view, 0, sizeof view);
  if (packet != NULL) vrel_owned_pkt_view(packet, &view);
  vrel_owned_pkt_free(packet);
  return packet != NULL ? view.ty : 0xFFFFFFFFu;
}

static int lossy_tx(const uint8_t* bytes, size_t len, void* user) {
  LossyLink* lossy = (LossyLink*)user;
  if (type_of(bytes, len) == lossy->ty && lossy->carried++ % 2 == 0) {
    ++lossy->dropped;
    return 0;
  }
  return link_packed_tx(bytes, len, &lossy->link);
}

/* Readings of a type sent end to end cross a Relay whose link to B loses every other one: B gets
 * each exactly once. */
static void test_lossy_link_exactly_once(void) {
  Line line;
  LossyLink lossy;
  memset(&lossy, 0, sizeof lossy);
  lossy.ty = TY_RELIABLE;
  line_new(&line, LINK_PACKED, lossy_tx, &lossy, &lossy.link);
  line_run(&line, 10); /* A learns of B, so its readings are kept until acknowledged */
  line_deliver(&line, TY_RELIABLE, 100, 1);
  CHECK(lossy.dropped >= READINGS);
  line_free(&line);
}

/* The Relay's link to B calls back into the Relay before it hands each frame over: the transmit
 * processing returns at once (nothing is sent from inside the callback), the receive processing
 * and the polls run, and the frame goes on. The first call also queues an announcement (each
 * call would make the Relay announce for ever). */
typedef struct ReentrantLink {
  Link link;
  RelayHandle relay;
  int calls;
  int depth;
  int deepest;
  int failures;
} ReentrantLink;

static int reentrant_tx(const uint8_t* bytes, size_t len, void* user) {
  ReentrantLink* r = (ReentrantLink*)user;
  if (++r->depth > r->deepest) r->deepest = r->depth;
  bool announced = false;
  const int32_t results[] = {
      vrel_relay_process_all_queues(r->relay),
      vrel_relay_process_tx_queue(r->relay),
      vrel_relay_periodic(r->relay, 0),
      vrel_relay_process_rx_queue(r->relay),
      vrel_relay_poll_discovery(r->relay, &announced),
      r->calls++ == 0 ? vrel_relay_announce_discovery(r->relay) : 0,
  };
  for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i) r->failures += results[i] != 0;
  const int status = link_packed_tx(bytes, len, &r->link);
  --r->depth;
  return status;
}

static void test_transmit_callback_calls_back(void) {
  Line line;
  ReentrantLink reentrant;
  memset(&reentrant, 0, sizeof reentrant);
  line_new(&line, LINK_PACKED, reentrant_tx, &reentrant, &reentrant.link);
  reentrant.relay = line.relay;
  line_run(&line, 10);
  line_deliver(&line, TY_RELIABLE, 20, 1);
  line_deliver(&line, TY_READING, 3, 2);
  CHECK(reentrant.link.sent > 0);
  CHECK_EQ_INT(reentrant.deepest, 1);
  CHECK_EQ_INT(reentrant.failures, 0);
  line_free(&line);
}

/* Freeing the Relay tells both Routers at once that it left. */
static void test_free_announces_leave(void) {
  Line line;
  line_new(&line, LINK_PACKED, NULL, NULL, NULL);
  line_run(&line, 10);
  line.a_relay.relay_peer = NULL;
  line.b_relay.relay_peer = NULL;
  vrel_relay_free(line.relay);
  static char text[8192];
  CHECK_EQ_INT(vrel_router_export_topology(line.a, text, sizeof text), 0);
  CHECK(strstr(routes_of(text), "\"sender_id\":\"RELAY\"") == NULL);
  CHECK_EQ_INT(vrel_router_export_topology(line.b, text, sizeof text), 0);
  CHECK(strstr(routes_of(text), "\"sender_id\":\"RELAY\"") == NULL);
  vrel_router_free(line.a);
  vrel_router_free(line.b);
}

int main(void) {
  CHECK_EQ_INT(vrel_endpoint_register(EP_GROUND, NAME("GROUND"), false), 0);
  CHECK_EQ_INT(vrel_dtype_register(TY_READING, NAME("READING"), false, 0, 2, 0, 0, 10, kGround, 1),
               0);
  CHECK_EQ_INT(
      vrel_dtype_register(TY_RELIABLE, NAME("RELIABLE_READING"), false, 0, 2, 0, 1, 10, kGround, 1),
      0);
  test_line(LINK_PACKED);
  test_line(LINK_PACKET);
  test_lossy_link_exactly_once();
  test_transmit_callback_calls_back();
  test_free_announces_leave();
  return check_finish();
}
