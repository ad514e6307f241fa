/* Fixtures for the C Router and Relay tests: in-process links that hand what one node's side
 * transmits to a peer Router's receive functions (or a peer Relay's, which only queue), inboxes
 * that keep what endpoint handlers are given, and side transmit callbacks that record what they
 * are handed. */
#ifndef VRELMOX_TEST_ROUTER_LINKS_H
#define VRELMOX_TEST_ROUTER_LINKS_H

#include <string.h>

#include "vrelmox.h"

/* How a link hands a transmission to its peer. */
enum LinkMode {
  LINK_PACKED,        /* vrel_router_receive_packed_from_side */
  LINK_PACKED_QUEUED, /* vrel_router_rx_packed_packet_to_queue_from_side */
  LINK_PACKET,        /* vrel_router_receive_from_side */
  LINK_PACKET_QUEUED, /* vrel_router_rx_packet_to_queue_from_side */
};

/* One direction of a link. peer and relay_peer NULL: the peer is gone and transmissions are
 * dropped. A Relay peer queues what it is handed, whatever the mode. */
typedef struct Link {
  RouterHandle peer;
  RelayHandle relay_peer;
  uint32_t peer_side;
  enum LinkMode mode;
  int sent;        /* transmissions handed over */
  int last_status; /* the peer's answer to the last one */
  int refuse;      /* nonzero: the transmit callback answers it and hands nothing over */
} Link;

static inline int link_packed_tx(const uint8_t* bytes, size_t len, void* user) {
  Link* link = (Link*)user;
  if (link->refuse != 0) return link->refuse;
  if (link->peer == NULL && link->relay_peer == NULL) return 0;
  ++link->sent;
  link->last_status =
      link->relay_peer != NULL
          ? vrel_relay_rx_packed_from_side(link->relay_peer, link->peer_side, bytes, len)
      : link->mode == LINK_PACKED_QUEUED
          ? vrel_router_rx_packed_packet_to_queue_from_side(link->peer, link->peer_side, bytes, len)
          : vrel_router_receive_packed_from_side(link->peer, link->peer_side, bytes, len);
  return 0;
}

static inline int link_packet_tx(const PacketView* view, void* user) {
  Link* link = (Link*)user;
  if (link->refuse != 0) return link->refuse;
  if (link->peer == NULL && link->relay_peer == NULL) return 0;
  ++link->sent;
  link->last_status =
      link->relay_peer != NULL
          ? vrel_relay_rx_packet_from_side(link->relay_peer, link->peer_side, view)
      : link->mode == LINK_PACKET_QUEUED
          ? vrel_router_rx_packet_to_queue_from_side(link->peer, link->peer_side, view)
          : vrel_router_receive_from_side(link->peer, link->peer_side, view);
  return 0;
}

/* Joins a and b with one side each (packed or packet sides by the modes); the Link records must
 * outlive the Routers' use of them. */
static inline void join(RouterHandle a, RouterHandle b, Link* a_to_b, Link* b_to_a,
                        enum LinkMode mode) {
  const int packet = mode == LINK_PACKET || mode == LINK_PACKET_QUEUED;
  memset(a_to_b, 0, sizeof *a_to_b);
  memset(b_to_a, 0, sizeof *b_to_a);
  int32_t a_side = packet
                       ? vrel_router_add_side_packet(a, "to_b", 4, link_packet_tx, a_to_b, false)
                       : vrel_router_add_side_packed(a, "to_b", 4, link_packed_tx, a_to_b, false);
  int32_t b_side = packet
                       ? vrel_router_add_side_packet(b, "to_a", 4, link_packet_tx, b_to_a, false)
                       : vrel_router_add_side_packed(b, "to_a", 4, link_packed_tx, b_to_a, false);
  a_to_b->peer = b;
  a_to_b->peer_side = (uint32_t)b_side;
  a_to_b->mode = mode;
  b_to_a->peer = a;
  b_to_a->peer_side = (uint32_t)a_side;
  b_to_a->mode = mode;
}

/* Joins Router r and Relay relay with one side each, as join does for two Routers. */
static inline void join_relay(RouterHandle r, RelayHandle relay, Link* r_to_relay, Link* relay_to_r,
                              enum LinkMode mode) {
  const int packet = mode == LINK_PACKET || mode == LINK_PACKET_QUEUED;
  memset(r_to_relay, 0, sizeof *r_to_relay);
  memset(relay_to_r, 0, sizeof *relay_to_r);
  int32_t r_side =
      packet ? vrel_router_add_side_packet(r, "to_relay", 8, link_packet_tx, r_to_relay, false)
             : vrel_router_add_side_packed(r, "to_relay", 8, link_packed_tx, r_to_relay, false);
  int32_t relay_side =
      packet ? vrel_relay_add_side_packet(relay, "to_router", 9, link_packet_tx, relay_to_r, false)
             : vrel_relay_add_side_packed(relay, "to_router", 9, link_packed_tx, relay_to_r, false);
  r_to_relay->relay_peer = relay;
  r_to_relay->peer_side = (uint32_t)relay_side;
  r_to_relay->mode = mode;
  relay_to_r->peer = r;
  relay_to_r->peer_side = (uint32_t)r_side;
  relay_to_r->mode = mode;
}

