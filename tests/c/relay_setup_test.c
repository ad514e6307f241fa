/* Building and releasing C Relays and calling every Relay function on its own: constructors and
 * their memory limits, the sender id, sides (every add form, ids, removal, switches), routes,
 * link probe samples, the receive entry points, the queues, discovery and the topology export,
 * with the refusals of bad arguments. The Relays' sides are tapes that keep what they are handed.
 */
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "check.h"
#include "named_routers.h"
#include "router_links.h"
#include "vrelmox.h"

#define NAME(s) s, sizeof(s) - 1

enum {
  EP = 141,
  TY = 710,        /* Dynamic UInt8 on EP */
  TY_SEALED = 711, /* Dynamic UInt8 on EP, end-to-end protection required */
  TY_UNREGISTERED = 4000,
  TY_SCHEMA = 10,
  TY_LEAVE = 15,
};

static const uint32_t kEp[] = {EP};

static void register_schema(void) {
  CHECK_EQ_INT(vrel_endpoint_register(EP, NAME("CAPI_RELAY_EP"), false), 0);
  CHECK_EQ_INT(vrel_dtype_register(TY, NAME("CAPI_RELAY_BYTES"), false, 0, 2, 0, 0, 10, kEp, 1), 0);
  CHECK_EQ_INT(
      vrel_dtype_register(TY_SEALED, NAME("CAPI_RELAY_SEALED"), false, 0, 2, 0, 0, 10, kEp, 1), 0);
  CHECK_EQ_INT(vrel_dtype_set_e2e_encryption_policy(TY_SEALED, 2), 0);
}

/* How many frames of data type ty the tape kept. */
static int frames_of(const Tape* tape, uint32_t ty) {
  int n = 0;
  for (int i = 0; i < tape->frames && i < TAPE_MAX; ++i) n += tape->types[i] == ty;
  return n;
}

/* The packed bytes of a TY packet from "host" carrying `byte`; their length. */
static size_t packed_data(uint8_t* out, size_t cap, uint8_t byte) {
  const PacketView view = host_view(TY, kEp, &byte, 1, 5);
  const int32_t len = vrel_pkt_pack(&view, out, cap);
  CHECK(len > 0 && (size_t)len <= cap);
  return len > 0 ? (size_t)len : 0;
}

/* The Relay's topology document (empty text when it does not fit). */
static const char* topology_of(RelayHandle relay) {
  static char text[4096];
  text[0] = '\0';
  CHECK_EQ_INT(vrel_relay_export_topology(relay, text, sizeof text), 0);
  return text;
}

/* The sender id of a packed packet. */
static int sender_is(const uint8_t* bytes, size_t len, const char* sender, size_t sender_len) {
  OwnedPacket* packet = vrel_pkt_unpack_owned(bytes, len);
  PacketView view;
  memset(&view, 0, sizeof view);
  if (packet != NULL) vrel_owned_pkt_view(packet, &view);
  const int same = packet != NULL && view.sender_len == sender_len &&
                   (sender_len == 0 || memcmp(view.sender, sender, sender_len) == 0);
  vrel_owned_pkt_free(packet);
  return same;
}

/* A Relay with two packed sides whose transmissions land on tapes: 0 "in" and 1 "out". */
typedef struct Pair {
  RelayHandle relay;
  Tape in, out;
} Pair;

static void pair_open(Pair* pair) {
  memset(pair, 0, sizeof *pair);
  pair->relay = vrel_relay_new(fake_clock, NULL);
  CHECK_EQ_INT(vrel_relay_add_side_packed(pair->relay, NAME("in"), tape_tx, &pair->in, false), 0);
  CHECK_EQ_INT(vrel_relay_add_side_packed(pair->relay, NAME("out"), tape_tx, &pair->out, false), 1);
}

/* Hands the Relay a TY packet carrying `byte` on side 0. */
static void pair_receive(Pair* pair, uint8_t byte) {
  uint8_t packed[128];
  CHECK_EQ_INT(vrel_relay_rx_packed_from_side(pair->relay, 0, packed,
                                              packed_data(packed, sizeof packed, byte)),
               0);
}

