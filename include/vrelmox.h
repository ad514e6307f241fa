/* vrelmox: the public C interface. Every exported function is named vrel_*.
 *
 * Status codes (int32_t): 0 is success; an error of kind i gives -2 - i: -2 GenericError,
 * -3 InvalidType, -4 SizeMismatch, -5 SizeMismatchError, -6 EmptyEndpoints, -7 TimestampInvalid,
 * -8 MissingPayload, -9 HandlerError, -10 BadArg, -11 PermissionDenied, -12 Pack, -13 Unpack,
 * -14 Io, -15 InvalidUtf8, -16 TypeMismatch, -17 InvalidLinkId, -18 PacketTooLarge. -10 also
 * stands for a NULL pointer or an out-of-range argument, -13 also for a name or path that is not
 * valid UTF-8. -18 means "never" for a payload above 16 MiB, and "not now" for a smaller one a
 * log or send could not take (a full hop-by-hop history, a full queue: see Router typed
 * logging). Positive values are sizes or counts, only where a function hands one out; a size
 * or count that would not fit a positive int32_t is refused with -10.
 *
 * Text and bytes come in as a pointer and a byte length, with no terminating NUL.
 *
 * Text out: a function takes a buffer and its capacity. NULL and 0 returns the needed size (the
 * text's length plus one); NULL with a nonzero capacity returns -10; a buffer with capacity 0
 * returns the needed size and writes nothing; otherwise as much as fits is copied and
 * NUL-terminated, and the result is 0 when everything fitted, else the needed size. Each such
 * function has a _len twin that returns the needed size.
 *
 * Bytes out: the byte length is returned in every case; the bytes are copied only when the
 * buffer is present and large enough; no terminator is written. Counts out: the element count is
 * returned; the elements are copied only when they all fit.
 *
 * The library never frees a user pointer. No C++ exception crosses this interface: a fatal fault
 * inside the library prints its message to standard error and aborts the process.
 */
#ifndef VRELMOX_H
#define VRELMOX_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define VREL_API __attribute__((visibility("default")))
#else
#define VREL_API
#endif

#ifdef __cplusplus
#define VREL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VREL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- records that cross the interface ---- */

/* A packet as borrowed pointers. The library fills one for callbacks and owned packets; a caller
 * fills one to build, read or pack a packet. Text fields are UTF-8 without a terminating NUL. */
typedef struct PacketView {
  uint32_t ty;        /* data type id */
  size_t data_size;   /* declared data size; equals payload_len for a valid packet */
  const char* sender; /* sender id bytes, or NULL for the empty sender */
  size_t sender_len;
  const uint32_t* endpoints; /* endpoint ids in order; NULL only when num_endpoints is 0 */
  size_t num_endpoints;
  uint64_t timestamp_ms;
  const uint8_t* payload; /* plaintext payload bytes; NULL only when payload_len is 0 */
  size_t payload_len;
} PacketView;

/* A peer-to-peer datagram handed to a datagram port callback. */
typedef struct CP2pDatagramInfo {
  const char* source_hostname;
  size_t source_hostname_len;
  uint32_t source_address;
  uint16_t source_port;
  uint16_t destination_port;
  const uint8_t* payload;
  size_t payload_len;
} CP2pDatagramInfo;

/* A peer-to-peer stream event handed to a stream port callback. kind: 1 Accepted, 2 Connected,
 * 3 Data, 4 Closed, 5 Reset. */
typedef struct CP2pStreamEvent {
  uint8_t kind;
  uint32_t stream_id;
  uint32_t peer_stream_id;
  uint32_t sequence;
  const char* peer_hostname;
  size_t peer_hostname_len;
  uint32_t peer_address;
  uint16_t local_port;
  uint16_t peer_port;
  const uint8_t* payload;
  size_t payload_len;
} CP2pStreamEvent;

/* Callbacks take the caller's user pointer last. An int result of 0 is success, anything else
 * failure. Every pointer handed to a callback is valid for that one call only. */
typedef int (*CBytesCallback)(const uint8_t* bytes, size_t len, void* user);
typedef int (*CBytesPriorityCallback)(const uint8_t* bytes, size_t len, uint8_t priority,
                                      void* user);
typedef int (*CPacketCallback)(const PacketView* view, void* user);
typedef int (*CP2pDatagramCallback)(const CP2pDatagramInfo* info, void* user);
typedef int (*CP2pStreamCallback)(const CP2pStreamEvent* event, void* user);
typedef uint64_t (*CNowMsCallback)(void* user);

/* A decoded packet owned by the caller (vrel_pkt_unpack_owned), released by vrel_owned_pkt_free. */
typedef struct OwnedPacket OwnedPacket;
/* The header of a packed packet owned by the caller (vrel_pkt_unpack_header_owned), released by
 * vrel_owned_header_free. */
typedef struct OwnedHeader OwnedHeader;

/* A data type's schema entry. name and description point into the registry's text (not
 * NUL-terminated) and stay readable for the life of the process. */
typedef struct CDataTypeInfo {
  bool exists;
  uint32_t id;
  bool is_static;
  size_t element_count;      /* Static element count; 0 for Dynamic */
  uint8_t message_data_type; /* element kind: 0 Float64 .. 15 NoData */
  uint8_t message_class;     /* 0 Data, 1 Error, 2 Warning */
  uint8_t reliable;          /* 0 None, 1 Ordered, 2 Unordered */
  uint8_t priority;
  uint8_t e2e_encryption; /* 0 PreferOff, 1 PreferOn, 2 RequireOn */
  size_t fixed_size;      /* Static payload size in bytes; 0 for Dynamic */
  uint32_t* endpoints;    /* the caller's array that received the endpoint ids, or NULL */
  size_t num_endpoints;
  const char* name;
  size_t name_len;
  const char* description;
  size_t description_len;
} CDataTypeInfo;

/* An endpoint's schema entry; name and description as in CDataTypeInfo. */
typedef struct CEndpointInfo {
  bool exists;
  uint32_t id;
  bool link_local_only;
  const char* name;
  size_t name_len;
  const char* description;
  size_t description_len;
} CEndpointInfo;

/* The process-wide runtime tuning settings. */
typedef struct RuntimeTuningConfig {
  uint64_t payload_compress_threshold;
  uint64_t static_string_length;
  uint64_t static_hex_length;
  uint64_t string_precision;
  uint64_t max_handler_retries;
  uint32_t reliable_retransmit_ms;
  uint32_t reliable_max_retries;
  uint64_t reliable_max_pending;
  uint64_t reliable_max_return_routes;
  uint64_t reliable_max_end_to_end_pending;
  uint64_t reliable_max_end_to_end_ack_cache;
} RuntimeTuningConfig;

/* ---- status texts ---- */

/* The text of a status code ("VREL OK", "{Invalid Type}", ..., "Unknown error"), text-out rule. */
VREL_API int32_t vrel_error_to_string(int32_t code, char* buf, size_t cap);
VREL_API int32_t vrel_error_to_string_len(int32_t code);

/* ---- packet views ---- */

/* Raw payload access; no packet is built and the schema is not consulted. */
VREL_API const uint8_t* vrel_pkt_bytes_ptr(const PacketView* view, size_t* out_len);
VREL_API int32_t vrel_pkt_copy_bytes(const PacketView* view, uint8_t* dst, size_t dst_len);
/* elem_size 1, 2, 4, 8 or 16: the payload as elements (NULL when it is not a whole number). */
VREL_API const void* vrel_pkt_data_ptr(const PacketView* view, size_t elem_size, size_t* out_count);
VREL_API int32_t vrel_pkt_copy_data(const PacketView* view, size_t elem_size, void* dst,
                                    size_t dst_elems);
/* elem_kind 0 unsigned, 1 signed, 2 float (elem_size 4 or 8). */
VREL_API int32_t vrel_pkt_get_typed(const PacketView* view, void* out, size_t out_elems,
                                    size_t elem_size, int32_t elem_kind);

/* Typed values of the packet the view makes (-10 when it makes none): the value count, copied
 * when out holds them all. */
VREL_API int32_t vrel_pkt_get_u8(const PacketView* view, uint8_t* out, size_t out_elems);
VREL_API int32_t vrel_pkt_get_u16(const PacketView* view, uint16_t* out, size_t out_elems);
VREL_API int32_t vrel_pkt_get_u32(const PacketView* view, uint32_t* out, size_t out_elems);
VREL_API int32_t vrel_pkt_get_u64(const PacketView* view, uint64_t* out, size_t out_elems);
VREL_API int32_t vrel_pkt_get_i8(const PacketView* view, int8_t* out, size_t out_elems);
VREL_API int32_t vrel_pkt_get_i16(const PacketView* view, int16_t* out, size_t out_elems);
VREL_API int32_t vrel_pkt_get_i32(const PacketView* view, int32_t* out, size_t out_elems);
VREL_API int32_t vrel_pkt_get_i64(const PacketView* view, int64_t* out, size_t out_elems);
VREL_API int32_t vrel_pkt_get_f32(const PacketView* view, float* out, size_t out_elems);
VREL_API int32_t vrel_pkt_get_f64(const PacketView* view, double* out, size_t out_elems);
VREL_API int32_t vrel_pkt_get_bool(const PacketView* view, bool* out, size_t out_elems);

