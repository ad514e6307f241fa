/* Data types, endpoints, schema documents, runtime tuning settings and the device identifier,
 * through the shared library. */
#define _POSIX_C_SOURCE 200809L
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "vrelmox.h"

#define NAME(s) s, sizeof(s) - 1

static const char kBadUtf8[] = "bad\xff";

static int text_is(const char* p, size_t len, const char* expected) {
  return len == strlen(expected) && memcmp(p, expected, len) == 0;
}

static void test_endpoints(void) {
  CHECK_EQ_INT(vrel_endpoint_register_ex(300, NAME("CAPI_EP"), NAME("an endpoint"), true), 0);
  CHECK_EQ_INT(vrel_endpoint_exists(300), 1);
  CHECK_EQ_INT(vrel_endpoint_exists(301), 0);

  CEndpointInfo info;
  CHECK_EQ_INT(vrel_endpoint_get_info(300, &info), 0);
  CHECK(info.exists && info.id == 300 && info.link_local_only);
  CHECK(text_is(info.name, info.name_len, "CAPI_EP"));
  CHECK(text_is(info.description, info.description_len, "an endpoint"));

  CEndpointInfo by_name;
  CHECK_EQ_INT(vrel_endpoint_get_info_by_name(NAME("CAPI_EP"), &by_name), 0);
  CHECK(by_name.exists && by_name.id == 300);

  /* Unknown: success with exists 0, the asked id (0 by name) and every other field zero. */
  memset(&info, 0xAB, sizeof info);
  CHECK_EQ_INT(vrel_endpoint_get_info(999, &info), 0);
  CHECK(!info.exists && info.id == 999 && !info.link_local_only && info.name == NULL &&
        info.name_len == 0 && info.description == NULL && info.description_len == 0);
  CHECK_EQ_INT(vrel_endpoint_get_info_by_name(NAME("NOPE"), &info), 0);
  CHECK(!info.exists && info.id == 0);

  /* Registration conflicts come from the registry; the same record again is accepted. */
  CHECK_EQ_INT(vrel_endpoint_register_ex(300, NAME("CAPI_EP"), NAME("an endpoint"), true), 0);
  CHECK_EQ_INT(vrel_endpoint_register(301, NAME("CAPI_EP"), false), -10);
  /* A zero description length is the empty description, even with a NULL pointer. */
  CHECK_EQ_INT(vrel_endpoint_register_ex(302, NAME("CAPI_EP2"), NULL, 0, false), 0);
  CHECK_EQ_INT(vrel_endpoint_register_ex(303, NAME("CAPI_EP3"), NULL, 4, false), -10);

  /* Built-in endpoints stay; unknown ones remove as success. */
  CHECK_EQ_INT(vrel_endpoint_remove(200), -10);
  CHECK_EQ_INT(vrel_endpoint_remove(202), -10);
  CHECK_EQ_INT(vrel_endpoint_remove(12345), 0);
  CHECK_EQ_INT(vrel_endpoint_remove_by_name(NAME("VRELMOX_DISCOVERY")), -10);
  CHECK_EQ_INT(vrel_endpoint_remove_by_name(NAME("NOPE")), 0);
  CHECK_EQ_INT(vrel_endpoint_remove_by_name(NAME("CAPI_EP2")), 0);
  CHECK_EQ_INT(vrel_endpoint_exists(302), 0);
}

