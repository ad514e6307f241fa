/* Packet views, typed values, texts, packing, unpacking and owned records, through the shared
 * library. */
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "vrelmox.h"

#define NAME(s) s, sizeof(s) - 1

enum {
  EP = 110,
  TY_WORDS = 500,  /* Static UInt32 x 2 */
  TY_FLOATS = 501, /* Dynamic Float32 */
  TY_TEXT = 502,   /* Dynamic String */
  TY_BYTES = 503,  /* Dynamic UInt8 */
  TY_FLAGS = 504,  /* Dynamic Bool */
};

static const uint32_t kEndpoints[] = {EP, 202};

static void register_schema(void) {
  CHECK_EQ_INT(vrel_endpoint_register(EP, NAME("CAPI_PKT_EP"), false), 0);
  CHECK_EQ_INT(
      vrel_dtype_register(TY_WORDS, NAME("CAPI_WORDS"), true, 2, 4, 0, 0, 0, kEndpoints, 2), 0);
  CHECK_EQ_INT(
      vrel_dtype_register(TY_FLOATS, NAME("CAPI_FLOATS"), false, 0, 1, 0, 0, 0, kEndpoints, 1), 0);
  CHECK_EQ_INT(
      vrel_dtype_register(TY_TEXT, NAME("CAPI_TEXT"), false, 0, 13, 0, 0, 0, kEndpoints, 1), 0);
  CHECK_EQ_INT(
      vrel_dtype_register(TY_BYTES, NAME("CAPI_BYTES"), false, 0, 2, 0, 0, 0, kEndpoints, 2), 0);
  CHECK_EQ_INT(
      vrel_dtype_register(TY_FLAGS, NAME("CAPI_FLAGS"), false, 0, 12, 0, 0, 0, kEndpoints, 1), 0);
}

static PacketView make_view(uint32_t ty, const void* payload, size_t len) {
  PacketView v;
  memset(&v, 0, sizeof v);
  v.ty = ty;
  v.data_size = len;
  v.sender = "node-a";
  v.sender_len = 6;
  v.endpoints = kEndpoints;
  v.num_endpoints = 1;
  v.timestamp_ms = 1700000000123ull;
  v.payload = (const uint8_t*)payload;
  v.payload_len = len;
  return v;
}