/* Texts of the packet the view makes, text-out rule. */
VREL_API int32_t vrel_pkt_get_string(const PacketView* view, char* buf, size_t cap);
VREL_API int32_t vrel_pkt_get_string_len(const PacketView* view);
VREL_API int32_t vrel_pkt_header_string(const PacketView* view, char* buf, size_t cap);
VREL_API int32_t vrel_pkt_header_string_len(const PacketView* view);
VREL_API int32_t vrel_pkt_to_string(const PacketView* view, char* buf, size_t cap);
VREL_API int32_t vrel_pkt_to_string_len(const PacketView* view);

/* Packs the packet the view makes (plaintext wire bytes with CRC-32), bytes-out rule. Every call
 * takes a fresh packet id. A payload above 16 MiB, which no reader takes, gives -18 (here, in
 * vrel_pkt_pack_len, and in every log, send and receive-for-forwarding call). */
VREL_API int32_t vrel_pkt_pack(const PacketView* view, uint8_t* dst, size_t cap);
VREL_API int32_t vrel_pkt_pack_len(const PacketView* view);

/* ---- packed bytes and owned packets ---- */

VREL_API OwnedPacket* vrel_pkt_unpack_owned(const uint8_t* bytes, size_t len);
VREL_API OwnedHeader* vrel_pkt_unpack_header_owned(const uint8_t* bytes, size_t len);
/* 0; -13 when the bytes do not unpack; -2 - i when the packet fails validation. */
VREL_API int32_t vrel_pkt_validate_packed(const uint8_t* bytes, size_t len);
/* The view borrows from the owned record until it is freed. */
VREL_API int32_t vrel_owned_pkt_view(const OwnedPacket* pkt, PacketView* out);
VREL_API void vrel_owned_pkt_free(OwnedPacket* pkt);
VREL_API int32_t vrel_owned_header_view(const OwnedHeader* hdr, PacketView* out);
VREL_API void vrel_owned_header_free(OwnedHeader* hdr);

/* ---- data types ---- */

VREL_API int32_t vrel_dtype_exists(uint32_t ty);
VREL_API int32_t vrel_dtype_expected_size(uint32_t ty);
/* A NULL endpoints_out asks only for the count (num_endpoints). */
VREL_API int32_t vrel_dtype_get_info(uint32_t ty, uint32_t* endpoints_out, size_t endpoints_cap,
                                     CDataTypeInfo* out);
VREL_API int32_t vrel_dtype_get_info_by_name(const char* name, size_t name_len,
                                             uint32_t* endpoints_out, size_t endpoints_cap,
                                             CDataTypeInfo* out);
VREL_API int32_t vrel_dtype_register(uint32_t ty, const char* name, size_t name_len, bool is_static,
                                     size_t element_count, uint8_t message_data_type,
                                     uint8_t message_class, uint8_t reliable, uint8_t priority,
                                     const uint32_t* endpoints, size_t num_endpoints);
VREL_API int32_t vrel_dtype_register_ex(uint32_t ty, const char* name, size_t name_len,
                                        const char* description, size_t description_len,
                                        bool is_static, size_t element_count,
                                        uint8_t message_data_type, uint8_t message_class,
                                        uint8_t reliable, uint8_t priority,
                                        const uint32_t* endpoints, size_t num_endpoints);
VREL_API int32_t vrel_dtype_remove(uint32_t ty);
VREL_API int32_t vrel_dtype_remove_by_name(const char* name, size_t name_len);
VREL_API int32_t vrel_dtype_set_e2e_encryption_policy(uint32_t ty, uint8_t policy);

/* ---- endpoints ---- */

VREL_API int32_t vrel_endpoint_exists(uint32_t id);
VREL_API int32_t vrel_endpoint_get_info(uint32_t id, CEndpointInfo* out);
VREL_API int32_t vrel_endpoint_get_info_by_name(const char* name, size_t name_len,
                                                CEndpointInfo* out);
VREL_API int32_t vrel_endpoint_register(uint32_t id, const char* name, size_t name_len,
                                        bool link_local_only);
VREL_API int32_t vrel_endpoint_register_ex(uint32_t id, const char* name, size_t name_len,
                                           const char* description, size_t description_len,
                                           bool link_local_only);
/* Removing an endpoint also removes every data type that lists it. */
VREL_API int32_t vrel_endpoint_remove(uint32_t id);
VREL_API int32_t vrel_endpoint_remove_by_name(const char* name, size_t name_len);

/* ---- schema documents ---- */

VREL_API int32_t vrel_schema_register_json_bytes(const char* json, size_t len);
VREL_API int32_t vrel_schema_register_json_file(const char* path, size_t path_len);

/* ---- runtime settings and device identifier ---- */

VREL_API int32_t vrel_get_runtime_tuning_config(RuntimeTuningConfig* out);
/* Every field except payload_compress_threshold and string_precision must be nonzero. */
VREL_API int32_t vrel_set_runtime_tuning_config(const RuntimeTuningConfig* in);
/* Text-out rule; a call with NULL and 0 returns the needed size. */
VREL_API int32_t vrel_runtime_device_identifier(char* buf, size_t cap);
VREL_API int32_t vrel_set_runtime_device_identifier(const char* id, size_t len);

/* ---- payload protection and credentials ---- */

/* A host crypto provider. Both callbacks return 0 on success, anything else on failure; the
 * library sets every length it passes by pointer to 0 before the call. While both are registered
 * they serve every seal and open and the software keys are not used. They may be called
 * concurrently from several threads, never under a library lock. */
typedef int (*CCryptoSealCallback)(uint32_t key_id, const uint8_t* nonce, size_t nonce_len,
                                   const uint8_t* aad, size_t aad_len, const uint8_t* plaintext,
                                   size_t plaintext_len, uint8_t* ciphertext_out,
                                   size_t ciphertext_cap, size_t* ciphertext_len,
                                   uint8_t* tag_out, size_t tag_cap, size_t* tag_len, void* user);
typedef int (*CCryptoOpenCallback)(uint32_t key_id, const uint8_t* nonce, size_t nonce_len,
                                   const uint8_t* aad, size_t aad_len, const uint8_t* ciphertext,
                                   size_t ciphertext_len, const uint8_t* tag, size_t tag_len,
                                   uint8_t* plaintext_out, size_t plaintext_cap,
                                   size_t* plaintext_len, void* user);

/* -10 when seal or open is NULL (the previous provider stays); else replaces the provider. */
VREL_API int32_t vrel_crypto_register_provider(CCryptoSealCallback seal, CCryptoOpenCallback open,
                                               void* user);
VREL_API void vrel_crypto_clear_provider(void);
/* Stores a software key in one of eight slots: 32 bytes of material are the key, other lengths
 * are hashed with SHA-256 first. -10 for NULL or fewer than 16 bytes; a slot with the same key id
 * is replaced; -5 when all eight slots hold other key ids (nothing changes). */
VREL_API int32_t vrel_crypto_register_software_key(uint32_t key_id, const uint8_t* material,
                                                   size_t material_len);
VREL_API void vrel_crypto_clear_software_keys(void);
/* Seals plaintext; on success writes both lengths (software keys: ciphertext as long as the
 * plaintext, 16-byte tag). -5 when a capacity is too small, -9 when the provider fails, -10 for a
 * NULL pointer or no key with that id. */
VREL_API int32_t vrel_crypto_seal(uint32_t key_id, const uint8_t* nonce, size_t nonce_len,
                                  const uint8_t* aad, size_t aad_len, const uint8_t* plaintext,
                                  size_t plaintext_len, uint8_t* ciphertext_out,
                                  size_t ciphertext_cap, size_t* ciphertext_len, uint8_t* tag_out,
                                  size_t tag_cap, size_t* tag_len);
/* Opens ciphertext; on success writes the plaintext length. -9 when the tag does not match or the
 * provider fails (nothing is decrypted), -5 for a capacity too small or a software tag that is not
 * 16 bytes, -10 for a NULL pointer or no key with that id. */
VREL_API int32_t vrel_crypto_open(uint32_t key_id, const uint8_t* nonce, size_t nonce_len,
                                  const uint8_t* aad, size_t aad_len, const uint8_t* ciphertext,
                                  size_t ciphertext_len, const uint8_t* tag, size_t tag_len,
                                  uint8_t* plaintext_out, size_t plaintext_cap,
                                  size_t* plaintext_len);

/* The values of a verified managed credential. */
typedef struct VerifiedCredential {
  uint64_t field_a;
  uint32_t field_b;
  uint64_t field_c;
  uint64_t not_before; /* first moment of validity */
  uint64_t not_after;  /* last moment of validity */
  uint32_t field_d;
} VerifiedCredential;

/* Writes an 80-byte managed credential authenticated under the master secret (at least 16 bytes;
 * 32 bytes are the key, other lengths are hashed with SHA-256). -10 for a NULL pointer, a short
 * master or out_cap below 80 (nothing written). */
VREL_API int32_t vrel_crypto_issue_managed_credential(const uint8_t* master, size_t master_len,
                                                      uint64_t field_a, uint32_t field_b,
                                                      uint64_t field_c, uint64_t not_before,
                                                      uint64_t not_after, uint32_t field_d,
                                                      uint8_t* out, size_t out_cap,
                                                      size_t* out_len);
