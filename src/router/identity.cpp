/*
 * Tells the identity callbacks of a change, counting a null list as success.
 */
#include "router/identity.hpp"

namespace vrelmox {

Status invoke_callback_list(const IdentityCallbackList& callbacks, const IdentityChange& event) {
  if (!callbacks) return {};
  for (const IdentityCallback& callback : *callbacks) {
    IdentityChange copy = event;
    // Calling an empty std::function would throw.
    if (!callback) continue;
    if (Status status = callback(copy); !status) return status;
  }
  return {};
}

}  // namespace vrelmox
