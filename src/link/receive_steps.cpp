#include "link/receive_steps.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "config/registry.hpp"
#include "config/stderr_lines.hpp"
#include "link/e2e_ack.hpp"
#include "link/e2e_pending.hpp"
#include "queue/node_kind.hpp"
#include "queue/packet_paths.hpp"
#include "routing/target_selection.hpp"
#include "wire_format/node_key.hpp"

namespace vrelmox {

using paths::bytes_of;

// ---- frame check -------------------------------------------------------------------------------

namespace {

Result<CheckedPacket> read_form(const SharedBytes* packed, bool trailer_checked) {
  if (!packed) return fail(CoreError::unpack("short buffer"));
  return trailer_checked ? read_packet_checked_before(bytes_of(*packed))
                         : read_checked_packet(bytes_of(*packed));
}

}  // namespace

ReceivedFrame::ReceivedFrame(const PacketForm& form, bool from_side, bool peek_unchecked,
                             bool trailer_checked)
    : packed_(form.packed()),
      decoded_(form.packet()),
      wire_(read_form(packed_, trailer_checked)) {
  if (decoded_) {
    type_ = decoded_->data_type();
  } else if (wire_) {
    header_ = &wire_->header;
  } else if (peek_unchecked && !paths::is_crc_mismatch(wire_.error())) {
    if (auto read = peek_header(bytes_of(*packed_))) header_ = &peeked_.emplace(std::move(*read));
  }
  if (header_) type_ = header_->data_type;
  // The checked reading looked the type up already.
  if (const CheckedPacket* read = checked()) {
    mode_ = read->reliable_mode;
  } else if (type_) {
    mode_ = data_type_reliable_mode(*type_);
  }
  if (!from_side) return;
  counted_bytes_ = decoded_ ? paths::plaintext_packed_length(*decoded_) : bytes_of(*packed_).size();
  if (packed_ && wire_) control_ = read_packed_hop_control(bytes_of(*packed_), *wire_);
}

bool ReceivedFrame::control_applies_in_intake() const {
  return control_ && control_->control_type != kTypeReliablePacketRequest &&
         SchemaRegistry::global().data_type_exists(control_->data_type);
}

bool ReceivedFrame::names_its_nodes() const {
  if (decoded_) return !decoded_->sender_hashes().empty();
  return header_ && header_->sender_hashes && !header_->sender_hashes->empty();
}

std::string_view ReceivedFrame::sender() const {
  if (decoded_) return decoded_->sender_view();
  return header_ && header_->sender ? std::string_view(*header_->sender) : std::string_view();
}

bool ReceivedFrame::is_sequenced_user_frame(bool from_side) const {
  return from_side && checked() && !control_ && is_user_type(*type_) &&
         mode_ != ReliableMode::None;
}

bool ReceivedFrame::goes_on_whatever_the_path() const {
  if (!checked() || control_ || mode_ != ReliableMode::None) return false;
  const std::optional<ReliableHeader>& reliable = wire_->header.reliable;
  return !(reliable && (reliable->flags & kReliableControl));
}

std::optional<std::uint64_t> ReceivedFrame::packed_hash() {
  if (!packed_hash_) {
    const auto bytes = bytes_of(*packed_);
    auto hash = wire_ ? packed_dedup_hash_checked(bytes, *wire_) : packed_dedup_hash(bytes);
    packed_hash_.emplace(hash ? std::optional(*hash) : std::nullopt);
  }
  return *packed_hash_;
}

std::optional<std::uint64_t> ReceivedFrame::packed_hash_if_known() const {
  return packed_hash_ ? *packed_hash_ : std::nullopt;
}

std::uint64_t ReceivedFrame::decoded_hash() {
  if (!decoded_hash_) decoded_hash_ = packet_dedup_hash(*decoded_);
  return *decoded_hash_;
}

std::uint64_t ReceivedFrame::identity() {
  if (decoded_) return decoded_hash();
  if (const std::optional<std::uint64_t> hash = packed_hash()) return *hash;
  return raw_bytes_identity(bytes_of(*packed_));
}

std::optional<std::uint64_t> ReceivedFrame::return_route_identity() {
  if (!type_ || !e2e_covers_type(*type_) || (mode_ == ReliableMode::None && !names_its_nodes())) {
    return std::nullopt;
  }
  if (decoded_) return decoded_hash();
  return packed_hash();
}

template <class Kind>
std::uint64_t duplicate_key(ReceivedFrame& frame) {
  const std::uint64_t identity = frame.identity();
  if constexpr (Kind::kKeysDuplicatesBySequence) {
    // Only a packet its origin sends again end to end comes again under a new sequence and must
    // go on again: every other one (discovery above all, which a Relay floods) is the same
    // packet whatever hop numbered it, so a copy that went round a cycle ends here. Bytes that
    // give no packet identity are keyed by their byte hash alone.
    const CheckedPacket* checked = frame.checked();
    if (checked && e2e_covers_type(checked->header.data_type) && frame.packed_hash()) {
      const std::optional<ReliableHeader>& reliable = checked->header.reliable;
      if (reliable && !(reliable->flags & kReliableControl)) {
        return sequenced_identity(identity, reliable->seq);
      }
    }
  }
  return identity;
}

template std::uint64_t duplicate_key<RouterKind>(ReceivedFrame&);
template std::uint64_t duplicate_key<RelayKind>(ReceivedFrame&);

// ---- hop-by-hop receive without the stream -----------------------------------------------------

template <class Kind>
Result<bool> goes_on_without_stream(const ReceivedFrame& frame, bool on_path) {
  if (on_path || !frame.packed()) return true;
  if constexpr (Kind::kRefusesDamagedFrameOffPath) {
    if (!frame.wire()) return fail(frame.wire().error());
  }
  return reliable_receive_off_path(frame.wire());
}

template Result<bool> goes_on_without_stream<RouterKind>(const ReceivedFrame&, bool);
template Result<bool> goes_on_without_stream<RelayKind>(const ReceivedFrame&, bool);

// ---- copies of what a node passed on -----------------------------------------------------------

namespace {

// Where a copy from `side` came from, measured against the side `held` for the packet, by the
// distance the topology shows to the packet's origin.
enum class Toward : std::uint8_t {
  Nearer,   // the origin is nearer behind `side`: the first copy came the long way round
  Same,     // as near, or the topology does not tell
  Farther,  // the origin is nearer behind `held`: the copy came the long way round
};

Toward compare_toward(const TopologyTable& topology, std::uint64_t side, std::uint64_t held,
                      std::string_view origin) {
  if (origin.empty()) return Toward::Same;
  const std::uint64_t key = sender_hash(origin);
  if (e2e_side_nearer(topology, side, held, key)) return Toward::Nearer;
  if (e2e_side_nearer(topology, held, side, key)) return Toward::Farther;
  return Toward::Same;
}

// Whether one node alone is heard on `side`, a Router (not a Relay, nor a node left at "RELAY"):
// the hops behind the side are those it describes. A Relay passes on the announcements of the
// nodes behind it, all heard on its side as if they were there.
bool router_heard_alone(const TopologyTable& topology, std::uint64_t side) {
  const auto entry = topology.find(side);
  if (entry == topology.end() || entry->second.announcers.size() != 1) return false;
  const auto& [name, announcer] = *entry->second.announcers.begin();
  return !announcer.relay && name != "RELAY";
}

// Whether a Relay is heard on `side`, or a node heard there describes one left at "RELAY".
bool relay_near(const TopologyTable& topology, std::uint64_t side) {
  const auto entry = topology.find(side);
  if (entry == topology.end()) return false;
  return std::any_of(entry->second.announcers.begin(), entry->second.announcers.end(),
                     [](const auto& heard) {
                       const auto& [name, announcer] = heard;
                       return announcer.relay || name == "RELAY" ||
                              std::any_of(announcer.routers.begin(), announcer.routers.end(),
                                          [](const TopologyBoard& board) {
                                            return board.sender_id == "RELAY" ||
                                                   board.connections.contains("RELAY");
                                          });
                     });
}

// The fewest hops the topology could put between a node heard on `side` and the node with key
// `key`: every Relay left at "RELAY" is taken as one node that may be passed through (a
// description's "RELAY" stands for every Relay of that name), a node heard through Relays is
// counted from the side itself, and a node describes itself as linked to every Relay heard on a
// side, those beyond the first too. So no way in the network as described is shorter. None when
// the side shows no such node.
std::optional<std::uint64_t> side_distance_at_least(const TopologyTable& topology,
                                                    std::uint64_t side, std::uint64_t key) {
  const auto entry = topology.find(side);
  if (entry == topology.end()) return std::nullopt;
  std::optional<std::uint64_t> nearest;
  for (const auto& [name, announcer] : entry->second.announcers) {
    const auto distance = serving_board_distance(key, {}, name, announcer, true);
    if (distance && (!nearest || *distance < *nearest)) nearest = distance;
  }
  return nearest;
}

// The hops from the Router heard alone on `side` (router_heard_alone) to the node with key `key`,
// where the topology tells them as they are: as many with every Relay left at "RELAY" joined into
// one node passed through (side_distance_at_least, no more than the real ones) as with none of
// them passed (side_distance_to, no fewer). Where those differ, a Relay of that name may or may
// not stand between, and the real hops are not told.
std::optional<std::uint64_t> hops_told_by_a_router(const TopologyTable& topology,
                                                   std::uint64_t side, std::uint64_t key) {
  if (!router_heard_alone(topology, side)) return std::nullopt;
  const std::optional<std::uint64_t> hops = side_distance_to(topology, side, key);
  if (!hops || hops != side_distance_at_least(topology, side, key)) return std::nullopt;
  return hops;
}

// Whether `side` and `held` are two shortest ways from the packet's origin: both tell the hops
// to it by a Router (hops_told_by_a_router), as many, and no other side shows it nearer even by
// the fewest hops it could mean (side_distance_at_least): whatever the Relays there hide, the
// origin is no nearer behind it. Another side is read so only where one Router alone is heard on
// it or a Relay is near (relay_near); where nothing is heard, or several Routers share it, the
// question stays open.
bool shortest_ways_both(const SideTable& sides, const TopologyTable& topology, std::uint64_t side,
                        std::uint64_t held, std::string_view origin) {
  if (origin.empty()) return false;
  const std::uint64_t key = sender_hash(origin);
  const std::optional<std::uint64_t> hops = hops_told_by_a_router(topology, side, key);
  if (!hops || hops != hops_told_by_a_router(topology, held, key)) return false;
  for (std::uint64_t id = 0; id < sides.size(); ++id) {
    if (id == side || id == held || !sides.find(id)) continue;
    if (!router_heard_alone(topology, id) && !relay_near(topology, id)) return false;
    const std::optional<std::uint64_t> there = side_distance_at_least(topology, id, key);
    if (there && *there < *hops) return false;
  }
  return true;
}

}  // namespace

template <class Kind>
CopyVerdict judge_copy(NodeState<Kind>& state, std::uint64_t side, std::uint64_t identity,
                       std::string_view origin) {
  ReturnRoutes& routes = state.link.return_routes;
  const TopologyTable& topology = state.tables.topology;
  std::optional<std::uint64_t> earlier = record_return_route(routes, side, identity);
  if (earlier && *earlier != side) {
    switch (compare_toward(topology, side, *earlier, origin)) {
      case Toward::Nearer:  // the acknowledgement takes the short way, and the copy goes on
        earlier = side;
        break;
      case Toward::Farther:  // it keeps the short way the earlier copy came
        point_return_route(routes, identity, *earlier);
        break;
      case Toward::Same:
        break;
    }
  }
  // A node that holds nothing (most nodes, most of the time) judges by the return route alone.
  if (state.tables.forwarded_ids.empty()) [[likely]] {
    return {sent_again_by_origin(earlier, side), false};
  }
  if (std::uint64_t* held = state.tables.forwarded_ids.side_of(identity);
      held && *held != side) {
    switch (compare_toward(topology, side, *held, origin)) {
      case Toward::Nearer:
        *held = side;
        point_return_route(routes, identity, side);
        return {true, false};
      case Toward::Same:
        // Two shortest ways from the origin meet here (the far node of an even ring of Routers,
        // with Relays on its other sides or not): its copies come by either, the first copy of a
        // packet sent both ways round by both, and a resend by the way the origin picked for the
        // destination it is sent again for. A copy by the way not held goes as return routes
        // take copies: after a copy by the other way it ends (the twin of a copy passed on
        // already: passed on too, it would double the traffic past here), and the return route
        // keeps its way; after one by the same way it is the origin sending the packet again by
        // that way: it goes on, and that way is held. A copy that left here comes back by a
        // shortest way only through a node that passed it on from a side farther from the origin
        // than the one the origin's copies reach it by, which a node does only while none of
        // them has reached it.
        if (shortest_ways_both(state.sides, topology, side, *held, origin)) {
          if (!sent_again_by_origin(earlier, side)) return {false, true};
          *held = side;
          return {true, false};
        }
        [[fallthrough]];
      // Came the long way round, or the topology does not tell (a node heard on every side of a
      // ring of Relays that pass its announcements on): it ends, and the side held stays. Moved to
      // the copy's side, it would let every later copy coming round that way pass as a resend.
      // The return route goes back to the side held too: taken from a copy that went round, it
      // would send the acknowledgement round the cycle, and where every node of the cycle took
      // that copy's side the acknowledgements would go round it for ever.
      case Toward::Farther:
        point_return_route(routes, identity, *held);
        return {false, true};
    }
  }
  switch (remember_copy_side(state.tables, identity, side, false).way) {
    case CopyWay::SentAgain:
      return {true, false};
    case CopyWay::Circled:
      return {false, true};
    case CopyWay::First:
      break;
  }
  return {sent_again_by_origin(earlier, side), false};
}

template <class Kind>
void note_copy_passed_on(NodeState<Kind>& state, std::uint64_t side, std::uint64_t identity) {
  if (!holds_copy_sides(state)) return;
  if (remember_copy_side(state.tables, identity, side, true).unremembered) {
    count_forward_unremembered(state.counters);
  }
}

template CopyVerdict judge_copy<RouterKind>(NodeState<RouterKind>&, std::uint64_t, std::uint64_t,
                                            std::string_view);
template CopyVerdict judge_copy<RelayKind>(NodeState<RelayKind>&, std::uint64_t, std::uint64_t,
                                           std::string_view);
template void note_copy_passed_on<RouterKind>(NodeState<RouterKind>&, std::uint64_t,
                                              std::uint64_t);
template void note_copy_passed_on<RelayKind>(NodeState<RelayKind>&, std::uint64_t, std::uint64_t);

bool topology_shows_cycle(const TopologyTable& topology, std::string_view own) {
  std::map<std::string_view, std::uint64_t> side_of;
  auto behind_two = [&](std::string_view name, std::uint64_t side) {
    if (name == own) return false;
    const auto [at, first] = side_of.emplace(name, side);
    return !first && at->second != side;
  };
  for (const auto& [side, entry] : topology) {
    for (const auto& [name, announcer] : entry.announcers) {
      if (behind_two(name, side)) return true;
      for (const TopologyBoard& board : announcer.routers) {
        if (behind_two(board.sender_id, side)) return true;
      }
    }
  }
  return false;
}

void report_received_packet_dropped(std::string_view node, SourceSide side,
                                    const CoreError& error) {
  std::string line = "Received packet dropped on device ";
  line.append(node);
  line.append(side ? " (side " + std::to_string(*side) + "): " : std::string(" (no side): "));
  line.append(error.debug_text());
  write_stderr_line(line);
}

}  // namespace vrelmox