/* Verifies a credential at time now (same unit as its window, inclusive at both ends) and fills
 * out. -10 for a NULL pointer, a short master, a length other than 80 or a bad magic; -9 when now
 * is outside the window or the tag does not match (out is then untouched). */
VREL_API int32_t vrel_crypto_verify_managed_credential(const uint8_t* master, size_t master_len,
                                                       const uint8_t* credential,
                                                       size_t credential_len, uint64_t now,
                                                       VerifiedCredential* out);

#if UINTPTR_MAX == UINT64_MAX
VREL_STATIC_ASSERT(offsetof(VerifiedCredential, field_b) == 8 &&
                       offsetof(VerifiedCredential, field_c) == 16 &&
                       offsetof(VerifiedCredential, not_before) == 24 &&
                       offsetof(VerifiedCredential, not_after) == 32 &&
                       offsetof(VerifiedCredential, field_d) == 40 &&
                       sizeof(VerifiedCredential) == 48,
                   "VerifiedCredential layout");
#endif

/* ---- end payload protection and credentials ---- */

/* ---- Router ----
 *
 * A Router is a full node of the network: it has endpoints with handlers, a sender id and
 * address, and sides (links) whose transports the host owns. The host drives it: it hands in
 * what its links receive, and runs vrel_router_periodic (or the queue-processing calls) from its
 * own threads; transmit callbacks and handlers run on the thread of the call that triggers them,
 * never under a library lock. Every function below takes the handle first and returns -10 for a
 * NULL handle (vrel_router_free accepts NULL and does nothing).
 *
 * Data type ids 0 to 18 are built in (0 the error reports, 1 to 18 the library's own control
 * traffic); endpoint ids above 255 are local to this process and never written on the wire. */

/* A handle on one Router, from vrel_router_new*; released with vrel_router_free. */
typedef struct VrelRouter* RouterHandle;

/* The handlers of one endpoint: pkt_cb gets a view of each packet delivered to the endpoint,
 * ser_cb its packed wire bytes; either may be NULL. user is passed to both unchanged. */
typedef struct CEndpointHandler {
  uint32_t endpoint;
  CPacketCallback pkt_cb;
  CBytesCallback ser_cb;
  void* user;
} CEndpointHandler;

/* The memory limits of a node (defaults 102400, 128, 128, 3.2). max_queue_budget is the byte
 * limit of each queue and of everything the node keeps from traffic together (queues, the
 * identities it remembers, discovery's topology, the schema); max_recent_rx_ids is how many packet
 * identities its duplicate filter keeps, 8 bytes each out of max_queue_budget. The limits are
 * valid only when all of these hold (a constructor given others returns NULL; Python raises
 * ValueError "bad memory limits: " followed by the first rule broken):
 * - max_recent_rx_ids >= 1;
 * - 1 <= starting_queue_size <= max_queue_budget;
 * - queue_grow_step is finite and at least 1.0 (exactly 1.0: the queues never grow);
 * - max_recent_rx_ids x 8 < max_queue_budget (the default budget takes at most 12799 ids). */
typedef struct MemoryConfig {
  uint64_t max_queue_budget; /* bytes */
  uint64_t max_recent_rx_ids;
  uint64_t starting_queue_size;
  double queue_grow_step;
} MemoryConfig;

/* Builds a Router; NULL on failure. reserved is ignored. now_ms (with user) is the clock in
 * milliseconds; NULL gives a monotonic clock counting from construction (the Router's age, which
 * settles a name two Routers share, then comes from the wall clock). handlers may be NULL
 * (no handlers); a record for endpoint 200 or 201 (reserved) gives NULL; an endpoint that is not
 * registered yet is registered as "ENDPOINT_<id>". The sender id is the runtime device
 * identifier; time sync starts enabled as a consumer (priority 100, source timeout 5000 ms,
 * announce and request intervals 1000 ms). vrel_router_new uses end-to-end mode 2 with key id 0
 * and the default memory limits. */
VREL_API RouterHandle vrel_router_new(uint8_t reserved, CNowMsCallback now_ms, void* user,
                                      const CEndpointHandler* handlers, size_t handler_count);
/* e2e_mode 0 to 3 (above 3 gives NULL) and the key id end-to-end sealing uses. */
VREL_API RouterHandle vrel_router_new_ex(uint8_t reserved, CNowMsCallback now_ms, void* user,
                                         const CEndpointHandler* handlers, size_t handler_count,
                                         uint8_t e2e_mode, uint32_t e2e_key_id);
/* memory NULL gives the defaults; limits that are not valid give NULL. */
VREL_API RouterHandle vrel_router_new_with_memory(uint8_t reserved, CNowMsCallback now_ms,
                                                  void* user, const CEndpointHandler* handlers,
                                                  size_t handler_count, uint8_t e2e_mode,
                                                  uint32_t e2e_key_id, const MemoryConfig* memory);
/* Announces that the node leaves the network, passes everything still in its transmit queue to
 * the side callbacks, then releases the Router (errors of both steps are ignored). Frames of a
 * reliable type beyond what the side's history holds unacknowledged (reliable_max_pending) are
 * dropped, counted in reliable_frames_given_up, so the call returns whatever is queued. NULL does
 * nothing. The handle must not be used again, nor be in use on another thread. */
VREL_API void vrel_router_free(RouterHandle h);

/* ---- Router sides ----
 *
 * The add functions return the new side id (0 or more: the lowest id free, so a removed side's id
 * is reused) or -10 (NULL handle or tx). name is UTF-8 (NULL, empty or invalid: the empty name).
 * tx is called with each frame (or packet) the side sends and must return 0 on success; a side
 * transmit that fails is retried and then reported.
 *
 * vrel_router_add_side_packed hands tx each packed packet as it is. The small-packet and profile
 * sides (except "canonical" without a frame limit) wrap packets in side frames: the first packet
 * of a stream whole, with its header template, and the following ones as compact frames that
 * carry only what changes (every ninth goes whole again, as does every packet of the side's
 * first 2 s, so that a neighbour that knew the node's previous life reads no compact frame of
 * the new one with an old template). A frame longer than max_frame_bytes (0: no limit) is cut
 * into chunk frames of at most that size; a limit below 17 cannot hold a chunk, and a packet that
 * does not fit it is refused. Every packed side's receive functions take frames and packed
 * packets alike. */
VREL_API int32_t vrel_router_add_side_packed(RouterHandle h, const char* name, size_t name_len,
                                             CBytesCallback tx, void* user, bool reliable_enabled);
/* A packed side with header templates whose frames are at most max_frame_bytes. */
VREL_API int32_t vrel_router_add_side_packed_small_packets(RouterHandle h, const char* name,
                                                           size_t name_len, CBytesCallback tx,
                                                           void* user, bool reliable_enabled,
                                                           uint64_t max_frame_bytes);
/* profile: 0 "canonical" (no templates; with a frame limit it frames as "template" does),
 * 1 "template", 2 "ipv6_like" (compact target 40 when 0 is given), 3 "ipv4_like" (compact target
 * 20 when 0 is given; timestamps may be left out); above 3 gives -10. The compact target is
 * ignored by profiles 0 and 1. */
VREL_API int32_t vrel_router_add_side_packed_profile(RouterHandle h, const char* name,
                                                     size_t name_len, CBytesCallback tx, void* user,
                                                     bool reliable_enabled, uint32_t profile,
                                                     uint64_t max_frame_bytes,
                                                     uint64_t compact_header_target_bytes,
                                                     uint64_t max_side_transport_templates);
/* The same; tx also gets the queue priority of the item being sent. */
VREL_API int32_t vrel_router_add_side_packed_profile_with_priority(
    RouterHandle h, const char* name, size_t name_len, CBytesPriorityCallback tx, void* user,
    bool reliable_enabled, uint32_t profile, uint64_t max_frame_bytes,
    uint64_t compact_header_target_bytes, uint64_t max_side_transport_templates);
/* A side that carries packets as views instead of packed bytes. */
VREL_API int32_t vrel_router_add_side_packet(RouterHandle h, const char* name, size_t name_len,
                                             CPacketCallback tx, void* user, bool reliable_enabled);
/* 0; -10 for a negative id or one that names no side; -14 when the receive queue was busy (the
 * side is removed all the same, and what was queued from it is never credited to a later side of
 * the same id). */
VREL_API int32_t vrel_router_remove_side(RouterHandle h, int32_t side_id);
/* 0; -10 for a negative id or one that names no side. Switching egress off drops the side's
 * queued transmit items. */
VREL_API int32_t vrel_router_set_side_ingress_enabled(RouterHandle h, int32_t side_id,
                                                      bool enabled);
VREL_API int32_t vrel_router_set_side_egress_enabled(RouterHandle h, int32_t side_id, bool enabled);