static void test_constructors(void) {
  RelayHandle plain = vrel_relay_new(NULL, NULL); /* a monotonic clock */
  RelayHandle timed = vrel_relay_new(fake_clock, NULL);
  RelayHandle defaults = vrel_relay_new_with_memory(fake_clock, NULL, NULL);
  CHECK(plain != NULL && timed != NULL && defaults != NULL);
  CHECK(strstr(topology_of(plain), "\"routers\":[{\"sender_id\":\"RELAY\"") != NULL);

  /* Valid limits: 1 <= starting_queue_size <= max_queue_budget, max_recent_rx_ids > 0 and a
   * finite queue_grow_step of at least 1.0. */
  static const struct {
    MemoryConfig memory;
    int valid;
  } cases[] = {
      {{102400, 128, 128, 3.2}, 1}, {{100, 1, 100, 1.0}, 1}, {{100, 1, 1, 1.0}, 1},
      {{100, 1, 0, 3.2}, 0},        {{100, 1, 101, 3.2}, 0}, {{100, 0, 10, 3.2}, 0},
      {{100, 1, 10, 0.5}, 0},       {{100, 1, 10, NAN}, 0},  {{100, 1, 10, INFINITY}, 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    RelayHandle h = vrel_relay_new_with_memory(fake_clock, NULL, &cases[i].memory);
    CHECK_EQ_INT(h != NULL, cases[i].valid);
    vrel_relay_free(h);
  }
  vrel_relay_free(plain);
  vrel_relay_free(timed);
  vrel_relay_free(defaults);
  vrel_relay_free(NULL);
}

static void test_null_handle(void) {
  bool announced = false;
  char text[8];
  const PacketView view = host_view(TY, kEp, "x", 1, 0);
  const int32_t results[] = {
      vrel_relay_set_sender_id(NULL, NAME("x")),
      vrel_relay_add_side_packed(NULL, NAME("s"), tape_tx, NULL, false),
      vrel_relay_add_side_packed_small_packets(NULL, NAME("s"), tape_tx, NULL, false, 0),
      vrel_relay_add_side_packed_profile(NULL, NAME("s"), tape_tx, NULL, false, 0, 0, 0, 64),
      vrel_relay_add_side_packet(NULL, NAME("s"), inbox_packet, NULL, false),
      vrel_relay_remove_side(NULL, 0),
      vrel_relay_set_side_ingress_enabled(NULL, 0, true),
      vrel_relay_set_side_egress_enabled(NULL, 0, true),
      vrel_relay_set_route(NULL, -1, 0, true),
      vrel_relay_clear_route(NULL, -1, 0),
      vrel_relay_set_typed_route(NULL, -1, TY, 0, true),
      vrel_relay_clear_typed_route(NULL, -1, TY, 0),
      vrel_relay_set_route_weight(NULL, -1, 0, 1),
      vrel_relay_clear_route_weight(NULL, -1, 0),
      vrel_relay_set_route_priority(NULL, -1, 0, 1),
      vrel_relay_clear_route_priority(NULL, -1, 0),
      vrel_relay_set_source_route_mode(NULL, -1, 0),
      vrel_relay_clear_source_route_mode(NULL, -1),
      vrel_relay_note_side_link_probe_sample(NULL, 0, 10, 10),
      vrel_relay_rx_packed_from_side(NULL, 0, (const uint8_t*)"x", 1),
      vrel_relay_rx_packet_from_side(NULL, 0, &view),
      vrel_relay_clear_queues(NULL),
      vrel_relay_process_rx_queue(NULL),
      vrel_relay_process_rx_queue_with_timeout(NULL, 5),
      vrel_relay_process_tx_queue(NULL),
      vrel_relay_process_tx_queue_with_timeout(NULL, 5),
      vrel_relay_process_all_queues(NULL),
      vrel_relay_process_all_queues_with_timeout(NULL, 5),
      vrel_relay_periodic(NULL, 5),
      vrel_relay_poll_discovery(NULL, &announced),
      vrel_relay_announce_discovery(NULL),
      vrel_relay_announce_leave(NULL),
      vrel_relay_export_topology(NULL, text, sizeof text),
      vrel_relay_export_topology_len(NULL),
  };
  for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i) CHECK_EQ_INT(results[i], -10);
}

