/* The vrel_crypto_* exports through the public header: status codes for every argument check,
 * seal and open with software keys and a host provider, and managed credentials. */
#include <stdio.h>
#include <string.h>

#include "vrelmox.h"

/* Drives the crypto exports in four groups called from main. Every CHECK adds to one of two
   file-wide counters and execution carries on after a failure, so one broken call can make later
   checks in the same function fail too. Registered keys and the provider are held by the library
   rather than by a handle, so they would carry over from one group to the next; each group that
   registers something clears it before returning. The counters give the printed totals and the
   exit status. */
static int passed = 0;
static int failed = 0;

/* The do/while wrapper makes the macro one statement, so it can be the unbraced body of a for
   loop. cond is evaluated once, which matters because most conditions are calls with side effects. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (cond) {                                                                \
      ++passed;                                                                \
    } else {                                                                   \
      ++failed;                                                                \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                          \
  } while (0)

static const uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
static const uint8_t aad[4] = {0x11, 0x08, 0xA0, 0x01};
static const uint8_t plain[5] = {'h', 'e', 'l', 'l', 'o'};

/* A provider that XORs with 0x5A and writes a 1-byte tag; `user` points to a call counter and a
 * failure switch. */
typedef struct {
  /* Seal and open share this count, and refused calls are included because the increment comes
     before the checks. */
  int calls;
  int fail;
} ProviderState;

static int provider_seal(uint32_t key_id, const uint8_t* n, size_t n_len, const uint8_t* a,
                         size_t a_len, const uint8_t* p, size_t p_len, uint8_t* c, size_t c_cap,
                         size_t* c_len, uint8_t* t, size_t t_cap, size_t* t_len, void* user) {
  ProviderState* st = (ProviderState*)user;
  size_t i;
  (void)key_id, (void)n, (void)n_len, (void)a, (void)a_len;
  st->calls++;
  /* Demanding zero in both lengths means a successful seal also shows that the library clears them
     before the callback; test_provider passes its own length variables uninitialised. */
  if (st->fail || c_cap < p_len || t_cap < 1 || *c_len != 0 || *t_len != 0) return 1;
  /* XOR undoes itself, so provider_open applies the same constant: 'h' is 0x68, sealed as 0x32,
     and 0x32 ^ 0x5A is 0x68 again. */
  for (i = 0; i < p_len; ++i) c[i] = p[i] ^ 0x5A;
  t[0] = 0xAB;
  *c_len = p_len;
  *t_len = 1;
  return 0;
}

static int provider_open(uint32_t key_id, const uint8_t* n, size_t n_len, const uint8_t* a,
                         size_t a_len, const uint8_t* c, size_t c_len, const uint8_t* t,
                         size_t t_len, uint8_t* p, size_t p_cap, size_t* p_len, void* user) {
  ProviderState* st = (ProviderState*)user;
  size_t i;
  (void)key_id, (void)n, (void)n_len, (void)a, (void)a_len;
  st->calls++;
  /* The tag must come back with the length the provider chose, 1, so the 16-byte tag rule of
     software keys must not be applied to provider tags. */
  if (st->fail || t_len != 1 || t[0] != 0xAB || p_cap < c_len || *p_len != 0) return 1;
  for (i = 0; i < c_len; ++i) p[i] = c[i] ^ 0x5A;
  *p_len = c_len;
  return 0;
}

