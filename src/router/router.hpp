// The Router: a full node with sides, local handlers, identity, queues and the tables of the
// routing, link, discovery, network time, network variable, peer-to-peer and statistics
// services. Held as a shared value; every operation runs on the caller's thread.
//
// Locks: the state mutex first, then the sender-id mutex or the time sync mutex. Functions that
// need the state lock take the locked RouterState as a parameter; public methods lock. No host
// callback (transmit callback, handler, clock, identity callback) runs under a Router mutex.
#pragma once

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

#include "config/error.hpp"
#include "config/shared.hpp"
#include "discovery/announce.hpp"
#include "link/link_tables.hpp"
#include "link/side_table.hpp"
#include "lock/busy_flag.hpp"
#include "lock/router_mutex.hpp"
#include "queue/budget.hpp"
#include "queue/items.hpp"
#include "router/clock.hpp"
#include "router/config.hpp"
#include "router/identity.hpp"
#include "routing/route_table.hpp"
#include "services/service_tables.hpp"
#include "stats/counters.hpp"
#include "timesync/timesync_state.hpp"

namespace vrelmox {

using RouterSide = NodeSide;

// Everything behind the Router's state mutex.
struct RouterState {
  explicit RouterState(const MemoryConfig& memory) : tables(memory) {}

  SideTable sides;
  // Queues, recent-id ring, reliable receive streams, topology and the memory limits: the tables
  // the shared queue budget keeps in bounds.
  RouterTables tables;
  NodeIdentity identity;
  RouteTable routes;
  NodeCounters counters;
  LinkTables link;
  NetworkVariableState network_variables;
  std::map<std::string, NodeIdentity, std::less<>> hostname_book;
  std::map<std::uint32_t, std::string> address_book;
  P2pTables p2p;
  DiscoveryTiming discovery;
};

// The data type of a queued packet: the packet's own, or the one in the packed header.
Result<std::uint32_t> packet_header_view(const PacketForm& packet);
// The queue priority of built-in types 1 to 17 (255 for reliable control and discovery, 254 for
// time sync and managed variables); absent for every other type.
std::optional<std::uint8_t> builtin_queue_priority(std::uint32_t type);
// Types 1 to 17 from the table, every other type its schema priority capped at 253.
std::uint8_t schema_queue_priority(std::uint32_t type);
// The queue priority of a received or outgoing packet.
Result<std::uint8_t> router_packet_queue_priority(const PacketForm& packet);
// Discovery and managed-variable types, taken ahead of other queued work.
inline bool is_discovery_type(std::uint32_t type) {
  return type >= 7 && type <= 17;
}
// Position of the first queued item of a discovery type; items whose header cannot be read do
// not match.
std::optional<std::uint64_t> rx_queue_has_discovery(const BoundedDeque<RxItem>& queue);

class Router {
 public:
  // Builds a Router from its configuration; the memory limits must be valid (the front ends
  // check them: MemoryConfig::valid()).
  static std::shared_ptr<Router> from_config(RouterConfig config, std::unique_ptr<Clock> clock);
  // The same for front ends that take limits from the host: BadArg (reported as "bad memory
  // limits") when the limits break the validity rule, instead of a fatal error.
  static Result<std::shared_ptr<Router>> try_from_config(RouterConfig config,
                                                         std::unique_ptr<Clock> clock);

  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  const RouterConfig& config() const { return config_; }
  const Clock& clock() const { return *clock_; }
  std::uint32_t instance_number() const { return instance_number_; }

  // The state, locked. For the services that keep their tables in it.
  RouterGuard<RouterState> lock_state() { return state_.lock(); }
  RouterGuard<TimeSyncState> lock_timesync() { return timesync_.lock(); }

  // ---- identity -------------------------------------------------------------------------------
  SharedString sender_id();
  std::uint32_t current_address();
  NodeIdentity identity();
  // Renames the node; its address follows the new name when the address mode is 0.
  void set_sender_id(std::string_view id);
  // Installs `identity` (state lock held): re-keys the hostname and address books, stamps the
  // change time, replaces the sender id and resets the announce schedule. `now_ms` is a clock
  // reading taken before the lock, since the clock may be a host callback.
  IdentityChange update_identity(RouterState& state, NodeIdentity identity, std::uint8_t reason,
                                 std::uint64_t now_ms);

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

  // ---- queued work ----------------------------------------------------------------------------
  // 254 for an enabled network-variable type, else the table or the capped schema priority.
  std::uint8_t type_queue_priority(std::uint32_t type);
  bool is_network_variable_type(std::uint32_t type);
  // Puts outgoing work on the transmit queue with its computed priority; never sends.
  Status enqueue_tx_item(TxItem item, bool internal);
  // Puts outgoing work on the transmit queue with the caller's priority.
  Status queue_tx(TxItem item, bool internal, std::uint8_t priority);
  // Puts a received packet on the receive queue with its priority (the common step of the
  // queued receive entry points).
  Status queue_rx(std::optional<std::uint64_t> source, PacketForm packet);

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