/* The sender id is the name of what the Relay makes itself: its announcements and its leave. */
static void test_sender_id(void) {
  RelayHandle relay = vrel_relay_new(fake_clock, NULL);
  Tape tape;
  memset(&tape, 0, sizeof tape);
  CHECK_EQ_INT(vrel_relay_add_side_packed(relay, NAME("tape"), tape_tx, &tape, false), 0);
  CHECK_EQ_INT(vrel_relay_set_sender_id(relay, NAME("hub")), 0);
  CHECK(strstr(topology_of(relay), "\"routers\":[{\"sender_id\":\"hub\"") != NULL);
  CHECK_EQ_INT(vrel_relay_announce_leave(relay), 0);
  CHECK_EQ_INT(tape.frames, 0); /* queued, not sent */
  CHECK_EQ_INT(vrel_relay_process_tx_queue(relay), 0);
  CHECK_EQ_INT(frames_of(&tape, TY_LEAVE), 1);
  CHECK(sender_is(tape.last, tape.last_len, "hub", 3));

  static const struct {
    const char* text;
    size_t len;
    int32_t status;
  } cases[] = {
      {NULL, 0, -10},       /* the empty id: refused, the name stays */
      {NULL, 3, -10},       /* NULL with a length */
      {"\xff\xfe", 2, -10}, /* not UTF-8 */
      {"h\xc3\xa9", 3, 0},  /* UTF-8 */
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    CHECK_EQ_INT(vrel_relay_set_sender_id(relay, cases[i].text, cases[i].len), cases[i].status);
  }
  CHECK_EQ_INT(vrel_relay_announce_leave(relay), 0);
  CHECK_EQ_INT(vrel_relay_process_tx_queue(relay), 0);
  CHECK(sender_is(tape.last, tape.last_len, "h\xc3\xa9", 3));
  vrel_relay_free(relay);
}

