// Time entries: the date-time readings from which a node composes its time while the network
// clock cannot give one. The host's local settings (a full date-time, or a date, a time of day
// and a sub-second part) and the readings heard from remote nodes are kept in two tables, so no
// remote sender id, however chosen, can replace or expire a local setting. The composition
// settles each field by the lowest (priority, name) among the entries that have it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "timesync/civil_time.hpp"
#include "timesync/peer_table.hpp"

namespace vrelmox {

inline constexpr std::string_view kLocalFullEntry = "__timesync_local_full__";
inline constexpr std::string_view kLocalDateEntry = "__timesync_local_date__";
inline constexpr std::string_view kLocalTimeOfDayEntry = "__timesync_local_tod__";
inline constexpr std::string_view kLocalSubsecondEntry = "__timesync_local_subsec__";
inline constexpr std::string_view kRemoteEntry = "__timesync_remote__";

// A network time reading: Unix milliseconds when the time is complete, and the civil fields
// known (all of them, the nanosecond a whole number of milliseconds, when it comes from the
// network clock).
struct NetworkTime {
  std::optional<std::uint64_t> unix_time_ms;
  CivilDateTime civil;

  friend bool operator==(const NetworkTime&, const NetworkTime&) = default;
};

struct TimeEntry {
  bool expiring = false;      // local entries are permanent, remote ones expire
  std::uint64_t hold_ms = 0;  // an expiring entry older than this goes
  std::uint64_t priority = 0;
  std::uint64_t set_ms = 0;  // local clock milliseconds when stored
  std::uint64_t set_ns = 0;  // local clock nanoseconds when stored; the time advances from here
  CivilDateTime time;

  friend bool operator==(const TimeEntry&, const TimeEntry&) = default;
};

struct TimeEntries {
  PeerTable<TimeEntry> local;   // the host's settings, by the kLocal* names
  PeerTable<TimeEntry> remote;  // by sender id, at most kMaxTimeSyncPeers

  bool empty() const { return local.empty() && remote.empty(); }
  // Stores (insert or replace) a remote node's reading; a new name may push out the entry
  // stored longest ago.
  void set_remote(std::string_view name, const TimeEntry& entry);
};

// Removes every expiring entry older than its hold time at `now_ms`.
void expire_time_entries(TimeEntries& entries, std::uint64_t now_ms);

// The time composed from the entries at local instant `now_ns`: complete (with Unix
// milliseconds, ticking from the moment its entry was stored) when an entry, or the fields put
// together, make a valid date-time; otherwise the fields known, as they were given. None when
// there is no entry.
std::optional<NetworkTime> local_network_time(const TimeEntries& entries, std::uint64_t now_ns);

// The reading of the network clock at `ms` Unix milliseconds: every field present.
NetworkTime network_time_from_ms(std::uint64_t ms);

}  // namespace vrelmox
