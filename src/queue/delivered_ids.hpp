// The duplicate filter's long memory: the identities of the packets a node delivered and
// acknowledged end to end, kept for as long as their origin may still send them again.
//
// The recent-id ring remembers the last max_recent_rx_ids packets whatever they are; at a
// hundred packets a second that is about a second, while an origin retransmits a delivery that
// it has not seen acknowledged for reliable_max_retries periods of reliable_retransmit_ms (1.8 s
// with the defaults) and more when its queue is busy. An identity stays here for twice the
// longest the origin keeps retransmitting, counted from the first pass of the node's end-to-end
// retransmit scan after the delivery (its copies come at least one period apart, so that window
// holds all of them with room for queueing on the way). The table's bytes count in the node's shared queue budget (a fixed estimate per
// identity); when the budget needs room, its oldest identities leave before anything else.
#pragma once

#include <cstdint>
#include <deque>
#include <unordered_set>
#include <utility>

namespace vrelmox {

class DeliveredIds {
 public:
  // The budget estimate of one identity: its key, its time and its place in both containers.
  static constexpr std::uint64_t kBytesPerId = 32;

  bool empty() const { return order_.empty(); }
  std::size_t size() const { return order_.size(); }
  std::uint64_t used_bytes() const { return order_.size() * kBytesPerId; }
  bool contains(std::uint64_t identity) const { return ids_.contains(identity); }

  // Records `identity` as delivered; one already recorded stays as it is. Its time is the next
  // expiry pass's (the delivery reads no clock of its own).
  void record(std::uint64_t identity) {
    if (!ids_.insert(identity).second) return;
    order_.emplace_back(identity, kUnstamped);
  }
  // An expiry pass at `now_ms`: the identities recorded since the last pass take `now_ms` as
  // their time, and those recorded more than `hold_ms` before `now_ms` are forgotten (none while
  // the clock reads earlier than their time).
  void expire(std::uint64_t now_ms, std::uint64_t hold_ms) {
    for (auto it = order_.rbegin(); it != order_.rend() && it->second == kUnstamped; ++it) {
      it->second = now_ms;
    }
    while (!order_.empty() && now_ms > order_.front().second &&
           now_ms - order_.front().second > hold_ms) {
      pop_oldest();
    }
  }
  // Forgets the oldest identity; false when there is none.
  bool pop_oldest() {
    if (order_.empty()) return false;
    ids_.erase(order_.front().first);
    order_.pop_front();
    return true;
  }

 private:
  static constexpr std::uint64_t kUnstamped = ~std::uint64_t{0};

  std::unordered_set<std::uint64_t> ids_;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> order_;  // (identity, delivered at)
};

// How long a delivered identity is kept: twice the longest an origin retransmits, from the
// runtime tuning settings read now ((reliable_max_retries + 1) x reliable_retransmit_ms x 2).
std::uint64_t delivered_id_hold_ms();

}  // namespace vrelmox
