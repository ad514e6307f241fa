// Where a node's numberings start in each life of its process.
#pragma once

#include <cstdint>

namespace vrelmox {

// A value for the start of a numbering that a node's next life must not take up where the last
// one left off (its peers may still hold what the previous life numbered): a process-wide
// sequence from a random start, each value mixed (splitmix64's finaliser), so that the tables of
// one process start apart and a process started again starts elsewhere.
std::uint32_t draw_life_start();

}  // namespace vrelmox
