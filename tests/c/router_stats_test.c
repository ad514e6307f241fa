/* The statistics exports of a C Router: the client statistics of a node heard on a link and of
 * one never heard ("null"), the sender argument's rules, the runtime statistics and memory layout
 * texts, and the text-out rule of each export and its _len twin. */
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "router_links.h"
#include "vrelmox.h"

/* Expands to two arguments, the pointer and the length without the terminating NUL, so
   NAME("alpha") passes 5. It needs a string literal: with a char pointer, sizeof would give the
   pointer's size. */
#define NAME(s) s, sizeof(s) - 1

/* Shared by every Router here, so time moves for all of them at once and only when a test adds to
   it. The value carries over from one test to the next. */
static uint64_t now_ms = 1000;
static uint64_t fake_clock(void* user) {
  (void)user;
  return now_ms;
}

static int starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

static int ends_with(const char* text, const char* suffix) {
  const size_t n = strlen(text), m = strlen(suffix);
  /* The length test must come first: with a suffix longer than the text, text + n - m would point
     before its start. */
  return n >= m && strcmp(text + n - m, suffix) == 0;
}

/* The whole text of an export: its _len size, then a buffer of that size. */
typedef int32_t (*ExportFn)(RouterHandle, char*, size_t);
typedef int32_t (*ExportLenFn)(RouterHandle);
/* The caller frees the result. It is NULL when the size is an error code or leaves no room for
   text, so callers test it before use. */
static char* export_text(RouterHandle h, ExportFn export_fn, ExportLenFn len_fn) {
  const int32_t needed = len_fn(h);
  CHECK(needed > 1);
  if (needed <= 1) return NULL;
  char* text = malloc((size_t)needed);
  CHECK_EQ_INT(export_fn(h, text, (size_t)needed), 0);
  /* The size from the _len twin counts the terminating NUL, and the export must fill it exactly. */
  CHECK_EQ_INT(strlen(text) + 1, needed);
  return text;
}

static void test_client_stats(void) {
  RouterHandle a = vrel_router_new(0, fake_clock, NULL, NULL, 0);
  RouterHandle b = vrel_router_new(0, fake_clock, NULL, NULL, 0);
  CHECK_EQ_INT(vrel_router_set_sender_id(a, NAME("alpha")), 0);
  CHECK_EQ_INT(vrel_router_set_sender_id(b, NAME("bravo")), 0);

  /* A sender never heard: the four bytes null. */
  CHECK_EQ_INT(vrel_router_export_client_stats_len(b, NAME("alpha")), 5);
  /* A NULL buffer of length 0 asks for the size and is no error; NULL with a length above 0 is
     refused further down. */
  CHECK_EQ_INT(vrel_router_export_client_stats(b, NAME("alpha"), NULL, 0), 5);
  /* Exactly "null" and its NUL. The same buffer serves later as one that is too short. */
  char small[5];
  CHECK_EQ_INT(vrel_router_export_client_stats(b, NAME("alpha"), small, sizeof small), 0);
  CHECK(strcmp(small, "null") == 0);
  CHECK_EQ_INT(vrel_router_export_client_stats(b, NULL, 0, small, sizeof small), 0); /* "" */
  CHECK(strcmp(small, "null") == 0);

  Link ab, ba;
  join(a, b, &ab, &ba, LINK_PACKED);
  /* Both Routers run in each round, so that what a sends reaches b and b's statistics come to list
     it. */
  for (int round = 0; round < 5; ++round) {
    now_ms += 100;
    CHECK_EQ_INT(vrel_router_periodic(a, 0), 0);
    CHECK_EQ_INT(vrel_router_periodic(b, 0), 0);
  }
  const int32_t needed = vrel_router_export_client_stats_len(b, NAME("alpha"));
  CHECK(needed > 5);
  char text[1024];
  CHECK(needed <= (int32_t)sizeof text);
  CHECK_EQ_INT(vrel_router_export_client_stats(b, NAME("alpha"), text, sizeof text), 0);
  CHECK(starts_with(text, "{\"sender_id\":\"alpha\",\"connected\":true,\"side_ids\":[0],"
                          "\"side_names\":[\"to_a\"],"));
  CHECK(strstr(text, "\"bytes_received\":") != NULL && ends_with(text, "}"));
  /* A buffer one byte short: all but the last byte, and the needed size. */
  CHECK_EQ_INT(vrel_router_export_client_stats(b, NAME("alpha"), small, sizeof small), needed);
  CHECK(strcmp(small, "{\"se") == 0);

  /* The sender argument. */
  CHECK_EQ_INT(vrel_router_export_client_stats(b, NULL, 3, text, sizeof text), -10);
  CHECK_EQ_INT(vrel_router_export_client_stats_len(b, NULL, 3), -10);
  /* The byte 0xff never occurs in UTF-8, and 0xc3 opens a two-byte sequence that ends too early
     here. */
  CHECK_EQ_INT(vrel_router_export_client_stats(b, "\xff", 1, text, sizeof text), -10);
  CHECK_EQ_INT(vrel_router_export_client_stats_len(b, "\xc3", 1), -10);
  CHECK_EQ_INT(vrel_router_export_client_stats(b, NAME("alpha"), NULL, 4), -10);
  CHECK_EQ_INT(vrel_router_export_client_stats(NULL, NAME("alpha"), text, sizeof text), -10);
  CHECK_EQ_INT(vrel_router_export_client_stats_len(NULL, NAME("alpha")), -10);

  /* Releasing a Router still transmits its leave, so both links lose their peer first; otherwise
     releasing b could reach a after its release. */
  ab.peer = NULL;
  ba.peer = NULL;
  vrel_router_free(a);
  vrel_router_free(b);
}

