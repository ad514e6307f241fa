// The encoding rules every discovery payload shares: little-endian integers of fixed width,
// strings as a u32 byte length and that many bytes of UTF-8, lists as a u32 count and the items.
// The reader checks each field against the bytes present before it reads or allocates, and
// fails with the caller's text; the writer refuses strings and counts a u32 cannot carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "packet/packet.hpp"

namespace vrelmox {

// In a reader returning a Result or Status: evaluates `read` (a Result) and returns its error,
// or moves its value into `into`.
#define VRELMOX_READ_INTO(into, read)                                  \
  do {                                                                 \
    auto vrelmox_read_ = (read);                                       \
    if (!vrelmox_read_) return std::unexpected(vrelmox_read_.error()); \
    (into) = std::move(*vrelmox_read_);                                \
  } while (false)

class PayloadReader {
 public:
  explicit PayloadReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - position_; }
  bool at_end() const { return position_ == bytes_.size(); }

  // The next field, or Unpack(message) when fewer bytes are left than it needs.
  Result<std::uint8_t> u8(const char* message);
  Result<std::uint32_t> u32(const char* message);
  Result<std::uint64_t> u64(const char* message);

  // A u32 length, then that many bytes of UTF-8 (RFC 3629: no overlong forms, no surrogates).
  // Unpack(length_message) when the length field does not fit, Unpack(bytes_message) when the
  // length passes the bytes left, Unpack(utf8_message) for bytes that are not UTF-8.
  Result<std::string> string(const char* length_message, const char* bytes_message,
                             const char* utf8_message);
  // The same with one text for the three failures.
  Result<std::string> string(const char* message) { return string(message, message, message); }

  // How many of `count` items, each taking at least `min_item_bytes`, the bytes left can hold:
  // the most a reader reserves for a count it read.
  std::size_t reservable(std::uint64_t count, std::size_t min_item_bytes = 4) const {
    const std::uint64_t fits = remaining() / min_item_bytes;
    return static_cast<std::size_t>(count < fits ? count : fits);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

class PayloadWriter {
 public:
  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u32(std::uint32_t value);
  void u64(std::uint64_t value);
  void raw(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  // A u32 count; Pack(too_long) when the count does not fit.
  Status count(std::size_t count, const char* too_long);
  // A u32 length and the bytes; Pack(too_long) when the length does not fit.
  Status string(std::string_view text, const char* too_long);

  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A discovery packet as every discovery writer builds it: `type` to endpoint 201 only, the given
// sender and timestamp, a fresh packet id, the payload, no shape override, no destination list.
Result<Packet> make_discovery_packet(std::uint32_t type, std::string_view sender,
                                     std::uint64_t timestamp_ms, std::vector<std::uint8_t> payload);
// The same discovery packet (its parts shared, not copied) under a fresh packet id: one copy of a
// node's own announcement for each side it goes to.
Result<Packet> with_fresh_packet_id(const Packet& packet);

// The endpoint ids one payload names. The wire's range is checked as each id is read; whether
// the registry knows them is checked under one registry lock when the read ends. That check runs
// before any later error of the read is reported, so the reader fails exactly as if each id had
// been looked up as it was read: "bad discovery endpoint" for the first id above 255 or unknown.
class EndpointIdCheck {
 public:
  // Unpack("bad discovery endpoint") above 255; false for 201, which readers drop, else true.
  Result<bool> read(std::uint32_t id);
  // The error to report for a read that failed with `error` after the ids read so far.
  CoreError before(CoreError error) const;
  // After a read that succeeded: "bad discovery endpoint" when an id is not registered.
  Status registered() const;

 private:
  std::vector<std::uint32_t> ids_;
};

// A u32 count of names, then the names (empty ones dropped), failing with the texts given for a
// missing count, a short length field, a length past the bytes left and bytes that are not UTF-8.
Result<std::vector<std::string>> read_names(PayloadReader& in, const char* count_message,
                                            const char* length_message, const char* bytes_message,
                                            const char* utf8_message);
inline Result<std::vector<std::string>> read_names(PayloadReader& in, const char* count_message,
                                                   const char* name_message) {
  return read_names(in, count_message, name_message, name_message, name_message);
}

// A u32 count of endpoint ids, then the ids, each through `check` (201 dropped), in payload
// order.
Result<std::vector<std::uint32_t>> read_endpoint_ids(PayloadReader& in, EndpointIdCheck& check,
                                                     const char* count_message,
                                                     const char* id_message);

// InvalidType unless the packet is of `type`.
inline Status expect_discovery_type(const Packet& packet, std::uint32_t type) {
  if (packet.data_type() != type) return fail(CoreError::invalid_type());
  return {};
}

}  // namespace vrelmox