/* The raw accessors read the view as it is; the type need not even be registered. */
static void test_raw_access(void) {
  const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  PacketView v = make_view(9999, bytes, 8);

  size_t len = 0;
  CHECK(vrel_pkt_bytes_ptr(&v, &len) == bytes && len == 8);
  CHECK(vrel_pkt_bytes_ptr(NULL, &len) == NULL);

  static const struct {
    size_t elem_size;
    int returns_payload;
    size_t count; /* (size_t)-1: out_count left as it was */
  } ptr_cases[] = {{1, 1, 8},  {2, 1, 4}, {4, 1, 2},          {8, 1, 1},
                   {16, 0, 0}, {0, 0, 0}, {3, 0, (size_t)-1}, {17, 0, (size_t)-1}};
  for (size_t i = 0; i < sizeof ptr_cases / sizeof ptr_cases[0]; ++i) {
    size_t count = (size_t)-1;
    const void* p = vrel_pkt_data_ptr(&v, ptr_cases[i].elem_size, &count);
    CHECK(p == (ptr_cases[i].returns_payload ? (const void*)bytes : NULL));
    CHECK(count == ptr_cases[i].count);
  }

  uint8_t dst[16];
  memset(dst, 0xEE, sizeof dst);
  CHECK_EQ_INT(vrel_pkt_copy_bytes(&v, dst, 7), 8); /* one byte short: nothing copied */
  CHECK(dst[0] == 0xEE);
  CHECK_EQ_INT(vrel_pkt_copy_bytes(&v, dst, 8), 8);
  CHECK(memcmp(dst, bytes, 8) == 0);
  PacketView broken = v;
  broken.payload = NULL;
  CHECK_EQ_INT(vrel_pkt_copy_bytes(&broken, dst, 8), -10);
  CHECK_EQ_INT(vrel_pkt_copy_bytes(NULL, dst, 8), -10);
  /* copy_bytes ignores data_size: a view no packet could be built from still copies. */
  PacketView mismatched = v;
  mismatched.data_size = 3;
  CHECK_EQ_INT(vrel_pkt_copy_bytes(&mismatched, dst, 8), 8);
  CHECK_EQ_INT(vrel_pkt_pack_len(&mismatched), -10);

  uint32_t words[2] = {0, 0};
  CHECK_EQ_INT(vrel_pkt_copy_data(&v, 4, words, 1), 2);
  CHECK(words[0] == 0);
  CHECK_EQ_INT(vrel_pkt_copy_data(&v, 4, words, 2), 2);
  CHECK(memcmp(words, bytes, 8) == 0);
  CHECK_EQ_INT(vrel_pkt_copy_data(&v, 3, words, 2), -10);
  CHECK_EQ_INT(vrel_pkt_copy_data(&v, 16, words, 2), -10);

  /* get_typed: the kind is examined only when copying. */
  PacketView wide = make_view(9999, bytes, 16);
  uint8_t wide_out[16];
  CHECK_EQ_INT(vrel_pkt_get_typed(&wide, wide_out, 1, 16, 2), -10);
  CHECK_EQ_INT(vrel_pkt_get_typed(&wide, wide_out, 1, 16, 1), 1);
  CHECK(memcmp(wide_out, bytes, 16) == 0);
  CHECK_EQ_INT(vrel_pkt_get_typed(&v, NULL, 0, 4, 7), 2);
  CHECK_EQ_INT(vrel_pkt_get_typed(&v, words, 2, 4, 7), -10);
  CHECK_EQ_INT(vrel_pkt_get_typed(&v, words, 2, 3, 0), -10);
  CHECK_EQ_INT(vrel_pkt_get_typed(&v, words, 2, 0, 0), -10);
  double d = 0;
  CHECK_EQ_INT(vrel_pkt_get_typed(&v, &d, 1, 8, 2), 1);
  PacketView empty = make_view(9999, NULL, 0);
  CHECK_EQ_INT(vrel_pkt_get_typed(&empty, NULL, 0, 0, 0), 0);
  CHECK_EQ_INT(vrel_pkt_get_typed(&empty, NULL, 0, 16, 2), 0);
  CHECK_EQ_INT(vrel_pkt_copy_data(&empty, 4, NULL, 0), 0);
  CHECK_EQ_INT(vrel_pkt_copy_bytes(&empty, NULL, 0), 0);
}

static void test_typed_values(void) {
  const uint32_t words_in[2] = {7, 0xDEADBEEFu};
  PacketView v = make_view(TY_WORDS, words_in, sizeof words_in);
  uint32_t words[2] = {0, 0};
  CHECK_EQ_INT(vrel_pkt_get_u32(&v, words, 1), 2); /* too small: count only */
  CHECK(words[0] == 0);
  CHECK_EQ_INT(vrel_pkt_get_u32(&v, words, 2), 2);
  CHECK(words[0] == 7 && words[1] == 0xDEADBEEFu);
  float f[2];
  CHECK_EQ_INT(vrel_pkt_get_f32(&v, f, 2), -16); /* the type's kind is UInt32 */
  uint8_t u8[8];
  CHECK_EQ_INT(vrel_pkt_get_u8(&v, u8, 8), -16);

  const float floats_in[3] = {1.5f, -2.0f, 0.25f};
  PacketView fv = make_view(TY_FLOATS, floats_in, sizeof floats_in);
  float floats[3];
  CHECK_EQ_INT(vrel_pkt_get_f32(&fv, floats, 3), 3);
  CHECK(floats[0] == 1.5f && floats[1] == -2.0f && floats[2] == 0.25f);

  const uint8_t flags_in[5] = {0, 1, 2, 0, 255};
  PacketView bv = make_view(TY_FLAGS, flags_in, sizeof flags_in);
  bool flags[5] = {true, true, true, true, true};
  CHECK_EQ_INT(vrel_pkt_get_bool(&bv, flags, 4), 5);
  CHECK(flags[0]); /* nothing written */
  CHECK_EQ_INT(vrel_pkt_get_bool(&bv, flags, 5), 5);
  CHECK(!flags[0] && flags[1] && flags[2] && !flags[3] && flags[4]);

  PacketView tv = make_view(TY_TEXT, "hello\0\0", 7);
  char text[16];
  CHECK_EQ_INT(vrel_pkt_get_string_len(&tv), 6);
  CHECK_EQ_INT(vrel_pkt_get_string(&tv, text, sizeof text), 0);
  CHECK(strcmp(text, "hello") == 0);
  CHECK_EQ_INT(vrel_pkt_get_string(&tv, text, 3), 6);
  CHECK(strcmp(text, "he") == 0);
  CHECK_EQ_INT(vrel_pkt_get_string(&tv, NULL, 3), -10);
  CHECK_EQ_INT(vrel_pkt_get_string(&v, text, sizeof text), -16);
}

