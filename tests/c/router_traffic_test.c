/* Two Routers joined by in-process links (each side's transmit callback hands its frames or
 * packets to the peer's receive functions): typed logging of every width and kind arrives as the
 * exact payload at the peer's handler, over packed and packet sides, at once and through the
 * queues driven by vrel_router_periodic; the receive, transmit, clear and identity calls. */
#include <stdint.h>
#include <string.h>

#include "check.h"
#include "router_links.h"
#include "vrelmox.h"

#define NAME(s) s, sizeof(s) - 1

enum {
  EP = 130,
  /* Dynamic types by element kind code: 600 + code. */
  TY_DYN = 600,
  TY_TEXT = 613,
  TY_STATIC8 = 650,      /* Static UInt8 x 8 */
  TY_STATIC_U16X4 = 651, /* Static UInt16 x 4 */
  TY_STATIC6 = 652,      /* Static UInt8 x 6 */
  TY_STATIC_F32X4 = 653, /* Static Float32 x 4 */
  TY_NODATA = 654,       /* Static NoData */
  TY_HUGE = 655,         /* Static UInt64 x (2^32 - 1): no packet can carry it */
  TY_ORDERED = 656,      /* Dynamic UInt8, reliable (Ordered) */
};

enum {
  KIND_FLOAT64 = 0,
  KIND_FLOAT32 = 1,
  KIND_UINT8 = 2,
  KIND_UINT16 = 3,
  KIND_UINT32 = 4,
  KIND_UINT64 = 5,
  KIND_UINT128 = 6,
  KIND_INT8 = 7,
  KIND_INT16 = 8,
  KIND_INT32 = 9,
  KIND_INT64 = 10,
  KIND_INT128 = 11,
  KIND_STRING = 13,
  KIND_NODATA = 15,
};

static const uint32_t kEp[] = {EP};

static void register_schema(void) {
  CHECK_EQ_INT(vrel_endpoint_register(EP, NAME("CAPI_TRAFFIC_EP"), false), 0);
  static const uint8_t kinds[] = {KIND_FLOAT64, KIND_FLOAT32, KIND_UINT8, KIND_UINT16, KIND_UINT32,
                                  KIND_UINT64,  KIND_UINT128, KIND_INT8,  KIND_INT16,  KIND_INT32,
                                  KIND_INT64,   KIND_INT128,  KIND_STRING};
  for (size_t i = 0; i < sizeof kinds; ++i) {
    char name[32];
    int n = snprintf(name, sizeof name, "CAPI_TRAFFIC_DYN_%u", (unsigned)kinds[i]);
    CHECK_EQ_INT(vrel_dtype_register(TY_DYN + kinds[i], name, (size_t)n, false, 0, kinds[i], 0, 0,
                                     10, kEp, 1),
                 0);
  }
  static const struct {
    uint32_t ty;
    size_t count;
    uint8_t kind;
  } statics[] = {
      {TY_STATIC8, 8, KIND_UINT8}, {TY_STATIC_U16X4, 4, KIND_UINT16},
      {TY_STATIC6, 6, KIND_UINT8}, {TY_STATIC_F32X4, 4, KIND_FLOAT32},
      {TY_NODATA, 1, KIND_NODATA}, {TY_HUGE, (size_t)0xFFFFFFFFu, KIND_UINT64},
  };
  CHECK_EQ_INT(vrel_dtype_register(TY_ORDERED, NAME("CAPI_TRAFFIC_ORDERED"), false, 0, KIND_UINT8,
                                   0, 1, 10, kEp, 1),
               0);
  for (size_t i = 0; i < sizeof statics / sizeof statics[0]; ++i) {
    char name[32];
    int n = snprintf(name, sizeof name, "CAPI_TRAFFIC_STATIC_%u", (unsigned)statics[i].ty);
    CHECK_EQ_INT(vrel_dtype_register(statics[i].ty, name, (size_t)n, true, statics[i].count,
                                     statics[i].kind, 0, 0, 10, kEp, 1),
                 0);
  }
}

/* The sensor logs; the ground station's handlers take endpoint EP. The sensor's clock is `now`. */
typedef struct Net {
  RouterHandle sensor;
  RouterHandle ground;
  Link up;   /* sensor -> ground */
  Link down; /* ground -> sensor */
  Inbox inbox;
  uint64_t now;
} Net;

static uint64_t net_clock(void* user) {
  return ((Net*)user)->now;
}

static void net_open(Net* net, enum LinkMode mode) {
  memset(net, 0, sizeof *net);
  net->now = 5000;
  CEndpointHandler handler = {EP, inbox_packet, inbox_packed, &net->inbox};
  net->sensor = vrel_router_new(0, net_clock, net, NULL, 0);
  net->ground = vrel_router_new(0, NULL, NULL, &handler, 1);
  CHECK(net->sensor != NULL && net->ground != NULL);
  CHECK_EQ_INT(vrel_router_set_sender_id(net->sensor, NAME("sensor")), 0);
  CHECK_EQ_INT(vrel_router_set_sender_id(net->ground, NAME("ground")), 0);
  join(net->sensor, net->ground, &net->up, &net->down, mode);
}

