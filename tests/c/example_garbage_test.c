/* The host loop of examples/c/battery_line.c with garbage in its links: before each of the loop's
 * vrel_router_periodic calls, frames no Router sent are put on the receive queue of the Router it
 * drives, as a link that picked up noise would put them (junk, a damaged packet, packets whose
 * trailer is sound but whose header fails to read). The queueing call refuses what it can read
 * as bad; every periodic call of the loop still succeeds, and every reading still arrives. */
#include <stdint.h>
#include <string.h>

#include "check.h"
#include "vrelmox.h"

static int32_t periodic_amid_garbage(RouterHandle h, uint32_t timeout_ms);

/* The example itself, its loop's periodic calls going through periodic_amid_garbage. */
#define vrel_router_periodic periodic_amid_garbage
#define main battery_line_main
#include "../../examples/c/battery_line.c"
#undef main
#undef vrel_router_periodic

enum { GARBAGE = 5, GARBAGE_MAX = 64 };

typedef struct Garbage {
  uint8_t bytes[GARBAGE][GARBAGE_MAX];
  size_t len[GARBAGE];
} Garbage;

static Garbage garbage;
static int garbage_made;
static int periodic_calls;

static uint32_t crc32_of(const uint8_t* bytes, size_t len) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

/* Writes the CRC-32 of bytes[0, len) after them; the length with it. */
static size_t reseal(uint8_t* bytes, size_t len) {
  const uint32_t crc = crc32_of(bytes, len);
  for (int i = 0; i < 4; ++i) bytes[len + (size_t)i] = (uint8_t)(crc >> (8 * i));
  return len + 4;
}

/* The frames a noisy link delivers: junk, a damaged battery packet, a header cut after its
 * type and an endpoint count the packet does not have, both with a sound trailer. Made once the
 * example has registered its schema. */
static void make_garbage(void) {
  garbage_made = 1;
  const uint32_t endpoints[] = {EP_GROUND};
  const float reading[2] = {1.0f, 2.0f};
  const PacketView view = {TY_BATTERY, sizeof reading, "noise", 5, endpoints, 1, 1,
                           (const uint8_t*)reading, sizeof reading};
  uint8_t packed[GARBAGE_MAX];
  const int32_t len = vrel_pkt_pack(&view, packed, sizeof packed);
  CHECK(len > 8 && len <= GARBAGE_MAX);
  if (len <= 8 || len > GARBAGE_MAX) return;
  for (size_t i = 0; i < 23; ++i) garbage.bytes[0][i] = (uint8_t)(i * 37 + 11);
  garbage.len[0] = 23;
  memcpy(garbage.bytes[1], packed, (size_t)len);
  garbage.bytes[1][len - 1] ^= 0x40;
  garbage.len[1] = (size_t)len;
  /* Flags, endpoint count, then the type in LEB128 (300: two bytes). */
  const uint8_t cut[] = {0x00, 0x01, (uint8_t)((TY_BATTERY & 0x7F) | 0x80),
                         (uint8_t)(TY_BATTERY >> 7)};
  memcpy(garbage.bytes[2], cut, sizeof cut);
  garbage.len[2] = reseal(garbage.bytes[2], sizeof cut);
  memcpy(garbage.bytes[3], packed, (size_t)len - 4);
  garbage.bytes[3][1] += 1; /* the endpoint count */
  garbage.len[3] = reseal(garbage.bytes[3], (size_t)len - 4);
  garbage.len[4] = 0;
}

static int32_t periodic_amid_garbage(RouterHandle h, uint32_t timeout_ms) {
  if (!garbage_made) make_garbage();
  for (size_t i = 0; i < GARBAGE; ++i) {
    /* Refused or queued: either way the loop goes on. */
    (void)vrel_router_rx_packed_packet_to_queue_from_side(h, 0, garbage.bytes[i], garbage.len[i]);
  }
  const int32_t status = vrel_router_periodic(h, timeout_ms);
  CHECK_EQ_INT(status, 0);
  ++periodic_calls;
  return status;
}

int main(void) {
  CHECK_EQ_INT(battery_line_main(), 0);
  CHECK(periodic_calls > 0);
  return check_finish();
}