/* ---- Router typed logging ----
 *
 * Each call builds a packet of data type ty (its schema endpoints, the Router's sender id, a
 * fresh packet id, the values little-endian) and sends it at once or queues it. timestamp_ms
 * NULL stamps the Router's network time (its clock while it has none); queue true puts the
 * packet on the transmit queue instead of sending it. Results: 0; -10 for NULL data with a
 * nonzero length or count or a refused size or kind; -3 for an unregistered ty; -14 when there
 * is nothing to log (below); else the core's error (-4 for a size a Static type refuses, -12 for
 * a sealed packet whose nonce and header the process already sealed another payload under, as
 * after 32768 packets logged with one timestamp). -18 has two meanings, told apart by the
 * payload's size:
 *   - a payload above 16 MiB: no packet carries it; offering it again gives -18 again;
 *   - a smaller payload: the node has no room for it now. Sent at once (queue false), a side
 *     with hop-by-hop reliability already holds reliable_max_pending frames of ty that its next
 *     hop has not acknowledged ("router reliable history full"); queued (queue true), the
 *     transmit queue's budget has no room (a packet larger than the node's max_queue_budget
 *     never fits). Offer it again later, once vrel_router_periodic has run and acknowledgements
 *     have come back. Nothing of the refused packet was sent or kept. */

/* Bytes. For a Static type whose size differs from len the data is silently fitted: shorter data
 * is padded with zero bytes, longer data is cut to the type's size (callers rely on this). len 0
 * logs an empty payload. vrel_router_log_string_ex is the same function under a second name. */
VREL_API int32_t vrel_router_log_bytes(RouterHandle h, uint32_t ty, const uint8_t* data,
                                       size_t len);
VREL_API int32_t vrel_router_log_bytes_ex(RouterHandle h, uint32_t ty, const uint8_t* data,
                                          size_t len, const uint64_t* timestamp_ms, bool queue);
VREL_API int32_t vrel_router_log_string_ex(RouterHandle h, uint32_t ty, const uint8_t* data,
                                           size_t len, const uint64_t* timestamp_ms, bool queue);
/* 32-bit floats, unchanged: no fitting (a Static type of another size gives -4). */
VREL_API int32_t vrel_router_log_f32(RouterHandle h, uint32_t ty, const float* values,
                                     size_t count);
VREL_API int32_t vrel_router_log_f32_ex(RouterHandle h, uint32_t ty, const float* values,
                                        size_t count, const uint64_t* timestamp_ms, bool queue);
/* count elements of elem_size bytes (1, 2, 4, 8 or 16) and elem_kind (0 unsigned, 1 signed,
 * 2 float: sizes 4 and 8 only), read in the host's byte order without alignment needs. For a
 * Static type the elements are silently fitted to the type's size (zero elements appended, or
 * the extra ones cut; callers rely on this), and the type's size must be a whole number of
 * elements (else -10); a Static type whose size holds no element gives -14, unless its element
 * kind is NoData (an empty payload is logged). For a Dynamic type count 0 gives -14. */
VREL_API int32_t vrel_router_log_typed(RouterHandle h, uint32_t ty, const void* data, size_t count,
                                       size_t elem_size, int32_t elem_kind);
VREL_API int32_t vrel_router_log_queue_typed(RouterHandle h, uint32_t ty, const void* data,
                                             size_t count, size_t elem_size, int32_t elem_kind);
VREL_API int32_t vrel_router_log_typed_ex(RouterHandle h, uint32_t ty, const void* data,
                                          size_t count, size_t elem_size, int32_t elem_kind,
                                          const uint64_t* timestamp_ms, bool queue);

/* ---- Router identity ---- */

/* UTF-8; -10 for an empty id (NULL or length 0), NULL with a nonzero length or invalid UTF-8,
 * and the node keeps its id. The node address follows the new id unless an address was
 * configured. */
VREL_API int32_t vrel_router_set_sender_id(RouterHandle h, const char* sender_id,
                                           size_t sender_id_len);
/* Writes the node's 32-bit address; -10 for a NULL out. */
VREL_API int32_t vrel_router_current_address(RouterHandle h, uint32_t* out);
/* Sets the address mode: 0 derives the address from the sender id; 1 and 2 use
 * `requested_address` (0 is taken as 1). Discovery settles a clash with a node using the same
 * address later: the higher mode keeps it (2 over 1 over 0). -10 for a mode above 2. */
VREL_API int32_t vrel_router_configure_address(RouterHandle h, uint8_t address_mode,
                                               uint32_t requested_address);

/* ---- Router routes ----
 *
 * The route tables say on which sides a packet leaves, keyed by its source side: the side it
 * arrived on, or -1 for the packets the Router originates itself. Route overrides permit (true)
 * or forbid (false) a pair of sides; a typed route for a source and data type makes that type
 * from that source an allow-list of its true destinations. The selection mode of a source
 * spreads its packets: 0 Fanout (every permitted side), 1 Weighted (one side by weighted round
 * robin over the route weights, 1 for a route without one), 2 Failover (the side of the lowest
 * route priority, 0 without one; ties to the lower side id). Every call restarts the discovery
 * announcements; the weight and mode calls also restart the source's round robin.
 * Results: 0; -10 when src is below -1, dst is negative, the mode is 3 or more, or a side id
 * names no side; -3 when the type id of a typed-route call is not registered. */
VREL_API int32_t vrel_router_set_route(RouterHandle h, int32_t src, int32_t dst, bool enabled);
VREL_API int32_t vrel_router_clear_route(RouterHandle h, int32_t src, int32_t dst);
VREL_API int32_t vrel_router_set_typed_route(RouterHandle h, int32_t src, uint32_t ty, int32_t dst,
                                             bool enabled);
VREL_API int32_t vrel_router_clear_typed_route(RouterHandle h, int32_t src, uint32_t ty,
                                               int32_t dst);
VREL_API int32_t vrel_router_set_route_weight(RouterHandle h, int32_t src, int32_t dst,
                                              uint32_t weight);
VREL_API int32_t vrel_router_clear_route_weight(RouterHandle h, int32_t src, int32_t dst);
VREL_API int32_t vrel_router_set_route_priority(RouterHandle h, int32_t src, int32_t dst,
                                                uint32_t priority);
VREL_API int32_t vrel_router_clear_route_priority(RouterHandle h, int32_t src, int32_t dst);
VREL_API int32_t vrel_router_set_source_route_mode(RouterHandle h, int32_t src, uint32_t mode);
VREL_API int32_t vrel_router_clear_source_route_mode(RouterHandle h, int32_t src);

/* A transfer the host measured itself: `bytes` sent on the side over the last `duration_ms`
 * (ending now by the Router's clock). It feeds the side's link measurements, which balance
 * sources without a selection mode and hold time sync traffic back on slow links (at most one
 * time sync packet per 30 s where a transfer ran at 1 to 512 bytes/s within the last 120 s).
 * Results: 0; -10 for a negative side id or one that names no side. */
VREL_API int32_t vrel_router_note_side_link_probe_sample(RouterHandle h, int32_t side_id,
                                                         uint64_t bytes, uint64_t duration_ms);

/* ---- Router queues and processing ----
 *
 * A timeout of 0 means no time budget: work until the queues are empty. With a budget t the
 * transmit phase runs while less than t/2 ms has passed and the receive phase gets the rest.
 * The processing calls return 0 or the status of the first step that failed (later steps do not
 * run; what is left stays queued). */
VREL_API int32_t vrel_router_clear_queues(RouterHandle h);
VREL_API int32_t vrel_router_clear_rx_queue(RouterHandle h);
VREL_API int32_t vrel_router_clear_tx_queue(RouterHandle h);
/* Time sync and discovery polls, then the receive queue. */
VREL_API int32_t vrel_router_process_rx_queue(RouterHandle h);
VREL_API int32_t vrel_router_process_rx_queue_with_timeout(RouterHandle h, uint32_t timeout_ms);
/* Time sync and discovery polls, then the transmit queue. */
VREL_API int32_t vrel_router_process_tx_queue(RouterHandle h);
VREL_API int32_t vrel_router_process_tx_queue_with_timeout(RouterHandle h, uint32_t timeout_ms);
/* Time sync and discovery polls, then both queues. vrel_router_periodic is the same function as
 * vrel_router_process_all_queues_with_timeout; vrel_router_periodic_no_timesync leaves the time
 * sync poll out. */
VREL_API int32_t vrel_router_process_all_queues(RouterHandle h);
VREL_API int32_t vrel_router_process_all_queues_with_timeout(RouterHandle h, uint32_t timeout_ms);
VREL_API int32_t vrel_router_periodic(RouterHandle h, uint32_t timeout_ms);
VREL_API int32_t vrel_router_periodic_no_timesync(RouterHandle h, uint32_t timeout_ms);

/* ---- Router discovery ----
 *
 * The processing calls run the discovery poll themselves: a node announces itself on every side
 * whose routes let its own data type 7 out, at once after any change of its sides, routes or
 * identity and then at growing intervals (250 ms doubling up to 5000 ms), and learns the
 * network from what its neighbours announce; a node not heard for 30 s is forgotten. */
/* Queues one announcement now (its schema included), sent by the next processing call. It also
 * brings back a node that announced its leave. */
VREL_API int32_t vrel_router_announce_discovery(RouterHandle h);
/* Sends the node's leave at once: its neighbours forget it without waiting 30 s. The node keeps
 * working (receiving, forwarding, sending what the host gives it) but stays out of discovery:
 * its queued discovery packets are dropped, it announces nothing and answers no request, so
 * every node keeps it forgotten while it runs on. The host brings it back with
 * vrel_router_announce_discovery, a side added, vrel_router_set_sender_id or
 * vrel_router_configure_address. */
