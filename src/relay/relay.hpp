// The Relay: the light node that fans packets out between its sides. It has sides, queues,
// route tables, link-layer and discovery state, and no handlers, identity, sealing, time sync,
// peer-to-peer messaging or network variables of its own. Held as a shared value; every
// operation runs on the caller's thread.
//
// Nothing happens when a packet arrives: the receive entry points check the side and queue the
// item; the processing calls (periodic and the process_* calls) take received items through the
// receive steps (ingress, counters, return route, hop-by-hop receive, duplicate filter, packet
// handling), which queue one transmit item per target side (the Relay's forwarding), and send the
// transmit items on their sides.
//
// The Relay is an orchestrator like the Router: it locks, calls the shared mechanisms over its
// locked tables (src/queue, src/routing, src/link, src/discovery, src/stats) with its node-kind
// policy (RelayKind), and acts on their decisions (transmit callbacks, clock) after unlocking.
//
// Locks: the state lock, which also guards the sender id. No host callback runs under it. At
// most one side transmit callback of a Relay runs at a time, guarded by its busy flag: a send
// that meets the flag set fails with Io("side tx busy") and the processing loops put the item
// back; the transmit processing called from inside a transmit callback returns at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/deferred.hpp"
#include "config/error.hpp"
#include "config/shared.hpp"
#include "discovery/snapshot.hpp"
#include "link/e2e_ack_cache.hpp"
#include "link/receive_steps.hpp"
#include "link/reliable_control.hpp"
#include "link/reliable_retransmit.hpp"
#include "link/reliable_transmit.hpp"
#include "link/side_send.hpp"
#include "link/side_table.hpp"
#include "link/side_transport.hpp"
#include "lock/busy_flag.hpp"
#include "lock/router_mutex.hpp"
#include "node/clock.hpp"
#include "node/node_state.hpp"
#include "packet/packet.hpp"
#include "queue/items.hpp"
#include "queue/memory_config.hpp"
#include "routing/route_table.hpp"
#include "stats/client_stats.hpp"
#include "stats/memory_layout.hpp"
#include "stats/runtime_stats.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {

struct HeardDiscovery;

// Everything behind the Relay's state lock: the node tables both node kinds keep, and the
// end-to-end acknowledgements the Relay has seen pass.
struct RelayState : RelayNodeState {
  explicit RelayState(const MemoryConfig& memory) : RelayNodeState(memory) {}

  E2eAckCache e2e_acks;
  // The buffer of the last hop-by-hop control taken in, once applied, kept for the next control
  // the Relay packs (push_reliable_controls): on a link that carries reliable streams both ways,
  // controls come in as often as they go out, and of much the same length.
  SharedBytes spare_control;
  // The sender id (sender_id() gives a share of it): the lock sections that pack the Relay's
  // controls or compare a name with its own read it here.
  SharedString sender;
};

// One transmit item taken off the queue, with what the send needs of its destination side,
// copied under the lock: the callback (a new reference, so removing the side while it runs does
// not release it under the call), the framing settings and the switches.
struct TxDispatch {
  // Every field is set from its value: the transmit pop builds the dispatch in place, and built
  // as an aggregate it would be cleared whole first.
  TxDispatch(SourceSide source, std::uint64_t destination, PacketForm&& form,
             const SharedSideTx& tx, const std::shared_ptr<const SideTransportConfig>& settings,
             bool reliable_enabled)
      : source(source),
        destination(destination),
        form(std::move(form)),
        tx(tx),
        settings(settings),
        reliable_enabled(reliable_enabled) {}

  SourceSide source;
  std::uint64_t destination = 0;
  PacketForm form;
  SharedSideTx tx;
  std::shared_ptr<const SideTransportConfig> settings;
  bool reliable_enabled = false;
  // Route permission for the item, when it was decided under the lock that took the item (with
  // the item's data type); absent: the dispatch asks itself.
  std::optional<bool> permitted;
  std::uint32_t data_type = 0;
  // Decided under the same lock: a neighbour may have announced itself on the destination (its
  // topology entry exists), so that whether hop-by-hop reliability stands aside there is asked.
  bool announcers_heard = false;
  // The item's reliable header span (RelayTxItem::reliable_at).
  ReliableHeaderSpan reliable_at;
  // When the item was first held for room (RelayTxItem::held_since_ms).
  std::optional<std::uint64_t> held_since_ms;
};

