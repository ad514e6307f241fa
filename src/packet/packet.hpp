// The packet value: one telemetry message as the library holds it in memory. Built only by
// Packet::create, which checks the payload against the effective shape; immutable afterwards,
// and cheap to copy (the sender, endpoint list, hash list and long payloads are shared).
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "config/schema.hpp"
#include "config/shared.hpp"
#include "config/utf8.hpp"

namespace vrelmox {

// Node keys of the nodes a packet is addressed to; null or empty addresses every node.
using SharedHashList = std::shared_ptr<const std::vector<std::uint64_t>>;

// The shared empty hash list (no allocation); packets hold it when they address every node.
const SharedHashList& empty_hash_list();

// The payload bytes: up to 64 bytes inside the record, longer ones in a shared immutable buffer.
class PacketPayload {
 public:
  static constexpr std::size_t kInlineCapacity = 64;

  // Where the bytes live; only the queue byte cost tells these apart.
  enum class Storage : std::uint8_t {
    Inline,        // inside the record (at most 64 bytes)
    PacketBuffer,  // a shared buffer made for this payload when the packet was built
    SharedBuffer,  // a shared buffer handed in by someone else, any length
  };

  PacketPayload() : inline_{} {}
  // Inline bytes are copied whole (a fixed-size copy is a few register moves).
  PacketPayload(const PacketPayload& other)
      : inline_len_(other.inline_len_), storage_(other.storage_) {
    if (storage_ == Storage::Inline) {
      std::construct_at(&inline_, other.inline_);
    } else {
      std::construct_at(&buffer_, other.buffer_);
    }
  }
  PacketPayload(PacketPayload&& other) noexcept
      : inline_len_(other.inline_len_), storage_(other.storage_) {
    if (storage_ == Storage::Inline) {
      std::construct_at(&inline_, other.inline_);
    } else {
      std::construct_at(&buffer_, std::move(other.buffer_));
    }
  }
  PacketPayload& operator=(const PacketPayload& other) {
    if (this != &other) {
      this->~PacketPayload();
      std::construct_at(this, other);
    }
    return *this;
  }
  PacketPayload& operator=(PacketPayload&& other) noexcept {
    if (this != &other) {
      this->~PacketPayload();
      std::construct_at(this, std::move(other));
    }
    return *this;
  }
  ~PacketPayload() {
    if (storage_ != Storage::Inline) std::destroy_at(&buffer_);
  }

  // Copies: inline up to 64 bytes, else into a new buffer of its own.
  static PacketPayload copy_of(std::span<const std::uint8_t> bytes);
  // Takes over a buffer: inline (copied) up to 64 bytes, else it becomes the packet's buffer.
  static PacketPayload adopt(std::vector<std::uint8_t>&& bytes);
  // Takes over a shared buffer made for this payload alone (an encoder's output): inline
  // (copied) up to 64 bytes, else it becomes the packet's buffer.
  static PacketPayload adopt(SharedBytes bytes);
  // Shares a caller's buffer as it is, whatever its length.
  static PacketPayload share(SharedBytes bytes);

  std::span<const std::uint8_t> bytes() const {
    if (storage_ == Storage::Inline) return {inline_.data(), inline_len_};
    return buffer_ ? std::span<const std::uint8_t>(*buffer_) : std::span<const std::uint8_t>();
  }
  std::size_t size() const { return storage_ == Storage::Inline ? inline_len_ : bytes().size(); }
  Storage storage() const { return storage_; }

 private:
  // The bytes inside the record, or the buffer that holds them (as storage_ says).
  union {
    std::array<std::uint8_t, kInlineCapacity> inline_;
    SharedBytes buffer_;
  };
  std::uint8_t inline_len_ = 0;
  Storage storage_ = Storage::Inline;
};

class Packet {
 public:
  // Builds a packet. Order of checks: an empty endpoint list is EmptyEndpoints; then the payload
  // against the effective shape (the override when given, else the registry's shape for the
  // type; an unregistered type reads as Dynamic Binary): SizeMismatch or InvalidUtf8. The packet
  // keeps the low 16 bits of packet_id. Endpoint ids and sender are copied.
  static Result<Packet> create(std::uint32_t data_type, std::span<const std::uint32_t> endpoint_ids,
                               std::string_view sender, std::uint64_t timestamp_ms,
                               std::uint32_t packet_id, std::span<const std::uint8_t> payload,
                               std::optional<WireShape> shape = std::nullopt,
                               SharedHashList sender_hashes = nullptr);
  // The same with parts that are already shared (nothing is copied). Used by the wire reader,
  // which passes the registry's shape for the type (`registry_shape`) when it has just looked it
  // up; otherwise it is looked up here.
  static Result<Packet> create_shared(std::uint32_t data_type, SharedIdList endpoint_ids,
                                      SharedString sender, std::uint64_t timestamp_ms,
                                      std::uint32_t packet_id, PacketPayload payload,
                                      std::optional<WireShape> shape, SharedHashList sender_hashes,
                                      const WireShape* registry_shape = nullptr);

