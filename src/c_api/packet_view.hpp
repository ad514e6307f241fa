// Conversion of a C PacketView into a core Packet, shared by every exported function that takes
// a packet from C.
#pragma once

#include <optional>

#include "packet/packet.hpp"
#include "vrelmox.h"

namespace vrelmox::capi {

// The packet a view describes, with a fresh packet id; absent when the view makes no valid
// packet: an unregistered type or endpoint, a NULL array with a nonzero count, a sender that is
// not UTF-8, data_size different from payload_len, or any refusal of Packet::create. Callers
// report the absence with their own status (-10 for the packet functions, -3 for the node
// functions).
std::optional<Packet> packet_from_c_view(const PacketView& view);

}  // namespace vrelmox::capi
