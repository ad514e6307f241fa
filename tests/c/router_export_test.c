/* The topology text of a C Router: the document a Router that has learned nothing yet writes
 * (the same text the Python test expects of the same Router's dictionary), and the text-out rule
 * of the export and its _len twin. */
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "vrelmox.h"

#define NAME(s) s, sizeof(s) - 1

enum { EP = 141 };

static uint64_t fixed_clock(void* user) {
  return *(const uint64_t*)user;
}

static int ignore_packet(const PacketView* view, void* user) {
  (void)view;
  (void)user;
  return 0;
}

static int ignore_bytes(const uint8_t* bytes, size_t len, void* user) {
  (void)bytes;
  (void)len;
  (void)user;
  return 0;
}

/* The expected document, from the test data shared with the Python test. */
static char* read_expected(void) {
  const char* dir = getenv("VRELMOX_TEST_DATA_DIR");
  if (dir == NULL) return NULL;
  char path[4096];
  snprintf(path, sizeof path, "%s/topology_fresh_router.json", dir);
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  static char text[4096];
  const size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  return text;
}

int main(void) {
  const char* expected = read_expected();
  CHECK(expected != NULL);
  if (expected == NULL) return check_finish();
  const int32_t needed = (int32_t)strlen(expected) + 1;

  CHECK_EQ_INT(vrel_endpoint_register(EP, NAME("EXPORT_EP"), false), 0);
  uint64_t now = 1000;
  const CEndpointHandler handler = {EP, ignore_packet, NULL, NULL};
  RouterHandle router = vrel_router_new(0, fixed_clock, &now, &handler, 1);
  CHECK(router != NULL);
  if (router == NULL) return check_finish();
  CHECK_EQ_INT(vrel_router_set_sender_id(router, NAME("ground \"A\"\t1")), 0);
  CHECK_EQ_INT(vrel_router_add_side_packed(router, NAME("radio"), ignore_bytes, NULL, false), 0);

  CHECK_EQ_INT(vrel_router_export_topology_len(router), needed);
  CHECK_EQ_INT(vrel_router_export_topology(router, NULL, 0), needed);
  CHECK_EQ_INT(vrel_router_export_topology(router, NULL, 1), -10);
  char text[4096];
  memset(text, 'x', sizeof text);
  CHECK_EQ_INT(vrel_router_export_topology(router, text, sizeof text), 0);
  CHECK(strcmp(text, expected) == 0);
  if (strcmp(text, expected) != 0) fprintf(stderr, "got      %s\nexpected %s\n", text, expected);
  /* A buffer one byte short gets all but the last byte and the needed size. */
  memset(text, 'x', sizeof text);
  CHECK_EQ_INT(vrel_router_export_topology(router, text, (size_t)needed - 1), needed);
  CHECK(strlen(text) == (size_t)needed - 2 && strncmp(text, expected, (size_t)needed - 2) == 0);
  CHECK_EQ_INT(vrel_router_export_topology_len(NULL), -10);

  vrel_router_free(router);
  return check_finish();
}
