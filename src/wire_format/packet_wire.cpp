#include "wire_format/packet_wire.hpp"

#include <array>
#include <bit>
#include <concepts>
#include <cstring>

#include "config/registry.hpp"
#include "config/registry_memo.hpp"
#include "crypto/protection.hpp"
#include "wire_format/address_book.hpp"
#include "wire_format/compression.hpp"
#include "wire_format/crc32.hpp"
#include "wire_format/seal_record.hpp"
#include "wire_format/small_link_read.hpp"

namespace vrelmox {

namespace {

// 256-bit endpoint set: bit n of word n / 64.
struct EndpointBits {
  std::array<std::uint64_t, 4> words{};

  void set(std::uint32_t id) {
    if (id < 256) words[id >> 6] |= std::uint64_t{1} << (id & 63);
  }
  // Clears one bit per step: cheap for the few endpoints a packet names, and scalar (a vector
  // bit count right after the stores that built the set stalls on store forwarding).
  unsigned count() const {
    unsigned n = 0;
    for (std::uint64_t w : words) {
      for (; w != 0; w &= w - 1) ++n;
    }
    return n;
  }
  // Word by word with early exits: a vector compare right after the scalar stores that built
  // the sets stalls on store forwarding, and this runs on every packet.
  friend bool operator==(const EndpointBits& a, const EndpointBits& b) {
    return a.words[0] == b.words[0] && a.words[1] == b.words[1] && a.words[2] == b.words[2] &&
           a.words[3] == b.words[3];
  }
  void add(std::span<const std::uint32_t> ids) {
    for (std::uint32_t id : ids) set(id);
  }

  // Calls f(id) for every id in the set, ascending; stops early when f returns false.
  template <class F>
  void for_each(F f) const {
    for (std::uint32_t w = 0; w < words.size(); ++w) {
      for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
        if (!f(w * 64 + static_cast<std::uint32_t>(std::countr_zero(bits)))) return;
      }
    }
  }

  static EndpointBits of(std::span<const std::uint32_t> ids) {
    EndpointBits bits;
    for (std::uint32_t id : ids) bits.set(id);
    return bits;
  }
  // Byte n / 8, bit n mod 8, least significant bit first.
  void write(std::uint8_t* out) const {
    for (std::size_t i = 0; i < kEndpointBitmapLen; ++i) {
      out[i] = static_cast<std::uint8_t>(words[i / 8] >> (8 * (i % 8)));
    }
  }
  static EndpointBits read(const std::uint8_t* in) {
    EndpointBits bits;
    for (std::size_t i = 0; i < kEndpointBitmapLen; ++i) {
      bits.words[i / 8] |= static_cast<std::uint64_t>(in[i]) << (8 * (i % 8));
    }
    return bits;
  }
};

void put_le(std::uint8_t* out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t* in, std::size_t width) {
  std::uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // The bytes in order are the value's low bytes: one load for a width known where inlined.
    std::memcpy(&v, in, width);
    return v;
  }
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return v;
}

std::uint8_t shape_byte(const WireShape& shape) {
  return static_cast<std::uint8_t>((shape.kind.code() & 0x0F) |
                                   (static_cast<std::uint8_t>(shape.message_class) & 0x03) << 4 |
                                   (shape.is_static() ? 0x40 : 0));
}

std::size_t contract_len(const std::optional<WireShape>& shape, std::size_t hash_count) {
  std::size_t n = 1;
  if (shape) n += 1 + (shape->is_static() ? uleb128_len(shape->count) : 0);
  if (hash_count) n += uleb128_len(hash_count) + 8 * hash_count;
  return n;
}

// Checks the trailer of a whole packed packet and returns the body before it.
Result<std::span<const std::uint8_t>> checked_body(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kWireTrailerLen) return fail(CoreError::unpack("short buffer"));
  const auto body = bytes.first(bytes.size() - kWireTrailerLen);
  const auto stored = static_cast<std::uint32_t>(get_le(bytes.data() + body.size(), 4));
  if (crc32_slice16(0, body) != stored) return fail(CoreError::unpack("crc32 mismatch"));
  return body;
}

// What packing or decoding one packet needs from the schema, gathered under one registry lock.
struct TypeFacts {
  bool registered = false;
  bool reliable = false;
  ReliableMode reliable_mode = ReliableMode::None;
  WireShape shape;        // the registry's shape (Dynamic Binary for an unknown type)
  SharedIdList defaults;  // the default endpoint list, when decoding a packet without bitmap
  // `defaults` is already in decoded form (ascending, distinct, all below 256): a packet without
  // bitmap shares it as its endpoint list.
  bool defaults_decoded = false;
  EndpointBits default_bits;
  unsigned default_count = 0;        // ids in default_bits
  bool endpoints_registered = true;  // every decoded endpoint id is registered
};

bool in_decoded_form(const std::vector<std::uint32_t>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] >= 256 || (i > 0 && ids[i - 1] >= ids[i])) return false;
  }
  return true;
}

// With `check_endpoints`, also checks in the same lock that every id of `bitmap` (null: of the
// type's default endpoints) is a registered endpoint.
TypeFacts read_type_facts(const SchemaRegistry& registry, std::uint32_t data_type,
                          bool check_endpoints, const EndpointBits* bitmap) {
  return registry.with_tables([&](const SchemaTables& tables) {
    TypeFacts facts;
    if (const DataTypeInfo* info = tables.data_type(data_type)) {
      facts.registered = true;
      facts.reliable = info->is_reliable();
      facts.reliable_mode = info->reliable_mode;
      facts.shape = info->shape;
      if (check_endpoints && !bitmap) {
        facts.defaults = info->endpoints;
        facts.defaults_decoded = facts.defaults && in_decoded_form(*facts.defaults);
      }
      if (info->endpoints) facts.default_bits.add(*info->endpoints);
      facts.default_count = facts.default_bits.count();
    }
    if (check_endpoints) {
      const EndpointBits* bits = bitmap ? bitmap : &facts.default_bits;
      bits->for_each([&](std::uint32_t id) {
        facts.endpoints_registered = tables.endpoint(id) != nullptr;
        return facts.endpoints_registered;
      });
    }
    return facts;
  });
}

struct TypeFactsKey {
  std::uint32_t data_type = 0;
  std::optional<EndpointBits> bitmap;
};
// The last few answers with and without endpoint checks (packing, decoding), with the endpoint
// bitmap each was checked against; see type_facts.
using TypeFactsMemo = RegistryMemo<TypeFactsKey, TypeFacts, 4>;

TypeFactsMemo& type_facts_memo(bool check_endpoints) {
  thread_local TypeFactsMemo memos[2];
  return memos[check_endpoints ? 1 : 0];
}

// The answers read_small_plain_packet is given (with endpoint checks), kept apart from the
// decoders' memo: the link layer's packets it reads arrive between the data packets they answer,
// and in one memo each reading would find the other's type as the last answer and search.
TypeFactsMemo& small_packet_facts_memo() {
  thread_local TypeFactsMemo memo;
  return memo;
}

// Whether a kept answer is the one for this type and bitmap (null: the type's defaults).
inline bool same_type_facts(const TypeFactsKey& kept, std::uint32_t data_type,
                            const EndpointBits* bitmap) {
  return kept.data_type == data_type &&
         (bitmap ? kept.bitmap && *kept.bitmap == *bitmap : !kept.bitmap);
}