namespace testing {
class RelayInspector;
}

class Relay {
 public:
  // The sender id a Relay starts with.
  static constexpr std::string_view kDefaultSenderId = "RELAY";

  // Builds a Relay with the sender id "RELAY", empty tables and an announcement due at once.
  // The memory limits must be valid (MemoryConfig::valid(); others are a fatal error here, the
  // front ends check them first). Without a clock the Relay reads a monotonic clock counting from
  // its creation.
  static std::shared_ptr<Relay> create(const MemoryConfig& memory, std::unique_ptr<Clock> clock);
  // The same for front ends that take limits from the host: BadArg (reported as "bad memory
  // limits") when the limits break the validity rule.
  static Result<std::shared_ptr<Relay>> try_create(const MemoryConfig& memory,
                                                   std::unique_ptr<Clock> clock);

  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  const Clock& clock() const { return *clock_; }
  const MemoryConfig& memory() const { return memory_; }

  // ---- identity -------------------------------------------------------------------------------
  // The sender of the packets the Relay makes itself (discovery, leave, reliable control).
  SharedString sender_id();
  // Replaces the sender id; the announce schedule stays. BadArg for a name the network cannot
  // carry (the empty one), and the Relay keeps its name.
  Status set_sender_id(std::string_view id);

  // ---- sides ----------------------------------------------------------------------------------
  // Adds a side in the lowest empty slot (or a new one) with ingress and egress on, zeroed
  // counters and a fresh framing state; resets the announce schedule. Returns its id. The front
  // ends choose the settings (SideTransportConfig::plain, small_packet_settings<RelayKind>,
  // SideTransportConfig::for_profile); a Relay has no side with a priority callback.
  std::uint64_t add_side(SharedString side_name, SideTx tx, SideTransportConfig settings,
                         bool reliable_enabled);
  // Empties the side's slot (trailing empty slots are dropped, so removing the highest side
  // shortens the table) and forgets everything kept about it: routes from and to it, its probe,
  // hold-off, counters, reliable states, return routes and topology entry, the received items
  // from it, the transmit items from or to it and its replay items. Resets the announce
  // schedule. BadArg for an id that names no side (nothing changes).
  Status remove_side(std::uint64_t side);
  // Switches a side; BadArg for an id that names no side. Turning egress off drops the transmit
  // and replay items queued for the side (items forwarded from it stay). Both reset the announce
  // schedule.
  Status set_side_ingress_enabled(std::uint64_t side, bool enabled);
  Status set_side_egress_enabled(std::uint64_t side, bool enabled);
  // HandlerError("relay: invalid side id") for an id that names no side,
  // HandlerError("relay: ingress disabled for side id") for a side whose ingress is off.
  Status check_side_ingress(std::uint64_t side);
  // True when the id names an occupied side slot.
  bool has_side(std::uint64_t side);

  // ---- routes ---------------------------------------------------------------------------------
  // The route tables, keyed by source side (absent: the packets the Relay makes itself). Each
  // setter reads the clock, then under the state lock checks that the destination and a present
  // source name sides (BadArg otherwise, nothing changed), edits its map and resets the announce
  // schedule; the weight and mode setters also restart the source's selection cursor. A Relay
  // never sends a packet back on the side it came in on, whatever the routes say.
  Status set_route(SourceSide src, std::uint64_t dst, bool enabled);
  Status clear_route(SourceSide src, std::uint64_t dst);
  Status set_typed_route(SourceSide src, std::uint32_t type, std::uint64_t dst, bool enabled);
  Status clear_typed_route(SourceSide src, std::uint32_t type, std::uint64_t dst);
  Status set_route_weight(SourceSide src, std::uint64_t dst, std::uint32_t weight);
  Status clear_route_weight(SourceSide src, std::uint64_t dst);
  Status set_route_priority(SourceSide src, std::uint64_t dst, std::uint32_t priority);
  Status clear_route_priority(SourceSide src, std::uint64_t dst);
  // `mode`: 0 Fanout, 1 Weighted, 2 Failover (the front ends refuse other codes).
  Status set_source_route_mode(SourceSide src, std::uint32_t mode);
  Status clear_source_route_mode(SourceSide src);
  // One transfer of `bytes` on `side` between `start_ms` and `end_ms`, recorded in the side's
  // link probe when the side exists (true).
  bool note_side_link_probe_sample(std::uint64_t side, std::uint64_t bytes, std::uint64_t start_ms,
                                   std::uint64_t end_ms);

