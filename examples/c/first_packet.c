/* Two Routers in one process and one typed packet between them. */
#include <stdio.h>

#include "vrelmox.h"

enum { EP_GROUND = 150, TY_TEMPERATURE = 301 };

static int on_temperature(const PacketView* view, void* user) {
  float celsius;
  if (vrel_pkt_get_f32(view, &celsius, 1) != 1) return 1;
  printf("ground got %.1f C from %.*s\n", celsius, (int)view->sender_len, view->sender);
  ++*(int*)user;
  return 0;
}

/* The sensor's side: each frame it transmits is handed to the ground station. */
static int radio(const uint8_t* bytes, size_t len, void* user) {
  return vrel_router_receive_packed(*(RouterHandle*)user, bytes, len) == 0 ? 0 : 1;
}

int main(void) {
  /* The schema: an endpoint, and a data type addressed to it (Static: one Float32, kind 1). */
  const uint32_t endpoints[] = {EP_GROUND};
  vrel_endpoint_register(EP_GROUND, "GROUND", 6, false);
  vrel_dtype_register(TY_TEMPERATURE, "TEMPERATURE", 11, true, 1, 1, 0, 0, 100, endpoints, 1);

  int received = 0;
  const CEndpointHandler handler = {EP_GROUND, on_temperature, NULL, &received};
  RouterHandle ground = vrel_router_new(0, NULL, NULL, &handler, 1);
  RouterHandle sensor = vrel_router_new(0, NULL, NULL, NULL, 0);
  vrel_router_set_sender_id(sensor, "sensor", 6);
  vrel_router_add_side_packed(sensor, "radio", 5, radio, &ground, false);

  const float celsius = 21.5f;
  const int32_t status = vrel_router_log_f32(sensor, TY_TEMPERATURE, &celsius, 1);

  vrel_router_free(sensor); /* announces its leave to the ground station, then releases */
  vrel_router_free(ground);
  return status == 0 && received == 1 ? 0 : 1;
}
