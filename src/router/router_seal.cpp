// The end-to-end sealing decision: which packets this Router seals, which it refuses to send,
// and the two packing steps that apply the decision.
#include <utility>

#include "config/registry.hpp"
#include "crypto/protection.hpp"
#include "queue/packet_paths.hpp"
#include "router/router.hpp"

namespace vrelmox {

using paths::bytes_of;

bool Router::type_needs_e2e_seal(std::uint32_t type,
                                 std::optional<E2eEncryptionPolicy> policy) const {
  if (is_internal_type(type)) return false;
  if (config_.e2e_mode == 3) return true;
  if (!policy) policy = data_type_e2e_policy(type);
  return policy_needs_e2e_seal(*policy);
}

// The cheap tests come first: most packets are decided without a schema lookup.
bool Router::should_seal(std::uint32_t type) const {
  return config_.e2e_mode != 0 && !is_internal_type(type) && crypto_ready() &&
         type_needs_e2e_seal(type);
}

Status Router::check_seal_precondition_read(std::uint32_t type,
                                            std::optional<E2eEncryptionPolicy> policy) const {
  if (is_internal_type(type) || (config_.e2e_mode != 0 && crypto_ready())) return {};
  if (type_needs_e2e_seal(type, policy)) return fail(CoreError::bad_arg());
  return {};
}

Result<PacketForm> Router::pack_addressed(const PacketForm& packet,
                                          std::span<const std::uint64_t> destinations) {
  const Packet* decoded = packet.packet();
  if (!decoded) return packet;
  const DataTypeInfo info = SchemaRegistry::global().data_type_info(decoded->data_type());
  std::optional<ReliableHeader> reliable;
  if (info.is_reliable()) reliable = ReliableHeader{0, 0, kReliableUnsequenced};
  // The contract carries the schema's shape and the destination keys, so a node that does not
  // know the type can still read the packet and tell whether it is addressed to it.
  const std::optional<std::uint32_t> key =
      should_seal(decoded->data_type()) ? std::optional(config_.e2e_key_id) : std::nullopt;
  auto bytes = pack_packet_wire(*decoded, reliable, info.shape, destinations, key);
  if (!bytes) return fail(bytes.error());
  return PacketForm(std::move(*bytes));
}

Result<SharedBytes> Router::seal_packed_for_side(const SharedBytes& bytes,
                                                 std::optional<ReliableHeader> reliable) {
  const auto view = bytes_of(bytes);
  auto wire = paths::read_checked_header(view);
  if (!wire) return fail(wire.error());
  if ((wire->reliable && (wire->reliable->flags & kReliableControl)) ||
      !should_seal(wire->data_type)) {
    return bytes;
  }
  // Already sealed and keeping its own header: nothing to change.
  if (!reliable && paths::is_sealed(view)) return bytes;
  const std::optional<ReliableHeader> header = reliable ? reliable : wire->reliable;
  auto decoded = unpack_packet(view);
  if (!decoded) return fail(decoded.error());
  const std::optional<std::uint32_t> key =
      should_seal(decoded->data_type()) ? std::optional(config_.e2e_key_id) : std::nullopt;
  return pack_packet_wire(*decoded, header, wire->shape, *wire->sender_hashes, key);
}

}  // namespace vrelmox
