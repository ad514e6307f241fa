#include "link/e2e_pending.hpp"

#include <algorithm>
#include <utility>

#include "config/tuning.hpp"

namespace vrelmox {

void record_e2e_pending(LinkTables& link, std::uint64_t identity, PacketForm packet,
                        E2eDestinations destinations, std::uint64_t now_ms) {
  E2ePending& pending = link.e2e_pending;
  const std::uint64_t limit =
      std::max<std::uint64_t>(runtime_tuning::reliable_max_end_to_end_pending(), 1);
  if (pending.entries.erase(identity) != 0) std::erase(pending.order, identity);
  while (!pending.order.empty() && pending.entries.size() >= limit) {
    pending.entries.erase(pending.order.front());
    pending.order.pop_front();
  }
  const bool had = !destinations.empty();
  pending.entries.insert_or_assign(
      identity, E2ePendingEntry{std::move(packet), std::move(destinations), now_ms, 0, had, false});
  pending.order.push_back(identity);
}

std::optional<E2eResend> take_e2e_resend(LinkTables& link, std::uint64_t key,
                                         std::uint64_t now_ms) {
  E2ePending& pending = link.e2e_pending;
  auto entry = pending.entries.find(key);
  if (entry == pending.entries.end()) return std::nullopt;  // acknowledged or dropped meanwhile
  entry->second.retransmit_queued = false;
  entry->second.last_send_ms = now_ms;
  E2eResend resend{entry->second.packet, {}, false};
  for (const auto& [node, side] : entry->second.destinations) resend.targets.push_back(side);
  std::sort(resend.targets.begin(), resend.targets.end());
  resend.targets.erase(std::unique(resend.targets.begin(), resend.targets.end()),
                       resend.targets.end());
  if (resend.targets.empty()) {
    if (entry->second.had_destinations) {
      // Every destination has acknowledged.
      pending.entries.erase(entry);
      std::erase(pending.order, key);
      return std::nullopt;
    }
    resend.select_routes = true;
  }
  return resend;
}

}  // namespace vrelmox
