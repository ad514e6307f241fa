// The vrel_crypto_* exports: provider and software key registration, seal and open, and managed
// credentials.
#include <algorithm>
#include <span>

#include "c_api/status.hpp"
#include "crypto/credential.hpp"
#include "crypto/protection.hpp"
#include "vrelmox.h"

using vrelmox::capi::boundary;
using vrelmox::capi::kStatusBadArg;
using vrelmox::capi::kStatusOk;
using vrelmox::capi::status_of;

namespace {

// A pointer and length as a span; the caller has already refused NULL with a nonzero length.
std::span<const std::uint8_t> bytes_in(const std::uint8_t* data, std::size_t len) {
  // A NULL pointer gives an empty span whatever `len` says, so `missing` has to run first: without
  // it, NULL with length 12 would pass on as empty input instead of being refused.
  return data == nullptr ? std::span<const std::uint8_t>() : std::span(data, len);
}

// NULL with length 0 counts as valid empty input, while NULL with length 12 is missing. A non-NULL
// pointer passes with either kind of length.
bool missing(const void* data, std::size_t len) {
  return data == nullptr && len != 0;
}

// Status of a credential operation: -10 for malformed input, -9 for a rejected credential.
std::int32_t credential_status(vrelmox::CredentialError error) {
  // Every error other than Rejected takes the second branch, so a kind added to CredentialError
  // later would report as malformed input until it gets a case here.
  return error == vrelmox::CredentialError::Rejected
             ? status_of(vrelmox::CoreError::handler("credential rejected"))
             : kStatusBadArg;
}

}  // namespace

