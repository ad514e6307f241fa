#include "packet/packet.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>

#include "config/registry.hpp"
#include "config/registry_memo.hpp"
#include "wire_format/address_book.hpp"

namespace vrelmox {

const SharedHashList& empty_hash_list() {
  // A static empty list shared without a control block: handing it out, as every packet header
  // read does, touches no reference count.
  static const std::vector<std::uint64_t> list;
  static const SharedHashList empty(std::shared_ptr<void>(), &list);
  return empty;
}

// ---- payload storage -------------------------------------------------------------------------

PacketPayload PacketPayload::copy_of(std::span<const std::uint8_t> bytes) {
  PacketPayload p;
  if (bytes.size() <= kInlineCapacity) {
    if (!bytes.empty()) std::memcpy(p.inline_.data(), bytes.data(), bytes.size());
    p.inline_len_ = static_cast<std::uint8_t>(bytes.size());
    p.storage_ = Storage::Inline;
  } else {
    std::construct_at(&p.buffer_, make_shared_bytes(bytes.data(), bytes.size()));
    p.storage_ = Storage::PacketBuffer;
  }
  return p;
}

PacketPayload PacketPayload::adopt(std::vector<std::uint8_t>&& bytes) {
  if (bytes.size() <= kInlineCapacity) return copy_of(bytes);
  PacketPayload p;
  std::construct_at(&p.buffer_, make_shared_bytes(bytes));
  p.storage_ = Storage::PacketBuffer;
  return p;
}

PacketPayload PacketPayload::adopt(SharedBytes bytes) {
  if (!bytes) return PacketPayload();
  if (bytes->size() <= kInlineCapacity) return copy_of(bytes->span());
  PacketPayload p;
  std::construct_at(&p.buffer_, std::move(bytes));
  p.storage_ = Storage::PacketBuffer;
  return p;
}

PacketPayload PacketPayload::share(SharedBytes bytes) {
  PacketPayload p;
  std::construct_at(&p.buffer_, std::move(bytes));
  p.storage_ = Storage::SharedBuffer;
  return p;
}

// ---- payload checks ----------------------------------------------------------------------------

std::span<const std::uint8_t> strip_trailing_zeros(std::span<const std::uint8_t> bytes) {
  std::size_t n = bytes.size();
  while (n > 0 && bytes[n - 1] == 0) --n;
  return bytes.first(n);
}

Status check_payload_shape(const WireShape& shape, std::span<const std::uint8_t> payload) {
  const std::uint64_t length = payload.size();
  if (shape.is_static()) {
    // Saturating: a product that does not fit 64 bits never equals a real length.
    const std::uint64_t expected = shape.static_size();
    if (length != expected) return fail(CoreError::size_mismatch(expected, length));
    return {};
  }
  switch (shape.kind) {
    case ElementKind::String:
      if (!is_valid_utf8(strip_trailing_zeros(payload))) return fail(CoreError::invalid_utf8());
      return {};
    case ElementKind::Binary:
      return {};
    case ElementKind::NoData:
      return fail(CoreError::size_mismatch(0, length));
    default: {
      // The fixed-size kinds' element sizes are powers of two (1 to 16 bytes): a mask tests the
      // multiple, without a division on every packet.
      const std::uint64_t size = ElementKind::element_size(shape.kind);
      if ((length & (size - 1)) != 0) return fail(CoreError::size_mismatch(size, length));
      return {};
    }
  }
}

// ---- packet ------------------------------------------------------------------------------------

Result<Packet> Packet::create(std::uint32_t data_type, std::span<const std::uint32_t> endpoint_ids,
                              std::string_view sender, std::uint64_t timestamp_ms,
                              std::uint32_t packet_id, std::span<const std::uint8_t> payload,
                              std::optional<WireShape> shape, SharedHashList sender_hashes) {
  if (endpoint_ids.empty()) return fail(CoreError::empty_endpoints());
  const WireShape effective =
      shape ? *shape : SchemaRegistry::global().data_type_info(data_type).shape;
  if (auto ok = check_payload_shape(effective, payload); !ok) return fail(ok.error());
  if (sender_hashes && sender_hashes->empty()) sender_hashes = nullptr;
  return Result<Packet>(
      std::in_place, Key{}, data_type, static_cast<std::uint16_t>(packet_id), timestamp_ms,
      make_shared_string(sender),
      std::make_shared<const std::vector<std::uint32_t>>(endpoint_ids.begin(), endpoint_ids.end()),
      std::move(sender_hashes), shape, PacketPayload::copy_of(payload));
}

Result<Packet> Packet::create_shared(std::uint32_t data_type, SharedIdList endpoint_ids,
                                     SharedString sender, std::uint64_t timestamp_ms,
                                     std::uint32_t packet_id, PacketPayload payload,
                                     std::optional<WireShape> shape, SharedHashList sender_hashes,
                                     const WireShape* registry_shape) {
  if (!endpoint_ids || endpoint_ids->empty()) return fail(CoreError::empty_endpoints());
  const WireShape effective = shape ? *shape
                              : registry_shape
                                  ? *registry_shape
                                  : SchemaRegistry::global().data_type_info(data_type).shape;
  if (auto ok = check_payload_shape(effective, payload.bytes()); !ok) return fail(ok.error());
  if (sender_hashes && sender_hashes->empty()) sender_hashes = nullptr;
  if (!sender) sender = make_shared_string("");
  // Built in place in the result: the payload is copied once, into the packet.
  return Result<Packet>(std::in_place, Key{}, data_type, static_cast<std::uint16_t>(packet_id),
                        timestamp_ms, std::move(sender), std::move(endpoint_ids),
                        std::move(sender_hashes), shape, std::move(payload));
}

WireShape Packet::effective_shape() const {
  if (has_shape()) return shape_;
  return SchemaRegistry::global().with_data_type_info(
      data_type_, [](const DataTypeInfo& info) { return info.shape; });
}

Status Packet::validate() const {
  if (!endpoints_ || endpoints_->empty()) return fail(CoreError::empty_endpoints());
  // The data size is the payload's length by construction, so the length check of a packet
  // that exists always holds.
  return check_payload_shape(effective_shape(), payload_.bytes());
}

bool operator==(const Packet& a, const Packet& b) {
  const auto a_payload = a.payload();
  const auto b_payload = b.payload();
  return a.data_type_ == b.data_type_ && a.packet_id_ == b.packet_id_ &&
         a.timestamp_ == b.timestamp_ && a.data_size() == b.data_size() &&
         a.sender_view() == b.sender_view() && std::ranges::equal(a.endpoints(), b.endpoints()) &&
         std::ranges::equal(a.sender_hashes(), b.sender_hashes()) &&
         a.shape_override() == b.shape_override() && std::ranges::equal(a_payload, b_payload);
}

// ---- identity ----------------------------------------------------------------------------------

namespace {

// The fold over the sender address, the type name and the endpoint names. The names come from
// the registry, so the fold is memoised per thread for the last few addresses, types and
// endpoint lists while the registry's change count stays the same: a stream of packets of a few
// kinds from a few senders looks no name up.
DedupHasher dedup_hash_prefix(std::uint32_t source_address, std::uint32_t data_type,
                              std::span<const std::uint32_t> endpoints) {
  struct Key {
    std::uint32_t source_address = 0;
    std::uint32_t data_type = 0;
    std::vector<std::uint32_t> endpoints;
  };
  thread_local RegistryMemo<Key, DedupHasher, 4> memo;
  return memo.find_or_read(
      SchemaRegistry::global().generation(),
      [&](const Key& kept) {
        if (kept.source_address != source_address || kept.data_type != data_type ||
            kept.endpoints.size() != endpoints.size()) {
          return false;
        }
        // Id by id: a packet names a few endpoints, fewer than a library compare call costs.
        for (std::size_t i = 0; i < endpoints.size(); ++i) {
          if (kept.endpoints[i] != endpoints[i]) return false;
        }
        return true;
      },
      [&](Key& kept) {
        kept.source_address = source_address;
        kept.data_type = data_type;
        kept.endpoints.assign(endpoints.begin(), endpoints.end());
      },
      [&] {
        DedupHasher h;
        h.add_le(source_address, 4);
        h.add(*data_type_name(data_type));
        for (std::uint32_t id : endpoints) h.add(*endpoint_name(id));
        return h;
      });
}

}  // namespace

DedupHasher dedup_hash_prefix_of(std::uint32_t source_address, std::uint32_t data_type,
                                 std::span<const std::uint32_t> endpoints) {
  // Asked once per sender and kind by the callers that keep it: the names are looked up.
  DedupHasher h;
  h.add_le(source_address, 4);
  h.add(*data_type_name(data_type));
  for (std::uint32_t id : endpoints) h.add(*endpoint_name(id));
  return h;
}

std::uint64_t dedup_hash_fields(std::uint32_t source_address, std::uint32_t data_type,
                                std::span<const std::uint32_t> endpoints, std::uint64_t timestamp,
                                std::uint16_t packet_id, std::uint64_t data_size,
                                std::span<const std::uint8_t> payload) {
  DedupHasher h = dedup_hash_prefix(source_address, data_type, endpoints);
  h.add_le(timestamp, 8);
  h.add_le(packet_id, 2);
  h.add_le(data_size, 8);
  h.add(payload);
  return h.value();
}

std::uint64_t packet_dedup_hash(const Packet& packet) {
  return dedup_hash_fields(wire_source_address_of(packet.sender()), packet.data_type(),
                           packet.endpoints(), packet.timestamp(), packet.packet_id(),
                           packet.data_size(), packet.payload());
}

// ---- packet ids --------------------------------------------------------------------------------

namespace {

// Multiplies the counter before its high half is mixed: odd, so every counter value differs.
constexpr std::uint32_t kPacketIdStep = 0x9E3779B9u;

std::atomic<std::uint32_t>& packet_id_counter() {
  static std::atomic<std::uint32_t> counter{[] {
    try {
      std::random_device rd;
      return static_cast<std::uint32_t>(rd());
    } catch (const std::exception&) {
      // No entropy source: the clock still differs from one start to the next.
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count() ^
                       std::chrono::system_clock::now().time_since_epoch().count();
      return static_cast<std::uint32_t>(now ^ (now >> 32));
    }
  }()};
  return counter;
}

}  // namespace

// The counter advances by one per id. Packets keep the low 16 bits, odd, so 32768 values: they
// are a bijective mix of the counter's low 15 bits, so no two of 32768 consecutive ids in the
// process share them (two packets of one sender, type and millisecond then differ in identity
// and in their sealing nonce). The high 16 bits mix the whole counter.
std::uint32_t next_packet_id() {
  const std::uint32_t count = packet_id_counter().fetch_add(1, std::memory_order_relaxed);
  std::uint32_t low = count & 0x7FFFu;
  low = (low * 0x5BD1u) & 0x7FFFu;  // odd multipliers and xor-shifts permute 15-bit values
  low ^= low >> 7;
  low = (low * 0x4CF5u) & 0x7FFFu;
  low ^= low >> 8;
  std::uint32_t high = count * kPacketIdStep;
  high ^= high << 13;
  high ^= high >> 17;
  high ^= high << 5;
  return (high & 0xFFFF0000u) | (low << 1) | 1u;
}

void restart_packet_ids(std::uint32_t start) {
  packet_id_counter().store(start, std::memory_order_relaxed);
}

}  // namespace vrelmox