static void net_close(Net* net) {
  vrel_router_free(net->sensor);
  net->down.peer = NULL; /* the sensor is gone: the ground station's leave goes nowhere */
  vrel_router_free(net->ground);
}

/* Every (kind, size) pair of the typed log table, three elements each, to a Dynamic type of the
 * matching element kind: the handler gets exactly the caller's bytes (this host is
 * little-endian, the wire order). */
static void test_every_width_and_kind(enum LinkMode mode) {
  Net net;
  net_open(&net, mode);
  static const struct {
    int32_t kind;
    size_t size;
    uint32_t ty;
  } cases[] = {
      {0, 1, TY_DYN + KIND_UINT8},   {0, 2, TY_DYN + KIND_UINT16},   {0, 4, TY_DYN + KIND_UINT32},
      {0, 8, TY_DYN + KIND_UINT64},  {0, 16, TY_DYN + KIND_UINT128}, {1, 1, TY_DYN + KIND_INT8},
      {1, 2, TY_DYN + KIND_INT16},   {1, 4, TY_DYN + KIND_INT32},    {1, 8, TY_DYN + KIND_INT64},
      {1, 16, TY_DYN + KIND_INT128}, {2, 4, TY_DYN + KIND_FLOAT32},  {2, 8, TY_DYN + KIND_FLOAT64},
  };
  uint8_t data[48];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = (uint8_t)(0x11 * i + 3);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* Floats are given as real values so that the bytes are a valid number. */
    if (cases[i].kind == 2 && cases[i].size == 4) {
      const float f[3] = {1.5f, -2.25f, 1e30f};
      memcpy(data, f, sizeof f);
    } else if (cases[i].kind == 2) {
      const double d[3] = {0.1, -7.0, 1e300};
      memcpy(data, d, sizeof d);
    }
    const int before = net.inbox.packets;
    CHECK_EQ_INT(
        vrel_router_log_typed(net.sensor, cases[i].ty, data, 3, cases[i].size, cases[i].kind), 0);
    if (mode == LINK_PACKED_QUEUED || mode == LINK_PACKET_QUEUED) {
      CHECK_EQ_INT(net.inbox.packets, before); /* waits in the ground's receive queue */
      CHECK_EQ_INT(vrel_router_periodic(net.ground, 0), 0);
    }
    CHECK_EQ_INT(net.inbox.packets, before + 1);
    CHECK_EQ_INT(net.inbox.ty, cases[i].ty);
    CHECK(inbox_has(&net.inbox, data, 3 * cases[i].size));
    CHECK(net.inbox.sender_len == 6 && memcmp(net.inbox.sender, "sensor", 6) == 0);
    CHECK(net.inbox.num_endpoints == 1 && net.inbox.endpoints[0] == EP);
    CHECK(net.inbox.timestamp_ms == 5000); /* the sensor's clock: it has no network time */
  }
  CHECK_EQ_INT(net.up.last_status, 0);

  /* Bytes, text, floats. */
  const uint8_t bytes[5] = {9, 8, 7, 6, 5};
  CHECK_EQ_INT(vrel_router_log_bytes(net.sensor, TY_DYN + KIND_UINT8, bytes, 5), 0);
  if (mode == LINK_PACKED_QUEUED || mode == LINK_PACKET_QUEUED) vrel_router_periodic(net.ground, 0);
  CHECK(inbox_has(&net.inbox, bytes, 5));
  CHECK_EQ_INT(vrel_router_log_string_ex(net.sensor, TY_TEXT, (const uint8_t*)"h\xc3\xa9llo", 6,
                                         NULL, false),
               0);
  if (mode == LINK_PACKED_QUEUED || mode == LINK_PACKET_QUEUED) vrel_router_periodic(net.ground, 0);
  CHECK(inbox_has(&net.inbox, "h\xc3\xa9llo", 6));
  const float floats[2] = {3.5f, -0.125f};
  CHECK_EQ_INT(vrel_router_log_f32(net.sensor, TY_DYN + KIND_FLOAT32, floats, 2), 0);
  if (mode == LINK_PACKED_QUEUED || mode == LINK_PACKET_QUEUED) vrel_router_periodic(net.ground, 0);
  CHECK(inbox_has(&net.inbox, floats, sizeof floats));
  net_close(&net);
}

/* Static types are fitted (padded with zero bytes or cut); the timestamp pointer and the queue
 * flag pick the variant; a queued log has copied the caller's data. */