// type_facts when the answer is not the one this thread was given last: out of line, so that the
// common case inlined in the packet readers and writers carries none of its weight.
[[gnu::noinline]] const TypeFacts& type_facts_found_or_read(TypeFactsMemo& memo,
                                                            const SchemaRegistry& registry,
                                                            std::uint64_t generation,
                                                            std::uint32_t data_type,
                                                            bool check_endpoints,
                                                            const EndpointBits* bitmap) {
  return memo.find_or_read(
      generation, [&](const TypeFactsKey& kept) { return same_type_facts(kept, data_type, bitmap); },
      [&](TypeFactsKey& kept) {
        kept.data_type = data_type;
        kept.bitmap = bitmap ? std::optional(*bitmap) : std::nullopt;
      },
      [&] { return read_type_facts(registry, data_type, check_endpoints, bitmap); });
}

// The facts of one type. The last few answers are memoised per thread while the registry's
// change count stays the same: a stream of packets of a few types takes the registry lock once
// per type, and a stream of one type finds its answer with a few compares. The answer is the
// memo's own, valid until this thread asks `memo` for four more.
inline const TypeFacts& type_facts_in(TypeFactsMemo& memo, std::uint32_t data_type,
                                      bool check_endpoints, const EndpointBits* bitmap) {
  const SchemaRegistry& registry = SchemaRegistry::global();
  const std::uint64_t generation = registry.generation();
  if (const TypeFacts* last = memo.last_answer(
          generation,
          [&](const TypeFactsKey& kept) { return same_type_facts(kept, data_type, bitmap); })) {
    return *last;
  }
  return type_facts_found_or_read(memo, registry, generation, data_type, check_endpoints, bitmap);
}

// type_facts_in the memo of the writers (without endpoint checks) or of the decoders (with them).
inline const TypeFacts& type_facts(std::uint32_t data_type, bool check_endpoints = false,
                                   const EndpointBits* bitmap = nullptr) {
  return type_facts_in(type_facts_memo(check_endpoints), data_type, check_endpoints, bitmap);
}

// endpoint_list for a bitmap, or for defaults not kept in decoded form: the list built from the
// set. Out of line: most packets share their type's defaults.
[[gnu::noinline]] SharedIdList built_endpoint_list(const EndpointBits& bits, std::uint8_t nep) {
  std::vector<std::uint32_t> ids;
  ids.reserve(nep);
  bits.for_each([&](std::uint32_t id) {
    ids.push_back(id);
    return true;
  });
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(ids));
}

// The decoded endpoint list: ascending ids below 256. `bitmap` null means the type's defaults.
inline Result<SharedIdList> endpoint_list(const EndpointBits* bitmap, const TypeFacts& facts,
                                          std::uint8_t nep) {
  if (!bitmap && !facts.registered) return fail(CoreError::invalid_type());
  if (!facts.endpoints_registered) return fail(CoreError::unpack("bad endpoint bit set"));
  if ((bitmap ? bitmap->count() : facts.default_count) != nep) {
    return fail(CoreError::unpack("endpoint count mismatch"));
  }
  // The registry's default list is shared as it is when it already has the decoded form: the
  // common case allocates nothing.
  if (!bitmap && facts.defaults_decoded && facts.defaults->size() == nep) return facts.defaults;
  return built_endpoint_list(bitmap ? *bitmap : facts.default_bits, nep);
}

// The four readers differ in a few steps of the common header decoding.
enum class Reader : std::uint8_t { Unpack, Peek, Header, Dedup };

// A header as the readers decode it: decoded straight into the fields of the checked reading
// (all but the reliable header and the payload offset, which follow it), so that the receive
// path's reading hands them on without copying them (read_frame_body decodes into its result).
// The sender is not resolved for Dedup; the contract's hash list stays null when it carries none
// (the packet path keeps it null).
struct DecodedHeader {
  CheckedPacket read;
  bool reliable_follows = false;  // a reliable header follows: the contract or the schema says so
};

// The contract with a null hash list when it carries none (the packet path keeps it null).
Result<WireContract> read_contract(WireCursor& cursor, bool present) {
  WireContract contract;
  if (!present) return contract;
  auto length = read_uleb128(cursor);
  if (!length) return fail(length.error());
  if (*length == 0 || cursor.remaining() < *length) return fail(CoreError::unpack("short read"));
  WireCursor c(cursor.rest().first(*length));
  cursor.position += *length;

  auto presence = read_u8(c);
  if (!presence) return fail(presence.error());
  if (*presence & kContractHasShape) {
    auto b = read_u8(c);
    if (!b) return fail(b.error());
    const std::uint8_t message_class = (*b >> 4) & 0x03;
    if (message_class == 3) return fail(CoreError::unpack("wire shape class"));
    WireShape shape;
    shape.kind = *ElementKind::from_code(*b & 0x0F);
    shape.message_class = static_cast<MessageClass>(message_class);
    if (*b & 0x40) {
      auto count = read_uleb128(c);
      if (!count) return fail(count.error());
      shape.form = ElementForm::Static;
      shape.count = *count;
    } else {
      shape.form = ElementForm::Dynamic;
    }
    contract.shape = shape;
  }
  if (*presence & kContractHasHashes) {
    auto n = read_uleb128(c);
    if (!n) return fail(n.error());
    // Checked against the bytes present before anything is reserved.
    if (*n > c.remaining() / 8) return fail(CoreError::unpack("short read"));
    std::vector<std::uint64_t> hashes(*n);
    for (auto& hash : hashes) {
      hash = get_le(c.bytes + c.position, 8);
      c.position += 8;
    }
    contract.sender_hashes = std::make_shared<const std::vector<std::uint64_t>>(std::move(hashes));
  }
  if (c.remaining() != 0) return fail(CoreError::unpack("wire contract trailing bytes"));
  contract.reliable_follows = *presence & kContractReliableFollows;
  return contract;
}

// Field reads up to the source address, shared with skim_wire_prelude.
struct FixedFields {
  std::uint64_t data_type, payload_length, timestamp, packet_id = 0, source_address;
};

// One integer read as read_uleb128 reads it (the same value, the same position, the same
// error), into `value`: the error's text, or null. Every header field goes through here, so it
// is a plain loop with one exit per outcome rather than a Result per field, inlined in each.
[[gnu::always_inline]] inline const char* take_uleb128(WireCursor& cur, std::uint64_t& value) {
  const std::uint8_t* at = cur.bytes + cur.position;
  const std::uint64_t left = cur.remaining();
  std::uint64_t v = 0;
  // Nine bytes of seven bits, each ending the integer when its top bit is clear. With room for
  // the longest integer left, as in most headers, no byte needs an end check.
  const auto take_byte = [&](unsigned i) {
    const std::uint8_t byte = at[i];
    v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    return (byte & 0x80) == 0;
  };
  if (left >= kMaxUleb128Len) {
    for (unsigned i = 0; i < kMaxUleb128Len - 1; ++i) {
      if (take_byte(i)) {
        cur.position += i + 1;
        value = v;
        return nullptr;
      }
    }
  } else {
    for (unsigned i = 0; i < kMaxUleb128Len - 1; ++i) {
      if (i == left) {
        cur.position += i;
        return "short read";
      }
      if (take_byte(i)) {
        cur.position += i + 1;
        value = v;
        return nullptr;
      }
    }
    // Nine bytes left, all continuing.
    cur.position += kMaxUleb128Len - 1;
    return "short read";
  }
  // Tenth byte: only its lowest bit fits (bit 63); bits 1 to 6 are ignored.
  const std::uint8_t last = at[kMaxUleb128Len - 1];
  cur.position += kMaxUleb128Len;
  if (last & 0x80) return "uleb128 too long";
  value = v | (static_cast<std::uint64_t>(last & 0x01) << 63);
  return nullptr;
}

