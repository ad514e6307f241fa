/* The wire's payload bound, 16 MiB, held by every writer: what the library packs it can read.
 * A payload of exactly the bound packs and reads back; one byte more is refused with
 * PacketTooLarge (-18) when packed, logged (sent at once or queued) or sent as a peer-to-peer
 * datagram, and nothing reaches a side. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "named_routers.h"
#include "router_links.h"
#include "vrelmox.h"

#define NAME(s) s, sizeof(s) - 1

enum {
  EP = 142,
  TY_BIG = 720, /* Dynamic UInt8 on EP */
  TOO_LARGE = -18,
};

#define BOUND ((size_t)16 * 1024 * 1024)

static const uint32_t kEp[] = {EP};

/* Counts the frames of TY_BIG a side is handed. */
static int count_tx(const uint8_t* bytes, size_t len, void* user) {
  OwnedHeader* header = vrel_pkt_unpack_header_owned(bytes, len);
  PacketView view;
  memset(&view, 0, sizeof view);
  if (header != NULL) vrel_owned_header_view(header, &view);
  if (view.ty == TY_BIG) ++*(int*)user;
  vrel_owned_header_free(header);
  return 0;
}

/* Limits that hold a packet of the bound in the queues: the budget is not what refuses it. */
static const MemoryConfig kRoomy = {(uint64_t)64 << 20, 128, 128, 3.2};

static void test_pack_and_log(const uint8_t* data) {
  const struct {
    size_t len;
    int32_t status; /* 0: accepted */
  } cases[] = {{BOUND, 0}, {BOUND + 1, TOO_LARGE}};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const size_t len = cases[i].len;
    const PacketView view = host_view(TY_BIG, kEp, data, len, 5);
    const int32_t needed = vrel_pkt_pack_len(&view);
    if (cases[i].status == 0) {
      CHECK(needed > 0);
      uint8_t* packed = malloc((size_t)needed);
      const int32_t written = vrel_pkt_pack(&view, packed, (size_t)needed);
      CHECK(written > 0);
      OwnedPacket* read = vrel_pkt_unpack_owned(packed, written > 0 ? (size_t)written : 0);
      CHECK(read != NULL);
      PacketView back;
      memset(&back, 0, sizeof back);
      if (read != NULL) vrel_owned_pkt_view(read, &back);
      CHECK(back.payload_len == len && memcmp(back.payload, data, len) == 0);
      vrel_owned_pkt_free(read);
      free(packed);
    } else {
      CHECK_EQ_INT(needed, cases[i].status);
      uint8_t small[64];
      CHECK_EQ_INT(vrel_pkt_pack(&view, small, sizeof small), cases[i].status);
    }

    for (int queued = 0; queued <= 1; ++queued) {
      RouterHandle h = vrel_router_new_with_memory(0, NULL, NULL, NULL, 0, 2, 0, &kRoomy);
      int sent = 0;
      CHECK_EQ_INT(vrel_router_add_side_packed(h, NAME("side"), count_tx, &sent, false), 0);
      CHECK_EQ_INT(vrel_router_log_bytes_ex(h, TY_BIG, data, len, NULL, queued != 0),
                   cases[i].status);
      CHECK_EQ_INT(vrel_router_process_tx_queue(h), 0);
      CHECK_EQ_INT(sent, cases[i].status == 0 ? 1 : 0);
      vrel_router_free(h);
    }
  }
}

/* A datagram whose frame would pass the bound is refused by the send, not dropped by the peer. */
static void test_datagram(const uint8_t* data) {
  RouterHandle a = named_router("bound_a");
  RouterHandle b = named_router("bound_b");
  Link ab, ba;
  join(a, b, &ab, &ba, LINK_PACKED);
  discover(a, "bound_a", b, "bound_b");
  const int before = ab.sent;
  CHECK_EQ_INT(vrel_router_send_p2p_to_hostname(a, NAME("bound_b"), 6, 5, data, BOUND + 1),
               TOO_LARGE);
  CHECK_EQ_INT(ab.sent, before);
  CHECK_EQ_INT(vrel_router_send_p2p_to_hostname(a, NAME("bound_b"), 6, 5, data, 4), 0);
  vrel_router_free(a);
  ba.peer = NULL;
  vrel_router_free(b);
}

int main(void) {
  CHECK_EQ_INT(vrel_endpoint_register(EP, NAME("CAPI_BOUND_EP"), false), 0);
  CHECK_EQ_INT(vrel_dtype_register(TY_BIG, NAME("CAPI_BOUND_BYTES"), false, 0, 2, 0, 0, 10, kEp, 1),
               0);
  uint8_t* data = malloc(BOUND + 1);
  /* Bytes zstd cannot shrink much, so the packed size follows the payload's. */
  uint32_t x = 12345;
  for (size_t i = 0; i <= BOUND; ++i) {
    x = x * 1103515245u + 12345u;
    data[i] = (uint8_t)(x >> 24);
  }
  test_pack_and_log(data);
  test_datagram(data);
  free(data);
  return check_finish();
}