VREL_API int32_t vrel_router_announce_leave(RouterHandle h);
/* The poll on its own: announces (queued) when an announcement is due; writes whether it did
 * through `announced` when that is not NULL. */
VREL_API int32_t vrel_router_poll_discovery(RouterHandle h, bool* announced);

/* ---- Router receive ----
 *
 * What a side received: a packet view or packed bytes, processed now (handlers and forwarding
 * run in the call; while one of this Router's side transmits runs, the item is queued instead)
 * or queued (the _to_queue forms) for the next processing call. The _from_side forms name the
 * side it came in on: -9 when the id names no side or its ingress is off. Results: 0; -10 for a
 * NULL view or NULL bytes with a nonzero length (NULL with length 0 is empty input); -3 for a view
 * that makes no valid packet; else the core's error. A packet from a side fails the call only
 * where the _to_queue form refuses it as it comes in (a side frame that cannot be opened, a
 * header that cannot be read, a full queue) or where the host's own callbacks failed: any other
 * failure of the packet's (a malformed discovery payload, a damaged frame, ...) is dropped,
 * counted in received_packets_dropped and reported, and the call returns 0, as a processing
 * call does for a queued packet. */
VREL_API int32_t vrel_router_receive(RouterHandle h, const PacketView* view);
VREL_API int32_t vrel_router_receive_from_side(RouterHandle h, uint32_t side_id,
                                               const PacketView* view);
VREL_API int32_t vrel_router_receive_packed(RouterHandle h, const uint8_t* bytes, size_t len);
VREL_API int32_t vrel_router_receive_packed_from_side(RouterHandle h, uint32_t side_id,
                                                      const uint8_t* bytes, size_t len);
VREL_API int32_t vrel_router_rx_packet_to_queue(RouterHandle h, const PacketView* view);
VREL_API int32_t vrel_router_rx_packet_to_queue_from_side(RouterHandle h, uint32_t side_id,
                                                          const PacketView* view);
VREL_API int32_t vrel_router_rx_packed_packet_to_queue(RouterHandle h, const uint8_t* bytes,
                                                       size_t len);
VREL_API int32_t vrel_router_rx_packed_packet_to_queue_from_side(RouterHandle h, uint32_t side_id,
                                                                 const uint8_t* bytes, size_t len);

/* ---- Router transmit ----
 *
 * A packet the host built (a view, or packed bytes that are not decoded here), sent along the
 * routes at once or queued (the _queue forms; also a send made from inside one of this Router's
 * transmit callbacks). Results: 0; -10 for a NULL view or NULL bytes (even with length 0); -3 for
 * a view that makes no valid packet; else the core's error. */
VREL_API int32_t vrel_router_transmit_message(RouterHandle h, const PacketView* view);
VREL_API int32_t vrel_router_transmit_message_queue(RouterHandle h, const PacketView* view);
VREL_API int32_t vrel_router_transmit_packed_message(RouterHandle h, const uint8_t* bytes,
                                                     size_t len);
VREL_API int32_t vrel_router_transmit_packed_message_queue(RouterHandle h, const uint8_t* bytes,
                                                           size_t len);

/* ---- Router network time ----
 *
 * Every Router keeps a network clock that the nodes agree on. A node follows the best time
 * source it hears (the lowest priority, then the lowest sender id) or is a source itself, by its
 * role: 0 consumer (follows; alone, it becomes its own source once it has a time), 1 source
 * (competes with the sources it hears), 2 standby (follows; alone, its own source when it has a
 * time). Sources announce their time; followers ask their source and steer their clock toward
 * the answer, moved on by half the round trip, at most 50000 ppm faster or slower than their own
 * clock (the first setting is a step). The packets are queued by vrel_router_poll_timesync,
 * which the processing calls run first (vrel_router_periodic_no_timesync leaves it out).
 *
 * While the network clock is unset, the time comes from the local date-time the host set with
 * the vrel_router_set_local_network_* functions, whole or in parts, and from the times heard.
 * The setters store each field as given, without range checks: a date, a time of day or a
 * sub-second part alone is kept as such (it reads back unchanged, not advancing); a complete
 * date-time (year to second) replaces the parts, and only when it is valid (month 1 to 12,
 * day 1 to 31, hour below 24, minute and second below 60, nanosecond below 1000000000) and not
 * before 1970 does it also set the network clock. An invalid complete date-time is stored as
 * given and sets no clock. A day past the month's end counts on into the next month (31 April is
 * 1 May). The setters return 0 (or -10 for a NULL handle). */

/* A network time reading; each value is 0 when its flag is false. With a network clock every
 * field is present (the nanosecond a whole number of milliseconds); a time composed from a
 * partial local date-time has only the fields set and no Unix milliseconds. */
typedef struct CNetworkTime {
  bool has_unix_time_ms;
  uint64_t unix_time_ms; /* milliseconds since 1970-01-01 00:00:00 UTC */
  bool has_year;
  int32_t year;
  bool has_month;
  uint8_t month;
  bool has_day;
  uint8_t day;
  bool has_hour;
  uint8_t hour;
  bool has_minute;
  uint8_t minute;
  bool has_second;
  uint8_t second;
  bool has_nanosecond;
  uint32_t nanosecond;
} CNetworkTime;

/* Replaces the time sync settings and starts the service afresh: the network clock unset, the
 * sources, samples and local date-time forgotten, the first announcement or request due at
 * once. enabled false disables time sync (the other arguments are ignored); the Router then
 * still answers from local date-times set later, and consumes the time sync packets it
 * receives if it was built with time sync. A node that is its own source and hears another
 * source of its own priority announces one less (never below 0). Results: 0; -10 for role above
 * 2 with enabled. */
VREL_API int32_t vrel_router_configure_timesync(RouterHandle h, bool enabled, uint32_t role,
                                                uint64_t priority, uint64_t source_timeout_ms,
                                                uint64_t announce_interval_ms,
                                                uint64_t request_interval_ms);
/* One time sync tick: forgets sources and times not heard for the source timeout, chooses the
 * source, and queues an announcement (when this node is its own source and its announce interval
 * has passed) or a request (to the chosen source, once per request interval; a request without
 * answer is given up after the request interval). out (may be NULL) receives true when a packet
 * was queued. Results: 0 or the core's error. */
VREL_API int32_t vrel_router_poll_timesync(RouterHandle h, bool* out);
/* The network time now. Results: 0; -10 for a NULL out; -14 when no time is known yet (out is
 * left untouched). vrel_router_get_network_time_ms also gives -14 for a time without Unix
 * milliseconds. */
VREL_API int32_t vrel_router_get_network_time(RouterHandle h, CNetworkTime* out);
VREL_API int32_t vrel_router_get_network_time_ms(RouterHandle h, uint64_t* out);
/* The local date-time setters; millisecond values become nanoseconds (saturating at 4294967295
 * from 4295 ms on). vrel_router_set_local_network_time takes each field with its flag; with no
 * flag set it only drops a complete local date-time. */
VREL_API int32_t vrel_router_set_local_network_date(RouterHandle h, int32_t year, uint8_t month,
                                                    uint8_t day);
VREL_API int32_t vrel_router_set_local_network_datetime(RouterHandle h, int32_t year,
                                                        uint8_t month, uint8_t day, uint8_t hour,
                                                        uint8_t minute, uint8_t second);
VREL_API int32_t vrel_router_set_local_network_datetime_millis(RouterHandle h, int32_t year,
                                                               uint8_t month, uint8_t day,
                                                               uint8_t hour, uint8_t minute,
                                                               uint8_t second,
                                                               uint16_t millisecond);
VREL_API int32_t vrel_router_set_local_network_datetime_nanos(RouterHandle h, int32_t year,
                                                              uint8_t month, uint8_t day,
                                                              uint8_t hour, uint8_t minute,
                                                              uint8_t second, uint32_t nanosecond);
VREL_API int32_t vrel_router_set_local_network_time(RouterHandle h, bool has_year, int32_t year,
                                                    bool has_month, uint8_t month, bool has_day,
                                                    uint8_t day, bool has_hour, uint8_t hour,
                                                    bool has_minute, uint8_t minute,
                                                    bool has_second, uint8_t second,
                                                    bool has_nanosecond, uint32_t nanosecond);
VREL_API int32_t vrel_router_set_local_network_time_hm(RouterHandle h, uint8_t hour,
                                                       uint8_t minute);
VREL_API int32_t vrel_router_set_local_network_time_hms(RouterHandle h, uint8_t hour,
                                                        uint8_t minute, uint8_t second);
VREL_API int32_t vrel_router_set_local_network_time_hms_millis(RouterHandle h, uint8_t hour,
                                                               uint8_t minute, uint8_t second,
                                                               uint16_t millisecond);
VREL_API int32_t vrel_router_set_local_network_time_hms_nanos(RouterHandle h, uint8_t hour,
                                                              uint8_t minute, uint8_t second,
                                                              uint32_t nanosecond);