Result<FixedFields> read_fixed_fields(WireCursor& cur, std::uint8_t flags, bool check_id) {
  FixedFields f{};
  if (const char* error = take_uleb128(cur, f.data_type)) return fail(CoreError::unpack(error));
  if (const char* error = take_uleb128(cur, f.payload_length)) {
    return fail(CoreError::unpack(error));
  }
  if (const char* error = take_uleb128(cur, f.timestamp)) return fail(CoreError::unpack(error));
  if (flags & kWireFlagPacketId) {
    if (const char* error = take_uleb128(cur, f.packet_id)) return fail(CoreError::unpack(error));
    if (check_id && f.packet_id > 0xFFFF) {
      return fail(CoreError::unpack("packet nonce too large"));
    }
  }
  if (const char* error = take_uleb128(cur, f.source_address)) {
    return fail(CoreError::unpack(error));
  }
  if (f.source_address > UINT32_MAX) return fail(CoreError::unpack("source address too large"));
  return f;
}

// small_uleb128_at past its fast case: out of line, so that the fast case is inlined without it.
[[gnu::noinline]] bool take_long_uleb128(const std::uint8_t*& at, const std::uint8_t* end,
                                         std::uint64_t& value) {
  WireCursor cur(std::span<const std::uint8_t>(at, end));
  if (take_uleb128(cur, value)) return false;
  at += cur.position;
  return true;
}

// One integer of a small packet's header at `at`, read as take_uleb128 reads it
// (small_uleb128_at): true with the value and `at` moved past it, false where take_uleb128 fails.
[[gnu::always_inline]] inline bool take_small_uleb128(const std::uint8_t*& at,
                                                      const std::uint8_t* end,
                                                      std::uint64_t& value) {
  const SmallUleb read = small_uleb128_at(at, end);
  if (read.at == nullptr) return false;
  at = read.at;
  value = read.value;
  return true;
}

// read_fixed_fields(cur, kWireFlagPacketId, true) for a small packet's header from `at`: the same
// fields where it reads them, `at` moved past them; false where it fails.
inline bool read_small_fixed_fields(const std::uint8_t*& at, const std::uint8_t* end,
                                    FixedFields& f) {
  return take_small_uleb128(at, end, f.data_type) &&
         take_small_uleb128(at, end, f.payload_length) &&
         take_small_uleb128(at, end, f.timestamp) &&
         take_small_uleb128(at, end, f.packet_id) && f.packet_id <= 0xFFFF &&
         take_small_uleb128(at, end, f.source_address) &&
         f.source_address <= UINT32_MAX;
}

std::uint64_t bitmap_length(std::uint8_t flags) {
  return (flags & kWireFlagBitmap) ? kEndpointBitmapLen : 0;
}

// Whether the `remaining` bytes after the fixed fields hold what unpacking needs before the
// endpoints are read: the bitmap, then a non-empty compressed payload or the whole plain payload.
bool room_for_unpack(std::uint8_t flags, std::uint64_t payload_length, std::uint64_t remaining) {
  const std::uint64_t bitmap_len = bitmap_length(flags);
  if (flags & kWireFlagCompressed) return remaining > bitmap_len;
  // A plain payload is copied into the packet: no larger than the fixed limit either.
  return payload_length <= kMaxWirePayloadBytes && remaining >= payload_length + bitmap_len;
}

// Decodes the header into `read` (a fresh reading of the caller's), and whether a reliable
// header follows into `reliable_follows`.
Status decode_header(WireCursor& cur, Reader reader, CheckedPacket& read, bool& reliable_follows) {
  WireHeader& w = read.header;
  const std::uint64_t body_len = cur.remaining();
  if (body_len == 0 || (reader == Reader::Dedup && body_len == 1)) {
    return fail(CoreError::unpack("short prelude"));
  }
  if (body_len == 1) return fail(CoreError::unpack("short read"));
  w.flags = cur.bytes[cur.position];
  const std::uint8_t nep = cur.bytes[cur.position + 1];
  cur.position += 2;

  const bool check_id = reader == Reader::Unpack || reader == Reader::Dedup;
  auto fields = read_fixed_fields(cur, w.flags, check_id);
  if (!fields) return fail(fields.error());
  read.fields_end = cur.position;
  read.packet_id_too_large = fields->packet_id > 0xFFFF;
  if (reader != Reader::Dedup)
    w.sender = address_book_lookup(static_cast<std::uint32_t>(fields->source_address));
  if (fields->data_type > UINT32_MAX) return fail(CoreError::unpack("type too large"));
  if (fields->data_type > kMaxWireDataType) return fail(CoreError::invalid_type());
  w.data_type = static_cast<std::uint32_t>(fields->data_type);
  w.payload_length = fields->payload_length;
  w.timestamp = fields->timestamp;
  w.packet_id = static_cast<std::uint16_t>(fields->packet_id);
  w.source_address = static_cast<std::uint32_t>(fields->source_address);

  const bool enough = reader == Reader::Unpack
                          ? room_for_unpack(w.flags, w.payload_length, cur.remaining())
                          : cur.remaining() >= bitmap_length(w.flags);
  if (!enough) return fail(CoreError::unpack("short buffer"));

  std::optional<EndpointBits> bitmap;
  if (w.flags & kWireFlagBitmap) {
    bitmap = EndpointBits::read(cur.bytes + cur.position);
    cur.position += kEndpointBitmapLen;
  }
  // Default endpoints are checked too: a peer schema merge may have replaced one of them.
  const TypeFacts& facts = type_facts(w.data_type, true, bitmap ? &*bitmap : nullptr);
  read.reliable_mode = facts.reliable_mode;
  read.registry_shape = facts.shape;
  auto endpoints = endpoint_list(bitmap ? &*bitmap : nullptr, facts, nep);
  if (!endpoints) return fail(endpoints.error());
  w.endpoints = std::move(*endpoints);
  reliable_follows = facts.reliable;
  if (w.flags & kWireFlagContract) {
    auto contract = read_contract(cur, true);
    if (!contract) return fail(contract.error());
    w.shape = contract->shape;
    w.sender_hashes = std::move(contract->sender_hashes);
    reliable_follows = reliable_follows || contract->reliable_follows;
  }
  if (!facts.registered && !w.shape) return fail(CoreError::invalid_type());
  return {};
}

Status decode_header(WireCursor& cur, Reader reader, DecodedHeader& h) {
  return decode_header(cur, reader, h.read, h.reliable_follows);
}

// The payload bytes: opened or inflated into `owned`, or borrowed from the packet.
struct PayloadBytes {
  std::vector<std::uint8_t> owned;
  std::span<const std::uint8_t> view;
  bool is_owned = false;

  PacketPayload to_payload() && {
    return is_owned ? PacketPayload::adopt(std::move(owned)) : PacketPayload::copy_of(view);
  }
};

// The payload of a sealed or compressed packet: the envelope opened, the frame inflated.
Status read_owned_payload(WireCursor& cur, std::span<const std::uint8_t> body, std::uint8_t flags,
                          std::uint64_t payload_length, Reader reader, PayloadBytes& out) {
  if (flags & kWireFlagSealed) {
    auto opened = open_e2e_envelope(cur, body.first(cur.position), payload_length);
    if (!opened) return fail(opened.error());
    if (flags & kWireFlagCompressed) {
      auto inflated = decompress_payload(*opened, payload_length);
      if (!inflated) return fail(inflated.error());
      out.owned = std::move(*inflated);
    } else {
      if (opened->size() != payload_length) {
        return fail(CoreError::unpack("payload length mismatch"));
      }
      out.owned = std::move(*opened);
    }
  } else {
    // packed_dedup_hash names an empty compressed payload "short buffer".
    if (reader == Reader::Dedup && cur.remaining() == 0) {
      return fail(CoreError::unpack("short buffer"));
    }
    auto inflated = decompress_payload(cur.rest(), payload_length);
    if (!inflated) return fail(inflated.error());
    cur.position = cur.length;
    out.owned = std::move(*inflated);
  }
  out.is_owned = true;
  out.view = out.owned;
  return {};
}