extern "C" {

VREL_API int32_t vrel_crypto_register_provider(CCryptoSealCallback seal, CCryptoOpenCallback open,
                                               void* user) {
  return boundary([&]() -> std::int32_t {
    // The callbacks are accepted only as a pair, and a refused call returns before it reaches the
    // provider registration. `user` is not checked, so a host without state may pass NULL.
    if (seal == nullptr || open == nullptr) return kStatusBadArg;
    vrelmox::crypto_register_provider(vrelmox::CryptoProvider{seal, open, user});
    return kStatusOk;
  });
}

// Returns nothing, so the host gets no status from this call.
VREL_API void vrel_crypto_clear_provider(void) {
  boundary([] { vrelmox::crypto_clear_provider(); });
}

VREL_API int32_t vrel_crypto_register_software_key(uint32_t key_id, const uint8_t* material,
                                                   size_t material_len) {
  return boundary([&]() -> std::int32_t {
    // Stricter than `missing`: NULL with length 0 is refused too, so an empty key never reaches
    // the core from here. `key_id` is passed on unchecked, and the core's answer becomes the
    // status.
    if (material == nullptr || material_len == 0) return kStatusBadArg;
    return status_of(
        vrelmox::crypto_register_software_key(key_id, std::span(material, material_len)));
  });
}

VREL_API void vrel_crypto_clear_software_keys(void) {
  boundary([] { vrelmox::crypto_clear_software_keys(); });
}

VREL_API int32_t vrel_crypto_seal(uint32_t key_id, const uint8_t* nonce, size_t nonce_len,
                                  const uint8_t* aad, size_t aad_len, const uint8_t* plaintext,
                                  size_t plaintext_len, uint8_t* ciphertext_out,
                                  size_t ciphertext_cap, size_t* ciphertext_len, uint8_t* tag_out,
                                  size_t tag_cap, size_t* tag_len) {
  return boundary([&]() -> std::int32_t {
    // Inputs may be NULL when their length is 0, but the four output pointers may not, even with a
    // capacity of 0. The capacities are not judged here; they reach the core as the sizes of the
    // output spans.
    if (missing(nonce, nonce_len) || missing(aad, aad_len) || missing(plaintext, plaintext_len) ||
        ciphertext_out == nullptr || ciphertext_len == nullptr || tag_out == nullptr ||
        tag_len == nullptr) {
      return kStatusBadArg;
    }
    auto sealed = vrelmox::crypto_seal(key_id, bytes_in(nonce, nonce_len), bytes_in(aad, aad_len),
                                       bytes_in(plaintext, plaintext_len),
                                       std::span(ciphertext_out, ciphertext_cap),
                                       std::span(tag_out, tag_cap));
    // Returning before the two writes below leaves both length outputs as the host had them, so
    // they mean something only after an OK status.
    if (!sealed) return status_of(sealed.error());
    *ciphertext_len = sealed->ciphertext_len;
    *tag_len = sealed->tag_len;
    return kStatusOk;
  });
}

VREL_API int32_t vrel_crypto_open(uint32_t key_id, const uint8_t* nonce, size_t nonce_len,
                                  const uint8_t* aad, size_t aad_len, const uint8_t* ciphertext,
                                  size_t ciphertext_len, const uint8_t* tag, size_t tag_len,
                                  uint8_t* plaintext_out, size_t plaintext_cap,
                                  size_t* plaintext_len) {
  return boundary([&]() -> std::int32_t {
    // `plaintext_out` is required even when the ciphertext is empty, whereas an empty tag or aad
    // may be NULL.
    if (missing(nonce, nonce_len) || missing(aad, aad_len) || missing(ciphertext, ciphertext_len) ||
        plaintext_out == nullptr || plaintext_len == nullptr || missing(tag, tag_len)) {
      return kStatusBadArg;
    }
    auto opened = vrelmox::crypto_open(key_id, bytes_in(nonce, nonce_len), bytes_in(aad, aad_len),
                                       bytes_in(ciphertext, ciphertext_len), bytes_in(tag, tag_len),
                                       std::span(plaintext_out, plaintext_cap));
    // On failure `*plaintext_len` keeps its old value, so the host must check the status before
    // reading it.
    if (!opened) return status_of(opened.error());
    *plaintext_len = *opened;
    return kStatusOk;
  });
}

VREL_API int32_t vrel_crypto_issue_managed_credential(const uint8_t* master, size_t master_len,
                                                      uint64_t field_a, uint32_t field_b,
                                                      uint64_t field_c, uint64_t not_before,
                                                      uint64_t not_after, uint32_t field_d,
                                                      uint8_t* out, size_t out_cap,
                                                      size_t* out_len) {
  return boundary([&]() -> std::int32_t {
    // The capacity is checked before anything is issued: one byte less than kManagedCredentialLen
    // gives -10, with `out` and `*out_len` untouched.
    if (master == nullptr || master_len == 0 || out == nullptr || out_len == nullptr ||
        out_cap < vrelmox::kManagedCredentialLen) {
      return kStatusBadArg;
    }
    // Filled by position. Several neighbours are 64-bit integers, so swapping two of them, such as
    // not_before and not_after, would still compile.
    const vrelmox::CredentialFields fields{field_a,    field_b,   field_c,
                                           not_before, not_after, field_d};
    auto issued = vrelmox::issue_managed_credential(std::span(master, master_len), fields);
    if (!issued) return credential_status(issued.error());
    // The copy has no bound of its own and relies on the capacity check above.
    std::copy(issued->begin(), issued->end(), out);
    *out_len = issued->size();
    return kStatusOk;
  });
}

VREL_API int32_t vrel_crypto_verify_managed_credential(const uint8_t* master, size_t master_len,
                                                       const uint8_t* credential,
                                                       size_t credential_len, uint64_t now,
                                                       VerifiedCredential* out) {
  return boundary([&]() -> std::int32_t {
    if (missing(master, master_len) || out == nullptr || credential == nullptr) {
      return kStatusBadArg;
    }
    // `now` comes from the host; no clock is read here. The credential's length is passed on as
    // given, so judging a short one is left to the verifier.
    auto verified = vrelmox::verify_managed_credential(bytes_in(master, master_len),
                                                       std::span(credential, credential_len), now);
    if (!verified) return credential_status(verified.error());
    // Reached only after successful verification, so `out` is unchanged on failure. Copying by
    // name keeps the C record independent of the core type's layout, but a new field needs its own
    // line here.
    out->field_a = verified->field_a;
    out->field_b = verified->field_b;
    out->field_c = verified->field_c;
    out->not_before = verified->not_before;
    out->not_after = verified->not_after;
    out->field_d = verified->field_d;
    return kStatusOk;
  });
}

}  // extern "C"
