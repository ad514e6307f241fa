#include "link/reliable_control.hpp"

#include <array>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "link/reliable_transmit.hpp"
#include "packet/le_payload.hpp"

namespace vrelmox {

namespace {

ReliableControl control_of(std::uint32_t type, std::span<const std::uint8_t> payload) {
  auto u32_at = [&](std::size_t at) {
    return std::uint32_t{payload[at]} | (std::uint32_t{payload[at + 1]} << 8) |
           (std::uint32_t{payload[at + 2]} << 16) | (std::uint32_t{payload[at + 3]} << 24);
  };
  return ReliableControl{type, u32_at(0), u32_at(4)};
}

}  // namespace

Result<ReliableControl> read_reliable_control(const Packet& packet) {
  const auto payload = packet.payload();
  if (payload.size() != 8) return fail(CoreError::unpack("bad reliable control payload"));
  return control_of(packet.data_type(), payload);
}

std::optional<ReliableControl> read_packed_hop_control(std::span<const std::uint8_t> bytes,
                                                       const CheckedPacket& checked) {
  const WireHeader& h = checked.header;
  if (!is_reliable_control_type(h.data_type) || is_e2e_ack_sender(*h.sender) ||
      (h.flags & (kWireFlagCompressed | kWireFlagSealed)) || h.payload_length != 8 ||
      bytes.size() < kWireTrailerLen) {
    return std::nullopt;
  }
  const auto body = bytes.first(bytes.size() - kWireTrailerLen);
  if (checked.payload_offset > body.size() || body.size() - checked.payload_offset != 8) {
    return std::nullopt;
  }
  return control_of(h.data_type, body.subspan(checked.payload_offset));
}

void apply_reliable_control(LinkTables& link, std::uint64_t side, const ReliableControl& control) {
  if (control.control_type == kTypeReliableAck) {
    apply_reliable_ack(link, side, control.data_type, control.seq,
                       data_type_reliable_mode(control.data_type));
  } else if (control.control_type == kTypeReliablePartialAck) {
    mark_reliable_acked(link, side, control.data_type, control.seq);
  }
}

namespace {

Result<ControlPacket> control_packet(std::uint32_t type, SharedString sender,
                                     std::uint64_t timestamp_ms, const SharedBytes& payload) {
  const DataTypeInfo info = SchemaRegistry::global().data_type_info(type);
  auto packet = Packet::create_shared(type, info.endpoints, std::move(sender), timestamp_ms,
                                      next_packet_id(), PacketPayload::share(payload), std::nullopt,
                                      empty_hash_list(), &info.shape);
  if (!packet) return fail(packet.error());
  return ControlPacket{std::move(*packet), info.priority};
}

}  // namespace

Result<ControlPacket> make_reliable_control_packet(const ReliableControl& control,
                                                   const SharedString& sender,
                                                   std::uint64_t timestamp_ms) {
  const std::uint32_t values[] = {control.data_type, control.seq};
  return control_packet(control.control_type, sender, timestamp_ms,
                        encode_le_payload_u32(values, 2));
}

Result<PackedControl> pack_reliable_control(const ReliableControl& control,
                                            const SharedString& sender,
                                            std::uint64_t timestamp_ms) {
  std::uint8_t payload[8];
  for (int i = 0; i < 4; ++i) {
    payload[i] = static_cast<std::uint8_t>(control.data_type >> (8 * i));
    payload[4 + i] = static_cast<std::uint8_t>(control.seq >> (8 * i));
  }
  PackedControl packed;
  SharedIdList endpoints;
  SchemaRegistry::global().with_data_type_info(control.control_type, [&](const DataTypeInfo& info) {
    endpoints = info.endpoints;
    packed.priority = info.priority;
  });
  if (!endpoints || endpoints->empty()) return fail(CoreError::empty_endpoints());
  const WireFields fields{control.control_type, static_cast<std::uint16_t>(next_packet_id()),
                          timestamp_ms,         &sender,
                          *endpoints,           payload};
  // A control packet is a few dozen bytes: written on the stack, then copied once.
  std::array<std::uint8_t, 128> scratch;
  auto length = pack_fields_into(fields, std::nullopt, {}, scratch);
  if (!length) return fail(length.error());
  if (*length <= scratch.size()) {
    packed.bytes = make_shared_bytes(scratch.data(), *length);
  } else {
    std::vector<std::uint8_t> large(*length);
    auto written = pack_fields_into(fields, std::nullopt, {}, large);
    if (!written) return fail(written.error());
    packed.bytes = make_shared_bytes(large.data(), *written);
  }
  return packed;
}

Result<ControlPacket> make_e2e_ack_packet(std::uint64_t identity, std::string_view sender_id,
                                          std::uint64_t timestamp_ms) {
  const std::uint64_t values[] = {identity};
  const std::string sender = std::string(kE2eAckSender) + ":" + std::string(sender_id);
  return control_packet(kTypeReliableAck, make_shared_string(sender), timestamp_ms,
                        encode_le_payload_u64(values, 1));
}

}  // namespace vrelmox