// Reads the payload that follows the reliable header into `out`: the envelope opened, the frame
// inflated, or exactly payload-length plain bytes borrowed from the packet (bytes after them are
// ignored). Inline for plain bytes, which most packets carry.
inline Status read_payload(WireCursor& cur, std::span<const std::uint8_t> body, std::uint8_t flags,
                           std::uint64_t payload_length, Reader reader, PayloadBytes& out) {
  if (flags & (kWireFlagSealed | kWireFlagCompressed)) {
    return read_owned_payload(cur, body, flags, payload_length, reader, out);
  }
  if (cur.remaining() < payload_length) {
    // packed_dedup_hash names a payload that runs past the body "short buffer".
    return fail(CoreError::unpack(reader == Reader::Dedup ? "short buffer" : "short read"));
  }
  out.view = cur.rest().first(payload_length);
  cur.position += payload_length;
  return {};
}

// Reads the reliable header when one follows and refuses acknowledgement frames.
Status skip_reliable_header(WireCursor& cur, const DecodedHeader& h) {
  if (!h.reliable_follows) return {};
  auto header = read_reliable_header(cur, h.read.header.flags & kWireFlagCompactReliable);
  if (!header) return fail(header.error());
  if (header->flags & kReliableControl) return fail(CoreError::unpack("reliable control frame"));
  return {};
}

// Writes the flags byte, NEP and the fields up to the source address at `p` (room for them all);
// returns the end. Every packet starts with them; the payload's length is the field's value.
// Inline: both writers put them on every packet they write.
inline std::uint8_t* put_fixed_fields(std::uint8_t* p, std::uint8_t flags, unsigned nep,
                                      const WireFields& fields, std::uint32_t address) {
  *p++ = flags;
  *p++ = static_cast<std::uint8_t>(nep);
  p = put_uleb128(fields.data_type, p);
  p = put_uleb128(fields.payload.size(), p);
  p = put_uleb128(fields.timestamp, p);
  if (fields.packet_id != 0) p = put_uleb128(fields.packet_id, p);
  return put_uleb128(address, p);
}

// The reliable header a packet of the fixed layout carries, in the form the writers choose:
// none (`header` null), or the header with its form and encoded length.
struct FixedReliable {
  const ReliableHeader* header = nullptr;
  bool compact = false;
  std::size_t length = 0;

  static FixedReliable of(const std::optional<ReliableHeader>& reliable) {
    if (!reliable) return {};
    const ReliableHeaderForm form = reliable_header_form(*reliable);
    return {&*reliable, form.compact, form.length};
  }
};

// The bytes of a packet that carries nothing beyond its fixed fields, at most a reliable header
// and a plain payload (no bitmap, contract, compression or envelope), written at `out` (room for
// them all): their length. Inline, with fixed_layout_len: the writers' common case.
inline std::size_t put_fixed_layout(std::uint8_t* out, unsigned nep, const WireFields& fields,
                                    std::uint32_t address, const FixedReliable& reliable = {}) {
  std::uint8_t flags = fields.packet_id != 0 ? kWireFlagPacketId : std::uint8_t{0};
  if (reliable.compact) flags |= kWireFlagCompactReliable;
  std::uint8_t* p = put_fixed_fields(out, flags, nep, fields, address);
  if (reliable.header) p = put_reliable_header(*reliable.header, reliable.compact, p);
  if (!fields.payload.empty()) std::memcpy(p, fields.payload.data(), fields.payload.size());
  p += fields.payload.size();
  const std::size_t body_len = static_cast<std::size_t>(p - out);
  put_le(p, crc32_slice16(0, std::span<const std::uint8_t>(out, body_len)), 4);
  return body_len + kWireTrailerLen;
}

// The length put_fixed_layout writes.
inline std::size_t fixed_layout_len(const WireFields& fields, std::uint32_t address,
                                    const FixedReliable& reliable = {}) {
  return 2 + uleb128_len(fields.data_type) + uleb128_len(fields.payload.size()) +
         uleb128_len(fields.timestamp) + (fields.packet_id ? uleb128_len(fields.packet_id) : 0) +
         uleb128_len(address) + reliable.length + fields.payload.size() + kWireTrailerLen;
}

// The most the fields before the payload can take (flags and NEP, a type id, the payload length
// and the timestamp, a 16-bit packet id, the source address).
constexpr std::size_t kMostBeforePayload = 2 + 5 + kMaxUleb128Len + kMaxUleb128Len + 3 + 5;

// The most put_fixed_layout may write: with room for that, the length is found once written,
// and is not worked out field by field first.
inline std::size_t fixed_layout_most(const WireFields& fields, const FixedReliable& reliable) {
  return kMostBeforePayload + reliable.length + fields.payload.size() + kWireTrailerLen;
}

// A writer's buffer of its own, which may be larger than what is written (a scratch area):
// `up_to(most)` gives it when `most` bytes fit, else null.
template <class Reserve>
concept ReservesUpTo = requires(Reserve& reserve, std::size_t most) {
  { reserve.up_to(most) } -> std::same_as<std::uint8_t*>;
};

// NEP of an endpoint list: its distinct ids below 256. A list in ascending order below 256 (as
// the schema and decoded packets keep theirs) is counted by its length, without building the
// set.
unsigned endpoint_count(std::span<const std::uint32_t> ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] >= 256 || (i > 0 && ids[i - 1] >= ids[i])) return EndpointBits::of(ids).count();
  }
  return static_cast<unsigned>(ids.size());
}

// The trailer after the body written from `out` to `end`: the packet's length.
inline std::size_t put_trailer(std::uint8_t* out, std::uint8_t* end) {
  const std::size_t body_len = static_cast<std::size_t>(end - out);
  put_le(end, crc32_slice16(0, std::span<const std::uint8_t>(out, body_len)), 4);
  return body_len + kWireTrailerLen;
}

// What the sections of one packet come to, decided before anything is written: its flags, the
// sections present, their lengths and the packet's length (a seal's tag at its maximum). The
// steps of the general writer are inline: every packet with a reliable header takes them.
struct WireLayout {
  std::uint8_t flags = 0;
  bool compact = false;  // the reliable header in its compact form
  bool has_contract = false;
  bool has_bitmap = false;
  std::size_t contract_bytes = 0;
  std::size_t size = 0;
};

inline WireLayout plan_layout(const WireFields& packet, const TypeFacts& facts, const EndpointBits& bits,
                       const std::optional<ReliableHeader>& reliable,
                       const std::optional<WireShape>& shape,
                       std::span<const std::uint64_t> sender_hashes,
                       std::optional<std::uint32_t> e2e_key_id, const CompressedPayload& body,
                       std::uint32_t address) {
  WireLayout layout;
  const ReliableHeaderForm reliable_form =
      reliable ? reliable_header_form(*reliable) : ReliableHeaderForm{};
  layout.compact = reliable_form.compact;
  layout.has_contract = shape.has_value() || !sender_hashes.empty();
  layout.has_bitmap = layout.has_contract || !(bits == facts.default_bits);

  std::uint8_t& flags = layout.flags;
  if (body.compressed) flags |= kWireFlagCompressed;
  if (layout.has_contract) flags |= kWireFlagContract;
  if (packet.packet_id != 0) flags |= kWireFlagPacketId;
  if (layout.has_bitmap) flags |= kWireFlagBitmap;
  if (layout.compact) flags |= kWireFlagCompactReliable;
  if (e2e_key_id) flags |= kWireFlagSealed;

  if (layout.has_contract) layout.contract_bytes = contract_len(shape, sender_hashes.size());
  const std::size_t reliable_bytes = reliable_form.length;
  const std::size_t payload_bytes = body.bytes.size();
  layout.size =
      2 + uleb128_len(packet.data_type) + uleb128_len(packet.payload.size()) +
      uleb128_len(packet.timestamp) + (packet.packet_id ? uleb128_len(packet.packet_id) : 0) +
      uleb128_len(address) + (layout.has_bitmap ? kEndpointBitmapLen : 0) +
      (layout.has_contract ? uleb128_len(layout.contract_bytes) + layout.contract_bytes : 0) +
      reliable_bytes + payload_bytes + kWireTrailerLen;
  if (e2e_key_id) {
    layout.size += uleb128_len(*e2e_key_id) + uleb128_len(payload_bytes) + 1 + kE2eNonceLen + 1 +
                   kE2eMaxTagLen;
  }
  return layout;
}