static void test_software_keys(void) {
  /* 40 bytes, so that one buffer serves the 16, 32 and 40 byte registrations. */
  uint8_t material[40];
  uint8_t ct[16], tag[32], out[16];
  /* 99 is a length no call here produces, so the later comparisons can pass only if the library
     wrote the lengths. */
  size_t ct_len = 99, tag_len = 99, out_len = 99;
  uint32_t id;
  memset(material, 0x42, sizeof material);

  CHECK(vrel_crypto_register_software_key(1, NULL, 32) == -10);
  CHECK(vrel_crypto_register_software_key(1, material, 0) == -10);
  /* 15 is one byte below the shortest material accepted, 16. */
  CHECK(vrel_crypto_register_software_key(1, material, 15) == -10);
  /* No key yet: BadArg. */
  CHECK(vrel_crypto_seal(1, nonce, 12, aad, 4, plain, 5, ct, sizeof ct, &ct_len, tag, sizeof tag,
                         &tag_len) == -10);

  CHECK(vrel_crypto_register_software_key(1, material, 16) == 0);
  CHECK(vrel_crypto_register_software_key(1, material, 32) == 0); /* replaces key id 1 */
  CHECK(vrel_crypto_seal(1, nonce, 12, aad, 4, plain, 5, ct, sizeof ct, &ct_len, tag, sizeof tag,
                         &tag_len) == 0);
  CHECK(ct_len == 5 && tag_len == 16);
  CHECK(vrel_crypto_open(1, nonce, 12, aad, 4, ct, 5, tag, 16, out, sizeof out, &out_len) == 0);
  CHECK(out_len == 5 && memcmp(out, plain, 5) == 0);

  /* Capacities, tag lengths and tampering. */
  CHECK(vrel_crypto_seal(1, nonce, 12, aad, 4, plain, 5, ct, 4, &ct_len, tag, 32, &tag_len) == -5);
  /* The ciphertext fits exactly in 5 bytes, so only the tag capacity, 15 where 16 is needed, can
     cause this refusal. */
  CHECK(vrel_crypto_seal(1, nonce, 12, aad, 4, plain, 5, ct, 5, &ct_len, tag, 15, &tag_len) == -5);
  /* A tag of the wrong length is a size error (-5), distinct from a tag of the right length that
     does not match (-9). */
  CHECK(vrel_crypto_open(1, nonce, 12, aad, 4, ct, 5, tag, 15, out, 16, &out_len) == -5);
  CHECK(vrel_crypto_open(1, nonce, 12, aad, 4, ct, 5, tag, 16, out, 4, &out_len) == -5);
  /* One flipped bit must fail authentication. The second flip restores the tag, so the
     unregistered key id is the only thing wrong in the call after it. */
  tag[3] ^= 1;
  CHECK(vrel_crypto_open(1, nonce, 12, aad, 4, ct, 5, tag, 16, out, 16, &out_len) == -9);
  tag[3] ^= 1;
  CHECK(vrel_crypto_open(2, nonce, 12, aad, 4, ct, 5, tag, 16, out, 16, &out_len) == -10);

  /* Empty plaintext: a 16-byte tag and nothing else; NULL is fine for empty inputs. */
  CHECK(vrel_crypto_seal(1, NULL, 0, NULL, 0, NULL, 0, ct, 0, &ct_len, tag, 16, &tag_len) == 0);
  CHECK(ct_len == 0 && tag_len == 16);
  CHECK(vrel_crypto_open(1, NULL, 0, NULL, 0, NULL, 0, tag, 16, out, 0, &out_len) == 0);
  CHECK(out_len == 0);

  /* Eight slots: a ninth distinct id is refused, the others still work. */
  for (id = 2; id <= 8; ++id) CHECK(vrel_crypto_register_software_key(id, material, 40) == 0);
  /* Id 1 was registered twice but holds one slot, and ids 2 to 8 take the other seven, so 9 is the
     first id to find none free. */
  CHECK(vrel_crypto_register_software_key(9, material, 40) == -5);
  CHECK(vrel_crypto_seal(8, nonce, 12, aad, 4, plain, 5, ct, 16, &ct_len, tag, 32, &tag_len) == 0);
  /* The refused registration left no key behind, so sealing reports a missing key (-10), not a
     full table (-5). */
  CHECK(vrel_crypto_seal(9, nonce, 12, aad, 4, plain, 5, ct, 16, &ct_len, tag, 32, &tag_len) ==
        -10);

  vrel_crypto_clear_software_keys();
  CHECK(vrel_crypto_seal(1, nonce, 12, aad, 4, plain, 5, ct, 16, &ct_len, tag, 32, &tag_len) ==
        -10);
}

/* Each call drops one pointer but keeps its nonzero length or capacity, because NULL with length 0
   is accepted for inputs. The key is registered first, so a -10 cannot come from a missing key. */
