// Conversion of a C PacketView into a core Packet, shared by every exported function that takes
// a packet from C.
#pragma once

#include <optional>
#include <span>

#include "packet/packet.hpp"
#include "vrelmox.h"

namespace vrelmox::capi {

// The packet a view describes, with a fresh packet id; absent when the view makes no valid
// packet: an unregistered type or endpoint, a NULL array with a nonzero count, a sender that is
// not UTF-8, data_size different from payload_len, or any refusal of Packet::create. Callers
// report the absence with their own status (-10 for the packet functions, -3 for the node
// functions).
std::optional<Packet> packet_from_c_view(const PacketView& view);

// What packet_from_c_view checks of a view, with the shared parts the packet is built from
// (borrowed from the calling thread's memo of the views it saw last: they stay valid until the
// thread's next check); absent exactly when packet_from_c_view gives no packet. Packing from
// these parts gives the bytes packing the built packet would give.
struct CheckedView {
  std::uint32_t data_type = 0;
  const SharedString& sender;
  const SharedIdList& endpoints;
  std::span<const std::uint8_t> payload;
  WireShape shape;  // the registry's shape of the type
};
std::optional<CheckedView> check_c_view(const PacketView& view);

}  // namespace vrelmox::capi