// Writes the contract section (its length, what it holds, the shape and the sender hashes) at
// `p`; returns the end.
inline std::uint8_t* put_contract(std::uint8_t* p, std::size_t contract_bytes,
                           const std::optional<WireShape>& shape,
                           std::span<const std::uint64_t> sender_hashes, bool reliable_follows) {
  p = put_uleb128(contract_bytes, p);
  *p++ = static_cast<std::uint8_t>((sender_hashes.empty() ? 0 : kContractHasHashes) |
                                   (shape ? kContractHasShape : 0) |
                                   (reliable_follows ? kContractReliableFollows : 0));
  if (shape) {
    *p++ = shape_byte(*shape);
    if (shape->is_static()) p = put_uleb128(shape->count, p);
  }
  if (!sender_hashes.empty()) {
    p = put_uleb128(sender_hashes.size(), p);
    for (std::uint64_t hash : sender_hashes) {
      put_le(p, hash, 8);
      p += 8;
    }
  }
  return p;
}

// Writes the envelope of a payload sealed under `key_id` at `p`: key id, length, nonce, tag and
// ciphertext, the bytes from `out` to `p` being what the seal authenticates. The end.
Result<std::uint8_t*> put_sealed_payload(std::uint8_t* out, std::uint8_t* p,
                                         const WireFields& packet, std::uint32_t key_id,
                                         std::span<const std::uint8_t> payload) {
  const auto nonce = e2e_nonce(packet.data_type, packet.timestamp, packet.packet_id);
  const std::size_t aad_len = static_cast<std::size_t>(p - out);
  // One keystream never seals two payloads.
  if (Status fresh = record_seal(key_id, nonce, std::span<const std::uint8_t>(out, aad_len), payload);
      !fresh) {
    return fail(fresh.error());
  }
  std::vector<std::uint8_t> ciphertext(payload.size());
  std::array<std::uint8_t, kE2eMaxTagLen> tag{};
  auto sealed = crypto_seal(key_id, nonce, std::span<const std::uint8_t>(out, aad_len), payload,
                            ciphertext, tag);
  if (!sealed) return fail(sealed.error());
  if (sealed->ciphertext_len > payload.size() || sealed->tag_len > kE2eMaxTagLen) {
    return fail(CoreError::size_mismatch_error());
  }
  p = put_uleb128(key_id, p);
  p = put_uleb128(payload.size(), p);
  *p++ = static_cast<std::uint8_t>(kE2eNonceLen);
  std::memcpy(p, nonce.data(), nonce.size());
  p += nonce.size();
  *p++ = static_cast<std::uint8_t>(sealed->tag_len);
  if (sealed->tag_len) std::memcpy(p, tag.data(), sealed->tag_len);
  p += sealed->tag_len;
  if (sealed->ciphertext_len) std::memcpy(p, ciphertext.data(), sealed->ciphertext_len);
  return p + sealed->ciphertext_len;
}

// Packs a packet into the buffer that `reserve(size)` gives for its output (`size` bytes, an
// upper bound when sealing: the tag may be shorter than its maximum) and returns the length
// written. When `reserve` gives null, nothing is written and the result is `size`. A `reserve`
// that ReservesUpTo is asked first for room for the most a packet of the fixed layout may take.
template <class Reserve>
Result<std::size_t> pack_into(const WireFields& packet, const TypeFacts& facts,
                              const std::optional<ReliableHeader>& reliable,
                              const std::optional<WireShape>& shape,
                              std::span<const std::uint64_t> sender_hashes,
                              std::optional<std::uint32_t> e2e_key_id, Reserve&& reserve) {
  // Every reader refuses such a type, or such a payload: nothing is written that no node could
  // read.
  if (packet.data_type > kMaxWireDataType) return fail(CoreError::invalid_type());
  if (packet.payload.size() > kMaxWirePayloadBytes) return fail(payload_too_large_error());
  const EndpointBits bits = EndpointBits::of(packet.endpoints);
  const unsigned nep = bits.count();
  if (nep > 255) return fail(CoreError::pack("too many endpoints"));

  const std::uint32_t address = address_book_record_sender(*packet.sender);

  // Nothing beyond the fixed fields, at most a reliable header and a payload too short to be
  // offered to compression: the decisions below would all come to nothing but the header's form,
  // and the length is the fixed fields', the header's and the payload's.
  if (!shape && sender_hashes.empty() && !e2e_key_id &&
      !compression_offered(packet.payload.size()) && bits == facts.default_bits) {
    const FixedReliable fixed_reliable = FixedReliable::of(reliable);
    if constexpr (ReservesUpTo<Reserve>) {
      if (std::uint8_t* const room = reserve.up_to(fixed_layout_most(packet, fixed_reliable))) {
        return put_fixed_layout(room, nep, packet, address, fixed_reliable);
      }
    }
    const std::size_t size = fixed_layout_len(packet, address, fixed_reliable);
    std::uint8_t* const out = reserve(size);
    if (!out) return size;
    return put_fixed_layout(out, nep, packet, address, fixed_reliable);
  }

  const CompressedPayload body = compress_payload(packet.payload);
  const WireLayout layout = plan_layout(packet, facts, bits, reliable, shape, sender_hashes,
                                        e2e_key_id, body, address);
  std::uint8_t* const out = reserve(layout.size);
  if (!out) return layout.size;
  std::uint8_t* p = put_fixed_fields(out, layout.flags, nep, packet, address);
  if (layout.has_bitmap) {
    bits.write(p);
    p += kEndpointBitmapLen;
  }
  if (layout.has_contract) {
    p = put_contract(p, layout.contract_bytes, shape, sender_hashes, reliable.has_value());
  }
  if (reliable) p = put_reliable_header(*reliable, layout.compact, p);
  if (e2e_key_id) {
    auto sealed = put_sealed_payload(out, p, packet, *e2e_key_id, body.bytes);
    if (!sealed) return fail(sealed.error());
    p = *sealed;
  } else {
    if (!body.bytes.empty()) std::memcpy(p, body.bytes.data(), body.bytes.size());
    p += body.bytes.size();
  }
  return put_trailer(out, p);
}

Result<SharedBytes> pack_with(const Packet& packet, const TypeFacts& facts,
                              const std::optional<ReliableHeader>& reliable,
                              const std::optional<WireShape>& shape,
                              std::span<const std::uint64_t> sender_hashes,
                              std::optional<std::uint32_t> e2e_key_id,
                              BufferBlock block = BufferBlock::Fresh) {
  std::optional<SharedBytesWriter> out;
  auto written = pack_into(wire_fields(packet), facts, reliable, shape, sender_hashes, e2e_key_id,
                           [&](std::size_t size) { return out.emplace(size, block).data(); });
  if (!written) return fail(written.error());
  return std::move(*out).finish(*written);
}

// The reliable header plaintext packing writes: {seq 0, ack 0, flags 0x80} for a type the local
// schema marks reliable.
std::optional<ReliableHeader> plaintext_reliable(const TypeFacts& facts) {
  if (!facts.reliable) return std::nullopt;
  return ReliableHeader{0, 0, kReliableUnsequenced};
}

