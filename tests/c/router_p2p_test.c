/* Peer-to-peer messaging of a C Router: datagrams and streams to the node itself (delivered
 * inside the call), between two Routers that learnt each other's names by discovery, frames from
 * the wire that are malformed or name another sender, the bound on open streams, and the
 * argument checks of every function. */
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "named_routers.h"
#include "router_links.h"
#include "vrelmox.h"

#define NAME(s) s, sizeof(s) - 1

enum { TY_P2P = 18, EP_DISCOVERY = 201 };

/* ---- what the port callbacks saw ---- */

/* The tags of the datagram callbacks in call order, across mailboxes. */
static char call_order[32];
static size_t call_count;

/* One datagram callback's record: its calls and the last datagram in full. */
typedef struct Mailbox {
  char tag;
  int fail; /* nonzero: the callback answers it */
  int calls;
  char host[32];
  size_t host_len;
  uint32_t address;
  uint16_t source_port;
  uint16_t destination_port;
  char payload[32];
  size_t payload_len;
} Mailbox;

static int on_datagram(const CP2pDatagramInfo* info, void* user) {
  Mailbox* box = (Mailbox*)user;
  ++box->calls;
  if (call_count < sizeof call_order - 1) call_order[call_count++] = box->tag;
  box->host_len = info->source_hostname_len < sizeof box->host ? info->source_hostname_len : 0;
  if (box->host_len != 0) memcpy(box->host, info->source_hostname, box->host_len);
  box->address = info->source_address;
  box->source_port = info->source_port;
  box->destination_port = info->destination_port;
  box->payload_len = info->payload_len < sizeof box->payload ? info->payload_len : 0;
  if (box->payload_len != 0) memcpy(box->payload, info->payload, box->payload_len);
  return box->fail;
}

static void reset_order(void) {
  memset(call_order, 0, sizeof call_order);
  call_count = 0;
}

static int same_text(const char* bytes, size_t len, const char* text) {
  return len == strlen(text) && memcmp(bytes, text, len) == 0;
}

/* Stream events of one or more stream ports, in the order they came. */
#define EVENTS_MAX 8
typedef struct Event {
  char end; /* the tag of the binding that saw it */
  uint8_t kind;
  uint32_t stream_id;
  uint32_t peer_stream_id;
  uint32_t sequence;
  uint16_t local_port;
  uint16_t peer_port;
  char peer[32];
  size_t peer_len;
  char payload[32];
  size_t payload_len;
} Event;

typedef struct Events {
  int count;
  Event at[EVENTS_MAX];
} Events;

typedef struct StreamEnd {
  Events* log;
  char tag;
} StreamEnd;

static int on_stream_event(const CP2pStreamEvent* event, void* user) {
  StreamEnd* end = (StreamEnd*)user;
  Events* log = end->log;
  if (log->count < EVENTS_MAX) {
    Event* e = &log->at[log->count];
    memset(e, 0, sizeof *e);
    e->end = end->tag;
    e->kind = event->kind;
    e->stream_id = event->stream_id;
    e->peer_stream_id = event->peer_stream_id;
    e->sequence = event->sequence;
    e->local_port = event->local_port;
    e->peer_port = event->peer_port;
    e->peer_len = event->peer_hostname_len < sizeof e->peer ? event->peer_hostname_len : 0;
    if (e->peer_len != 0) memcpy(e->peer, event->peer_hostname, e->peer_len);
    e->payload_len = event->payload_len < sizeof e->payload ? event->payload_len : 0;
    if (e->payload_len != 0) memcpy(e->payload, event->payload, e->payload_len);
  }
  ++log->count;
  return 0;
}

/* The kinds of the logged events as digits, as C sees them: 1 Accepted, 2 Connected, 3 Data,
 * 4 Closed, 5 Reset ("21" is Connected, then Accepted). */
static const char* kinds_of(const Events* log) {
  static char kinds[EVENTS_MAX + 1];
  memset(kinds, 0, sizeof kinds);
  for (int i = 0; i < log->count && i < EVENTS_MAX; ++i) kinds[i] = (char)('0' + log->at[i].kind);
  return kinds;
}

static void unlink_and_free(RouterHandle a, RouterHandle b, Link* ab, Link* ba) {
  ab->peer = NULL;
  ba->peer = NULL;
  vrel_router_free(a);
  vrel_router_free(b);
}

/* ---- datagrams to the node itself ---- */