static void test_sides(void) {
  RelayHandle relay = vrel_relay_new(fake_clock, NULL);
  Tape tapes[4];
  memset(tapes, 0, sizeof tapes);
  Inbox inbox;
  memset(&inbox, 0, sizeof inbox);
  CHECK_EQ_INT(vrel_relay_add_side_packed(relay, NAME("a"), tape_tx, &tapes[0], false), 0);
  CHECK_EQ_INT(
      vrel_relay_add_side_packed_small_packets(relay, NAME("b"), tape_tx, &tapes[1], false, 0), 1);
  CHECK_EQ_INT(
      vrel_relay_add_side_packed_profile(relay, NULL, 0, tape_tx, &tapes[2], true, 3, 0, 0, 64), 2);
  CHECK_EQ_INT(vrel_relay_add_side_packet(relay, "\xff", 1, inbox_packet, &inbox, false), 3);

  /* The lowest free id is taken again; a removed id is refused afterwards. */
  CHECK_EQ_INT(vrel_relay_remove_side(relay, 1), 0);
  CHECK_EQ_INT(vrel_relay_remove_side(relay, 1), -10);
  CHECK_EQ_INT(vrel_relay_set_side_ingress_enabled(relay, 1, false), -10);
  CHECK_EQ_INT(vrel_relay_set_side_egress_enabled(relay, 1, false), -10);
  CHECK_EQ_INT(
      vrel_relay_add_side_packed_small_packets(relay, NAME("b2"), tape_tx, &tapes[3], false, 512),
      1);

  static const struct {
    int32_t side;
    int32_t status;
  } switches[] = {{0, 0}, {3, 0}, {-1, -10}, {4, -10}};
  for (size_t i = 0; i < sizeof switches / sizeof switches[0]; ++i) {
    CHECK_EQ_INT(vrel_relay_set_side_ingress_enabled(relay, switches[i].side, true),
                 switches[i].status);
    CHECK_EQ_INT(vrel_relay_set_side_egress_enabled(relay, switches[i].side, true),
                 switches[i].status);
  }
  CHECK_EQ_INT(vrel_relay_remove_side(relay, -1), -10);
  CHECK_EQ_INT(vrel_relay_remove_side(relay, 9), -10);

  /* Refused adds: a NULL callback, a profile past the table. */
  CHECK_EQ_INT(vrel_relay_add_side_packed(relay, NAME("x"), NULL, NULL, false), -10);
  CHECK_EQ_INT(vrel_relay_add_side_packed_small_packets(relay, NAME("x"), NULL, NULL, false, 0),
               -10);
  CHECK_EQ_INT(vrel_relay_add_side_packed_profile(relay, NAME("x"), NULL, NULL, false, 0, 0, 0, 64),
               -10);
  CHECK_EQ_INT(
      vrel_relay_add_side_packed_profile(relay, NAME("x"), tape_tx, &tapes[2], false, 4, 0, 0, 64),
      -10);
  CHECK_EQ_INT(vrel_relay_add_side_packet(relay, NAME("x"), NULL, NULL, false), -10);

  /* The announcements show the framing: the plain and the small-packet side without a frame
   * limit carry bare packed packets, the small-packet side with one and the ipv4_like side carry
   * side frames (no packed packet at their start). */
  CHECK_EQ_INT(vrel_relay_process_all_queues(relay), 0);
  CHECK(tapes[0].frames > 0 && tapes[1].frames == 0 && tapes[2].frames > 0 && tapes[3].frames > 0);
  CHECK(frames_of(&tapes[0], 0xFFFFFFFFu) == 0);
  CHECK(frames_of(&tapes[2], 0xFFFFFFFFu) == tapes[2].frames);
  CHECK(frames_of(&tapes[3], 0xFFFFFFFFu) == tapes[3].frames);
  CHECK(inbox.packets > 0);
  vrel_relay_free(relay);

  /* Side 1's own Relay, alone: a small-packet side without a frame limit has no templates. */
  RelayHandle bare = vrel_relay_new(fake_clock, NULL);
  Tape tape;
  memset(&tape, 0, sizeof tape);
  CHECK_EQ_INT(vrel_relay_add_side_packed_small_packets(bare, NAME("b"), tape_tx, &tape, false, 0),
               0);
  CHECK_EQ_INT(vrel_relay_process_all_queues(bare), 0);
  CHECK(tape.frames > 0 && frames_of(&tape, 0xFFFFFFFFu) == 0);
  vrel_relay_free(bare);
}

static void test_routes_and_probes(void) {
  Pair pair;
  pair_open(&pair);
  RelayHandle relay = pair.relay;
  static const struct {
    int32_t src, dst;
    uint32_t ty;
    int32_t status; /* of every call taking these arguments */
  } cases[] = {
      {-1, 0, TY, 0},   {0, 1, TY, 0},   {-2, 0, TY, -10},
      {0, -1, TY, -10}, {0, 7, TY, -10}, {7, 0, TY, -10},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const int32_t s = cases[i].src, d = cases[i].dst, want = cases[i].status;
    CHECK_EQ_INT(vrel_relay_set_route(relay, s, d, true), want);
    CHECK_EQ_INT(vrel_relay_clear_route(relay, s, d), want);
    CHECK_EQ_INT(vrel_relay_set_typed_route(relay, s, cases[i].ty, d, true), want);
    CHECK_EQ_INT(vrel_relay_clear_typed_route(relay, s, cases[i].ty, d), want);
    CHECK_EQ_INT(vrel_relay_set_route_weight(relay, s, d, 3), want);
    CHECK_EQ_INT(vrel_relay_clear_route_weight(relay, s, d), want);
    CHECK_EQ_INT(vrel_relay_set_route_priority(relay, s, d, 2), want);
    CHECK_EQ_INT(vrel_relay_clear_route_priority(relay, s, d), want);
  }
  /* An unregistered type is refused before the sides are looked at. */
  CHECK_EQ_INT(vrel_relay_set_typed_route(relay, -1, TY_UNREGISTERED, 7, true), -3);
  CHECK_EQ_INT(vrel_relay_clear_typed_route(relay, -1, TY_UNREGISTERED, 7), -3);

  static const struct {
    int32_t src;
    uint32_t mode;
    int32_t status;
  } modes[] = {{-1, 0, 0}, {0, 1, 0}, {1, 2, 0}, {0, 3, -10}, {-2, 0, -10}, {7, 0, -10}};
  for (size_t i = 0; i < sizeof modes / sizeof modes[0]; ++i) {
    CHECK_EQ_INT(vrel_relay_set_source_route_mode(relay, modes[i].src, modes[i].mode),
                 modes[i].status);
  }
  CHECK_EQ_INT(vrel_relay_clear_source_route_mode(relay, 0), 0);
  CHECK_EQ_INT(vrel_relay_clear_source_route_mode(relay, -2), -10);

  CHECK_EQ_INT(vrel_relay_note_side_link_probe_sample(relay, 0, 512, 1000), 0);
  CHECK_EQ_INT(vrel_relay_note_side_link_probe_sample(relay, 1, 0, 0), 0);
  CHECK_EQ_INT(vrel_relay_note_side_link_probe_sample(relay, -1, 512, 1000), -10);
  CHECK_EQ_INT(vrel_relay_note_side_link_probe_sample(relay, 2, 512, 1000), -10);
  vrel_relay_free(relay);
}

