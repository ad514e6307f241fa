/*
 * Fills and empties slots while keeping occupied_ equal to the filled ones.
 */
#include "link/side_table.hpp"

namespace vrelmox {

std::uint64_t SideTable::add(NodeSide side) {
  side.generation = ++last_generation_;
  ++occupied_;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i]) {
      slots_[i].emplace(std::move(side));
      return i;
    }
  }
  slots_.emplace_back(std::move(side));
  return slots_.size() - 1;
}

bool SideTable::remove(std::uint64_t id) {
  // A second remove of one id stops here, so occupied_ is not lowered twice.
  if (!find(id)) return false;
  slots_[id].reset();
  --occupied_;
  while (!slots_.empty() && !slots_.back()) slots_.pop_back();
  return true;
}

}  // namespace vrelmox
