// The Router: a full node with sides, local handlers, identity, queues and the tables of the
// routing, link, discovery, network time, network variable, peer-to-peer and statistics
// services. Held as a shared value; every operation runs on the caller's thread.
//
// The Router is an orchestrator: its operations lock the state, call a mechanism over the locked
// tables (src/link, src/routing, src/discovery, src/stats, src/queue), and carry out what the
// mechanism decided (send, queue, deliver, call back) after unlocking. The mechanisms are shared
// with the Relay; what differs between the two node kinds is in their node-kind policy
// (queue/node_kind.hpp).
//
// Locks: the state mutex first, then the sender-id mutex or the time sync mutex. Functions that
// need the state lock take the locked RouterState as a parameter; public methods lock. No host
// callback (transmit callback, handler, clock, identity callback) runs under a Router mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/callback_retries.hpp"
#include "config/deferred.hpp"
#include "config/error.hpp"
#include "config/registry.hpp"
#include "config/shared.hpp"
#include "discovery/snapshot.hpp"
#include "link/frame_io.hpp"
#include "link/receive_steps.hpp"
#include "link/reliable_control.hpp"
#include "link/reliable_transmit.hpp"
#include "link/side_send.hpp"
#include "link/side_table.hpp"
#include "lock/busy_flag.hpp"
#include "lock/router_mutex.hpp"
#include "node/clock.hpp"
#include "node/node_state.hpp"
#include "packet/le_payload.hpp"
#include "queue/items.hpp"
#include "queue/packet_paths.hpp"
#include "queue/queue_priority.hpp"
#include "router/config.hpp"
#include "router/identity.hpp"
#include "routing/target_selection.hpp"
#include "services/p2p_frames.hpp"
#include "services/service_tables.hpp"
#include "stats/client_stats.hpp"
#include "stats/memory_layout.hpp"
#include "stats/runtime_stats.hpp"
#include "timesync/timesync_state.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {

struct HeardDiscovery;

using RouterSide = NodeSide;

// Everything behind the Router's state mutex: the node tables both node kinds keep, and the
// Router's own tables.
struct RouterState : RouterNodeState {
  explicit RouterState(const MemoryConfig& memory) : RouterNodeState(memory) {}

  NodeIdentity identity;
  NetworkVariableState network_variables;
  // The names and addresses heard from peers, and the node's own.
  IdentityBooks books;
  P2pTables p2p;
};

namespace testing {
class RouterInspector;
}

// Position of the first queued item of a discovery type; items whose header cannot be read do
// not match.
std::optional<std::uint64_t> rx_queue_has_discovery(const BoundedDeque<RxItem>& queue);

// The type ranges of config/registry.hpp, read from a packed header.
inline bool is_internal_type(const PacketHeader& header) {
  return is_internal_type(header.data_type);
}
inline bool is_discovery_type(const PacketHeader& header) {
  return is_discovery_type(header.data_type);
}

// The payload of an error-type report: the text as it is for a Dynamic error type, exactly the
// static size (cut or zero-filled) when a peer's schema made it Static.
SharedBytes error_type_payload(std::string_view text);

// What failed when a packet was not sent on a side: the side's transmit callback, or the
// packet's preparation before any callback ran (its packing or sealing).
enum class SendFailure : std::uint8_t { TxCallback, BeforeTransmit };

class Router {
 public:
  // Builds a Router from its configuration; the memory limits must be valid (the front ends
  // check them: MemoryConfig::valid()) and a hostname given must be a usable name
  // (node_name_usable).
  static std::shared_ptr<Router> from_config(RouterConfig config, std::unique_ptr<Clock> clock);
  // The same for front ends that take limits from the host: BadArg (reported as "bad memory
  // limits") when the limits break the validity rule, and BadArg for the empty hostname, instead
  // of a fatal error.
  static Result<std::shared_ptr<Router>> try_from_config(RouterConfig config,
                                                         std::unique_ptr<Clock> clock);

  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  const RouterConfig& config() const { return config_; }
  const Clock& clock() const { return *clock_; }
  std::uint32_t instance_number() const { return instance_number_; }

  // ---- identity -------------------------------------------------------------------------------
  SharedString sender_id();
  // Whether `sender` is this node's sender id: the packet was sent from here.
  // Checked for every packet from a side: a sender whose length and last character differ from
  // this node's (nearly every one) is told apart without reading the node's sender id.
  bool sent_from_here(std::string_view sender) {
    return sender_tag(sender) == own_sender_tag_.load(std::memory_order_relaxed) &&
           sender == *kept_sender().sender;
  }
  std::uint32_t current_address();
  NodeIdentity identity();
  // Renames the node; its address follows the new name when the address mode is 0. BadArg for a
  // name the network cannot carry (the empty one), and the node keeps its name.
  Status set_sender_id(std::string_view id);
  // Sets the address mode (0: the address follows the name; 1 and 2: `requested_address`, 0
  // counting as 1) and installs the new identity (the announce schedule resets), then runs the
  // identity callbacks: the first one's error is returned, the new identity stays. The front ends
  // refuse modes of 3 or more.
  Result<IdentityChange> configure_address(std::uint32_t address_mode,
                                           std::uint32_t requested_address);

  // ---- sides ----------------------------------------------------------------------------------
  std::uint64_t add_side(SharedString side_name, SideTx tx, SideTransportConfig settings,
                         bool reliable_enabled);
  // BadArg for an id that names no side; Io("rx queue busy") when the interrupt receive queue
  // could not be purged (the side is removed all the same).
  Status remove_side(std::uint64_t side);
  Status set_side_ingress_enabled(std::uint64_t side, bool enabled);
  Status set_side_egress_enabled(std::uint64_t side, bool enabled);
  void clear_queues();
  void clear_rx_queue();
  void clear_tx_queue();
  // True when the id names an occupied side slot.
  bool has_side(std::uint64_t side);

  // ---- routes ---------------------------------------------------------------------------------
  // The host's route tables, keyed by source side (absent: the node's own packets). Each setter
  // reads the clock, then under the state lock checks that the destination and a present source
  // name sides (BadArg otherwise, nothing changed), edits its map and resets the announce
  // schedule; the weight and mode setters also restart the source's selection cursor.
  Status set_route(SourceSide src, std::uint64_t dst, bool enabled);
  Status clear_route(SourceSide src, std::uint64_t dst);
  Status set_typed_route(SourceSide src, std::uint32_t type, std::uint64_t dst, bool enabled);
  Status clear_typed_route(SourceSide src, std::uint32_t type, std::uint64_t dst);
  Status set_route_weight(SourceSide src, std::uint64_t dst, std::uint32_t weight);
  Status clear_route_weight(SourceSide src, std::uint64_t dst);
  Status set_route_priority(SourceSide src, std::uint64_t dst, std::uint32_t priority);
  Status clear_route_priority(SourceSide src, std::uint64_t dst);
  // `mode`: 0 Fanout, 1 Weighted, 2 Failover (front ends refuse other codes).
  Status set_source_route_mode(SourceSide src, std::uint32_t mode);
  Status clear_source_route_mode(SourceSide src);
  // One transfer of `bytes` on `side` between `start_ms` and `end_ms`, recorded in the side's
  // link probe when the side exists under the lock (true). The caller must not hold the lock.
  bool note_side_link_probe_sample(std::uint64_t side, std::uint64_t bytes, std::uint64_t start_ms,
                                   std::uint64_t end_ms);

  // ---- main loop ------------------------------------------------------------------------------
  // Time sync tick, discovery poll and all queues within `timeout_ms` (0: until no work is
  // left).
  Status periodic(std::uint32_t timeout_ms);
  Status periodic_no_timesync(std::uint32_t timeout_ms);
  Status process_rx_queue(std::uint32_t timeout_ms);
  Status process_tx_queue(std::uint32_t timeout_ms);
  // The transmit and receive phases; runs no polls of its own.
  Status process_all_queues(std::uint32_t timeout_ms);
  // Processes queued discovery packets ahead of other work; true when it processed any.
  Result<bool> process_queued_discovery();
  // The time sync tick (true when it queued an ANNOUNCE or a REQUEST) and the discovery poll
  // (true when it announced), which the loop calls and the front ends run before their own work.
  Result<bool> poll_timesync();
  Result<bool> poll_discovery();
  // The discovery poll a host call runs before its own work, on the call's clock reading (or a
  // reading of its own): a failure is counted and reported (note_discovery_failure), never the
  // call's.
  void poll_discovery_in_background(CallClock& clock);
  void poll_discovery_in_background();
  // The discovery poll a logged or transmitted packet runs before it leaves, at the call's clock
  // reading. It rides in the packet's first lock section (discovery_due_in_section), so that the
  // usual call, with no announcement due, takes no lock section for it; an announcement found
  // due there is made before the section's own work, which then runs in a section of its own.
  // Before any host code the call runs first (a handler, a network variable's callbacks, a clock
  // read for the network time) and on a path that takes no such section, the poll runs by itself
  // (settle_discovery_poll).
  struct DiscoveryPoll {
    std::uint64_t now_ms = 0;
    bool settled = false;  // polled already: later steps leave it alone
  };
  // Under the state lock: the poll's check, once per call; true when an announcement is due.
  bool discovery_due_in_section(RouterState& state, DiscoveryPoll* poll);
  // The announcement a section found due, made out of the lock; a failure is noted as the poll's.
  void announce_polled_discovery();
  // The poll by itself, unless it ran already (no poll given: nothing to do).
  void settle_discovery_poll(DiscoveryPoll* poll);
  // One announcement now: the topology expired (a change refreshes the end-to-end destinations
  // and resets the schedule), the shared budget kept; with at least one side, the schedule
  // advances and the per-side discovery packets (the schema first when asked) are queued. The
  // host's call includes the schema; the poll does not. The host's call also brings back a node
  // that left.
  Status announce_discovery(bool include_schema);
  // Tells the neighbours that this node leaves: a leave packet (type 15 to endpoint 201, empty
  // payload, clock time) sent at once along the routes; the send's result. The node keeps
  // working but stays out of discovery (no announcement, no answer to a request; its queued
  // discovery packets are withdrawn) until the host brings it back: announce_discovery, a side
  // added, set_sender_id or configure_address.
  Status announce_leave();
  // Sends what the transmit queue holds as the node is released, after its leave: no time sync
  // or discovery poll runs and queued discovery packets but leaves are dropped (nothing
  // announces the node after its leave), and a record that fails is dropped while the others
  // still go out. Frames of a reliable stream whose history stays full are dropped and counted
  // in reliable_frames_given_up. Ends early when a callback met a busy node.
  void drain_tx_queue();

