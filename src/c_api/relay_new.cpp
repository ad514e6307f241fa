// Construction and release of a C Relay.
#include "c_api/relay_handle.hpp"

using namespace vrelmox;
using namespace vrelmox::capi;

namespace {

RelayHandle new_relay(CNowMsCallback now_ms, void* user, const ::MemoryConfig* memory) {
  auto limits = memory_from_c(memory);
  if (!limits) return nullptr;
  return new VrelRelay{Relay::create(*limits, host_clock(now_ms, user))};
}

}  // namespace

extern "C" {

VREL_API RelayHandle vrel_relay_new(CNowMsCallback now_ms, void* user) {
  return boundary([&] { return new_relay(now_ms, user, nullptr); });
}

VREL_API RelayHandle vrel_relay_new_with_memory(CNowMsCallback now_ms, void* user,
                                                const ::MemoryConfig* memory) {
  return boundary([&] { return new_relay(now_ms, user, memory); });
}

// The leave is queued, then the flush sends it with everything else still queued.
VREL_API void vrel_relay_free(RelayHandle h) {
  release(h);
}

}  // extern "C"
