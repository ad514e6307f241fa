/*
 * Keeps the announced remote sources and decides whether the node follows one of them or acts as
 * its own source. Announcements and expiry change the table and then recompute selected_source,
 * while select_source works from the table afresh and applies the role's rule. announce_priority
 * builds on that decision, giving a value only when the node is its own source.
 */
#include "timesync/time_sources.hpp"

#include "config/saturating.hpp"

namespace vrelmox {

bool TimeSourceTracker::alive(const TimeSourceEntry& entry, std::uint64_t now_ms) const {
  // A last_seen_ms later than now_ms gives age 0, so the source counts as alive; an age exactly
  // equal to the timeout does too.
  return saturating_sub(now_ms, entry.last_seen_ms) <= config.source_timeout_ms;
}

const TimeSourceEntry* TimeSourceTracker::best_source(std::uint64_t now_ms) const {
  const TimeSourceEntry* best = nullptr;
  for (const auto& [name, entry] : sources) {
    if (!alive(entry, now_ms)) continue;
    if (!best || precedes(entry.priority, entry.name, best->priority, best->name)) best = &entry;
  }
  return best;
}

void TimeSourceTracker::refresh_selection(std::uint64_t now_ms) {
  const TimeSourceEntry* best = best_source(now_ms);
  selected_source = best ? std::optional(best->name) : std::nullopt;
}

void TimeSourceTracker::expire_sources(std::uint64_t now_ms) {
  std::erase_if(sources, [&](const auto& item) { return !alive(item.second, now_ms); });
  refresh_selection(now_ms);
}

void TimeSourceTracker::note_announce(std::string_view name, std::uint64_t priority,
                                      std::uint64_t time_ms, std::uint64_t now_ms) {
  TimeSourceEntry& entry =
      peer_slot(sources, name, [](const TimeSourceEntry& source) { return source.last_seen_ms; });
  // Replaces the whole entry, so a repeated announcement also updates the priority, and the fresh
  // last_seen_ms makes the source eligible in the refresh that follows.
  entry = TimeSourceEntry{std::string(name), priority, now_ms, time_ms};
  refresh_selection(now_ms);
}

SourceSelection TimeSourceTracker::select_source(std::uint64_t now_ms, bool has_own_time) const {
  const TimeSourceEntry* best = best_source(now_ms);
  switch (static_cast<TimeSyncRole>(config.role)) {
    case TimeSyncRole::Source:
      // This role ignores has_own_time. At equal priority the lower name wins, and a remote with
      // the identical pair is followed, since neither precedes the other.
      if (!best || precedes(config.priority, own_source_name, best->priority, best->name)) {
        return LocalSource{config.priority};
      }
      return *best;
    case TimeSyncRole::Consumer:
      if (best) return *best;
      if (has_own_time && config.consumer_promotion_enabled) return LocalSource{config.priority};
      return std::monostate{};
    default:  // Standby, and any other code
      if (best) return *best;
      if (has_own_time) return LocalSource{config.priority};
      return std::monostate{};
  }
}

std::optional<std::uint64_t> TimeSourceTracker::announce_priority(std::uint64_t now_ms,
                                                                  bool has_own_time) const {
  const SourceSelection selection = select_source(now_ms, has_own_time);
  const LocalSource* local = std::get_if<LocalSource>(&selection);
  if (!local) return std::nullopt;
  for (const auto& [name, entry] : sources) {
    // Only the Source role can match here, since the others are local only when no source is
    // alive. Winning a tie at 100 by name, the node announces 99; at 0 it stays at 0.
    if (alive(entry, now_ms) && entry.priority == local->priority) {
      return local->priority == 0 ? 0 : local->priority - 1;
    }
  }
  return local->priority;
}

std::optional<std::string> TimeSourceTracker::selected_source_name() const {
  // The selection is a stored name that can outlast its table entry, so it is looked up again; its
  // age is not checked here.
  if (!selected_source || !sources.contains(*selected_source)) return std::nullopt;
  return selected_source;
}

}  // namespace vrelmox
