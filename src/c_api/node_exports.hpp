// Exported functions that are the same call for every node kind: the add-side forms, side
// removal and the side switches, the route edits with the link probe sample, the queue
// processing, the sender id with the discovery calls, and the exports. Each macro defines
// them for one kind, named vrel_<kind>_<call> and taking that kind's handle (vrelmox.h declares
// them); their bodies are the shared ones of node_calls.hpp and node_handle.hpp. Used inside extern
// "C" with vrelmox::capi in scope.
#pragma once

#include <type_traits>

#include "c_api/adapters.hpp"
#include "c_api/node_calls.hpp"
#include "c_api/node_handle.hpp"

// Every body hands its handle and arguments on unchanged, so a NULL handle, a bad side id, an
// unknown mode or an out-of-range weight has to be dealt with in the shared function and not here.
// `kind` is pasted into the names, so it must be a bare word: `router` gives
// vrel_router_set_route. Expanding the macro twice for one kind in a source file defines the same
// functions twice. Setting a route with `enabled` false and clearing it go to different shared
// calls, so neither replaces the other. A new function needs a backslash on each line but the
// last, and no `//` comment inside, which would swallow the lines joined after it.
#define VRELMOX_NODE_ROUTE_FUNCTIONS(kind, Handle)                                                \
  VREL_API int32_t vrel_##kind##_set_route(Handle h, int32_t src, int32_t dst, bool enabled) {    \
    return routes::set_route(h, src, dst, enabled);                                               \
  }                                                                                               \
  VREL_API int32_t vrel_##kind##_clear_route(Handle h, int32_t src, int32_t dst) {                \
    return routes::clear_route(h, src, dst);                                                      \
  }                                                                                               \
  VREL_API int32_t vrel_##kind##_set_typed_route(Handle h, int32_t src, uint32_t ty, int32_t dst, \
                                                 bool enabled) {                                  \
    return routes::set_typed_route(h, src, ty, dst, enabled);                                     \
  }                                                                                               \
  VREL_API int32_t vrel_##kind##_clear_typed_route(Handle h, int32_t src, uint32_t ty,            \
                                                   int32_t dst) {                                 \
    return routes::clear_typed_route(h, src, ty, dst);                                            \
  }                                                                                               \
  VREL_API int32_t vrel_##kind##_set_route_weight(Handle h, int32_t src, int32_t dst,             \
                                                  uint32_t weight) {                              \
    return routes::set_route_weight(h, src, dst, weight);                                         \
  }                                                                                               \
  VREL_API int32_t vrel_##kind##_clear_route_weight(Handle h, int32_t src, int32_t dst) {         \
    return routes::clear_route_weight(h, src, dst);                                               \
  }                                                                                               \
  VREL_API int32_t vrel_##kind##_set_route_priority(Handle h, int32_t src, int32_t dst,           \
                                                    uint32_t priority) {                          \
    return routes::set_route_priority(h, src, dst, priority);                                     \
  }                                                                                               \
  VREL_API int32_t vrel_##kind##_clear_route_priority(Handle h, int32_t src, int32_t dst) {       \
    return routes::clear_route_priority(h, src, dst);                                             \
  }                                                                                               \
  VREL_API int32_t vrel_##kind##_set_source_route_mode(Handle h, int32_t src, uint32_t mode) {    \
    return routes::set_source_route_mode(h, src, mode);                                           \
  }                                                                                               \
  VREL_API int32_t vrel_##kind##_clear_source_route_mode(Handle h, int32_t src) {                 \
    return routes::clear_source_route_mode(h, src);                                               \
  }                                                                                               \
  VREL_API int32_t vrel_##kind##_note_side_link_probe_sample(                                     \
      Handle h, int32_t side_id, uint64_t bytes, uint64_t duration_ms) {                          \
    return note_side_link_probe_sample(h, side_id, bytes, duration_ms);                           \
  }

