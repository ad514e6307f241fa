#include "timesync/timesync_state.hpp"

#include <algorithm>

namespace vrelmox {

TimeSyncState TimeSyncState::initial(const std::optional<TimeSyncConfig>& config,
                                     const std::string& own_source_name) {
  TimeSyncState state;
  state.config = config;
  if (config) {
    state.tracker = TimeSourceTracker{own_source_name, std::nullopt, *config, {}};
    state.clock.max_slew_ppm = std::min(config->max_slew_ppm, kMaxSlewPpmLimit);
  } else {
    state.clock.max_slew_ppm = kDefaultSlewPpm;
  }
  return state;
}

}  // namespace vrelmox