  // Re-checks an existing packet against the registry and settings as they are now:
  // EmptyEndpoints, SizeMismatch {data size, payload length}, then the checks of create().
  Status validate() const;

  std::uint32_t data_type() const { return data_type_; }
  const SharedString& sender() const { return sender_; }
  std::string_view sender_view() const { return *sender_; }
  std::span<const std::uint32_t> endpoints() const { return *endpoints_; }
  const SharedIdList& shared_endpoints() const { return endpoints_; }
  std::uint64_t timestamp() const { return timestamp_; }
  std::uint16_t packet_id() const { return packet_id_; }
  std::span<const std::uint8_t> payload() const { return payload_.bytes(); }
  const PacketPayload& payload_storage() const { return payload_; }
  std::uint64_t data_size() const { return payload_.size(); }
  // The shape the packet carries itself; absent means the registry's shape applies.
  std::optional<WireShape> shape_override() const {
    return has_shape() ? std::optional(shape_) : std::nullopt;
  }
  std::span<const std::uint64_t> sender_hashes() const {
    return sender_hashes_ ? std::span<const std::uint64_t>(*sender_hashes_)
                          : std::span<const std::uint64_t>();
  }
  // Never null: the empty list when the packet addresses every node.
  const SharedHashList& shared_sender_hashes() const {
    return sender_hashes_ ? sender_hashes_ : empty_hash_list();
  }

  // The override when present, else the registry's shape for the data type.
  WireShape effective_shape() const;

  // Typed payload access (typed_access.cpp). Each checks the effective element kind first
  // (TypeMismatch with element sizes), then that the payload is whole elements (SizeMismatch).
  Result<std::vector<std::int8_t>> data_as_i8() const;
  Result<std::vector<std::uint8_t>> data_as_u8() const;
  Result<std::vector<std::int16_t>> data_as_i16() const;
  Result<std::vector<std::uint16_t>> data_as_u16() const;
  Result<std::vector<std::int32_t>> data_as_i32() const;
  Result<std::vector<std::uint32_t>> data_as_u32() const;
  Result<std::vector<std::int64_t>> data_as_i64() const;
  Result<std::vector<std::uint64_t>> data_as_u64() const;
  Result<std::vector<float>> data_as_f32() const;
  Result<std::vector<double>> data_as_f64() const;
  Result<std::vector<bool>> data_as_bool() const;
  // Trailing zero bytes dropped; the rest must be UTF-8 (InvalidUtf8).
  Result<std::string> data_as_string() const;

  // Text forms (text_forms.cpp): "Type: ..., Data Size: ..., Sender: ..., Endpoints: [...],
  // Timestamp: t (...)" and the full text with the payload rendered by element kind.
  std::string header_string() const;
  std::string to_string() const;

  // Length of pack_packet's output for this packet, counting no wire contract (defined with the
  // wire format).
  std::uint64_t wire_size() const;

  // Every field equal (shared members compared by content).
  friend bool operator==(const Packet& a, const Packet& b);

 private:
  // Only Packet's builders make one; the key lets them build it in place in their result.
  class Key {
    friend class Packet;
    Key() = default;
  };

 public:
  // Every member from its argument: building a packet clears nothing it then overwrites. Used
  // by the builders only (Key).
  Packet(Key, std::uint32_t data_type, std::uint16_t packet_id, std::uint64_t timestamp,
         SharedString sender, SharedIdList endpoints, SharedHashList sender_hashes,
         std::optional<WireShape> shape, PacketPayload&& payload)
      : payload_(std::move(payload)),
        packet_id_(packet_id),
        data_type_(data_type),
        timestamp_(timestamp),
        sender_(std::move(sender)),
        endpoints_(std::move(endpoints)),
        sender_hashes_(std::move(sender_hashes)),
        shape_(shape.value_or(kNoShape)) {}

 private:
  // The stored shape when there is no override: form 2, which no shape has.
  static constexpr WireShape kNoShape{static_cast<ElementForm>(2), ElementKind::Binary,
                                      MessageClass::Data, 0};
  bool has_shape() const { return shape_.form != kNoShape.form; }

