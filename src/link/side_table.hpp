// The side table of a node: one slot per side id, a removed side leaving an empty slot. A new
// side takes the lowest empty slot; trailing empty slots are dropped, so the ids of other sides
// never change. Routers and Relays keep the same records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "config/error.hpp"
#include "config/shared.hpp"
#include "link/side_transport.hpp"
#include "packet/packet.hpp"

namespace vrelmox {

// The transmit callback of a side, in one of three forms.
struct SideTxPacked {
  std::function<Status(std::span<const std::uint8_t>)> call;
};
struct SideTxPackedWithPriority {
  std::function<Status(std::span<const std::uint8_t>, std::uint8_t)> call;
};
struct SideTxPacket {
  std::function<Status(const Packet&)> call;
};
using SideTx = std::variant<SideTxPacked, SideTxPackedWithPriority, SideTxPacket>;

// A side's callback as the side holds it: made once when the side is added and never changed.
// Every transmit takes a reference out of the lock (removing the side while its callback runs
// does not release it under the call) without copying the callable, whose captures may not fit
// a std::function's inline storage (a Python callable's do not).
using SharedSideTx = std::shared_ptr<const SideTx>;
inline SharedSideTx share_side_tx(SideTx tx) {
  return std::make_shared<const SideTx>(std::move(tx));
}

enum class SideTxKind : std::uint8_t { Packed = 0, PackedWithPriority = 1, Packet = 2 };
inline SideTxKind side_tx_kind(const SideTx& tx) {
  return static_cast<SideTxKind>(tx.index());
}

struct NodeSide {
  SharedSideTx tx;
  // Shared: the send path copies the side's settings out of the lock for every packet.
  std::shared_ptr<const SideTransportConfig> transport;
  bool reliable_enabled = false;
  bool link_local_enabled = false;
  bool ingress_enabled = true;
  bool egress_enabled = true;
  SharedString side_name;
  // Set by SideTable::add, never reused within the table: work queued from a side carries it, so
  // that a later side taking the same id is never credited with the earlier side's items.
  std::uint64_t generation = 0;
};

class SideTable {
 public:
  // Stores the side in the lowest empty slot (or a new one) with a fresh generation and returns
  // its id.
  std::uint64_t add(NodeSide side);
  // Empties the slot and drops trailing empty slots; false when the id names no side.
  bool remove(std::uint64_t id);

  // The side of an occupied slot, else null. Inline: every packet asks it several times.
  const NodeSide* find(std::uint64_t id) const {
    if (id >= slots_.size() || !slots_[id]) return nullptr;
    return &*slots_[id];
  }
  NodeSide* find(std::uint64_t id) {
    if (id >= slots_.size() || !slots_[id]) return nullptr;
    return &*slots_[id];
  }

  // Number of slots, occupied or not.
  std::uint64_t size() const { return slots_.size(); }
  // Number of sides (occupied slots).
  std::uint64_t count() const { return occupied_; }

 private:
  std::vector<std::optional<NodeSide>> slots_;
  std::uint64_t occupied_ = 0;
  std::uint64_t last_generation_ = 0;  // generations start at 1; 0 marks unstamped work
};

}  // namespace vrelmox
