/* The process-wide schema registry and the nodes' shared queue budget: no schema the registry
 * accepts leaves a Router with the default limits unable to log or receive. A schema document of
 * 100 types with long descriptions, then 130 more registrations of such types: after each a
 * fresh Router logs to a side and receives from one. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "router_links.h"
#include "vrelmox.h"

#define NAME(s) s, sizeof(s) - 1

enum {
  EP = 143,
  TY_READING = 730, /* Dynamic UInt8 on EP */
  FIRST_REGISTERED_TYPE = 1200,
  DESCRIPTION_LEN = 900,
};

static const uint32_t kEp[] = {EP};

static int count_tx(const uint8_t* bytes, size_t len, void* user) {
  (void)bytes;
  (void)len;
  ++*(int*)user;
  return 0;
}

/* A Router with the default limits logs a reading to its side and takes one in from another. */
static void check_router_works(const char* stage) {
  Inbox inbox;
  memset(&inbox, 0, sizeof inbox);
  const CEndpointHandler handler = {EP, inbox_packet, NULL, &inbox};
  RouterHandle h = vrel_router_new(0, NULL, NULL, &handler, 1);
  int sent = 0;
  CHECK_EQ_INT(vrel_router_add_side_packed(h, NAME("out"), count_tx, &sent, false), 0);
  const uint8_t reading[4] = {1, 2, 3, 4};
  const int32_t logged = vrel_router_log_bytes(h, TY_READING, reading, sizeof reading);
  const PacketView view = host_view(TY_READING, kEp, reading, sizeof reading, 7);
  const int32_t received = vrel_router_receive(h, &view);
  if (logged != 0 || received != 0)
    fprintf(stderr, "%s: log %d, receive %d\n", stage, logged, received);
  CHECK_EQ_INT(logged, 0);
  CHECK_EQ_INT(received, 0);
  CHECK(inbox.packets >= 1);
  vrel_router_free(h);
}

static char description[DESCRIPTION_LEN + 1];

/* A document of 100 types, each with a 900-byte description: about 100 kB. */
static void load_document(void) {
  const size_t cap = 200000;
  char* json = malloc(cap);
  size_t len = (size_t)snprintf(json, cap, "{\"endpoints\": [], \"types\": [");
  for (int i = 0; i < 100; ++i) {
    len += (size_t)snprintf(json + len, cap - len,
                            "%s{\"name\": \"BUDGET_DOC_%d\", \"description\": \"%s\", "
                            "\"class\": \"Data\", \"element\": {\"kind\": \"Dynamic\", "
                            "\"data_type\": \"UInt8\"}, \"endpoints\": [\"CAPI_BUDGET_EP\"]}",
                            i == 0 ? "" : ", ", i, description);
  }
  len += (size_t)snprintf(json + len, cap - len, "]}");
  CHECK(len > 100000 && len < cap);
  CHECK_EQ_INT(vrel_schema_register_json_bytes(json, len), 0);
  free(json);
}

int main(void) {
  memset(description, 'd', DESCRIPTION_LEN);
  CHECK_EQ_INT(vrel_endpoint_register(EP, NAME("CAPI_BUDGET_EP"), false), 0);
  CHECK_EQ_INT(
      vrel_dtype_register(TY_READING, NAME("CAPI_BUDGET_READING"), false, 0, 2, 0, 0, 10, kEp, 1),
      0);
  check_router_works("fresh registry");

  load_document();
  check_router_works("after the document");

  for (int i = 0; i < 130; ++i) {
    char name[32];
    const int name_len = snprintf(name, sizeof name, "BUDGET_REGISTERED_%d", i);
    CHECK_EQ_INT(
        vrel_dtype_register_ex((uint32_t)(FIRST_REGISTERED_TYPE + i), name, (size_t)name_len,
                               description, DESCRIPTION_LEN, false, 0, 2, 0, 0, 10, kEp, 1),
        0);
  }
  check_router_works("after 130 registrations");
  return check_finish();
}