static void test_fitting_and_variants(void) {
  Net net;
  net_open(&net, LINK_PACKED);
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const uint8_t padded[8] = {1, 2, 3, 0, 0, 0, 0, 0};
  CHECK_EQ_INT(vrel_router_log_bytes(net.sensor, TY_STATIC8, ten, 3), 0);
  CHECK(inbox_has(&net.inbox, padded, 8));
  CHECK_EQ_INT(vrel_router_log_bytes(net.sensor, TY_STATIC8, ten, 10), 0);
  CHECK(inbox_has(&net.inbox, ten, 8));
  CHECK_EQ_INT(vrel_router_log_bytes(net.sensor, TY_STATIC8, NULL, 0), 0);
  CHECK(inbox_has(&net.inbox, "\0\0\0\0\0\0\0\0", 8));

  const uint16_t two[2] = {0x1234, 0xBEEF};
  const uint16_t four[4] = {0x1234, 0xBEEF, 0, 0};
  CHECK_EQ_INT(vrel_router_log_typed_ex(net.sensor, TY_STATIC_U16X4, two, 2, 2, 0, NULL, false), 0);
  CHECK(inbox_has(&net.inbox, four, sizeof four));
  const uint16_t six[6] = {1, 2, 3, 4, 5, 6};
  CHECK_EQ_INT(vrel_router_log_typed(net.sensor, TY_STATIC_U16X4, six, 6, 2, 1), 0);
  CHECK(inbox_has(&net.inbox, six, 8));
  /* NULL data with count 0: F zero bytes. */
  CHECK_EQ_INT(vrel_router_log_typed(net.sensor, TY_STATIC_U16X4, NULL, 0, 2, 0), 0);
  CHECK(inbox_has(&net.inbox, "\0\0\0\0\0\0\0\0", 8));
  /* A whole number of elements is required of the type's size. */
  CHECK_EQ_INT(vrel_router_log_typed(net.sensor, TY_STATIC6, ten, 1, 4, 0), -10);
  /* NoData: an empty payload, whatever was given. */
  const int before = net.inbox.packets;
  CHECK_EQ_INT(vrel_router_log_typed(net.sensor, TY_NODATA, ten, 2, 1, 0), 0);
  CHECK_EQ_INT(net.inbox.packets, before + 1);
  CHECK_EQ_INT(net.inbox.payload_len, 0);
  /* Floats are not fitted: the core's size check answers. */
  const float three[3] = {1, 2, 3};
  CHECK_EQ_INT(vrel_router_log_f32(net.sensor, TY_STATIC_F32X4, three, 3), -4);
  const float fourf[4] = {1, 2, 3, 4};
  CHECK_EQ_INT(vrel_router_log_f32_ex(net.sensor, TY_STATIC_F32X4, fourf, 4, NULL, false), 0);
  CHECK(inbox_has(&net.inbox, fourf, sizeof fourf));
  /* A fixed size no packet can carry is refused by the size check, not padded to. */
  CHECK_EQ_INT(vrel_router_log_bytes(net.sensor, TY_HUGE, ten, 3), -4);
  CHECK_EQ_INT(vrel_router_log_typed(net.sensor, TY_HUGE, ten, 1, 8, 0), -4);

  /* The caller's timestamp, at once and queued. */
  const uint64_t stamp = 1700000000123ull;
  CHECK_EQ_INT(vrel_router_log_bytes_ex(net.sensor, TY_STATIC8, ten, 8, &stamp, false), 0);
  CHECK(net.inbox.timestamp_ms == stamp);
  uint32_t words[2] = {0xAABBCCDDu, 7};
  const uint32_t sent_words[2] = {0xAABBCCDDu, 7};
  const int queued_before = net.inbox.packets;
  CHECK_EQ_INT(
      vrel_router_log_typed_ex(net.sensor, TY_DYN + KIND_UINT32, words, 2, 4, 0, &stamp, true), 0);
  CHECK_EQ_INT(vrel_router_log_queue_typed(net.sensor, TY_DYN + KIND_UINT32, words, 1, 4, 0), 0);
  words[0] = 0; /* the queued packets hold their own copies */
  CHECK_EQ_INT(net.inbox.packets, queued_before);
  net.now = 6000;
  CHECK_EQ_INT(vrel_router_periodic(net.sensor, 0), 0);
  CHECK_EQ_INT(net.inbox.packets, queued_before + 2);
  CHECK(inbox_has(&net.inbox, sent_words, 4)); /* the second, sent last */
  CHECK(net.inbox.timestamp_ms == 5000);       /* stamped when it was logged */
  CHECK_EQ_INT(vrel_router_log_bytes_ex(net.sensor, TY_STATIC8, ten, 8, NULL, true), 0);
  CHECK_EQ_INT(vrel_router_process_all_queues(net.sensor), 0);
  CHECK(net.inbox.timestamp_ms == 6000);
  net_close(&net);
}