// The header and reliable header of a body without its trailer (read_packet_header), with what
// unpack_checked needs to go on from there.
Result<CheckedPacket> read_frame_body(std::span<const std::uint8_t> body) {
  // Decoded straight into the result, which every return hands back: the reading is not copied.
  Result<CheckedPacket> read(std::in_place);
  WireCursor cur(body);
  bool reliable_follows = false;
  if (Status decoded = decode_header(cur, Reader::Header, *read, reliable_follows); !decoded) {
    read = fail(decoded.error());
    return read;
  }
  WireHeader& header = read->header;
  if (reliable_follows) {
    if (cur.remaining() == 0) {
      read = fail(CoreError::unpack("short buffer"));
      return read;
    }
    const std::size_t reliable_offset = cur.position;
    auto reliable = read_reliable_header(cur, header.flags & kWireFlagCompactReliable);
    if (!reliable) {
      read = fail(reliable.error());
      return read;
    }
    header.reliable = *reliable;
    // A header is at most 21 bytes (two integers of at most 10 after the lead byte).
    if (reliable_offset <= UINT16_MAX) {
      read->reliable_at =
          ReliableHeaderSpan{static_cast<std::uint16_t>(reliable_offset),
                             static_cast<std::uint8_t>(cur.position - reliable_offset)};
    }
  }
  if (!header.sender_hashes) header.sender_hashes = empty_hash_list();
  read->payload_offset = cur.position;
  return read;
}

}  // namespace

// ---- writer ------------------------------------------------------------------------------------

Result<SharedBytes> pack_packet_wire(const Packet& packet,
                                     const std::optional<ReliableHeader>& reliable,
                                     const std::optional<WireShape>& shape,
                                     std::span<const std::uint64_t> sender_hashes,
                                     std::optional<std::uint32_t> e2e_key_id, BufferBlock block) {
  return pack_with(packet, type_facts(packet.data_type()), reliable, shape, sender_hashes,
                   e2e_key_id, block);
}

Result<std::span<const std::uint8_t>> pack_packet_wire_to(
    const Packet& packet, const std::optional<ReliableHeader>& reliable,
    const std::optional<WireShape>& shape, std::span<const std::uint64_t> sender_hashes,
    std::optional<std::uint32_t> e2e_key_id, std::span<std::uint8_t> scratch, SharedBytes& spill) {
  // The scratch area, when the packet fits it, else a buffer of the packet's size.
  struct Reserve {
    std::span<std::uint8_t> scratch;
    std::optional<SharedBytesWriter> out;
    std::uint8_t* written_to = nullptr;
    std::uint8_t* up_to(std::size_t most) {
      if (most <= scratch.size()) written_to = scratch.data();
      return written_to;
    }
    std::uint8_t* operator()(std::size_t size) {
      written_to = size <= scratch.size() ? scratch.data() : out.emplace(size).data();
      return written_to;
    }
  } reserve{scratch};
  auto written = pack_into(wire_fields(packet), type_facts(packet.data_type()), reliable, shape,
                           sender_hashes, e2e_key_id, reserve);
  if (!written) return fail(written.error());
  if (reserve.out) {
    spill = std::move(*reserve.out).finish(*written);
    return spill->span();
  }
  return std::span<const std::uint8_t>(reserve.written_to, *written);
}

Result<SharedBytes> pack_packet(const Packet& packet) {
  const TypeFacts& facts = type_facts(packet.data_type());
  return pack_with(packet, facts, plaintext_reliable(facts), packet.shape_override(),
                   packet.sender_hashes(), std::nullopt);
}

Result<std::size_t> pack_packet_into(const Packet& packet, std::span<std::uint8_t> out) {
  return pack_fields_into(wire_fields(packet), packet.shape_override(), packet.sender_hashes(),
                          out);
}

Result<std::size_t> pack_fields_into(const WireFields& fields,
                                     const std::optional<WireShape>& shape,
                                     std::span<const std::uint64_t> sender_hashes,
                                     std::span<std::uint8_t> out) {
  const TypeFacts& facts = type_facts(fields.data_type);
  return pack_into(fields, facts, plaintext_reliable(facts), shape, sender_hashes, std::nullopt,
                   [&](std::size_t size) { return out.size() >= size ? out.data() : nullptr; });
}

std::size_t pack_small_default_len(const WireFields& fields, std::span<std::uint8_t> out) {
  // The general writer's decisions for such a packet: no compression (the payload is shorter
  // than the threshold, or too short to gain), no contract, no bitmap, no reliable header.
  const std::size_t payload_len = fields.payload.size();
  if (fields.data_type > kMaxWireDataType || payload_len > kMaxWirePayloadBytes ||
      compression_offered(payload_len)) {
    return 0;
  }
  const unsigned nep = endpoint_count(fields.endpoints);
  if (nep > 255) return 0;
  // With room for the most the fields may take, the length is found once written.
  if (fixed_layout_most(fields, {}) > out.size()) return 0;
  return put_fixed_layout(out.data(), nep, fields, address_book_record_sender(*fields.sender));
}

namespace {

// The encodings of the last two addresses this thread wrote into link controls (a node's own
// acknowledgements and its end-to-end ones carry two addresses in turn): copied as one 8-byte
// word at `p` (room for it), of which the next field then covers what lies past the encoding.
// The end of the encoding.
inline std::uint8_t* put_address(std::uint32_t address, std::uint8_t* p) {
  struct Encoded {
    std::uint32_t address = 0;
    std::uint8_t length = 0;  // 0: the slot is empty
    std::array<std::uint8_t, 8> bytes{};
  };
  struct Kept {
    std::array<Encoded, 2> slots;
    std::uint8_t next = 0;
  };
  thread_local Kept kept;
  Encoded* slot = &kept.slots[0];
  if (slot->address != address || slot->length == 0) {
    slot = &kept.slots[1];
    if (slot->address != address || slot->length == 0) {
      slot = &kept.slots[kept.next];
      kept.next ^= 1;
      slot->address = address;
      slot->length = static_cast<std::uint8_t>(put_uleb128(address, slot->bytes.data()) -
                                               slot->bytes.data());
    }
  }
  std::memcpy(p, slot->bytes.data(), slot->bytes.size());
  return p + slot->length;
}

}  // namespace

std::size_t pack_small_control_len(std::uint32_t data_type, std::uint16_t packet_id,
                                   std::uint64_t timestamp, const SharedString& sender,
                                   unsigned nep,
                                   std::span<const std::uint8_t, kSmallControlPayload> payload,
                                   std::span<std::uint8_t, kSmallControlMostBytes> out) {
  // What pack_small_default_len decides for such fields, of which only the compression
  // threshold (a tuning the host may change) is left to ask: a type id of one byte, an 8-byte
  // payload, NEP counted.
  if (data_type >= 0x80 || nep > 255 || compression_offered(kSmallControlPayload)) return 0;
  const std::uint32_t address = address_book_record_sender(sender);
  std::uint8_t* p = out.data();
  // The flags byte, NEP, the type and the payload's length: one byte each.
  p[0] = packet_id != 0 ? kWireFlagPacketId : std::uint8_t{0};
  p[1] = static_cast<std::uint8_t>(nep);
  p[2] = static_cast<std::uint8_t>(data_type);
  p[3] = static_cast<std::uint8_t>(kSmallControlPayload);
  p = put_uleb128(timestamp, p + 4);
  if (packet_id != 0) p = put_uleb128(packet_id, p);
  // Room for the address's whole word: it starts after at most the one-byte fields, the widest
  // timestamp and a 16-bit packet id.
  static_assert(4 + kMaxUleb128Len + 3 + 8 <= kSmallControlMostBytes);
  p = put_address(address, p);
  std::memcpy(p, payload.data(), kSmallControlPayload);
  return put_trailer(out.data(), p + kSmallControlPayload);
}