  // Laid out small: a packet is what decoded queue records hold, and queues are charged a fixed
  // figure for it. The payload's spare tail bytes hold the fields after it; the data size is
  // the payload's length.
  [[no_unique_address]] PacketPayload payload_;
  std::uint16_t packet_id_ = 0;
  std::uint32_t data_type_ = 0;
  std::uint64_t timestamp_ = 0;
  SharedString sender_;
  SharedIdList endpoints_;
  SharedHashList sender_hashes_;  // null when empty (spares a reference count per packet)
  WireShape shape_ = kNoShape;    // the override, or kNoShape
};

// A decoded packet held for sharing: queue records, pending entries and the copies made for
// several sides share one copy of it (one allocation: a count and the Packet). A view of a
// packet its caller keeps alive for one call (the send path's own packet, a packet handed in to
// a receive call) copies nothing; any copy or move of a view is an owned copy, so no holder can
// keep a view past that call.
class SharedPacket {
 public:
  // Takes the packet over into a new shared copy.
  explicit SharedPacket(Packet packet)
      : bits_(reinterpret_cast<std::uintptr_t>(new Box(std::move(packet)))) {}
  // A view of `packet`, which outlives it: SharedPacket(SharedPacket::View{}, packet), made
  // where it is kept (moving it elsewhere copies the packet).
  struct View {};
  SharedPacket(View, const Packet& packet)
      : bits_(reinterpret_cast<std::uintptr_t>(&packet) | kViewBit) {}

  SharedPacket(const SharedPacket& other) : bits_(share(other.bits_)) {}
  SharedPacket(SharedPacket&& other) noexcept : bits_(take(other.bits_)) {}
  SharedPacket& operator=(const SharedPacket& other) {
    if (this != &other) reset(share(other.bits_));
    return *this;
  }
  SharedPacket& operator=(SharedPacket&& other) noexcept {
    if (this != &other) reset(take(other.bits_));
    return *this;
  }
  ~SharedPacket() { reset(0); }

  const Packet& operator*() const { return *get(); }
  const Packet* operator->() const { return get(); }
  const Packet* get() const {
    if (bits_ & kViewBit) return reinterpret_cast<const Packet*>(bits_ & ~kViewBit);
    return &reinterpret_cast<const Box*>(bits_)->packet;
  }
  // True for a view of a packet someone else keeps.
  bool viewing() const { return (bits_ & kViewBit) != 0; }
  // Holds a copy of `packet`: copied into the packet this holder keeps when no other holder
  // shares it (no allocation), else into a new shared copy.
  void assign_copy(const Packet& packet) {
    if (bits_ != 0 && !(bits_ & kViewBit)) {
      Box* box = reinterpret_cast<Box*>(bits_);
      if (box->refs.load(std::memory_order_acquire) == 1) {
        if (&box->packet != &packet) box->packet = packet;
        return;
      }
    }
    reset(reinterpret_cast<std::uintptr_t>(new Box(packet)));
  }

 private:
  static constexpr std::uintptr_t kViewBit = 1;  // Packets are aligned: the low bit is free
  struct Box {
    explicit Box(Packet p) : packet(std::move(p)) {}
    std::atomic<std::uint32_t> refs{1};
    Packet packet;
  };

