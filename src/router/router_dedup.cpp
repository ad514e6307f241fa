// The duplicate filter: every packet gets a 64-bit identity, and the identities of recent
// packets (received ones and this node's own user traffic) are kept in the recent-id ring; the
// packets delivered here and acknowledged end to end are remembered as delivered too, before
// they are delivered.
#include <algorithm>

#include "config/registry.hpp"
#include "queue/packet_paths.hpp"
#include "router/router.hpp"
#include "wire_format/node_key.hpp"

namespace vrelmox {

Result<bool> Router::check_duplicate_rx(const PacketForm& packet) {
  // The identity may open an envelope and inflate a payload: computed before the lock.
  return check_duplicate_id(packet_identity(packet));
}

Result<bool> Router::check_duplicate_id(std::uint64_t identity) {
  return check_and_record_recent_id(state_.lock()->tables, identity);
}

namespace {

// Whether a packet of `type` in `mode`, for `endpoints` and naming `destinations`, is delivered
// here and acknowledged end to end when new: a user type that is reliable or names its nodes,
// for an endpoint among `served` (the endpoints of the node's handlers, ascending), or a
// peer-to-peer message (to its port); in both cases naming no node or this one (`own_key()`,
// asked only then). Inline in both callers below: one of them runs for every frame of a reliable
// type that comes in.
template <class OwnKey>
[[gnu::always_inline]] inline bool delivered_here(std::uint32_t type, ReliableMode mode,
                                                  std::span<const std::uint32_t> endpoints,
                                                  std::span<const std::uint64_t> destinations,
                                                  std::span<const std::uint32_t> served,
                                                  OwnKey&& own_key) {
  if (type != kTypeP2pMessage) {
    if (!is_user_type(type) || (mode == ReliableMode::None && destinations.empty())) return false;
    if (!paths::serves_any(served, endpoints)) return false;
  }
  return destinations.empty() ||
         std::find(destinations.begin(), destinations.end(), own_key()) != destinations.end();
}

}  // namespace

bool Router::delivered_and_acknowledged_here(std::uint32_t type, ReliableMode mode,
                                             std::span<const std::uint32_t> endpoints,
                                             std::span<const std::uint64_t> destinations) {
  return delivered_here(type, mode, endpoints, destinations, served_endpoints_,
                        [&] { return sender_hash(*sender_id()); });
}

bool Router::delivered_and_acknowledged_here(const ReceivedFrame& frame) {
  auto own_key = [&] { return sender_hash(*sender_id()); };
  if (const Packet* packet = frame.decoded()) {
    return delivered_here(packet->data_type(), frame.mode(), packet->endpoints(),
                          packet->sender_hashes(), served_endpoints_, own_key);
  }
  const PacketHeader* header = frame.header();
  if (!header || !header->endpoints || !header->sender_hashes) return false;
  return delivered_here(header->data_type, frame.mode(), *header->endpoints, *header->sender_hashes,
                        served_endpoints_, own_key);
}

bool Router::addressed_elsewhere(std::uint32_t type, std::span<const std::uint64_t> destinations) {
  return is_user_type(type) && !destinations.empty() &&
         std::find(destinations.begin(), destinations.end(), sender_hash(*sender_id())) ==
             destinations.end();
}

bool Router::addressed_elsewhere(const ReceivedFrame& frame) {
  if (const Packet* packet = frame.decoded()) {
    return addressed_elsewhere(packet->data_type(), packet->sender_hashes());
  }
  const PacketHeader* header = frame.header();
  return header && header->sender_hashes &&
         addressed_elsewhere(header->data_type, *header->sender_hashes);
}

Result<DeliveryFilter> Router::filter_delivery(std::uint64_t identity, bool remember,
                                               bool passing) {
  return filter_delivery(*state_.lock(), identity, remember, passing);
}

Result<DeliveryFilter> Router::filter_delivery(RouterState& state, std::uint64_t identity,
                                               bool remember, bool passing) {
  if (remember) return check_and_remember_delivery(state.tables, identity);
  auto seen = passing ? check_and_record_passing_id(state.tables, identity)
                      : check_and_record_recent_id(state.tables, identity);
  if (!seen) return fail(seen.error());
  return *seen ? DeliveryFilter::Duplicate : DeliveryFilter::New;
}

void Router::forget_recent_rx_id(const PacketForm& packet) {
  forget_recent_id(packet_identity(packet));
}

void Router::forget_recent_id(std::uint64_t identity) {
  auto state = state_.lock();
  state->tables.recent_rx_ids.forget(identity);
  state->tables.delivered_ids.forget(identity);
}

}  // namespace vrelmox