/* A packet received on side 0 leaves on side 1 (the only other side) unless a route forbids it. */
static void test_receive_and_forward(void) {
  Pair pair;
  pair_open(&pair);
  RelayHandle relay = pair.relay;
  uint8_t packed[128];
  const size_t len = packed_data(packed, sizeof packed, 0x2a);
  const PacketView view = host_view(TY, kEp, "\x2b", 1, 5);
  PacketView bad = view;
  bad.ty = TY_UNREGISTERED;

  static const struct {
    uint32_t side;
    int null_bytes;
    int32_t status;
  } packed_cases[] = {{0, 0, 0}, {2, 0, -9}, {0, 1, -10}};
  for (size_t i = 0; i < sizeof packed_cases / sizeof packed_cases[0]; ++i) {
    CHECK_EQ_INT(vrel_relay_rx_packed_from_side(relay, packed_cases[i].side,
                                                packed_cases[i].null_bytes ? NULL : packed, len),
                 packed_cases[i].status);
  }
  CHECK_EQ_INT(vrel_relay_rx_packet_from_side(relay, 0, &view), 0);
  CHECK_EQ_INT(vrel_relay_rx_packet_from_side(relay, 0, NULL), -10);
  CHECK_EQ_INT(vrel_relay_rx_packet_from_side(relay, 0, &bad), -3);
  CHECK_EQ_INT(vrel_relay_rx_packet_from_side(relay, 5, &view), -9);

  CHECK_EQ_INT(pair.out.frames, 0); /* receiving only queues */
  CHECK_EQ_INT(vrel_relay_process_all_queues(relay), 0);
  CHECK_EQ_INT(frames_of(&pair.out, TY), 2);
  CHECK_EQ_INT(frames_of(&pair.in, TY), 0); /* never back where it came from */

  /* A side whose ingress is off takes nothing. */
  CHECK_EQ_INT(vrel_relay_set_side_ingress_enabled(relay, 0, false), 0);
  CHECK_EQ_INT(vrel_relay_rx_packed_from_side(relay, 0, packed, len), -9);
  CHECK_EQ_INT(vrel_relay_rx_packet_from_side(relay, 0, &view), -9);
  CHECK_EQ_INT(vrel_relay_set_side_ingress_enabled(relay, 0, true), 0);

  /* A route forbids the pair, and clearing it permits it again. */
  CHECK_EQ_INT(vrel_relay_set_route(relay, 0, 1, false), 0);
  pair_receive(&pair, 1);
  CHECK_EQ_INT(vrel_relay_process_all_queues(relay), 0);
  CHECK_EQ_INT(frames_of(&pair.out, TY), 2);
  CHECK_EQ_INT(vrel_relay_clear_route(relay, 0, 1), 0);
  pair_receive(&pair, 2);
  CHECK_EQ_INT(vrel_relay_process_all_queues(relay), 0);
  CHECK_EQ_INT(frames_of(&pair.out, TY), 3);
  vrel_relay_free(relay);
}

