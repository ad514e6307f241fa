// The frame every vrel_router_* and vrel_relay_* function runs in, whichever node kind its handle
// holds: the NULL-handle check, the boundary, the mapping of the core's result, and the calls
// that look the same on both kinds (polls, queue processing and clears, release, the clock and
// the memory limits a constructor takes from C).
//
// A handle type is a pointer to a heap box holding one counted reference to its core node; each
// box type's node() returns that node (router_handle.hpp, relay_handle.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include "c_api/adapters.hpp"
#include "c_api/status.hpp"
#include "node/clock.hpp"
#include "queue/memory_config.hpp"
#include "vrelmox.h"

namespace vrelmox::capi {

// The node type a handle box holds.
template <class Box>
using NodeOf = std::remove_reference_t<decltype(std::declval<Box&>().node())>;

// Runs `body(node)` inside the boundary: -10 for a NULL handle; a Status result maps to its code,
// an int32_t result is returned as it is.
template <class Box, class Body>
std::int32_t with_node(Box* h, Body&& body) noexcept {
  return boundary([&]() -> std::int32_t {
    if (h == nullptr) return kStatusBadArg;
    auto& node = h->node();
    if constexpr (std::is_same_v<std::invoke_result_t<Body&, NodeOf<Box>&>, Status>) {
      return status_of(body(node));
    } else {
      return body(node);
    }
  });
}

// A poll of the core (true when it sent or queued something): its answer is written through
// `out` when that is not NULL.
template <auto Poll, class Box>
std::int32_t poll_into(Box* h, bool* out) noexcept {
  return with_node(h, [&](NodeOf<Box>& node) -> std::int32_t {
    auto polled = (node.*Poll)();
    if (!polled) return status_of(polled.error());
    if (out != nullptr) *out = *polled;
    return kStatusOk;
  });
}

// A processing call with a time budget (0: none).
template <auto Operation, class Box>
std::int32_t process(Box* h, std::uint32_t timeout_ms) noexcept {
  return with_node(h, [&](NodeOf<Box>& node) -> Status { return (node.*Operation)(timeout_ms); });
}

// A queue clear: always 0 for a handle.
template <auto Clear, class Box>
std::int32_t clear(Box* h) noexcept {
  return with_node(h, [](NodeOf<Box>& node) -> std::int32_t {
    (node.*Clear)();
    return kStatusOk;
  });
}

// Releases a handle: the node announces its leave, whatever is still queued is passed to the
// side callbacks (a side that refuses stops none of the others, and no poll runs, so nothing
// announces the node after its leave), then the box's reference goes (and the node with the
// last one). Neither step can stop the release: there is nobody left to report to. NULL does
// nothing.
template <class Box>
void release(Box* h) noexcept {
  if (h == nullptr) return;
  boundary([&] {
    auto& node = h->node();
    (void)node.announce_leave();
    node.drain_tx_queue();
    delete h;
  });
}

// The clock of a node built from C: the host's function, or without one a monotonic clock
// counting from construction (a clock stuck at 0 would stop every timer).
inline std::unique_ptr<Clock> host_clock(CNowMsCallback now_ms, void* user) {
  if (now_ms == nullptr) return std::make_unique<MonotonicClock>();
  return std::make_unique<CallbackClock>(now_ms, user);
}

// The memory limits a constructor was given (NULL: the defaults); none when they break the
// validity rule.
inline std::optional<vrelmox::MemoryConfig> memory_from_c(const ::MemoryConfig* memory) {
  if (memory == nullptr) return vrelmox::MemoryConfig{};
  vrelmox::MemoryConfig limits{memory->max_queue_budget, memory->max_recent_rx_ids,
                               memory->starting_queue_size, memory->queue_grow_step};
  if (!limits.valid()) return std::nullopt;
  return limits;
}

}  // namespace vrelmox::capi
