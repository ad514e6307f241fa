// The Router's tables of network variables and peer-to-peer messaging. Only a Router has them;
// removing a side leaves them unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/error.hpp"
#include "packet/packet.hpp"

namespace vrelmox {

struct NetworkVariablePermissions {
  bool can_read = true;
  bool can_write = true;
};

struct NetworkVariableCacheEntry {
  Packet packet;
  std::uint64_t stored_ms = 0;
};

using NetworkVariableUpdateCallback = std::shared_ptr<const std::function<Status(const Packet&)>>;

struct NetworkVariableState {
  std::set<std::uint32_t> enabled;
  std::map<std::uint32_t, NetworkVariablePermissions> permissions;
  std::map<std::uint32_t, NetworkVariableCacheEntry> cache;
  std::map<std::uint32_t, std::vector<NetworkVariableUpdateCallback>> update_callbacks;

  bool is_enabled(std::uint32_t type) const { return enabled.contains(type); }
};

struct P2pDatagramInfo;
struct P2pStreamEvent;
using P2pDatagramCallback = std::shared_ptr<const std::function<Status(const P2pDatagramInfo&)>>;
using P2pStreamCallback = std::shared_ptr<const std::function<Status(const P2pStreamEvent&)>>;

// One end of a peer-to-peer stream, under this node's local stream id.
struct P2pStream {
  std::string peer_hostname;
  std::uint32_t peer_address = 0;
  std::uint32_t peer_stream_id = 0;
  std::uint32_t next_sequence = 1;
  std::uint16_t local_port = 0;
  std::uint16_t peer_port = 0;
  bool accepted = false;
};

struct P2pPortBindings {
  std::map<std::uint16_t, std::vector<P2pDatagramCallback>> datagram_ports;
  std::map<std::uint16_t, std::vector<P2pStreamCallback>> stream_ports;
};

struct P2pTables {
  P2pPortBindings bindings;
  std::map<std::uint32_t, P2pStream> streams;
  // The last local stream id handed out; the first stream gets 1.
  std::uint32_t stream_id_counter = 0;
};

}  // namespace vrelmox