  // ---- services the loop and the paths call ----------------------------------------------------
  Status poll_timesync();
  // True when it announced.
  Result<bool> poll_discovery();
  Status retransmit_due();
  Status retransmit_e2e_due();
  std::optional<NetworkTime> network_time();

  // Carries out one unit of outgoing work: the sides route selection picks, or the one side of
  // the item.
  Status send_tx_item(TxItem item, bool internal, bool from_queue);
  // Processes one received item: side checks, then delivery to the local handlers of its
  // endpoints.
  Status process_rx_item(RxItem item, bool from_queue);
  // HandlerError("router: invalid side id") or ("router: ingress disabled for side id").
  Status check_side_ingress(std::uint64_t side);

  // Route selection for a packet from `source` (absent: the node's own packet).
  Result<std::vector<std::uint64_t>> select_routes(const PacketForm& packet, SourceSide source);
  Result<bool> has_forward_targets(const PacketForm& packet, SourceSide source);
  // State lock held.
  bool route_allowed(const RouterState& state, SourceSide source, std::uint32_t type,
                     std::uint64_t side) const;
  bool side_has_live_announcer(const RouterState& state, std::uint64_t side,
                               std::uint64_t now_ms) const;

  Result<std::optional<SharedBytes>> decode_side_frame(std::uint64_t side,
                                                       std::span<const std::uint8_t> bytes);
  Result<std::vector<SharedBytes>> encode_side_frames(std::uint64_t side,
                                                      const SideTransportConfig& settings,
                                                      const SharedBytes& packet);

  // ---- counters -------------------------------------------------------------------------------
  void note_side_rx(std::uint64_t side, std::uint32_t type, std::uint64_t bytes);
  void note_local_delivery(std::uint64_t side, std::uint32_t type);
  void note_handler_failure(std::uint64_t side, std::uint32_t type, std::uint64_t retries);
  void note_side_tx(std::uint64_t side, std::uint32_t type, std::uint64_t bytes, bool relayed,
                    std::uint64_t attempts);
  void note_side_tx_failure(std::uint64_t side, std::uint32_t type, std::uint64_t retries);
  void note_side_link_probe_sample(std::uint64_t side, std::uint64_t bytes, std::uint64_t start_ms,
                                   std::uint64_t end_ms);

  // ---- flags ----------------------------------------------------------------------------------
  // Set while a side transmit callback of this Router runs.
  bool side_tx_in_progress() const { return is_busy(side_tx_in_progress_); }
  BusyFlag& side_tx_flag() { return side_tx_in_progress_; }
  // The interrupt receive queue's busy flag; the queue itself is reached only while it is held.
  BusyFlag& isr_rx_flag() { return isr_busy_; }
  BoundedDeque<RxItem>& isr_rx_queue(const BusyFlagGuard& held) {
    if (!held) throw Panic("interrupt receive queue used without its busy flag");
    return isr_rx_queue_;
  }

 private:
  Router(RouterConfig config, std::unique_ptr<Clock> clock, SharedString sender,
         std::uint32_t instance_number);

  // One transmit pass: the two scans, queued discovery, then one queued record. True when it
  // sent a record; `discovery` tells whether queued discovery work was done.
  Result<bool> transmit_pass(bool& discovery);
  // The next receive record: the interrupt queue's front when its flag is free, else the RX
  // queue's front.
  std::optional<RxItem> take_rx_record();
  // Sends one packet form to one side: busy flag, packing, frames, callback retries, counters.
  Status send_to_side(std::uint64_t side, const PacketForm& packet, bool relayed);
  // Local handlers of the packet's endpoints, once each, outside every lock.
  Status deliver_to_handlers(const RxItem& item);
  // Removes queued work bound to `side` from the transmit queue (state lock held).
  static void purge_tx_for_side(RouterState& state, std::uint64_t side);
  // Io("rx queue busy") when the interrupt queue's flag is held elsewhere.
  Status purge_isr_for_side(std::uint64_t side);

  RouterMutex<SharedString> sender_id_;
  RouterMutex<RouterState> state_;
  RouterMutex<TimeSyncState> timesync_;
  std::unique_ptr<Clock> clock_;
  BoundedDeque<RxItem> isr_rx_queue_;
  BusyFlag isr_busy_{0};
  RouterConfig config_;
  BusyFlag side_tx_in_progress_{0};
  std::uint32_t instance_number_ = 0;
};

}  // namespace vrelmox