unsigned wire_endpoint_count(std::span<const std::uint32_t> endpoints) {
  return endpoint_count(endpoints);
}

Result<SharedBytes> pack_plaintext(const Packet& packet, const ReliableHeader& header) {
  return pack_with(packet, type_facts(packet.data_type()), header, packet.shape_override(),
                   packet.sender_hashes(), std::nullopt);
}

std::uint64_t Packet::wire_size() const {
  const TypeFacts& facts = type_facts(data_type_);
  std::uint64_t n = 2 + kWireTrailerLen + uleb128_len(data_type_) + uleb128_len(data_size()) +
                    uleb128_len(timestamp_) + (packet_id_ ? uleb128_len(packet_id_) : 0) +
                    uleb128_len(wire_source_address(*sender_));
  n += compress_payload(payload()).bytes.size();
  if (facts.reliable) n += 2;  // compact {seq 0, ack 0, flags 0x80}
  if (!(EndpointBits::of(endpoints()) == facts.default_bits)) n += kEndpointBitmapLen;
  return n;
}

// ---- readers -----------------------------------------------------------------------------------

Result<Packet> unpack_packet(std::span<const std::uint8_t> bytes) {
  auto body = checked_body(bytes);
  if (!body) return fail(body.error());
  WireCursor cur(*body);
  DecodedHeader h;
  if (Status decoded = decode_header(cur, Reader::Unpack, h); !decoded)
    return fail(decoded.error());
  if (auto ok = skip_reliable_header(cur, h); !ok) return fail(ok.error());
  WireHeader& w = h.read.header;
  PayloadBytes payload;
  if (Status read = read_payload(cur, *body, w.flags, w.payload_length, Reader::Unpack, payload);
      !read) {
    return fail(read.error());
  }
  return Packet::create_shared(w.data_type, std::move(w.endpoints), std::move(w.sender),
                               w.timestamp, w.packet_id, std::move(payload).to_payload(), w.shape,
                               std::move(w.sender_hashes), &h.read.registry_shape);
}

Result<PacketHeader> peek_header(std::span<const std::uint8_t> bytes) {
  auto body = checked_body(bytes);
  if (!body) return fail(body.error());
  WireCursor cur(*body);
  DecodedHeader h;
  if (Status decoded = decode_header(cur, Reader::Peek, h); !decoded) return fail(decoded.error());
  PacketHeader& header = h.read.header;
  if (!header.sender_hashes) header.sender_hashes = empty_hash_list();
  return std::move(header);
}

Result<WireHeader> read_packet_header(std::span<const std::uint8_t> body) {
  auto frame = read_frame_body(body);
  if (!frame) return fail(frame.error());
  return std::move(frame->header);
}

Result<CheckedPacket> read_checked_packet(std::span<const std::uint8_t> bytes) {
  auto body = checked_body(bytes);
  if (!body) return fail(body.error());
  return read_frame_body(*body);
}

Result<CheckedPacket> read_packet_checked_before(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kWireTrailerLen) return fail(CoreError::unpack("short buffer"));
  return read_frame_body(bytes.first(bytes.size() - kWireTrailerLen));
}

std::optional<std::uint32_t> sealed_key_id(std::span<const std::uint8_t> bytes,
                                           const CheckedPacket& checked) {
  if (!(checked.header.flags & kWireFlagSealed) || bytes.size() < kWireTrailerLen) {
    return std::nullopt;
  }
  const auto body = bytes.first(bytes.size() - kWireTrailerLen);
  if (checked.payload_offset > body.size()) return std::nullopt;
  WireCursor cur(body);
  cur.position = checked.payload_offset;
  auto key_id = read_uleb128(cur);
  if (!key_id || *key_id > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*key_id);
}

bool read_small_plain_packet_into(std::span<const std::uint8_t> bytes, bool trailer_checked,
                                  SmallPlainPacket& out) {
  // The flags byte first: most packets are ruled out before their checksum is computed.
  if (bytes.size() < kWireTrailerLen + 2 || bytes[0] != kWireFlagPacketId) return false;
  const auto body = bytes.first(bytes.size() - kWireTrailerLen);
  if (!trailer_checked &&
      crc32_slice16(0, body) != static_cast<std::uint32_t>(get_le(body.data() + body.size(), 4))) {
    return false;
  }
  const std::uint8_t nep = body[1];
  const std::uint8_t* at = body.data() + 2;
  const std::uint8_t* const end = body.data() + body.size();
  FixedFields fields{};
  if (!read_small_fixed_fields(at, end, fields) ||
      fields.data_type > kMaxWireDataType ||
      fields.payload_length != static_cast<std::uint64_t>(end - at)) {
    return false;
  }
  const auto type = static_cast<std::uint32_t>(fields.data_type);
  const TypeFacts& facts = type_facts_in(small_packet_facts_memo(), type, true, nullptr);
  if (!facts.registered || facts.reliable || !facts.endpoints_registered ||
      !facts.defaults_decoded || facts.default_count != nep || facts.defaults->size() != nep) {
    return false;
  }
  out = SmallPlainPacket{type,
                         static_cast<std::uint32_t>(fields.source_address),
                         fields.timestamp,
                         static_cast<std::uint16_t>(fields.packet_id),
                         *facts.defaults,
                         facts.shape,
                         std::span<const std::uint8_t>(at, end)};
  return true;
}

std::array<LinkTypeFacts, 3> read_link_type_facts() {
  std::array<LinkTypeFacts, 3> read;
  for (std::uint32_t t = kTypeReliableAck; t <= kTypeReliablePartialAck; ++t) {
    const TypeFacts f = read_type_facts(SchemaRegistry::global(), t, true, nullptr);
    LinkTypeFacts& kept = read[t - kTypeReliableAck];
    kept.readable = f.registered && !f.reliable && f.endpoints_registered && f.defaults_decoded &&
                    f.defaults && f.default_count == f.defaults->size();
    kept.nep = f.default_count;
    kept.defaults = f.defaults;
    kept.shape = f.shape;
  }
  return read;
}

SmallUleb long_uleb128_at(const std::uint8_t* at, const std::uint8_t* end) {
  std::uint64_t value = 0;
  if (!take_long_uleb128(at, end, value)) return {nullptr, 0};
  return {at, value};
}

bool read_small_link_plain_general(std::span<const std::uint8_t> bytes, bool trailer_checked,
                                   SmallPlainPacket& out) {
  return read_small_plain_packet_into(bytes, trailer_checked, out) &&
         is_reliable_control_type(out.data_type) && out.payload.size() == 8;
}

std::optional<SmallPlainPacket> read_small_plain_packet(std::span<const std::uint8_t> bytes,
                                                        bool trailer_checked) {
  // Read where the result is given back, not copied into it.
  std::optional<SmallPlainPacket> out(std::in_place);
  if (!read_small_plain_packet_into(bytes, trailer_checked, *out)) out.reset();
  return out;
}

Result<Packet> unpack_checked(std::span<const std::uint8_t> bytes, const CheckedPacket& checked) {
  // What unpack_packet's header decode checks beyond read_packet_header, in the same order.
  const WireHeader& h = checked.header;
  const auto body = bytes.first(bytes.size() - kWireTrailerLen);
  if (checked.packet_id_too_large) return fail(CoreError::unpack("packet nonce too large"));
  if (!room_for_unpack(h.flags, h.payload_length, body.size() - checked.fields_end)) {
    return fail(CoreError::unpack("short buffer"));
  }
  if (h.reliable && (h.reliable->flags & kReliableControl)) {
    return fail(CoreError::unpack("reliable control frame"));
  }
  WireCursor cur(body);
  cur.position = checked.payload_offset;
  PayloadBytes payload;
  if (Status read = read_payload(cur, body, h.flags, h.payload_length, Reader::Unpack, payload);
      !read) {
    return fail(read.error());
  }
  return Packet::create_shared(h.data_type, h.endpoints, h.sender, h.timestamp, h.packet_id,
                               std::move(payload).to_payload(), h.shape, h.sender_hashes,
                               &checked.registry_shape);
}