/* Refusals of the typed log calls, before and from the core. */
static void test_log_refusals(void) {
  Net net;
  net_open(&net, LINK_PACKED);
  static const uint8_t data[16] = {0};
  static const struct {
    uint32_t ty;
    const void* data;
    size_t count;
    size_t elem_size;
    int32_t kind;
    int32_t status;
  } typed[] = {
      {TY_DYN + KIND_UINT8, NULL, 1, 1, 0, -10},    /* NULL data with a count */
      {TY_DYN + KIND_UINT8, data, 1, 3, 0, -10},    /* size outside the table */
      {TY_DYN + KIND_UINT8, data, 1, 32, 0, -10},   /* size above 16 */
      {9999, data, 1, 3, -1, -10},                  /* size checked before the type */
      {9999, data, 1, 1, 0, -3},                    /* unregistered type */
      {9999, data, 1, 0, 0, -3},                    /* size 0: the type first */
      {TY_DYN + KIND_UINT8, data, 1, 0, 0, -10},    /* size 0, Dynamic */
      {TY_STATIC8, data, 1, 0, 0, -10},             /* size 0, Static */
      {TY_DYN + KIND_FLOAT32, data, 1, 2, 2, -10},  /* float of 2 bytes */
      {TY_DYN + KIND_FLOAT32, data, 1, 16, 2, -10}, /* float of 16 bytes */
      {TY_DYN + KIND_UINT8, data, 1, 1, 3, -10},    /* kind 3 */
      {TY_STATIC8, data, 1, 1, 3, -10},             /* kind 3, Static */
      {TY_DYN + KIND_UINT8, data, 0, 1, 0, -14},    /* Dynamic with no elements */
      {TY_DYN + KIND_UINT8, NULL, 0, 1, 0, -14},
      {TY_TEXT, "\xff\xfe", 2, 1, 0, -15}, /* text that is not UTF-8 */
  };
  for (size_t i = 0; i < sizeof typed / sizeof typed[0]; ++i) {
    CHECK_EQ_INT(vrel_router_log_typed(net.sensor, typed[i].ty, typed[i].data, typed[i].count,
                                       typed[i].elem_size, typed[i].kind),
                 typed[i].status);
  }
  CHECK_EQ_INT(net.inbox.packets, 0);
  /* An empty log of bytes or floats reaches the core. */
  CHECK_EQ_INT(vrel_router_log_bytes(net.sensor, TY_DYN + KIND_UINT8, NULL, 0), 0);
  CHECK_EQ_INT(net.inbox.packets, 1);
  CHECK_EQ_INT(vrel_router_log_f32(net.sensor, TY_DYN + KIND_FLOAT32, NULL, 0), 0);
  CHECK_EQ_INT(net.inbox.packets, 2);
  CHECK_EQ_INT(vrel_router_log_bytes(net.sensor, TY_DYN + KIND_UINT8, NULL, 2), -10);
  CHECK_EQ_INT(vrel_router_log_bytes(net.sensor, 9999, data, 2), -3);
  CHECK_EQ_INT(vrel_router_log_f32(net.sensor, TY_DYN + KIND_FLOAT32, NULL, 1), -10);
  CHECK_EQ_INT(vrel_router_log_f32(net.sensor, 9999, (const float*)data, 1), -3);
  CHECK_EQ_INT(vrel_router_log_bytes(NULL, 9999, NULL, 0), -10);
  CHECK_EQ_INT(vrel_router_log_typed(NULL, 9999, NULL, 0, 99, 9), -10);
  CHECK_EQ_INT(vrel_router_log_queue_typed(NULL, 9999, NULL, 0, 1, 0), -10);
  CHECK_EQ_INT(vrel_router_log_f32(NULL, 9999, NULL, 0), -10);
  CHECK_EQ_INT(net.inbox.packets, 2);
  net_close(&net);
}

/* A side transmit that fails is tried max_handler_retries times, and a handler that fails as
 * often; either makes the call report -9 (HandlerError). */
static void test_failing_callbacks(void) {
  RouterHandle router = vrel_router_new(0, NULL, NULL, NULL, 0);
  Tape tape;
  memset(&tape, 0, sizeof tape);
  tape.answer = 42;
  CHECK_EQ_INT(vrel_router_add_side_packed(router, NAME("radio"), tape_tx, &tape, false), 0);
  const uint8_t byte = 1;
  CHECK_EQ_INT(vrel_router_log_bytes(router, TY_DYN + KIND_UINT8, &byte, 1), -9);
  RuntimeTuningConfig tuning;
  CHECK_EQ_INT(vrel_get_runtime_tuning_config(&tuning), 0);
  CHECK_EQ_INT(tape.frames, (int)tuning.max_handler_retries);
  tape.answer = 0;
  vrel_router_free(router);

  Inbox inbox;
  memset(&inbox, 0, sizeof inbox);
  inbox.fail = -1;
  CEndpointHandler handler = {EP, inbox_packet, NULL, &inbox};
  RouterHandle ground = vrel_router_new(0, NULL, NULL, &handler, 1);
  const PacketView view = host_view(TY_DYN + KIND_UINT8, kEp, &byte, 1, 0);
  /* The handler's failure is counted and reported; the receive succeeds. */
  CHECK_EQ_INT(vrel_router_receive(ground, &view), 0);
  CHECK_EQ_INT(inbox.packets, (int)tuning.max_handler_retries);
  vrel_router_free(ground);
}