static void test_datagrams_to_itself(void) {
  RouterHandle h = named_router("self");
  const uint32_t self_address = address_of(h);
  uint32_t resolved = 0;
  CHECK_EQ_INT(vrel_router_resolve_hostname_address(h, NAME("self"), &resolved), 0);
  CHECK_EQ_INT(resolved, self_address);

  Mailbox box;
  memset(&box, 0, sizeof box);
  box.tag = 'a';
  CHECK_EQ_INT(vrel_router_bind_p2p_port(h, 7, on_datagram, &box), 0);
  /* Delivered before the send returns, by name and by address. */
  CHECK_EQ_INT(vrel_router_send_p2p_to_hostname(h, NAME("self"), 7, 0, (const uint8_t*)"ping", 4),
               0);
  CHECK_EQ_INT(box.calls, 1);
  CHECK(same_text(box.host, box.host_len, "self"));
  CHECK_EQ_INT(box.address, self_address);
  CHECK_EQ_INT(box.source_port, 0);
  CHECK_EQ_INT(box.destination_port, 7);
  CHECK(same_text(box.payload, box.payload_len, "ping"));
  CHECK_EQ_INT(vrel_router_send_p2p_to_address(h, self_address, 7, 3, NULL, 0), 0);
  CHECK_EQ_INT(box.calls, 2);
  CHECK_EQ_INT(box.payload_len, 0);
  CHECK_EQ_INT(box.source_port, 3);
  /* A port nobody bound takes the datagram without error. */
  CHECK_EQ_INT(vrel_router_send_p2p_to_address(h, self_address, 8, 3, NULL, 0), 0);
  CHECK_EQ_INT(box.calls, 2);

  /* Bind order, the same callback twice, and the first failure ends the delivery and the send. */
  Mailbox failing, after;
  memset(&failing, 0, sizeof failing);
  memset(&after, 0, sizeof after);
  failing.tag = 'b';
  failing.fail = 7;
  after.tag = 'c';
  CHECK_EQ_INT(vrel_router_bind_p2p_port(h, 7, on_datagram, &box), 0);
  CHECK_EQ_INT(vrel_router_bind_p2p_port(h, 7, on_datagram, &failing), 0);
  CHECK_EQ_INT(vrel_router_bind_p2p_port(h, 7, on_datagram, &after), 0);
  reset_order();
  CHECK_EQ_INT(vrel_router_send_p2p_to_address(h, self_address, 7, 1, NULL, 0), -14);
  CHECK(strcmp(call_order, "aab") == 0);
  CHECK_EQ_INT(after.calls, 0);

  /* A cleared port calls nothing (and no longer uses the user pointers); clearing a port that
   * was never bound is no error. */
  CHECK_EQ_INT(vrel_router_clear_p2p_port(h, 7), 0);
  CHECK_EQ_INT(vrel_router_clear_p2p_port(h, 9), 0);
  reset_order();
  CHECK_EQ_INT(vrel_router_send_p2p_to_address(h, self_address, 7, 1, NULL, 0), 0);
  CHECK_EQ_INT(call_count, 0);
  /* The datagram and stream ports are apart: a stream port 7 does not take datagrams. */
  Events log;
  memset(&log, 0, sizeof log);
  StreamEnd end = {&log, 's'};
  CHECK_EQ_INT(vrel_router_bind_p2p_stream_port(h, 7, on_stream_event, &end), 0);
  CHECK_EQ_INT(vrel_router_send_p2p_to_address(h, self_address, 7, 1, NULL, 0), 0);
  CHECK_EQ_INT(log.count, 0);
  vrel_router_free(h);
}

/* A datagram callback that sends the next datagram to its own node, until `limit` calls. */
typedef struct Chain {
  RouterHandle router;
  uint32_t address;
  int calls;
  int limit;
  int depth;     /* calls running now */
  int max_depth; /* the most that ran at once */
} Chain;

static int chain_on(const CP2pDatagramInfo* info, void* user) {
  (void)info;
  Chain* chain = (Chain*)user;
  ++chain->calls;
  ++chain->depth;
  if (chain->depth > chain->max_depth) chain->max_depth = chain->depth;
  int rc = 0;
  if (chain->calls < chain->limit) {
    rc = vrel_router_send_p2p_to_address(chain->router, chain->address, 7, 7, NULL, 0);
  }
  --chain->depth;
  return rc;
}

static void test_nested_sends_to_itself(void) {
  RouterHandle h = named_router("self");
  Chain chain;
  memset(&chain, 0, sizeof chain);
  chain.router = h;
  chain.address = address_of(h);
  chain.limit = 100;
  CHECK_EQ_INT(vrel_router_bind_p2p_port(h, 7, chain_on, &chain), 0);
  /* A few nested deliveries inside the send, then the next one waits for a processing call,
   * which delivers the rest of the chain nested no deeper (the one it takes from the queue runs
   * outside any send, one level below the sends it starts). */
  CHECK_EQ_INT(vrel_router_send_p2p_to_address(h, chain.address, 7, 7, NULL, 0), 0);
  CHECK(chain.calls > 1 && chain.calls < chain.limit);
  const int nested = chain.max_depth;
  CHECK_EQ_INT(vrel_router_process_all_queues(h), 0);
  CHECK_EQ_INT(chain.calls, chain.limit);
  CHECK(chain.max_depth <= nested + 1);
  vrel_router_free(h);
}