  // ---- receive entry points: they only queue ------------------------------------------------
  // Checks the side (the two HandlerError texts of check_side_ingress) and the packet
  // (Packet::validate), and queues a copy at its queue priority.
  Status rx_packet_from_side(std::uint64_t side, const Packet& packet);
  // Checks the side, opens the side frame (a chunk of an unfinished transfer, or a frame that
  // carries no packet, queues nothing) and queues the packed packet at the priority its header
  // gives; the frame reader's and the header's errors are returned. Bytes that are no side frame
  // are taken as one packed packet. The queue's admission errors are returned; after an error
  // nothing is queued.
  Status rx_packed_from_side(std::uint64_t side, std::span<const std::uint8_t> bytes);

  // ---- queues ---------------------------------------------------------------------------------
  // Every queue emptied: receive, transmit and replay (and the transmit pop's count restarted).
  void clear_queues();
  // The receive queue emptied.
  void clear_rx_queue();
  // The transmit and replay queues emptied (and the transmit pop's count restarted).
  void clear_tx_queue();

  // ---- processing -----------------------------------------------------------------------------
  // `timeout_ms` is a time budget (0: until the work runs out); it is checked between steps, so
  // a call may run past it by one step. The first error of a step ends the call and is returned;
  // what is still queued stays queued. A received item that fails is no step's error: it is
  // dropped and counted (process_queued_rx_item), and the call goes on.
  //
  // The discovery poll, then passes of {hop-by-hop retransmit scan, one received item, budget
  // check, one replay item, one transmit item} until the budget is spent or a pass found nothing
  // to do. Returns at once, doing nothing, while a side transmit callback of this Relay runs. A
  // transmit item that meets a busy side goes back on the queue.
  Status process_all_queues(std::uint32_t timeout_ms);
  // The discovery poll, then received items until the queue is empty or the budget spent. Runs
  // also while a side transmit callback of this Relay runs.
  Status process_rx_queue(std::uint32_t timeout_ms);
  // The discovery poll, then replay and transmit items until the transmit queue yields nothing
  // or the budget is spent. Returns at once while a side transmit callback of this Relay runs; a
  // transmit item that meets a busy side goes back on the queue and ends the call.
  Status process_tx_queue(std::uint32_t timeout_ms);
  // The discovery poll (its error ends the call), then process_all_queues(timeout_ms).
  Status periodic(std::uint32_t timeout_ms);
  // Set while a side transmit callback of this Relay runs.
  bool side_tx_in_progress() const { return is_busy(side_tx_busy_); }

  // ---- discovery ------------------------------------------------------------------------------
  // Expires stale topology, keeps the shared queue budget and, when an announcement is due and
  // some side may carry the announce type, announces: true when it did. The announcement's
  // packets are queued, never sent here.
  Result<bool> poll_discovery();
  // The same at the clock reading `now_ms`.
  Result<bool> poll_discovery_at(std::uint64_t now_ms);
  // The discovery poll a processing call runs before its own work, at the call's reading: a
  // failure is counted and reported (note_background_poll), never the call's.
  void poll_discovery_in_background(CallClock& clock);
  // One announcement now (with the schema when asked; the host's call asks for it): the schedule
  // advances and the per-side discovery packets are queued. Nothing without sides. It brings
  // back a Relay that left.
  Status announce_discovery(bool include_schema);
  // Queues one leave packet (type 15, the Relay's sender id) for every side; the transmit
  // processing sends it where route permission lets it out. The Relay keeps forwarding but stays
  // out of discovery (its queued discovery packets are withdrawn, it announces nothing) until
  // the host brings it back: announce_discovery, a side added or set_sender_id.
  Status announce_leave();
  // Sends what the transmit queue holds as the Relay is released, after its leave: no discovery
  // poll runs and queued discovery packets but leaves are dropped (nothing announces the Relay
  // after its leave), and an item a side refuses is dropped while the others, on every other
  // side, still go out. Frames of a reliable stream whose history stays full are dropped and
  // counted in reliable_frames_given_up. Ends when an item meets a busy side.
  void drain_tx_queue();
  // The Relay's view of the network, after expiring stale topology. Never fails.
  TopologySnapshot export_topology();