/* The receive family on the ground station with no side, and from a side; errors. */
static void test_receive_family(void) {
  Net net;
  net_open(&net, LINK_PACKED);
  const uint8_t payload[3] = {4, 5, 6};
  PacketView view = host_view(TY_DYN + KIND_UINT8, kEp, payload, 3, 77);
  uint8_t packed[128];
  const int32_t packed_len = vrel_pkt_pack(&view, packed, sizeof packed);
  CHECK(packed_len > 0 && packed_len <= (int32_t)sizeof packed);
  const uint32_t side = net.up.peer_side;

  CHECK_EQ_INT(vrel_router_receive(net.ground, &view), 0);
  CHECK_EQ_INT(net.inbox.packets, 1);
  CHECK(inbox_has(&net.inbox, payload, 3) && net.inbox.timestamp_ms == 77);
  CHECK_EQ_INT(vrel_router_receive_from_side(net.ground, side, &view), 0);
  CHECK_EQ_INT(net.inbox.packets, 2);
  CHECK_EQ_INT(vrel_router_receive_packed(net.ground, packed, (size_t)packed_len), 0);
  CHECK_EQ_INT(net.inbox.packets, 3);
  CHECK_EQ_INT(net.inbox.packed, 3); /* the packed handler saw each too */
  /* The same packed bytes again: a duplicate, dropped. */
  CHECK_EQ_INT(vrel_router_receive_packed_from_side(net.ground, side, packed, (size_t)packed_len),
               0);
  CHECK_EQ_INT(net.inbox.packets, 3);

  /* The queued forms wait for the next processing call. */
  CHECK_EQ_INT(vrel_router_rx_packet_to_queue(net.ground, &view), 0);
  CHECK_EQ_INT(vrel_router_rx_packet_to_queue_from_side(net.ground, side, &view), 0);
  view.timestamp_ms = 78;
  int32_t len = vrel_pkt_pack(&view, packed, sizeof packed);
  CHECK_EQ_INT(vrel_router_rx_packed_packet_to_queue(net.ground, packed, (size_t)len), 0);
  view.timestamp_ms = 79;
  len = vrel_pkt_pack(&view, packed, sizeof packed);
  CHECK_EQ_INT(
      vrel_router_rx_packed_packet_to_queue_from_side(net.ground, side, packed, (size_t)len), 0);
  CHECK_EQ_INT(net.inbox.packets, 3);
  CHECK_EQ_INT(vrel_router_process_rx_queue(net.ground), 0);
  CHECK_EQ_INT(net.inbox.packets, 7);
  CHECK(net.inbox.timestamp_ms == 79);

  /* Errors: NULL arguments, views that make no packet, unknown sides, ingress off. */
  PacketView bad = view;
  bad.ty = 9999;
  PacketView mismatched = view;
  mismatched.data_size = 2;
  CHECK_EQ_INT(vrel_router_receive(net.ground, NULL), -10);
  CHECK_EQ_INT(vrel_router_receive(net.ground, &bad), -3);
  CHECK_EQ_INT(vrel_router_rx_packet_to_queue(net.ground, &mismatched), -3);
  CHECK_EQ_INT(vrel_router_receive_from_side(net.ground, side, NULL), -10);
  CHECK_EQ_INT(vrel_router_receive_from_side(net.ground, 99, &view), -9);
  CHECK_EQ_INT(vrel_router_rx_packet_to_queue_from_side(net.ground, 99, &view), -9);
  CHECK_EQ_INT(vrel_router_receive_packed(net.ground, NULL, 4), -10);
  CHECK_EQ_INT(vrel_router_rx_packed_packet_to_queue(net.ground, NULL, 4), -10);
  CHECK_EQ_INT(vrel_router_receive_packed_from_side(net.ground, side, NULL, 4), -10);
  CHECK_EQ_INT(vrel_router_rx_packed_packet_to_queue_from_side(net.ground, side, NULL, 1), -10);
  /* NULL with length 0 is empty input: the core refuses it as it refuses any short packet. */
  CHECK_EQ_INT(vrel_router_receive_packed(net.ground, NULL, 0), -13);
  CHECK_EQ_INT(vrel_router_rx_packed_packet_to_queue(net.ground, NULL, 0), -13);
  CHECK_EQ_INT(vrel_router_receive_packed_from_side(net.ground, 99, packed, (size_t)len), -9);
  CHECK_EQ_INT(vrel_router_rx_packed_packet_to_queue_from_side(net.ground, 99, packed, (size_t)len),
               -9);
  CHECK_EQ_INT(vrel_router_set_side_ingress_enabled(net.ground, (int32_t)side, false), 0);
  CHECK_EQ_INT(vrel_router_receive_from_side(net.ground, side, &view), -9);
  CHECK_EQ_INT(
      vrel_router_rx_packed_packet_to_queue_from_side(net.ground, side, packed, (size_t)len), -9);
  CHECK_EQ_INT(vrel_router_receive(NULL, &view), -10);
  CHECK_EQ_INT(vrel_router_receive_packed(NULL, NULL, 0), -10);
  CHECK_EQ_INT(vrel_router_rx_packet_to_queue_from_side(NULL, 0, &view), -10);
  CHECK_EQ_INT(net.inbox.packets, 7);
  net_close(&net);
}

