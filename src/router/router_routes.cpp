// The host's route setters and link probe samples: each reads the clock before the state lock,
// then hands the locked tables to the routing mechanism.
#include "router/router.hpp"
#include "routing/node_routes.hpp"

namespace vrelmox {

// Every route setter below goes through this one template, passing a lambda that names the table
// edit to make. The lambda runs at once, inside the call, so it may capture the setter's arguments
// by reference. The guard outlives the edit, so the edit's Status is complete before the lock is
// released.
template <class Edit>
Status Router::edit_routes(Edit&& edit) {
  // The clock is host code, so it must not run under the state lock. Two concurrent edits may
  // therefore take the lock in the opposite order to their readings.
  const std::uint64_t now = clock_->now_ms();
  auto state = state_.lock();
  return edit(*state, now);
}

bool Router::has_side(std::uint64_t side) {
  // The guard lasts until the comparison is done and the pointer never leaves it; the answer can
  // be out of date once returned.
  return state_.lock()->sides.find(side) != nullptr;
}

Status Router::set_route(SourceSide src, std::uint64_t dst, bool enabled) {
  return edit_routes([&](RouterState& state, std::uint64_t now) {
    // The qualifier is needed: inside the class, the plain name finds this member and hides the
    // free function.
    return vrelmox::set_route(state, src, dst, enabled, now);
  });
}

Status Router::clear_route(SourceSide src, std::uint64_t dst) {
  return edit_routes([&](RouterState& state, std::uint64_t now) {
    return vrelmox::clear_route(state, src, dst, now);
  });
}

Status Router::set_typed_route(SourceSide src, std::uint32_t type, std::uint64_t dst,
                               bool enabled) {
  return edit_routes([&](RouterState& state, std::uint64_t now) {
    // A false enabled is handed on as a value; it does not become a clear_typed_route call.
    return vrelmox::set_typed_route(state, src, type, dst, enabled, now);
  });
}

Status Router::clear_typed_route(SourceSide src, std::uint32_t type, std::uint64_t dst) {
  return edit_routes([&](RouterState& state, std::uint64_t now) {
    return vrelmox::clear_typed_route(state, src, type, dst, now);
  });
}

Status Router::set_route_weight(SourceSide src, std::uint64_t dst, std::uint32_t weight) {
  return edit_routes([&](RouterState& state, std::uint64_t now) {
    return vrelmox::set_route_weight(state, src, dst, weight, now);
  });
}

Status Router::clear_route_weight(SourceSide src, std::uint64_t dst) {
  return edit_routes([&](RouterState& state, std::uint64_t now) {
    return vrelmox::clear_route_weight(state, src, dst, now);
  });
}

Status Router::set_route_priority(SourceSide src, std::uint64_t dst, std::uint32_t priority) {
  return edit_routes([&](RouterState& state, std::uint64_t now) {
    return vrelmox::set_route_priority(state, src, dst, priority, now);
  });
}

Status Router::clear_route_priority(SourceSide src, std::uint64_t dst) {
  return edit_routes([&](RouterState& state, std::uint64_t now) {
    return vrelmox::clear_route_priority(state, src, dst, now);
  });
}

Status Router::set_source_route_mode(SourceSide src, std::uint32_t mode) {
  return edit_routes([&](RouterState& state, std::uint64_t now) {
    return vrelmox::set_source_route_mode(state, src, mode, now);
  });
}

Status Router::clear_source_route_mode(SourceSide src) {
  return edit_routes([&](RouterState& state, std::uint64_t now) {
    return vrelmox::clear_source_route_mode(state, src, now);
  });
}

bool Router::note_side_link_probe_sample(std::uint64_t side, std::uint64_t bytes,
                                         std::uint64_t start_ms, std::uint64_t end_ms) {
  const std::uint64_t rate = link_probe_rate(bytes, start_ms, end_ms);
  // No clock is read here: the caller's end_ms both closes the measured interval and dates the
  // sample. The rate is worked out before locking, and the temporary guard holds the lock until
  // the call returns.
  return note_link_probe_sample(*state_.lock(), side, bytes, rate, end_ms);
}

}  // namespace vrelmox