/* What is queued goes with clear_queues, with egress switched off (for that side) and with the
 * removal of the side it came from. */
static void test_queue_purges(void) {
  Pair pair;
  pair_open(&pair);
  RelayHandle relay = pair.relay;
  pair_receive(&pair, 1);
  CHECK_EQ_INT(vrel_relay_clear_queues(relay), 0);
  CHECK_EQ_INT(vrel_relay_process_all_queues(relay), 0);
  CHECK_EQ_INT(frames_of(&pair.out, TY), 0);

  /* Received and handled, waiting to be sent when egress goes off. */
  pair_receive(&pair, 2);
  CHECK_EQ_INT(vrel_relay_process_rx_queue(relay), 0);
  CHECK_EQ_INT(vrel_relay_set_side_egress_enabled(relay, 1, false), 0);
  CHECK_EQ_INT(vrel_relay_set_side_egress_enabled(relay, 1, true), 0);
  CHECK_EQ_INT(vrel_relay_process_tx_queue(relay), 0);
  CHECK_EQ_INT(frames_of(&pair.out, TY), 0);

  pair_receive(&pair, 3);
  CHECK_EQ_INT(vrel_relay_remove_side(relay, 0), 0);
  CHECK_EQ_INT(vrel_relay_process_all_queues(relay), 0);
  CHECK_EQ_INT(frames_of(&pair.out, TY), 0);
  vrel_relay_free(relay);
}

/* A decoded packet of a type that requires end-to-end protection never goes out in plaintext on
 * a packed side: the Relay refuses that send, and drops and counts the packet it received (no
 * processing call fails for a packet a peer sent). A packet side takes it as it is. */
static void test_sealed_type_not_packed_in_plaintext(void) {
  RelayHandle relay = vrel_relay_new(fake_clock, NULL);
  Tape out;
  memset(&out, 0, sizeof out);
  Inbox inbox;
  memset(&inbox, 0, sizeof inbox);
  CHECK_EQ_INT(vrel_relay_add_side_packet(relay, NAME("in"), inbox_packet, &inbox, false), 0);
  CHECK_EQ_INT(vrel_relay_add_side_packed(relay, NAME("out"), tape_tx, &out, false), 1);
  const PacketView view = host_view(TY_SEALED, kEp, "\x01", 1, 5);
  CHECK_EQ_INT(vrel_relay_rx_packet_from_side(relay, 0, &view), 0);
  CHECK_EQ_INT(vrel_relay_process_all_queues(relay), 0);
  CHECK_EQ_INT(frames_of(&out, TY_SEALED), 0);
  char stats[8192];
  memset(stats, 0, sizeof stats);
  CHECK(vrel_relay_export_runtime_stats(relay, stats, sizeof stats) >= 0);
  CHECK(strstr(stats, "\"received_packets_dropped\":1") != NULL);
  vrel_relay_free(relay);
}

