// Per-side framing: the settings a side is added with and the framing state kept for it. The
// frame writer and reader work on these; today a side's packed packets leave and arrive
// unframed.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "config/inline_vector.hpp"
#include "config/shared.hpp"

namespace vrelmox {

enum class SideTransportProfile : std::uint8_t {
  Canonical = 0,
  Template = 1,
  Ipv6Like = 2,
  Ipv4Like = 3,
};

inline constexpr std::uint64_t kDefaultMaxSideTransportTemplates = 64;
inline constexpr std::uint64_t kIpv6LikeCompactTargetBytes = 40;
inline constexpr std::uint64_t kIpv4LikeCompactTargetBytes = 20;
inline constexpr std::size_t kMaxWireDataTypes = 4096;

// "canonical", "template", "ipv6_like", "ipv4_like"; absent for any other text.
std::optional<SideTransportProfile> parse_side_transport_profile(std::string_view name);
const char* side_transport_profile_name(SideTransportProfile profile);

struct SideTransportConfig {
  std::uint64_t max_frame_bytes = 0;
  std::uint64_t compact_header_target_bytes = 0;
  std::uint64_t max_side_transport_templates = kDefaultMaxSideTransportTemplates;
  std::bitset<kMaxWireDataTypes> timestamp_omission_types;
  bool timestamp_omission_all_types = false;
  SideTransportProfile side_transport_profile = SideTransportProfile::Canonical;
  bool header_template_enabled = false;
  bool timestamp_omission_enabled = false;

  // Plain packed and packet sides: no frame limit, no templates.
  static SideTransportConfig plain();
  // A packed side with a frame limit and header templates (profile code 0).
  static SideTransportConfig small_packets(std::uint64_t max_frame_bytes);
  // A side of a named profile: templates on except for "canonical"; a compact target of 0
  // becomes 40 ("ipv6_like") or 20 ("ipv4_like", which may also omit timestamps); "canonical"
  // and "template" keep no target.
  static SideTransportConfig for_profile(SideTransportProfile profile,
                                         std::uint64_t max_frame_bytes,
                                         std::uint64_t compact_header_target_bytes,
                                         std::uint64_t max_side_transport_templates);
};

// Templates and timestamp contexts of one side's frames; empty until a side uses framing.
struct SideTransportState {};

using SideTransportStates = std::map<std::uint64_t, SideTransportState>;

// Opens one frame received on `side`: the packed packet it carries, or none when the frame
// completes no packet yet. Unframed bytes pass through as they are.
Result<std::optional<SharedBytes>> decode_side_frame(SideTransportStates& states,
                                                     std::uint64_t side,
                                                     std::span<const std::uint8_t> bytes);

// The frames that carry one packed packet on `side`, in transmit order; one, nearly always.
using SideFrames = InlineVector<SharedBytes, 1>;
Result<SideFrames> encode_side_frames(SideTransportStates& states, std::uint64_t side,
                                      const SideTransportConfig& settings,
                                      const SharedBytes& packet);

}  // namespace vrelmox