/* ---- Router peer-to-peer ----
 *
 * Nodes talk to each other by hostname or node address, from a 16-bit port to a port. A
 * datagram is one packet of the built-in type 18 addressed to the destination node; it reaches
 * the callbacks bound to its destination port there, in bind order, the first failure ending the
 * delivery. A datagram to this node itself is delivered inside the send, whose result is then
 * the first callback failure (sends nested deeper than a few levels inside such callbacks are
 * delivered by the next processing call instead). A datagram whose frame names another sender
 * than the packet that carried it is dropped.
 *
 * A stream is a conversation between two ports, each end keeping it under its own local stream
 * id (never 0; a Router numbers its streams on from a point drawn when it is made, so a node
 * started again does not give the ids of its previous life's streams). Its callbacks see, on the
 * stream port: 1 Accepted (a peer opened a stream to it), 2 Connected (the peer accepted a
 * stream opened here), 3 Data, 4 Closed, 5 Reset. Frames are datagrams: a stream adds no
 * retransmission or ordering of its own. A Router keeps at most 1024 streams; opening one more
 * fails with -14, and a peer's open past that is answered with a reset.
 * A stream to this node itself works: Connected runs before Accepted, both inside the open call.
 * A stream whose peer falls silent is released with 5 Reset and nothing is sent: one still
 * waiting for its accept 30 s after it was opened, an accepted one once no frame has come in on
 * it for 30 s while discovery does not hear its peer either (an idle stream between nodes that
 * hear each other stays open). vrel_router_periodic and the two queue-processing calls look for
 * such streams once a second.
 *
 * Hostnames are UTF-8 text (NULL with length 0 is the empty text); a hostname or address that no
 * node known to this Router has gives -10 and sends nothing. A node is known while it is heard:
 * this Router itself, and another node for 30 s after discovery last heard it. Payloads: NULL
 * with length 0 is empty, NULL with a length -10. The library never frees a callback's user
 * pointer; it is no longer used once its port is cleared or the Router is released. */

/* Appends a callback to a port's list (binding it twice calls it twice). Results: 0; -10 for
 * port 0 or a NULL callback. Clearing a port drops all its callbacks (0 also for a port never
 * bound); streams using a cleared stream port stay open, their events then reach no callback. */
VREL_API int32_t vrel_router_bind_p2p_port(RouterHandle h, uint16_t port,
                                           CP2pDatagramCallback callback, void* user);
VREL_API int32_t vrel_router_bind_p2p_stream_port(RouterHandle h, uint16_t port,
                                                  CP2pStreamCallback callback, void* user);
VREL_API int32_t vrel_router_clear_p2p_port(RouterHandle h, uint16_t port);
VREL_API int32_t vrel_router_clear_p2p_stream_port(RouterHandle h, uint16_t port);
/* The node address of a known hostname (bytes compared exactly; a node not heard for 30 s is not
 * known). A hostname is known once the node's own address packet was heard: the node itself, its
 * neighbours, and nodes behind Relays only (a Relay passes address packets on, a Router does
 * not); a node behind another Router is listed in the topology but not known here. The
 * vrel_router_*_p2p_*_to_hostname calls reach the same nodes. Results: 0; -10 for a NULL out,
 * invalid UTF-8 or an unknown hostname. */
VREL_API int32_t vrel_router_resolve_hostname_address(RouterHandle h, const char* hostname,
                                                      size_t hostname_len, uint32_t* out);
/* One datagram from src_port (0 allowed) to dst_port (not 0: -10). -12 when this node's sender
 * id is longer than 65535 bytes; -18 for a payload larger than a packet carries (16 MiB less the
 * datagram's head and this node's sender id), whatever its length. */
VREL_API int32_t vrel_router_send_p2p_to_address(RouterHandle h, uint32_t address,
                                                 uint16_t dst_port, uint16_t src_port,
                                                 const uint8_t* payload, size_t payload_len);
VREL_API int32_t vrel_router_send_p2p_to_hostname(RouterHandle h, const char* hostname,
                                                  size_t hostname_len, uint16_t dst_port,
                                                  uint16_t src_port, const uint8_t* payload,
                                                  size_t payload_len);
/* Opens a stream from src_port to dst_port (neither 0: -10); the local stream id is written
 * through stream_id (NULL: -10) on success only. When the open frame cannot be sent the stream
 * is not kept and the send's error is returned. */
VREL_API int32_t vrel_router_open_p2p_stream_to_address(RouterHandle h, uint32_t address,
                                                        uint16_t dst_port, uint16_t src_port,
                                                        uint32_t* stream_id);
VREL_API int32_t vrel_router_open_p2p_stream_to_hostname(RouterHandle h, const char* hostname,
                                                         size_t hostname_len, uint16_t dst_port,
                                                         uint16_t src_port, uint32_t* stream_id);
/* Data, close and reset on an open stream (-10 for a stream id that is not open). Until the peer
 * accepted, each first sends the open frame again. A close or reset that was sent ends the
 * stream. -18 for data larger than a frame carries (16 MiB less the frame's heads and this
 * node's sender id): nothing is sent and the stream goes on. */
VREL_API int32_t vrel_router_send_p2p_stream(RouterHandle h, uint32_t stream_id,
                                             const uint8_t* data, size_t len);
VREL_API int32_t vrel_router_close_p2p_stream(RouterHandle h, uint32_t stream_id);
VREL_API int32_t vrel_router_reset_p2p_stream(RouterHandle h, uint32_t stream_id);

/* ---- Router network variables ----
 *
 * A network variable is a data type whose latest value the Router caches from every packet of
 * it that it sends or receives; its update callbacks run (in registration order, on the thread
 * that sends or processes the packet) when that value changes. Values are ordered the same way at
 * every node, so that two writers leave one value everywhere whatever order their packets arrive
 * in: by timestamp, and of two with one timestamp by sender id (bytewise); a value that comes
 * before the cached one in that order is ignored. Each type has read and write permissions (both
 * allowed until set); a managed variable is one enabled with both. Types 1 to 18 are refused
 * with -3 (type 0 is allowed). Values cross this interface as packed packets (plaintext wire
 * form). */

/* Makes the type a network variable with both permissions, or with the given ones. */
VREL_API int32_t vrel_router_enable_managed_variable(RouterHandle h, uint32_t ty);
VREL_API int32_t vrel_router_enable_network_variable(RouterHandle h, uint32_t ty, bool can_read,
                                                     bool can_write);
/* Forgets the type: its enabled mark, permissions, cached value and callbacks. */
VREL_API void vrel_router_disable_managed_variable(RouterHandle h, uint32_t ty);
/* Enables the type (permissions unchanged) and appends a callback called with each new value.
 * Results: 0; -10 for a NULL callback; -3 for types 1 to 18. */
VREL_API int32_t vrel_router_on_network_variable_update(RouterHandle h, uint32_t ty,
                                                        CPacketCallback callback, void* user);
/* Asks the network for the type's value (nodes that may write it and hold one answer). Results:
 * 0; -3; -11 when this node may not read the type; else the send's error. */
VREL_API int32_t vrel_router_request_managed_variable(RouterHandle h, uint32_t ty);
/* The cached value, packed into buf: its length when it fits (buf NULL: -10), -4 when cap is too
 * small (nothing copied), 0 when nothing is cached. The get form enables the type, gives -11
 * without read permission, and first asks the network for a fresher value when nothing is cached
 * or (stale_after_ms not 0) the value is older than stale_after_ms; it returns the value cached
 * before asking. The cached form sends nothing and gives -11 without read permission. Each _len
 * twin returns the length (0 without a value) with the same errors. */
VREL_API int32_t vrel_router_get_network_variable_packed(RouterHandle h, uint32_t ty,
                                                         uint32_t stale_after_ms, uint8_t* buf,
                                                         size_t cap);
VREL_API int32_t vrel_router_get_network_variable_packed_len(RouterHandle h, uint32_t ty,
                                                             uint32_t stale_after_ms);
VREL_API int32_t vrel_router_cached_managed_variable_packed(RouterHandle h, uint32_t ty,
                                                            uint8_t* buf, size_t cap);
VREL_API int32_t vrel_router_cached_managed_variable_packed_len(RouterHandle h, uint32_t ty);
/* Publishes a value (packed bytes; NULL: -10, unreadable: -13): cached here without calling this
 * node's callbacks, then sent along the routes. -11 when this node may not write the type. */
VREL_API int32_t vrel_router_set_network_variable_packed(RouterHandle h, const uint8_t* bytes,
                                                         size_t len);
/* Caches a value without callbacks or traffic (enabling the type); -3 for types 1 to 18. */
VREL_API int32_t vrel_router_seed_managed_variable_packed(RouterHandle h, const uint8_t* bytes,
                                                          size_t len);

/* ---- Router exports ----
 *
 * Text out: with buf NULL and cap 0 (or any buf and cap 0) the call returns the size the text
 * needs (its length plus the NUL) and writes nothing; buf NULL with a nonzero cap is -10;
 * otherwise it writes as much as fits followed by a NUL and returns 0 when all of it fitted,
 * else the needed size. Each _len twin returns the needed size. The text is made afresh on every
 * call, so use the size the filling call returns. */

