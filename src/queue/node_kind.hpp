// The node-kind policies: everything the two node kinds do differently in the mechanisms they
// share (queues and budget, the side table, routing, the link layer, discovery, statistics).
// Every shared mechanism is written once over the node tables and reads its differences from
// here; nothing else tells a Router from a Relay.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "queue/items.hpp"

namespace vrelmox {

// The reliable stream (side id, data type) a transmit record may be held for
// (queue/transmit_queue.hpp): the Router's packets queued for one side, every Relay item with a
// readable data type. Absent for the others.
struct RouterTxStream {
  std::optional<std::pair<std::uint64_t, std::uint32_t>> operator()(const TxRecord& record) const;
};
struct RelayTxStream {
  std::optional<std::pair<std::uint64_t, std::uint32_t>> operator()(const RelayTxItem& item) const;
};

struct RouterQueuePolicy {
  // Queue records.
  using RxRecord = RxItem;
  using TxRecord = vrelmox::TxRecord;
  using TxStreamOf = RouterTxStream;
  // The Relay alone sends retransmissions through a replay queue of its own.
  static constexpr bool kHasReplayQueue = false;

  // Error texts: the node kind's prefix on every side error.
  static constexpr const char* kInvalidSideText = "router: invalid side id";
  static constexpr const char* kIngressDisabledText = "router: ingress disabled for side id";
  static constexpr const char* kHistoryFullText = "router reliable history full";

  // A side transmit callback is retried up to max_handler_retries times (Router) or called
  // once (Relay).
  static constexpr bool kRetriesSideTx = true;
  // An explicit true route override may send a packet back out on the side it came in on.
  static constexpr bool kOverrideMayReturn = true;
  // A Compact frame whose template the side does not hold is dropped quietly (Router) or
  // refused with Unpack "unknown side compact template" (Relay).
  static constexpr bool kRefusesUnknownCompactTemplate = false;
  // A damaged frame from a side without the hop-by-hop protocol is dropped quietly (Router) or
  // refused with its Unpack("crc32 mismatch") (Relay).
  static constexpr bool kRefusesDamagedFrameOffPath = false;
  // The duplicate filter keys a frame a hop sequenced by its packet alone (Router) or by its
  // packet and its sequence (Relay, which forwards a packet sent again under a new sequence).
  static constexpr bool kKeysDuplicatesBySequence = false;
  // A side added for small packets frames through header templates even with no frame limit.
  static constexpr bool kSmallPacketSidesTemplateWithoutLimit = true;
  // Target selection ranks the topology's candidate sides (Router: by destination, network
  // variable, time sync source and endpoint count) or keeps a direct and an endpoint list and
  // leaves out sides whose nodes all acknowledged the packet (Relay).
  static constexpr bool kRanksTopologyCandidates = true;
  // An announcement tells each side what lies behind the node's other sides, with the network
  // variables known there, and sends the topology only where route permission lets type 9 out
  // (Router); or tells every side everything it knows, the side's own part included (Relay).
  static constexpr bool kAnnouncesOtherSidesOnly = true;
  // The Router keeps the packets it sends end to end pending until every destination
  // acknowledges them (the statistics count them); the Relay keeps a cache of acknowledgements
  // it has passed instead, and reports no pending deliveries.
  static constexpr bool kTracksEndToEndDeliveries = true;
  // A received packet's own copy is made in a block the receiving thread recycles
  // (SharedBytes::recycled_copy_of: the Relay, whose every packet passes through), or in a new
  // one (the Router: its drained queues give every block back to the heap).
  static constexpr bool kRecyclesReceivedCopies = false;
  // The "kind" the memory layout document names.
  static constexpr const char* kNodeName = "router";
};

struct RelayQueuePolicy {
  using RxRecord = RelayRxItem;
  using TxRecord = RelayTxItem;
  using TxStreamOf = RelayTxStream;
  static constexpr bool kHasReplayQueue = true;

  static constexpr const char* kInvalidSideText = "relay: invalid side id";
  static constexpr const char* kIngressDisabledText = "relay: ingress disabled for side id";
  static constexpr const char* kHistoryFullText = "relay reliable history full";

  static constexpr bool kRetriesSideTx = false;
  static constexpr bool kOverrideMayReturn = false;
  static constexpr bool kRefusesUnknownCompactTemplate = true;
  static constexpr bool kRefusesDamagedFrameOffPath = true;
  static constexpr bool kKeysDuplicatesBySequence = true;
  static constexpr bool kSmallPacketSidesTemplateWithoutLimit = false;
  static constexpr bool kRanksTopologyCandidates = false;
  static constexpr bool kAnnouncesOtherSidesOnly = false;
  static constexpr bool kTracksEndToEndDeliveries = false;
  static constexpr bool kRecyclesReceivedCopies = true;
  static constexpr const char* kNodeName = "relay";
};

// The node-kind policies by the name of their node.
using RouterKind = RouterQueuePolicy;
using RelayKind = RelayQueuePolicy;

}  // namespace vrelmox