/* ---- a stream to the node itself ---- */

/* The stream id after `id`: ids run on by one, 4294967295 followed by 1. */
static uint32_t next_stream_id(uint32_t id) { return id == UINT32_MAX ? 1u : id + 1u; }

static void test_stream_to_itself(void) {
  RouterHandle h = named_router("self");
  Events log;
  memset(&log, 0, sizeof log);
  StreamEnd opener = {&log, 'o'};
  StreamEnd acceptor = {&log, 'a'};
  CHECK_EQ_INT(vrel_router_bind_p2p_stream_port(h, 10, on_stream_event, &opener), 0);
  CHECK_EQ_INT(vrel_router_bind_p2p_stream_port(h, 20, on_stream_event, &acceptor), 0);

  /* Both ends hear of the stream inside the open, Connected first: the accept is handled while
   * the open frame's handling is still sending it. */
  uint32_t id = 0;
  CHECK_EQ_INT(vrel_router_open_p2p_stream_to_hostname(h, NAME("self"), 20, 10, &id), 0);
  /* A node numbers its streams on from a point drawn for its life, skipping 0. */
  CHECK(id != 0);
  const uint32_t up = id;
  const uint32_t down = next_stream_id(up);
  CHECK(strcmp(kinds_of(&log), "21") == 0);
  CHECK_EQ_INT(log.at[0].end, 'o');
  CHECK_EQ_INT(log.at[0].stream_id, up);
  CHECK_EQ_INT(log.at[0].peer_stream_id, down);
  CHECK_EQ_INT(log.at[0].local_port, 10);
  CHECK_EQ_INT(log.at[0].peer_port, 20);
  CHECK_EQ_INT(log.at[1].end, 'a');
  CHECK_EQ_INT(log.at[1].stream_id, down);
  CHECK_EQ_INT(log.at[1].peer_stream_id, up);
  CHECK_EQ_INT(log.at[1].sequence, 0);
  CHECK_EQ_INT(log.at[1].local_port, 20);
  CHECK_EQ_INT(log.at[1].peer_port, 10);
  CHECK(same_text(log.at[1].peer, log.at[1].peer_len, "self"));
  CHECK_EQ_INT(log.at[1].payload_len, 0);

  /* Data both ways, each end numbering its own frames from 1; closing ends both records. */
  memset(&log, 0, sizeof log);
  CHECK_EQ_INT(vrel_router_send_p2p_stream(h, up, (const uint8_t*)"up", 2), 0);
  CHECK_EQ_INT(vrel_router_send_p2p_stream(h, down, (const uint8_t*)"down", 4), 0);
  CHECK_EQ_INT(vrel_router_send_p2p_stream(h, down, NULL, 0), 0);
  CHECK_EQ_INT(vrel_router_close_p2p_stream(h, up), 0);
  CHECK(strcmp(kinds_of(&log), "3334") == 0);
  CHECK_EQ_INT(log.at[0].end, 'a');
  CHECK(same_text(log.at[0].payload, log.at[0].payload_len, "up"));
  CHECK_EQ_INT(log.at[0].sequence, 1);
  CHECK_EQ_INT(log.at[1].end, 'o');
  CHECK(same_text(log.at[1].payload, log.at[1].payload_len, "down"));
  CHECK_EQ_INT(log.at[1].sequence, 1);
  CHECK_EQ_INT(log.at[2].sequence, 2);
  CHECK_EQ_INT(log.at[2].payload_len, 0);
  CHECK_EQ_INT(log.at[3].end, 'a');
  CHECK_EQ_INT(log.at[3].sequence, 2);
  CHECK_EQ_INT(vrel_router_close_p2p_stream(h, up), -10);
  CHECK_EQ_INT(vrel_router_send_p2p_stream(h, down, NULL, 0), -10);

  /* A reset from the accepting end reaches the opener and ends both. */
  memset(&log, 0, sizeof log);
  CHECK_EQ_INT(vrel_router_open_p2p_stream_to_address(h, address_of(h), 20, 10, &id), 0);
  CHECK_EQ_INT(id, next_stream_id(down));
  CHECK_EQ_INT(vrel_router_reset_p2p_stream(h, next_stream_id(id)), 0);
  CHECK(strcmp(kinds_of(&log), "215") == 0);
  CHECK_EQ_INT(log.at[2].end, 'o');
  CHECK_EQ_INT(log.at[2].stream_id, id);
  CHECK_EQ_INT(vrel_router_reset_p2p_stream(h, id), -10);

  /* A cleared stream port leaves its streams open; their events reach nothing. */
  memset(&log, 0, sizeof log);
  CHECK_EQ_INT(vrel_router_open_p2p_stream_to_hostname(h, NAME("self"), 20, 10, &id), 0);
  CHECK_EQ_INT(vrel_router_clear_p2p_stream_port(h, 20), 0);
  CHECK_EQ_INT(vrel_router_send_p2p_stream(h, id, (const uint8_t*)"x", 1), 0);
  CHECK_EQ_INT(log.count, 2);
  CHECK_EQ_INT(vrel_router_close_p2p_stream(h, id), 0);
  vrel_router_free(h);
}

