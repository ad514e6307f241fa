// Typed logging: a host hands over an array of values of a data type and the Router builds the
// packet (its sender id, the type's schema endpoints, a timestamp, a fresh packet id, the values
// as little-endian payload bytes) and sends it at once or queues it. One body serves the seven
// element widths and four variants.
#include <bit>
#include <cstring>
#include <tuple>
#include <utility>

#include "config/registry.hpp"
#include "queue/packet_paths.hpp"
#include "queue/queue_priority.hpp"
#include "router/router.hpp"

namespace vrelmox {

namespace {

template <class T>
SharedBytes encode_erased(const void* values, std::size_t count) {
  return encode_le_payload(static_cast<const T*>(values), count);
}

}  // namespace

std::uint64_t Router::stamp_now() {
  CallClock clock(*clock_);
  return stamp_now(clock);
}

std::uint64_t Router::stamp_now(CallClock& clock) {
  if (const std::optional<std::uint64_t> network = network_stamp()) return *network;
  // Without network time a packet carries the host clock's reading the node follows (a step the
  // node followed shows in its stamps; its timers never see it).
  if (!clock.has_reading()) return clock.host_ms();
  const std::uint64_t shared = clock.host_ms();
  if (shared != 0) return shared;
  clock.read_again();
  return clock.host_ms();
}

Status Router::log_typed(std::uint32_t type, std::optional<std::uint64_t> timestamp_ms, bool queued,
                         SharedBytes (*encode)(const void*, std::size_t), std::size_t width,
                         const void* values, std::size_t count) {
  // One clock reading serves the discovery poll, the timestamp and the transmit's link probe.
  // The poll rides in the packet's first lock section; a log refused before it polls on its own.
  CallClock clock(*clock_);
  DiscoveryPoll poll{clock.now_ms()};
  auto refuse = [&](const CoreError& error) {
    settle_discovery_poll(&poll);
    return Status(fail(error));
  };
  // From inside a transmit callback of this Router the packet waits in the queue.
  queued = queued || side_tx_in_progress();
  SharedString sender = sender_id();
  // Stamping reads the clock again (host code) under the network time, or after a failed
  // reading: the poll runs before that.
  if (!timestamp_ms && (poll.now_ms == 0 || timesync_keeps_time_.load(std::memory_order_acquire))) {
    settle_discovery_poll(&poll);
  }
  const std::uint64_t timestamp = timestamp_ms ? *timestamp_ms : stamp_now(clock);
  // The type's shape, endpoint list, priority and end-to-end policy, read from its record
  // without copying the rest of it. The list's reference moves on into the packet.
  auto [shape, endpoints, priority, e2e_policy] =
      SchemaRegistry::global().with_data_type_info(type, [](const DataTypeInfo& info) {
        return std::tuple(info.shape, info.endpoints, info.priority, info.e2e_policy);
      });
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(std::uint64_t{count}, std::uint64_t{width}, &bytes)) {
    bytes = ~std::uint64_t{0};
  }
  if (shape.is_static()) {
    const std::uint64_t expected = shape.static_size();
    if (bytes != expected) return refuse(CoreError::size_mismatch(expected, bytes));
  }
  // A payload no reader takes is refused before it is built, sent or queued.
  if (bytes > kMaxWirePayloadBytes) return refuse(payload_too_large_error());
  // Short payloads are kept inside the packet (on a little-endian host the values are their own
  // payload bytes); longer ones keep the encoded buffer as the packet's own, which the queues
  // charge as any packet's own buffer whether the packet is sent at once or queued.
  auto payload = [&] {
    if (bytes > PacketPayload::kInlineCapacity) return PacketPayload::adopt(encode(values, count));
    if constexpr (std::endian::native == std::endian::little) {
      return PacketPayload::copy_of(
          std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(values), bytes));
    } else {
      return PacketPayload::copy_of(*encode(values, count));
    }
  };
  auto packet = Packet::create_shared(type, std::move(endpoints), std::move(sender), timestamp,
                                      next_packet_id(), payload(), std::nullopt, nullptr, &shape);
  if (!packet) return refuse(packet.error());
  Status result;
  if (queued) {
    // The sealing precondition is checked when the packet leaves the queue.
    result = queue_tx(TxItem{TxItem::Routed{PacketForm(std::move(*packet))}}, false,
                      schema_queue_priority(type, priority), &poll);
  } else if (Status sealable = check_seal_precondition(type, e2e_policy); !sealable) {
    result = sealable;
  } else {
    // What send_tx_item does with a routed item, without wrapping the packet in one; whatever
    // keeps the packet (a queue, a pending entry) holds its own copy.
    result = send_routed(PacketForm::viewing(*packet), std::nullopt, false, false, clock, true,
                         &poll);
  }
  settle_discovery_poll(&poll);  // a send that ended before its first lock section
  return result;
}

#define VRELMOX_LOG_FAMILY(suffix, T)                                                            \
  Status Router::log_now_##suffix(std::uint32_t type, const T* values, std::size_t count) {      \
    return log_typed(type, std::nullopt, false, &encode_erased<T>, sizeof(T), values, count);    \
  }                                                                                              \
  Status Router::log_now_at_##suffix(std::uint32_t type, std::uint64_t timestamp_ms,             \
                                     const T* values, std::size_t count) {                       \
    return log_typed(type, timestamp_ms, false, &encode_erased<T>, sizeof(T), values, count);    \
  }                                                                                              \
  Status Router::log_queued_##suffix(std::uint32_t type, const T* values, std::size_t count) {   \
    return log_typed(type, std::nullopt, true, &encode_erased<T>, sizeof(T), values, count);     \
  }                                                                                              \
  Status Router::log_queued_at_##suffix(std::uint32_t type, std::uint64_t timestamp_ms,          \
                                        const T* values, std::size_t count) {                    \
    return log_typed(type, timestamp_ms, true, &encode_erased<T>, sizeof(T), values, count);     \
  }                                                                                              \
  Status Router::log(std::uint32_t type, std::optional<std::uint64_t> timestamp_ms, bool queued, \
                     const T* values, std::size_t count) {                                       \
    return log_typed(type, timestamp_ms, queued, &encode_erased<T>, sizeof(T), values, count);   \
  }

VRELMOX_LOG_FAMILY(u8, std::uint8_t)
VRELMOX_LOG_FAMILY(u16, std::uint16_t)
VRELMOX_LOG_FAMILY(u32, std::uint32_t)
VRELMOX_LOG_FAMILY(u64, std::uint64_t)
VRELMOX_LOG_FAMILY(u128, LogU128)
VRELMOX_LOG_FAMILY(f32, float)
VRELMOX_LOG_FAMILY(f64, double)
#undef VRELMOX_LOG_FAMILY

}  // namespace vrelmox
