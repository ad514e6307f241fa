/*
 * Calls a side's transmit callback for the frames of one packet and adds up what came of it. The
 * three transmit functions differ in where their bytes come from and share transmit_one, which
 * makes the calls through side_tx_with_retries and updates one FramesOutcome. The first frame that
 * fails ends the packet, and its status becomes the outcome's.
 */
#include "link/side_send.hpp"

#include <array>

#include "config/saturating.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {

using paths::bytes_of;

CallbackAttempts side_tx_with_retries(const SideTx& tx, std::span<const std::uint8_t> frame,
                                      std::uint8_t priority, bool retried) {
  return call_side_callback(retried, [&]() -> Status {
    if (const auto* plain = std::get_if<SideTxPacked>(&tx)) return plain->call(frame);
    if (const auto* prioritised = std::get_if<SideTxPackedWithPriority>(&tx)) {
      return prioritised->call(frame, priority);
    }
    return fail(CoreError::bad_arg());  // a packet side takes no frames
  });
}

namespace {

// A decoded packet for an unframed side is packed on the stack when it fits.
constexpr std::size_t kStackPackBytes = 512;

// One frame handed to the callback, counted into `outcome`; false when it failed.
bool transmit_one(const SideTx& tx, std::span<const std::uint8_t> frame, bool retried,
                  std::uint8_t priority, FramesOutcome& outcome) {
  const CallbackAttempts sent = side_tx_with_retries(tx, frame, priority, retried);
  // Counted before the status is looked at, so a refused frame's calls are included. If the first
  // frame goes at once and the second fails three times, attempts is 4, frames_taken is 1 and
  // calls_again() gives 3.
  outcome.attempts = saturating_add(outcome.attempts, sent.attempts);
  if (!sent.status) {
    outcome.status = sent.status;
    return false;
  }
  outcome.bytes = saturating_add<std::uint64_t>(outcome.bytes, frame.size());
  ++outcome.frames_taken;
  return true;
}

}  // namespace

FramesOutcome transmit_frames(const SideTx& tx, const SideFrames& frames, bool retried,
                              std::uint8_t priority) {
  FramesOutcome outcome;
  for (const SharedBytes& frame : frames) {
    if (!transmit_one(tx, bytes_of(frame), retried, priority, outcome)) break;
  }
  return outcome;
}

FramesOutcome transmit_unframed(const SideTx& tx, std::span<const std::uint8_t> packed,
                                bool retried, std::uint8_t priority) {
  FramesOutcome outcome;
  transmit_one(tx, packed, retried, priority, outcome);
  return outcome;
}

FramesOutcome transmit_unframed_packet(const SideTx& tx, const Packet& packet, bool retried,
                                       std::uint8_t priority) {
  std::array<std::uint8_t, kStackPackBytes> scratch;
  auto length = pack_packet_into(packet, scratch);
  if (!length) return {fail(length.error())};
  // A length above 512 means the packet did not fit in `scratch`, so its contents are not sent and
  // the packet is packed again on the heap.
  if (*length <= scratch.size()) {
    return transmit_unframed(tx, std::span<const std::uint8_t>(scratch).first(*length), retried,
                             priority);
  }
  auto spill = pack_packet(packet);
  if (!spill) return {fail(spill.error())};
  return transmit_unframed(tx, bytes_of(*spill), retried, priority);
}

}  // namespace vrelmox
