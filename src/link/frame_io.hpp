// The frame entry points of a node's packed sides, over the node's locked tables: opening one
// received frame and writing the frames of one packed packet. Both keep the side's framing state
// (templates, timestamp contexts, chunk reassembly) in the node's link tables.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "config/error.hpp"
#include "config/shared.hpp"
#include "link/side_transport.hpp"
#include "node/node_state.hpp"

namespace vrelmox {

// One received frame opened: the packed packet it completes (none while it completes no packet
// yet), and the generation of the side it came in on, which the work taken in from it carries.
struct OpenedFrame {
  std::optional<SharedBytes> packet;
  std::uint64_t side_generation = 0;
};

// Checks the side (the node kind's "invalid side id" and "ingress disabled for side id") and
// opens one frame received on it. Unframed bytes pass through as they are.
template <class Kind>
Result<OpenedFrame> open_side_frame(NodeState<Kind>& state, std::uint64_t side,
                                    std::span<const std::uint8_t> bytes) {
  auto record = ingress_side(state, side);
  if (!record) return fail(record.error());
  auto packet = decode_side_frame(state.link.side_transport, side, bytes);
  if (!packet) return fail(packet.error());
  return OpenedFrame{std::move(*packet), (*record)->generation};
}

// The frames that carry one packed packet on `side` with the side's settings, in transmit
// order.
template <class Kind>
Result<SideFrames> write_side_frames(NodeState<Kind>& state, std::uint64_t side,
                                     const SideTransportConfig& settings,
                                     const SharedBytes& packet) {
  return encode_side_frames(state.link.side_transport, side, settings, packet);
}

}  // namespace vrelmox