  // ---- network time ---------------------------------------------------------------------------
  // The network time now: the network clock's reading with every civil field, else the time
  // composed from the local settings and the readings heard (possibly partial, without Unix
  // milliseconds); none while nothing is known.
  std::optional<NetworkTime> network_time();
  // Replaces the time sync configuration (absent: disabled) and starts the service afresh: the
  // clock unset; sources, samples, the pending request and the local settings forgotten.
  void configure_timesync(const std::optional<TimeSyncConfig>& config);
  // The host's date-time, whole or in parts (see set_local_network_clock in
  // timesync/timesync_state.hpp). Fields are stored as given; only a complete valid date-time
  // from 1970 on sets the clock.
  void set_local_network_clock(const CivilDateTime& dt);
  // The node's view of the network: the topology table is expired first (a change resets the
  // announce schedule), then the routers, links, per-side views and announce timing are copied
  // out. Never fails.
  TopologySnapshot export_topology();

  // ---- peer-to-peer messaging -------------------------------------------------------------------
  // The hostname book's record of a name (bytes compared exactly), and the record of the name the
  // address book files under an address; none when a step finds nothing, or when the node is not
  // heard: a node other than this one is heard while its address packet filed it, or discovery
  // heard it, within the topology's expiry time (30000 ms). The front ends refuse sends and
  // opens to a name or address these do not give.
  std::optional<NodeIdentity> resolve_hostname_address(std::string_view hostname);
  std::optional<NodeIdentity> lookup_p2p_address(std::uint32_t address);
  // Appends a callback to a datagram (stream) port's list; BadArg for port 0.
  Status bind_p2p_port(std::uint16_t port, P2pDatagramCallback callback);
  Status bind_p2p_stream_port(std::uint16_t port, P2pStreamCallback callback);
  // Drops a port's callbacks; streams that use a stream port stay open.
  void clear_p2p_port(std::uint16_t port);
  void clear_p2p_stream_port(std::uint16_t port);
  // One datagram from `src_port` here to `dst_port` of the destination (only its name is used),
  // as a VRELMOX_P2P_MESSAGE packet addressed to it. BadArg for dst_port 0; Pack("p2p hostname
  // too long") for a sender id over 65535 bytes, PacketTooLarge("packet payload too large") for
  // a datagram larger than a packet carries; else the send's result. A datagram to this node
  // itself is delivered inside the call and the first callback error is the result; loopback
  // sends nested deeper than a few levels within callbacks wait on the receive queue for the
  // next processing pass instead.
  Status send_p2p_datagram(const NodeIdentity& destination, std::uint16_t dst_port,
                           std::uint16_t src_port, std::span<const std::uint8_t> payload);
  // Opens a stream from `src_port` to `dst_port` of the destination: the new local stream id.
  // BadArg for either port 0; Io("p2p stream id exhausted") while the stream table is full. A
  // stream whose open frame could not be sent is removed and the send's error returned. Streams
  // whose peer falls silent are released (release_silent_p2p_streams).
  Result<std::uint32_t> open_p2p_stream(const NodeIdentity& destination, std::uint16_t dst_port,
                                        std::uint16_t src_port);
  // One frame on an open stream (flags 16 data, 4 close, 8 reset), preceded by the open frame
  // again while the peer has not accepted. PacketTooLarge("packet payload too large") for bytes
  // that no frame carries (the stream's sequence does not move on), BadArg for an unknown stream;
  // a close or reset that was sent ends the stream.
  Status p2p_stream_op(std::uint32_t stream_id, std::uint8_t flags,
                       std::span<const std::uint8_t> payload);

  // ---- network variables ------------------------------------------------------------------------
  // Types 1 to 18 are refused with InvalidType by every operation that names a type.
  // Makes the type a network variable with these permissions (replacing earlier ones).
  Status enable_network_variable(std::uint32_t type, bool can_read, bool can_write);
  // The cached value (enabling the type first; PermissionDenied without read permission), after
  // asking the network for a fresher one when none is cached or it is older than
  // `stale_after_ms`: the request's error, or the value cached before it (possibly none).
  Result<std::optional<Packet>> get_network_variable(std::uint32_t type,
                                                     std::optional<std::uint64_t> stale_after_ms);
  // Publishes a value: validated, the type enabled (PermissionDenied without write permission),
  // cached without calling this node's update callbacks, then sent along the routes as the
  // node's own packet (queued at priority 254 while a side transmit of this Router runs).
  Status set_network_variable(const Packet& packet);
  // A copy of the cached packet; no permission check, nothing enabled or sent.
  std::optional<Packet> cached_network_variable(std::uint32_t type);
  // Asks the network for the type's value (type 13 to endpoint 201); PermissionDenied without
  // read permission. The answer updates the cache when it arrives.
  Status request_managed_variable(std::uint32_t type);
  // The type's permissions; true for a type without an entry.
  bool network_variable_can_read(std::uint32_t type);
  bool network_variable_can_write(std::uint32_t type);
  // Enables the type (permissions unchanged) and appends an update callback, called with each
  // new value this node sends or receives.
  Status on_network_variable_update(std::uint32_t type, NetworkVariableUpdateCallback callback);
  // Forgets the type: enabled mark, permissions, cached value and callbacks.
  void disable_network_variable(std::uint32_t type);
  // Enables the type and caches the value (the age rule applies) without callbacks or traffic.
  Status seed_network_variable(const Packet& packet);

  // ---- statistics -------------------------------------------------------------------------------
  // Each export reads the clock and the interrupt receive queue (without waiting for its busy
  // flag) before the state lock, gathers under the lock, and leaves the writing of the document
  // to the caller, after the lock is released. None fails.
  //
  // What the node knows of `sender_id` (an exact announcer name); none when no side heard it.
  std::optional<ClientStats> client_stats(std::string_view sender_id);
  RuntimeStats export_runtime_stats();
  MemoryLayout export_memory_layout();
  // The memory layout document.
  std::string export_memory_layout_json();

  // ---- receive entry points (the bytes and packets are copied) -----------------------------
  // While a side transmit of this Router runs, the direct forms queue their item instead.
  Status receive(const Packet& packet);
  Status receive_packet_from_side(std::uint64_t side, const Packet& packet);
  Status receive_packed(std::span<const std::uint8_t> bytes);
  Status receive_packed_from_side(std::uint64_t side, std::span<const std::uint8_t> bytes);
  Status rx_packet_to_queue(const Packet& packet);
  Status rx_packet_to_queue_from_side(std::uint64_t side, const Packet& packet);
  Status rx_packed_packet_to_queue(std::span<const std::uint8_t> bytes);
  Status rx_packed_packet_to_queue_from_side(std::uint64_t side,
                                             std::span<const std::uint8_t> bytes);

  // ---- transmit entry points ------------------------------------------------------------------
  // Carries out one unit of outgoing work. `internal` false runs the origin steps (duplicate
  // record, local delivery, end-to-end tracking); `from_queue` makes replies and reports queue.
  Status send_tx_item(TxItem item, bool internal, bool from_queue);
  // Puts outgoing work on the transmit queue with its computed priority; never sends.
  Status enqueue_tx_item(TxItem item, bool internal);
  // The host's transmit calls: the discovery poll (its error ends the call), then the packet as
  // a routed item, sent at once or (the _queue forms, and any call made while one of this
  // Router's side transmits runs) put on the transmit queue. Packed bytes are not decoded here.
  Status transmit_message(const Packet& packet);
  Status transmit_message_queue(const Packet& packet);
  Status transmit_packed_message(SharedBytes bytes);
  Status transmit_packed_message_queue(SharedBytes bytes);
  // Set while a side transmit callback of this Router runs.
  bool side_tx_in_progress() const { return is_busy(side_tx_in_progress_); }