/* A view of a packet the host built: type ty to one endpoint, sender "host". */
static inline PacketView host_view(uint32_t ty, const uint32_t* endpoint, const void* payload,
                                   size_t len, uint64_t timestamp_ms) {
  PacketView view;
  memset(&view, 0, sizeof view);
  view.ty = ty;
  view.sender = "host";
  view.sender_len = 4;
  view.endpoints = endpoint;
  view.num_endpoints = 1;
  view.timestamp_ms = timestamp_ms;
  view.payload = (const uint8_t*)payload;
  view.payload_len = view.data_size = len;
  return view;
}

/* What an endpoint handler was given: the last packet in full, and counts. */
#define INBOX_PAYLOAD_MAX 256
typedef struct Inbox {
  int packets; /* packet handler calls */
  int packed;  /* packed handler calls */
  int fail;    /* nonzero: the handlers answer this instead of 0 */
  uint32_t ty;
  uint64_t timestamp_ms;
  char sender[64];
  size_t sender_len;
  uint32_t endpoints[4];
  size_t num_endpoints;
  uint8_t payload[INBOX_PAYLOAD_MAX];
  size_t payload_len;
  uint8_t packed_bytes[INBOX_PAYLOAD_MAX + 128];
  size_t packed_len;
} Inbox;

static inline int inbox_packet(const PacketView* view, void* user) {
  Inbox* inbox = (Inbox*)user;
  ++inbox->packets;
  inbox->ty = view->ty;
  inbox->timestamp_ms = view->timestamp_ms;
  inbox->sender_len = view->sender_len < sizeof inbox->sender ? view->sender_len : 0;
  if (inbox->sender_len != 0) memcpy(inbox->sender, view->sender, inbox->sender_len);
  inbox->num_endpoints = view->num_endpoints < 4 ? view->num_endpoints : 4;
  if (inbox->num_endpoints != 0) {
    memcpy(inbox->endpoints, view->endpoints, inbox->num_endpoints * sizeof(uint32_t));
  }
  inbox->payload_len = view->payload_len <= INBOX_PAYLOAD_MAX ? view->payload_len : 0;
  if (inbox->payload_len != 0) memcpy(inbox->payload, view->payload, inbox->payload_len);
  return inbox->fail;
}

static inline int inbox_packed(const uint8_t* bytes, size_t len, void* user) {
  Inbox* inbox = (Inbox*)user;
  ++inbox->packed;
  inbox->packed_len = len <= sizeof inbox->packed_bytes ? len : 0;
  if (inbox->packed_len != 0) memcpy(inbox->packed_bytes, bytes, inbox->packed_len);
  return inbox->fail;
}

/* True when the inbox's last packet carries exactly these payload bytes. */
static inline int inbox_has(const Inbox* inbox, const void* payload, size_t len) {
  return inbox->payload_len == len && (len == 0 || memcmp(inbox->payload, payload, len) == 0);
}

/* A side transmit callback that keeps the data type of every frame it is handed (read from the
 * packed header) and answers `answer`. */
#define TAPE_MAX 32
typedef struct Tape {
  int frames;
  int answer;
  uint32_t types[TAPE_MAX];
  size_t payload_lens[TAPE_MAX];
  uint32_t first_endpoint[TAPE_MAX];
  uint64_t timestamps[TAPE_MAX];
  uint8_t last[256]; /* the last frame's bytes */
  size_t last_len;
} Tape;

static inline int tape_tx(const uint8_t* bytes, size_t len, void* user) {
  Tape* tape = (Tape*)user;
  if (tape->frames < TAPE_MAX) {
    OwnedPacket* packet = vrel_pkt_unpack_owned(bytes, len);
    PacketView view;
    memset(&view, 0, sizeof view);
    if (packet != NULL) vrel_owned_pkt_view(packet, &view);
    tape->types[tape->frames] = packet != NULL ? view.ty : 0xFFFFFFFFu;
    tape->payload_lens[tape->frames] = view.payload_len;
    tape->first_endpoint[tape->frames] = view.num_endpoints != 0 ? view.endpoints[0] : 0;
    tape->timestamps[tape->frames] = view.timestamp_ms;
    vrel_owned_pkt_free(packet);
  }
  tape->last_len = len <= sizeof tape->last ? len : 0;
  if (tape->last_len != 0) memcpy(tape->last, bytes, tape->last_len);
  ++tape->frames;
  return tape->answer;
}

#endif /* VRELMOX_TEST_ROUTER_LINKS_H */