  // ---- statistics -----------------------------------------------------------------------------
  // Each export reads the clock before the state lock, gathers under the lock, and leaves the
  // writing of the document to the caller, after the lock is released. None fails. The Relay
  // reports no local delivery, no local handler failure and no end-to-end pending delivery; its
  // replay queue and its cache of passed end-to-end acknowledgements are reported.
  //
  // What the Relay knows of `sender_id` (an exact announcer name); none when no side heard it.
  std::optional<ClientStats> client_stats(std::string_view sender_id);
  RuntimeStats export_runtime_stats();
  MemoryLayout export_memory_layout();
  // The memory layout document.
  std::string export_memory_layout_json();

 private:
  friend class testing::RelayInspector;

  Relay(const MemoryConfig& memory, std::unique_ptr<Clock> clock);

  // ---- queues ---------------------------------------------------------------------------------
  // Takes the next transmit item by the starvation rule with a snapshot of its destination;
  // items whose destination no longer names a side are dropped on the way. None when the queue
  // has nothing for a present side.
  std::optional<TxDispatch> pop_tx();
  std::optional<TxDispatch> pop_tx(RelayState& state);
  // Queues the next copies of the discovery the Relay holds back (DiscoveryOutbox), one at a
  // time while nothing of their priority waits before them.
  static void release_held_discovery(RelayState& state);
  // The same into `dispatch` (an empty std::optional or Deferred): built where it stays.
  template <class Holder>
  void pop_tx(RelayState& state, Holder& dispatch);
  // What a pass sends, taken under one hold of the lock: the next replay item, or, when none
  // waits, the next transmit item (pop_tx). Held in Deferred: an empty std::optional of either
  // would be cleared whole on every pass.
  struct TransmitWork {
    Deferred<RelayReplayItem> replay;
    Deferred<TxDispatch> dispatch;
  };
  void take_transmit_work(TransmitWork& work);
  void take_transmit_work(RelayState& state, TransmitWork& work);
  // What processing a received item tells the pass that runs it about the pass's transmit step.
  struct PassTransmit {
    // Transmit work may wait: cleared when the item ends in a lock section that found nothing to
    // send (a hop-by-hop control that queued nothing: transmit_queues_empty).
    bool waiting = true;
    // Where the item's last lock section may put the pass's transmit work (null: it may not),
    // when the item's handling ends there with nothing left that could fail (packet handling
    // that queued its transmit items): the pass then needs no section of its own to take it.
    // `taken` says it did.
    TransmitWork* work = nullptr;
    bool taken = false;
  };
  // Takes the pass's transmit work in the item's last lock section, where the pass allows it.
  void take_pass_work(RelayState& state, PassTransmit* pass) {
    if (pass && pass->work) {
      take_transmit_work(state, *pass->work);
      pass->taken = true;
    }
  }
  // Puts one packet an opened frame gave on the receive queue (state locked by the caller).
  Status queue_opened_packet(RelayState& state, std::uint64_t side, SharedBytes&& packet);
  // Puts a dispatched item back on the transmit queue at its priority (a busy side), or where it
  // was, `ahead_of_equals`.
  Status requeue_tx(TxDispatch dispatch, bool ahead_of_equals = false);
  // A dispatched item refused by its side's full history goes back where it was and its stream
  // is held (link/reliable_transmit.hpp): it leaves once the history has room, dropped only as a
  // late copy (drop_late_held). `now_ms`: the clock's reading, the time it is first held.
  Status hold_for_history(TxDispatch dispatch, std::uint64_t now_ms);
  // True (and counted in late_copies_dropped) for a packet end-to-end delivery covers held for
  // room for e2e_copy_hold_ms() or more at `now_ms`: dropped as late.
  bool drop_late_held(const TxDispatch& dispatch, std::uint64_t now_ms);
  // The first received item, if any; `transmit_waiting`, when given, tells whether the replay
  // or the transmit queue held anything at that moment.
  std::optional<RelayRxItem> take_rx_item(bool* transmit_waiting = nullptr);
  // Inlined into the pass's start, which calls it for every item.
  [[gnu::always_inline]] inline std::optional<RelayRxItem> take_rx_item(RelayState& state,
                                                                        bool* transmit_waiting);
  // What a pass starts with, taken under one hold of the lock: the retransmit scan and, when it
  // found nothing to act on, the first received item (take_rx_item). A scan that found work is
  // acted on before the item is taken. With `work` given, a pass that finds neither scan work
  // nor a received item, while transmit work waits, takes that work in the same section
  // (take_transmit_work; `transmit_taken`): it has nothing to do before it.
  struct PassStart {
    RetransmitScan scan;
    std::optional<RelayRxItem> item;
    bool transmit_waiting = false;
    bool transmit_taken = false;
  };
  PassStart start_pass(CallClock& clock, TransmitWork* work = nullptr);
  PassStart start_pass(RelayState& state, std::uint64_t now, TransmitWork* work = nullptr);
  // The first pass of a call that polls discovery: the poll (poll_discovery_in_background) and
  // the pass's start under one hold of the lock, at the call's reading. The poll's packets are
  // queued before the pass looks for transmit work.
  PassStart poll_and_start_pass(CallClock& clock, TransmitWork* work = nullptr);
  // The discovery poll and the passes of process_all_queues, on the call's clock reading.
  Status process_passes(std::uint32_t timeout_ms, CallClock& clock);
  // Nothing received waits, nothing waits to be sent or sent again, and the retransmit scan at
  // `now` would find nothing due (reliable_scan_has_work): a pass started at `now` would find no
  // work.
  static bool nothing_waiting(const RelayState& state, std::uint64_t now);
  // Nothing waits to be sent or sent again, and no stream is held (a transmit pop would find
  // nothing to take and nothing to release).
  static bool transmit_queues_empty(const RelayState& state);

