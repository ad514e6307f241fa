#include "router/identity.hpp"

namespace vrelmox {

std::uint32_t node_address_from_sender_id(std::string_view id) {
  const std::uint64_t v = sender_hash(id);
  const auto a = static_cast<std::uint32_t>((v >> 32) ^ (v & 0xFFFFFFFFull));
  return a == 0 ? 1 : a;
}

Status invoke_callback_list(const IdentityCallbackList& callbacks, const IdentityChange& event) {
  if (!callbacks) return {};
  for (const IdentityCallback& callback : *callbacks) {
    IdentityChange copy = event;
    if (!callback) continue;
    if (Status status = callback(copy); !status) return status;
  }
  return {};
}

}  // namespace vrelmox