/* The transmit family, with its queued forms; packed bytes are sent as they are. */
static void test_transmit_family(void) {
  Net net;
  net_open(&net, LINK_PACKED);
  const uint8_t payload[2] = {0xCA, 0xFE};
  PacketView view = host_view(TY_DYN + KIND_UINT8, kEp, payload, 2, 90);

  CHECK_EQ_INT(vrel_router_transmit_message(net.sensor, &view), 0);
  CHECK_EQ_INT(net.inbox.packets, 1);
  CHECK(inbox_has(&net.inbox, payload, 2) && net.inbox.timestamp_ms == 90);
  CHECK(net.inbox.sender_len == 4 && memcmp(net.inbox.sender, "host", 4) == 0);
  CHECK_EQ_INT(vrel_router_transmit_message_queue(net.sensor, &view), 0);
  uint8_t packed[64];
  view.timestamp_ms = 91;
  const int32_t len = vrel_pkt_pack(&view, packed, sizeof packed);
  CHECK_EQ_INT(vrel_router_transmit_packed_message_queue(net.sensor, packed, (size_t)len), 0);
  CHECK_EQ_INT(net.inbox.packets, 1);
  CHECK_EQ_INT(vrel_router_process_tx_queue_with_timeout(net.sensor, 1000), 0);
  CHECK_EQ_INT(net.inbox.packets, 3);
  view.timestamp_ms = 92;
  const int32_t len2 = vrel_pkt_pack(&view, packed, sizeof packed);
  CHECK_EQ_INT(vrel_router_transmit_packed_message(net.sensor, packed, (size_t)len2), 0);
  CHECK_EQ_INT(net.inbox.packets, 4);
  CHECK(net.inbox.timestamp_ms == 92);

  PacketView bad = view;
  bad.ty = 9999;
  CHECK_EQ_INT(vrel_router_transmit_message(net.sensor, NULL), -10);
  CHECK_EQ_INT(vrel_router_transmit_message(net.sensor, &bad), -3);
  CHECK_EQ_INT(vrel_router_transmit_message_queue(net.sensor, &bad), -3);
  CHECK_EQ_INT(vrel_router_transmit_packed_message(net.sensor, NULL, 0), -10);
  CHECK_EQ_INT(vrel_router_transmit_packed_message_queue(net.sensor, NULL, 0), -10);
  CHECK_EQ_INT(vrel_router_transmit_message(NULL, &view), -10);
  CHECK_EQ_INT(vrel_router_transmit_packed_message(NULL, packed, (size_t)len), -10);
  /* Bytes that do not unpack are not decoded here: queued, they fail when sent. */
  const uint8_t junk[3] = {1, 2, 3};
  CHECK(vrel_router_transmit_packed_message(net.sensor, junk, 3) < 0);
  CHECK(vrel_router_transmit_packed_message_queue(net.sensor, junk, 3) < 0);
  CHECK_EQ_INT(net.inbox.packets, 4);
  net_close(&net);
}

/* A transmit issued from inside a side transmit callback of the same Router is queued and sent by
 * the next processing call. */
typedef struct Reentry {
  RouterHandle router;
  const PacketView* view;
  int calls;
  int status;
} Reentry;

static int reentrant_tx(const uint8_t* bytes, size_t len, void* user) {
  (void)bytes;
  (void)len;
  Reentry* r = (Reentry*)user;
  if (r->calls++ == 0) r->status = vrel_router_transmit_message(r->router, r->view);
  return 0;
}

static void test_transmit_from_a_callback(void) {
  RouterHandle router = vrel_router_new(0, NULL, NULL, NULL, 0);
  const uint8_t byte = 3;
  const PacketView view = host_view(TY_DYN + KIND_UINT8, kEp, &byte, 1, 0);
  Reentry r = {router, &view, 0, -99};
  CHECK_EQ_INT(vrel_router_add_side_packed(router, NAME("loop"), reentrant_tx, &r, false), 0);
  /* Only the test's packets on the side: the node's own announcements are kept off it. */
  CHECK_EQ_INT(vrel_router_set_typed_route(router, -1, 7, 0, false), 0);
  CHECK_EQ_INT(vrel_router_transmit_message(router, &view), 0);
  CHECK_EQ_INT(r.status, 0);
  CHECK_EQ_INT(r.calls, 1); /* the inner packet waits on the queue */
  CHECK_EQ_INT(vrel_router_periodic_no_timesync(router, 0), 0);
  CHECK_EQ_INT(r.calls, 2);
  vrel_router_free(router);
}