  // ---- typed logging --------------------------------------------------------------------------
  // Each width's family: network time or the caller's timestamp, sent at once or queued; and
  // log(), the member that a front end's two choices pick (the caller's timestamp, absent for
  // the node's time, and queued or sent at once).
#define VRELMOX_LOG_FAMILY(suffix, T)                                                            \
  Status log_now_##suffix(std::uint32_t type, const T* values, std::size_t count);               \
  Status log_now_at_##suffix(std::uint32_t type, std::uint64_t timestamp_ms, const T* values,    \
                             std::size_t count);                                                 \
  Status log_queued_##suffix(std::uint32_t type, const T* values, std::size_t count);            \
  Status log_queued_at_##suffix(std::uint32_t type, std::uint64_t timestamp_ms, const T* values, \
                                std::size_t count);                                              \
  Status log(std::uint32_t type, std::optional<std::uint64_t> timestamp_ms, bool queued,         \
             const T* values, std::size_t count);
  VRELMOX_LOG_FAMILY(u8, std::uint8_t)
  VRELMOX_LOG_FAMILY(u16, std::uint16_t)
  VRELMOX_LOG_FAMILY(u32, std::uint32_t)
  VRELMOX_LOG_FAMILY(u64, std::uint64_t)
  VRELMOX_LOG_FAMILY(u128, LogU128)
  VRELMOX_LOG_FAMILY(f32, float)
  VRELMOX_LOG_FAMILY(f64, double)
