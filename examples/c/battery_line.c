/* Three Routers in one process, on a line joined by in-process links:
 *
 *     sensor ---- relay ---- ground
 *
 * The sensor logs battery readings (two 32-bit floats: volts and amps); the relay forwards what
 * it receives; the ground station's handler prints each reading with the time it was logged at.
 * Each link hands the frames one Router transmits to the receive queue of the Router at its other
 * end, and the main loop runs vrel_router_periodic on every Router, as a host's own loop (or
 * threads) would. The Routers read the system's clock (Unix milliseconds), so that each reading
 * carries the real time it was logged at.
 *
 * Build: through CMake, or after cmake --install --prefix "$prefix":
 *   cc -std=c11 -I"$prefix/include" battery_line.c -L"$prefix/lib" -Wl,-rpath,"$prefix/lib"
 *      -lvrelmox */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "vrelmox.h"

enum { EP_GROUND = 150, TY_BATTERY = 300, READINGS = 5 };

/* One direction of a link: the Router at the far end and the side the frames arrive on. */
typedef struct Wire {
  RouterHandle peer;
  uint32_t peer_side;
} Wire;

static int carry(const uint8_t* bytes, size_t len, void* user) {
  const Wire* wire = (const Wire*)user;
  if (wire->peer == NULL) return 0; /* the far end is gone */
  return vrel_router_rx_packed_packet_to_queue_from_side(wire->peer, wire->peer_side, bytes, len) ==
                 0
             ? 0
             : 1;
}

/* Adds one side on each Router, each side's frames carried to the other. */
static void join(RouterHandle a, RouterHandle b, Wire* a_to_b, Wire* b_to_a) {
  const int32_t a_side = vrel_router_add_side_packed(a, "link", 4, carry, a_to_b, false);
  const int32_t b_side = vrel_router_add_side_packed(b, "link", 4, carry, b_to_a, false);
  a_to_b->peer = b;
  a_to_b->peer_side = (uint32_t)b_side;
  b_to_a->peer = a;
  b_to_a->peer_side = (uint32_t)a_side;
}

/* The Routers' clock: the system's time in Unix milliseconds. */
static uint64_t unix_ms(void* user) {
  (void)user;
  struct timespec now;
  if (timespec_get(&now, TIME_UTC) != TIME_UTC) return 0;
  return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

static int on_battery(const PacketView* view, void* user) {
  float reading[2];
  if (vrel_pkt_get_f32(view, reading, 2) != 2) return 1;
  const time_t seconds = (time_t)(view->timestamp_ms / 1000u);
  const struct tm* utc = gmtime(&seconds);
  char logged_at[32] = "?";
  if (utc != NULL) strftime(logged_at, sizeof logged_at, "%Y-%m-%d %H:%M:%S", utc);
  printf("ground: %.*s reports %.2f V, %.2f A (logged at %s.%03u UTC)\n", (int)view->sender_len,
         view->sender, reading[0], reading[1], logged_at,
         (unsigned)(view->timestamp_ms % 1000u));
  ++*(int*)user;
  return 0;
}

int main(void) {
  /* The schema: where the readings go, and their type (Static, 2 x Float32). */
  const uint32_t endpoints[] = {EP_GROUND};
  if (vrel_endpoint_register(EP_GROUND, "GROUND", 6, false) != 0 ||
      vrel_dtype_register(TY_BATTERY, "BATTERY", 7, true, 2, /* Float32 */ 1, 0, 0, 100, endpoints,
                          1) != 0) {
    fprintf(stderr, "schema registration failed\n");
    return 1;
  }

  int received = 0;
  const CEndpointHandler handler = {EP_GROUND, on_battery, NULL, &received};
  RouterHandle sensor = vrel_router_new(0, unix_ms, NULL, NULL, 0);
  RouterHandle relay = vrel_router_new(0, unix_ms, NULL, NULL, 0);
  RouterHandle ground = vrel_router_new(0, unix_ms, NULL, &handler, 1);
  vrel_router_set_sender_id(sensor, "sensor", 6);
  vrel_router_set_sender_id(relay, "relay", 5);
  vrel_router_set_sender_id(ground, "ground", 6);
  Wire sensor_up, relay_down, relay_up, ground_down;
  join(sensor, relay, &sensor_up, &relay_down);
  join(relay, ground, &relay_up, &ground_down);

  for (int i = 0; i < READINGS; ++i) {
    const float reading[2] = {12.6f - 0.05f * (float)i, 1.25f + 0.1f * (float)i};
    int32_t status = vrel_router_log_f32(sensor, TY_BATTERY, reading, 2);
    if (status != 0) {
      char text[32];
      vrel_error_to_string(status, text, sizeof text);
      fprintf(stderr, "log failed: %s\n", text);
    }
    /* The host's loop: every Router processes its queues. */
    vrel_router_periodic(relay, 0);
    vrel_router_periodic(ground, 0);
  }
  printf("ground: %d of %d readings received\n", received, READINGS);

  /* Releasing a Router tells its neighbours that it leaves; each link into a released Router
   * is cut before anything could use it again. */
  vrel_router_free(sensor);
  relay_down.peer = NULL;
  vrel_router_free(relay);
  ground_down.peer = NULL;
  vrel_router_free(ground);
  return received == READINGS ? 0 : 1;
}