/* ---- two Routers ---- */

static void test_two_routers_by_name_and_address(void) {
  RouterHandle a = named_router("a");
  RouterHandle b = named_router("b");
  Link ab, ba;
  join(a, b, &ab, &ba, LINK_PACKED);
  discover(a, "a", b, "b");
  uint32_t b_address = 0;
  CHECK_EQ_INT(vrel_router_resolve_hostname_address(a, NAME("b"), &b_address), 0);
  CHECK_EQ_INT(b_address, address_of(b));

  /* A datagram by name, and the answer by the address it came from. */
  Mailbox at_a, at_b;
  memset(&at_a, 0, sizeof at_a);
  memset(&at_b, 0, sizeof at_b);
  CHECK_EQ_INT(vrel_router_bind_p2p_port(a, 5, on_datagram, &at_a), 0);
  CHECK_EQ_INT(vrel_router_bind_p2p_port(b, 6, on_datagram, &at_b), 0);
  CHECK_EQ_INT(vrel_router_send_p2p_to_hostname(a, NAME("b"), 6, 5, (const uint8_t*)"to b", 4), 0);
  pump(a, b);
  CHECK_EQ_INT(at_b.calls, 1);
  CHECK(same_text(at_b.host, at_b.host_len, "a"));
  CHECK_EQ_INT(at_b.address, address_of(a));
  CHECK_EQ_INT(at_b.source_port, 5);
  CHECK(same_text(at_b.payload, at_b.payload_len, "to b"));
  CHECK_EQ_INT(vrel_router_send_p2p_to_address(b, at_b.address, 5, 6, (const uint8_t*)"to a", 4),
               0);
  pump(a, b);
  CHECK_EQ_INT(at_a.calls, 1);
  CHECK(same_text(at_a.host, at_a.host_len, "b"));
  CHECK(same_text(at_a.payload, at_a.payload_len, "to a"));
  CHECK_EQ_INT(at_b.calls, 1);

  /* A stream: open, accept, data both ways, close; each end sees its own events once. */
  Events a_log, b_log;
  memset(&a_log, 0, sizeof a_log);
  memset(&b_log, 0, sizeof b_log);
  StreamEnd a_end = {&a_log, 'a'};
  StreamEnd b_end = {&b_log, 'b'};
  CHECK_EQ_INT(vrel_router_bind_p2p_stream_port(a, 10, on_stream_event, &a_end), 0);
  CHECK_EQ_INT(vrel_router_bind_p2p_stream_port(b, 20, on_stream_event, &b_end), 0);
  uint32_t opened = 0;
  CHECK_EQ_INT(vrel_router_open_p2p_stream_to_address(a, b_address, 20, 10, &opened), 0);
  pump(a, b);
  CHECK(strcmp(kinds_of(&b_log), "1") == 0);
  CHECK(strcmp(kinds_of(&a_log), "2") == 0);
  const uint32_t accepted = b_log.at[0].stream_id;
  CHECK_EQ_INT(b_log.at[0].peer_stream_id, opened);
  CHECK(same_text(b_log.at[0].peer, b_log.at[0].peer_len, "a"));
  CHECK_EQ_INT(a_log.at[0].peer_stream_id, accepted);
  CHECK_EQ_INT(a_log.at[0].stream_id, opened);

  CHECK_EQ_INT(vrel_router_send_p2p_stream(a, opened, (const uint8_t*)"hello", 5), 0);
  pump(a, b);
  CHECK_EQ_INT(vrel_router_send_p2p_stream(b, accepted, (const uint8_t*)"hi", 2), 0);
  pump(a, b);
  CHECK_EQ_INT(vrel_router_close_p2p_stream(b, accepted), 0);
  pump(a, b);
  CHECK(strcmp(kinds_of(&a_log), "234") == 0);
  CHECK(strcmp(kinds_of(&b_log), "13") == 0);
  CHECK(same_text(b_log.at[1].payload, b_log.at[1].payload_len, "hello"));
  CHECK_EQ_INT(b_log.at[1].sequence, 1);
  CHECK(same_text(a_log.at[1].payload, a_log.at[1].payload_len, "hi"));
  CHECK_EQ_INT(a_log.at[2].sequence, 2);
  CHECK_EQ_INT(vrel_router_send_p2p_stream(a, opened, NULL, 0), -10);
  CHECK_EQ_INT(vrel_router_send_p2p_stream(b, accepted, NULL, 0), -10);
  unlink_and_free(a, b, &ab, &ba);
}

