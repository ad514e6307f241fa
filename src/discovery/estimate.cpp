/*
 * Sums fixed record sizes, text lengths and id counts, stopping at the largest value instead of
 * wrapping round to a small estimate.
 */
#include "discovery/estimate.hpp"

#include "config/saturating.hpp"

namespace vrelmox {

std::uint64_t endpoint_estimated_bytes(std::string_view name, std::string_view description) {
  std::uint64_t total = kEndpointRecordBytes;
  total = saturating_add<std::uint64_t>(total, name.size());
  return saturating_add<std::uint64_t>(total, description.size());
}

std::uint64_t data_type_estimated_bytes(std::string_view name, std::string_view description,
                                        std::uint64_t endpoint_count) {
  std::uint64_t total = kDataTypeRecordBytes;
  total = saturating_add<std::uint64_t>(total, name.size());
  total = saturating_add<std::uint64_t>(total, description.size());
  // A 3-byte name, a 5-byte description and 2 endpoints give 80 + 3 + 5 + 8 = 96.
  return saturating_add(total, saturating_mul(kEndpointIdBytes, endpoint_count));
}

}  // namespace vrelmox