/* Views that make no packet are refused with -10 by every packet-building function. */
static void test_refused_views(void) {
  const uint32_t words_in[2] = {1, 2};
  const uint32_t unknown_ep[] = {4321};
  PacketView cases[8];
  for (size_t i = 0; i < 8; ++i) cases[i] = make_view(TY_WORDS, words_in, sizeof words_in);
  cases[0].ty = 9999;              /* unregistered type */
  cases[1].endpoints = unknown_ep; /* unregistered endpoint */
  cases[2].endpoints = NULL;       /* NULL array with a count */
  cases[3].num_endpoints = 0;      /* no endpoints */
  cases[4].sender = "\xff\xfe";    /* sender not UTF-8 */
  cases[4].sender_len = 2;
  cases[5].data_size = 7;                        /* data_size differs from payload_len */
  cases[6].payload_len = cases[6].data_size = 7; /* wrong size for the static shape */
  cases[7].payload = NULL;                       /* NULL payload with a length */
  for (size_t i = 0; i < 8; ++i) {
    uint32_t out[2];
    char text[8];
    uint8_t packed[64];
    CHECK_EQ_INT(vrel_pkt_get_u32(&cases[i], out, 2), -10);
    CHECK_EQ_INT(vrel_pkt_header_string_len(&cases[i]), -10);
    CHECK_EQ_INT(vrel_pkt_to_string(&cases[i], text, sizeof text), -10);
    CHECK_EQ_INT(vrel_pkt_pack(&cases[i], packed, sizeof packed), -10);
  }
  CHECK_EQ_INT(vrel_pkt_pack(NULL, NULL, 0), -10);
  CHECK_EQ_INT(vrel_pkt_to_string_len(NULL), -10);

  /* A NULL sender is the empty sender. */
  PacketView anonymous = make_view(TY_WORDS, words_in, sizeof words_in);
  anonymous.sender = NULL;
  anonymous.sender_len = 5;
  CHECK(vrel_pkt_pack_len(&anonymous) > 0);
}

static void test_texts(void) {
  const uint32_t words_in[2] = {3, 4};
  PacketView v = make_view(TY_WORDS, words_in, sizeof words_in);
  char header[512], full[512];
  int32_t header_len = vrel_pkt_header_string_len(&v);
  int32_t full_len = vrel_pkt_to_string_len(&v);
  CHECK(header_len > 1 && header_len < (int32_t)sizeof header && full_len > header_len);
  CHECK_EQ_INT(vrel_pkt_header_string(&v, header, sizeof header), 0);
  CHECK_EQ_INT(vrel_pkt_to_string(&v, full, sizeof full), 0);
  CHECK_EQ_INT(strlen(header) + 1, header_len);
  CHECK_EQ_INT(strlen(full) + 1, full_len);
  CHECK(strstr(header, "node-a") != NULL);
  CHECK(strstr(full, header) != NULL); /* the full text holds the header text */
  CHECK_EQ_INT(vrel_pkt_to_string(&v, full, 5), full_len);
  CHECK(strlen(full) == 4);
}