/* A node not heard for the topology's expiry time (30 s) is an unknown hostname and address
 * again: sends and opens to it are refused, not sent into nothing. */
static void test_a_silent_node_is_forgotten(void) {
  RouterHandle a = named_router("a");
  RouterHandle b = named_router("b");
  Link ab, ba;
  join(a, b, &ab, &ba, LINK_PACKED);
  discover(a, "a", b, "b");
  const uint32_t b_address = address_of(b);
  uint32_t id = 0;
  CHECK_EQ_INT(vrel_router_send_p2p_to_hostname(a, NAME("b"), 6, 5, (const uint8_t*)"x", 1), 0);

  ab.peer = NULL; /* b falls silent, and hears nothing either */
  ba.peer = NULL;
  for (int i = 0; i < 35; ++i) {
    now_ms += 1000;
    CHECK_EQ_INT(vrel_router_periodic(a, 0), 0);
  }
  uint32_t out = 0;
  CHECK_EQ_INT(vrel_router_resolve_hostname_address(a, NAME("b"), &out), -10);
  CHECK_EQ_INT(vrel_router_send_p2p_to_hostname(a, NAME("b"), 6, 5, (const uint8_t*)"x", 1), -10);
  CHECK_EQ_INT(vrel_router_send_p2p_to_address(a, b_address, 6, 5, (const uint8_t*)"x", 1), -10);
  CHECK_EQ_INT(vrel_router_open_p2p_stream_to_hostname(a, NAME("b"), 20, 10, &id), -10);
  CHECK_EQ_INT(vrel_router_open_p2p_stream_to_address(a, b_address, 20, 10, &id), -10);
  CHECK_EQ_INT(vrel_router_send_p2p_to_hostname(a, NAME("a"), 6, 5, NULL, 0), 0); /* itself */

  /* Heard again, it is known again. */
  ab.peer = b;
  ba.peer = a;
  discover(a, "a", b, "b");
  CHECK_EQ_INT(vrel_router_send_p2p_to_hostname(a, NAME("b"), 6, 5, (const uint8_t*)"x", 1), 0);
  unlink_and_free(a, b, &ab, &ba);
}

/* ---- the bound on streams ---- */

enum { STREAM_LIMIT = 1024 };

static void test_stream_bound(void) {
  RouterHandle a = named_router("a");
  RouterHandle b = named_router("b");
  Link ab, ba;
  join(a, b, &ab, &ba, LINK_PACKED);
  discover(a, "a", b, "b");

  /* An open whose frame cannot be sent fails with the send's error (the side refused it: -9) and
   * leaves no stream behind. */
  uint32_t id = 99;
  ab.refuse = 1;
  for (int i = 0; i < 3; ++i) {
    CHECK_EQ_INT(vrel_router_open_p2p_stream_to_hostname(a, NAME("b"), 20, 10, &id), -9);
  }
  CHECK_EQ_INT(id, 99);

  /* With the link silent toward b, opens stay unanswered: the table fills at its bound, which the
   * failed opens above did not take from. */
  ab.refuse = 0;
  ab.peer = NULL;
  int opened = 0;
  for (int i = 0; i < STREAM_LIMIT; ++i) {
    if (vrel_router_open_p2p_stream_to_hostname(a, NAME("b"), 20, 10, &id) == 0) ++opened;
  }
  CHECK_EQ_INT(opened, STREAM_LIMIT);
  CHECK_EQ_INT(vrel_router_open_p2p_stream_to_hostname(a, NAME("b"), 20, 10, &id), -14);

  /* A peer's open past the bound is answered as refused: its opener hears Reset. */
  ab.peer = b;
  Events log;
  memset(&log, 0, sizeof log);
  StreamEnd end = {&log, 'b'};
  CHECK_EQ_INT(vrel_router_bind_p2p_stream_port(b, 30, on_stream_event, &end), 0);
  uint32_t refused = 0;
  CHECK_EQ_INT(vrel_router_open_p2p_stream_to_hostname(b, NAME("a"), 40, 30, &refused), 0);
  pump(a, b);
  CHECK(strcmp(kinds_of(&log), "5") == 0);
  CHECK_EQ_INT(log.at[0].stream_id, refused);
  CHECK_EQ_INT(vrel_router_send_p2p_stream(b, refused, NULL, 0), -10);

  /* Ending one of a's streams makes room again (id is the last one opened). */
  CHECK_EQ_INT(vrel_router_reset_p2p_stream(a, id), 0);
  CHECK_EQ_INT(vrel_router_open_p2p_stream_to_hostname(a, NAME("b"), 20, 10, &id), 0);
  unlink_and_free(a, b, &ab, &ba);
}

