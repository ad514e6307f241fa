// The schema most end-to-end network tests need: one sink endpoint and one ordered reliable type
// addressed to it.
#pragma once

#include <cstdint>
#include <string>

namespace vrelmox::testing {

// Registers (once per process) endpoint `sink` as "<prefix>_SINK" and an Ordered data type
// `type` of UInt8 values addressed to it as "<prefix>_RELIABLE".
void register_reliable_sink(const std::string& prefix, std::uint32_t sink, std::uint32_t type);

}  // namespace vrelmox::testing
