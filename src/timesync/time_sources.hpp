// The time sources a node knows and the choice among them: the remote nodes that announced
// themselves as sources, the best of them, and the rule of the node's role that decides whether
// it follows a remote source, is a source itself, or has none. Instants are the node clock's
// milliseconds; every age is a subtraction that stops at 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "timesync/peer_table.hpp"
#include "timesync/timesync_config.hpp"

namespace vrelmox {

struct TimeSourceEntry {
  std::string name;
  std::uint64_t priority = 0;           // as announced
  std::uint64_t last_seen_ms = 0;       // when its last announcement was handled
  std::uint64_t announced_time_ms = 0;  // the network time that announcement carried

  friend bool operator==(const TimeSourceEntry&, const TimeSourceEntry&) = default;
};

// The outcome of the selection: this node is the source (with its priority), a remote node is,
// or there is none.
struct LocalSource {
  std::uint64_t priority = 0;
  friend bool operator==(const LocalSource&, const LocalSource&) = default;
};
using SourceSelection = std::variant<std::monostate, LocalSource, TimeSourceEntry>;

inline const TimeSourceEntry* selected_remote(const SourceSelection& selection) {
  return std::get_if<TimeSourceEntry>(&selection);
}
inline bool is_local(const SourceSelection& selection) {
  return std::holds_alternative<LocalSource>(selection);
}

struct TimeSourceTracker {
  // This node's name in the Source role's tie-break and in recognising its own announcements:
  // its sender id.
  std::string own_source_name;
  std::optional<std::string> selected_source;  // the best live remote source, last computed
  TimeSyncConfig config;
  PeerTable<TimeSourceEntry> sources;  // at most kMaxTimeSyncPeers, by sender id

  // Alive: last seen at most source_timeout_ms before `now`.
  bool alive(const TimeSourceEntry& entry, std::uint64_t now_ms) const;
  // The live source with the lowest (priority, name); null when none is alive.
  const TimeSourceEntry* best_source(std::uint64_t now_ms) const;
  void refresh_selection(std::uint64_t now_ms);
  // Drops every source that is not alive, then refreshes the selection.
  void expire_sources(std::uint64_t now_ms);
  // Records an announcement of `name` (a new name may push out the source heard longest ago)
  // and refreshes the selection.
  void note_announce(std::string_view name, std::uint64_t priority, std::uint64_t time_ms,
                     std::uint64_t now_ms);

  SourceSelection select_source(std::uint64_t now_ms, bool has_own_time) const;
  // The priority this node announces while it is its own source: its configured one, or one
  // less (never below 0) when a live source announces the same priority. None otherwise.
  std::optional<std::uint64_t> announce_priority(std::uint64_t now_ms, bool has_own_time) const;
  // The selected name while that source is still known.
  std::optional<std::string> selected_source_name() const;
};

}  // namespace vrelmox
