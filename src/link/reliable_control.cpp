#include "link/reliable_control.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "config/registry.hpp"
#include "link/reliable_transmit.hpp"
#include "wire_format/address_book.hpp"
#include "wire_format/small_link_read.hpp"

namespace vrelmox {

namespace {

// The little-endian number at `at`, read as one load.
std::uint64_t le_u64_at(const std::uint8_t* at) {
  std::uint64_t value;
  std::memcpy(&value, at, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}

ReliableControl control_of(std::uint32_t type, std::span<const std::uint8_t> payload) {
  auto u32_at = [&](std::size_t at) {
    return std::uint32_t{payload[at]} | (std::uint32_t{payload[at + 1]} << 8) |
           (std::uint32_t{payload[at + 2]} << 16) | (std::uint32_t{payload[at + 3]} << 24);
  };
  return ReliableControl{type, u32_at(0), u32_at(4)};
}

// What the schema gives a control type. The built-in types can neither be removed nor be
// registered again with other fields: their entries are read once per process, not for every
// control a node sends.
struct ControlTypeFacts {
  SharedIdList endpoints;
  // The schema's list, held here when `endpoints` only views it (control_type_facts).
  SharedIdList held_endpoints;
  WireShape shape;
  std::uint8_t priority = 0;
  bool reliable = false;
  // NEP of the endpoints, counted once for a built-in type's list (kept with it).
  unsigned nep = 256;
  // control_fields_valid's answer for the fields of a built-in type of a Static shape, found once:
  // such a shape is judged by the payload's size alone, and every control's payload is 8 bytes.
  std::optional<bool> valid;
};

ControlTypeFacts read_control_type_facts(std::uint32_t type) {
  ControlTypeFacts facts;
  SchemaRegistry::global().with_data_type_info(type, [&](const DataTypeInfo& info) {
    facts.endpoints = info.endpoints;
    facts.shape = info.shape;
    facts.priority = info.priority;
    facts.reliable = info.is_reliable();
  });
  return facts;
}

// The built-in types' facts are kept for the life of the process (never destroyed, so that no
// packet outlives them), and their endpoint lists are handed out as views without a control
// block: every control a node sends takes its type's list, and neither the fields nor a Packet
// built of them then takes a share of it and gives it back.
[[gnu::noinline, gnu::cold]] const std::array<ControlTypeFacts, 3>* keep_control_type_facts() {
  auto* kept = new std::array<ControlTypeFacts, 3>{
      read_control_type_facts(kTypeReliableAck),
      read_control_type_facts(kTypeReliablePacketRequest),
      read_control_type_facts(kTypeReliablePartialAck)};
  for (ControlTypeFacts& entry : *kept) {
    entry.held_endpoints = std::move(entry.endpoints);
    entry.endpoints = SharedIdList(std::shared_ptr<void>(), entry.held_endpoints.get());
    if (entry.endpoints) entry.nep = wire_endpoint_count(*entry.endpoints);
    if (entry.shape.is_static()) {
      entry.valid = entry.endpoints && !entry.endpoints->empty() &&
                    entry.shape.static_size() == sizeof(ControlFields::payload);
    }
  }
  return kept;
}

// Inline: each control a node sends asks for its fields, and again for its packing.
inline const ControlTypeFacts& control_type_facts(std::uint32_t type) {
  static const std::array<ControlTypeFacts, 3>* const facts = keep_control_type_facts();
  return (*facts)[type - kTypeReliableAck];
}

// What a small link packet's reader asks of its sender's name: whether it names an end-to-end
// acknowledgement sender, whether it is the name of a bare wire address (the only names whose
// acknowledgements may go unnamed), and the address of the acknowledging node it names.
struct LinkSenderFacts {
  bool e2e_sender = false;
  bool unnamed = false;
  std::optional<std::uint64_t> acker;
};

LinkSenderFacts link_sender_facts_of(std::string_view sender) {
  return LinkSenderFacts{is_e2e_ack_sender(sender), unnamed_wire_address(sender).has_value(),
                         e2e_ack_sender_address(sender)};
}

// The name the wire address book gives an address, and its facts. This thread keeps them for the
// last two addresses whose name it found in the book, while the book's generation stays what it
// was before the name was found: a link carries two kinds of link packet, its peer's own
// acknowledgements and the end-to-end ones it passes back, each under one address. A name the
// book does not have (address_book_lookup's "@addr:" form) is looked up each time: the book may
// learn the address's name without letting an entry go.
//
// A kept name also keeps the start of the identity fold of the end-to-end acknowledgements its
// address sends (dedup_hash_prefix_of the address, type 1 and its default endpoints), worked out
// at the first one: the type and its endpoints are built in, so their names never change.
struct LinkSender {
  const SharedString* name = nullptr;
  const LinkSenderFacts* facts = nullptr;
  std::optional<DedupHasher>* ack_prefix = nullptr;  // null for a name the book does not keep
};
struct KeptLinkSender {
  std::uint32_t address = 0;
  std::uint64_t generation = UINT64_MAX;  // never a current generation: the slot is empty
  SharedString name;
  LinkSenderFacts facts;
  std::optional<DedupHasher> ack_prefix;
};
struct KeptLinkSenders {
  std::array<KeptLinkSender, 2> slots;
  std::size_t next = 0;  // the slot the next name found takes
};

KeptLinkSenders& kept_link_senders() {
  thread_local KeptLinkSenders kept;
  return kept;
}

// link_sender past the kept names: out of line, so that the kept names' test is inlined without
// it. A name the book does not have is read into `looked_up`.
[[gnu::noinline]] LinkSender find_link_sender(std::uint32_t address, std::uint64_t generation,
                                              SharedString& looked_up,
                                              LinkSenderFacts& looked_up_facts) {
  if (const SharedString* in_book = address_book_kept_name(address)) {
    KeptLinkSenders& kept = kept_link_senders();
    KeptLinkSender& slot = kept.slots[kept.next];
    kept.next ^= 1;
    slot = KeptLinkSender{address, generation, *in_book, link_sender_facts_of(**in_book),
                          std::nullopt};
    return {&slot.name, &slot.facts, &slot.ack_prefix};
  }
  looked_up = address_book_lookup(address);
  looked_up_facts = link_sender_facts_of(*looked_up);
  return {&looked_up, &looked_up_facts};
}

inline LinkSender link_sender(std::uint32_t address, SharedString& looked_up,
                              LinkSenderFacts& looked_up_facts) {
  // Read before the name is found: a name found after an entry went keeps the older count.
  const std::uint64_t generation = address_book_generation();
  for (KeptLinkSender& k : kept_link_senders().slots) {
    if (k.address == address && k.generation == generation) {
      return {&k.name, &k.facts, &k.ack_prefix};
    }
  }
  return find_link_sender(address, generation, looked_up, looked_up_facts);
}

// check_payload_shape(shape, payload) has no error: a Static shape (the link types' own) is
// judged by its size alone.
bool payload_fits_shape(const WireShape& shape, std::span<const std::uint8_t> payload) {
  if (shape.is_static()) return shape.static_size() == payload.size();
  return check_payload_shape(shape, payload).has_value();
}

// payload_fits_shape for the 8-byte payload of a type 1 packet, whose shape is the built-in
// type's, the same in every call: for a Static shape, the answer is worked out once per process.
bool ack_payload_fits(const WireShape& shape, std::span<const std::uint8_t> payload) {
  static const std::optional<bool> static_answer =
      shape.is_static() ? std::optional<bool>(shape.static_size() == 8) : std::nullopt;
  return static_answer ? *static_answer : payload_fits_shape(shape, payload);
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
  const auto payload = body.subspan(checked.payload_offset);
  if (is_unnamed_e2e_ack(*h.sender, h.data_type, payload)) return std::nullopt;
  return control_of(h.data_type, payload);
}

bool read_small_link_packet_into(std::span<const std::uint8_t> bytes, bool trailer_checked,
                                 SmallPlainPacket& packet, SmallLinkFacts& facts) {
  if (!may_be_small_link_packet(bytes)) return false;
  const SmallPlainPacket& p = packet;
  if (!read_small_link_plain_into(bytes, trailer_checked, packet)) return false;
  // The sender's name, and what it tells (is_e2e_ack_sender, is_unnamed_e2e_ack, which asks for
  // a bare wire address first, and e2e_ack_sender_address), as this thread keeps them for the
  // addresses it reads again and again: no share of the name is taken and given back.
  SharedString looked_up;
  LinkSenderFacts looked_up_facts;
  const LinkSender sender = link_sender(p.source_address, looked_up, looked_up_facts);
  const LinkSenderFacts& named = *sender.facts;
  if (!named.e2e_sender &&
      !(named.unnamed && is_unnamed_e2e_ack(**sender.name, p.data_type, p.payload))) {
    facts.control = control_of(p.data_type, p.payload);
    return true;
  }
  if (p.data_type != kTypeReliableAck || p.endpoints.empty() ||
      !ack_payload_fits(p.registry_shape, p.payload)) {
    return false;
  }
  facts.e2e_ack = le_u64_at(p.payload.data());
  facts.acker = named.acker;
  if (sender.ack_prefix) {
    if (!*sender.ack_prefix) {
      sender.ack_prefix->emplace(dedup_hash_prefix_of(p.source_address, p.data_type, p.endpoints));
    }
    facts.identity_prefix = &**sender.ack_prefix;
  }
  return true;
}

std::optional<SmallLinkPacket> read_small_link_packet(std::span<const std::uint8_t> bytes,
                                                      bool trailer_checked) {
  std::optional<SmallLinkPacket> out;
  SmallPlainPacket packet;
  SmallLinkFacts facts;
  if (read_small_link_packet_into(bytes, trailer_checked, packet, facts)) {
    out.emplace(packet, facts.control, facts.e2e_ack, facts.acker);
  }
  return out;
}

void apply_reliable_control(LinkTables& link, std::uint64_t side, const ReliableControl& control) {
  if (control.control_type == kTypeReliableAck) {
    apply_reliable_ack(link, side, control.data_type, control.seq,
                       data_type_reliable_mode(control.data_type));
  } else if (control.control_type == kTypeReliablePartialAck) {
    mark_reliable_acked(link, side, control.data_type, control.seq);
  }
}

void apply_reliable_control(LinkTables& link, std::uint64_t side, const ReliableControl& control,
                            ReliableMode mode) {
  if (control.control_type == kTypeReliableAck) {
    apply_reliable_ack(link, side, control.data_type, control.seq, mode);
  } else if (control.control_type == kTypeReliablePartialAck) {
    mark_reliable_acked(link, side, control.data_type, control.seq);
  }
}

namespace {

void put_u32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Every member given its value as the fields are made: a whole made by default first would be
// cleared as a block, then written again.
ControlFields fields_of(const ControlTypeFacts& facts, std::uint32_t type,
                        const SharedString& sender, std::uint64_t timestamp_ms,
                        const std::array<std::uint8_t, 8>& payload) {
  ControlFields fields{.type = type,
                       .packet_id = next_packet_id(),
                       .endpoints = facts.endpoints,
                       .shape = facts.shape,
                       .sender = sender,
                       .timestamp_ms = timestamp_ms,
                       .payload = payload,
                       .priority = facts.priority,
                       .reliable = facts.reliable,
                       .stamp_at_send = false,
                       .sends_at_once = false};
  fields.sends_at_once =
      !facts.reliable && (facts.valid ? *facts.valid : control_fields_valid(fields));
  return fields;
}

ControlFields control_fields(std::uint32_t type, const SharedString& sender,
                             std::uint64_t timestamp_ms,
                             const std::array<std::uint8_t, 8>& payload) {
  if (is_reliable_control_type(type)) {
    return fields_of(control_type_facts(type), type, sender, timestamp_ms, payload);
  }
  return fields_of(read_control_type_facts(type), type, sender, timestamp_ms, payload);
}

}  // namespace

ControlFields reliable_control_fields(const ReliableControl& control, const SharedString& sender,
                                      std::uint64_t timestamp_ms) {
  std::array<std::uint8_t, 8> payload;
  put_u32(payload.data(), control.data_type);
  put_u32(payload.data() + 4, control.seq);
  return control_fields(control.control_type, sender, timestamp_ms, payload);
}

ControlFields e2e_ack_fields(std::uint64_t identity, const SharedString& sender,
                             std::uint64_t timestamp_ms) {
  std::array<std::uint8_t, 8> payload;
  for (int i = 0; i < 8; ++i) payload[i] = static_cast<std::uint8_t>(identity >> (8 * i));
  return control_fields(kTypeReliableAck, sender, timestamp_ms, payload);
}

Result<ControlPacket> make_control_packet(const ControlFields& fields) {
  auto packet = Packet::create_shared(
      fields.type, fields.endpoints, fields.sender, fields.timestamp_ms, fields.packet_id,
      PacketPayload::copy_of(fields.payload), std::nullopt, empty_hash_list(), &fields.shape);
  if (!packet) return fail(packet.error());
  return ControlPacket{std::move(*packet), fields.priority};
}

bool control_fields_valid(const ControlFields& fields) {
  if (!fields.endpoints || fields.endpoints->empty()) return false;
  // A Static shape (the control types' own) is judged by its size alone, as check_payload_shape
  // judges it, without an error built and dropped.
  if (fields.shape.is_static()) return fields.shape.static_size() == fields.payload.size();
  return check_payload_shape(fields.shape, fields.payload).has_value();
}

namespace {

// pack_control_fields past its fixed-shape writer: out of line, so that the writer's callers
// build no general fields for it.
[[gnu::noinline]] Result<std::span<const std::uint8_t>> pack_control_fields_general(
    const ControlFields& fields, std::span<std::uint8_t, kMaxControlPackedBytes> out) {
  const WireFields wire{fields.type,         static_cast<std::uint16_t>(fields.packet_id),
                        fields.timestamp_ms, &fields.sender,
                        *fields.endpoints,   fields.payload};
  // The fields' endpoints are the type's schema endpoints, read with its shape; a type without a
  // reliable mode (the link layer's own) is packed straight from its fixed layout.
  if (!fields.reliable) {
    if (const std::size_t written = pack_small_default_len(wire, out)) {
      return std::span<const std::uint8_t>(out.first(written));
    }
  }
  auto written = pack_fields_into(wire, std::nullopt, {}, out);
  if (!written) return fail(written.error());
  // The bytes are bounded: the fixed fields, at most an endpoint bitmap and a reliable header,
  // eight payload bytes and the CRC.
  if (*written > out.size()) throw Panic("control packet beyond its packed bound");
  return std::span<const std::uint8_t>(out.first(*written));
}

}  // namespace

Result<std::span<const std::uint8_t>> pack_control_fields(
    const ControlFields& fields, std::span<std::uint8_t, kMaxControlPackedBytes> out) {
  // A built-in type without a reliable mode whose fields hold its own endpoints (counted once)
  // has the fixed shape of a link control.
  static_assert(kSmallControlMostBytes <= kMaxControlPackedBytes);
  static_assert(sizeof(fields.payload) == kSmallControlPayload);
  if (!fields.reliable && is_reliable_control_type(fields.type)) {
    const ControlTypeFacts& facts = control_type_facts(fields.type);
    if (fields.endpoints.get() == facts.endpoints.get()) {
      if (const std::size_t written = pack_small_control_len(
              fields.type, static_cast<std::uint16_t>(fields.packet_id), fields.timestamp_ms,
              fields.sender, facts.nep, fields.payload, out.first<kSmallControlMostBytes>())) {
        return std::span<const std::uint8_t>(out.first(written));
      }
    }
  }
  return pack_control_fields_general(fields, out);
}

Result<ControlPacket> make_reliable_control_packet(const ReliableControl& control,
                                                   const SharedString& sender,
                                                   std::uint64_t timestamp_ms) {
  return make_control_packet(reliable_control_fields(control, sender, timestamp_ms));
}

Result<PackedControl> pack_reliable_control(const ReliableControl& control,
                                            const SharedString& sender, std::uint64_t timestamp_ms,
                                            SharedBytes* spare) {
  const ControlFields fields = reliable_control_fields(control, sender, timestamp_ms);
  if (!control_fields_valid(fields)) return fail(make_control_packet(fields).error());
  // A control packet is a few dozen bytes: written on the stack, then copied once.
  std::array<std::uint8_t, kMaxControlPackedBytes> scratch;
  auto packed = pack_control_fields(fields, scratch);
  if (!packed) return fail(packed.error());
  return PackedControl{spare ? SharedBytes::copy_reusing(*spare, *packed)
                             : make_shared_bytes(packed->data(), packed->size()),
                       fields.priority};
}

Result<ControlPacket> make_e2e_ack_packet(std::uint64_t identity, std::string_view sender_id,
                                          std::uint64_t timestamp_ms) {
  const std::string sender = std::string(kE2eAckSender) + ":" + std::string(sender_id);
  return make_control_packet(e2e_ack_fields(identity, make_shared_string(sender), timestamp_ms));
}

}  // namespace vrelmox
