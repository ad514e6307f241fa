// The schema most end-to-end network tests need: one sink endpoint and one ordered reliable type
// addressed to it.
#pragma once

#include <cstdint>
#include <string>

namespace vrelmox {
class Router;
}

namespace vrelmox::testing {

// Registers (once per process) endpoint `sink` as "<prefix>_SINK" and an Ordered data type
// `type` of UInt8 values addressed to it as "<prefix>_RELIABLE".
void register_reliable_sink(const std::string& prefix, std::uint32_t sink, std::uint32_t type);

// True when the origin's view shows the node `name` serving packets of `type` addressed to
// `sink`: it is among the destinations the origin's destination search finds for them
// (`served_here`: the origin's own handlers take them too).
bool shows_destination(Router& origin, const std::string& name, std::uint32_t sink,
                       std::uint32_t type, bool served_here);

}  // namespace vrelmox::testing