static void test_data_types(void) {
  const uint32_t eps[] = {300, 202};
  /* Static UInt32 x 3, reliable Ordered, priority 7. */
  CHECK_EQ_INT(vrel_dtype_register_ex(400, NAME("CAPI_TYPE"), NAME("three words"), true, 3, 4, 0, 1,
                                      7, eps, 2),
               0);
  CHECK_EQ_INT(vrel_dtype_exists(400), 1);
  CHECK_EQ_INT(vrel_dtype_expected_size(400), 12);

  /* A NULL array asks only for the count. */
  CDataTypeInfo info;
  CHECK_EQ_INT(vrel_dtype_get_info(400, NULL, 0, &info), 0);
  CHECK(info.exists && info.id == 400 && info.is_static && info.element_count == 3);
  CHECK(info.message_data_type == 4 && info.message_class == 0 && info.reliable == 1);
  CHECK(info.priority == 7 && info.e2e_encryption == 0 && info.fixed_size == 12);
  CHECK(info.endpoints == NULL && info.num_endpoints == 2);
  CHECK(text_is(info.name, info.name_len, "CAPI_TYPE"));
  CHECK(text_is(info.description, info.description_len, "three words"));

  /* One short: -10 and the record untouched. */
  uint32_t out_eps[2] = {0, 0};
  memset(&info, 0x5A, sizeof info);
  CHECK_EQ_INT(vrel_dtype_get_info(400, out_eps, 1, &info), -10);
  CHECK(info.id == 0x5A5A5A5Au && out_eps[0] == 0);
  CHECK_EQ_INT(vrel_dtype_get_info_by_name(NAME("CAPI_TYPE"), out_eps, 2, &info), 0);
  CHECK(info.endpoints == out_eps && out_eps[0] == 300 && out_eps[1] == 202);

  memset(&info, 0xAB, sizeof info);
  CHECK_EQ_INT(vrel_dtype_get_info(777, NULL, 0, &info), 0);
  CHECK(!info.exists && info.id == 777 && !info.is_static && info.element_count == 0 &&
        info.fixed_size == 0 && info.num_endpoints == 0 && info.name == NULL);

  /* Dynamic: the count is ignored and the expected size is 0. */
  CHECK_EQ_INT(vrel_dtype_register(401, NAME("CAPI_DYN"), false, 99, 1, 0, 0, 0, eps, 1), 0);
  CHECK_EQ_INT(vrel_dtype_expected_size(401), 0);
  CHECK_EQ_INT(vrel_dtype_get_info(401, NULL, 0, &info), 0);
  CHECK(!info.is_static && info.element_count == 0 && info.fixed_size == 0);
  CHECK_EQ_INT(vrel_dtype_expected_size(402), -3);

  /* Out-of-range arguments are refused before the registry is asked. */
  static const struct { uint8_t kind, cls, reliable; } bad[] = {{16, 0, 0}, {0, 3, 0}, {0, 0, 3}};
  for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
    CHECK_EQ_INT(vrel_dtype_register(403, NAME("CAPI_BAD"), false, 0, bad[i].kind, bad[i].cls,
                                     bad[i].reliable, 0, eps, 1),
                 -10);
  }
  CHECK_EQ_INT(vrel_dtype_register(403, NAME("CAPI_BAD"), false, 0, 0, 0, 0, 0, NULL, 1), -10);
  CHECK_EQ_INT(vrel_dtype_exists(403), 0);
  /* An unregistered endpoint is the registry's BadArg. */
  const uint32_t unknown_ep[] = {9999};
  CHECK_EQ_INT(vrel_dtype_register(403, NAME("CAPI_BAD"), false, 0, 0, 0, 0, 0, unknown_ep, 1),
               -10);

  /* End-to-end policy: the range is checked before the type. */
  CHECK_EQ_INT(vrel_dtype_set_e2e_encryption_policy(12345, 3), -10);
  CHECK_EQ_INT(vrel_dtype_set_e2e_encryption_policy(12345, 1), -3);
  CHECK_EQ_INT(vrel_dtype_set_e2e_encryption_policy(400, 2), 0);
  CHECK_EQ_INT(vrel_dtype_get_info(400, NULL, 0, &info), 0);
  CHECK_EQ_INT(info.e2e_encryption, 2);
  CHECK_EQ_INT(vrel_dtype_set_e2e_encryption_policy(5, 1), 0);
  CHECK_EQ_INT(vrel_dtype_set_e2e_encryption_policy(5, 0), 0);

  /* Removal: built-in types stay, unknown ones are success. */
  CHECK_EQ_INT(vrel_dtype_remove(5), -10);
  CHECK_EQ_INT(vrel_dtype_remove_by_name(NAME("VRELMOX_P2P_MESSAGE")), -10);
  CHECK_EQ_INT(vrel_dtype_remove(4242), 0);
  CHECK_EQ_INT(vrel_dtype_remove_by_name(NAME("NOPE")), 0);
  CHECK_EQ_INT(vrel_dtype_remove_by_name(NAME("CAPI_DYN")), 0);
  CHECK_EQ_INT(vrel_dtype_exists(401), 0);
}

