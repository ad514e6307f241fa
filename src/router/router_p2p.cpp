// Peer-to-peer messaging on a Router: the node directory lookups, the port bindings, datagrams
// and streams. A datagram is one VRELMOX_P2P_MESSAGE packet addressed to its destination's node
// key; a stream frame is a datagram payload. The frames and the stream table's decisions are the
// services' (services/p2p_*); the Router locks for the tables, then sends and calls the port
// callbacks after unlocking.
#include <utility>

#include "config/nesting.hpp"
#include "config/registry.hpp"
#include "discovery/topology_table.hpp"
#include "router/router.hpp"
#include "services/p2p_ports.hpp"
#include "services/p2p_streams.hpp"

namespace vrelmox {

namespace {

// Loopback deliveries under way on this thread. A port callback that sends to its own node is
// called again inside its own send; past this depth such sends wait on the receive queue, so a
// chain of them never grows the stack without bound.
struct LoopbackTag {};
using LoopbackScope = NestingScope<LoopbackTag>;
constexpr unsigned kLoopbackDepthLimit = 8;

const SharedIdList& p2p_endpoints() {
  static const SharedIdList endpoints =
      std::make_shared<const std::vector<std::uint32_t>>(1, kEndpointDiscovery);
  return endpoints;
}

std::string_view name_of(const NodeIdentity& identity) {
  return identity.hostname ? std::string_view(*identity.hostname) : std::string_view();
}

// Whether the node `name` has been heard within the topology's expiry time at `now_ms`: the node
// itself always; another node when its address packet filed it that recently, or when discovery
// hears it (topology_hears).
bool node_heard(const RouterState& state, std::string_view name, std::uint64_t now_ms) {
  if (name == name_of(state.identity)) return true;
  const NodeIdentity* filed = state.books.hostnames.find(name);
  if (filed != nullptr && topology_live(now_ms, filed->changed_ms)) return true;
  return topology_hears(state.tables.topology, name, now_ms);
}

}  // namespace

// ---- directory and bindings --------------------------------------------------------------------

std::optional<NodeIdentity> Router::resolve_hostname_address(std::string_view hostname) {
  const std::uint64_t now = clock_->now_ms();
  auto state = state_.lock();
  const NodeIdentity* found = state->books.hostnames.find(hostname);
  if (found == nullptr || !node_heard(*state, hostname, now)) return std::nullopt;
  return *found;
}

std::optional<NodeIdentity> Router::lookup_p2p_address(std::uint32_t address) {
  const std::uint64_t now = clock_->now_ms();
  auto state = state_.lock();
  const std::string* name = state->books.addresses.find(address);
  if (name == nullptr) return std::nullopt;
  const NodeIdentity* found = state->books.hostnames.find(*name);
  if (found == nullptr || !node_heard(*state, *name, now)) return std::nullopt;
  return *found;
}

Status Router::bind_p2p_port(std::uint16_t port, P2pDatagramCallback callback) {
  if (port == 0) return fail(CoreError::bad_arg());
  bind_port(state_.lock()->p2p.bindings.datagram_ports, port, std::move(callback));
  return {};
}

Status Router::bind_p2p_stream_port(std::uint16_t port, P2pStreamCallback callback) {
  if (port == 0) return fail(CoreError::bad_arg());
  bind_port(state_.lock()->p2p.bindings.stream_ports, port, std::move(callback));
  return {};
}

void Router::clear_p2p_port(std::uint16_t port) {
  // The callbacks leave after the lock: releasing one may run host code.
  std::vector<P2pDatagramCallback> released;
  {
    auto state = state_.lock();
    released = callbacks_of(state->p2p.bindings.datagram_ports, port);
    clear_port(state->p2p.bindings.datagram_ports, port);
  }
}

void Router::clear_p2p_stream_port(std::uint16_t port) {
  std::vector<P2pStreamCallback> released;
  {
    auto state = state_.lock();
    released = callbacks_of(state->p2p.bindings.stream_ports, port);
    clear_port(state->p2p.bindings.stream_ports, port);
  }
}

// ---- datagrams ---------------------------------------------------------------------------------

Status Router::send_p2p_datagram(const NodeIdentity& destination, std::uint16_t dst_port,
                                 std::uint16_t src_port, std::span<const std::uint8_t> payload) {
  return send_p2p_to(name_of(destination), dst_port, src_port, payload);
}

Status Router::send_p2p_to(std::string_view destination, std::uint16_t dst_port,
                           std::uint16_t src_port, std::span<const std::uint8_t> payload) {
  if (dst_port == 0) return fail(CoreError::bad_arg());
  const NodeIdentity own = identity();
  auto frame = encode_p2p_datagram(dst_port, src_port, own.address, name_of(own), payload);
  if (!frame) return fail(frame.error());
  auto packet = Packet::create_shared(kTypeP2pMessage, p2p_endpoints(), own.hostname, stamp_now(),
                                      next_packet_id(), PacketPayload::adopt(std::move(*frame)),
                                      std::nullopt, empty_hash_list());
  if (!packet) return fail(packet.error());
  const std::uint64_t key = sender_hash(destination);
  auto packed = pack_addressed(PacketForm(*packet), std::span(&key, 1));
  if (!packed) return fail(packed.error());
  if (key != sender_hash(name_of(own))) {
    // The node's own packet: kept pending until the destination acknowledges it, when the
    // topology knows where that node is.
    return send_tx_item(TxItem{TxItem::Routed{std::move(*packed)}}, false, false);
  }
  // For this node itself: delivered here, within the call, unless loopback sends already nest
  // deep on this thread; then the next processing pass delivers it.
  if (LoopbackScope::depth() >= kLoopbackDepthLimit) return rx_packet_to_queue(*packet);
  LoopbackScope scope;
  return handle_p2p_message(*packet);
}

Status Router::handle_p2p_message(const Packet& packet, bool* held_back) {
  if (packet.data_type() != kTypeP2pMessage) return {};
  auto datagram = decode_p2p_datagram(packet.payload());
  if (!datagram) return fail(datagram.error());
  // A frame that names another sender than the packet carrying it is dropped: callbacks only
  // ever see the node that sent it.
  if (!p2p_frame_sent_by(packet.sender_view(), datagram->hostname)) return {};
  if (is_p2p_stream_frame(datagram->payload)) {
    return handle_p2p_stream_frame(*datagram, held_back);
  }
  const P2pDatagramInfo info{datagram->hostname, datagram->payload, datagram->src_address,
                             datagram->src_port, datagram->dst_port};
  std::vector<P2pDatagramCallback> callbacks;
  {
    auto state = state_.lock();
    callbacks = callbacks_of(state->p2p.bindings.datagram_ports, datagram->dst_port);
  }
  return call_in_order(callbacks, info);
}

// ---- streams -----------------------------------------------------------------------------------

Status Router::send_p2p_stream_frame(std::string_view destination, std::uint16_t dst_port,
                                     std::uint16_t src_port, std::uint8_t flags,
                                     std::uint32_t sender_stream_id,
                                     std::uint32_t receiver_stream_id, std::uint32_t sequence,
                                     std::span<const std::uint8_t> payload) {
  auto frame =
      build_p2p_stream_frame(flags, sender_stream_id, receiver_stream_id, sequence, payload);
  if (!frame) return fail(frame.error());
  return send_p2p_to(destination, dst_port, src_port, *frame);
}

void Router::drop_p2p_stream(std::uint32_t stream_id, const SharedString& peer_hostname) {
  auto state = state_.lock();
  auto& streams = state->p2p.streams;
  const auto found = streams.find(stream_id);
  if (found != streams.end() && found->second.peer_hostname == peer_hostname) streams.erase(found);
}

Result<std::uint32_t> Router::open_p2p_stream(const NodeIdentity& destination,
                                              std::uint16_t dst_port, std::uint16_t src_port) {
  if (dst_port == 0 || src_port == 0) return fail(CoreError::bad_arg());
  // A record of its own: drop_p2p_stream tells this stream from a later one by it.
  const SharedString peer = make_shared_string(name_of(destination));
  const std::uint64_t now = clock_->now_ms();
  std::uint32_t id = 0;
  {
    auto state = state_.lock();
    auto stored =
        store_opening_p2p_stream(state->p2p, peer, destination.address, src_port, dst_port, now);
    if (!stored) return fail(stored.error());
    id = *stored;
  }
  Status sent = send_p2p_stream_frame(*peer, dst_port, src_port, kP2pStreamOpen, id, 0, 0, {});
  if (!sent) {
    // The host gets no id for it, so nothing may stay behind that it could not close.
    drop_p2p_stream(id, peer);
    return fail(sent.error());
  }
  return id;
}

Status Router::p2p_stream_op(std::uint32_t stream_id, std::uint8_t flags,
                             std::span<const std::uint8_t> payload) {
  // Refused before the stream's sequence moves on: its frame could not be sent.
  if (payload.size() > kMaxWirePayloadBytes - kP2pStreamHeadBytes ||
      !p2p_datagram_fits(name_of(identity()).size(), kP2pStreamHeadBytes + payload.size())) {
    return fail(payload_too_large_error());
  }
  P2pStreamSend send;
  {
    auto state = state_.lock();
    auto taken = take_p2p_stream_sequence(state->p2p, stream_id);
    if (!taken) return fail(taken.error());
    send = std::move(*taken);
  }
  const std::string_view peer = *send.peer_hostname;
  if (send.peer_stream_id == 0) {
    // Not accepted yet: the open frame goes again first.
    if (Status sent = send_p2p_stream_frame(peer, send.peer_port, send.local_port, kP2pStreamOpen,
                                            stream_id, 0, 0, {});
        !sent) {
      return sent;
    }
  }
  if (Status sent = send_p2p_stream_frame(peer, send.peer_port, send.local_port, flags, stream_id,
                                          send.peer_stream_id, send.sequence, payload);
      !sent) {
    return sent;
  }
  if (flags & (kP2pStreamClose | kP2pStreamReset)) drop_p2p_stream(stream_id, send.peer_hostname);
  return {};
}

Status Router::handle_p2p_stream_frame(const P2pDatagram& datagram, bool* held_back) {
  auto frame = decode_p2p_stream_frame(datagram.payload);
  if (!frame) return fail(frame.error());
  const P2pDatagramSource source{datagram.hostname, datagram.src_address, datagram.src_port,
                                 datagram.dst_port};
  const std::uint64_t now = clock_->now_ms();
  P2pStreamReceipt receipt;
  {
    auto state = state_.lock();
    receipt = receive_p2p_stream_frame(state->p2p, *frame, source, now);
  }
  if (held_back) *held_back = receipt.without_stream;
  if (receipt.reply) {
    // Back from the port the frame came to, to the port it came from; a reply that cannot be
    // sent drops the event.
    if (Status sent =
            send_p2p_to(datagram.hostname, datagram.src_port, datagram.dst_port, *receipt.reply);
        !sent) {
      return sent;
    }
  }
  if (!receipt.event) return {};
  return call_in_order(receipt.callbacks, *receipt.event);
}

Status Router::release_silent_p2p_streams() {
  // The clock is read only while the node has streams, and the table walked once a second.
  std::vector<P2pStreamReceipt> released = with_clock_when(
      [](const RouterState& state) { return !state.p2p.streams.empty(); },
      [](RouterState& state, std::uint64_t now) {
        if (state.p2p.streams.empty() || !p2p_stream_release_due(state.p2p, now)) {
          return std::vector<P2pStreamReceipt>();
        }
        return vrelmox::release_silent_p2p_streams(
            state.p2p, [&](std::string_view peer) { return node_heard(state, peer, now); }, now);
      });
  // Every released stream's callbacks hear of it; the first error is returned at the end.
  Status result;
  for (const P2pStreamReceipt& receipt : released) {
    Status called = call_in_order(receipt.callbacks, *receipt.event);
    if (result && !called) result = called;
  }
  return result;
}

}  // namespace vrelmox