// The add-side forms other than the Router's side with a priority callback. `packed_adapter` and
// `packet_adapter` make the transmit adapters of the kind's sides, `Kind` is its node-kind policy
// (whether a small-packet side without a frame limit frames through templates).
#define VRELMOX_NODE_ADD_SIDE_FUNCTIONS(kind, Handle, packed_adapter, packet_adapter, Kind)   \
  VREL_API int32_t vrel_##kind##_add_side_packed(Handle h, const char* name, size_t name_len, \
                                                 CBytesCallback tx, void* user,               \
                                                 bool reliable_enabled) {                     \
    return add_side(                                                                          \
        h, name, name_len, tx, [&] { return SideTxPacked{packed_adapter(tx, user)}; },        \
        reliable_enabled, SideTransportConfig::plain());                                      \
  }                                                                                           \
  VREL_API int32_t vrel_##kind##_add_side_packed_small_packets(                               \
      Handle h, const char* name, size_t name_len, CBytesCallback tx, void* user,             \
      bool reliable_enabled, uint64_t max_frame_bytes) {                                      \
    return add_side(                                                                          \
        h, name, name_len, tx, [&] { return SideTxPacked{packed_adapter(tx, user)}; },        \
        reliable_enabled, small_packet_settings<Kind>(max_frame_bytes));                      \
  }                                                                                           \
  VREL_API int32_t vrel_##kind##_add_side_packed_profile(                                     \
      Handle h, const char* name, size_t name_len, CBytesCallback tx, void* user,             \
      bool reliable_enabled, uint32_t profile, uint64_t max_frame_bytes,                      \
      uint64_t compact_header_target_bytes, uint64_t max_side_transport_templates) {          \
    return add_side(                                                                          \
        h, name, name_len, tx, [&] { return SideTxPacked{packed_adapter(tx, user)}; },        \
        reliable_enabled,                                                                     \
        profile_settings(profile, max_frame_bytes, compact_header_target_bytes,               \
                         max_side_transport_templates));                                      \
  }                                                                                           \
  VREL_API int32_t vrel_##kind##_add_side_packet(Handle h, const char* name, size_t name_len, \
                                                 CPacketCallback tx, void* user,              \
                                                 bool reliable_enabled) {                     \
    return add_side(                                                                          \
        h, name, name_len, tx, [&] { return SideTxPacket{packet_adapter(tx, user)}; },        \
        reliable_enabled, SideTransportConfig::plain());                                      \
  }

// The shared functions are called by their short names. This does not recurse, because the
// exported names carry the vrel_<kind>_ prefix, so `remove_side` inside vrel_<kind>_remove_side
// can only mean the shared one; dropping the prefix would break that. Ingress and egress are
// switched by separate calls that each carry one flag, so a host that wants a side silent in both
// directions makes two calls and checks two results. Unlike the add-side macro, this one needs no
// adapters or node-kind policy: the handle type is enough, and the side is named by its id alone.
#define VRELMOX_NODE_SIDE_FUNCTIONS(kind, Handle)                                    \
  VREL_API int32_t vrel_##kind##_remove_side(Handle h, int32_t side_id) {            \
    return remove_side(h, side_id);                                                  \
  }                                                                                  \
  VREL_API int32_t vrel_##kind##_set_side_ingress_enabled(Handle h, int32_t side_id, \
                                                          bool enabled) {            \
    return set_side_ingress_enabled(h, side_id, enabled);                            \
  }                                                                                  \
  VREL_API int32_t vrel_##kind##_set_side_egress_enabled(Handle h, int32_t side_id,  \
                                                         bool enabled) {             \
    return set_side_egress_enabled(h, side_id, enabled);                             \
  }

// The queue clear and processing calls; `all_queues` is the kind's operation behind
// vrel_<kind>_process_all_queues and its _with_timeout twin.
#define VRELMOX_NODE_PROCESS_FUNCTIONS(kind, Handle, all_queues)                                  \
  VREL_API int32_t vrel_##kind##_clear_queues(Handle h) {                                         \
    return clear<&NodeOf<std::remove_pointer_t<Handle>>::clear_queues>(h);                        \
  }                                                                                               \
  VREL_API int32_t vrel_##kind##_process_rx_queue(Handle h) {                                     \
    return process<&NodeOf<std::remove_pointer_t<Handle>>::process_rx_queue>(h, 0);               \
  }                                                                                               \
  VREL_API int32_t vrel_##kind##_process_rx_queue_with_timeout(Handle h, uint32_t timeout_ms) {   \
    return process<&NodeOf<std::remove_pointer_t<Handle>>::process_rx_queue>(h, timeout_ms);      \
  }                                                                                               \
  VREL_API int32_t vrel_##kind##_process_tx_queue(Handle h) {                                     \
    return process<&NodeOf<std::remove_pointer_t<Handle>>::process_tx_queue>(h, 0);               \
  }                                                                                               \
  VREL_API int32_t vrel_##kind##_process_tx_queue_with_timeout(Handle h, uint32_t timeout_ms) {   \
    return process<&NodeOf<std::remove_pointer_t<Handle>>::process_tx_queue>(h, timeout_ms);      \
  }                                                                                               \
  VREL_API int32_t vrel_##kind##_process_all_queues(Handle h) {                                   \
    return process<&NodeOf<std::remove_pointer_t<Handle>>::all_queues>(h, 0);                     \
  }                                                                                               \
  VREL_API int32_t vrel_##kind##_process_all_queues_with_timeout(Handle h, uint32_t timeout_ms) { \
    return process<&NodeOf<std::remove_pointer_t<Handle>>::all_queues>(h, timeout_ms);            \
  }                                                                                               \
  VREL_API int32_t vrel_##kind##_periodic(Handle h, uint32_t timeout_ms) {                        \
    return process<&NodeOf<std::remove_pointer_t<Handle>>::periodic>(h, timeout_ms);              \
  }