/* ---- frames as the wire brings them ---- */

/* A hand-written datagram frame: to port 7 from port 20 of node address 4242 (0x1092), sender
 * "trusted", payload "x". */
static const uint8_t kFrame[] = {1, 7, 0, 20,  0,   0x92, 0x10, 0,   0,   7,   0,  1,
                                 0, 0, 0, 't', 'r', 'u',  's',  't', 'e', 'd', 'x'};

static PacketView p2p_view(const char* sender, const uint8_t* frame, size_t len) {
  static const uint32_t endpoint = EP_DISCOVERY;
  PacketView view;
  memset(&view, 0, sizeof view);
  view.ty = TY_P2P;
  view.sender = sender;
  view.sender_len = strlen(sender);
  view.endpoints = &endpoint;
  view.num_endpoints = 1;
  view.timestamp_ms = 5;
  view.payload = frame;
  view.payload_len = view.data_size = len;
  return view;
}

static void test_frames_from_the_wire(void) {
  RouterHandle h = named_router("self");
  Mailbox box;
  memset(&box, 0, sizeof box);
  CHECK_EQ_INT(vrel_router_bind_p2p_port(h, 7, on_datagram, &box), 0);
  Events log;
  memset(&log, 0, sizeof log);
  StreamEnd end = {&log, 's'};
  CHECK_EQ_INT(vrel_router_bind_p2p_stream_port(h, 7, on_stream_event, &end), 0);

  PacketView view = p2p_view("trusted", kFrame, sizeof kFrame);
  CHECK_EQ_INT(vrel_router_receive(h, &view), 0);
  CHECK_EQ_INT(box.calls, 1);
  CHECK(same_text(box.host, box.host_len, "trusted"));
  CHECK_EQ_INT(box.address, 4242);
  CHECK_EQ_INT(box.source_port, 20);
  CHECK_EQ_INT(box.destination_port, 7);
  CHECK(same_text(box.payload, box.payload_len, "x"));

  /* A frame naming another sender than its packet is dropped: callbacks never see a spoofed
   * source. */
  view = p2p_view("mallory", kFrame, sizeof kFrame);
  CHECK_EQ_INT(vrel_router_receive(h, &view), 0);
  CHECK_EQ_INT(box.calls, 1);

  /* Malformed frames: their error, nothing delivered. */
  uint8_t frame[sizeof kFrame + 1];
  memcpy(frame, kFrame, sizeof kFrame);
  frame[sizeof kFrame] = 0;
  view = p2p_view("trusted", frame, sizeof frame); /* a trailing byte */
  CHECK_EQ_INT(vrel_router_receive(h, &view), -13);
  view = p2p_view("trusted", kFrame, 14); /* shorter than the head */
  CHECK_EQ_INT(vrel_router_receive(h, &view), -13);
  memcpy(frame, kFrame, sizeof kFrame);
  frame[0] = 2; /* version */
  view = p2p_view("trusted", frame, sizeof kFrame);
  CHECK_EQ_INT(vrel_router_receive(h, &view), -13);
  memcpy(frame, kFrame, sizeof kFrame);
  frame[15] = 0xFF; /* a hostname that is not UTF-8 */
  view = p2p_view("trusted", frame, sizeof kFrame);
  CHECK_EQ_INT(vrel_router_receive(h, &view), -13);
  /* A payload that begins with the stream magic is a stream frame, here a short one. */
  static const uint8_t kShortStream[] = {1,   7,   0,   20,  0,   0x92, 0x10, 0,   0,
                                         7,   0,   4,   0,   0,   0,    't',  'r', 'u',
                                         's', 't', 'e', 'd', 'V', 'D',  'S',  'P'};
  view = p2p_view("trusted", kShortStream, sizeof kShortStream);
  CHECK_EQ_INT(vrel_router_receive(h, &view), -13);
  CHECK_EQ_INT(box.calls, 1);
  CHECK_EQ_INT(log.count, 0);
  vrel_router_free(h);
}

/* ---- argument checks ---- */

static int ignore_datagram(const CP2pDatagramInfo* info, void* user) {
  (void)info;
  (void)user;
  return 0;
}
static int ignore_event(const CP2pStreamEvent* event, void* user) {
  (void)event;
  (void)user;
  return 0;
}