static void test_discovery_calls(void) {
  RelayHandle relay = vrel_relay_new(fake_clock, NULL);
  bool announced = true;
  /* No side: nothing to announce on. */
  CHECK_EQ_INT(vrel_relay_poll_discovery(relay, &announced), 0);
  CHECK(!announced);
  CHECK_EQ_INT(vrel_relay_periodic(relay, 0), 0);
  CHECK_EQ_INT(vrel_relay_announce_discovery(relay), 0);

  Tape tape;
  memset(&tape, 0, sizeof tape);
  CHECK_EQ_INT(vrel_relay_add_side_packed(relay, NAME("tape"), tape_tx, &tape, false), 0);
  CHECK_EQ_INT(vrel_relay_poll_discovery(relay, &announced), 0);
  CHECK(announced);
  CHECK_EQ_INT(vrel_relay_poll_discovery(relay, NULL), 0); /* not due again */
  CHECK_EQ_INT(tape.frames, 0);                            /* queued, not sent */
  CHECK_EQ_INT(vrel_relay_process_tx_queue_with_timeout(relay, 50), 0);
  const int announcement = tape.frames;
  CHECK(announcement > 0);
  CHECK_EQ_INT(frames_of(&tape, TY_SCHEMA), 0);

  /* The host's announcement carries the schema. */
  CHECK_EQ_INT(vrel_relay_announce_discovery(relay), 0);
  CHECK_EQ_INT(tape.frames, announcement);
  CHECK_EQ_INT(vrel_relay_process_all_queues_with_timeout(relay, 50), 0);
  CHECK_EQ_INT(frames_of(&tape, TY_SCHEMA), 1);

  /* The leave is queued and sent by the next processing call. */
  CHECK_EQ_INT(vrel_relay_announce_leave(relay), 0);
  CHECK_EQ_INT(frames_of(&tape, TY_LEAVE), 0);
  CHECK_EQ_INT(vrel_relay_process_rx_queue_with_timeout(relay, 50), 0);
  CHECK_EQ_INT(frames_of(&tape, TY_LEAVE), 0); /* the receive queue only */
  CHECK_EQ_INT(vrel_relay_periodic(relay, 50), 0);
  CHECK_EQ_INT(frames_of(&tape, TY_LEAVE), 1);
  vrel_relay_free(relay);
}

/* The topology export under the text-out rule. */
static void test_export_text_out(void) {
  RelayHandle relay = vrel_relay_new(fake_clock, NULL);
  const int32_t needed = vrel_relay_export_topology_len(relay);
  CHECK(needed > 1);
  CHECK_EQ_INT(vrel_relay_export_topology(relay, NULL, 0), needed);
  CHECK_EQ_INT(vrel_relay_export_topology(relay, NULL, 5), -10);
  char small[8];
  memset(small, 'x', sizeof small);
  CHECK_EQ_INT(vrel_relay_export_topology(relay, small, 0), needed);
  CHECK(small[0] == 'x');
  CHECK_EQ_INT(vrel_relay_export_topology(relay, small, sizeof small), needed);
  CHECK(memcmp(small, "{\"adver", 8) == 0);
  char text[4096];
  CHECK_EQ_INT(vrel_relay_export_topology(relay, text, sizeof text), 0);
  CHECK_EQ_INT((int32_t)strlen(text) + 1, needed);
  /* A new Relay knows only itself; its first announcement is due at once. */
  CHECK(strcmp(text,
               "{\"advertised_endpoints\":[],\"advertised_endpoint_ids\":[],"
               "\"advertised_timesync_sources\":[],\"routers\":[{\"sender_id\":\"RELAY\","
               "\"reachable_endpoints\":[],\"reachable_endpoint_ids\":[],"
               "\"reachable_timesync_sources\":[],\"connections\":[]}],\"links\":[],"
               "\"routes\":[],\"current_announce_interval_ms\":250,\"next_announce_ms\":0}") == 0);
  vrel_relay_free(relay);
}

/* The statistics exports under the text-out rule: a sender never heard is "null"; the runtime
 * statistics list the sides; the memory layout is a Relay's. */