/* The node's view of the network as one compact JSON object: "advertised_endpoints" (names),
 * "advertised_endpoint_ids", "advertised_timesync_sources", "routers" (the node and every router
 * it has heard of: "sender_id", "reachable_endpoints", "reachable_endpoint_ids",
 * "reachable_timesync_sources", "connections"), "links" ("source", "target"), "routes" (one per
 * side where nodes announced themselves: "side_id", "side_name", the reachable lists,
 * "announcers", "last_seen_ms", "age_ms"), "current_announce_interval_ms" and
 * "next_announce_ms". Nodes silent for more than 30 s are forgotten first. */
VREL_API int32_t vrel_router_export_topology(RouterHandle h, char* buf, size_t cap);
VREL_API int32_t vrel_router_export_topology_len(RouterHandle h);

/* The node's run-time figures as one compact JSON object, keys in this order: "sides" (one
 * object per side, ascending "side_id", with its 43 members: "side_id", "side_name",
 * "reliable_enabled", "link_local_enabled", "header_template_enabled", "max_frame_bytes",
 * "compact_header_target_bytes", "max_side_transport_templates", "side_transport_profile",
 * "ingress_enabled", "egress_enabled", the traffic counters "tx_packets" to
 * "total_handler_retries", the side framing counters "side_transport_full_frames" to
 * "side_transport_rx_template_count", "side_transport_min_compact_overhead_bytes" and
 * "side_transport_max_compact_overhead_bytes" (null until a compact frame was written),
 * "adaptive" (the link balancing figures) and "data_types" (per-type counters, ascending
 * "data_type")), "route_modes", "route_overrides", "typed_route_overrides", "route_weights",
 * "route_priorities" (each row's "src_side_id" is null for the node's own packets; those rows
 * come last), "queues", "reliable", "discovery", "total_handler_failures" and
 * "total_handler_retries". Counters saturate at 18446744073709551615. A packet received from a
 * side and delivered to a local handler counts twice in its type's "rx_packets" (receipt and
 * delivery) and once in its "rx_bytes". */
VREL_API int32_t vrel_router_export_runtime_stats(RouterHandle h, char* buf, size_t cap);
VREL_API int32_t vrel_router_export_runtime_stats_len(RouterHandle h);

/* What the node knows of the node named `sender` (sender_len bytes of UTF-8; NULL with length 0
 * is the empty name) as one compact JSON object: "sender_id", "connected" (heard within 30 s),
 * "side_ids" and "side_names" (the sides it announced itself on, ascending, names at the same
 * index), "last_seen_ms", "age_ms", "reachable_endpoints" (names), "reachable_endpoint_ids",
 * "reachable_timesync_sources", and "packets_sent", "packets_received", "bytes_sent",
 * "bytes_received": the traffic of those sides, whoever it came from or went to. The text is null
 * when no side heard the sender. -10 for a NULL sender with a length or bytes that are not
 * UTF-8. */
VREL_API int32_t vrel_router_export_client_stats(RouterHandle h, const char* sender,
                                                 size_t sender_len, char* buf, size_t cap);
VREL_API int32_t vrel_router_export_client_stats_len(RouterHandle h, const char* sender,
                                                     size_t sender_len);

/* How much of the memory budget each budgeted structure holds, as one compact JSON object of
 * byte estimates and item counts: "kind" ("router"), then "shared_queue_bytes_used" and
 * "_allocated", and "_bytes_used", "_bytes_allocated", "_len" of "rx_queue", "isr_rx_queue",
 * "tx_queue", "recent_rx" and "reliable_rx_buffer", "discovery_bytes_used" and "_allocated",
 * "schema_bytes_used" and "_allocated", and the "network_variable_cache" figures. An
 * "_allocated" figure is a budget (max_queue_budget, or the recent-id ring's own), not memory
 * reserved. */
VREL_API int32_t vrel_router_export_memory_layout(RouterHandle h, char* buf, size_t cap);
VREL_API int32_t vrel_router_export_memory_layout_len(RouterHandle h);

/* ---- Relay ----
 *
 * A Relay is the light node that sits between links and forwards: it has sides, routes, queues
 * and discovery like a Router, and no handlers, address, time sync, peer-to-peer messaging or
 * transmit calls of its own. What a side receives is handed in with
 * vrel_relay_rx_packed_from_side or vrel_relay_rx_packet_from_side, which only queue it; the
 * processing calls (vrel_relay_periodic and the process functions) send every received packet on
 * to the sides the routes and the discovered topology choose, never back on the side it came in
 * on, and pass discovery through so the nodes on its sides learn of each other. Every function
 * below takes the handle first and returns -10 for a NULL handle (vrel_relay_free accepts NULL
 * and does nothing). */

/* A handle on one Relay, from vrel_relay_new*; released with vrel_relay_free. */
typedef struct VrelRelay* RelayHandle;

/* Builds a Relay named "RELAY"; NULL on failure. now_ms (with user) is the clock in
 * milliseconds; NULL gives a monotonic clock counting from construction. vrel_relay_new uses the
 * default memory limits; vrel_relay_new_with_memory takes them from memory (NULL: the defaults;
 * limits that are not valid give NULL). */
VREL_API RelayHandle vrel_relay_new(CNowMsCallback now_ms, void* user);
VREL_API RelayHandle vrel_relay_new_with_memory(CNowMsCallback now_ms, void* user,
                                                const MemoryConfig* memory);
/* Queues the Relay's leave announcement, passes everything in its transmit queue to the side
 * callbacks, then releases the Relay (errors of both steps are ignored); as vrel_router_free, the
 * reliable frames its sides' histories have no room for are dropped and counted. NULL does
 * nothing. The handle must not be used again, nor be in use on another thread. */
VREL_API void vrel_relay_free(RelayHandle h);

/* The name the Relay gives the packets it makes itself (discovery, leave, reliable control);
 * "RELAY" until set. UTF-8; -10 for an empty name (NULL or length 0), NULL with a nonzero
 * length or invalid UTF-8, and the Relay keeps its name. */
VREL_API int32_t vrel_relay_set_sender_id(RelayHandle h, const char* sender_id,
                                          size_t sender_id_len);

/* Sides, as for the Router's: the add functions return the new side id (the lowest free one) or
 * -10 (NULL handle or tx, a profile above 3); tx must return 0 on success (a Relay calls it once
 * per frame and never retries a failed transmit: the failure ends the processing call with its
 * status). A small-packet side frames through header templates only with a frame
 * limit (max_frame_bytes 0: bare packed packets). Removing a side purges everything queued from
 * or to it and its routes; 0 or -10. The switches give 0 or -10; switching egress off drops the
 * items queued for the side. */
VREL_API int32_t vrel_relay_add_side_packed(RelayHandle h, const char* name, size_t name_len,
                                            CBytesCallback tx, void* user, bool reliable_enabled);
VREL_API int32_t vrel_relay_add_side_packed_small_packets(RelayHandle h, const char* name,
                                                          size_t name_len, CBytesCallback tx,
                                                          void* user, bool reliable_enabled,
                                                          uint64_t max_frame_bytes);
VREL_API int32_t vrel_relay_add_side_packed_profile(RelayHandle h, const char* name,
                                                    size_t name_len, CBytesCallback tx, void* user,
                                                    bool reliable_enabled, uint32_t profile,
                                                    uint64_t max_frame_bytes,
                                                    uint64_t compact_header_target_bytes,
                                                    uint64_t max_side_transport_templates);
VREL_API int32_t vrel_relay_add_side_packet(RelayHandle h, const char* name, size_t name_len,
                                            CPacketCallback tx, void* user, bool reliable_enabled);
VREL_API int32_t vrel_relay_remove_side(RelayHandle h, int32_t side_id);
VREL_API int32_t vrel_relay_set_side_ingress_enabled(RelayHandle h, int32_t side_id,
                                                     bool enabled);
VREL_API int32_t vrel_relay_set_side_egress_enabled(RelayHandle h, int32_t side_id, bool enabled);

/* Routes, with the arguments and results of the Router's route functions: src -1 stands for the
 * packets the Relay makes itself. */
VREL_API int32_t vrel_relay_set_route(RelayHandle h, int32_t src, int32_t dst, bool enabled);
VREL_API int32_t vrel_relay_clear_route(RelayHandle h, int32_t src, int32_t dst);
VREL_API int32_t vrel_relay_set_typed_route(RelayHandle h, int32_t src, uint32_t ty, int32_t dst,
                                            bool enabled);
VREL_API int32_t vrel_relay_clear_typed_route(RelayHandle h, int32_t src, uint32_t ty,
                                              int32_t dst);
VREL_API int32_t vrel_relay_set_route_weight(RelayHandle h, int32_t src, int32_t dst,
                                             uint32_t weight);
VREL_API int32_t vrel_relay_clear_route_weight(RelayHandle h, int32_t src, int32_t dst);
VREL_API int32_t vrel_relay_set_route_priority(RelayHandle h, int32_t src, int32_t dst,
                                               uint32_t priority);
VREL_API int32_t vrel_relay_clear_route_priority(RelayHandle h, int32_t src, int32_t dst);
VREL_API int32_t vrel_relay_set_source_route_mode(RelayHandle h, int32_t src, uint32_t mode);
VREL_API int32_t vrel_relay_clear_source_route_mode(RelayHandle h, int32_t src);
/* As vrel_router_note_side_link_probe_sample, on the Relay's side and clock. */
VREL_API int32_t vrel_relay_note_side_link_probe_sample(RelayHandle h, int32_t side_id,
                                                        uint64_t bytes, uint64_t duration_ms);