/* The clears drop what waits; processing with and without budgets. */
static void test_clears_and_processing(void) {
  Net net;
  net_open(&net, LINK_PACKED_QUEUED);
  const uint8_t byte = 1;
  /* Transmit queue of the sensor. */
  CHECK_EQ_INT(vrel_router_log_bytes_ex(net.sensor, TY_DYN + KIND_UINT8, &byte, 1, NULL, true), 0);
  CHECK_EQ_INT(vrel_router_clear_tx_queue(net.sensor), 0);
  CHECK_EQ_INT(vrel_router_process_tx_queue(net.sensor), 0);
  CHECK_EQ_INT(net.up.sent, 0);
  /* Receive queue of the ground station. */
  CHECK_EQ_INT(vrel_router_log_bytes(net.sensor, TY_DYN + KIND_UINT8, &byte, 1), 0);
  CHECK_EQ_INT(net.up.sent, 1);
  CHECK_EQ_INT(vrel_router_clear_rx_queue(net.ground), 0);
  CHECK_EQ_INT(vrel_router_process_rx_queue_with_timeout(net.ground, 1000), 0);
  CHECK_EQ_INT(net.inbox.packets, 0);
  /* Both. */
  CHECK_EQ_INT(vrel_router_log_bytes(net.sensor, TY_DYN + KIND_UINT8, &byte, 1), 0);
  CHECK_EQ_INT(vrel_router_rx_packed_packet_to_queue(net.ground, NULL, 0), -13);
  CHECK_EQ_INT(vrel_router_clear_queues(net.ground), 0);
  CHECK_EQ_INT(vrel_router_process_all_queues_with_timeout(net.ground, 1000), 0);
  CHECK_EQ_INT(net.inbox.packets, 0);
  /* And what is not cleared arrives. */
  CHECK_EQ_INT(vrel_router_log_bytes(net.sensor, TY_DYN + KIND_UINT8, &byte, 1), 0);
  CHECK_EQ_INT(vrel_router_periodic_no_timesync(net.ground, 1000), 0);
  CHECK_EQ_INT(net.inbox.packets, 1);
  CHECK_EQ_INT(vrel_router_clear_queues(NULL), -10);
  CHECK_EQ_INT(vrel_router_clear_rx_queue(NULL), -10);
  CHECK_EQ_INT(vrel_router_clear_tx_queue(NULL), -10);
  CHECK_EQ_INT(vrel_router_periodic(NULL, 0), -10);
  CHECK_EQ_INT(vrel_router_process_rx_queue(NULL), -10);
  CHECK_EQ_INT(vrel_router_process_tx_queue(NULL), -10);
  CHECK_EQ_INT(vrel_router_process_all_queues(NULL), -10);
  net_close(&net);
}

/* The sender id names what the Router sends; the address follows it. */
static void test_identity(void) {
  Net net;
  net_open(&net, LINK_PACKED);
  uint32_t address = 0;
  CHECK_EQ_INT(vrel_router_set_sender_id(net.sensor, NAME("@addr:77")), 0);
  CHECK_EQ_INT(vrel_router_current_address(net.sensor, &address), 0);
  CHECK_EQ_INT(address, 77);
  const uint8_t byte = 1;
  CHECK_EQ_INT(vrel_router_log_bytes(net.sensor, TY_DYN + KIND_UINT8, &byte, 1), 0);
  CHECK(net.inbox.sender_len == 8 && memcmp(net.inbox.sender, "@addr:77", 8) == 0);
  CHECK_EQ_INT(vrel_router_set_sender_id(net.sensor, NAME("probe")), 0);
  CHECK_EQ_INT(vrel_router_current_address(net.sensor, &address), 0);
  CHECK(address != 77 && address != 0);

  CHECK_EQ_INT(vrel_router_set_sender_id(net.sensor, NULL, 3), -10);
  CHECK_EQ_INT(vrel_router_set_sender_id(net.sensor, "\xc3\x28", 2), -10);
  CHECK_EQ_INT(vrel_router_set_sender_id(NULL, NAME("x")), -10);
  CHECK_EQ_INT(vrel_router_current_address(net.sensor, NULL), -10);
  CHECK_EQ_INT(vrel_router_current_address(NULL, &address), -10);
  CHECK_EQ_INT(vrel_router_log_bytes(net.sensor, TY_DYN + KIND_UINT8, &byte, 1), 0);
  CHECK(net.inbox.sender_len == 5 && memcmp(net.inbox.sender, "probe", 5) == 0);
  /* The empty id is refused: no node could ever know a node of that name. The name stays. */
  CHECK_EQ_INT(vrel_router_set_sender_id(net.sensor, NULL, 0), -10);
  CHECK_EQ_INT(vrel_router_set_sender_id(net.sensor, "", 0), -10);
  CHECK_EQ_INT(vrel_router_log_bytes(net.sensor, TY_DYN + KIND_UINT8, &byte, 1), 0);
  CHECK(net.inbox.sender_len == 5 && memcmp(net.inbox.sender, "probe", 5) == 0);
  net_close(&net);
}

/* A radio link of small frames: what the sensor's side hands over, measured on the way. */
typedef struct Radio {
  Link link;
  size_t longest;
  int frames;
  int framed; /* frames that begin with the side frame magic */
} Radio;

static int radio_tx(const uint8_t* bytes, size_t len, void* user) {
  Radio* radio = (Radio*)user;
  ++radio->frames;
  if (len > radio->longest) radio->longest = len;
  if (len >= 8 && memcmp(bytes, "VDT", 3) == 0) ++radio->framed;
  return link_packed_tx(bytes, len, &radio->link);
}

static int radio_priority_tx(const uint8_t* bytes, size_t len, uint8_t priority, void* user) {
  (void)priority;
  return radio_tx(bytes, len, user);
}

/* Sides added for small packets and with the ipv4_like profile cut what they send into frames of
 * at most their limit; the ground station rebuilds each packet exactly. */
