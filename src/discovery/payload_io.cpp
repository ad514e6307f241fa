/*
 * Reads and writes the basic fields of discovery payloads and wraps finished payloads in packets.
 * A reader moves one cursor, position_, through a borrowed span, and the list readers are loops
 * over its field reads. Endpoint ids go through an EndpointIdCheck that gathers them while
 * reading; the caller must finish with registered(), or with before() when the read failed,
 * because the registry is not consulted earlier. The writer appends to a vector that take() hands
 * over as the packet's payload.
 */
#include "discovery/payload_io.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "config/registry.hpp"
#include "config/utf8.hpp"

namespace vrelmox {

namespace {

// The caller must have checked that sizeof(T) bytes are present. Each byte is widened to T before
// the shift, so the upper bytes of a u64 are not lost. The bytes 01 02 00 00 give 1 + 2 * 256 =
// 513.
template <class T>
T read_le(const std::uint8_t* at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(at[i]) << (8 * i);
  return value;
}

template <class T>
void write_le(std::vector<std::uint8_t>& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

}  // namespace

Result<std::uint8_t> PayloadReader::u8(const char* message) {
  if (remaining() < 1) return fail(CoreError::unpack(message));
  return bytes_[position_++];
}

// The cursor moves after the size test has passed, so a failed read leaves it where it was.
Result<std::uint32_t> PayloadReader::u32(const char* message) {
  if (remaining() < 4) return fail(CoreError::unpack(message));
  const auto value = read_le<std::uint32_t>(bytes_.data() + position_);
  position_ += 4;
  return value;
}

Result<std::uint64_t> PayloadReader::u64(const char* message) {
  if (remaining() < 8) return fail(CoreError::unpack(message));
  const auto value = read_le<std::uint64_t>(bytes_.data() + position_);
  position_ += 8;
  return value;
}

Result<std::string> PayloadReader::string(const char* length_message, const char* bytes_message,
                                          const char* utf8_message) {
  auto length = u32(length_message);
  if (!length) return fail(length.error());
  // Comparing with remaining() rather than adding the length to position_ avoids overflow, and it
  // must precede subspan, which requires the range to fit.
  if (*length > remaining()) return fail(CoreError::unpack(bytes_message));
  const auto text = bytes_.subspan(position_, *length);
  if (!is_valid_utf8(text)) return fail(CoreError::unpack(utf8_message));
  // A failure above leaves the cursor just past the length field, so the reader cannot retry the
  // string from there.
  position_ += *length;
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

void PayloadWriter::u32(std::uint32_t value) {
  write_le(bytes_, value);
}

void PayloadWriter::u64(std::uint64_t value) {
  write_le(bytes_, value);
}

// The test runs before the cast, which would otherwise turn 4294967296 into 0. Nothing is written
// on failure.
Status PayloadWriter::count(std::size_t count, const char* too_long) {
  if (count > kMaxU32) return fail(CoreError::pack(too_long));
  u32(static_cast<std::uint32_t>(count));
  return {};
}

Status PayloadWriter::string(std::string_view text, const char* too_long) {
  if (auto counted = count(text.size(), too_long); !counted) return counted;
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  return {};
}

namespace {

CoreError bad_endpoint() {
  return CoreError::unpack("bad discovery endpoint");
}

}  // namespace

Result<bool> EndpointIdCheck::read(std::uint32_t id) {
  if (id > kMaxWireEndpointId) return fail(bad_endpoint());
  // The id is recorded before the discovery endpoint is dropped, so that id has to be registered
  // too. An id above the limit fails at once and is not recorded.
  ids_.push_back(id);
  return id != kEndpointDiscovery;
}

Status EndpointIdCheck::registered() const {
  // With no ids there is nothing to look up, so the registry is left alone.
  if (ids_.empty()) return {};
  const bool known = SchemaRegistry::global().with_tables([&](const SchemaTables& tables) {
    return std::all_of(ids_.begin(), ids_.end(),
                       [&](std::uint32_t id) { return tables.endpoint(id) != nullptr; });
  });
  if (!known) return fail(bad_endpoint());
  return {};
}

// An unregistered id read earlier wins over `error`. If id 77 is unknown and the string after it
// is cut short, the caller reports the bad endpoint and not the string.
CoreError EndpointIdCheck::before(CoreError error) const {
  if (auto known = registered(); !known) return known.error();
  return error;
}

Result<std::vector<std::string>> read_names(PayloadReader& in, const char* count_message,
                                            const char* length_message, const char* bytes_message,
                                            const char* utf8_message) {
  std::uint32_t count = 0;
  VRELMOX_READ_INTO(count, in.u32(count_message));
  std::vector<std::string> names;
  // The count comes from the payload, so the reservation is capped by the bytes left: a count of
  // 4000000000 with 40 bytes remaining reserves 10 names. The loop then fails at the first name
  // that is missing.
  names.reserve(in.reservable(count));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string name;
    VRELMOX_READ_INTO(name, in.string(length_message, bytes_message, utf8_message));
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// Success here means the ids are in range, not that they are registered; the caller still has to
// ask `check`.
Result<std::vector<std::uint32_t>> read_endpoint_ids(PayloadReader& in, EndpointIdCheck& check,
                                                     const char* count_message,
                                                     const char* id_message) {
  std::uint32_t count = 0;
  VRELMOX_READ_INTO(count, in.u32(count_message));
  std::vector<std::uint32_t> ids;
  ids.reserve(in.reservable(count));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t id = 0;
    VRELMOX_READ_INTO(id, in.u32(id_message));
    bool keep = false;
    VRELMOX_READ_INTO(keep, check.read(id));
    if (keep) ids.push_back(id);
  }
  return ids;
}

Result<Packet> make_discovery_packet(std::uint32_t type, std::string_view sender,
                                     std::uint64_t timestamp_ms,
                                     std::vector<std::uint8_t> payload) {
  // One immutable list is built on the first call and shared by the packets made here. The
  // parentheses matter: they ask for one element with the value kEndpointDiscovery, where braces
  // would make a list of two.
  static const SharedIdList discovery_endpoint =
      std::make_shared<const std::vector<std::uint32_t>>(1, kEndpointDiscovery);
  return Packet::create_shared(type, discovery_endpoint, make_shared_string(sender), timestamp_ms,
                               next_packet_id(), PacketPayload::adopt(std::move(payload)),
                               std::nullopt, nullptr);
}

// Sender, timestamp and shape override carry over, while the destination list is passed as null
// and not taken from `packet`.
Result<Packet> with_fresh_packet_id(const Packet& packet) {
  return Packet::create_shared(packet.data_type(), packet.shared_endpoints(), packet.sender(),
                               packet.timestamp(), next_packet_id(), packet.payload_storage(),
                               packet.shape_override(), nullptr);
}

}  // namespace vrelmox
