#include "link/link_tables.hpp"

namespace vrelmox {

void purge_side(LinkTables& link, std::uint64_t side) {
  link.side_transport.erase(side);
  for (auto it = link.reliable_tx.lower_bound({side, 0});
       it != link.reliable_tx.end() && it->first.first == side;) {
    it = link.reliable_tx.erase(it);
  }
  if (link.return_routes.routes.erase_if(
          [&](std::uint64_t, std::uint64_t route_side) { return route_side == side; }) != 0) {
    link.return_routes.stale = true;
  }
}

}  // namespace vrelmox