static void test_stats_exports(void) {
  Pair pair;
  pair_open(&pair);
  RelayHandle relay = pair.relay;
  char text[16384];
  CHECK_EQ_INT(vrel_relay_export_client_stats_len(relay, NAME("nobody")), 5);
  CHECK_EQ_INT(vrel_relay_export_client_stats(relay, NAME("nobody"), text, sizeof text), 0);
  CHECK(strcmp(text, "null") == 0);
  CHECK_EQ_INT(vrel_relay_export_client_stats(relay, NULL, 0, text, sizeof text), 0);
  CHECK(strcmp(text, "null") == 0);
  CHECK_EQ_INT(vrel_relay_export_client_stats(relay, NULL, 3, text, sizeof text), -10);
  CHECK_EQ_INT(vrel_relay_export_client_stats_len(relay, "\xff", 1), -10);
  CHECK_EQ_INT(vrel_relay_export_client_stats(relay, NAME("nobody"), NULL, 5), -10);

  static const struct {
    int32_t (*fill)(RelayHandle, char*, size_t);
    int32_t (*len)(RelayHandle);
    const char* start;
  } exports[] = {
      {vrel_relay_export_runtime_stats, vrel_relay_export_runtime_stats_len,
       "{\"sides\":[{\"side_id\":0,\"side_name\":\"in\","},
      {vrel_relay_export_memory_layout, vrel_relay_export_memory_layout_len,
       "{\"kind\":\"relay\",\"shared_queue_bytes_used\":"},
      {vrel_relay_export_topology, vrel_relay_export_topology_len, "{\"advertised_endpoints\":"},
  };
  for (size_t i = 0; i < sizeof exports / sizeof exports[0]; ++i) {
    const int32_t needed = exports[i].len(relay);
    CHECK(needed > 1 && (size_t)needed <= sizeof text);
    CHECK_EQ_INT(exports[i].fill(relay, text, sizeof text), 0);
    CHECK_EQ_INT((int32_t)strlen(text) + 1, needed);
    CHECK(strncmp(text, exports[i].start, strlen(exports[i].start)) == 0);
    CHECK_EQ_INT(exports[i].fill(relay, NULL, 0), needed);
    CHECK_EQ_INT(exports[i].fill(relay, NULL, 1), -10);
    CHECK_EQ_INT(exports[i].fill(NULL, text, sizeof text), -10);
    CHECK_EQ_INT(exports[i].len(NULL), -10);
  }
  CHECK(strstr(text, "\"side_name\":\"out\"") == NULL); /* the topology: no node heard */
  CHECK_EQ_INT(vrel_relay_export_runtime_stats(relay, text, sizeof text), 0);
  CHECK(strstr(text, "{\"side_id\":1,\"side_name\":\"out\",") != NULL);
  vrel_relay_free(relay);
}

/* Releasing a Relay queues its leave and sends it, with everything still queued, where the routes
 * let it out. */
static void test_free_sends_leave(void) {
  Pair pair;
  pair_open(&pair);
  /* The Relay's own leave packets may leave on side 0 only. */
  CHECK_EQ_INT(vrel_relay_set_typed_route(pair.relay, -1, TY_LEAVE, 0, true), 0);
  pair_receive(&pair, 9);
  CHECK_EQ_INT(vrel_relay_process_rx_queue(pair.relay), 0); /* forwarded, not yet sent */
  vrel_relay_free(pair.relay);
  CHECK_EQ_INT(frames_of(&pair.in, TY_LEAVE), 1);
  CHECK(sender_is(pair.in.last, pair.in.last_len, "RELAY", 5));
  CHECK_EQ_INT(frames_of(&pair.out, TY_LEAVE), 0);
  CHECK_EQ_INT(frames_of(&pair.out, TY), 1);
}

/* vrel_relay_free while an announcement is due, with a side that refuses every frame: every
 * other side gets the leave, and nothing after it (no announcement lists the Relay again). */
static void test_free_hands_the_leave_to_every_side(void) {
  RelayHandle relay = vrel_relay_new(fake_clock, NULL);
  Tape tapes[3];
  memset(tapes, 0, sizeof tapes);
  tapes[0].answer = -1;
  for (int i = 0; i < 3; ++i) {
    CHECK_EQ_INT(vrel_relay_add_side_packed(relay, NAME("side"), tape_tx, &tapes[i], false), i);
  }
  vrel_relay_free(relay);
  CHECK_EQ_INT(tapes[0].frames, 1);
  CHECK_EQ_INT(tapes[0].types[0], TY_LEAVE);
  for (int i = 1; i < 3; ++i) {
    CHECK_EQ_INT(tapes[i].frames, 1);
    CHECK_EQ_INT(tapes[i].types[0], TY_LEAVE);
  }
}

int main(void) {
  register_schema();
  test_constructors();
  test_null_handle();
  test_sender_id();
  test_sides();
  test_routes_and_probes();
  test_receive_and_forward();
  test_queue_purges();
  test_sealed_type_not_packed_in_plaintext();
  test_discovery_calls();
  test_export_text_out();
  test_stats_exports();
  test_free_sends_leave();
  test_free_hands_the_leave_to_every_side();
  return check_finish();
}