  // ---- receive --------------------------------------------------------------------------------
  // What the receive steps settle for the steps after them.
  struct RxSteps {
    std::uint64_t generation = 0;  // the side's, for the frames its stream releases
    // The packet's identity, when its return route was recorded; whether it came again on the
    // side its earlier copy came in on, its origin sending it again (not only a packet that
    // names its nodes, as on a Router: a copy that crossed template frames no longer names them).
    std::optional<std::uint64_t> route_identity;
    bool sent_again = false;
    bool on_path = false;  // the hop-by-hop protocol takes the frame
    // The hop-by-hop receive's decision, and the duplicate filter's answer, when the side's
    // intake made them. (Deferred: an empty std::optional of a large value clears all of it,
    // for every item.)
    Deferred<ReliableRxOutcome> hop;
    std::optional<bool> duplicate;
    // The replies the intake queued itself, with what queueing them came to.
    Deferred<Status> replies;
  };
  // One received item from end to end: frame check, side intake, hop-by-hop receive (its replies
  // queued, stamped with the call's clock reading), duplicate filter and packet handling, then the
  // frames the stream released. Handling (handle_packet) ends by forwarding the item's packet to
  // its transmit items (forward_received).
  // So that most frames take the lock once, the intake's section also runs, when it can, the
  // duplicate filter, or the hop-by-hop receive followed by its replies and filter
  // (reply_and_filter_in_intake); the later steps then act on what it settled (RxSteps::hop,
  // RxSteps::duplicate, RxSteps::replies).
  // `pass`, when given, learns what the item settled of the pass's transmit step (PassTransmit).
  Status process_rx_item(RelayRxItem& item, CallClock& clock, PassTransmit* pass = nullptr);
  // process_rx_item for an item a processing call took off the receive queue. Its failure is the
  // received packet's (a Relay runs no host code while it handles one): the packet is dropped and
  // counted (received_packets_dropped, note_received_packet_dropped), never the call's error.
  void process_queued_rx_item(RelayRxItem& item, CallClock& clock, PassTransmit* pass = nullptr);
  // A transmit item that failed with `error` when no transmit callback refused it since `before`
  // (callback_marks): a packet a peer sent that could not be made ready for its side is dropped
  // and counted as a received packet is (true); the call goes on. A failure of the Relay's own
  // packets, or of a callback, is the call's (false).
  bool drop_failed_forward(const TxDispatch& dispatch, const CoreError& error,
                           const CallbackMarks& before);
  Status process_rx_item(RelayRxItem item) {
    CallClock clock(*clock_);
    return process_rx_item(item, clock);
  }
  // A hop-by-hop control read straight from its bytes (read_small_link_packet): the side's intake
  // (ingress check, counters, the side heard) and the control applied, under one hold of the
  // lock, as the steps below would do without decoding its header. None for any other item.
  // `pass` as for process_rx_item.
  // The item's bytes, once applied, become the state's spare_control.
  std::optional<Status> receive_link_control(RelayRxItem& item, PassTransmit* pass);
  // The steps of an item under one hold of the lock: the side's intake (ingress check, counters,
  // the side heard), the return route, a hop-by-hop control applied, the hop-by-hop path; and the
  // duplicate filter of a frame that goes on whatever the path, or the hop-by-hop receive of a
  // frame that needs its stream. Then out of the lock the neighbours' rule with the clock. The
  // item's end when it ends here.
  std::optional<Status> take_in_from_side(const RelayRxItem& item, ReceivedFrame& frame,
                                          RxSteps& steps, CallClock& clock);
  // What the intake's section settles of a sequenced user frame the hop-by-hop receive took (lock
  // held): its replies queued, stamped `now`, and, when the stream delivers it, the duplicate
  // filter's answer for its `key`.
  void reply_and_filter_in_intake(RelayState& state, std::uint64_t side, std::uint64_t key,
                                  std::uint64_t now, RxSteps& steps);
  // The hop-by-hop receive's decision on a frame that needs its stream, made in the intake or
  // here.
  Result<ReliableRxOutcome> receive_hop_by_hop(std::uint64_t side, const ReceivedFrame& frame,
                                               RxSteps& steps);
  // The duplicate filter (unless the intake ran it), then packet handling, for one item that
  // goes on. A copy goes on only when its origin sent it again (RxSteps::sent_again).
  // `pass` as for handle_packet.
  Status filter_and_handle(RelayRxItem& item, ReceivedFrame& frame, const RxSteps& steps,
                           PassTransmit* pass = nullptr);
  // Frames a received stream released (in order, after a frame that filled a gap or when a gap
  // was skipped): each as an item of `side`, through the duplicate filter and packet handling,
  // while the side is the one of `generation`. The first error, after all were handled.
  Status handle_released(std::uint64_t side, std::uint64_t generation,
                         std::vector<SharedBytes>& frames);
  // The reliable control packets the link layer asked for, from the Relay's sender id at the
  // call's clock reading, queued for `side` (never sent at once); the first push's error.
  Status queue_reliable_controls(std::uint64_t side, std::span<const ReliableControl> controls,
                                 CallClock& clock);
  // The same with the state lock held, stamped `now`.
  Status push_reliable_controls(RelayState& state, std::uint64_t side,
                                std::span<const ReliableControl> controls, std::uint64_t now);
  // A hop-by-hop control received on `side`, with the lock held: InvalidType for a stream type
  // that is not registered; an acknowledgement or partial acknowledgement is applied to the
  // history, a packet request puts the frame on the replay queue.
  Status apply_hop_control(RelayState& state, std::uint64_t side, const ReliableControl& control);
  // True when the item's identity is already among the recent ids; records it otherwise.
  Result<bool> check_duplicate_rx(const RelayRxItem& item);
  Result<bool> check_duplicate_id(std::uint64_t identity);
  // Reliable control is applied and consumed; end-to-end acknowledgements are noted; everything
  // else goes through discovery and is forwarded (forward_received).
  // `checked` is the packed item's checked reading, when the receive steps made one (null: the
  // steps below read what they need themselves).
  // `pass` as for forward_received.
  Status handle_packet(RelayRxItem& item, const CheckedPacket* checked = nullptr,
                       std::optional<std::uint64_t> identity = std::nullopt,
                       PassTransmit* pass = nullptr);
  // Forwarding: `form`, the item's packet of data type `type`, queued once per target side that
  // routing chooses for it: the last transmit item takes the packet (the others share it), so
  // `form` holds none after. `checked` and `identity` as for handle_packet.
  // `pass`, when given and allowed (PassTransmit::work), takes the pass's transmit work in
  // the section that queued the packet's transmit items.
  Status forward_received(RelayRxItem& item, PacketForm& form, std::uint32_t type,
                          const CheckedPacket* checked, std::optional<std::uint64_t> identity,
                          PassTransmit* pass);
  // forward_received of a packet that describes its sender (held_discovery_type): held once in
  // the discovery outbox for all its target sides instead of queued per side.
  Status hold_received(RelayRxItem& item, PacketForm& form, std::uint32_t type,
                       const CheckedPacket* checked, std::optional<std::uint64_t> identity,
                       PassTransmit* pass);
  // A decoded hop-by-hop control received on `side`: Unpack("bad reliable control payload")
  // unless it carries two u32 values, then as apply_hop_control.
  Status act_on_reliable_control(std::uint64_t side, const Packet& packet);
  // The target sides of a packet received on `source`.
  // `identity`: the packet's, when known (a reliable type's is read for the acknowledgements
  // noted of it).
  Result<RouteTargets> select_routes(const PacketForm& form, std::uint64_t source,
                                     const CheckedPacket* checked = nullptr,
                                     std::optional<std::uint64_t> identity = std::nullopt);
  // The same, with act(state, targets, ambiguous) run under the lock that chose them: what the
  // action returned. `ambiguous`: the targets are none because the packet's receivers are not
  // known and more than one side could carry it (select_targets).
  template <class Act>
  Result<Status> select_routes(const PacketForm& form, std::uint64_t source,
                               const CheckedPacket* checked,
                               std::optional<std::uint64_t> identity, Act&& act);