/* Names handed out stay readable after their entry is removed and its id reused. */
static void test_names_outlive_removal(void) {
  const uint32_t eps[] = {300};
  CHECK_EQ_INT(vrel_dtype_register_ex(410, NAME("CAPI_SHORT_LIVED"), NAME("soon gone"), false, 0, 2,
                                      0, 0, 0, eps, 1),
               0);
  CDataTypeInfo type_info;
  CEndpointInfo ep_info;
  CHECK_EQ_INT(vrel_dtype_get_info(410, NULL, 0, &type_info), 0);
  CHECK_EQ_INT(vrel_endpoint_get_info(300, &ep_info), 0);
  /* Removing the endpoint removes the type that lists it. */
  CHECK_EQ_INT(vrel_endpoint_remove(300), 0);
  CHECK_EQ_INT(vrel_dtype_exists(410), 0);
  CHECK_EQ_INT(vrel_dtype_exists(400), 0);
  CHECK_EQ_INT(vrel_endpoint_register(300, NAME("CAPI_EP_REUSED"), false), 0);
  CHECK(text_is(type_info.name, type_info.name_len, "CAPI_SHORT_LIVED"));
  CHECK(text_is(type_info.description, type_info.description_len, "soon gone"));
  CHECK(text_is(ep_info.name, ep_info.name_len, "CAPI_EP"));
}

/* Every name-taking function refuses NULL (even with length 0) with -10 and bad UTF-8 with -13. */
static void test_name_arguments(void) {
  CDataTypeInfo type_info;
  CEndpointInfo ep_info;
  const uint32_t eps[] = {202};
  CHECK_EQ_INT(vrel_dtype_get_info_by_name(NULL, 0, NULL, 0, &type_info), -10);
  CHECK_EQ_INT(vrel_dtype_get_info_by_name(NAME("X"), NULL, 0, NULL), -10);
  CHECK_EQ_INT(vrel_endpoint_get_info_by_name(NULL, 0, &ep_info), -10);
  CHECK_EQ_INT(vrel_endpoint_get_info(1, NULL), -10);
  CHECK_EQ_INT(vrel_dtype_get_info(1, NULL, 0, NULL), -10);
  CHECK_EQ_INT(vrel_dtype_register(420, NULL, 0, false, 0, 2, 0, 0, 0, eps, 1), -10);
  CHECK_EQ_INT(vrel_endpoint_register(420, NULL, 0, false), -10);
  CHECK_EQ_INT(vrel_dtype_remove_by_name(NULL, 0), -10);
  CHECK_EQ_INT(vrel_endpoint_remove_by_name(NULL, 0), -10);
  CHECK_EQ_INT(vrel_schema_register_json_file(NULL, 0), -10);
  CHECK_EQ_INT(vrel_schema_register_json_bytes(NULL, 0), -10);

  CHECK_EQ_INT(vrel_dtype_get_info_by_name(NAME(kBadUtf8), NULL, 0, &type_info), -13);
  CHECK_EQ_INT(vrel_endpoint_get_info_by_name(NAME(kBadUtf8), &ep_info), -13);
  CHECK_EQ_INT(vrel_dtype_register(420, NAME(kBadUtf8), false, 0, 2, 0, 0, 0, eps, 1), -13);
  CHECK_EQ_INT(
      vrel_dtype_register_ex(420, NAME("OK"), NAME(kBadUtf8), false, 0, 2, 0, 0, 0, eps, 1), -13);
  CHECK_EQ_INT(vrel_endpoint_register(420, NAME(kBadUtf8), false), -13);
  CHECK_EQ_INT(vrel_endpoint_register_ex(420, NAME("OK"), NAME(kBadUtf8), false), -13);
  CHECK_EQ_INT(vrel_dtype_remove_by_name(NAME(kBadUtf8)), -13);
  CHECK_EQ_INT(vrel_endpoint_remove_by_name(NAME(kBadUtf8)), -13);
  CHECK_EQ_INT(vrel_schema_register_json_file(NAME(kBadUtf8)), -13);
  /* Overlong and surrogate forms are not UTF-8 either. */
  CHECK_EQ_INT(vrel_endpoint_register(420, NAME("\xc0\xaf"), false), -13);
  CHECK_EQ_INT(vrel_endpoint_register(420, NAME("\xed\xa0\x80"), false), -13);
  CHECK_EQ_INT(vrel_endpoint_exists(420), 0);
}