static void test_null_arguments(void) {
  uint8_t material[32] = {0};
  uint8_t ct[16], tag[32], out[16];
  size_t ct_len, tag_len, out_len;
  CHECK(vrel_crypto_register_software_key(1, material, 32) == 0);
  /* seal: each required pointer missing in turn. */
  CHECK(vrel_crypto_seal(1, NULL, 12, aad, 4, plain, 5, ct, 16, &ct_len, tag, 32, &tag_len) == -10);
  CHECK(vrel_crypto_seal(1, nonce, 12, NULL, 4, plain, 5, ct, 16, &ct_len, tag, 32, &tag_len) ==
        -10);
  CHECK(vrel_crypto_seal(1, nonce, 12, aad, 4, NULL, 5, ct, 16, &ct_len, tag, 32, &tag_len) == -10);
  CHECK(vrel_crypto_seal(1, nonce, 12, aad, 4, plain, 5, NULL, 16, &ct_len, tag, 32, &tag_len) ==
        -10);
  CHECK(vrel_crypto_seal(1, nonce, 12, aad, 4, plain, 5, ct, 16, NULL, tag, 32, &tag_len) == -10);
  CHECK(vrel_crypto_seal(1, nonce, 12, aad, 4, plain, 5, ct, 16, &ct_len, NULL, 32, &tag_len) ==
        -10);
  CHECK(vrel_crypto_seal(1, nonce, 12, aad, 4, plain, 5, ct, 16, &ct_len, tag, 32, NULL) == -10);
  /* open: likewise. */
  CHECK(vrel_crypto_seal(1, nonce, 12, aad, 4, plain, 5, ct, 16, &ct_len, tag, 32, &tag_len) == 0);
  /* The seal just above filled ct and tag with matching output, so each open below has nothing
     wrong but its NULL. */
  CHECK(vrel_crypto_open(1, NULL, 12, aad, 4, ct, 5, tag, 16, out, 16, &out_len) == -10);
  CHECK(vrel_crypto_open(1, nonce, 12, NULL, 4, ct, 5, tag, 16, out, 16, &out_len) == -10);
  CHECK(vrel_crypto_open(1, nonce, 12, aad, 4, NULL, 5, tag, 16, out, 16, &out_len) == -10);
  CHECK(vrel_crypto_open(1, nonce, 12, aad, 4, ct, 5, NULL, 16, out, 16, &out_len) == -10);
  CHECK(vrel_crypto_open(1, nonce, 12, aad, 4, ct, 5, tag, 16, NULL, 16, &out_len) == -10);
  CHECK(vrel_crypto_open(1, nonce, 12, aad, 4, ct, 5, tag, 16, out, 16, NULL) == -10);
  vrel_crypto_clear_software_keys();
}

static void test_provider(void) {
  /* The library keeps the address of st as the callbacks' user pointer, so the provider has to be
     cleared before this function returns. */
  ProviderState st = {0, 0};
  /* Offered only in a registration that is refused; a count above 0 here would mean the refusal
     still swapped the user pointer. */
  ProviderState other = {0, 0};
  uint8_t material[32] = {0};
  uint8_t ct[16], tag[32], out[16];
  size_t ct_len, tag_len, out_len;

  CHECK(vrel_crypto_register_provider(NULL, provider_open, &st) == -10);
  CHECK(vrel_crypto_register_provider(provider_seal, NULL, &st) == -10);
  CHECK(vrel_crypto_register_provider(provider_seal, provider_open, &st) == 0);
  /* A refused registration leaves the previous provider in place. */
  CHECK(vrel_crypto_register_provider(provider_seal, NULL, &other) == -10);

  /* Key id 77 has no software key: the provider serves it. */
  CHECK(vrel_crypto_seal(77, nonce, 12, aad, 4, plain, 5, ct, 16, &ct_len, tag, 32, &tag_len) == 0);
  /* A tag length of 1 shows that the provider did the work, since a software key yields 16. */
  CHECK(ct_len == 5 && tag_len == 1 && ct[0] == ('h' ^ 0x5A));
  CHECK(vrel_crypto_open(77, nonce, 12, aad, 4, ct, 5, tag, 1, out, 16, &out_len) == 0);
  CHECK(out_len == 5 && memcmp(out, plain, 5) == 0);
  CHECK(st.calls == 2 && other.calls == 0);

  /* Both callbacks now return 1, and the library reports either failure as -9. They count the call
     before failing, so calls rises from 2 to 4. */
  st.fail = 1;
  CHECK(vrel_crypto_seal(77, nonce, 12, aad, 4, plain, 5, ct, 16, &ct_len, tag, 32, &tag_len) ==
        -9);
  CHECK(vrel_crypto_open(77, nonce, 12, aad, 4, ct, 5, tag, 1, out, 16, &out_len) == -9);
  st.fail = 0;

  /* Cleared: software keys serve again. */
  vrel_crypto_clear_provider();
  CHECK(vrel_crypto_seal(77, nonce, 12, aad, 4, plain, 5, ct, 16, &ct_len, tag, 32, &tag_len) ==
        -10);
  CHECK(vrel_crypto_register_software_key(77, material, 32) == 0);
  CHECK(vrel_crypto_seal(77, nonce, 12, aad, 4, plain, 5, ct, 16, &ct_len, tag, 32, &tag_len) == 0);
  /* calls is still 4, two successes and two failures, so neither seal after the clearing reached
     the provider. */
  CHECK(tag_len == 16 && st.calls == 4);
  vrel_crypto_clear_software_keys();
}