  // ---- transmit -------------------------------------------------------------------------------
  // Sends one transmit item: false when route permission or the time sync hold-off keeps it
  // from its side, or nothing is left to send there once hop-by-hop reliability is taken off.
  // `clock`: the call's reading, which a transmit moves on. `idle_after`, when given, is set when
  // the section that counted the transmit found nothing waiting (nothing_waiting).
  // The dispatch's packed bytes may be numbered in place (send_sequenced).
  Result<bool> dispatch_tx_item(TxDispatch& dispatch, CallClock& clock,
                                bool* idle_after = nullptr);
  Result<bool> dispatch_tx_item(TxDispatch dispatch) {
    CallClock clock(*clock_);
    return dispatch_tx_item(dispatch, clock);
  }
  // A reliable type's packet numbered for a packed side that keeps hop-by-hop reliability on,
  // sent, and kept in the history. PacketTooLarge("relay reliable history full") while the
  // stream's history is full; a send that finds the side busy or fails keeps no number. Packed
  // bytes the dispatch alone holds are numbered in place when the new header is no longer than
  // the old (the dispatch's header span follows): they carry the number then, whether or not
  // the send succeeds, and a later send numbers them again. The frame sent moves to the history:
  // the dispatch's bytes are gone from it once it has been sent numbered.
  Result<bool> send_sequenced(TxDispatch& dispatch, std::uint32_t type, ReliableMode mode,
                              CallClock& clock, bool* idle_after);
  // One packet of `type` handed to one side's callback, framed for a packed side (a Full frame
  // when `whole`), with the busy flag held; counted on success (and a packet side's failure).
  // The link probe's sample starts at the call's reading, and the reading taken after the last
  // frame becomes the call's. `idle_after` as for dispatch_tx_item.
  Status side_tx(std::uint64_t side, const SideTx& tx, const SideTransportConfig& settings,
                 const PacketForm& form, std::uint32_t type, CallClock& clock,
                 bool whole = false, bool* idle_after = nullptr);
  // A numbered frame on its way to the history: its sequence number and the packed bytes sent,
  // which the history takes (moves) from where they are once every frame of them reached the
  // callback.
  struct KeptFrame {
    std::uint32_t seq = 0;
    SharedBytes* bytes = nullptr;
  };
  // The same with the flag already held by the caller; a packed frame's `history` is kept in the
  // section that counts the transmit (the form sent holds its bytes).
  Status transmit_held(std::uint64_t side, const SideTx& tx, const SideTransportConfig& settings,
                       const PacketForm& form, std::uint32_t type, KeptFrame* history,
                       bool whole, CallClock& clock, bool* idle_after = nullptr);
  // transmit_held's two ways to a side: a packet side's callback takes the decoded packet
  // (counted here; `start` is the call's reading), and a framed side's callback the frames
  // written for the packed packet, whose writer's decision is left in `commit`.
  Status transmit_to_packet_side(std::uint64_t side, const SideTx& tx, const PacketForm& form,
                                 std::uint32_t type, std::uint64_t start, CallClock& clock,
                                 bool* idle_after);
  FramesOutcome transmit_side_frames(std::uint64_t side, const SideTx& tx,
                                     const SideTransportConfig& settings, const PacketForm& form,
                                     bool whole, std::uint64_t now_ms, FrameCommit& commit);
  // One replay item sent again; false when there was none or it was dropped or put back.
  Result<bool> transmit_step(CallClock& clock);
  // The replay item taken off the queue sent again; false when it was dropped or put back.
  Result<bool> send_replay(RelayReplayItem item, CallClock& clock);
  // Puts the history entry of `seq` on (side, type) on the replay queue, unless it is gone or
  // already on its way (the second form with the lock held). A push that fails leaves the entry
  // free to be asked for again.
  Status resend_history_entry(std::uint64_t side, std::uint32_t type, std::uint32_t seq);
  Status queue_history_resend(RelayState& state, std::uint64_t side, std::uint32_t type,
                              std::uint32_t seq);
  // The hop-by-hop retransmit scan of the link layer at the start of every pass: history entries
  // due go on the replay queue (or are given up), received streams waiting on a gap ask for it
  // again (or skip it, and the frames it released are handled). The scan runs on the call's
  // clock reading.
  Status retransmit_due(CallClock& clock);
  // The scan under the lock (none while no stream waits) and the work it found, acted on.
  RetransmitScan scan_retransmits(RelayState& state, std::uint64_t now);
  Status act_on_retransmit_scan(RetransmitScan& scan, CallClock& clock);

