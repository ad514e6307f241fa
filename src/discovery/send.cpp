/*
 * Settles how much a side is told in an announcement and builds some of the content sent. The gate
 * keeps its schedule in the caller's timer map, so asking it is not a mere query: a Full or Light
 * answer for a slow side uses up that turn. The remaining functions hold no state and work from
 * their arguments alone.
 */
#include "discovery/send.hpp"

#include <algorithm>

#include "discovery/payload_io.hpp"

namespace vrelmox {

SideAnnouncement slow_link_gate(std::map<std::uint64_t, SlowLinkAnnounceTimer>& timers,
                                const RouteTable& routes, std::uint64_t side,
                                std::uint64_t now_ms) {
  const auto probe = routes.link_probes.find(side);
  // A side without a probe, or whose probe has no samples yet, is treated as not slow.
  const bool slow = probe != routes.link_probes.end() && probe->second.sample_count != 0 &&
                    link_probe_is_slow(probe->second, now_ms);
  if (!slow) {
    // Dropping the timer means a side that turns slow again gets a full announcement at once.
    timers.erase(side);
    return SideAnnouncement::Full;
  }
  const auto [timer, created] = timers.try_emplace(side);
  // Full is tested before Light, so it wins when both are due. A side turning slow at 1000 gets
  // Full, nothing until 16000, then Light, and Full again at 121000.
  if (created || now_ms >= timer->second.next_full_ms) {
    // Saturating, as a wrapped sum would be a small time that is already due.
    timer->second.next_full_ms = saturating_add(now_ms, kSlowLinkFullAnnounceMs);
    timer->second.next_light_ms = saturating_add(now_ms, kSlowLinkLightAnnounceMs);
    return SideAnnouncement::Full;
  }
  if (now_ms < timer->second.next_light_ms) return SideAnnouncement::None;
  timer->second.next_light_ms = saturating_add(now_ms, kSlowLinkLightAnnounceMs);
  return SideAnnouncement::Light;
}

std::vector<std::uint32_t> announced_network_variables(const TopologyTable& table,
                                                       std::span<const std::uint32_t> own,
                                                       std::uint64_t exclude_side,
                                                       std::uint64_t now_ms) {
  std::vector<std::uint32_t> ids(own.begin(), own.end());
  for (const auto& [side, entry] : table) {
    // Ids heard on the excluded side are not told back to it, unless the node or another live side
    // has them too.
    if (side == exclude_side || !topology_live(now_ms, entry.last_seen_ms)) continue;
    ids.insert(ids.end(), entry.network_variables.begin(), entry.network_variables.end());
  }
  // Own {7} and a live side's {3, 7} give {3, 7}.
  sort_dedup_ids(ids);
  return ids;
}

AddressRecord address_record_for_entry(const DiscoverySideEntry& entry,
                                       const NodeIdentity& identity, std::string_view sender) {
  AddressRecord record;
  record.address_mode = static_cast<std::uint8_t>(identity.address_mode);
  record.state = entry.responder ? 1 : 0;
  record.current_address = identity.address;
  record.requested_address = identity.requested_address;
  record.birth_ms = identity.birth_ms;
  record.owner_hash = identity.owner_hash;
  record.hostname = std::string(sender);
  // The writer drops 201 and sorts the lists.
  record.endpoints = entry.endpoints;
  record.network_variables = entry.network_variables;
  record.timesync_sources = entry.timesync_sources;
  record.link = entry.link;
  return record;
}

Result<Packet> light_announce_packet(std::string_view sender, std::uint64_t timestamp_ms) {
  return encode_discovery_announce(sender, timestamp_ms, {});
}

Result<Packet> leave_packet(std::string_view sender, std::uint64_t timestamp_ms) {
  return make_discovery_packet(kTypeDiscoveryLeave, sender, timestamp_ms, {});
}

}  // namespace vrelmox