static void test_argument_checks(void) {
  RouterHandle h = named_router("self");
  const uint32_t self = address_of(h);
  uint32_t out = 77;
  const uint8_t byte = 1;

  /* A NULL handle. */
  CHECK_EQ_INT(vrel_router_bind_p2p_port(NULL, 1, ignore_datagram, NULL), -10);
  CHECK_EQ_INT(vrel_router_bind_p2p_stream_port(NULL, 1, ignore_event, NULL), -10);
  CHECK_EQ_INT(vrel_router_clear_p2p_port(NULL, 1), -10);
  CHECK_EQ_INT(vrel_router_clear_p2p_stream_port(NULL, 1), -10);
  CHECK_EQ_INT(vrel_router_resolve_hostname_address(NULL, NAME("self"), &out), -10);
  CHECK_EQ_INT(vrel_router_send_p2p_to_address(NULL, self, 1, 1, NULL, 0), -10);
  CHECK_EQ_INT(vrel_router_send_p2p_to_hostname(NULL, NAME("self"), 1, 1, NULL, 0), -10);
  CHECK_EQ_INT(vrel_router_open_p2p_stream_to_address(NULL, self, 1, 1, &out), -10);
  CHECK_EQ_INT(vrel_router_open_p2p_stream_to_hostname(NULL, NAME("self"), 1, 1, &out), -10);
  CHECK_EQ_INT(vrel_router_send_p2p_stream(NULL, 1, NULL, 0), -10);
  CHECK_EQ_INT(vrel_router_close_p2p_stream(NULL, 1), -10);
  CHECK_EQ_INT(vrel_router_reset_p2p_stream(NULL, 1), -10);

  /* Bindings: port 0 and a NULL callback. */
  CHECK_EQ_INT(vrel_router_bind_p2p_port(h, 0, ignore_datagram, NULL), -10);
  CHECK_EQ_INT(vrel_router_bind_p2p_port(h, 1, NULL, NULL), -10);
  CHECK_EQ_INT(vrel_router_bind_p2p_stream_port(h, 0, ignore_event, NULL), -10);
  CHECK_EQ_INT(vrel_router_bind_p2p_stream_port(h, 1, NULL, NULL), -10);
  CHECK_EQ_INT(vrel_router_clear_p2p_port(h, 0), 0);

  /* Names: unknown (case counts), not UTF-8, NULL with a length; the out pointer. */
  CHECK_EQ_INT(vrel_router_resolve_hostname_address(h, NAME("Self"), &out), -10);
  CHECK_EQ_INT(vrel_router_resolve_hostname_address(h, NAME("other"), &out), -10);
  CHECK_EQ_INT(vrel_router_resolve_hostname_address(h, NAME("\xff"), &out), -10);
  CHECK_EQ_INT(vrel_router_resolve_hostname_address(h, NULL, 4, &out), -10);
  CHECK_EQ_INT(vrel_router_resolve_hostname_address(h, NAME("self"), NULL), -10);
  CHECK_EQ_INT(out, 77);
  CHECK_EQ_INT(vrel_router_resolve_hostname_address(h, NULL, 0, &out), -10); /* "" is unknown */

  /* Sends: unknown destinations, port 0, a NULL payload with a length. */
  CHECK_EQ_INT(vrel_router_send_p2p_to_hostname(h, NAME("other"), 1, 1, NULL, 0), -10);
  CHECK_EQ_INT(vrel_router_send_p2p_to_hostname(h, NAME("s\xc3"), 1, 1, NULL, 0), -10);
  CHECK_EQ_INT(vrel_router_send_p2p_to_address(h, self + 1, 1, 1, NULL, 0), -10);
  CHECK_EQ_INT(vrel_router_send_p2p_to_address(h, self, 0, 1, &byte, 1), -10);
  CHECK_EQ_INT(vrel_router_send_p2p_to_address(h, self, 1, 1, NULL, 1), -10);
  CHECK_EQ_INT(vrel_router_send_p2p_to_hostname(h, NAME("self"), 1, 1, NULL, 1), -10);

  /* Opens: the out pointer, either port 0, unknown destinations; the id is left alone. */
  CHECK_EQ_INT(vrel_router_open_p2p_stream_to_address(h, self, 1, 1, NULL), -10);
  CHECK_EQ_INT(vrel_router_open_p2p_stream_to_hostname(h, NAME("self"), 1, 1, NULL), -10);
  CHECK_EQ_INT(vrel_router_open_p2p_stream_to_address(h, self, 0, 1, &out), -10);
  CHECK_EQ_INT(vrel_router_open_p2p_stream_to_address(h, self, 1, 0, &out), -10);
  CHECK_EQ_INT(vrel_router_open_p2p_stream_to_address(h, self + 1, 1, 1, &out), -10);
  CHECK_EQ_INT(vrel_router_open_p2p_stream_to_hostname(h, NAME("other"), 1, 1, &out), -10);
  CHECK_EQ_INT(out, 77);

  /* Stream operations on ids that are not open; data NULL with a length. */
  CHECK_EQ_INT(vrel_router_send_p2p_stream(h, 42, &byte, 1), -10);
  CHECK_EQ_INT(vrel_router_close_p2p_stream(h, 42), -10);
  CHECK_EQ_INT(vrel_router_reset_p2p_stream(h, 0), -10);
  CHECK_EQ_INT(vrel_router_open_p2p_stream_to_address(h, self, 1, 2, &out), 0);
  CHECK_EQ_INT(vrel_router_send_p2p_stream(h, out, NULL, 1), -10);

  /* A sender id of 65535 bytes still fits a frame; one byte more does not (-12). */
  char* long_name = (char*)malloc(65536);
  CHECK(long_name != NULL);
  if (long_name != NULL) {
    memset(long_name, 'n', 65536);
    CHECK_EQ_INT(vrel_router_set_sender_id(h, long_name, 65535), 0);
    CHECK_EQ_INT(vrel_router_send_p2p_to_address(h, address_of(h), 1, 1, NULL, 0), 0);
    CHECK_EQ_INT(vrel_router_set_sender_id(h, long_name, 65536), 0);
    CHECK_EQ_INT(vrel_router_send_p2p_to_address(h, address_of(h), 1, 1, NULL, 0), -12);
    free(long_name);
  }
  vrel_router_free(h);
}

