// Receive state of one hop-by-hop reliable stream, per (side id, data type): the next sequence
// number that can be delivered, the frames that arrived ahead of it (an ordered stream) or the
// sequences already delivered above it (an unordered one), and how long the gap before them has
// been asked for.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "config/shared.hpp"

namespace vrelmox {

struct ReliableRxState {
  std::uint32_t expected = 1;
  // Early frames by sequence number; every one is charged to the node's shared queue budget.
  std::map<std::uint32_t, SharedBytes> buffered;
  // An unordered stream delivers frames as they come: `expected` is its lowest sequence not yet
  // delivered, and these the sequences above it that were. A copy of either is not delivered
  // again however late it comes, which the node's recent-id ring alone cannot promise.
  std::set<std::uint32_t> delivered;
  // Periods of reliable_retransmit_ms during which the frame `expected` was asked for and did not
  // come, and when the latest one began (absent until the retransmit scan first sees the gap,
  // so that receiving reads no clock); both start again whenever `expected` moves. A gap asked
  // for through more than reliable_max_retries periods is one the sender has given up: it is
  // skipped.
  std::uint32_t gap_requests = 0;
  std::optional<std::uint64_t> gap_request_ms;

  // The sender's lives. A node that restarts numbers its streams from 1 again; a frame this
  // stream delivered under a number is told from a new frame under it by its fingerprint
  // (reliable_frame_fingerprint). `first_frames[n - 1]` is the fingerprint of the frame
  // delivered as number n in the sender's present life (0: none), for the first numbers only
  // (up to reliable_max_pending, at most kFirstFramesKept): a frame under one of them that is
  // not the one delivered, or one below `life_floor` (the lowest number this life can take), comes
  // from the sender's next life, and the stream starts afresh with it. A stream that began
  // midway raises `life_floor` to its first number delivered once it gives up the frames before
  // it: the sender's next life numbers from 1 under numbers this stream never delivered.
  static constexpr std::uint32_t kFirstFramesKept = 256;
  bool started = false;  // a sequenced frame was taken in the sender's present life
  std::uint32_t life_floor = 1;
  std::vector<std::uint32_t> first_frames;
  // The stream began in the middle of its sender's numbering (this node restarted, or its side
  // is new): the frames before its first one may be gone for good, so the gap before the first
  // is skipped after a few request periods instead of reliable_max_retries. Cleared once the
  // stream delivers in order.
  bool joined_midway = false;
};

// (side id, data type id) -> state, in that key order.
using ReliableRxKey = std::pair<std::uint64_t, std::uint32_t>;
using ReliableRxMap = std::map<ReliableRxKey, ReliableRxState>;

}  // namespace vrelmox