static void test_schema_documents(void) {
  static const char doc[] =
      "{\"endpoints\": [{\"name\": \"CAPI_DOC_EP\", \"doc\": \"from bytes\"}],"
      " \"types\": [{\"name\": \"CAPI_DOC_TYPE\", \"class\": \"Warning\","
      " \"element\": {\"kind\": \"Static\", \"data_type\": \"UInt16\", \"count\": 4},"
      " \"endpoints\": [\"CAPI_DOC_EP\"], \"priority\": 9}]}";
  CHECK_EQ_INT(vrel_schema_register_json_bytes(NAME(doc)), 0);
  CDataTypeInfo info;
  uint32_t ep = 0;
  CHECK_EQ_INT(vrel_dtype_get_info_by_name(NAME("CAPI_DOC_TYPE"), &ep, 1, &info), 0);
  CHECK(info.exists && info.message_class == 2 && info.fixed_size == 8 && info.priority == 9);
  CEndpointInfo ep_info;
  CHECK_EQ_INT(vrel_endpoint_get_info(ep, &ep_info), 0);
  CHECK(text_is(ep_info.name, ep_info.name_len, "CAPI_DOC_EP"));

  CHECK_EQ_INT(vrel_schema_register_json_bytes(NAME("{\"types\": [], \"endpoints\": []}")), -13);
  CHECK_EQ_INT(vrel_schema_register_json_bytes("", 0), -13);
  /* Past the input bound, whatever the bytes hold. */
  size_t big_len = 819201;
  char* big = malloc(big_len);
  memset(big, ' ', big_len);
  CHECK_EQ_INT(vrel_schema_register_json_bytes(big, big_len), -18);
  free(big);

  /* From a file; the path is not NUL-terminated. */
  char path[] = "/tmp/vrelmox_capi_schema_XXXXXX";
  int fd = mkstemp(path);
  CHECK(fd >= 0);
  static const char file_doc[] =
      "{\"endpoints\": [{\"name\": \"CAPI_FILE_EP\"}], \"types\": [{\"name\": \"CAPI_FILE_TYPE\","
      " \"class\": \"Data\", \"element\": [\"Dynamic\", \"Int16\"], \"endpoints\": "
      "[\"CAPI_FILE_EP\"]}]}";
  CHECK(write(fd, file_doc, sizeof file_doc - 1) == (ssize_t)(sizeof file_doc - 1));
  close(fd);
  char padded[sizeof path + 8];
  memcpy(padded, path, sizeof path - 1);
  memcpy(padded + sizeof path - 1, "garbage", 8);
  CHECK_EQ_INT(vrel_schema_register_json_file(padded, sizeof path - 1), 0);
  CHECK_EQ_INT(vrel_dtype_get_info_by_name(NAME("CAPI_FILE_TYPE"), NULL, 0, &info), 0);
  CHECK(info.exists && !info.is_static && info.message_data_type == 8);
  unlink(path);
  CHECK_EQ_INT(vrel_schema_register_json_file(path, sizeof path - 1), -14);

  /* An explicit endpoint id above 255 is registrable (local to the process), and spends no
   * automatic id, also once removed: a document whose endpoint is left to the counter still
   * loads. */
  CHECK_EQ_INT(vrel_endpoint_register(260, NAME("CAPI_LOCAL_EP"), false), 0);
  CHECK_EQ_INT(vrel_endpoint_remove(260), 0);
  static const char late_doc[] =
      "{\"endpoints\": [{\"name\": \"CAPI_LATE_EP\"}], \"types\": [{\"name\": \"CAPI_LATE_TYPE\","
      " \"class\": \"Data\", \"element\": [\"Dynamic\", \"UInt8\"], \"endpoints\": []}]}";
  CHECK_EQ_INT(vrel_schema_register_json_bytes(NAME(late_doc)), 0);
  CEndpointInfo late;
  CHECK_EQ_INT(vrel_endpoint_get_info_by_name(NAME("CAPI_LATE_EP"), &late), 0);
  CHECK(late.exists && late.id < 256);
  CHECK_EQ_INT(vrel_dtype_get_info_by_name(NAME("CAPI_LATE_TYPE"), NULL, 0, &info), 0);
  CHECK(info.exists);
}

