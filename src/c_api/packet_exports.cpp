// Packet views, packing, unpacking and the owned packet and header records.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "c_api/adapters.hpp"
#include "c_api/packet_view.hpp"
#include "c_api/status.hpp"
#include "packet/packet.hpp"
#include "vrelmox.h"
#include "wire_format/compression.hpp"
#include "wire_format/packet_wire.hpp"

// The records behind the opaque C handles. An OwnedPacket's views point into its packet, whose
// endpoint list is already one contiguous array; an OwnedHeader keeps its own array.
struct OwnedPacket {
  vrelmox::Packet packet;
};

struct OwnedHeader {
  std::uint32_t ty = 0;
  vrelmox::SharedString sender;
  std::vector<std::uint32_t> endpoints;
  std::uint64_t timestamp_ms = 0;
};

namespace vrelmox::capi {
namespace {

// LEB128 bytes of the largest packet id (packets keep 16 bits of it).
constexpr std::uint64_t kLongestPacketIdLen =
    uleb128_len(std::numeric_limits<std::uint16_t>::max());

bool valid_elem_size(std::size_t size) {
  return size == 1 || size == 2 || size == 4 || size == 8 || size == 16;
}

// Runs `read` on the packet the view makes; -10 for a NULL view or one that makes no packet.
template <class Read>
std::int32_t with_packet(const PacketView* view, Read&& read) {
  if (view == nullptr) return kStatusBadArg;
  return boundary([&]() -> std::int32_t {
    auto packet = packet_from_c_view(*view);
    if (!packet) return kStatusBadArg;
    return read(*packet);
  });
}

// A typed getter: the getter's error as its status, else the value count, copied when it fits.
template <class T, class Getter>
std::int32_t typed_values(const PacketView* view, T* out, std::size_t out_elems, Getter getter) {
  return with_packet(view, [&](const Packet& packet) -> std::int32_t {
    auto values = (packet.*getter)();
    if (!values) return status_of(values.error());
    return count_out(std::span<const T>(*values), out, out_elems);
  });
}

}  // namespace
}  // namespace vrelmox::capi

using namespace vrelmox::capi;  // NOLINT: the exports below are thin wrappers
using vrelmox::Packet;

