// The Relay's discovery: the poll and the announce step (whose packets are queued, never sent at
// once), the leave, the topology export, and what received discovery packets change in its
// topology table. A Relay has no identity to defend and answers no request: it records what it
// hears and passes every discovery packet on, so the nodes on its sides hear each other.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "config/registry.hpp"
#include "discovery/address_payload.hpp"
#include "discovery/payload_io.hpp"
#include "discovery/payloads.hpp"
#include "discovery/receive.hpp"
#include "discovery/schema_payload.hpp"
#include "discovery/send.hpp"
#include "discovery/snapshot.hpp"
#include "discovery/topology_table.hpp"
#include "link/frame_io.hpp"
#include "link/receive_steps.hpp"
#include "queue/packet_paths.hpp"
#include "queue/queue_priority.hpp"
#include "relay/relay.hpp"

namespace vrelmox {

using paths::bytes_of;

namespace {

// What the Relay says of itself: its name only (no endpoints, no time sync sources).
OwnBoard relay_board(const SharedString& sender) {
  OwnBoard own;
  own.sender_id = *sender;
  return own;
}

// The width of a link capabilities payload.
constexpr std::size_t kLinkCapabilitiesPayloadBytes = 18;

}  // namespace

void Relay::prune_acks(RelayState& state) {
  // Nothing changed since the last pruning: the sender id is not even read.
  if (state.e2e_acks.pruned_stamp == state.tables.topology.stamp()) return;
  prune_e2e_ack_cache(state.e2e_acks, state.tables.topology, *state.sender);
}

// ---- poll, announce, leave, export -------------------------------------------------------------

Result<bool> Relay::poll_discovery() {
  return poll_discovery_at(clock_->now_ms());
}

Result<bool> Relay::poll_discovery_at(std::uint64_t now) {
  return state_.with_lock([&](RelayState& state) { return poll_discovery_locked(state, now); });
}

Result<bool> Relay::poll_discovery_locked(RelayState& state, std::uint64_t now) {
  expire_partial_frames(state, now);
  expire_held_ids(state.tables, now);
  note_copy_sides_view(state, *state.sender, now);
  const bool due = discovery_poll_due(state, now);
  prune_acks(state);
  if (!due) return false;
  if (Status announced = announce_locked(state, false, false, now); !announced) {
    return fail(announced.error());
  }
  return true;
}

void Relay::poll_discovery_in_background(CallClock& clock) {
  note_background_poll(poll_discovery_at(clock.now_ms()));
}

void Relay::note_background_poll(const Result<bool>& polled) {
  if (!polled) note_discovery_failure(state_, *sender_id(), polled.error());
}

Status Relay::announce_discovery(bool include_schema) {
  const std::uint64_t now = clock_->now_ms();
  auto state = state_.lock();
  rejoin_discovery(state->discovery, now);
  return announce_locked(*state, include_schema, true, now);
}

Status Relay::announce_locked(RelayState& state, bool include_schema, bool asked,
                              std::uint64_t now_ms) {
  const AnnounceSides to = begin_discovery_announce(state, now_ms, asked);
  prune_acks(state);
  if (!to.any()) return {};
  const SharedString sender = state.sender;
  const std::vector<DiscoverySideEntry> entries =
      plan_discovery_send(state, relay_board(sender), {}, false, now_ms, to);
  // What the Relay says of itself and of the network is mostly the same on every side: each
  // distinct packet is held once, for all the sides it goes to (every copy leaves under a packet
  // id of its own), and replaces what is still held of the previous announcement for them.
  std::vector<HeldDiscovery> held;
  for (const DiscoverySideEntry& entry : entries) {
    auto collect = [&](Packet packet) -> Status {
      PacketForm form(std::move(packet));
      auto priority = packet_queue_priority(form);
      if (!priority) return fail(priority.error());
      const Packet& built = *form.packet();
      if (!held_discovery_type(built.data_type())) {
        return push_tx(state.tables,
                       RelayTxItem{std::nullopt, entry.side, std::move(form), *priority});
      }
      for (HeldDiscovery& group : held) {
        const Packet& first = *group.form.packet();
        if (first.data_type() == built.data_type() &&
            std::ranges::equal(first.payload(), built.payload())) {
          group.targets.insert(entry.side);
          return {};
        }
      }
      held.push_back(HeldDiscovery{std::nullopt,
                                   built.data_type(),
                                   *sender,
                                   std::move(form),
                                   *priority,
                                   {},
                                   std::nullopt,
                                   true,
                                   {entry.side}});
      return {};
    };
    if (Status built = emit_relay_discovery(entry, *sender, now_ms, include_schema, collect);
        !built) {
      return built;
    }
  }
  for (HeldDiscovery& group : held) {
    if (Status admitted = admit_to_shared_budget(state.tables, DiscoveryOutbox::cost_of(group),
                                                 QueueBudgetClass::TxQueue);
        !admitted) {
      return admitted;
    }
    state.tables.discovery_outbox.hold(std::move(group));
  }
  return {};
}

// Kept apart from the transmit pop, which calls it only while the outbox holds something.
void Relay::release_held_discovery(RelayState& state) {
  DiscoveryOutbox& outbox = state.tables.discovery_outbox;
  const auto& queue = state.tables.tx_queue;
  // One copy at a time, when nothing of its priority waits before it.
  while (!outbox.empty() && (queue.empty() || queue.front_priority() < outbox.front_priority())) {
    std::optional<HeldCopy> copy = outbox.take_copy();
    if (!state.sides.find(copy->item.destination)) continue;
    if (const Packet* own = copy->own ? copy->item.form.packet() : nullptr) {
      auto fresh = with_fresh_packet_id(*own);
      if (!fresh) {
        outbox.count_lost_copy();
        continue;
      }
      copy->item.form = PacketForm(std::move(*fresh));
    }
    // Refused only when nothing else in the budget could make room for it.
    if (Status pushed = push_tx(state.tables, std::move(copy->item)); !pushed) {
      outbox.count_lost_copy();
      note_discovery_dropped(state.tables);
    }
  }
}

Status Relay::announce_leave() {
  const SharedString sender = sender_id();
  const std::uint64_t now = clock_->now_ms();
  auto packet = leave_packet(*sender, now);
  if (!packet) return fail(packet.error());
  PacketForm form(std::move(*packet));
  auto priority = packet_queue_priority(form);
  if (!priority) return fail(priority.error());
  auto state = state_.lock();
  // From now on the Relay says nothing of itself: an announcement set off by what its
  // neighbours send in answer to the leave would undo it. Nothing it still queues or holds of
  // its own announcements goes out after the leave.
  leave_discovery(state->discovery);
  state->tables.tx_queue.remove_if(
      [](const RelayTxItem& item) { return announces_after_leave(item.source, item.form); });
  state->tables.discovery_outbox.drop_own();
  // One copy per side; route permission is asked when each is sent.
  for (std::uint64_t side = 0; side < state->sides.size(); ++side) {
    if (!state->sides.find(side)) continue;
    if (Status pushed = push_tx(state->tables, RelayTxItem{std::nullopt, side, form, *priority});
        !pushed) {
      return pushed;
    }
  }
  return {};
}

TopologySnapshot Relay::export_topology() {
  const std::uint64_t now = clock_->now_ms();
  const OwnBoard own = relay_board(sender_id());
  auto state = state_.lock();
  NodeTopologyExport exported = export_node_topology(*state, own, now);
  prune_acks(*state);
  return std::move(exported.snapshot);
}

// ---- received discovery ------------------------------------------------------------------------

Result<bool> Relay::handle_discovery(std::uint64_t side, const PacketForm& form,
                                     const CheckedPacket* checked) {
  const Packet* packet = form.packet();
  std::optional<Packet> unpacked;
  if (!packet) {
    const auto bytes = bytes_of(*form.packed());
    std::optional<CheckedPacket> read;
    if (!checked) {
      auto header = peek_header(bytes);
      if (!header) return fail(header.error());
      if (!is_discovery_type(header->data_type)) return true;
      auto reading = read_checked_packet(bytes);
      if (!reading) return fail(reading.error());
      read = std::move(*reading);
      checked = &*read;
    }
    if (!is_discovery_type(checked->header.data_type)) return true;
    // A hop's acknowledgement frame of a discovery stream says nothing about the network.
    const std::optional<ReliableHeader>& reliable = checked->header.reliable;
    if (reliable && (reliable->flags & kReliableControl)) return true;
    auto decoded = unpack_checked(bytes, *checked);
    if (!decoded) return fail(decoded.error());
    unpacked = std::move(*decoded);
    packet = &*unpacked;
  }
  const std::uint32_t type = packet->data_type();
  if (!is_discovery_type(type)) return true;
  const std::string_view sender = packet->sender_view();
  // The Relay's own discovery come back round a cycle: it is neither recorded (a node is not its
  // own neighbour) nor passed on again.
  if (sender == *sender_id()) return false;

  if (type == kTypeDiscoveryLinkCapabilities) {
    // Checked for its width; it says only that its sender is a Relay (the Relay does not act on a
    // neighbour's link description).
    if (packet->payload().size() != kLinkCapabilitiesPayloadBytes) {
      return fail(CoreError::unpack("discovery link capabilities width"));
    }
    const std::uint64_t now = clock_->now_ms();
    auto state = state_.lock();
    record_relay_announcer(*state, side, sender_name(state->tables.topology, nullptr, sender),
                           now);
    return true;
  }
  if (type == kTypeDiscoverySchema) {
    if (Status merged = merge_received_schema(state_, *clock_, *packet); !merged) {
      return fail(merged.error());
    }
    return true;
  }

  auto heard = decode_heard(*packet);
  if (!heard) return fail(heard.error());
  std::optional<std::string> address_name;
  if (heard->address) address_name = heard->address->hostname;
  const std::uint64_t now = clock_->now_ms();
  std::optional<std::vector<std::string>> learned;
  {
    auto state = state_.lock();
    learned = record_heard(*state, side, sender, std::move(*heard), now);
    expire_topology(state->tables.topology, now);
    prune_acks(*state);
  }
  if (!learned) return false;
  if (address_name) learn_sender_name(sender, *address_name);
  learn_ack_senders(*learned);
  return true;
}

std::optional<std::vector<std::string>> Relay::record_heard(RelayState& state, std::uint64_t side,
                                                            std::string_view sender,
                                                            HeardDiscovery heard,
                                                            std::uint64_t now_ms) {
  TopologyTable& table = state.tables.topology;
  std::vector<std::string> learned;
  if (heard.type == kTypeDiscoveryLeave) {
    // The leaving node is the one its sender names, by its wire address too. What is still
    // held of it would describe it after its leave.
    state.tables.discovery_outbox.drop_sender(sender);
    forget_leaving_node(state, sender_name(table, nullptr, sender), now_ms);
    return learned;
  }
  // The name the node is recorded under.
  std::string name = heard.address ? heard.address->hostname : sender_name(table, nullptr, sender);
  if (heard.type == kTypeDiscoveryTopology) {
    name = topology_sender_name(std::move(name), sender, heard.boards);
    name_topology_boards(table, nullptr, heard.boards);
  }
  // Its own discovery named by an address, or a board of its name: not its own neighbour.
  if (name == *state.sender) return std::nullopt;
  drop_alias_announcer(table, side, sender, name);
  if (heard.type == kTypeDiscoveryAddress) {
    const bool changed =
        record_address_facts(state, side, sender, name, std::move(*heard.address), now_ms, false);
    finish_discovery_record(state, changed, now_ms);
    // Its end-to-end acknowledgements read back by name from now on, as a Router's do: one
    // that came in under a wire address alone would be taken for hop-by-hop control.
    learned.push_back(std::move(name));
    return learned;
  }
  // Every other packet is recorded as a Router records it (requests and managed-variable
  // traffic are not answered; they show the node is there).
  return record_heard_facts(state, side, name, std::move(heard), now_ms);
}

}  // namespace vrelmox