/* What a side received, queued for the processing calls: 0; -10 for NULL bytes with a nonzero
 * length (NULL with length 0 is empty input) or a NULL view; -3 for a view that makes no valid
 * packet; -9 when the side id names no side or its ingress is off; else the core's error (a
 * damaged side frame, a full queue, a header that cannot be read; -13 for a packet whose
 * checksum does not match, unless the side keeps hop-by-hop reliability, where it is queued and
 * asked for again). Nothing refused here is counted: the host counts it. Bytes that are no side
 * frame are taken as one packed packet. */
VREL_API int32_t vrel_relay_rx_packed_from_side(RelayHandle h, uint32_t side_id,
                                                const uint8_t* bytes, size_t len);
VREL_API int32_t vrel_relay_rx_packet_from_side(RelayHandle h, uint32_t side_id,
                                                const PacketView* view);

/* Queues and processing. A timeout of 0 means no time budget. Each call returns 0 or the status
 * of the first step that failed (what is left stays queued). The transmit processing returns 0 at
 * once, doing nothing, when it is called while one of this Relay's side transmit callbacks runs
 * (from inside the callback, for example); a transmit that meets a running callback on another
 * thread goes back on the queue.
 * - vrel_relay_clear_queues empties every queue (receive, transmit and retransmission); always 0.
 * - vrel_relay_process_rx_queue: the discovery poll, then the received items.
 * - vrel_relay_process_tx_queue: the discovery poll, then the items to send.
 * - vrel_relay_process_all_queues: the discovery poll, then received items and items to send in
 *   turn until both queues are empty.
 * - vrel_relay_periodic: one more discovery poll first (its failure ends the call), then as
 *   vrel_relay_process_all_queues_with_timeout. */
VREL_API int32_t vrel_relay_clear_queues(RelayHandle h);
VREL_API int32_t vrel_relay_process_rx_queue(RelayHandle h);
VREL_API int32_t vrel_relay_process_rx_queue_with_timeout(RelayHandle h, uint32_t timeout_ms);
VREL_API int32_t vrel_relay_process_tx_queue(RelayHandle h);
VREL_API int32_t vrel_relay_process_tx_queue_with_timeout(RelayHandle h, uint32_t timeout_ms);
VREL_API int32_t vrel_relay_process_all_queues(RelayHandle h);
VREL_API int32_t vrel_relay_process_all_queues_with_timeout(RelayHandle h, uint32_t timeout_ms);
VREL_API int32_t vrel_relay_periodic(RelayHandle h, uint32_t timeout_ms);

/* Discovery, as for the Router, except that the Relay's leave is queued, not sent at once: the
 * poll announces (queued) when an announcement is due, writing whether it did through
 * `announced` when that is not NULL; vrel_relay_announce_discovery queues one announcement now,
 * its schema included; vrel_relay_announce_leave queues the leave for every side. After its leave
 * the Relay forwards as before but stays out of discovery (its queued discovery packets dropped,
 * no announcement) until vrel_relay_announce_discovery, a side added or vrel_relay_set_sender_id
 * brings it back. */
VREL_API int32_t vrel_relay_poll_discovery(RelayHandle h, bool* announced);
VREL_API int32_t vrel_relay_announce_discovery(RelayHandle h);
VREL_API int32_t vrel_relay_announce_leave(RelayHandle h);

/* The Relay's view of the network, the document of vrel_router_export_topology (the Relay is
 * one of its "routers", with no endpoints), under the text-out rule. */
VREL_API int32_t vrel_relay_export_topology(RelayHandle h, char* buf, size_t cap);
VREL_API int32_t vrel_relay_export_topology_len(RelayHandle h);
/* The statistics exports, under the text-out rule, with the documents and sender rules of the
 * Router's (vrel_router_export_runtime_stats, _client_stats, _memory_layout): a Relay's runtime
 * statistics count every packet it sends as relayed traffic and report its retransmission queue
 * ("replay_len", "replay_bytes") and "end_to_end_acked_cache_count" (the end-to-end
 * acknowledgements it saw pass), with no end-to-end pending deliveries; its memory layout has
 * "kind" "relay" and no interrupt receive queue or network variable cache. */
VREL_API int32_t vrel_relay_export_runtime_stats(RelayHandle h, char* buf, size_t cap);
VREL_API int32_t vrel_relay_export_runtime_stats_len(RelayHandle h);
VREL_API int32_t vrel_relay_export_client_stats(RelayHandle h, const char* sender,
                                                size_t sender_len, char* buf, size_t cap);
VREL_API int32_t vrel_relay_export_client_stats_len(RelayHandle h, const char* sender,
                                                    size_t sender_len);
VREL_API int32_t vrel_relay_export_memory_layout(RelayHandle h, char* buf, size_t cap);
VREL_API int32_t vrel_relay_export_memory_layout_len(RelayHandle h);

/* ---- layout checks ---- */

VREL_STATIC_ASSERT(sizeof(bool) == 1, "bool fields are one byte");
#if UINTPTR_MAX == UINT64_MAX && SIZE_MAX == UINT64_MAX
VREL_STATIC_ASSERT(offsetof(PacketView, data_size) == 8 && offsetof(PacketView, sender) == 16 &&
                       offsetof(PacketView, endpoints) == 32 &&
                       offsetof(PacketView, timestamp_ms) == 48 &&
                       offsetof(PacketView, payload) == 56 && sizeof(PacketView) == 72,
                   "PacketView layout");
VREL_STATIC_ASSERT(offsetof(CP2pDatagramInfo, source_address) == 16 &&
                       offsetof(CP2pDatagramInfo, source_port) == 20 &&
                       offsetof(CP2pDatagramInfo, destination_port) == 22 &&
                       offsetof(CP2pDatagramInfo, payload) == 24 && sizeof(CP2pDatagramInfo) == 40,
                   "CP2pDatagramInfo layout");
VREL_STATIC_ASSERT(offsetof(CP2pStreamEvent, stream_id) == 4 &&
                       offsetof(CP2pStreamEvent, sequence) == 12 &&
                       offsetof(CP2pStreamEvent, peer_hostname) == 16 &&
                       offsetof(CP2pStreamEvent, peer_address) == 32 &&
                       offsetof(CP2pStreamEvent, local_port) == 36 &&
                       offsetof(CP2pStreamEvent, peer_port) == 38 &&
                       offsetof(CP2pStreamEvent, payload) == 40 && sizeof(CP2pStreamEvent) == 56,
                   "CP2pStreamEvent layout");
VREL_STATIC_ASSERT(offsetof(CDataTypeInfo, id) == 4 && offsetof(CDataTypeInfo, is_static) == 8 &&
                       offsetof(CDataTypeInfo, element_count) == 16 &&
                       offsetof(CDataTypeInfo, message_data_type) == 24 &&
                       offsetof(CDataTypeInfo, e2e_encryption) == 28 &&
                       offsetof(CDataTypeInfo, fixed_size) == 32 &&
                       offsetof(CDataTypeInfo, endpoints) == 40 &&
                       offsetof(CDataTypeInfo, name) == 56 &&
                       offsetof(CDataTypeInfo, description_len) == 80 &&
                       sizeof(CDataTypeInfo) == 88,
                   "CDataTypeInfo layout");
VREL_STATIC_ASSERT(offsetof(CEndpointHandler, pkt_cb) == 8 &&
                       offsetof(CEndpointHandler, ser_cb) == 16 &&
                       offsetof(CEndpointHandler, user) == 24 && sizeof(CEndpointHandler) == 32,
                   "CEndpointHandler layout");
VREL_STATIC_ASSERT(offsetof(CEndpointInfo, id) == 4 &&
                       offsetof(CEndpointInfo, link_local_only) == 8 &&
                       offsetof(CEndpointInfo, name) == 16 &&
                       offsetof(CEndpointInfo, description_len) == 40 &&
                       sizeof(CEndpointInfo) == 48,
                   "CEndpointInfo layout");
#endif
VREL_STATIC_ASSERT(offsetof(CNetworkTime, unix_time_ms) == 8 && offsetof(CNetworkTime, year) == 20 &&
                       offsetof(CNetworkTime, month) == 25 &&
                       offsetof(CNetworkTime, second) == 33 &&
                       offsetof(CNetworkTime, nanosecond) == 36 && sizeof(CNetworkTime) == 40,
                   "CNetworkTime layout");
VREL_STATIC_ASSERT(offsetof(MemoryConfig, max_recent_rx_ids) == 8 &&
                       offsetof(MemoryConfig, starting_queue_size) == 16 &&
                       offsetof(MemoryConfig, queue_grow_step) == 24 && sizeof(MemoryConfig) == 32,
                   "MemoryConfig layout");
VREL_STATIC_ASSERT(offsetof(RuntimeTuningConfig, reliable_retransmit_ms) == 40 &&
                       offsetof(RuntimeTuningConfig, reliable_max_retries) == 44 &&
                       offsetof(RuntimeTuningConfig, reliable_max_pending) == 48 &&
                       sizeof(RuntimeTuningConfig) == 80,
                   "RuntimeTuningConfig layout");

#ifdef __cplusplus
}
#endif

#endif /* VRELMOX_H */
