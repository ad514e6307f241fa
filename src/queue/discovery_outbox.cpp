#include "queue/discovery_outbox.hpp"

#include <algorithm>
#include <utility>

#include "config/saturating.hpp"

namespace vrelmox {

namespace {

// A held record beside its packet, and each side it still owes.
constexpr std::uint64_t kHeldRecordBytes = 96;
constexpr std::uint64_t kTargetBytes = 8;

bool same_key(const HeldDiscovery& a, const HeldDiscovery& b) {
  return a.own == b.own && a.source == b.source && a.type == b.type && a.sender == b.sender;
}

}  // namespace

std::uint64_t DiscoveryOutbox::cost_of(const HeldDiscovery& entry) {
  const std::uint64_t form = relay_tx_item_byte_cost(RelayTxItem{{}, 0, entry.form, 0});
  return saturating_add(saturating_add(form, kHeldRecordBytes),
                        saturating_mul<std::uint64_t>(kTargetBytes, entry.targets.size()));
}

void DiscoveryOutbox::hold(HeldDiscovery entry) {
  if (entry.targets.empty()) return;
  HeldDiscovery* placed = nullptr;
  for (HeldDiscovery& older : entries_) {
    if (!same_key(older, entry)) continue;
    std::erase_if(older.targets, [&](std::uint64_t side) {
      return std::find(entry.targets.begin(), entry.targets.end(), side) != entry.targets.end();
    });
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
  HeldCopy copy{RelayTxItem{front.source, front.targets.front(), front.form, front.priority,
                            front.reliable_at, front.type, front.permitted_at},
                front.own};
  used_bytes_ -= std::min(used_bytes_, kTargetBytes);
  front.targets.erase(front.targets.begin());
  if (front.targets.empty()) {
    // The last copy takes the packet itself.
    copy.item.form = std::move(front.form);
    entries_.pop_front();
    recount();
  }
  return copy;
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
  for (HeldDiscovery& held : entries_) std::erase(held.targets, side);
  std::erase_if(entries_, [](const HeldDiscovery& held) { return held.targets.empty(); });
  recount();
}

void DiscoveryOutbox::count_lost_copy() {
  evictions_ = saturating_add<std::uint64_t>(evictions_, 1);
}

bool DiscoveryOutbox::evict_one() {
  if (entries_.empty()) return false;
  entries_.pop_back();
  evictions_ = saturating_add<std::uint64_t>(evictions_, 1);
  recount();
  return true;
}

void DiscoveryOutbox::clear() {
  entries_.clear();
  used_bytes_ = 0;
}

void DiscoveryOutbox::recount() {
  std::uint64_t total = 0;
  for (const HeldDiscovery& held : entries_) total = saturating_add(total, cost_of(held));
  used_bytes_ = total;
}

}  // namespace vrelmox
