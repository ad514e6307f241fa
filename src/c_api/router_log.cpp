// Typed logging through a C Router: the caller's array is fitted to the data type's schema entry
// (zero-filled or cut for a Static type) and handed to the member of the core's log family that
// the element width, the timestamp pointer and the queue flag pick.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "c_api/router_handle.hpp"
#include "config/registry.hpp"
#include "config/saturating.hpp"
#include "packet/payload_fit.hpp"
#include "router/log_width.hpp"

namespace vrelmox::capi {
namespace {

// Carries a logging call from C to the Router's log: each exported function picks a timestamp and
// queue flag and, apart from the f32 pair, forwards to log_bytes_ex or log_typed_ex. Those two
// check the arguments inside with_router, read the type's shape from the registry, and build a
// resized copy of the data when the type's fixed size calls for one. The result goes through
// log_elements, which selects the element type, and mostly through log_as, which copies into
// aligned storage. Size 0 is accepted here so that log_typed_ex can look up the type before
// refusing it.
bool accepted_elem_size(std::size_t size) {
  return size == 0 || size == 1 || size == 2 || size == 4 || size == 8 || size == 16;
}

// The schema shape of a registered type, in one registry lookup; none when it is not registered.
std::optional<WireShape> registered_shape(std::uint32_t ty) {
  // The shape is returned by value, so callers can keep using it after with_tables has returned,
  // while the table pointer stays inside the lambda.
  return SchemaRegistry::global().with_tables(
      [&](const SchemaTables& tables) -> std::optional<WireShape> {
        const DataTypeInfo* info = tables.data_type(ty);
        if (info == nullptr) return std::nullopt;
        return info->shape;
      });
}

// No value means the type has no fixed length, which is the form payload_fit_size_for takes for
// data that is not resized.
std::optional<std::uint64_t> fixed_size_of(const WireShape& shape) {
  if (!shape.is_static()) return std::nullopt;
  return shape.static_size();
}

// Where and when the packet goes: the caller's timestamp (none: the Router's time) and queued or
// sent at once.
struct LogTarget {
  std::uint32_t ty = 0;
  std::optional<std::uint64_t> timestamp_ms;
  bool queue = false;
};

LogTarget target_of(std::uint32_t ty, const std::uint64_t* timestamp_ms, bool queue) {
  LogTarget target{ty, std::nullopt, queue};
  // Null and a pointer to 0 differ: null leaves the timestamp empty, while a pointed-to 0 is
  // passed on as time 0.
  if (timestamp_ms != nullptr) target.timestamp_ms = *timestamp_ms;
  return target;
}

// `count` elements of T read from `data` in the host's byte order, without alignment needs.
template <class T>
std::int32_t log_as(Router& router, const LogTarget& target, const void* data, std::size_t count) {
  // Keeps count * sizeof(T) from wrapping. With a 64-bit size_t and 4-byte elements, a count of
  // 2^62 would wrap to 0 bytes, so it is refused before anything is allocated.
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) return kStatusBadArg;
  std::vector<T> values(count);
  // The copy lets data sit at any address, as reading it through a T pointer would need T's
  // alignment. With count 0 data may be null, which memcpy must not be given.
  if (count != 0) std::memcpy(values.data(), data, count * sizeof(T));
  return status_of(router.log(target.ty, target.timestamp_ms, target.queue, values.data(), count));
}

std::int32_t log_elements(Router& router, const LogTarget& target, LogWidth width, const void* data,
                          std::size_t count) {
  switch (width) {
    case LogWidth::U8:
      // Bytes have neither alignment nor byte order, so the caller's pointer is passed on without
      // the copy log_as makes.
      return status_of(router.log(target.ty, target.timestamp_ms, target.queue,
                                  static_cast<const std::uint8_t*>(data), count));
    case LogWidth::U16:
      return log_as<std::uint16_t>(router, target, data, count);
    case LogWidth::U32:
      return log_as<std::uint32_t>(router, target, data, count);
    case LogWidth::U64:
      return log_as<std::uint64_t>(router, target, data, count);
    case LogWidth::U128:
      return log_as<LogU128>(router, target, data, count);
    case LogWidth::F32:
      return log_as<float>(router, target, data, count);
    case LogWidth::F64:
      return log_as<double>(router, target, data, count);
  }
  // Reached only when width holds none of the listed values, since each case returns.
  return kStatusBadArg;
}

// Nothing to log: reported as the core reports a failed element copy.
std::int32_t nothing_to_log() {
  return status_of(CoreError::io("vectorize_data failed"));
}

std::int32_t log_bytes_ex(RouterHandle h, std::uint32_t ty, const std::uint8_t* data,
                          std::size_t len, const std::uint64_t* timestamp_ms, bool queue) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    if (data == nullptr && len != 0) return kStatusBadArg;
    auto shape = registered_shape(ty);
    if (!shape) return kStatusInvalidType;
    const LogTarget target = target_of(ty, timestamp_ms, queue);
    // With a fitted size of 8, 3 given bytes are followed by 5 zeros, and of 10 given bytes the
    // first 8 are kept. Without a fitted size the caller's bytes go on unchanged, even when len is
    // 0.
    if (auto fitted = payload_fit_size_for(fixed_size_of(*shape), len)) {
      std::vector<std::uint8_t> buffer(static_cast<std::size_t>(*fitted), 0);
      if (len != 0) std::memcpy(buffer.data(), data, std::min<std::size_t>(len, buffer.size()));
      return log_elements(router, target, LogWidth::U8, buffer.data(), buffer.size());
    }
    return log_elements(router, target, LogWidth::U8, data, len);
  });
}