  // ---- discovery ------------------------------------------------------------------------------
  // A received packet of types 7 to 17 recorded in the topology table (other types: nothing).
  // True when the packet goes on; false for the Relay's own discovery come back.
  Result<bool> handle_discovery(std::uint64_t side, const PacketForm& form,
                                const CheckedPacket* checked = nullptr);
  // What a decoded discovery packet of `sender` changes in the table, under the lock: the names
  // of the boards a changed TOPOLOGY described; none for the Relay's own discovery (named by its
  // wire address) come back.
  std::optional<std::vector<std::string>> record_heard(RelayState& state, std::uint64_t side,
                                                       std::string_view sender,
                                                       HeardDiscovery heard, std::uint64_t now_ms);
  // The poll under the lock at `now_ms`: expiry, the shared budget and, when due, the announce
  // step; true when it announced.
  Result<bool> poll_discovery_locked(RelayState& state, std::uint64_t now_ms);
  // A background poll's failure counted and reported (note_discovery_failure), after the lock.
  void note_background_poll(const Result<bool>& polled);
  // The announce step under the lock, asked by the host (`asked`: every side) or by the poll:
  // the schedule advanced and the packets queued for the sides it goes to.
  Status announce_locked(RelayState& state, bool include_schema, bool asked,
                         std::uint64_t now_ms);
  // The end-to-end acknowledgement cache kept to the nodes the topology still knows.
  void prune_acks(RelayState& state);

  template <class Edit>
  Status edit_routes(Edit&& edit);

  MemoryConfig memory_;
  RouterMutex<RelayState> state_;
  std::unique_ptr<Clock> clock_;
  BusyFlag side_tx_busy_{0};
};

}  // namespace vrelmox
