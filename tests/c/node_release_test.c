/* Releasing a C Router or Relay whose transmit queue holds more frames of one reliable type than
 * the side's history takes before the next hop acknowledges them: the release returns, sends
 * what the history has room for, and drops the rest (counted as given up: the node's statistics
 * show it while another reference keeps the node, which C cannot hold, so here what the sides
 * were handed is checked). A link that stays silent and a link whose peer answers through the
 * callbacks are both covered. */
#include <stdint.h>
#include <string.h>

#include "check.h"
#include "router_links.h"
#include "vrelmox.h"

#define NAME(s) s, sizeof(s) - 1

enum {
  EP = 141,
  TY_RELIABLE = 710, /* Dynamic UInt8 on EP, Ordered */
  TY_LEAVE = 15,
  QUEUED = 40,  /* more than reliable_max_pending (32) */
  PENDING = 32, /* reliable_max_pending */
};

static const uint32_t kEp[] = {EP};

static void register_schema(void) {
  CHECK_EQ_INT(vrel_endpoint_register(EP, NAME("CAPI_RELEASE_EP"), false), 0);
  CHECK_EQ_INT(vrel_dtype_register(TY_RELIABLE, NAME("CAPI_RELEASE_RELIABLE"), false, 0, 2, 0, 1,
                                   10, kEp, 1),
               0);
}

/* Counts the frames of TY_RELIABLE a side was handed. */
typedef struct Counter {
  int frames;
  int reliable;
} Counter;

static int counting_tx(const uint8_t* bytes, size_t len, void* user) {
  Counter* counter = (Counter*)user;
  ++counter->frames;
  OwnedHeader* header = vrel_pkt_unpack_header_owned(bytes, len);
  if (header != NULL) {
    PacketView view;
    memset(&view, 0, sizeof view);
    vrel_owned_header_view(header, &view);
    if (view.ty == TY_RELIABLE) ++counter->reliable;
    vrel_owned_header_free(header);
  }
  return 0;
}

static void queue_reliable(RouterHandle h, int count) {
  for (int i = 0; i < count; ++i) {
    const uint8_t byte = (uint8_t)i;
    CHECK_EQ_INT(vrel_router_log_bytes_ex(h, TY_RELIABLE, &byte, 1, NULL, true), 0);
  }
}

/* The side never answers: the history fills at reliable_max_pending and the rest is dropped. */
static void test_router_silent_side(void) {
  RouterHandle h = vrel_router_new(0, NULL, NULL, NULL, 0);
  Counter counter = {0, 0};
  CHECK_EQ_INT(vrel_router_add_side_packed(h, NAME("silent"), counting_tx, &counter, true), 0);
  queue_reliable(h, QUEUED);
  CHECK_EQ_INT(counter.frames, 0);
  vrel_router_free(h);
  CHECK_EQ_INT(counter.reliable, PENDING);
}

/* The peer is a Router that takes every frame through the callbacks and answers it. */
static void test_router_answering_side(void) {
  Inbox inbox;
  memset(&inbox, 0, sizeof inbox);
  const CEndpointHandler handler = {EP, inbox_packet, NULL, &inbox};
  RouterHandle a = vrel_router_new(0, NULL, NULL, NULL, 0);
  RouterHandle b = vrel_router_new(0, NULL, NULL, &handler, 1);
  CHECK_EQ_INT(vrel_router_set_sender_id(a, NAME("release_a")), 0);
  CHECK_EQ_INT(vrel_router_set_sender_id(b, NAME("release_b")), 0);
  Link a_to_b, b_to_a;
  memset(&a_to_b, 0, sizeof a_to_b);
  memset(&b_to_a, 0, sizeof b_to_a);
  const int32_t a_side =
      vrel_router_add_side_packed(a, NAME("to_b"), link_packed_tx, &a_to_b, true);
  const int32_t b_side =
      vrel_router_add_side_packed(b, NAME("to_a"), link_packed_tx, &b_to_a, true);
  CHECK(a_side >= 0 && b_side >= 0);
  a_to_b.peer = b;
  a_to_b.peer_side = (uint32_t)b_side;
  b_to_a.peer = a;
  b_to_a.peer_side = (uint32_t)a_side;
  queue_reliable(a, QUEUED);
  vrel_router_free(a);
  b_to_a.peer = NULL; /* a is gone: b's answers are dropped from here on */
  CHECK(inbox.packets >= PENDING && inbox.packets <= QUEUED);
  vrel_router_free(b);
}

/* A Relay holds forwarded frames for its silent reliable side when it is released. */
static void test_relay_silent_side(void) {
  RelayHandle relay = vrel_relay_new(NULL, NULL);
  Counter counter = {0, 0};
  Tape unused;
  memset(&unused, 0, sizeof unused);
  const int32_t in = vrel_relay_add_side_packed(relay, NAME("in"), tape_tx, &unused, false);
  const int32_t out = vrel_relay_add_side_packed(relay, NAME("out"), counting_tx, &counter, true);
  CHECK(in >= 0 && out >= 0);
  CHECK_EQ_INT(vrel_relay_set_route(relay, in, out, true), 0);
  CHECK_EQ_INT(vrel_relay_set_route(relay, out, in, false), 0);
  for (int i = 0; i < QUEUED; ++i) {
    const uint8_t byte = (uint8_t)i;
    const PacketView view = host_view(TY_RELIABLE, kEp, &byte, 1, 1000 + (uint64_t)i);
    CHECK_EQ_INT(vrel_relay_rx_packet_from_side(relay, (uint32_t)in, &view), 0);
  }
  CHECK_EQ_INT(vrel_relay_process_rx_queue(relay), 0);
  vrel_relay_free(relay);
  CHECK_EQ_INT(counter.reliable, PENDING);
}

int main(void) {
  register_schema();
  test_router_silent_side();
  test_router_answering_side();
  test_relay_silent_side();
  return check_finish();
}
