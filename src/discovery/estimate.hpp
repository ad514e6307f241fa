// Byte estimates of schema records, the rule shared by the registry's memory estimate, the
// estimate of a received schema and the shared queue budget. All sums saturate.
#pragma once

#include <cstdint>
#include <string_view>

namespace vrelmox {

inline constexpr std::uint64_t kEndpointRecordBytes = 48;
inline constexpr std::uint64_t kDataTypeRecordBytes = 80;
inline constexpr std::uint64_t kEndpointIdBytes = 4;

// 48 + name length + description length.
std::uint64_t endpoint_estimated_bytes(std::string_view name, std::string_view description);
// 80 + name length + description length + 4 per endpoint id.
std::uint64_t data_type_estimated_bytes(std::string_view name, std::string_view description,
                                        std::uint64_t endpoint_count);

}  // namespace vrelmox