static void test_runtime_tuning(void) {
  RuntimeTuningConfig cfg;
  CHECK_EQ_INT(vrel_get_runtime_tuning_config(&cfg), 0);
  const RuntimeTuningConfig defaults = {128, 1024, 1024, 8, 3, 200, 8, 32, 128, 32, 128};
  CHECK(memcmp(&cfg, &defaults, sizeof cfg) == 0);
  CHECK_EQ_INT(vrel_get_runtime_tuning_config(NULL), -10);
  CHECK_EQ_INT(vrel_set_runtime_tuning_config(NULL), -10);

  /* The two fields that may be 0; a String element then takes static_string_length bytes. */
  const uint32_t eps[] = {202};
  CHECK_EQ_INT(vrel_dtype_register(430, NAME("CAPI_TEXT2"), true, 2, 13, 0, 0, 0, eps, 1), 0);
  RuntimeTuningConfig changed = {0, 16, 1024, 0, 3, 200, 8, 32, 128, 32, 128};
  CHECK_EQ_INT(vrel_set_runtime_tuning_config(&changed), 0);
  CHECK_EQ_INT(vrel_get_runtime_tuning_config(&cfg), 0);
  CHECK(memcmp(&cfg, &changed, sizeof cfg) == 0);
  CHECK_EQ_INT(vrel_dtype_expected_size(430), 32);

  /* A zero anywhere else changes nothing. */
  RuntimeTuningConfig zero_retransmit = defaults;
  zero_retransmit.reliable_retransmit_ms = 0;
  CHECK_EQ_INT(vrel_set_runtime_tuning_config(&zero_retransmit), -10);
  RuntimeTuningConfig zero_cache = defaults;
  zero_cache.reliable_max_end_to_end_ack_cache = 0;
  CHECK_EQ_INT(vrel_set_runtime_tuning_config(&zero_cache), -10);
  CHECK_EQ_INT(vrel_get_runtime_tuning_config(&cfg), 0);
  CHECK(memcmp(&cfg, &changed, sizeof cfg) == 0);

  CHECK_EQ_INT(vrel_set_runtime_tuning_config(&defaults), 0);
  CHECK_EQ_INT(vrel_dtype_expected_size(430), 2048);
}

static void test_device_identifier(void) {
  char buf[32];
  CHECK_EQ_INT(vrel_runtime_device_identifier(NULL, 0), 14);
  CHECK_EQ_INT(vrel_runtime_device_identifier(buf, sizeof buf), 0);
  CHECK(strcmp(buf, "TEST_PLATFORM") == 0);
  CHECK_EQ_INT(vrel_runtime_device_identifier(NULL, 4), -10);

  /* Refusals are -10 here, invalid UTF-8 included. */
  CHECK_EQ_INT(vrel_set_runtime_device_identifier(NULL, 3), -10);
  CHECK_EQ_INT(vrel_set_runtime_device_identifier("x", 0), -10);
  CHECK_EQ_INT(vrel_set_runtime_device_identifier(NAME(kBadUtf8)), -10);

  CHECK_EQ_INT(vrel_set_runtime_device_identifier(NAME("board-7")), 0);
  CHECK_EQ_INT(vrel_runtime_device_identifier(buf, 4), 8);
  CHECK(strcmp(buf, "boa") == 0);
  CHECK_EQ_INT(vrel_runtime_device_identifier(buf, sizeof buf), 0);
  CHECK(strcmp(buf, "board-7") == 0);
}

int main(void) {
  /* First: the documents' endpoints take automatic ids, which the explicit ids above 255 that
   * the other tests register would move past the wire's range. */
  test_schema_documents();
  test_endpoints();
  test_data_types();
  test_names_outlive_removal();
  test_name_arguments();
  test_runtime_tuning();
  test_device_identifier();
  return check_finish();
}