#undef VRELMOX_LOG_FAMILY

 private:
  // Tests reach the node's tables and the steps below through tests/cpp/support.
  friend class testing::RouterInspector;

  Router(RouterConfig config, std::unique_ptr<Clock> clock, SharedString sender,
         std::uint32_t instance_number);

  // What the receive core has already learnt about a packet, so dispatch does not work it out
  // again (null or absent: worked out there).
  struct KnownRx {
    const PacketHeader* header = nullptr;    // the packed form's header
    const CheckedPacket* checked = nullptr;  // the packed form read with its trailer checked
    // The packed form decoded and validated, for a packet handler here that it is addressed to.
    const Packet* unpacked = nullptr;
    // packed_dedup_hash of the packed form, when it was worked out and succeeded.
    std::optional<std::uint64_t> packed_hash;
    std::optional<ReliableMode> mode;  // the type's reliable mode
    std::optional<bool> forward;       // route selection gives targets
    // The packet's return-route identity, when end-to-end delivery covers it.
    std::optional<std::uint64_t> route_identity;
    // The plan of the side it came in on, when the receive made one (RxSteps::reply_plan).
    const SideSendPlan* side_plan = nullptr;
  };

  // The interrupt receive queue's item count and bytes, read under its busy flag; zero while
  // another thread holds the flag (never waited for).
  QueueFill interrupt_rx_fill();

  // ---- identity -------------------------------------------------------------------------------
  // Installs `identity` (state lock held): re-keys the hostname and address books, stamps the
  // change time, replaces the sender id and resets the announce schedule. `now_ms` is a clock
  // reading taken before the lock, since the clock may be a host callback.
  IdentityChange update_identity(RouterState& state, NodeIdentity identity, std::uint8_t reason,
                                 std::uint64_t now_ms);
  // The network time, else the clock: a fresh reading, or the call's reading. A call's reading of
  // 0 is how a failed clock reads (the discovery poll took it as 0): the stamp then takes a
  // reading of its own, which the call holds from then on.
  std::uint64_t stamp_now();
  std::uint64_t stamp_now(CallClock& clock);
  // The network time's Unix milliseconds, or the time the node announces as its own time source
  // (time_request_answer); none when it keeps neither.
  std::optional<std::uint64_t> network_stamp();
  // The routed host transmit, at once or queued.
  Status transmit(PacketForm&& packet, bool queued);
  // The common body of the typed log family.
  Status log_typed(std::uint32_t type, std::optional<std::uint64_t> timestamp_ms, bool queued,
                   SharedBytes (*encode)(const void*, std::size_t), std::size_t width,
                   const void* values, std::size_t count);

  // ---- queues ---------------------------------------------------------------------------------
  // 254 for an enabled network-variable type, else the table or the capped schema priority.
  std::uint8_t type_queue_priority(std::uint32_t type);
  bool is_network_variable_type(std::uint32_t type);
  // Puts outgoing work on the transmit queue with the caller's priority; with `poll`, the call's
  // discovery poll rides in the push's lock section, ahead of the push.
  Status queue_tx(TxItem item, bool internal, std::uint8_t priority,
                  DiscoveryPoll* poll = nullptr);
  // Puts a received packet on the receive queue with its priority (the common step of the
  // queued receive entry points); `side_generation` is the source side's generation at its
  // ingress check (0: not recorded).
  Status queue_rx(std::optional<std::uint64_t> source, PacketForm packet,
                  std::uint64_t side_generation = 0);
  // The node's report or reply: sent at once, or queued when `from_queue`.
  Status send_or_queue(TxItem item, bool internal, bool from_queue);
  // One transmit pass: the two scans, queued discovery, then one queued record. True when it
  // sent a record; `discovery` tells whether queued discovery work was done.
  Result<bool> transmit_pass(bool& discovery);
  // The next receive record: the interrupt queue's front when its flag is free, else the RX
  // queue's front.
  std::optional<RxItem> take_rx_record();
  // Removes queued work bound to `side` from the transmit queue (state lock held).
  static void purge_tx_for_side(RouterState& state, std::uint64_t side);
  // Io("rx queue busy") when the interrupt queue's flag is held elsewhere.
  Status purge_isr_for_side(std::uint64_t side);
  // The interrupt receive queue's busy flag; the queue itself is reached only while it is held.
  BusyFlag& isr_rx_flag() { return isr_busy_; }
  BoundedDeque<RxItem>& isr_rx_queue(const BusyFlagGuard& held) {
    if (!held) throw Panic("interrupt receive queue used without its busy flag");
    return isr_rx_queue_;
  }
  BusyFlag& side_tx_flag() { return side_tx_in_progress_; }
  // The retransmission scans of a transmit round. The hop-by-hop scan resends the frames due
  // through the transmit queue, gives up those out of retries, asks again for the gaps of
  // received streams and dispatches what a skipped gap released; the first error is returned
  // (released frames are dispatched all the same).
  Status retransmit_due();
  Status retransmit_e2e_due();

  // ---- receive --------------------------------------------------------------------------------
  // The side's generation, which items taken in from it carry; HandlerError("router: invalid
  // side id") or ("router: ingress disabled for side id").
  Result<std::uint64_t> ingress_generation(std::uint64_t side);
  // Side ingress check and the opening of one side frame, under one lock.
  Result<OpenedFrame> open_side_frame(std::uint64_t side, std::span<const std::uint8_t> bytes);
  // Puts one packet an opened frame gave on the receive queue, at its priority.
  Status queue_opened_packet(std::uint64_t side, std::uint64_t generation, SharedBytes packet);
  // A reply's route decided in the lock section that decided the reply: whether route
  // permission lets its type onto the side, and the side's plan (null: the side has none).
  struct ReplyRoute {
    bool allowed = false;
    const SideSendPlan* plan = nullptr;
  };
  // What the receive core's steps settle for the steps after them.
  struct RxSteps {
    bool network_variable = false;  // the packet goes to the network-variable cache
    // The frame goes on whatever the hop-by-hop path (ReceivedFrame::goes_on_whatever_the_path,
    // as the side's intake found): the hop-by-hop receive has nothing to decide for it.
    bool past_hop = false;
    std::optional<bool> forward;    // route selection gives the user packet targets
    bool on_path = false;           // the hop-by-hop protocol takes the frame
    // A packet end-to-end delivery covers come again on the side its earlier copy came in on.
    bool sent_again = false;
    // The hop-by-hop receive's decision, when the side's intake made it, with its replies'
    // routes; the duplicate filter's answer, or its error, when the intake ran it. The decision
    // and the replies' plan are built only when used: most frames take neither.
    Deferred<ReliableRxOutcome> hop;
    Deferred<SideSendPlan> reply_plan;
    std::array<ReplyRoute, 2> reply_routes;
    bool reply_routes_known = false;
    // The item, when new, is delivered and acknowledged here (delivered_and_acknowledged_here),
    // worked out before the intake's lock.
    bool remember = false;
    // The item names its nodes, this one not among them (addressed_elsewhere).
    bool passing = false;
    std::optional<bool> duplicate;
    // The copy came round a cycle (judge_copy) yet may be new here: it goes no further, but a
    // packet delivered here that this node has not delivered yet is delivered (and acknowledged).
    bool circled = false;
    Status filter_error;
    // Filled by the hop-by-hop receive: the frames its stream released, and its replies' error.
    std::vector<SharedBytes> successors;
    Status replies;
  };
  // The receive core: a small link packet settled, or frame check, side intake,
  // network-variable cache, hop-by-hop receive, duplicate filter, dispatch, the released frames.
  // `link_tried`: the caller has already offered the bytes to receive_link_packet, or found
  // them no small link packet (may_be_small_link_packet).
  Status process_rx_item(RxItem&& item, bool from_queue, bool link_tried = false);
  // The receive core for a record taken off a receive queue. The failure of the host's own
  // callables (a local handler that failed on every attempt, a side transmit callback that
  // refused a frame) is returned, as it would be for the host's own packet; any other failure
  // is the packet's, which a peer sent and the call that queued it accepted: the packet is
  // dropped and counted (received_packets_dropped, note_received_packet_dropped) and the
  // processing goes on.
  Status process_queued_rx_item(RxItem&& item);
  // The end of a direct receive call's processing of a packet a peer sent on `side` (`form`, as
  // the call was handed it), begun at `before`, that failed with `processed`. The host's own
  // failures are returned as for a queued packet (process_queued_rx_item), and so is any failure
  // of a packet the queued form of the call refuses as it comes in (a header that cannot be
  // read, an invalid packet) or of a side gone or switched off. Any other failure is the
  // packet's, which the queued form would have taken in: it is dropped, counted and reported,
  // and the call succeeds, as processing it from the queue would.
  Status settle_direct_receive(Status processed, std::uint64_t side, const PacketForm& form,
                               const CallbackMarks& before);
  // The steps of an item from a side under one hold of the state lock: the side's intake
  // (ingress check, counters, the side heard), a link acknowledgement applied, the return route,
  // the network-variable and forwarding facts, the hop-by-hop path; and, unless a network
  // variable must reach the cache first, the duplicate filter of a frame that goes on whatever
  // the path, or the hop-by-hop receive and duplicate filter of a sequenced user frame. Then out
  // of the lock the neighbours' rule with the clock, and a control packet acted on. The item's
  // end when it ends here.
  std::optional<Status> take_in_from_side(RxItem& item, ReceivedFrame& frame, RxSteps& steps,
                                          bool from_queue);
  // What the intake settles beyond the side's own steps, so that the steps after it take no
  // lock of their own: the duplicate filter of a frame that goes on whatever the path
  // (`filter_now`, under its `identity`), or the hop-by-hop receive of a sequenced user frame
  // whose path does not wait for the clock (`ask_clock`). Neither for a network variable, whose
  // value the cache takes first. Inline: defined and called in router_receive.cpp alone, on
  // every frame.
  inline Status filter_or_receive_in_intake(RouterState& state, std::uint64_t side,
                                            ReceivedFrame& frame, bool filter_now,
                                            std::uint64_t identity, bool ask_clock, RxSteps& steps);
  // The hop-by-hop receive of a sequenced user frame in the intake's lock section, its replies'
  // routes decided there (they leave on this side), and its duplicate filter when it goes on.
  Status receive_hop_by_hop_in_intake(RouterState& state, std::uint64_t side,
                                      ReceivedFrame& frame, RxSteps& steps);
  // A link packet read straight from its bytes: a hop-by-hop acknowledgement or partial
  // acknowledgement (`control`), or an end-to-end acknowledgement with its own identity, the
  // identity it acknowledges and the key of the node that sent it.
  struct LinkArrival {
    std::uint32_t type = 0;
    std::uint64_t bytes = 0;
    std::optional<ReliableControl> control;
    // The reliable mode of the data type a control names.
    ReliableMode mode = ReliableMode::None;
    std::uint64_t identity = 0;
    std::uint64_t acked = 0;
    std::optional<std::uint64_t> acker;
    static LinkArrival of_e2e_ack(std::uint64_t identity, const PackedE2eAck& ack,
                                  std::uint64_t bytes);
  };
  // The receive core of a small link packet from a side, read straight from its bytes; none for
  // any other item.
  std::optional<Status> receive_link_packet(RxItem& item, bool from_queue);
  // The same for an item from a side whose packed bytes, `bytes`, may_be_small_link_packet
  // accepts.
  std::optional<Status> receive_link_bytes(RxItem& item, std::span<const std::uint8_t> bytes,
                                           bool from_queue);
  // A link packet from a side, in one lock section after the side's intake: a hop-by-hop control
  // applied to the send state; an end-to-end acknowledgement past the duplicate filter applied to
  // the pending deliveries, or sent on toward the node that sent the packet.
  Status receive_link_arrival(const RxItem& item, const LinkArrival& arrival, bool from_queue);
  // Its lock section, as one function: true when the packet travels on.
  Result<bool> settle_link_arrival(RouterState& state, const RxItem& item,
                                   const LinkArrival& arrival);
  // A user packet to the network-variable cache: a decoded one always (the cache passes over
  // types it does not keep), a packed one when `network_variable` (decoded and checked first).
  Status cache_network_variable(const ReceivedFrame& frame, bool network_variable);
  // The hop-by-hop receive of a packed frame from a side, decided in the intake or here, then its
  // replies sent. None when the frame goes on; the item's end when it stays (buffered, old or
  // dropped), after the frames a skipped gap released.
  std::optional<Status> receive_hop_by_hop(const RxItem& item, const ReceivedFrame& frame,
                                           RxSteps& steps, bool from_queue);
  // The duplicate filter (unless the intake ran it), then dispatch of a new packet, or
  // answer_duplicate for a copy from a side.
  Status filter_and_dispatch(const RxItem& item, ReceivedFrame& frame, RxSteps& steps,
                             bool from_queue);
  // A copy from a side of a packet already delivered: the end-to-end acknowledgement given again
  // when this node delivered it, and the copy sent on again when its origin sent it again
  // (`sent_again`).
  Status answer_duplicate(const RxItem& item, ReceivedFrame& frame, bool sent_again,
                          const Packet* unpacked, bool from_queue);
  // Frames a received stream released from its buffer, in order, each through the duplicate
  // filter and dispatched as a packed item of `side`. They have left the buffer and are
  // acknowledged: each is dispatched even when an earlier one failed; the first error is
  // returned.
  Status dispatch_released(std::uint64_t side, std::uint64_t side_generation,
                           std::vector<SharedBytes>& frames, bool from_queue);
  // One released frame, come in now in its turn: its copy is judged, filtered and dispatched as
  // a frame taken in on arrival is (the route identity passed on, so that a packet passed on is
  // held with its side, and one that came round a cycle ends).
  Status dispatch_released_frame(RxItem&& item, bool from_queue);
  // The verdict on a copy of a packet end-to-end delivery covers (judge_copy), come in on
  // `side`, taken into `steps`: sent again by its origin, or come round a cycle (it goes no
  // further; a duplicate unless it is to be delivered here).
  static void judge_arrival(RouterState& state, std::uint64_t side, std::uint64_t identity,
                            std::string_view origin, RxSteps& steps);
  // A packed user packet that a packet handler here will take (a served endpoint, addressed
  // here).
  bool wants_decoded(const PacketHeader& header);

  // ---- duplicate filter -----------------------------------------------------------------------
  // True when the packet's identity is already recorded; records it otherwise.
  Result<bool> check_duplicate_rx(const PacketForm& packet);
  Result<bool> check_duplicate_id(std::uint64_t identity);
  // A packet from a side that, when new, is delivered here and acknowledged end to end: a user
  // packet of a reliable type or naming its nodes, addressed here, one of whose endpoints a
  // local handler serves. The filter remembers such a packet as delivered before it is
  // (check_and_remember_delivery).
  bool delivered_and_acknowledged_here(std::uint32_t type, ReliableMode mode,
                                       std::span<const std::uint32_t> endpoints,
                                       std::span<const std::uint64_t> destinations);
  bool delivered_and_acknowledged_here(const ReceivedFrame& frame);
  // A user packet that names its nodes, this one not among them: seen here only in passing
  // (recorded under passing_id, so that a later copy naming this node is still delivered).
  bool addressed_elsewhere(std::uint32_t type, std::span<const std::uint64_t> destinations);
  bool addressed_elsewhere(const ReceivedFrame& frame);
  // The filter with `remember` (delivered_and_acknowledged_here) or `passing`
  // (addressed_elsewhere) taken into account.
  Result<DeliveryFilter> filter_delivery(std::uint64_t identity, bool remember,
                                         bool passing = false);
  static Result<DeliveryFilter> filter_delivery(RouterState& state, std::uint64_t identity,
                                                bool remember, bool passing = false);
  // Undoes the filter's record of a packet (the recent-id ring and the memory of delivered
  // identities): a copy of it is taken again, for a delivery that did not take place.
  void forget_recent_rx_id(const PacketForm& packet);
  void forget_recent_id(std::uint64_t identity);

  // ---- dispatch and local handlers ------------------------------------------------------------
  Status dispatch_received(const RxItem& item, bool from_queue);
  Status dispatch_with(const RxItem& item, bool from_queue, const KnownRx& known);
  // dispatch_with's ways: packed bytes (a user packet is delivered as it is, an end-to-end
  // acknowledgement read from its bytes, anything else decoded); a decoded packet to the service
  // of its type (hop-by-hop control, peer-to-peer, time sync, discovery) or else to delivery,
  // where `header` is the packed form's when it came packed. A peer-to-peer message addressed
  // here is handled and acknowledged end to end before it travels on.
  Status dispatch_packed(const RxItem& item, const KnownRx& known, bool from_queue);
  Status dispatch_decoded(const RxItem& item, const Packet& packet, const PacketHeader* header,
                          const KnownRx& known, bool from_queue);
  Status dispatch_p2p(const RxItem& item, const Packet& packet, const PacketHeader* header,
                      const KnownRx& known, bool from_queue);
  // A received packet passed on to the sides route selection may pick, when there are any.
  Status forward_if_targets(const Packet& packet, SourceSide source, bool from_queue);
  // The last step of a received packet no service consumed (types 0 and 19 up, and unconsumed
  // control packets): local delivery to the handlers of its endpoints when it is addressed here,
  // the end-to-end acknowledgement of that delivery, then forwarding to the sides route selection
  // picks.
  Status deliver_and_forward(const RxItem& item, const Packet* decoded, const KnownRx& known,
                             bool from_queue);
  // The packet to the local handlers of its `endpoints` (sorted), packed or decoded at most once
  // for them (`unpacked` keeps what was decoded here); a handler's failure is counted. The
  // error of a packet the handlers cannot be given.
  Status deliver_to_handlers(const RxItem& item, const Packet* decoded, const KnownRx& known,
                             std::span<const std::uint32_t> endpoints,
                             Deferred<Packet>& unpacked, bool from_queue);
  // A packet from a side delivered here: acknowledged end to end when its type is reliable or it
  // names its nodes (the delivery counted with the acknowledgement), else counted.
  Status acknowledge_delivery(const RxItem& item, const Packet* decoded, const KnownRx& known,
                              std::uint32_t type, bool names_nodes, const Packet* unpacked,
                              bool from_queue);
  // One handler call with retries; after the last failed attempt the failure is counted,
  // reported and forgotten by the duplicate filter: HandlerError("local handler failed").
  Status call_local_handler(std::uint32_t endpoint, const EndpointHandler& handler,
                            const SharedBytes* bytes, const Packet* packet,
                            const PacketHeader* header, bool from_queue);
  Result<bool> is_addressed_to_me(const PacketForm& packet);
  // Addressed to this node, which takes none of its endpoints (a peer-to-peer message is taken
  // by the node's ports): forwarding passes it on to every node.
  Result<bool> addressed_here_without_handler(const PacketForm& packet, std::uint32_t type,
                                              std::span<const std::uint32_t> endpoints);
  bool has_local_handler(std::span<const std::uint32_t> endpoints) const;
  // Delivers a packet this node sends to its own handlers; the first handler error ends it.
  Status deliver_own_packet_locally(const PacketForm& packet, bool from_queue);
  // Its two forms, for a node with handlers: a decoded packet (`packet`'s, packed at most once,
  // for the handlers that take bytes) and packed bytes (decoded at most once, for those that
  // take packets).
  Status deliver_own_decoded(const PacketForm& packet, const Packet& decoded, bool from_queue);
  Status deliver_own_packed(const PacketForm& packet, bool from_queue);

  // ---- failure reports ------------------------------------------------------------------------
  // Reports a local handler (endpoint given) or send (none; `send` tells what failed) failure as
  // an error packet to the packet's other endpoints, or on standard error when none can take it.
  // A report never goes out on `avoid_side`, and a failed report of this node is not reported.
  Status report_handler_failure(const Packet& packet, std::optional<std::uint32_t> endpoint,
                                CoreError error, bool from_queue,
                                std::optional<std::uint64_t> avoid_side = std::nullopt,
                                SendFailure send = SendFailure::TxCallback);
  Status report_handler_failure_packed(const PacketHeader& header,
                                       std::optional<std::uint32_t> endpoint, CoreError error,
                                       bool from_queue,
                                       std::optional<std::uint64_t> avoid_side = std::nullopt,
                                       SendFailure send = SendFailure::TxCallback);
  struct FailedPacket {
    std::uint32_t data_type;
    std::string_view sender;
    std::span<const std::uint32_t> endpoints;
  };
  Status report_failure(const FailedPacket& failed, std::optional<std::uint32_t> endpoint,
                        const CoreError& error, bool from_queue,
                        std::optional<std::uint64_t> avoid_side, SendFailure send);
  // The report of a packet not sent on `side`: a transmit callback's failure when one refused its
  // frame since `before` (callback_marks), else the failure of its preparation.
  void report_tx_failure(const PacketForm& packet, const CoreError& error, std::uint64_t side,
                         bool from_queue, const CallbackMarks& before);

  // ---- transmit path --------------------------------------------------------------------------
  // The ToSide kind: origin steps, route permission, the one side. The packet may be a view.
  Status send_to_one_side(const TxItem::ToSide& to_side, bool internal, bool from_queue,
                          CallClock& clock);
  // The Routed kind: origin steps, end-to-end tracking, route selection, the target sides.
  // `packet` may be a view (PacketForm::viewing): whatever keeps it holds a copy. `built_here`:
  // the caller built the packet in this call (Packet::create's checks are Packet::validate's)
  // and checked its sealing precondition, so neither is checked again. `clock`: the call's
  // reading, which the transmits' link probe starts from (see send_frames). `poll`: the host
  // call's discovery poll, which rides in the send's first lock section. `avoid_side` is taken
  // by reference: an optional passed by value is written to the stack in parts by the caller and
  // read back whole, and that read waits for the writes.
  Status send_routed(PacketForm&& packet, const std::optional<std::uint64_t>& avoid_side,
                     bool internal, bool from_queue, CallClock& clock, bool built_here = false,
                     DiscoveryPoll* poll = nullptr);
  // What a routed send knows of its packet besides the packet itself (see send_routed):
  // `identity` is the packet's as the host gave it (0 for an internal one), `delivers` whether
  // the node's own handlers take it first.
  struct RoutedSend {
    std::uint64_t identity;
    const std::optional<std::uint64_t>& avoid_side;
    bool internal;
    bool from_queue;
    bool built_here;
    bool user_type;
    bool delivers;
  };
  // The node's own handlers took the packet and serve all its endpoints (selection keeps it
  // here): it stays here unless discovery shows other nodes serving them.
  static bool served_here(const RoutedSend& send, const TargetQuery& query) {
    return send.delivers && query.local_only;
  }
  // What the first lock section of a routed send settled (routed_section).
  struct RoutedSection {
    bool announce_first = false;  // an announcement is due: it is made, then the section again
    bool already_sent = false;    // the duplicate filter knows the packet: nothing is sent
    // Held without clearing their storage first: a routed send takes the section once per
    // packet.
    Deferred<RouteTargets> targets;  // the sides, when this section selected them
    Deferred<SideSendPlan> first;    // the first side's plan
    // With the targets: a reliable packet of the node's own that discovery names no destination
    // for yet, which hop-by-hop reliability does not carry: held pending end to end once sent.
    bool hold = false;
    // With the targets: such a packet that hop-by-hop reliability carries on every target side
    // (the node has heard nobody yet): watched for the nodes discovery shows later once sent.
    bool carried = false;
    // What watching a carried packet takes, read before the section (the clock among it): the
    // section that finds the packet carried watches it under the lock it holds. Null: the
    // packet is watched in a section of its own. (The node's own key is read by the watch
    // itself: most packets are never watched.)
    struct CarriedWatch {
      const PacketForm* packet = nullptr;
      const SelectionPacket* read = nullptr;
      std::uint64_t now_ms = 0;
      std::uint64_t lag_ms = 0;
      std::uint64_t leapt_ms = 0;
      bool served_here = false;
    };
    const CarriedWatch* watch = nullptr;
    bool watched = false;  // the section watched the carried packet
  };
  // The first lock section of a routed send, written into `section`: the call's discovery poll;
  // with `record`, the origin record of a packet the node originates that no handler here took
  // (a packet recorded already ends the send); then, unless the packet is tracked end to end
  // toward nodes the topology knows or selection reads the clock, the target sides, the first
  // one's plan and whether the packet is held pending end to end (RoutedSection::hold).
  // `queried`: whether the packet's reading and `query` were made, whose error is returned
  // unless the packet was sent already.
  Status routed_section(RouterState& state, std::uint64_t identity, bool record, bool internal,
                        const Status& queried, Deferred<TargetQuery>& query, DiscoveryPoll* poll,
                        RoutedSection& section);
  // send_routed's steps after its checks: delivery to the node's own handlers, the packet's
  // reading, the first lock section, selection when that section did not select, the refusal of
  // a packet no side may carry, and the sends to the target sides. Defined and called in
  // router_transmit.cpp alone, and inlined there: a call of its own would cost every send.
  [[gnu::always_inline]] inline Status route_and_send(PacketForm& packet, const RoutedSend& send,
                                                      CallClock& clock, DiscoveryPoll* poll);
  // The node's own handlers take the packet before it is routed (after the call's discovery
  // poll and the duplicate filter's origin record): false when the filter knows it already.
  Result<bool> deliver_before_routing(const PacketForm& packet, const RoutedSend& send,
                                      CallClock& clock, DiscoveryPoll* poll);
  // The first lock section (routed_section), taken again after an announcement it found due.
  inline Status take_routed_section(const RoutedSend& send, const Status& queried,
                                    Deferred<TargetQuery>& query, DiscoveryPoll* poll,
                                    RoutedSection& section);
  // Selection in sections of its own, for a packet tracked end to end (tracking comes first) or
  // whose selection reads the clock; then the refusal of a packet no side may carry, the
  // end-to-end hold of a reliable packet discovery names no destination for yet, and the sends.
  Status select_after_section(PacketForm& packet, SelectionPacket& read, const RoutedSend& send,
                              const TargetQuery& query, CallClock& clock);
  // True when hop-by-hop reliability is in force on every one of the target sides (no
  // neighbour announced itself anywhere yet): a reliable packet needs no end-to-end hold there.
  // Under the lock, `first` is the first target's plan when there is one. (Inlined where the
  // send section decides its hold, for every reliable send: it is defined, and used, in
  // router_transmit.cpp only.)
  bool hop_by_hop_carries(std::span<const std::uint64_t> targets);
  [[gnu::always_inline]] inline bool hop_by_hop_carries(const RouterState& state,
                                                        std::span<const std::uint64_t> targets,
                                                        const SideSendPlan* first);
  // True when a host's packet that no side may carry is refused instead of dropped; `held`: a
  // reliable packet that waits pending end to end for discovery instead.
  bool refuses_unroutable(const RoutedSend& send, const TargetQuery& query, bool held);
  // Sends one packet to each target side in order; a busy side queues the rest as ToSide items,
  // a failing side is reported and the others are still tried (the first error is returned).
  // A side whose history is full refuses the packet: the caller is told (the history-full
  // error) when it sends at once, and a packet taken off the queue waits there for room.
  // `first`: the first target's plan, when the caller took it with its route decision.
  // `resend`: an end-to-end retransmission, sent as a Full frame on template sides. `taken`,
  // when given, counts the sides that took the packet at once.
  // send_to_targets for a packet this send recorded pending end to end as `pending`: when every
  // side refused it, the pending entry is withdrawn uncounted (withdraw_pending), as the host is
  // told the send failed. (`pending` by reference: by value, past the registers, it would be
  // copied through memory just after its parts were written, a read that waits for the writes.)
  Status send_tracked(const PacketForm& packet, std::span<const std::uint64_t> targets,
                      bool from_queue, CallClock& clock, const SideSendPlan* first,
                      const std::optional<std::uint64_t>& pending);
  void withdraw_pending(std::uint64_t identity);
  Status send_to_targets(const PacketForm& packet, std::span<const std::uint64_t> targets,
                         bool from_queue, CallClock& clock, const SideSendPlan* first = nullptr,
                         bool resend = false, std::size_t* taken = nullptr);
  // The same walk with `send(i, side)` sending to the i-th target, and `packet()` giving the
  // packet only for the sides that are queued or reported.
  template <class Send, class PacketOf>
  Status send_each_target(std::span<const std::uint64_t> targets, bool from_queue, Send&& send,
                          PacketOf&& packet);
  // What send_each_target does when target i refused `packet` with `error`: a busy side queues
  // the rest of the targets (false: the walk ends); a full history tells the host when it sends
  // at once (the error) and keeps a packet taken off the queue waiting there for room; any other
  // failure is reported (report_tx_failure, with the callback marks taken `before` the send).
  // The first error is kept in `result`.
  bool target_refused(const CoreError& error, std::span<const std::uint64_t> targets, std::size_t i,
                      bool from_queue, const PacketForm& packet, const CallbackMarks& before,
                      Status& result);
  // True when the node's own handlers may take a packet it sends (decoded: a handler serves one
  // of its endpoints; packed: the node has handlers).
  bool delivers_own_packet(const PacketForm& packet) const;
  Status forward_received(PacketForm packet, SourceSide source, bool from_queue,
                          std::optional<std::uint64_t> route_identity = std::nullopt);
  // Where a packet refused by a full history goes back on the transmit queue: a record taken off
  // the queue in its stream's order goes back where it was (InOrder), one taken off the queue
  // goes there too unless its stream was held already (Queued), a fresh one queues behind
  // (Fresh).
  enum class HoldPlace : std::uint8_t { InOrder, Queued, Fresh };
  // Queues `to_side` for its side and holds its stream (link/reliable_transmit.hpp): it leaves
  // once the stream's history has room, after the stream's earlier frames.
  // `now_ms`: the clock's reading, the time it is first held.
  Status hold_for_history(const TxItem::ToSide& to_side, HoldPlace place, std::uint64_t now_ms);
  // True (and counted in late_copies_dropped) for a packet end-to-end delivery covers held for
  // room since `held_since_ms` for e2e_copy_hold_ms() or more at `now_ms`: dropped as late.
  bool drop_late_held(const TxItem::ToSide& to_side, std::uint64_t now_ms);
  // The copy of a received packet that travels on: re-packed without its destination list when
  // it names this node but no endpoint of it is served here.
  Result<PacketForm> prepare_forward(const PacketForm& packet);
  Status send_reliable_resend(const TxItem::ReliableResend& resend);
  Status send_e2e_retransmit(std::uint64_t key, bool from_queue);

  // ---- routing --------------------------------------------------------------------------------
  // Target selection for a packet from `source` (absent: the node's own packet), never on
  // `avoid`. It may advance the source's selection cursor and start time sync hold-offs: one
  // selection per packet sent. Errors of reading the packet are returned.
  // `passed_on`: the return-route identity of a packet from a side that goes on from here, whose
  // side is remembered when selection sends it to a side (note_copy_passed_on).
  Result<RouteTargets> select_routes(const PacketForm& packet, SourceSide source,
                                     std::optional<std::uint64_t> avoid = std::nullopt,
                                     std::optional<std::uint64_t> passed_on = std::nullopt);
  // Selection over the locked tables, with what only the Router knows under its lock (whether
  // the type is one of its network variables).
  RouteTargets select_locked(RouterState& state, SourceSide source, TargetQuery& query,
                             std::uint64_t now_ms);
  // The same for a packet already read (its sender is read again for time sync types only).
  Result<RouteTargets> select_read(const PacketForm& packet, const SelectionPacket& read,
                                   SourceSide source, std::optional<std::uint64_t> avoid,
                                   std::optional<std::uint64_t> passed_on = std::nullopt);
  Result<RouteTargets> select_read(const PacketForm& packet, const SelectionPacket& read,
                                   SourceSide source, std::optional<std::uint64_t> avoid,
                                   CallClock& clock,
                                   std::optional<std::uint64_t> passed_on = std::nullopt);
  // What selection knows of a packet already read before it locks, built in `query`; a time
  // sync packet's peer is kept in `peer`, which the query refers to.
  Status make_target_query(const PacketForm& packet, const SelectionPacket& read,
                           const std::optional<std::uint64_t>& avoid, Deferred<TargetQuery>& query,
                           std::optional<std::string>& peer);
  // The time sync peer a packet of types 4 to 6 is about: the sender of an announce or
  // response, the selected time source for this node's own request.
  Result<std::optional<std::string>> timesync_peer_name(const PacketForm& packet,
                                                        std::uint32_t type);
  // Whether a packet of `type` from `source` has any side to go to; moves no cursor.
  bool has_forward_targets(std::uint32_t type, SourceSide source);
  // f(state, now) under the state lock, with a clock reading taken before the lock when
  // needs(state) says f reads the time (0 otherwise).
  template <class Needs, class F>
  decltype(auto) with_clock_when(Needs&& needs, F&& f) {
    return vrelmox::with_clock_when(state_, *clock_, std::forward<Needs>(needs),
                                    std::forward<F>(f));
  }
  // The route setters' common frame: clock, lock, edit(state, now).
  template <class Edit>
  Status edit_routes(Edit&& edit);

  // ---- one side -------------------------------------------------------------------------------
  // Hop-by-hop decision, sequencing and history, then the side transmit. `in_order`: the packet
  // is a queued frame of its stream taken in order, which may leave while the stream is held;
  // any other packet of a held stream is refused with the history-full error. `resend`: a
  // retransmission, sent as a Full frame on template sides.
  Status send_to_side(std::uint64_t side, const PacketForm& packet, bool relayed, CallClock& clock,
                      bool in_order = true, bool resend = false);
  // Whether the hop-by-hop protocol is in force on a planned side now: the plan's answer, or
  // when a neighbour may have announced itself there, the announcer rule with a clock reading
  // (a reliable `packet` of `type` naming nobody keeps the protocol: left_to_end_to_end).
  bool hop_reliable_now(std::uint64_t side, const SideSendPlan& plan, const PacketForm& packet,
                        std::uint32_t type, CallClock& clock);
  // The same with the side's plan already copied out of the state.
  Status send_planned(std::uint64_t side, const SideSendPlan& plan, const PacketForm& packet,
                      bool relayed, CallClock& clock, bool in_order = true, bool resend = false);
  // The plain side transmit with the side's settings copied out: packing (sealed by policy),
  // frames, callback retries, counters.
  Status side_tx_with(std::uint64_t side, const SideTx& tx, const SideTransportConfig& settings,
                      const PacketForm& packet, bool relayed, CallClock& clock,
                      bool resend = false);
  // Frames of one packed packet handed to a packed side's callback, and the transmit counted
  // (and `history` kept); the flag is held by the caller. On failure the later frames are not
  // sent. `whole`: a Full frame where the side frames packets (a retransmission of either level,
  // readable by a peer that lost the template with the first transmission). The link probe's
  // sample runs from the call's reading (taken now when the call holds none) to a reading after
  // the last frame, which the call holds from then on: a call reads its clock once, and once
  // more per transmit.
  Status send_frames(std::uint64_t side, std::uint32_t type, const SideTx& tx,
                     const SideTransportConfig& settings, const SharedBytes& packed, bool relayed,
                     CallClock& clock, bool whole = false, HistoryRecord* history = nullptr);
  // The same for a packed packet a side sends unframed (its one frame).
  Status send_unframed(std::uint64_t side, std::uint32_t type, const SideTx& tx,
                       std::span<const std::uint8_t> packed, bool relayed, CallClock& clock,
                       HistoryRecord* history = nullptr);
  // The priority a PackedWithPriority callback is handed (0 for the other kinds).
  std::uint8_t side_priority(const SideTx& tx, std::uint32_t type);
  // Counts a transmit's outcome (the failure, or the sample, the counters, the framing writer's
  // `commit` and the history entry) and returns its status; the sample ends on a fresh reading
  // of `clock`. Nothing is counted or kept for a side gone since the send took its callback
  // `tx` (sending_side).
  Status record_frames_outcome(std::uint64_t side, std::uint32_t type, const SideTx& tx,
                               const FramesOutcome& outcome, bool relayed, std::uint64_t start_ms,
                               CallClock& clock, const FrameCommit& commit,
                               HistoryRecord* history = nullptr);
  // A packed packet up to this size is written on the stack when a side takes it unframed.
  static constexpr std::size_t kStackPackBytes = 512;
  // A packet side's callback with retries, and the transmit counted; `tx` is the side's callback
  // (its SideTxPacket alternative is called).
  Status send_packet_with_retries(std::uint64_t side, std::uint32_t type, const SideTx& tx,
                                  const Packet& packet, std::uint64_t bytes, bool relayed,
                                  CallClock& clock);

  // ---- end-to-end sealing ---------------------------------------------------------------------
  // `policy`: the type's end-to-end policy when the caller read it with the type's record
  // already; otherwise it is looked up, and only when the cheaper tests leave the answer open.
  bool type_needs_e2e_seal(std::uint32_t type,
                           std::optional<E2eEncryptionPolicy> policy = std::nullopt) const;
  bool should_seal(std::uint32_t type) const;
  // Whether the node's mode seals a type of `policy` (not an internal one).
  bool policy_needs_e2e_seal(E2eEncryptionPolicy policy) const {
    if (config_.e2e_mode == 3) return true;
    if (config_.e2e_mode == 2) return policy != E2eEncryptionPolicy::PreferOff;
    return policy == E2eEncryptionPolicy::RequireOn;
  }
  // A packet of `type` that needs a seal cannot be sent without mode and key: BadArg. Inline: a
  // caller that read the type's policy, of a type that needs no seal (the usual packet), is
  // answered without a call.
  Status check_seal_precondition(std::uint32_t type,
                                 std::optional<E2eEncryptionPolicy> policy = std::nullopt) const {
    if (policy && !policy_needs_e2e_seal(*policy)) return {};
    return check_seal_precondition_read(type, policy);
  }
  // The rest of the check: the node's crypto state first, then the type's policy (read from the
  // schema when not given).
  Status check_seal_precondition_read(std::uint32_t type,
                                      std::optional<E2eEncryptionPolicy> policy) const;
  Result<PacketForm> pack_addressed(const PacketForm& packet,
                                    std::span<const std::uint64_t> destinations);
  Result<SharedBytes> seal_packed_for_side(const SharedBytes& bytes,
                                           std::optional<ReliableHeader> reliable);
  // Packs a decoded packet for a side: sealed when the policy asks, with the given reliable
  // header, else {seq 0, ack 0, flags 0x80} for a reliable type; in a block of `block`.
  struct SidePacking {
    std::optional<ReliableHeader> reliable;
    std::optional<std::uint32_t> key;
  };
  SidePacking side_packing(const Packet& packet,
                           const std::optional<ReliableHeader>& reliable) const;
  Result<SharedBytes> pack_for_side(const Packet& packet,
                                    const std::optional<ReliableHeader>& reliable,
                                    BufferBlock block = BufferBlock::Fresh) const;
  // Packed bytes given a new reliable header; absent when the bytes carry none.
  Result<std::optional<SharedBytes>> reheader_packed(const SharedBytes& bytes,
                                                     const WireHeader& wire,
                                                     const ReliableHeader& header);

  // ---- link layer replies ---------------------------------------------------------------------
  // True when consumed (types 1 to 3 from a side).
  Result<bool> handle_reliable_control(const Packet& packet, SourceSide source, bool from_queue);
  // A hop-by-hop control received on `side`: InvalidType for a stream type that is not
  // registered; a packet request resends, an acknowledgement or partial acknowledgement is
  // applied to the history.
  Status act_on_reliable_control(std::uint64_t side, const ReliableControl& control,
                                 bool from_queue);
  // Builds a reliable control packet for one side and sends or queues it; `route`, when given,
  // is its route decided already.
  Status send_reliable_control(const ReliableControl& control, std::uint64_t side, bool from_queue,
                               const ReplyRoute* route = nullptr);
  // The replies of one received frame, in order until one fails (its error is returned);
  // `routes`, when given, holds each one's route.
  Status send_replies(std::span<const ReliableControl> replies, std::uint64_t side, bool from_queue,
                      const ReplyRoute* routes);
  // A packet delivered to the local handlers that came in on `side`, still to be counted (the
  // duplicate filter remembered it as delivered before the handlers ran).
  struct LocalDelivery {
    std::uint64_t side = 0;
    std::uint32_t type = 0;
    // The plan of `side` the receive made for its hop-by-hop replies, when it made one: an
    // acknowledgement that leaves on that side while the plan still holds takes it rather than
    // copy the side's callback and settings out again.
    const SideSendPlan* side_plan = nullptr;
  };
  // Counts the delivery, under the lock.
  static void note_delivery(RouterState& state, const LocalDelivery& delivered);
  // The link layer's own packets sent at once, packed straight from their fields: a control
  // packet on `side`, an end-to-end acknowledgement along the return route of `identity`. Each
  // takes the steps the send path takes for the Packet it stands for (route permission and
  // selection, the hop-by-hop rule, the flag, the transmit and its counting; a busy side queues
  // the Packet, a failure reports it) without building or reading one. None when the send path
  // must take the case itself, before anything was done: a packet that cannot be built (the
  // send path gives the error), a control type the schema makes reliable, a control packet for
  // a packet side.
  std::optional<Status> send_control_now(ControlFields& fields, std::uint64_t side,
                                         const ReplyRoute* route);
  std::optional<Status> send_e2e_ack_now(ControlFields& fields, std::uint64_t identity,
                                         const LocalDelivery* delivered);
  // The fields packed and sent on one planned packed side, with the flag claimed.
  Status side_tx_control(std::uint64_t side, const SideSendPlan& plan, ControlFields& fields);
  // The timestamp of a link-layer packet: left to its transmit (stamp_at_send) when it is sent
  // at once by a node without network time (the transmit's first clock reading is the reading
  // stamp_now() would take), else stamp_now().
  void stamp_control(ControlFields& fields, bool at_once);
  // Fields still left to their transmit, stamped now: the Packet they stand for is needed.
  void ensure_stamped(ControlFields& fields);
  // Sends the history entry of `seq` on (side, type) again (a packet request, or the retransmit
  // scan): at once, or through the transmit queue at the resend priority when `queue`. Nothing
  // when the history does not keep it or its resend is already on its way.
  Status resend_history_entry(std::uint64_t side, std::uint32_t type, std::uint32_t seq,
                              bool queue);
  // The end-to-end acknowledgement of `identity`, sent at once or queued; `delivered`, when
  // given, is noted first (in the acknowledgement's lock section when it has one).
  Status send_e2e_ack(std::uint64_t identity, bool from_queue,
                      const LocalDelivery* delivered = nullptr);
  // An end-to-end acknowledgement (8-byte payload) applied to the pending deliveries; true when
  // it was this node's to consume.
  bool apply_e2e_ack(const Packet& packet);
  // Dispatch of a packed end-to-end acknowledgement read straight from its bytes: consumed by
  // the pending deliveries it answers, else passed on toward the node that sent the packet.
  Status receive_e2e_ack(const RxItem& item, const PackedE2eAck& ack, bool from_queue);
  // End-to-end tracking of a packet the host sends: when the topology knows nodes it is for,
  // the packet is addressed to them (decoded packets are packed with their keys) and kept
  // pending until each acknowledges it; `read` then routes by those destinations.
  // A reliable packet for which the topology names no destination yet is not tracked here:
  // `held` is given its query, and hold_end_to_end keeps it pending once it is sent. `pending`
  // is given the identity recorded pending. `served_here`: the node's own handlers took it; such
  // a packet is held only while the view is young (discovery may show other nodes serving it).
  Status track_end_to_end(PacketForm& packet, SelectionPacket& read, CallClock& clock,
                          std::optional<E2eQuery>& held, std::optional<std::uint64_t>& pending,
                          bool served_here = false);
  // Keeps a reliable packet the host sent, before discovery named a node serving it, pending
  // end to end without destinations: it is sent again where target selection sends it until
  // the refresh names its destinations, acknowledged, or given up and counted. One the node's
  // own handlers took (`served_here`) is sent nowhere until discovery shows another node serving
  // it, and leaves uncounted when none is shown before its retries run out.
  void hold_end_to_end(const PacketForm& packet, std::uint64_t identity, E2eQuery query,
                       CallClock& clock, bool served_here = false);
  // hold_end_to_end of a packet read as `read` that names no destination discovery knows yet
  // (its query made here). Out of line: a send that holds nothing pays nothing for it.
  void hold_unnamed(const PacketForm& packet, std::uint64_t identity, const SelectionPacket& read,
                    CallClock& clock, bool served_here = false);
  // Watches a reliable packet read as `read` that hop-by-hop reliability carries from a node
  // that heard nobody yet (watch_carried_e2e): each node discovery shows serving it later gets
  // it, addressed to it, unless it acknowledged it already.
  void watch_unnamed(const PacketForm& packet, std::uint64_t identity, const SelectionPacket& read,
                     CallClock& clock, bool served_here);
  // The watch of a carried packet, under the lock the caller holds (the sender id's lock, which
  // the node's own key may take, comes after it). `link_local`: whether its endpoints are all
  // link-local only, when the caller read it already.
  void watch_carried(RouterState& state, std::uint64_t identity,
                     const RoutedSection::CarriedWatch& watch,
                     std::optional<bool> link_local = std::nullopt);
  // The packed, unsealed packet this node addressed, addressed to `keys` (ascending) instead;
  // none when it already is, names nobody (unless `open`: a packet sent before discovery named
  // its destinations, decoded or packed, is addressed to them once it does), or cannot be read
  // again.
  std::optional<PacketForm> readdress(const PacketForm& packet, std::span<const std::uint64_t> keys,
                                      bool open = false);

  // ---- discovery --------------------------------------------------------------------------------
  // The discovery poll at `now_ms`: true when it announced.
  Result<bool> poll_discovery_at(std::uint64_t now_ms);
  // The announcement the schedule asks for, on the sides it goes to, or the host's
  // (`asked`: every side); announce_discovery without bringing back a node that left.
  Status announce_scheduled(bool include_schema, bool asked);
  // What the node says of itself in the topology: its name, its handlers' endpoints, its time
  // sync sources.
  OwnBoard own_board();
  // The per-side discovery packets of one announcement to the sides `to`, queued (`queued`) or
  // sent at once; the first failure is returned, what went out before it stays.
  Status send_discovery(bool queued, bool include_schema,
                        const AnnounceSides& to = AnnounceSides::every());
  // A received packet of types 7 to 17: false for other types and for a managed-variable request
  // that is not answered (it then travels on as data), true otherwise.
  Result<bool> handle_discovery(const Packet& packet, SourceSide source, bool from_queue);
  // handle_discovery's steps: the name the node gives the sender (a topology packet's `heard`
  // holds its boards, which may name it); the answer to a packet that is not recorded (schema,
  // requests, link capabilities); the recording of the others in the topology table (a leave
  // forgets the node and the peer of its name).
  std::string discovery_sender_name(std::string_view sender, const HeardDiscovery& heard);
  Result<bool> answer_discovery(const Packet& packet, std::uint64_t side, const std::string& name,
                                bool from_queue);
  void record_discovery(std::uint64_t side, std::string_view sender, const std::string& name,
                        HeardDiscovery heard);
  // The branches of handle_discovery with more than one step.
  Result<bool> handle_address(const Packet& packet, std::uint64_t side);
  Result<bool> handle_schema(const Packet& packet);
  Result<bool> answer_request(const std::string& requester, bool include_schema, bool from_queue);
  Result<bool> answer_managed_variable_request(const Packet& packet, std::uint64_t side,
                                               bool from_queue);

  // ---- services of network time, peer-to-peer and network variables -------------------------
  // Time sync packets (types 4 to 6): the service keeps what they say, answers a REQUEST when
  // this node is its own source, and passes them on. A Router built without time sync only
  // passes them on; one whose time sync was disabled since consumes them.
  Status handle_time_sync(const Packet& packet, SourceSide source, bool from_queue);
  // A RESPONSE to a REQUEST: back on the side the REQUEST came in on (along the routes when it
  // came in on none), at once or queued.
  Status send_time_sync_reply(const std::array<std::uint64_t, 4>& values, SourceSide arrival,
                              bool queue);
  // This node's own time sync source line of its topology board: its sender id while it is its
  // own time source.
  std::vector<std::string> own_timesync_sources(const std::string& sender, std::uint64_t now_ms,
                                                std::uint64_t now_ns);
  // A received (or looped back) packet of type 18 addressed here: the datagram frame checked,
  // then a stream frame applied to the stream table, or the datagram delivered to its port.
  // `held_back`, when given, is set for a stream's data frame that found no stream here (it came
  // before the open making its stream, or names a stream this node does not have): it was not
  // taken, and is neither remembered nor acknowledged.
  Status handle_p2p_message(const Packet& packet, bool* held_back = nullptr);
  Status handle_p2p_stream_frame(const P2pDatagram& datagram, bool* held_back);
  // send_p2p_datagram to a node by name.
  Status send_p2p_to(std::string_view destination, std::uint16_t dst_port, std::uint16_t src_port,
                     std::span<const std::uint8_t> payload);
  Status send_p2p_stream_frame(std::string_view destination, std::uint16_t dst_port,
                               std::uint16_t src_port, std::uint8_t flags,
                               std::uint32_t sender_stream_id, std::uint32_t receiver_stream_id,
                               std::uint32_t sequence, std::span<const std::uint8_t> payload);
  // Removes a stream, unless its id now names another stream (one with another peer record).
  void drop_p2p_stream(std::uint32_t stream_id, const SharedString& peer_hostname);
  // Releases the streams whose peer has been silent too long (services/service_tables.hpp:
  // kP2pStreamSilenceMs), each with a Reset event to its port's callbacks; run by the processing
  // loops at most once a second. The first callback error is returned, after every event.
  Status release_silent_p2p_streams();
  // The cache update of a sent or received packet of an enabled type; with `notify`, a changed
  // value is handed to the type's update callbacks (the first error is returned).
  Status apply_network_variable(const Packet& packet, bool notify);
  // f(network-variable tables) under the state lock; the in-use mark follows the enabled set.
  template <class F>
  decltype(auto) edit_network_variables(F&& f) {
    auto state = state_.lock();
    struct Mark {
      RouterState& state;
      std::atomic<bool>& in_use;
      ~Mark() { in_use.store(!state.network_variables.enabled.empty(), std::memory_order_relaxed); }
    } mark{*state, network_variables_in_use_};
    return f(state->network_variables);
  }

  // The time sync state under its lock. Each release publishes whether the state keeps any
  // time, which network_time() reads without the lock: a node without time sync stamps every
  // packet it builds with a clock reading alone.
  class TimeSyncGuard {
   public:
    TimeSyncGuard(RouterMutex<TimeSyncState>& mutex, std::atomic<bool>& keeps_time)
        : guard_(mutex.lock()), keeps_time_(&keeps_time) {}
    TimeSyncGuard(const TimeSyncGuard&) = delete;
    TimeSyncGuard& operator=(const TimeSyncGuard&) = delete;
    // The guard's own destructor then releases the lock (poisoning it when a fault unwinds).
    ~TimeSyncGuard() { publish(); }
    TimeSyncState& operator*() const { return *guard_; }
    TimeSyncState* operator->() const { return guard_.operator->(); }
    void unlock() {
      publish();
      guard_.unlock();
    }

   private:
    void publish() {
      if (guard_.owns_lock()) {
        keeps_time_->store(!guard_->keeps_no_time(), std::memory_order_release);
      }
    }

    RouterGuard<TimeSyncState> guard_;
    std::atomic<bool>* keeps_time_;
  };
  TimeSyncGuard lock_timesync() { return TimeSyncGuard(timesync_, timesync_keeps_time_); }

  // The sender id a thread read last of a Router (instances count from 1), its key (sender_hash),
  // and the sender text of its end-to-end acknowledgements once asked for (see kept_sender()).
  struct KeptSender {
    std::uint32_t instance = 0;
    std::uint64_t generation = 0;
    SharedString sender;
    SharedString e2e_ack_sender;
    std::uint64_t key = 0;
  };
  KeptSender& kept_sender();
  // Fills this thread's slot with the current id (the rare step of kept_sender, kept apart so
  // that the usual one saves no registers for it).
  [[gnu::noinline, gnu::cold]] KeptSender& keep_sender(KeptSender& slot);
  // The node's own key, sender_hash of its sender id: hashed once per sender id and thread.
  std::uint64_t own_key() { return kept_sender().key; }
  // The sender text of this node's end-to-end acknowledgements (e2e_ack_sender_of its sender id),
  // as this thread keeps it: to be copied before anything may ask for another Router's sender.
  const SharedString& e2e_ack_sender();

  // A sender text's length and last character: equal for this node's own sender id.
  static std::uint64_t sender_tag(std::string_view sender) {
    return sender.empty() ? 0 : sender.size() << 8 | static_cast<unsigned char>(sender.back());
  }

  RouterMutex<SharedString> sender_id_;
  // Raised with every change of the sender id (see kept_sender()).
  std::atomic<std::uint64_t> sender_generation_{0};
  // sender_tag of the sender id, set with it (see sent_from_here()).
  std::atomic<std::uint64_t> own_sender_tag_{0};
  RouterMutex<RouterState> state_;
  RouterMutex<TimeSyncState> timesync_;
  // Published by TimeSyncGuard: the time sync state keeps some time.
  std::atomic<bool> timesync_keeps_time_{false};
  std::unique_ptr<Clock> clock_;
  BoundedDeque<RxItem> isr_rx_queue_;
  BusyFlag isr_busy_{0};
  RouterConfig config_;
  BusyFlag side_tx_in_progress_{0};
  // Some type is an enabled network variable: the send and receive paths skip the cache update
  // (and its lock) while none is.
  std::atomic<bool> network_variables_in_use_{false};
  std::uint32_t instance_number_ = 0;
  // The endpoints the handlers serve, ascending (the handlers never change).
  std::vector<std::uint32_t> served_endpoints_;
  // Those of them a packet handler serves, ascending: a packet for one of them is decoded once
  // when it comes in packed (wants_decoded).
  std::vector<std::uint32_t> packet_endpoints_;
  // The node's end-to-end key id as an optional, made once: one made at each call is written to
  // the stack in two parts and read back whole, and that read waits for both writes.
  std::optional<std::uint32_t> e2e_key_id_;
};

// Sends a discovery reply at once (`queue` false) or puts it on the transmit queue, as the
// Router's own internal traffic.
Status dispatch_tx_item(Router& router, TxItem item, bool queue);

template <class Send, class PacketOf>
Status Router::send_each_target(std::span<const std::uint64_t> targets, bool from_queue,
                                Send&& send, PacketOf&& packet) {
  Status result;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const CallbackMarks before = callback_marks();
    Status sent = send(i, targets[i]);
    if (sent) continue;
    if (!target_refused(sent.error(), targets, i, from_queue, packet(), before, result)) {
      return result;
    }
  }
  return result;
}

}  // namespace vrelmox
