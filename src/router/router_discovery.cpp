// The Router's discovery loop: the poll and the announce step, the send step that turns one
// announcement into per-side packets, the leave, the handling of received discovery packets
// (types 7 to 17) and the address configuration. The decisions are the discovery mechanism's
// (discovery/send, discovery/receive, discovery/identity) over the locked tables; the Router reads
// its clock before each lock, sends and calls the identity callbacks after unlocking.
#include <algorithm>
#include <utility>
#include <vector>

#include "config/registry.hpp"
#include "discovery/election.hpp"
#include "discovery/identity.hpp"
#include "discovery/payloads.hpp"
#include "discovery/receive.hpp"
#include "discovery/schema_payload.hpp"
#include "discovery/send.hpp"
#include "link/frame_io.hpp"
#include "router/router.hpp"
#include "services/network_variables.hpp"

namespace vrelmox {

// ---- poll, announce, send, leave ---------------------------------------------------------------

Result<bool> Router::poll_discovery() { return poll_discovery_at(clock_->now_ms()); }

Result<bool> Router::poll_discovery_at(std::uint64_t now) {
  const bool due = state_.with_lock([&](RouterState& state) {
    expire_partial_frames(state, now);
    return discovery_poll_due(state, now);
  });
  if (!due) return false;
  if (Status announced = announce_scheduled(false, false); !announced) {
    return fail(announced.error());
  }
  return true;
}

void Router::poll_discovery_in_background() {
  CallClock clock(*clock_);
  poll_discovery_in_background(clock);
}

void Router::poll_discovery_in_background(CallClock& clock) {
  if (auto polled = poll_discovery_at(clock.now_ms()); !polled) {
    note_discovery_failure(state_, *sender_id(), polled.error());
  }
}

bool Router::discovery_due_in_section(RouterState& state, DiscoveryPoll* poll) {
  if (!poll || poll->settled) return false;
  poll->settled = true;
  return discovery_poll_due(state, poll->now_ms);
}

void Router::announce_polled_discovery() {
  if (Status announced = announce_scheduled(false, false); !announced) {
    note_discovery_failure(state_, *sender_id(), announced.error());
  }
}

void Router::settle_discovery_poll(DiscoveryPoll* poll) {
  if (!poll || poll->settled) return;
  poll->settled = true;
  if (auto polled = poll_discovery_at(poll->now_ms); !polled) {
    note_discovery_failure(state_, *sender_id(), polled.error());
  }
}

Status Router::announce_discovery(bool include_schema) {
  rejoin_discovery(state_.lock()->discovery, clock_->now_ms());
  return announce_scheduled(include_schema, true);
}

Status Router::announce_scheduled(bool include_schema, bool asked) {
  const std::uint64_t now = clock_->now_ms();
  AnnounceSides to;
  {
    auto state = state_.lock();
    to = begin_discovery_announce(*state, now, asked);
  }
  if (!to.any()) return {};
  return send_discovery(true, include_schema, to);
}

Status Router::send_discovery(bool queued, bool include_schema, const AnnounceSides& to) {
  const std::uint64_t now = clock_->now_ms();
  const OwnBoard own = own_board();
  std::vector<DiscoverySideEntry> entries;
  {
    auto state = state_.lock();
    expire_discovery_topology(*state, now);
    enforce_shared_queue_budget(state->tables);
    const std::vector<std::uint32_t> variables(state->network_variables.enabled.begin(),
                                               state->network_variables.enabled.end());
    const bool responder = elected_responder(state->discovery.responder, state->tables.topology,
                                             own.sender_id, now) == own.sender_id;
    entries = plan_discovery_send(*state, own, variables, responder, now, to);
  }
  for (const DiscoverySideEntry& entry : entries) {
    auto emit = [&](Result<Packet> built) -> Status {
      if (!built) return fail(built.error());
      TxItem item{TxItem::ToSide{std::nullopt, PacketForm(std::move(*built)), entry.side}};
      return dispatch_tx_item(*this, std::move(item), queued);
    };
    const SharedString sender = sender_id();
    if (!entry.full) {
      if (Status sent = emit(light_announce_packet(*sender, now)); !sent) return sent;
      continue;
    }
    if (include_schema) {
      if (Status sent = emit(discovery_schema_payload(*sender, now)); !sent) return sent;
    }
    const NodeIdentity identity = this->identity();
    const std::string_view name = identity.hostname ? std::string_view(*identity.hostname) : "";
    if (Status sent = emit(encode_discovery_address(
            *sender, now, address_record_for_entry(entry, identity, name)));
        !sent) {
      return sent;
    }
    if (!entry.boards.empty()) {
      if (Status sent = emit(encode_discovery_topology(*sender, now, entry.boards)); !sent) {
        return sent;
      }
    }
  }
  return {};
}

Status Router::announce_leave() {
  const SharedString sender = sender_id();
  const std::uint64_t now = clock_->now_ms();
  auto packet = leave_packet(*sender, now);
  if (!packet) return fail(packet.error());
  {
    // From now on the node says nothing of itself: what its neighbours send in answer to the
    // leave changes its table, and an announcement that change set off would undo the leave.
    auto state = state_.lock();
    leave_discovery(state->discovery);
    state->tables.tx_queue.remove_if([](const TxRecord& record) {
      const auto* to_side = std::get_if<TxItem::ToSide>(&record.item.value);
      return to_side && announces_after_leave(to_side->source, to_side->packet);
    });
  }
  // A routed discovery packet floods the sides route permission allows for type 15; the
  // schedule, the slow-link timers and the node's own table stay as they are.
  return send_tx_item(TxItem{TxItem::Routed{PacketForm(std::move(*packet))}}, false, false);
}

// ---- identity ----------------------------------------------------------------------------------

Result<IdentityChange> Router::configure_address(std::uint32_t address_mode,
                                                 std::uint32_t requested_address) {
  const std::uint64_t now = clock_->now_ms();
  IdentityChange change;
  {
    auto state = state_.lock();
    NodeIdentity next = state->identity;
    next.address_mode = address_mode;
    next.configured_address = requested_address;
    const std::uint32_t address =
        address_mode == 0 ? node_address_from_sender_id(next.hostname ? *next.hostname : "")
                          : requested_address;
    next.address = address == 0 ? 1 : address;
    next.requested_address = address_mode == 0 ? 0 : requested_address;
    rejoin_discovery(state->discovery, now);
    change = update_identity(*state, std::move(next), 0, now);
  }
  if (Status called = invoke_callback_list(config_.identity_callbacks, change); !called) {
    return fail(called.error());
  }
  return change;
}

// ---- received discovery ------------------------------------------------------------------------

namespace {

// The received discovery types that are answered, merged or only checked: nothing of them goes
// into the topology table.
bool answered_not_recorded(std::uint32_t type) {
  switch (type) {
    case kTypeDiscoverySchema:
    case kTypeDiscoveryTopologyRequest:
    case kTypeDiscoverySchemaRequest:
    case kTypeManagedVariableRequest:
    case kTypeDiscoveryLinkCapabilities:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<bool> Router::handle_discovery(const Packet& packet, SourceSide source, bool from_queue) {
  const std::uint32_t type = packet.data_type();
  if (!is_discovery_type(type)) return false;
  if (!source) return true;  // only packets from a side say anything about the network
  const std::uint64_t side = *source;
  if (type == kTypeDiscoveryAddress) return handle_address(packet, side);

  HeardDiscovery heard{.type = type};
  if (type == kTypeDiscoveryTopology) {
    // A topology packet's sender may be named by its boards.
    auto decoded = decode_discovery_topology(packet);
    if (!decoded) return fail(decoded.error());
    heard.boards = std::move(*decoded);
  }
  const std::string name = discovery_sender_name(packet.sender_view(), heard);
  // The node's own discovery coming back (through a node that passes discovery on), or a node
  // of the same name that has not yet taken its new one: a node never records a peer under its
  // own name.
  if (name == *sender_id()) return true;
  if (answered_not_recorded(type)) return answer_discovery(packet, side, name, from_queue);

  if (type == kTypeDiscoveryAnnounce) {
    auto decoded = decode_discovery_announce(packet);
    if (!decoded) return fail(decoded.error());
    heard.endpoints = std::move(*decoded);
  } else if (type == kTypeDiscoveryTimesyncSources) {
    auto decoded = decode_timesync_sources(packet);
    if (!decoded) return fail(decoded.error());
    heard.sources = std::move(*decoded);
  }
  record_discovery(side, packet.sender_view(), name, std::move(heard));
  return true;
}

std::string Router::discovery_sender_name(std::string_view sender, const HeardDiscovery& heard) {
  std::string name;
  {
    auto state = state_.lock();
    name = sender_name(state->tables.topology, &state->books, sender);
  }
  if (heard.type == kTypeDiscoveryTopology) {
    name = topology_sender_name(std::move(name), sender, heard.boards);
  }
  return name;
}

Result<bool> Router::answer_discovery(const Packet& packet, std::uint64_t side,
                                      const std::string& name, bool from_queue) {
  switch (packet.data_type()) {
    case kTypeDiscoverySchema:
      return handle_schema(packet);
    case kTypeDiscoveryTopologyRequest:
    case kTypeDiscoverySchemaRequest:
      return answer_request(name, packet.data_type() == kTypeDiscoverySchemaRequest, from_queue);
    case kTypeManagedVariableRequest:
      return answer_managed_variable_request(packet, side, from_queue);
    default: {
      // Link capabilities: checked; they say only that their sender is a Relay.
      auto link = decode_link_capabilities(packet);
      if (!link) return fail(link.error());
      const std::uint64_t now = clock_->now_ms();
      record_relay_announcer(*state_.lock(), side, name, now);
      return true;
    }
  }
}

void Router::record_discovery(std::uint64_t side, std::string_view sender,
                              const std::string& name, HeardDiscovery heard) {
  const std::uint64_t now = clock_->now_ms();
  std::vector<std::string> learned;
  {
    auto state = state_.lock();
    if (heard.type == kTypeDiscoveryLeave) {
      forget_leaving_node(*state, name, now);
      forget_peer(state->books, state->identity, name);
      return;
    }
    // The node is known by its name now, not by its wire address.
    drop_alias_announcer(state->tables.topology, side, sender, name);
    name_topology_boards(state->tables.topology, &state->books, heard.boards);
    learned = record_heard_facts(*state, side, name, std::move(heard), now);
  }
  learn_ack_senders(learned);
}

Result<bool> Router::handle_address(const Packet& packet, std::uint64_t side) {
  auto decoded = decode_discovery_address(packet);
  if (!decoded) return fail(decoded.error());
  const AddressRecord& record = *decoded;

  const ClockReading reading = clock_->reading();
  const std::uint64_t first_now = reading.ms;
  std::optional<IdentityChange> change;
  AddressSettlement settled;
  {
    auto state = state_.lock();
    // The hold-down for the node's previous life runs on the host time the clock check accepted:
    // the node's time stands still after the host clock is set back, and would hold it open.
    settled = settle_address_record(state->books, state->identity, record, reading.host_ms);
    if (settled.new_identity) {
      change = update_identity(*state, std::move(*settled.new_identity), settled.reason, first_now);
    }
    if (settled.filed_name) {
      file_peer(state->books, state->identity, *settled.filed_name, settled.filed_address, record,
                first_now);
    }
  }
  // The node's own record, come back through a node that passes discovery on: the node is not
  // its own neighbour.
  if (!settled.filed_name) return true;
  learn_sender_name(packet.sender_view(), record.hostname);
  learn_ack_senders(std::span(&record.hostname, 1));
  if (change) {
    if (Status called = invoke_callback_list(config_.identity_callbacks, *change); !called) {
      return fail(called.error());
    }
  }

  // The peer is recorded under the name it is filed under: the winner of a name clash files the
  // loser under the name the loser is to take, never under its own.
  const std::uint64_t now = clock_->now_ms();
  auto state = state_.lock();
  const bool changed = record_address_facts(*state, side, packet.sender_view(), *settled.filed_name,
                                            record, now, true);
  finish_discovery_record(*state, settled.conflict || changed, now);
  return true;
}

Result<bool> Router::handle_schema(const Packet& packet) {
  if (Status merged = merge_received_schema(state_, *clock_, packet); !merged) {
    return fail(merged.error());
  }
  return true;
}

Result<bool> Router::answer_request(const std::string& requester, bool include_schema,
                                    bool from_queue) {
  const std::uint64_t now = clock_->now_ms();
  bool answer = false;
  {
    auto state = state_.lock();
    expire_discovery_topology(*state, now);
    if (state->discovery.left) return true;  // a node that left answers nothing
    const SharedString own = sender_id();
    answer = should_answer_request(state->discovery.responder, state->tables.topology, *own,
                                   requester, now);
  }
  if (answer) {
    if (Status sent = send_discovery(from_queue, include_schema); !sent) return fail(sent.error());
  }
  return true;
}

Result<bool> Router::answer_managed_variable_request(const Packet& packet, std::uint64_t side,
                                                     bool from_queue) {
  auto requested = decode_managed_variable_request(packet);
  if (!requested) return fail(requested.error());
  if (!network_variable_can_write(*requested)) return false;
  std::optional<Packet> cached = cached_network_variable(*requested);
  if (!cached) return false;
  // The cached value as a packet of its own, back on the side the request came from only.
  auto answer = network_variable_answer(*cached);
  if (!answer) return fail(answer.error());
  TxItem item{TxItem::ToSide{std::nullopt, PacketForm(std::move(*answer)), side}};
  if (Status sent = dispatch_tx_item(*this, std::move(item), from_queue); !sent) {
    return fail(sent.error());
  }
  return true;
}

}  // namespace vrelmox
