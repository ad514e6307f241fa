/*
 * Finds the stream, a side id paired with a data type, that a transmit record may be held for. A
 * record not bound for a side, or whose type cannot be read, gets none and is never set aside.
 */
#include "queue/transmit_queue.hpp"

#include <variant>

#include "queue/node_kind.hpp"
#include "queue/packet_paths.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {

std::optional<TxStreamKey> RouterTxStream::operator()(const TxRecord& record) const {
  const auto* to_side = std::get_if<TxItem::ToSide>(&record.item.value);
  if (!to_side) return std::nullopt;
  auto type = packet_header_view(to_side->packet);
  if (!type) return std::nullopt;
  return TxStreamKey{to_side->side, *type};
}

std::optional<TxStreamKey> RelayTxStream::operator()(const RelayTxItem& item) const {
  if (item.data_type) return TxStreamKey{item.destination, *item.data_type};
  if (const Packet* decoded = item.form.packet()) {
    return TxStreamKey{item.destination, decoded->data_type()};
  }
  // A form that is not decoded is taken as packed, so its type is read from the bytes.
  auto type = packed_data_type(paths::bytes_of(*item.form.packed()));
  if (!type) return std::nullopt;
  return TxStreamKey{item.destination, *type};
}

}  // namespace vrelmox
