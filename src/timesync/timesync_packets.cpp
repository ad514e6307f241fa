/*
 * Reads time sync payloads as a fixed number of u64 values and builds the response packet, passing
 * failures back as results.
 */
#include "timesync/timesync_packets.hpp"

#include "config/registry.hpp"
#include "packet/le_payload.hpp"

namespace vrelmox {

Result<std::vector<std::uint64_t>> time_sync_values(const Packet& packet, std::size_t count) {
  auto values = packet.data_as_u64();
  if (!values) return fail(values.error());
  // Extra values are refused as well as missing ones, so callers can index up to count.
  if (values->size() != count) {
    return fail(
        CoreError::size_mismatch(8 * std::uint64_t{count}, 8 * std::uint64_t{values->size()}));
  }
  return values;
}

Result<Packet> make_time_sync_response(
    std::string_view sender, std::uint64_t timestamp_ms,
    const std::array<std::uint64_t, kTimeResponseValues>& values) {
  const SharedBytes payload = encode_le_payload_u64(values.data(), values.size());
  // A local copy gives the one-element span below an address that lasts through the call.
  const std::uint32_t endpoint = kEndpointTimeSync;
  return Packet::create(kTypeTimeSyncResponse, std::span(&endpoint, 1), sender, timestamp_ms,
                        next_packet_id(), std::span<const std::uint8_t>(*payload));
}

}  // namespace vrelmox