extern "C" {

// ---- raw access ----

VREL_API const uint8_t* vrel_pkt_bytes_ptr(const PacketView* view, size_t* out_len) {
  if (view == nullptr) return nullptr;
  if (out_len != nullptr) *out_len = view->payload_len;
  return view->payload;
}

VREL_API int32_t vrel_pkt_copy_bytes(const PacketView* view, uint8_t* dst, size_t dst_len) {
  if (view == nullptr || (view->payload == nullptr && view->payload_len != 0)) {
    return kStatusBadArg;
  }
  if (view->payload_len == 0) return 0;
  return bytes_out(std::span(view->payload, view->payload_len), dst, dst_len);
}

VREL_API const void* vrel_pkt_data_ptr(const PacketView* view, size_t elem_size,
                                       size_t* out_count) {
  if (view == nullptr || elem_size > 16) return nullptr;
  if (elem_size == 0) {
    if (out_count != nullptr) *out_count = 0;
    return nullptr;
  }
  if (!valid_elem_size(elem_size)) return nullptr;
  if (view->payload_len % elem_size != 0) {
    if (out_count != nullptr) *out_count = 0;
    return nullptr;
  }
  if (out_count != nullptr) *out_count = view->payload_len / elem_size;
  return view->payload;
}

VREL_API int32_t vrel_pkt_copy_data(const PacketView* view, size_t elem_size, void* dst,
                                    size_t dst_elems) {
  if (view == nullptr || !valid_elem_size(elem_size) || view->payload_len % elem_size != 0) {
    return kStatusBadArg;
  }
  const size_t n = view->payload_len / elem_size;
  if (n == 0) return 0;
  const int32_t count = size_status(n);
  if (count < 0) return count;
  if (dst != nullptr && dst_elems >= n) {
    if (view->payload == nullptr) return kStatusBadArg;
    std::memcpy(dst, view->payload, view->payload_len);
  }
  return count;
}

VREL_API int32_t vrel_pkt_get_typed(const PacketView* view, void* out, size_t out_elems,
                                    size_t elem_size, int32_t elem_kind) {
  if (view == nullptr || (elem_size != 0 && !valid_elem_size(elem_size))) return kStatusBadArg;
  if (view->payload_len == 0) return 0;
  if (elem_size == 0 || view->payload == nullptr || view->payload_len % elem_size != 0) {
    return kStatusBadArg;
  }
  const size_t n = view->payload_len / elem_size;
  const int32_t count = size_status(n);
  if (count < 0) return count;
  if (out == nullptr || out_elems < n) return count;
  // The kind is examined only when copying. Unsigned and signed take every width (16 bytes as
  // 128-bit values); float takes 4 and 8.
  const bool kind_ok =
      elem_kind == 0 || elem_kind == 1 || (elem_kind == 2 && (elem_size == 4 || elem_size == 8));
  if (!kind_ok) return kStatusBadArg;
  // Host byte order, element after element: the payload's bytes in order. The payload need not
  // be aligned, so the copy is byte-wise.
  std::memcpy(out, view->payload, view->payload_len);
  return count;
}

// ---- typed values ----

VREL_API int32_t vrel_pkt_get_u8(const PacketView* view, uint8_t* out, size_t out_elems) {
  return typed_values(view, out, out_elems, &Packet::data_as_u8);
}
VREL_API int32_t vrel_pkt_get_u16(const PacketView* view, uint16_t* out, size_t out_elems) {
  return typed_values(view, out, out_elems, &Packet::data_as_u16);
}
VREL_API int32_t vrel_pkt_get_u32(const PacketView* view, uint32_t* out, size_t out_elems) {
  return typed_values(view, out, out_elems, &Packet::data_as_u32);
}
VREL_API int32_t vrel_pkt_get_u64(const PacketView* view, uint64_t* out, size_t out_elems) {
  return typed_values(view, out, out_elems, &Packet::data_as_u64);
}
VREL_API int32_t vrel_pkt_get_i8(const PacketView* view, int8_t* out, size_t out_elems) {
  return typed_values(view, out, out_elems, &Packet::data_as_i8);
}
VREL_API int32_t vrel_pkt_get_i16(const PacketView* view, int16_t* out, size_t out_elems) {
  return typed_values(view, out, out_elems, &Packet::data_as_i16);
}
VREL_API int32_t vrel_pkt_get_i32(const PacketView* view, int32_t* out, size_t out_elems) {
  return typed_values(view, out, out_elems, &Packet::data_as_i32);
}
VREL_API int32_t vrel_pkt_get_i64(const PacketView* view, int64_t* out, size_t out_elems) {
  return typed_values(view, out, out_elems, &Packet::data_as_i64);
}
VREL_API int32_t vrel_pkt_get_f32(const PacketView* view, float* out, size_t out_elems) {
  return typed_values(view, out, out_elems, &Packet::data_as_f32);
}
VREL_API int32_t vrel_pkt_get_f64(const PacketView* view, double* out, size_t out_elems) {
  return typed_values(view, out, out_elems, &Packet::data_as_f64);
}

VREL_API int32_t vrel_pkt_get_bool(const PacketView* view, bool* out, size_t out_elems) {
  return with_packet(view, [&](const Packet& packet) -> int32_t {
    auto values = packet.data_as_bool();
    if (!values) return status_of(values.error());
    const int32_t count = size_status(values->size());
    if (count > 0 && out != nullptr && out_elems >= values->size()) {
      for (size_t i = 0; i < values->size(); ++i) out[i] = (*values)[i];
    }
    return count;
  });
}

// ---- texts ----

VREL_API int32_t vrel_pkt_get_string(const PacketView* view, char* buf, size_t cap) {
  if (buf == nullptr && cap != 0) return kStatusBadArg;
  return with_packet(view, [&](const Packet& packet) -> int32_t {
    auto text = packet.data_as_string();
    if (!text) return status_of(text.error());
    return text_out(*text, buf, cap);
  });
}

VREL_API int32_t vrel_pkt_get_string_len(const PacketView* view) {
  return with_packet(view, [&](const Packet& packet) -> int32_t {
    auto text = packet.data_as_string();
    if (!text) return status_of(text.error());
    return text_len_status(*text);
  });
}

VREL_API int32_t vrel_pkt_header_string(const PacketView* view, char* buf, size_t cap) {
  if (buf == nullptr && cap != 0) return kStatusBadArg;
  return with_packet(
      view, [&](const Packet& packet) { return text_out(packet.header_string(), buf, cap); });
}

VREL_API int32_t vrel_pkt_header_string_len(const PacketView* view) {
  return with_packet(view,
                     [&](const Packet& packet) { return text_len_status(packet.header_string()); });
}

VREL_API int32_t vrel_pkt_to_string(const PacketView* view, char* buf, size_t cap) {
  if (buf == nullptr && cap != 0) return kStatusBadArg;
  return with_packet(view,
                     [&](const Packet& packet) { return text_out(packet.to_string(), buf, cap); });
}

VREL_API int32_t vrel_pkt_to_string_len(const PacketView* view) {
  return with_packet(view,
                     [&](const Packet& packet) { return text_len_status(packet.to_string()); });
}

// ---- packing ----

VREL_API int32_t vrel_pkt_pack(const PacketView* view, uint8_t* dst, size_t cap) {
  if (view == nullptr) return kStatusBadArg;
  return boundary([&]() -> int32_t {
    // The view is packed as the packet built from it would be, without building it: the
    // checks of that build (which Packet::validate repeats) and a fresh packet id.
    const auto checked = check_c_view(*view);
    if (!checked) return kStatusBadArg;
    const vrelmox::WireFields fields{
        checked->data_type,  static_cast<uint16_t>(vrelmox::next_packet_id()),
        view->timestamp_ms,  &checked->sender,
        *checked->endpoints, checked->payload};
    // The bytes-out rule, with the packet written straight into a buffer that holds it: no
    // buffer, a short one or more than a status can count leaves it untouched.
    std::span<uint8_t> out;
    if (dst != nullptr) out = std::span(dst, std::min<size_t>(cap, INT32_MAX));
    const auto packed = vrelmox::pack_fields_into(fields, std::nullopt, {}, out);
    if (!packed) return status_of(packed.error());
    return size_status(*packed);
  });
}

VREL_API int32_t vrel_pkt_pack_len(const PacketView* view) {
  return with_packet(view, [&](const Packet& packet) -> int32_t {
    if (auto valid = packet.validate(); !valid) return status_of(valid.error());
    if (packet.payload().size() > vrelmox::kMaxWirePayloadBytes) {
      return status_of(vrelmox::payload_too_large_error());  // vrel_pkt_pack refuses it
    }
    // Every call builds its packet with a fresh packet id, and the id of the next vrel_pkt_pack
    // may take more LEB128 bytes than this one's: count the longest id encoding, so that a buffer
    // of this size always holds that pack.
    const std::uint64_t id_len = packet.packet_id() ? vrelmox::uleb128_len(packet.packet_id()) : 0;
    return size_status(packet.wire_size() - id_len + kLongestPacketIdLen);
  });
}

// ---- packed bytes and owned records ----

VREL_API OwnedPacket* vrel_pkt_unpack_owned(const uint8_t* bytes, size_t len) {
  if (bytes == nullptr && len != 0) return nullptr;
  return boundary([&]() -> OwnedPacket* {
    auto packet = vrelmox::unpack_packet(std::span<const uint8_t>(bytes, len));
    if (!packet || !packet->validate()) return nullptr;
    return new OwnedPacket{std::move(*packet)};
  });
}

VREL_API OwnedHeader* vrel_pkt_unpack_header_owned(const uint8_t* bytes, size_t len) {
  if (bytes == nullptr && len != 0) return nullptr;
  return boundary([&]() -> OwnedHeader* {
    auto header = vrelmox::peek_header(std::span<const uint8_t>(bytes, len));
    if (!header) return nullptr;
    auto* owned = new OwnedHeader;
    owned->ty = header->data_type;
    owned->sender = header->sender;
    owned->endpoints.assign(header->endpoints->begin(), header->endpoints->end());
    owned->timestamp_ms = header->timestamp;
    return owned;
  });
}

VREL_API int32_t vrel_pkt_validate_packed(const uint8_t* bytes, size_t len) {
  if (bytes == nullptr && len != 0) return kStatusBadArg;
  return boundary([&]() -> int32_t {
    auto packet = vrelmox::unpack_packet(std::span<const uint8_t>(bytes, len));
    if (!packet) return kStatusUnpack;
    return status_of(packet->validate());
  });
}

VREL_API int32_t vrel_owned_pkt_view(const OwnedPacket* pkt, PacketView* out) {
  if (pkt == nullptr || out == nullptr) return kStatusBadArg;
  *out = packet_view_of(pkt->packet);
  return kStatusOk;
}

VREL_API void vrel_owned_pkt_free(OwnedPacket* pkt) {
  boundary([&] { delete pkt; });
}

VREL_API int32_t vrel_owned_header_view(const OwnedHeader* hdr, PacketView* out) {
  if (hdr == nullptr || out == nullptr) return kStatusBadArg;
  PacketView view{};
  view.ty = hdr->ty;
  view.sender = hdr->sender ? hdr->sender->data() : "";
  view.sender_len = hdr->sender ? hdr->sender->size() : 0;
  view.endpoints = hdr->endpoints.empty() ? nullptr : hdr->endpoints.data();
  view.num_endpoints = hdr->endpoints.size();
  view.timestamp_ms = hdr->timestamp_ms;
  *out = view;
  return kStatusOk;
}

VREL_API void vrel_owned_header_free(OwnedHeader* hdr) {
  boundary([&] { delete hdr; });
}

}  // extern "C"
