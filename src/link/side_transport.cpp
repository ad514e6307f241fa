#include "link/side_transport.hpp"

namespace vrelmox {

std::optional<SideTransportProfile> parse_side_transport_profile(std::string_view name) {
  if (name == "canonical") return SideTransportProfile::Canonical;
  if (name == "template") return SideTransportProfile::Template;
  if (name == "ipv6_like") return SideTransportProfile::Ipv6Like;
  if (name == "ipv4_like") return SideTransportProfile::Ipv4Like;
  return std::nullopt;
}

const char* side_transport_profile_name(SideTransportProfile profile) {
  switch (profile) {
    case SideTransportProfile::Canonical:
      return "canonical";
    case SideTransportProfile::Template:
      return "template";
    case SideTransportProfile::Ipv6Like:
      return "ipv6_like";
    case SideTransportProfile::Ipv4Like:
      return "ipv4_like";
  }
  return "canonical";
}

SideTransportConfig SideTransportConfig::plain() {
  return SideTransportConfig{};
}

SideTransportConfig SideTransportConfig::small_packets(std::uint64_t max_frame_bytes) {
  SideTransportConfig config;
  config.max_frame_bytes = max_frame_bytes;
  config.header_template_enabled = true;
  return config;
}

SideTransportConfig SideTransportConfig::for_profile(SideTransportProfile profile,
                                                     std::uint64_t max_frame_bytes,
                                                     std::uint64_t compact_header_target_bytes,
                                                     std::uint64_t max_side_transport_templates) {
  SideTransportConfig config;
  config.max_frame_bytes = max_frame_bytes;
  config.max_side_transport_templates = max_side_transport_templates;
  config.side_transport_profile = profile;
  config.header_template_enabled = profile != SideTransportProfile::Canonical;
  switch (profile) {
    case SideTransportProfile::Canonical:
    case SideTransportProfile::Template:
      config.compact_header_target_bytes = 0;
      break;
    case SideTransportProfile::Ipv6Like:
      config.compact_header_target_bytes = compact_header_target_bytes == 0
                                               ? kIpv6LikeCompactTargetBytes
                                               : compact_header_target_bytes;
      break;
    case SideTransportProfile::Ipv4Like:
      config.compact_header_target_bytes = compact_header_target_bytes == 0
                                               ? kIpv4LikeCompactTargetBytes
                                               : compact_header_target_bytes;
      config.timestamp_omission_enabled = true;
      break;
  }
  return config;
}

Result<std::optional<SharedBytes>> decode_side_frame(SideTransportStates& /*states*/,
                                                     std::uint64_t /*side*/,
                                                     std::span<const std::uint8_t> bytes) {
  return std::optional<SharedBytes>(make_shared_bytes(bytes.data(), bytes.size()));
}

Result<SideFrames> encode_side_frames(SideTransportStates& /*states*/, std::uint64_t /*side*/,
                                      const SideTransportConfig& /*settings*/,
                                      const SharedBytes& packet) {
  return SideFrames{packet};
}

}  // namespace vrelmox