static void check_same_packet(const PacketView* a, const PacketView* b) {
  CHECK(a->ty == b->ty && a->data_size == b->data_size && a->timestamp_ms == b->timestamp_ms);
  CHECK(a->sender_len == b->sender_len && memcmp(a->sender, b->sender, a->sender_len) == 0);
  CHECK(a->num_endpoints == b->num_endpoints &&
        memcmp(a->endpoints, b->endpoints, a->num_endpoints * sizeof(uint32_t)) == 0);
  CHECK(a->payload_len == b->payload_len &&
        (a->payload_len == 0 || memcmp(a->payload, b->payload, a->payload_len) == 0));
}

static void test_pack_round_trip(void) {
  const uint32_t words_in[2] = {11, 22};
  uint8_t long_payload[300];
  for (size_t i = 0; i < sizeof long_payload; ++i) long_payload[i] = (uint8_t)(i % 7);
  PacketView views[3];
  views[0] = make_view(TY_WORDS, words_in, sizeof words_in);
  views[1] = make_view(TY_BYTES, long_payload, sizeof long_payload); /* compressed on the wire */
  views[1].num_endpoints = 2;
  views[2] = make_view(TY_FLOATS, NULL, 0);

  for (size_t i = 0; i < 3; ++i) {
    uint8_t packed[1024], again[1024];
    /* A short buffer: the length, nothing copied. */
    memset(packed, 0xEE, sizeof packed);
    CHECK(vrel_pkt_pack(&views[i], packed, 4) > 4);
    CHECK(packed[0] == 0xEE);
    int32_t n = vrel_pkt_pack(&views[i], packed, sizeof packed);
    CHECK(n > 4 && n < (int32_t)sizeof packed);
    int32_t m = vrel_pkt_pack(&views[i], again, sizeof again);
    CHECK(m != n || memcmp(packed, again, (size_t)n) != 0);
    CHECK_EQ_INT(vrel_pkt_validate_packed(packed, (size_t)n), 0);
    OwnedPacket* owned = vrel_pkt_unpack_owned(packed, (size_t)n);
    CHECK(owned != NULL);
    if (owned != NULL) {
      PacketView back;
      CHECK_EQ_INT(vrel_owned_pkt_view(owned, &back), 0);
      check_same_packet(&back, &views[i]);
      vrel_owned_pkt_free(owned);
    }
    OwnedHeader* header = vrel_pkt_unpack_header_owned(packed, (size_t)n);
    CHECK(header != NULL);
    if (header != NULL) {
      PacketView h;
      memset(&h, 0x77, sizeof h);
      CHECK_EQ_INT(vrel_owned_header_view(header, &h), 0);
      PacketView expected = views[i];
      expected.data_size = 0;
      expected.payload_len = 0;
      CHECK(h.payload == NULL);
      check_same_packet(&h, &expected);
      vrel_owned_header_free(header);
    }

    /* A changed byte breaks the checksum. */
    packed[n / 2] ^= 0x40;
    CHECK_EQ_INT(vrel_pkt_validate_packed(packed, (size_t)n), -13);
    CHECK(vrel_pkt_unpack_owned(packed, (size_t)n) == NULL);
    CHECK(vrel_pkt_unpack_header_owned(packed, (size_t)n) == NULL);
  }

  CHECK_EQ_INT(vrel_pkt_validate_packed(NULL, 0), -13);
  CHECK_EQ_INT(vrel_pkt_validate_packed(NULL, 5), -10);
  CHECK(vrel_pkt_unpack_owned(NULL, 0) == NULL);
  CHECK(vrel_pkt_unpack_owned(NULL, 5) == NULL);
  CHECK(vrel_pkt_unpack_header_owned(NULL, 0) == NULL);
  PacketView out;
  CHECK_EQ_INT(vrel_owned_pkt_view(NULL, &out), -10);
  CHECK_EQ_INT(vrel_owned_header_view(NULL, &out), -10);
  vrel_owned_pkt_free(NULL);
  vrel_owned_header_free(NULL);
}

/* The same view packs again after the sender bytes, the endpoint ids in the caller's array or the
 * schema changed: each pack follows the view and the registry as they are at that call. */