// The poll is a template argument, so the member must be named at compile time: the pointer is
// stripped from Handle to get the box, and NodeOf gives the node type of that box. The return code
// tells only whether the poll worked; whether anything was announced goes to `announced`. A poll
// that announces nothing therefore still returns kStatusOk, with false written, while a NULL
// handle or a failed poll leaves `*announced` as it was, so a host must check the code before
// reading it. The announce calls take the node as `auto&`, which lets one body serve each kind.
// release() announces the leave too but drops the result, whereas this call returns it.
#define VRELMOX_NODE_DISCOVERY_FUNCTIONS(kind, Handle)                                      \
  VREL_API int32_t vrel_##kind##_set_sender_id(Handle h, const char* sender_id,             \
                                               size_t sender_id_len) {                      \
    return set_sender_id(h, sender_id, sender_id_len);                                      \
  }                                                                                         \
  VREL_API int32_t vrel_##kind##_poll_discovery(Handle h, bool* announced) {                \
    return poll_into<&NodeOf<std::remove_pointer_t<Handle>>::poll_discovery>(h, announced); \
  }                                                                                         \
  VREL_API int32_t vrel_##kind##_announce_discovery(Handle h) {                             \
    return with_node(h, [](auto& node) { return node.announce_discovery(true); });          \
  }                                                                                         \
  VREL_API int32_t vrel_##kind##_announce_leave(Handle h) {                                 \
    return with_node(h, [](auto& node) { return node.announce_leave(); });                  \
  }

// Both functions are given the same `topology_text`, so the length is worked out from the same
// text that the export writes; giving one of them another producer would make hosts size their
// buffers for the wrong text. They remain two separate calls with nothing kept between them here:
// a topology that changes after the length was asked for can give a longer text, so a host should
// check the result of the export itself and not rely on the earlier length. Both return an
// int32_t, which carries lengths and error statuses alike.
#define VRELMOX_NODE_TOPOLOGY_FUNCTIONS(kind, Handle)                               \
  VREL_API int32_t vrel_##kind##_export_topology(Handle h, char* buf, size_t cap) { \
    return export_text(h, buf, cap, topology_text);                                 \
  }                                                                                 \
  VREL_API int32_t vrel_##kind##_export_topology_len(Handle h) {                    \
    return export_len(h, topology_text);                                            \
  }

// The statistics exports: runtime statistics, memory layout and client statistics.
#define VRELMOX_NODE_STATS_FUNCTIONS(kind, Handle)                                               \
  VREL_API int32_t vrel_##kind##_export_runtime_stats(Handle h, char* buf, size_t cap) {         \
    return export_text(h, buf, cap, runtime_stats_text);                                         \
  }                                                                                              \
  VREL_API int32_t vrel_##kind##_export_runtime_stats_len(Handle h) {                            \
    return export_len(h, runtime_stats_text);                                                    \
  }                                                                                              \
  VREL_API int32_t vrel_##kind##_export_memory_layout(Handle h, char* buf, size_t cap) {         \
    return export_text(h, buf, cap, memory_layout_text);                                         \
  }                                                                                              \
  VREL_API int32_t vrel_##kind##_export_memory_layout_len(Handle h) {                            \
    return export_len(h, memory_layout_text);                                                    \
  }                                                                                              \
  VREL_API int32_t vrel_##kind##_export_client_stats(Handle h, const char* sender,               \
                                                     size_t sender_len, char* buf, size_t cap) { \
    return export_client_stats(h, sender, sender_len, buf, cap);                                 \
  }                                                                                              \
  VREL_API int32_t vrel_##kind##_export_client_stats_len(Handle h, const char* sender,           \
                                                         size_t sender_len) {                    \
    return export_client_stats_len(h, sender, sender_len);                                       \
  }
