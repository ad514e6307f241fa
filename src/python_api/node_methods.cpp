/*
 * Turns Python arguments of the side and route methods into C++ values, before the callers lock
 * the node. The slots are already matched to parameter names, and a null slot is an omitted
 * optional argument. A failure returns false or an empty optional with a Python exception set, and
 * outputs may then be partly written.
 */
#include "python_api/node_methods.hpp"

namespace vrelmox::py::methods {

bool add_side_arguments(std::span<PyObject* const> in, std::string_view& name, PyObject*& tx,
                        bool& reliable_enabled) {
  auto converted_name = to_str(in[0], "name");
  if (!converted_name) return false;
  name = *converted_name;
  // Borrowed: no reference is taken, so the caller's arguments must outlive the use of `tx`.
  tx = in[1];
  if (in[2] != nullptr) {
    auto reliable = to_bool(in[2], "reliable_enabled");
    if (!reliable) return false;
    reliable_enabled = *reliable;
  }
  return true;
}

std::optional<SideTransportConfig> profile_arguments(std::span<PyObject* const, 4> in) {
  std::string_view profile_name = "ipv6_like";
  if (in[0] != nullptr) {
    auto converted = to_str(in[0], "profile");
    if (!converted) return std::nullopt;
    profile_name = *converted;
  }
  std::uint64_t max_frame_bytes = 0;
  std::uint64_t compact_target = 0;
  std::uint64_t max_templates = kDefaultMaxSideTransportTemplates;
  std::uint64_t* numbers[] = {&max_frame_bytes, &compact_target, &max_templates};
  for (std::size_t i = 0; i < 3; ++i) {
    if (in[i + 1] == nullptr) continue;
    // `in` starts at the fourth parameter, so in[1] pairs with kProfileParams[4],
    // "max_frame_bytes".
    auto value = to_u64(in[i + 1], kProfileParams[i + 4]);
    if (!value) return std::nullopt;
    *numbers[i] = *value;
  }
  auto profile = parse_side_transport_profile(profile_name);
  if (!profile) {
    raise_value_error("profile must be canonical, template, ipv6_like, or ipv4_like");
    return std::nullopt;
  }
  return SideTransportConfig::for_profile(*profile, max_frame_bytes, compact_target, max_templates);
}

bool convert_route_argument(Arg arg, PyObject* in, RouteArgs& out) {
  const char* name = arg_name(arg);
  // None must be caught before the numeric conversion below; for other arguments it gets no
  // special meaning.
  if (arg == Arg::Src && in == Py_None) {
    out.src = std::nullopt;
    return true;
  }
  if (arg == Arg::Enabled) {
    auto enabled = to_bool(in, name);
    if (enabled) out.enabled = *enabled;
    return enabled.has_value();
  }
  if (arg == Arg::Mode) {
    // Read as signed so that -1 reaches the range check and gets the same message as 3.
    auto mode = to_i32(in, name);
    if (!mode) return false;
    if (*mode < 0 || *mode > 2) {
      raise_value_error("invalid route selection mode");
      return false;
    }
    out.value = static_cast<std::uint32_t>(*mode);
    return true;
  }
  auto number = to_u32(in, name);
  if (!number) return false;
  switch (arg) {
    case Arg::Src:
      out.src = *number;
      break;
    case Arg::Ty:
      out.ty = *number;
      break;
    case Arg::Dst:
      out.dst = *number;
      break;
    default:
      // Weight and priority share this field with the mode, which works because no route signature
      // lists two of them.
      out.value = *number;
      break;
  }
  return true;
}

}  // namespace vrelmox::py::methods