std::int32_t log_typed_ex(RouterHandle h, std::uint32_t ty, const void* data, std::size_t count,
                          std::size_t elem_size, std::int32_t elem_kind,
                          const std::uint64_t* timestamp_ms, bool queue) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    if (data == nullptr && count != 0) return kStatusBadArg;
    // The order of these checks decides the status: size 3 gives kStatusBadArg even for an
    // unregistered type, while size 0 gives kStatusInvalidType for an unregistered type and
    // kStatusBadArg for a registered one.
    if (!accepted_elem_size(elem_size)) return kStatusBadArg;
    auto shape = registered_shape(ty);
    if (!shape) return kStatusInvalidType;
    if (elem_size == 0) return kStatusBadArg;
    const LogTarget target = target_of(ty, timestamp_ms, queue);
    if (!shape->is_static()) {
      // The width is checked before the count, so a kind and size that do not pair up are reported
      // as a bad argument even for an empty array.
      auto width = log_width(elem_kind, elem_size);
      if (!width) return kStatusBadArg;
      if (count == 0) return nothing_to_log();
      return log_elements(router, target, *width, data, count);
    }
    const std::uint64_t fixed = shape->static_size();
    // The fixed size must hold whole elements: 12 bytes take three 4-byte elements, but 8-byte
    // elements leave 4 over and are refused.
    if (fixed % elem_size != 0) return kStatusBadArg;
    auto width = log_width(elem_kind, elem_size);
    if (!width) return kStatusBadArg;
    // A NoData type is logged with zero elements whatever count the caller gave. This has to come
    // before the elements test, which would turn a fixed size of 0 into an error.
    if (shape->kind == ElementKind::NoData) return log_elements(router, target, *width, data, 0);
    const std::uint64_t elements = fixed / elem_size;
    if (elements == 0) return nothing_to_log();
    // Saturates because a wrapped product could pass for a small size, or for exactly the fixed
    // one.
    const std::uint64_t given = saturating_mul<std::uint64_t>(count, elem_size);
    auto fitted = payload_fit_size_for(fixed, given);
    // Already the type's size, or a size no packet can carry (the core's size check reports it).
    if (!fitted) return log_elements(router, target, *width, data, count);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(fixed), 0);
    if (given != 0) {
      // For a fixed size of 12 and 4-byte elements, two given elements fill 8 bytes and the third
      // stays zero; of five given elements (20 bytes) only the first 12 bytes are copied.
      std::memcpy(buffer.data(), data, static_cast<std::size_t>(std::min(given, fixed)));
    }
    // The count passed on is the type's own, not the caller's, because the buffer now holds
    // exactly that many elements.
    return log_elements(router, target, *width, buffer.data(), static_cast<std::size_t>(elements));
  });
}

}  // namespace
}  // namespace vrelmox::capi

using namespace vrelmox::capi;

extern "C" {

VREL_API int32_t vrel_router_log_bytes(RouterHandle h, uint32_t ty, const uint8_t* data,
                                       size_t len) {
  return log_bytes_ex(h, ty, data, len, nullptr, false);
}

VREL_API int32_t vrel_router_log_bytes_ex(RouterHandle h, uint32_t ty, const uint8_t* data,
                                          size_t len, const uint64_t* timestamp_ms, bool queue) {
  return log_bytes_ex(h, ty, data, len, timestamp_ms, queue);
}

// Takes the same path as raw bytes: the length comes from len, not from a terminator, and the
// text's encoding is not checked here.
VREL_API int32_t vrel_router_log_string_ex(RouterHandle h, uint32_t ty, const uint8_t* data,
                                           size_t len, const uint64_t* timestamp_ms, bool queue) {
  return log_bytes_ex(h, ty, data, len, timestamp_ms, queue);
}

VREL_API int32_t vrel_router_log_f32(RouterHandle h, uint32_t ty, const float* values,
                                     size_t count) {
  return vrel_router_log_f32_ex(h, ty, values, count, nullptr, false);
}

// Unlike the typed calls, this one does no zero-filling or cutting: the values reach the core with
// the caller's count, and only the null and registration checks come first.
VREL_API int32_t vrel_router_log_f32_ex(RouterHandle h, uint32_t ty, const float* values,
                                        size_t count, const uint64_t* timestamp_ms, bool queue) {
  return with_router(h, [&](vrelmox::Router& router) -> std::int32_t {
    if (values == nullptr && count != 0) return kStatusBadArg;
    if (!registered_shape(ty)) return kStatusInvalidType;
    const LogTarget target = target_of(ty, timestamp_ms, queue);
    return vrelmox::capi::status_of(
        router.log(target.ty, target.timestamp_ms, target.queue, values, count));
  });
}

VREL_API int32_t vrel_router_log_typed(RouterHandle h, uint32_t ty, const void* data, size_t count,
                                       size_t elem_size, int32_t elem_kind) {
  return log_typed_ex(h, ty, data, count, elem_size, elem_kind, nullptr, false);
}

// Differs from vrel_router_log_typed only in the queue flag; both leave the timestamp to the
// Router.
VREL_API int32_t vrel_router_log_queue_typed(RouterHandle h, uint32_t ty, const void* data,
                                             size_t count, size_t elem_size, int32_t elem_kind) {
  return log_typed_ex(h, ty, data, count, elem_size, elem_kind, nullptr, true);
}

VREL_API int32_t vrel_router_log_typed_ex(RouterHandle h, uint32_t ty, const void* data,
                                          size_t count, size_t elem_size, int32_t elem_kind,
                                          const uint64_t* timestamp_ms, bool queue) {
  return log_typed_ex(h, ty, data, count, elem_size, elem_kind, timestamp_ms, queue);
}

}  // extern "C"