static void test_pack_follows_view_and_schema(void) {
  enum { EP_LATE = 112 };
  const uint8_t bytes[3] = {7, 8, 9};
  uint32_t endpoints[2] = {EP, EP_LATE};
  char sender[7] = "node-a";
  PacketView v = make_view(TY_BYTES, bytes, sizeof bytes);
  v.sender = sender;
  v.endpoints = endpoints;
  v.num_endpoints = 2;
  uint8_t packed[128];

  CHECK_EQ_INT(vrel_pkt_pack(&v, packed, sizeof packed), -10); /* EP_LATE is not registered */
  CHECK_EQ_INT(vrel_endpoint_register(EP_LATE, NAME("CAPI_LATE_EP"), false), 0);
  for (int round = 0; round < 3; ++round) {
    if (round == 1) sender[5] = 'b'; /* same array, new bytes */
    if (round == 2) endpoints[1] = 202;
    const int32_t n = vrel_pkt_pack(&v, packed, sizeof packed);
    CHECK(n > 0);
    OwnedPacket* owned = vrel_pkt_unpack_owned(packed, (size_t)n);
    CHECK(owned != NULL);
    if (owned != NULL) {
      PacketView back;
      CHECK_EQ_INT(vrel_owned_pkt_view(owned, &back), 0);
      check_same_packet(&back, &v);
      vrel_owned_pkt_free(owned);
    }
  }
  endpoints[1] = EP_LATE;
  CHECK_EQ_INT(vrel_endpoint_remove(EP_LATE), 0);
  CHECK_EQ_INT(vrel_pkt_pack(&v, packed, sizeof packed), -10);
  sender[0] = '\xff'; /* no longer UTF-8 */
  endpoints[1] = 202;
  CHECK_EQ_INT(vrel_pkt_pack(&v, packed, sizeof packed), -10);
}

/* Each call builds the packet anew with a fresh packet id, whose LEB128 form takes one to three
 * bytes: the size vrel_pkt_pack_len gives holds the next pack of the view whatever id it draws,
 * and the pack still returns the exact length it wrote. */
static void test_pack_len_fits_every_pack(void) {
  const uint32_t words_in[2] = {11, 22};
  const PacketView v = make_view(TY_WORDS, words_in, sizeof words_in);
  int fitted = 0, exact = 0;
  for (int i = 0; i < 200; ++i) {
    const int32_t len = vrel_pkt_pack_len(&v);
    uint8_t packed[128] = {0};
    const int32_t n = vrel_pkt_pack(&v, packed, (size_t)len);
    if (n > 0 && n <= len) ++fitted;
    if (n >= len - 2 && vrel_pkt_validate_packed(packed, (size_t)n) == 0) ++exact;
  }
  CHECK_EQ_INT(fitted, 200);
  CHECK_EQ_INT(exact, 200);
}

/* A packet addressed to all 256 wire endpoint ids cannot be counted on the wire: packing reports
 * Pack (-12) instead of ending the process. */
static void test_unpackable_endpoint_set(void) {
  uint32_t all[256];
  char name[16];
  for (uint32_t i = 0; i < 256; ++i) {
    all[i] = i;
    if (i >= 200 && i <= 202) continue;
    int n = snprintf(name, sizeof name, "CAPI_ALL_%u", i);
    vrel_endpoint_register(i, name, (size_t)n, false); /* 110 is taken already */
  }
  CHECK_EQ_INT(vrel_dtype_register(600, NAME("CAPI_EVERYWHERE"), false, 0, 2, 0, 0, 0, all, 256),
               0);
  const uint8_t one = 1;
  PacketView v = make_view(600, &one, 1);
  v.endpoints = all;
  v.num_endpoints = 256;
  uint8_t packed[512];
  CHECK_EQ_INT(vrel_pkt_pack(&v, packed, sizeof packed), -12);
}

int main(void) {
  register_schema();
  test_raw_access();
  test_typed_values();
  test_refused_views();
  test_texts();
  test_pack_round_trip();
  test_pack_follows_view_and_schema();
  test_pack_len_fits_every_pack();
  test_unpackable_endpoint_set();
  return check_finish();
}
