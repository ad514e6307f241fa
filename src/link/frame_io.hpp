// The frame entry points of a node's packed sides, over the node's locked tables: opening one
// received frame, writing the frames of one packed packet, and settling what the writer decided
// once the frames reached the side's callback. All keep the side's framing state (templates,
// timestamp contexts, chunk reassembly) in the node's link tables and count in its side
// counters; what differs between the node kinds is read from their policy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config/error.hpp"
#include "config/shared.hpp"
#include "link/side_frame.hpp"
#include "link/side_transport.hpp"
#include "node/node_state.hpp"

namespace vrelmox {

// What the readers hold of unfinished frames is charged to the node's shared queue budget, in
// its SideReassembly class (free room only), and kept in its totals.
template <class Kind>
ReassemblyAccount reassembly_account(NodeState<Kind>& state) {
  return ReassemblyAccount{[](void* tables, std::uint64_t cost) {
                             return admit_to_shared_budget(*static_cast<NodeTables<Kind>*>(tables),
                                                           cost, QueueBudgetClass::SideReassembly);
                           },
                           &state.tables, &state.tables.side_reassembly_bytes,
                           &state.tables.side_reassembly_items};
}

// The processing calls' look at what every side holds of frames that complete no packet: those
// that waited longer than kPartialFrameMaxIdleMs at `now_ms` are let go (expire_partial_frames),
// whether or not anything comes in on their side. Nothing to do while the sides hold none.
template <class Kind>
void expire_partial_frames(NodeState<Kind>& state, std::uint64_t now_ms) {
  if (state.tables.side_reassembly_items == 0) return;
  const ReassemblyAccount account = reassembly_account(state);
  const bool covered = !state.tables.topology.empty();
  for (auto& [side, framing] : state.link.side_transport) {
    expire_partial_frames(framing, state.counters, side, now_ms, account, covered);
  }
}

// One received frame opened: the packed packet it completes (none while it completes no packet
// yet), the packets of Compact frames that waited for the template it taught (in the order they
// came in, after it), and the generation of the side it came in on, which the work taken in from
// it carries.
struct OpenedFrame {
  std::optional<SharedBytes> packet;
  std::vector<SharedBytes> released;
  std::uint64_t side_generation = 0;
};

// Checks the side (the node kind's "invalid side id" and "ingress disabled for side id") and
// opens one frame received on it. Unframed bytes pass through as they are. `now_ms` is the
// node's clock, read before locking when side_frame_needs_clock(bytes) says the frame needs it.
// open_side_frame of a side frame (bytes side_frame_kind_byte recognises). Out of line, so that
// the unframed path stays small enough for its moves to be inlined.
template <class Kind>
[[gnu::noinline]] Result<OpenedFrame> open_framed_side_frame(NodeState<Kind>& state,
                                                             std::uint64_t side,
                                                             const NodeSide& record,
                                                             std::span<const std::uint8_t> bytes,
                                                             std::uint64_t now_ms) {
  const SideReadRules rules{record.transport->max_side_transport_templates,
                            Kind::kRefusesUnknownCompactTemplate, now_ms,
                            reassembly_account(state)};
  auto decoded = decode_side_frame(state.link.side_transport, state.counters, side, bytes, rules);
  if (!decoded) return fail(decoded.error());
  // Any sound frame shows the neighbour is there, a template or a chunk as much as a packet.
  state.tables.topology.hear(side);
  return OpenedFrame{std::move(decoded->packet), std::move(decoded->released), record.generation};
}

template <class Kind>
Result<OpenedFrame> open_side_frame(NodeState<Kind>& state, std::uint64_t side,
                                    std::span<const std::uint8_t> bytes, std::uint64_t now_ms) {
  auto record = ingress_side(state, side);
  if (!record) return fail(record.error());
  if (side_frame_kind_byte(bytes)) {
    return open_framed_side_frame(state, side, **record, bytes, now_ms);
  }
  // Bytes that are no side frame are the packet itself, copied straight into the result.
  Result<OpenedFrame> opened(std::in_place);
  if constexpr (Kind::kRecyclesReceivedCopies) {
    opened->packet.emplace(SharedBytes::kRecycledCopy, bytes);
  } else {
    opened->packet.emplace(make_shared_bytes(bytes));
  }
  opened->side_generation = (*record)->generation;
  return opened;
}

// The frames that carry one packed packet on `side` with the side's settings, in transmit order,
// and what to settle once they are all transmitted (settle_side_frames). `whole`: a Full frame
// even where a Compact one would do (hop-by-hop resends). `now_ms`: the node's clock.
template <class Kind>
Result<WrittenFrames> write_side_frames(NodeState<Kind>& state, std::uint64_t side,
                                        const SideTx& tx, const SideTransportConfig& settings,
                                        const SharedBytes& packet, std::uint64_t now_ms,
                                        bool whole = false) {
  // A side gone since the send took its callback `tx` is written nothing: a side that took its
  // id has framing state of its own, which frames for another link must not touch.
  if (!sending_side(state, side, tx)) return fail(invalid_side_error<Kind>());
  return encode_side_frames(state.link.side_transport, state.counters, side, settings, packet,
                            now_ms, whole);
}

// After every frame of a packet reached the side's callback: the writer's decision takes effect
// (a Full frame's template is known to the send half, a Compact frame counts towards its
// refresh). Frames that were not all transmitted leave the state as it was.
template <class Kind>
void settle_side_frames(NodeState<Kind>& state, std::uint64_t side, const FrameCommit& commit) {
  // A packet sent unframed, or in frames that use no template, has nothing to settle.
  if (commit.kind == FrameCommit::Kind::None) return;
  commit_side_frames(state.link.side_transport, state.counters, side, commit);
}

// The settings of a side added for small packets with a frame limit (profile "canonical"): a
// Router frames through templates even without a limit, a Relay only with one.
template <class Kind>
SideTransportConfig small_packet_settings(std::uint64_t max_frame_bytes) {
  SideTransportConfig settings = SideTransportConfig::small_packets(max_frame_bytes);
  settings.header_template_enabled =
      max_frame_bytes > 0 || Kind::kSmallPacketSidesTemplateWithoutLimit;
  return settings;
}

}  // namespace vrelmox