static void test_credentials(void) {
  uint8_t master[32];
  /* 16 bytes longer than a credential; the 0xEE filler shows whether a call wrote when it should
     not have, or past byte 79. */
  uint8_t cred[96];
  size_t len = 0;
  VerifiedCredential v;
  memset(master, 7, sizeof master);
  memset(cred, 0xEE, sizeof cred);

  CHECK(vrel_crypto_issue_managed_credential(NULL, 32, 1, 2, 3, 100, 200, 4, cred, 96, &len) ==
        -10);
  CHECK(vrel_crypto_issue_managed_credential(master, 0, 1, 2, 3, 100, 200, 4, cred, 96, &len) ==
        -10);
  CHECK(vrel_crypto_issue_managed_credential(master, 15, 1, 2, 3, 100, 200, 4, cred, 96, &len) ==
        -10);
  CHECK(vrel_crypto_issue_managed_credential(master, 32, 1, 2, 3, 100, 200, 4, NULL, 96, &len) ==
        -10);
  CHECK(vrel_crypto_issue_managed_credential(master, 32, 1, 2, 3, 100, 200, 4, cred, 96, NULL) ==
        -10);
  /* One byte short of the 80 needed. Here a small buffer gives -10, unlike vrel_crypto_seal, which
     gives -5. */
  CHECK(vrel_crypto_issue_managed_credential(master, 32, 1, 2, 3, 100, 200, 4, cred, 79, &len) ==
        -10);
  CHECK(cred[0] == 0xEE && len == 0); /* nothing written */

  CHECK(vrel_crypto_issue_managed_credential(master, 32, 1, 2, 3, 100, 200, 4, cred, 96, &len) ==
        0);
  /* Comparing 8 bytes takes in the literal's terminating NUL after its 7 characters. */
  CHECK(len == 80 && memcmp(cred, "VRELCR1", 8) == 0 && cred[80] == 0xEE);

  /* The time argument equals not_before, and the later call with 200 equals not_after: both ends
     of the window are inclusive, while 99 and 201 fail. */
  CHECK(vrel_crypto_verify_managed_credential(master, 32, cred, 80, 100, &v) == 0);
  CHECK(v.field_a == 1 && v.field_b == 2 && v.field_c == 3 && v.not_before == 100 &&
        v.not_after == 200 && v.field_d == 4);
  CHECK(vrel_crypto_verify_managed_credential(master, 32, cred, 80, 200, &v) == 0);

  /* Wipes the fields left by the successful calls, so that field_a staying 0 proves the failed
     ones wrote nothing there. */
  memset(&v, 0, sizeof v);
  CHECK(vrel_crypto_verify_managed_credential(master, 32, cred, 80, 99, &v) == -9);
  CHECK(vrel_crypto_verify_managed_credential(master, 32, cred, 80, 201, &v) == -9);
  CHECK(v.field_a == 0); /* untouched on failure */
  CHECK(vrel_crypto_verify_managed_credential(NULL, 32, cred, 80, 150, &v) == -10);
  CHECK(vrel_crypto_verify_managed_credential(master, 15, cred, 80, 150, &v) == -10);
  CHECK(vrel_crypto_verify_managed_credential(master, 32, NULL, 80, 150, &v) == -10);
  /* The length must be exactly 80; 79 and 81 are both refused as bad arguments. */
  CHECK(vrel_crypto_verify_managed_credential(master, 32, cred, 79, 150, &v) == -10);
  CHECK(vrel_crypto_verify_managed_credential(master, 32, cred, 81, 150, &v) == -10);
  CHECK(vrel_crypto_verify_managed_credential(master, 32, cred, 80, 150, NULL) == -10);
  /* Time 150 lies inside the window, so only the damage can cause the failure. Byte 60 is past the
     8-byte prefix and gives -9; byte 2, inside the prefix, gives -10. */
  cred[60] ^= 1;
  CHECK(vrel_crypto_verify_managed_credential(master, 32, cred, 80, 150, &v) == -9);
  cred[60] ^= 1;
  cred[2] ^= 1;
  CHECK(vrel_crypto_verify_managed_credential(master, 32, cred, 80, 150, &v) == -10);
  cred[2] ^= 1;
  /* Still 32 bytes long, so the altered master passes the argument checks and fails verification
     instead. */
  master[0] ^= 1;
  CHECK(vrel_crypto_verify_managed_credential(master, 32, cred, 80, 150, &v) == -9);
}

int main(void) {
  test_software_keys();
  test_null_arguments();
  test_provider();
  test_credentials();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
