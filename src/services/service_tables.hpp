// The Router's tables of network variables and peer-to-peer messaging, and the records their
// callbacks receive. Only a Router has them; removing a side leaves them unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "config/shared.hpp"
#include "packet/packet.hpp"

namespace vrelmox {

// ---- network variables ---------------------------------------------------------------------

struct NetworkVariablePermissions {
  bool can_read = true;
  bool can_write = true;
};

struct NetworkVariableCacheEntry {
  Packet packet;
  // The node clock's milliseconds when the entry was last written.
  std::uint64_t stored_ms = 0;
};

using NetworkVariableUpdateCallback = std::shared_ptr<const std::function<Status(const Packet&)>>;

// All four tables are keyed by data type id. A type without a permissions entry may be read and
// written. Entries are added only for types the host enables (explicitly, or by reading,
// publishing, seeding or watching them), so peers cannot make the tables grow.
struct NetworkVariableState {
  std::set<std::uint32_t> enabled;
  std::map<std::uint32_t, NetworkVariablePermissions> permissions;
  std::map<std::uint32_t, NetworkVariableCacheEntry> cache;
  std::map<std::uint32_t, std::vector<NetworkVariableUpdateCallback>> update_callbacks;

  bool is_enabled(std::uint32_t type) const { return enabled.contains(type); }
};

// ---- peer-to-peer --------------------------------------------------------------------------

// A datagram as its port's callbacks see it; every field borrows from the frame that carried it.
struct P2pDatagramInfo {
  std::string_view source_hostname;
  std::span<const std::uint8_t> payload;
  std::uint32_t source_address = 0;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
};

enum class StreamEventKind : std::uint8_t { Accepted = 0, Connected, Data, Closed, Reset };

// "Accepted", "Connected", "Data", "Closed", "Reset".
std::string_view p2p_stream_event_name(StreamEventKind kind);

// One stream event as its port's callbacks see it (borrowed for the call).
struct P2pStreamEvent {
  std::string_view peer_hostname;
  std::span<const std::uint8_t> payload;
  // This end's local stream id.
  std::uint32_t stream_id = 0;
  // The sender_stream_id of the frame that caused the event.
  std::uint32_t peer_stream_id = 0;
  std::uint32_t sequence = 0;
  std::uint32_t peer_address = 0;
  std::uint16_t local_port = 0;
  std::uint16_t peer_port = 0;
  StreamEventKind kind = StreamEventKind::Data;
};

using P2pDatagramCallback = std::shared_ptr<const std::function<Status(const P2pDatagramInfo&)>>;
using P2pStreamCallback = std::shared_ptr<const std::function<Status(const P2pStreamEvent&)>>;

// One end of a peer-to-peer stream, under this node's local stream id.
struct P2pStream {
  SharedString peer_hostname;
  std::uint32_t peer_address = 0;
  // The other end's local stream id; 0 until its accept arrives.
  std::uint32_t peer_stream_id = 0;
  // The sequence of this end's next data, close or reset frame; never 0.
  std::uint32_t next_sequence = 1;
  std::uint16_t local_port = 0;
  std::uint16_t peer_port = 0;
  bool accepted = false;
  // Clock ms when the stream was made or last took in a frame from its peer.
  std::uint64_t heard_ms = 0;
};

// The callbacks bound to each port, in bind order; the datagram and stream ports are apart.
struct P2pPortBindings {
  std::map<std::uint16_t, std::vector<P2pDatagramCallback>> datagram_ports;
  std::map<std::uint16_t, std::vector<P2pStreamCallback>> stream_ports;
};

// The most streams a node keeps open at once: peers open streams, so the table is bounded.
inline constexpr std::size_t kP2pStreamLimit = 1024;

// How long a stream may go without a sign of its peer before the node releases it: 30000 ms, the
// time after which discovery forgets a node it no longer hears. A stream still waiting for its
// accept is released that long after it was opened; an accepted one once no frame has come in on
// it for that long while discovery does not hear its peer's node either, so a stream between
// nodes that hear each other may stay idle. A released stream ends with a Reset event to its
// port's callbacks; nothing is sent.
inline constexpr std::uint64_t kP2pStreamSilenceMs = 30000;
// How often the node looks for such streams.
inline constexpr std::uint64_t kP2pStreamReleaseCheckMs = 1000;

// A data frame for a stream this node does not have (its peer lost it, say in a restart) is
// answered with that stream's reset frame, so the sender's stream ends instead of sending into
// nothing. The answers are bounded: one per sender stream per interval, and at most so many
// streams answered within one interval, so no sender can make the node send resets without end.
inline constexpr std::uint64_t kP2pResetAnswerIntervalMs = 1000;
inline constexpr std::size_t kP2pResetAnswerLimit = 64;

// A reset answer sent: to which sender's stream (a hash of the sender's hostname, so the table
// stays small whatever names peers use), and when.
struct P2pResetAnswer {
  std::size_t peer_hostname_hash = 0;
  std::uint32_t peer_stream_id = 0;
  std::uint64_t sent_ms = 0;
};

struct P2pTables {
  P2pPortBindings bindings;
  std::map<std::uint32_t, P2pStream> streams;
  // Where the search for the next free local stream id starts (0 reads as 1); a node's table
  // starts at first_p2p_stream_id().
  std::uint32_t stream_id_counter = 0;
  std::size_t stream_limit = kP2pStreamLimit;
  // Clock ms of the next look for streams to release.
  std::uint64_t next_release_check_ms = 0;
  // The reset answers of the last interval (at most kP2pResetAnswerLimit).
  std::vector<P2pResetAnswer> reset_answers;
};

}  // namespace vrelmox
