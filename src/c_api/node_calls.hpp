// The argument checks and call shapes that the Router and Relay functions share: adding and
// switching sides, route edits, link probe samples, received traffic and the topology export.
// Each takes the handle and the core operation, so both node kinds answer a call alike.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "c_api/args.hpp"
#include "c_api/node_handle.hpp"
#include "c_api/packet_view.hpp"
#include "config/registry.hpp"
#include "link/frame_io.hpp"
#include "link/side_table.hpp"
#include "link/side_transport.hpp"
#include "routing/route_table.hpp"
#include "stats/client_stats.hpp"
#include "stats/runtime_stats.hpp"
#include "stats/topology_json.hpp"

namespace vrelmox::capi {

// ---- identity ----------------------------------------------------------------------------------

// UTF-8; -10 for NULL with a nonzero length, invalid UTF-8 or the empty id (NULL with length 0).
template <class Box>
std::int32_t set_sender_id(Box* h, const char* sender_id, std::size_t sender_id_len) noexcept {
  return with_node(h, [&](NodeOf<Box>& node) -> std::int32_t {
    if (sender_id == nullptr && sender_id_len != 0) return kStatusBadArg;
    auto text = utf8_arg(sender_id, sender_id_len);
    if (!text) return kStatusBadArg;
    return status_of(node.set_sender_id(*text));
  });
}

// ---- sides -------------------------------------------------------------------------------------

inline constexpr std::uint32_t kMaxSideProfile = 3;

// A side's name: the empty name for NULL, an empty length or bytes that are not UTF-8.
inline SharedString side_name(const char* name, std::size_t name_len) {
  if (name == nullptr || name_len == 0) return make_shared_string("");
  auto text = utf8_arg(name, name_len);
  return make_shared_string(text ? *text : std::string_view());
}

// Adds a side and returns its id. `tx` is the host's callback, `make_tx()` the adapter over it,
// `settings` the framing (none: a profile number past the table): -10 for a NULL callback or no
// settings.
template <class Box, class Fn, class MakeTx>
std::int32_t add_side(Box* h, const char* name, std::size_t name_len, Fn tx, MakeTx make_tx,
                      bool reliable_enabled, std::optional<SideTransportConfig> settings) noexcept {
  return with_node(h, [&](NodeOf<Box>& node) -> std::int32_t {
    if (tx == nullptr || !settings) return kStatusBadArg;
    const std::uint64_t id = node.add_side(side_name(name, name_len), SideTx{make_tx()},
                                           std::move(*settings), reliable_enabled);
    const std::int32_t status = size_status(id);
    // An id that does not fit the result cannot be used through this interface: it is not kept.
    if (status < 0) (void)node.remove_side(id);
    return status;
  });
}

// The framing of a profile side; none for a profile number past the table.
inline std::optional<SideTransportConfig> profile_settings(
    std::uint32_t profile, std::uint64_t max_frame_bytes, std::uint64_t compact_header_target_bytes,
    std::uint64_t max_side_transport_templates) {
  if (profile > kMaxSideProfile) return std::nullopt;
  return SideTransportConfig::for_profile(static_cast<SideTransportProfile>(profile),
                                          max_frame_bytes, compact_header_target_bytes,
                                          max_side_transport_templates);
}

// -10 for a negative side id, else the status of `operation(node, side)`.
template <class Box, class Operation>
std::int32_t with_side(Box* h, std::int32_t side, Operation operation) noexcept {
  return with_node(h, [&](NodeOf<Box>& node) -> Status {
    if (side < 0) return fail(CoreError::bad_arg());
    return operation(node, static_cast<std::uint64_t>(side));
  });
}

template <class Box>
std::int32_t remove_side(Box* h, std::int32_t side_id) noexcept {
  return with_side(h, side_id,
                   [](auto& node, std::uint64_t side) { return node.remove_side(side); });
}

template <class Box>
std::int32_t set_side_ingress_enabled(Box* h, std::int32_t side_id, bool enabled) noexcept {
  return with_side(h, side_id, [&](auto& node, std::uint64_t side) {
    return node.set_side_ingress_enabled(side, enabled);
  });
}

template <class Box>
std::int32_t set_side_egress_enabled(Box* h, std::int32_t side_id, bool enabled) noexcept {
  return with_side(h, side_id, [&](auto& node, std::uint64_t side) {
    return node.set_side_egress_enabled(side, enabled);
  });
}

// ---- routes ------------------------------------------------------------------------------------

inline constexpr std::uint32_t kRouteModeCount = 3;

// Side ids arrive as int32_t: -1 for the node's own packets as a source, 0 and up for sides.
// -10 for a source below -1 or a negative destination (where the call has one), -3 for an
// unregistered type (where it has one), else the status of `core(node, source, destination)`.
template <class Box, class Core>
std::int32_t with_route(Box* h, std::int32_t src, std::optional<std::int32_t> dst,
                        std::optional<std::uint32_t> type, Core core) noexcept {
  return with_node(h, [&](NodeOf<Box>& node) -> std::int32_t {
    if (src < -1 || (dst && *dst < 0)) return kStatusBadArg;
    if (type && !SchemaRegistry::global().data_type_exists(*type)) return kStatusInvalidType;
    const SourceSide source = src == -1 ? SourceSide() : SourceSide(src);
    return status_of(core(node, source, static_cast<std::uint64_t>(dst.value_or(0))));
  });
}

// The route edits of both node kinds, one per exported pair of functions.
namespace routes {

template <class Box>
std::int32_t set_route(Box* h, std::int32_t src, std::int32_t dst, bool enabled) noexcept {
  return with_route(h, src, dst, std::nullopt, [&](auto& node, SourceSide s, std::uint64_t d) {
    return node.set_route(s, d, enabled);
  });
}

template <class Box>
std::int32_t clear_route(Box* h, std::int32_t src, std::int32_t dst) noexcept {
  return with_route(h, src, dst, std::nullopt, [](auto& node, SourceSide s, std::uint64_t d) {
    return node.clear_route(s, d);
  });
}

template <class Box>
std::int32_t set_typed_route(Box* h, std::int32_t src, std::uint32_t ty, std::int32_t dst,
                             bool enabled) noexcept {
  return with_route(h, src, dst, ty, [&](auto& node, SourceSide s, std::uint64_t d) {
    return node.set_typed_route(s, ty, d, enabled);
  });
}

template <class Box>
std::int32_t clear_typed_route(Box* h, std::int32_t src, std::uint32_t ty,
                               std::int32_t dst) noexcept {
  return with_route(h, src, dst, ty, [&](auto& node, SourceSide s, std::uint64_t d) {
    return node.clear_typed_route(s, ty, d);
  });
}

template <class Box>
std::int32_t set_route_weight(Box* h, std::int32_t src, std::int32_t dst,
                              std::uint32_t weight) noexcept {
  return with_route(h, src, dst, std::nullopt, [&](auto& node, SourceSide s, std::uint64_t d) {
    return node.set_route_weight(s, d, weight);
  });
}

template <class Box>
std::int32_t clear_route_weight(Box* h, std::int32_t src, std::int32_t dst) noexcept {
  return with_route(h, src, dst, std::nullopt, [](auto& node, SourceSide s, std::uint64_t d) {
    return node.clear_route_weight(s, d);
  });
}

template <class Box>
std::int32_t set_route_priority(Box* h, std::int32_t src, std::int32_t dst,
                                std::uint32_t priority) noexcept {
  return with_route(h, src, dst, std::nullopt, [&](auto& node, SourceSide s, std::uint64_t d) {
    return node.set_route_priority(s, d, priority);
  });
}

template <class Box>
std::int32_t clear_route_priority(Box* h, std::int32_t src, std::int32_t dst) noexcept {
  return with_route(h, src, dst, std::nullopt, [](auto& node, SourceSide s, std::uint64_t d) {
    return node.clear_route_priority(s, d);
  });
}

// -10 also for a mode past the table.
template <class Box>
std::int32_t set_source_route_mode(Box* h, std::int32_t src, std::uint32_t mode) noexcept {
  return with_route(h, src, std::nullopt, std::nullopt,
                    [&](auto& node, SourceSide s, std::uint64_t) -> Status {
                      if (mode >= kRouteModeCount) return fail(CoreError::bad_arg());
                      return node.set_source_route_mode(s, mode);
                    });
}

template <class Box>
std::int32_t clear_source_route_mode(Box* h, std::int32_t src) noexcept {
  return with_route(
      h, src, std::nullopt, std::nullopt,
      [](auto& node, SourceSide s, std::uint64_t) { return node.clear_source_route_mode(s); });
}

}  // namespace routes

// A transfer the host measured on a side, ending now by the node's clock: -10 for a negative id
// or one that names no side.
template <class Box>
std::int32_t note_side_link_probe_sample(Box* h, std::int32_t side_id, std::uint64_t bytes,
                                         std::uint64_t duration_ms) noexcept {
  return with_node(h, [&](NodeOf<Box>& node) -> std::int32_t {
    if (side_id < 0) return kStatusBadArg;
    const auto side = static_cast<std::uint64_t>(side_id);
    if (!node.has_side(side)) return kStatusBadArg;
    // The clock is read after the side check, outside the state lock; the sample is recorded
    // only if the side still exists then.
    const std::uint64_t now = node.clock().now_ms();
    const std::uint64_t start = now > duration_ms ? now - duration_ms : 0;
    return node.note_side_link_probe_sample(side, bytes, start, now) ? kStatusOk : kStatusBadArg;
  });
}

// ---- received traffic --------------------------------------------------------------------------

using Bytes = std::span<const std::uint8_t>;

// The bytes of a receive call: NULL with length 0 is empty input. False for NULL with a length.
inline bool receive_bytes(const std::uint8_t* bytes, std::size_t len, Bytes& out) {
  if (bytes == nullptr) {
    out = {};
    return len == 0;
  }
  out = Bytes(bytes, len);
  return true;
}

// A call taking a packet view: -10 for a NULL view, -3 for one that makes no valid packet, else
// the status of `core(node, packet)`.
template <class Box, class Core>
std::int32_t with_view(Box* h, const PacketView* view, Core core) noexcept {
  return with_node(h, [&](NodeOf<Box>& node) -> std::int32_t {
    if (view == nullptr) return kStatusBadArg;
    auto packet = packet_from_c_view(*view);
    if (!packet) return kStatusInvalidType;
    return status_of(core(node, *packet));
  });
}

// A receive call taking packed bytes.
template <class Box, class Core>
std::int32_t with_received(Box* h, const std::uint8_t* bytes, std::size_t len, Core core) noexcept {
  return with_node(h, [&](NodeOf<Box>& node) -> std::int32_t {
    Bytes data;
    if (!receive_bytes(bytes, len, data)) return kStatusBadArg;
    return status_of(core(node, data));
  });
}

// ---- exports -----------------------------------------------------------------------------------

// A text export under the text-out rule and its _len twin: `write(node)` makes the text afresh on
// every call (after the node's lock is released).
template <class Box, class Write>
std::int32_t export_text(Box* h, char* buf, std::size_t cap, Write&& write) noexcept {
  return with_node(
      h, [&](NodeOf<Box>& node) -> std::int32_t { return text_out(write(node), buf, cap); });
}

template <class Box, class Write>
std::int32_t export_len(Box* h, Write&& write) noexcept {
  return with_node(h,
                   [&](NodeOf<Box>& node) -> std::int32_t { return text_len_status(write(node)); });
}

// The texts of the exports, for either node kind.
inline constexpr auto topology_text = [](auto& node) {
  return write_topology_json(node.export_topology());
};
inline constexpr auto runtime_stats_text = [](auto& node) {
  return write_runtime_stats_json(node.export_runtime_stats());
};
inline constexpr auto memory_layout_text = [](auto& node) {
  return node.export_memory_layout_json();
};

// The client statistics of the sender named by (sender, len), or "null" for a sender the node
// has not heard; absent for a NULL sender with a length or bytes that are not UTF-8.
template <class Node>
std::optional<std::string> client_stats_text(Node& node, const char* sender, std::size_t len) {
  if (sender == nullptr && len != 0) return std::nullopt;
  const auto name = utf8_arg(sender, len);
  if (!name) return std::nullopt;
  const std::optional<ClientStats> stats = node.client_stats(*name);
  return stats ? write_client_stats_json(*stats) : std::string("null");
}

// The client statistics export and its _len twin: -10 for a refused sender.
template <class Box>
std::int32_t export_client_stats(Box* h, const char* sender, std::size_t sender_len, char* buf,
                                 std::size_t cap) noexcept {
  return with_node(h, [&](NodeOf<Box>& node) -> std::int32_t {
    const auto text = client_stats_text(node, sender, sender_len);
    return text ? text_out(*text, buf, cap) : kStatusBadArg;
  });
}

template <class Box>
std::int32_t export_client_stats_len(Box* h, const char* sender, std::size_t sender_len) noexcept {
  return with_node(h, [&](NodeOf<Box>& node) -> std::int32_t {
    const auto text = client_stats_text(node, sender, sender_len);
    return text ? text_len_status(*text) : kStatusBadArg;
  });
}

}  // namespace vrelmox::capi
