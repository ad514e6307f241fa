/*
 * Extracts from a packet what target selection needs and narrows candidate sides by what their
 * announcers have described. Decoded and packed packets give the same SelectionPacket, whose
 * endpoint ids are sorted because the searches here rely on that order. For the nearest sides,
 * serving_sides runs a breadth-first search per live announcer through serving_board_distance and
 * compares the hop counts. For retries, retain_unacked_sides drops sides whose wanted boards have
 * all acknowledged. The topology is only read; the one state kept between calls is the per-thread
 * heartbeat id.
 */
#include "routing/target_selection.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include "link/e2e_ack.hpp"
#include "link/e2e_pending.hpp"
#include "queue/packet_paths.hpp"
#include "wire_format/node_key.hpp"

namespace vrelmox {

namespace {

// A linear search, so the keys may come in any order.
bool holds(std::span<const std::uint64_t> keys, std::uint64_t key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The packet's endpoints must be sorted ascending for the binary search; the board's own list may
// be in any order.
bool shares_endpoint(std::span<const std::uint32_t> board_endpoints,
                     std::span<const std::uint32_t> endpoints) {
  return std::any_of(board_endpoints.begin(), board_endpoints.end(), [&](std::uint32_t id) {
    return std::binary_search(endpoints.begin(), endpoints.end(), id);
  });
}

// Does `board` serve the target: the destination itself, or with no destination a board that
// lists one of the packet's endpoints?
bool board_serves(const TopologyBoard& board, std::optional<std::uint64_t> target,
                  std::span<const std::uint32_t> endpoints) {
  // A given target decides alone, and the endpoints are then ignored.
  if (target) return sender_hash(board.sender_id) == *target;
  return shares_endpoint(board.endpoints, endpoints);
}

}  // namespace

namespace {

// A reading of the packet's type, endpoint ids (ascending, without repeats, kept inline for the
// short lists packets carry) and destinations (null: none), with the acknowledged identity of an
// end-to-end acknowledgement. Built in the result it is returned in: a reading is not moved on
// its way out.
Result<SelectionPacket> selection_reading(const PacketForm& packet, std::uint32_t type,
                                          std::span<const std::uint32_t> endpoints,
                                          const SharedHashList& destinations) {
  Result<SelectionPacket> read(std::in_place);
  read->type = type;
  std::vector<std::uint32_t> storage;
  for (std::uint32_t id : paths::sorted_unique_view(endpoints, storage)) {
    read->endpoints.push_back(id);
  }
  if (destinations) {
    read->destinations = destinations;
  } else {
    // Gives the reading an empty list instead of a null one.
    read->destinations = empty_hash_list();
  }
  // An acknowledgement whose content cannot be parsed fails the whole reading, replacing the
  // fields already filled in. For other types the acknowledged identity is left unset.
  if (type == kTypeReliableAck) {
    auto acked = parse_e2e_ack(packet);
    if (acked) {
      read->acked = *acked;
    } else {
      read = fail(acked.error());
    }
  }
  return read;
}

}  // namespace

// A decoded packet is read directly, after validation if asked. A packed one has only its header
// peeked, and validate changes nothing on that path; an unreadable header is returned as the
// error.
Result<SelectionPacket> read_selection_packet(const PacketForm& packet, bool validate) {
  if (const Packet* decoded = packet.packet()) {
    if (validate) {
      if (Status valid = decoded->validate(); !valid) return fail(valid.error());
    }
    return selection_reading(packet, decoded->data_type(), decoded->endpoints(),
                             decoded->shared_sender_hashes());
  }
  auto header = peek_header(paths::bytes_of(*packet.packed()));
  if (!header) return fail(header.error());
  return read_selection_packet(packet, *header);
}

// Spares a caller that already holds the packet's header a second peek. The header's endpoint list
// is dereferenced, so it must be present.
Result<SelectionPacket> read_selection_packet(const PacketForm& packet,
                                              const PacketHeader& header) {
  return selection_reading(packet, header.data_type, *header.endpoints, header.sender_hashes);
}

std::vector<std::uint32_t> remote_endpoints(std::span<const std::uint32_t> endpoints,
                                            std::span<const std::uint32_t> served,
                                            bool only_unhandled) {
  std::vector<std::uint32_t> remote;
  remote_endpoints_into(remote, endpoints, served, only_unhandled);
  return remote;
}

// Refills a buffer the caller can reuse. It is cleared first, so endpoints and served must not
// view the same vector; served must be sorted.
void remote_endpoints_into(std::vector<std::uint32_t>& remote,
                           std::span<const std::uint32_t> endpoints,
                           std::span<const std::uint32_t> served, bool only_unhandled) {
  remote.clear();
  if (only_unhandled) {
    for (std::uint32_t endpoint : endpoints) {
      // Time sync and discovery endpoints count as remote even when they are served locally.
      if (endpoint == kEndpointTimeSync || endpoint == kEndpointDiscovery ||
          !std::binary_search(served.begin(), served.end(), endpoint)) {
        remote.push_back(endpoint);
      }
    }
  }
  // Covers both the call without filtering and a filter that left nothing. For ordinary endpoints
  // {3, 7}, served {3} gives {7}, while served {3, 7} gives the full {3, 7}, so the result is
  // empty only when the packet has no endpoints.
  if (remote.empty()) remote.assign(endpoints.begin(), endpoints.end());
}

std::optional<std::uint32_t> heartbeat_data_type_id() {
  // The registry's generation tells when the answer may have changed; the lookup copies a whole
  // definition, so each thread keeps its last answer.
  struct Memo {
    std::uint64_t generation = 0;
    bool valid = false;
    std::optional<std::uint32_t> id;
  };
  thread_local Memo memo;
  const SchemaRegistry& registry = SchemaRegistry::global();
  const std::uint64_t generation = registry.generation();
  // The valid flag is needed because a fresh memo's generation of 0 could equal the registry's. A
  // name that is not found is remembered too, until the generation changes. The generation is read
  // before the lookup, so a change in between causes another lookup next time.
  if (!memo.valid || memo.generation != generation) {
    const auto found = registry.find_data_type_by_name("HEARTBEAT");
    memo = Memo{generation, true, found ? std::optional(found->id) : std::nullopt};
  }
  return memo.id;
}

// Destinations are sender hashes, so the name is hashed before comparing.
bool board_is_destination(std::string_view name, std::span<const std::uint64_t> destinations) {
  return holds(destinations, sender_hash(name));
}

// Counts hops from the start name to the nearest serving board: 0 if the start itself serves, 2 if
// it links to a board that links to the serving one. Nothing is returned when no board serves the
// target or no described link path leads to one.
std::optional<std::uint64_t> serving_board_distance(std::optional<std::uint64_t> target,
                                                    std::span<const std::uint32_t> endpoints,
                                                    std::string_view start,
                                                    const TopologyAnnouncer& announcer,
                                                    bool past_unnamed) {
  // These views point into the announcer's boards, which must stay unchanged during the search.
  std::vector<std::string_view> serving;
  for (const TopologyBoard& board : announcer.routers) {
    if (board_serves(board, target, endpoints)) serving.push_back(board.sender_id);
  }
  if (serving.empty()) {
    // Without a serving board, an endpoint search can still rely on the announcer's flat list of
    // reachable endpoints. That list gives no path, so the huge distance makes it lose to a side
    // with a walked one. A named destination has no such fallback.
    if (target || !shares_endpoint(announcer.reachable_endpoints, endpoints)) return std::nullopt;
    return std::uint64_t{0x7FFFFFFFFFFFFFFF};
  }
  // Breadth first over the links the boards describe, from the announcer itself. Every Relay
  // left unnamed is "RELAY": a link to that name may lead to any of them. The announcer, when
  // it is one, is followed by its own description alone; a "RELAY" further on is no way through
  // (else a Relay heard here would seem one hop from every node beside another unnamed Relay).
  std::deque<std::pair<std::string_view, std::uint64_t>> queue{{start, 0}};
  std::set<std::string_view> visited;
  while (!queue.empty()) {
    const auto [name, distance] = queue.front();
    queue.pop_front();
    // A name can be queued more than once before it is visited. Breadth-first order means its
    // first removal carries the shortest distance, and later ones are skipped.
    if (!visited.insert(name).second) continue;
    // Tested before the unnamed Relay rule, so such a Relay can still be the end of a path even
    // where it may not be passed through.
    if (std::find(serving.begin(), serving.end(), name) != serving.end()) return distance;
    const bool unnamed = name == "RELAY" && !past_unnamed;
    if (unnamed && distance > 0) continue;
    // Links count in both directions: the current board's own connections are followed, and so is
    // any board that lists the current name, even if the link is described from one end only.
    for (const TopologyBoard& board : announcer.routers) {
      if (board.sender_id == name) {
        for (std::string_view next : board.connections) {
          if (!visited.contains(next)) queue.emplace_back(next, distance + 1);
        }
      } else if (!unnamed && board.connections.contains(name) &&
                 !visited.contains(board.sender_id)) {
        queue.emplace_back(board.sender_id, distance + 1);
      }
    }
  }
  return std::nullopt;
}

// Takes the shortest distance over all the side's announcers, without looking at when they were
// last seen. The endpoints are passed empty because the key alone selects the board.
std::optional<std::uint64_t> side_distance_to(const TopologyTable& topology, std::uint64_t side,
                                              std::uint64_t key) {
  const auto entry = topology.find(side);
  if (entry == topology.end()) return std::nullopt;
  std::optional<std::uint64_t> nearest;
  for (const auto& [name, announcer] : entry->second.announcers) {
    const auto distance = serving_board_distance(key, {}, name, announcer);
    if (distance && (!nearest || *distance < *nearest)) nearest = distance;
  }
  return nearest;
}

// Returns the union of the nearest sides for each destination, so a packet with two destinations
// may keep a different side for each. No value means the topology gives no ground for narrowing;
// an empty set is never returned.
std::optional<std::set<std::uint64_t>> serving_sides(const TopologyTable& topology,
                                                     std::span<const std::uint64_t> sides,
                                                     std::span<const std::uint32_t> endpoints,
                                                     std::span<const std::uint64_t> destinations,
                                                     std::uint64_t now_ms) {
  if (endpoints.empty() || sides.size() < 2) return std::nullopt;
  std::vector<std::optional<std::uint64_t>> targets(destinations.begin(), destinations.end());
  // Without destinations, one absent target makes the search run once by endpoints.
  if (targets.empty()) targets.emplace_back();
  std::set<std::uint64_t> kept;
  for (const std::optional<std::uint64_t>& target : targets) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> found;  // (side, distance)
    // The first pass does not go through unnamed Relays. The second, which does, runs only if the
    // first found nothing on any side, so a guessed path never competes with a certain one.
    for (const bool past_unnamed : {false, true}) {
      for (std::uint64_t side : sides) {
        const auto entry = topology.find(side);
        if (entry == topology.end()) continue;
        for (const auto& [name, announcer] : entry->second.announcers) {
          if (!topology_live(now_ms, announcer.last_seen_ms)) continue;
          if (auto distance =
                  serving_board_distance(target, endpoints, name, announcer, past_unnamed)) {
            found.emplace_back(side, *distance);
          }
        }
      }
      if (!found.empty()) break;
    }
    // A destination that no live announcer leads to adds no side, and the others still decide.
    if (found.empty()) continue;
    std::uint64_t nearest = found.front().second;
    for (const auto& pair : found) nearest = std::min(nearest, pair.second);
    // Ties are all kept: distances 2, 1 and 1 on sides 1, 2 and 4 keep sides 2 and 4. A side
    // appears once per announcer that found a path, and the set folds the repeats.
    for (const auto& [side, distance] : found) {
      if (distance == nearest) kept.insert(side);
    }
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

// Each side's variable list must be sorted for the binary search. A side without a topology entry
// counts as not listing the type.
bool any_mapped_list_contains(const TopologyTable& topology, std::span<const std::uint64_t> sides,
                              std::uint32_t type) {
  return std::any_of(sides.begin(), sides.end(), [&](std::uint64_t side) {
    const auto entry = topology.find(side);
    if (entry == topology.end()) return false;
    const auto& variables = entry->second.network_variables;
    return std::binary_search(variables.begin(), variables.end(), type);
  });
}

bool side_reaches_destination(const TopologyTable& topology, std::uint64_t side,
                              std::span<const std::uint64_t> destinations, std::uint64_t now_ms) {
  const auto entry = topology.find(side);
  // Two ages are checked: the side's entry as a whole here, then each announcer, since one
  // announcer may have gone silent while another keeps the side live.
  if (entry == topology.end() || !topology_live(now_ms, entry->second.last_seen_ms)) return false;
  for (const auto& [name, announcer] : entry->second.announcers) {
    if (!topology_live(now_ms, announcer.last_seen_ms)) continue;
    for (const TopologyBoard& board : announcer.routers) {
      if (board_is_destination(board.sender_id, destinations)) return true;
    }
  }
  return false;
}

// Drops a side only on proof that nothing behind it still needs the packet. With wanted boards X
// and Y, an acknowledgement from X alone keeps the side; acknowledgements from both remove it. The
// order of the remaining sides is unchanged.
void retain_unacked_sides(const TopologyTable& topology, RouteTargets& sides,
                          const std::set<std::uint64_t>& acknowledged, std::string_view own_sender,
                          std::span<const std::uint32_t> endpoints,
                          std::span<const std::uint64_t> destinations, std::uint64_t now_ms) {
  RouteTargets kept;
  for (std::uint64_t side : sides) {
    const auto entry = topology.find(side);
    // A side with no topology entry stays, as nothing is known about who is behind it.
    bool stays = true;
    if (entry != topology.end()) {
      bool any_acknowledged = false;
      bool unacknowledged = false;
      for (const auto& [name, announcer] : entry->second.announcers) {
        if (unacknowledged) break;
        if (!topology_live(now_ms, announcer.last_seen_ms)) continue;
        for (const TopologyBoard& board : announcer.routers) {
          // Only a node that is to deliver the packet ever acknowledges it: the others behind
          // the side (Relays, nodes serving none of it, the origin) say nothing of its need.
          if (board.sender_id == own_sender ||
              !e2e_board_wanted(entry->second, announcer, name, board, destinations, endpoints,
                                now_ms)) {
            continue;
          }
          // One missing acknowledgement settles the side, so both loops end here.
          if (!acknowledged.contains(sender_hash(board.sender_id))) {
            unacknowledged = true;
            break;
          }
          any_acknowledged = true;
        }
      }
      // The second condition keeps a side where no wanted board was found at all, for instance
      // when its announcers are all stale; otherwise the lack of a missing acknowledgement would
      // pass for completion.
      stays = unacknowledged || !any_acknowledged;
    }
    if (stays) kept.push_back(side);
  }
  sides = std::move(kept);
}

}  // namespace vrelmox