static int ignore_bytes(const uint8_t* bytes, size_t len, void* user) {
  (void)bytes;
  (void)len;
  (void)user;
  return 0;
}

static void test_runtime_stats_and_memory_layout(void) {
  RouterHandle h = vrel_router_new(0, fake_clock, NULL, NULL, 0);
  /* The quotes in the name show that the export escapes them in its JSON. */
  CHECK_EQ_INT(vrel_router_add_side_packed(h, NAME("radio \"1\""), ignore_bytes, NULL, false), 0);
  /* Source -1 is what the export lists as "src_side_id":null. */
  CHECK_EQ_INT(vrel_router_set_route(h, -1, 0, false), 0);

  char* stats = export_text(h, vrel_router_export_runtime_stats,
                            vrel_router_export_runtime_stats_len);
  if (stats != NULL) {
    CHECK(starts_with(stats, "{\"sides\":[{\"side_id\":0,\"side_name\":\"radio \\\"1\\\"\","));
    CHECK(strstr(stats, "\"route_overrides\":[{\"src_side_id\":null,\"dst_side_id\":0,"
                        "\"enabled\":false}],") != NULL);
    CHECK(ends_with(stats, ",\"total_handler_failures\":0,\"total_handler_retries\":0}"));
    free(stats);
  }
  char* layout = export_text(h, vrel_router_export_memory_layout,
                             vrel_router_export_memory_layout_len);
  if (layout != NULL) {
    CHECK(starts_with(layout, "{\"kind\":\"router\",\"shared_queue_bytes_used\":"));
    CHECK(strstr(layout, "\"recent_rx_bytes_allocated\":1024,") != NULL);
    CHECK(ends_with(layout, ",\"network_variable_cache_len\":0}"));
    free(layout);
  }
  char none[8];
  /* Cut to seven characters and the NUL, with the full size returned. */
  CHECK(vrel_router_export_runtime_stats(h, none, sizeof none) > (int32_t)sizeof none);
  CHECK(strcmp(none, "{\"sides") == 0);
  CHECK_EQ_INT(vrel_router_export_runtime_stats(h, NULL, 1), -10);
  CHECK_EQ_INT(vrel_router_export_memory_layout(h, NULL, 1), -10);
  CHECK_EQ_INT(vrel_router_export_runtime_stats(NULL, none, sizeof none), -10);
  CHECK_EQ_INT(vrel_router_export_runtime_stats_len(NULL), -10);
  CHECK_EQ_INT(vrel_router_export_memory_layout(NULL, none, sizeof none), -10);
  CHECK_EQ_INT(vrel_router_export_memory_layout_len(NULL), -10);
  vrel_router_free(h);
}

int main(void) {
  test_client_stats();
  test_runtime_stats_and_memory_layout();
  return check_finish();
}