static void test_small_frame_sides(void) {
  for (int form = 0; form < 2; ++form) {
    Net net;
    net_open(&net, LINK_PACKED);
    Radio radio;
    memset(&radio, 0, sizeof radio);
    const int32_t ground_side =
        form == 0 ? vrel_router_add_side_packed_small_packets(net.ground, NAME("radio"),
                                                              link_packed_tx, &net.down, false, 24)
                  : vrel_router_add_side_packed_profile(net.ground, NAME("radio"), link_packed_tx,
                                                        &net.down, false, 3, 24, 0, 64);
    CHECK(ground_side > 0);
    radio.link.peer = net.ground;
    radio.link.peer_side = (uint32_t)ground_side;
    radio.link.mode = LINK_PACKED;
    /* The sensor's first side (to the ground's plain side) is switched off. */
    CHECK_EQ_INT(vrel_router_set_side_egress_enabled(net.sensor, 0, false), 0);
    const int32_t sensor_side =
        form == 0 ? vrel_router_add_side_packed_small_packets(net.sensor, NAME("radio"), radio_tx,
                                                              &radio, false, 24)
                  : vrel_router_add_side_packed_profile_with_priority(
                        net.sensor, NAME("radio"), radio_priority_tx, &radio, false, 3, 24, 0, 64);
    CHECK(sensor_side > 0);
    uint8_t data[50];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = (uint8_t)(7 * i + 1);
    for (int n = 0; n < 3; ++n) {
      const int before = net.inbox.packets;
      net.now += (uint64_t)n;
      CHECK_EQ_INT(vrel_router_log_bytes(net.sensor, TY_DYN + KIND_UINT8, data, 10 + 20 * n), 0);
      CHECK_EQ_INT(net.inbox.packets, before + 1);
      CHECK(inbox_has(&net.inbox, data, 10 + 20 * (size_t)n));
      CHECK(net.inbox.timestamp_ms == net.now);
    }
    CHECK(radio.frames > 3); /* chunked */
    CHECK_EQ_INT(radio.framed, radio.frames);
    CHECK(radio.longest <= 24);
    CHECK_EQ_INT(radio.link.last_status, 0);
    net_close(&net);
  }
}

/* A side with hop-by-hop reliability whose peer acknowledges nothing: once reliable_max_pending
 * frames of a type wait, a log of a small payload gives -18 (the history is full: offer it again
 * later), the same code as a payload above 16 MiB (never). Once the peer is reached and
 * acknowledges the resends, the same log is taken. */
static void test_a_full_history_is_offered_again_later(void) {
  RuntimeTuningConfig saved, tight;
  CHECK_EQ_INT(vrel_get_runtime_tuning_config(&saved), 0);
  tight = saved;
  tight.reliable_max_pending = 2;
  CHECK_EQ_INT(vrel_set_runtime_tuning_config(&tight), 0);
  Net net;
  memset(&net, 0, sizeof net);
  net.now = 5000;
  CEndpointHandler handler = {EP, inbox_packet, inbox_packed, &net.inbox};
  net.sensor = vrel_router_new(0, net_clock, &net, NULL, 0);
  net.ground = vrel_router_new(0, NULL, NULL, &handler, 1);
  CHECK(net.sensor != NULL && net.ground != NULL);
  const int32_t up = vrel_router_add_side_packed(net.sensor, NAME("up"), link_packed_tx, &net.up,
                                                 true);
  const int32_t down = vrel_router_add_side_packed(net.ground, NAME("down"), link_packed_tx,
                                                   &net.down, true);
  CHECK(up >= 0 && down >= 0);
  net.down.peer = net.sensor; /* the ground station's acknowledgements reach the sensor */
  net.down.peer_side = (uint32_t)up;
  net.up.peer_side = (uint32_t)down; /* the sensor's frames are lost until the link is up */

  const uint8_t reading = 7;
  CHECK_EQ_INT(vrel_router_log_bytes(net.sensor, TY_ORDERED, &reading, 1), 0);
  CHECK_EQ_INT(vrel_router_log_bytes(net.sensor, TY_ORDERED, &reading, 1), 0);
  CHECK_EQ_INT(vrel_router_log_bytes(net.sensor, TY_ORDERED, &reading, 1), -18);
  char text[32];
  CHECK_EQ_INT(vrel_error_to_string(-18, text, sizeof text), 0);
  CHECK(strcmp(text, "{Packet Too Large}") == 0);

  net.up.peer = net.ground;
  for (int i = 0; i < 20 && net.inbox.packets < 2; ++i) {
    net.now += saved.reliable_retransmit_ms;
    CHECK_EQ_INT(vrel_router_periodic(net.sensor, 0), 0);
    CHECK_EQ_INT(vrel_router_periodic(net.ground, 0), 0);
  }
  CHECK_EQ_INT(net.inbox.packets, 2);
  CHECK_EQ_INT(vrel_router_log_bytes(net.sensor, TY_ORDERED, &reading, 1), 0);
  CHECK_EQ_INT(net.inbox.packets, 3);
  net_close(&net);
  CHECK_EQ_INT(vrel_set_runtime_tuning_config(&saved), 0);
}

int main(void) {
  register_schema();
  test_small_frame_sides();
  test_every_width_and_kind(LINK_PACKED);
  test_every_width_and_kind(LINK_PACKED_QUEUED);
  test_every_width_and_kind(LINK_PACKET);
  test_every_width_and_kind(LINK_PACKET_QUEUED);
  test_fitting_and_variants();
  test_log_refusals();
  test_failing_callbacks();
  test_receive_family();
  test_transmit_family();
  test_transmit_from_a_callback();
  test_clears_and_processing();
  test_identity();
  test_a_full_history_is_offered_again_later();
  return check_finish();
}