Result<std::uint64_t> packed_dedup_hash_checked(std::span<const std::uint8_t> bytes,
                                                const CheckedPacket& checked) {
  // What packed_dedup_hash's reading checks beyond read_checked_packet's, in the same order.
  const WireHeader& h = checked.header;
  if (checked.packet_id_too_large) return fail(CoreError::unpack("packet nonce too large"));
  if (h.reliable && (h.reliable->flags & kReliableControl)) {
    return fail(CoreError::unpack("reliable control frame"));
  }
  const auto body = bytes.first(bytes.size() - kWireTrailerLen);
  WireCursor cur(body);
  cur.position = checked.payload_offset;
  PayloadBytes payload;
  if (Status read = read_payload(cur, body, h.flags, h.payload_length, Reader::Dedup, payload);
      !read) {
    return fail(read.error());
  }
  return dedup_hash_fields(h.source_address, h.data_type, *h.endpoints, h.timestamp, h.packet_id,
                           h.payload_length, payload.view);
}

Result<std::uint64_t> packed_dedup_hash(std::span<const std::uint8_t> bytes) {
  auto body = checked_body(bytes);
  if (!body) return fail(body.error());
  WireCursor cur(*body);
  DecodedHeader h;
  if (Status decoded = decode_header(cur, Reader::Dedup, h); !decoded) return fail(decoded.error());
  if (auto ok = skip_reliable_header(cur, h); !ok) return fail(ok.error());
  const WireHeader& w = h.read.header;
  PayloadBytes payload;
  if (Status read = read_payload(cur, *body, w.flags, w.payload_length, Reader::Dedup, payload);
      !read) {
    return fail(read.error());
  }
  return dedup_hash_fields(w.source_address, w.data_type, *w.endpoints, w.timestamp, w.packet_id,
                           w.payload_length, payload.view);
}

namespace {

// packed_data_type, inline where a reader has checked the trailer first.
inline Result<std::uint32_t> data_type_after_prelude(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return fail(CoreError::unpack("short read"));
  WireCursor cur(bytes);
  cur.position = 2;  // flags and NEP
  auto type = read_uleb128(cur);
  if (!type) return fail(type.error());
  if (*type > UINT32_MAX) return fail(CoreError::unpack("type too large"));
  return static_cast<std::uint32_t>(*type);
}

}  // namespace

Result<std::uint32_t> peek_data_type(std::span<const std::uint8_t> bytes) {
  auto body = checked_body(bytes);
  if (!body) return fail(body.error());
  return data_type_after_prelude(*body);
}

Result<std::uint32_t> packed_data_type(std::span<const std::uint8_t> bytes) {
  return data_type_after_prelude(bytes);
}

// ---- building blocks ----------------------------------------------------------------------------

Result<SharedIdList> read_endpoint_list(WireCursor& cursor, bool has_bitmap, bool type_registered,
                                        std::uint32_t data_type, std::uint8_t nep) {
  std::optional<EndpointBits> bitmap;
  if (has_bitmap) {
    auto raw = read_exact(cursor, kEndpointBitmapLen);
    if (!raw) return fail(raw.error());
    bitmap = EndpointBits::read(raw->data());
  } else if (!type_registered) {
    return fail(CoreError::invalid_type());
  }
  const TypeFacts& facts = type_facts(data_type, true, bitmap ? &*bitmap : nullptr);
  return endpoint_list(bitmap ? &*bitmap : nullptr, facts, nep);
}

Result<WireContract> read_wire_contract(WireCursor& cursor, bool present) {
  auto contract = read_contract(cursor, present);
  if (contract && !contract->sender_hashes) contract->sender_hashes = empty_hash_list();
  return contract;
}

bool endpoints_match_defaults(std::uint32_t data_type, std::span<const std::uint32_t> ids) {
  return EndpointBits::of(ids) == type_facts(data_type).default_bits;
}

Result<std::vector<std::uint8_t>> open_e2e_envelope(WireCursor& cursor,
                                                    std::span<const std::uint8_t> aad,
                                                    std::uint64_t payload_length) {
  auto key_id = read_uleb128(cursor);
  if (!key_id) return fail(key_id.error());
  if (*key_id > UINT32_MAX) return fail(CoreError::unpack("e2e key id too large"));
  auto plaintext_len = read_uleb128(cursor);
  if (!plaintext_len) return fail(plaintext_len.error());
  if (*plaintext_len > payload_length || *plaintext_len > kMaxWirePayloadBytes) {
    return fail(CoreError::unpack("bad e2e payload length"));
  }
  auto nonce_len = read_uleb128(cursor);
  if (!nonce_len) return fail(nonce_len.error());
  if (*nonce_len < 1 || *nonce_len > kE2eMaxNonceLen) {
    return fail(CoreError::unpack("bad e2e nonce length"));
  }
  auto nonce = read_exact(cursor, *nonce_len);
  if (!nonce) return fail(nonce.error());
  auto tag_len = read_uleb128(cursor);
  if (!tag_len) return fail(tag_len.error());
  if (*tag_len < 1 || *tag_len > kE2eMaxTagLen)
    return fail(CoreError::unpack("bad e2e tag length"));
  auto tag = read_exact(cursor, *tag_len);
  if (!tag) return fail(tag.error());
  const auto ciphertext = cursor.rest();
  cursor.position = cursor.length;

  std::vector<std::uint8_t> plaintext(*plaintext_len);
  auto opened =
      crypto_open(static_cast<std::uint32_t>(*key_id), *nonce, aad, ciphertext, *tag, plaintext);
  if (!opened) return fail(opened.error());
  if (*opened != *plaintext_len) return fail(CoreError::size_mismatch_error());
  return plaintext;
}

std::array<std::uint8_t, kE2eNonceLen> e2e_nonce(std::uint32_t data_type, std::uint64_t timestamp,
                                                 std::uint16_t packet_id) {
  std::array<std::uint8_t, kE2eNonceLen> nonce{};
  put_le(nonce.data(), data_type, 4);
  put_le(nonce.data() + 4, timestamp & 0xFFFF'FFFF'FFFFull, 6);
  put_le(nonce.data() + 10, packet_id, 2);
  return nonce;
}

Result<WirePreludeSkim> skim_wire_prelude(WireCursor& body) {
  if (body.remaining() < 2) return fail(CoreError::unpack("short read"));
  WirePreludeSkim skim;
  skim.flags = body.bytes[body.position];
  body.position += 2;  // flags and NEP
  auto fields = read_fixed_fields(body, skim.flags, false);
  if (!fields) return fail(fields.error());
  if (skim.flags & kWireFlagBitmap) {
    if (body.remaining() < kEndpointBitmapLen) return fail(CoreError::unpack("short buffer"));
    body.position += kEndpointBitmapLen;
  }
  auto contract = read_contract(body, skim.flags & kWireFlagContract);
  if (!contract) return fail(contract.error());
  if (fields->data_type > UINT32_MAX) return fail(CoreError::unpack("type too large"));
  const auto type = static_cast<std::uint32_t>(fields->data_type);
  if (type > kMaxWireDataType) return fail(CoreError::invalid_type());
  const TypeFacts& facts = type_facts(type);
  if (!contract->shape && !facts.registered) return fail(CoreError::invalid_type());
  skim.reliable_follows = contract->reliable_follows || facts.reliable;
  return skim;
}

}  // namespace vrelmox