  // A new holder: a view becomes an owned copy, a shared copy gains a count.
  static std::uintptr_t share(std::uintptr_t bits) {
    if (bits & kViewBit) {
      return reinterpret_cast<std::uintptr_t>(
          new Box(*reinterpret_cast<const Packet*>(bits & ~kViewBit)));
    }
    reinterpret_cast<Box*>(bits)->refs.fetch_add(1, std::memory_order_relaxed);
    return bits;
  }
  // Moves the holding; a view stays where it is and the new holder gets a copy.
  static std::uintptr_t take(std::uintptr_t& bits) {
    if (bits & kViewBit) return share(bits);
    return std::exchange(bits, 0);
  }
  void reset(std::uintptr_t next) {
    const std::uintptr_t old = std::exchange(bits_, next);
    if (old == 0 || (old & kViewBit)) return;
    Box* box = reinterpret_cast<Box*>(old);
    if (box->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box;
  }

  std::uintptr_t bits_ = 0;  // a Box, or a viewed Packet with kViewBit set; 0 once moved from
};

// Checks a payload against a shape: Static needs exactly element size times count bytes;
// Dynamic fixed-size kinds a multiple of the element size; Dynamic String valid UTF-8 before its
// trailing zero bytes; Dynamic Binary anything; Dynamic NoData nothing at all.
Status check_payload_shape(const WireShape& shape, std::span<const std::uint8_t> payload);

// The bytes before the trailing zero bytes.
std::span<const std::uint8_t> strip_trailing_zeros(std::span<const std::uint8_t> bytes);

// The packet's identity for the duplicate filter, return routes and end-to-end
// acknowledgements: a fold over the sender's wire source address, the type and endpoint names,
// the timestamp, the packet id, the data size and the payload.
std::uint64_t packet_dedup_hash(const Packet& packet);

// The identity fold, shared with the wire reader's packed_dedup_hash: h starts at
// 0x9e3779b97f4a7c15 and each byte b makes x = (h ^ b) * 0x9e3779b1, h = x ^ (x >> 27).
//
// The fold is a chain of dependent steps, so its speed is the chain's length per byte. The hasher
// keeps x instead of h (h = x ^ (x >> 27) is a bijection, so the start has an x too) and computes
// the next x as ((x ^ b) ^ (x >> 27)) * m: the byte is folded in beside the shift instead of
// after it, one step shorter per byte, with the same values.
//
// A run of bytes is read eight at a time while eight are left: one load, then eight steps with no
// loop test between them (about seven instructions a byte instead of ten), with the same values.
class DedupHasher {
 public:
  void add(std::span<const std::uint8_t> bytes) {
    std::uint64_t x = x_;
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* const end = p + bytes.size();
    for (; end - p >= 8; p += 8) x = steps_le(x, load_le64(p), 8);
    for (; p != end; ++p) x = step(x, *p);
    x_ = x;
  }
  void add(std::string_view text) {
    add(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size()));
  }
  // The low `width` bytes of `value`, least significant first.
  void add_le(std::uint64_t value, std::size_t width) { x_ = steps_le(x_, value, width); }
  std::uint64_t value() const { return x_ ^ (x_ >> 27); }

 private:
  static constexpr std::uint64_t kMul = 0x9e3779b1ull;
  static constexpr std::uint64_t kStart = 0x9e3779b97f4a7c15ull;
  // The x whose h is `h`: the inverse of h = x ^ (x >> 27) on 64 bits.
  static constexpr std::uint64_t x_of(std::uint64_t h) { return h ^ (h >> 27) ^ (h >> 54); }
  static std::uint64_t step(std::uint64_t x, std::uint8_t b) {
    // The xor with b has no dependency on the shift: both run in the same cycle.
    const std::uint64_t folded = x ^ b;
    const std::uint64_t shifted = x >> 27;
    return (folded ^ shifted) * kMul;
  }
  // The steps of the low `width` bytes of `value`, least significant first.
  static std::uint64_t steps_le(std::uint64_t x, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i, value >>= 8) {
      x = step(x, static_cast<std::uint8_t>(value));
    }
    return x;
  }
  // The eight bytes at `p` as a little-endian value, whatever the host's byte order.
  static std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t value;
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
    return value;
  }

  std::uint64_t x_ = x_of(kStart);
};

// The fold over the sender address, the type name and the endpoint names that every identity
// starts with (the names as the registry gives them now).
DedupHasher dedup_hash_prefix_of(std::uint32_t source_address, std::uint32_t data_type,
                                 std::span<const std::uint32_t> endpoints);
// The identity of a packet whose fold starts with `h` (dedup_hash_prefix_of its sender address,
// type and endpoints): its timestamp, packet id, data size and payload folded in after it.
inline std::uint64_t dedup_hash_rest(DedupHasher h, std::uint64_t timestamp,
                                     std::uint16_t packet_id, std::uint64_t data_size,
                                     std::span<const std::uint8_t> payload) {
  h.add_le(timestamp, 8);
  h.add_le(packet_id, 2);
  h.add_le(data_size, 8);
  h.add(payload);
  return h.value();
}

// Hashes everything after the sender address: type name, endpoint names, timestamp, packet id,
// data size, payload.
std::uint64_t dedup_hash_fields(std::uint32_t source_address, std::uint32_t data_type,
                                std::span<const std::uint32_t> endpoints, std::uint64_t timestamp,
                                std::uint16_t packet_id, std::uint64_t data_size,
                                std::span<const std::uint8_t> payload);

// A fresh packet id from the process-wide generator: odd, never repeating a counter value. The
// counter starts from a random value per process, so ids (and the end-to-end nonces built from
// them) do not repeat across restarts.
std::uint32_t next_packet_id();

// Sets the generator's counter to `start`: the ids that follow are those of a process whose
// counter started there. For runs that must repeat exactly (tests on a seeded network).
void restart_packet_ids(std::uint32_t start);

}  // namespace vrelmox