/* ---- the payload bound ---- */

/* A datagram or stream payload larger than a packet carries is refused with -18, whatever its
 * length (above 32 bits too, where no byte of it is read); a stream write refused so leaves the
 * stream's numbering where it was. */
static void test_payload_bound(void) {
  RouterHandle h = named_router("self");
  const uint32_t self = address_of(h);
  Mailbox box;
  memset(&box, 0, sizeof box);
  CHECK_EQ_INT(vrel_router_bind_p2p_port(h, 5, on_datagram, &box), 0);
  Events log;
  memset(&log, 0, sizeof log);
  StreamEnd acceptor = {&log, 'a'};
  CHECK_EQ_INT(vrel_router_bind_p2p_stream_port(h, 20, on_stream_event, &acceptor), 0);
  uint32_t id = 0;
  CHECK_EQ_INT(vrel_router_open_p2p_stream_to_address(h, self, 20, 10, &id), 0);
  memset(&log, 0, sizeof log);

  const size_t bound = (size_t)16 * 1024 * 1024;
  const size_t datagram_head = 15 + strlen("self");
  uint8_t* big = (uint8_t*)calloc(bound + 1, 1);
  CHECK(big != NULL);
  if (big != NULL) {
    CHECK_EQ_INT(vrel_router_send_p2p_to_address(h, self, 5, 5, big, bound - datagram_head), 0);
    CHECK_EQ_INT(box.calls, 1);
    CHECK_EQ_INT(vrel_router_send_p2p_to_address(h, self, 5, 5, big, bound - datagram_head + 1),
                 -18);
    CHECK_EQ_INT(vrel_router_send_p2p_to_hostname(h, NAME("self"), 5, 5, big, bound + 1), -18);
    CHECK_EQ_INT(vrel_router_send_p2p_stream(h, id, big, bound + 1), -18);
    free(big);
  }
#if SIZE_MAX > UINT32_MAX
  const uint8_t byte = 1;
  const size_t beyond_32_bits[] = {((size_t)1 << 32) + 1, SIZE_MAX};
  for (size_t i = 0; i < 2; ++i) {
    CHECK_EQ_INT(vrel_router_send_p2p_to_address(h, self, 5, 5, &byte, beyond_32_bits[i]), -18);
    CHECK_EQ_INT(
        vrel_router_send_p2p_to_hostname(h, NAME("self"), 5, 5, &byte, beyond_32_bits[i]), -18);
    CHECK_EQ_INT(vrel_router_send_p2p_stream(h, id, &byte, beyond_32_bits[i]), -18);
  }
#endif
  CHECK_EQ_INT(box.calls, 1);
  /* Nothing refused reached the stream's other end; the next frame is numbered 1. */
  CHECK_EQ_INT(vrel_router_send_p2p_stream(h, id, (const uint8_t*)"x", 1), 0);
  CHECK(strcmp(kinds_of(&log), "3") == 0);
  CHECK_EQ_INT(log.at[0].sequence, 1);
  vrel_router_free(h);
}

int main(void) {
  test_datagrams_to_itself();
  test_nested_sends_to_itself();
  test_stream_to_itself();
  test_two_routers_by_name_and_address();
  test_a_silent_node_is_forgotten();
  test_stream_bound();
  test_frames_from_the_wire();
  test_argument_checks();
  test_payload_bound();
  return check_finish();
}
