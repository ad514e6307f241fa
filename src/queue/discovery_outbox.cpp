/*
 * Holds discovery packets until their copies can go out, one record per packet with the set of
 * sides it is still due on. Records enter through hold and leave from the front through take_copy,
 * one side per call, while the drop functions and evict_one remove them early. No record stays
 * without a target, which take_copy relies on when it reads the first side unchecked. recount
 * rebuilds the byte total from the records.
 */
#include "queue/discovery_outbox.hpp"

#include <algorithm>
#include <utility>

#include "config/saturating.hpp"

namespace vrelmox {

namespace {

// A held record beside its packet and its sides.
constexpr std::uint64_t kHeldRecordBytes = 96;

// The source side is part of the key, so the same sender and type heard from two sides stay two
// records.
bool same_key(const HeldDiscovery& a, const HeldDiscovery& b) {
  return a.own == b.own && a.source == b.source && a.type == b.type && a.sender == b.sender;
}

}  // namespace

// Prices the packet as the transmit queue item it will become, then adds the fixed record size and
// what the target set keeps on the heap.
std::uint64_t DiscoveryOutbox::cost_of(const HeldDiscovery& entry) {
  const std::uint64_t form = relay_tx_item_byte_cost(RelayTxItem{{}, 0, entry.form, 0});
  return saturating_add(saturating_add(form, kHeldRecordBytes), entry.targets.heap_bytes());
}

void DiscoveryOutbox::hold(HeldDiscovery entry) {
  if (entry.targets.empty()) return;
  HeldDiscovery* placed = nullptr;
  for (HeldDiscovery& older : entries_) {
    if (!same_key(older, entry)) continue;
    // The newer packet takes over the sides both name. An older one due on 1 and 2 keeps only 1
    // when the newer is due on 2 and 3; one due on 2 alone is emptied, and the newer takes its
    // place in line instead of going to the back.
    older.targets.erase_all(entry.targets);
    if (older.targets.empty() && !placed) {
      older = std::move(entry);
      placed = &older;
    }
  }
  std::erase_if(entries_, [](const HeldDiscovery& held) { return held.targets.empty(); });
  if (!placed) entries_.push_back(std::move(entry));
  while (entries_.size() > kMaxEntries) {
    entries_.pop_front();
    evictions_ = saturating_add<std::uint64_t>(evictions_, 1);
  }
  recount();
}

std::optional<HeldCopy> DiscoveryOutbox::take_copy() {
  if (entries_.empty()) return std::nullopt;
  HeldDiscovery& front = entries_.front();
  const std::uint64_t side = *front.targets.first();
  HeldCopy copy{RelayTxItem{front.source, side, front.form, front.priority, front.reliable_at,
                            front.type, front.permitted_at},
                front.own};
  front.targets.erase(side);
  if (front.targets.empty()) {
    // The last copy takes the packet itself.
    note_served(front);
    copy.item.form = std::move(front.form);
    entries_.pop_front();
    recount();
  }
  return copy;
}

// The running count serves as a clock, so a larger value means served later. Only a packet's last
// copy gets here.
void DiscoveryOutbox::note_served(const HeldDiscovery& entry) {
  served_count_ = saturating_add<std::uint64_t>(served_count_, 1);
  served_.insert_or_assign(std::pair(entry.own, entry.sender), served_count_);
  if (served_.size() > kMaxEntries) {
    const auto earliest = [](const auto& a, const auto& b) { return a.second < b.second; };
    served_.erase(std::min_element(served_.begin(), served_.end(), earliest));
  }
}

std::uint64_t DiscoveryOutbox::served_at(const HeldDiscovery& entry) const {
  const auto it = served_.find(std::pair(entry.own, entry.sender));
  // Recorded counts start at 1, so 0 ranks a sender with no record as served before the others.
  return it == served_.end() ? 0 : it->second;
}

void DiscoveryOutbox::drop_sender(std::string_view sender) {
  const std::size_t before = entries_.size();
  std::erase_if(entries_,
                [&](const HeldDiscovery& held) { return !held.own && held.sender == sender; });
  if (entries_.size() != before) recount();
}

void DiscoveryOutbox::drop_own() {
  const std::size_t before = entries_.size();
  std::erase_if(entries_, [](const HeldDiscovery& held) { return held.own; });
  if (entries_.size() != before) recount();
}

void DiscoveryOutbox::drop_source(std::uint64_t side) {
  const std::size_t before = entries_.size();
  std::erase_if(entries_, [&](const HeldDiscovery& held) { return held.source == side; });
  if (entries_.size() != before) recount();
}

void DiscoveryOutbox::drop_target(std::uint64_t side) {
  for (HeldDiscovery& held : entries_) held.targets.erase(side);
  std::erase_if(entries_, [](const HeldDiscovery& held) { return held.targets.empty(); });
  // Recounts even if no record left, because a smaller target set can change a record's cost.
  recount();
}

void DiscoveryOutbox::count_lost_copy() {
  evictions_ = saturating_add<std::uint64_t>(evictions_, 1);
}

bool DiscoveryOutbox::evict_one() {
  if (entries_.empty()) return false;
  // The latest served, the newest among equals.
  auto victim = entries_.begin();
  std::uint64_t victim_served = served_at(*victim);
  for (auto it = std::next(victim); it != entries_.end(); ++it) {
    // With served counts 3, 0, 3 the third record goes: ties move the victim towards the back.
    if (const std::uint64_t served = served_at(*it); served >= victim_served) {
      victim = it;
      victim_served = served;
    }
  }
  entries_.erase(victim);
  evictions_ = saturating_add<std::uint64_t>(evictions_, 1);
  recount();
  return true;
}

// The eviction count and the serving clock carry on.
void DiscoveryOutbox::clear() {
  entries_.clear();
  used_bytes_ = 0;
  served_.clear();
}

void DiscoveryOutbox::recount() {
  std::uint64_t total = 0;
  for (const HeldDiscovery& held : entries_) total = saturating_add(total, cost_of(held));
  used_bytes_ = total;
}

}  // namespace vrelmox
