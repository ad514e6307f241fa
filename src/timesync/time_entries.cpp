#include "timesync/time_entries.hpp"

#include <initializer_list>
#include <limits>

#include "config/saturating.hpp"

namespace vrelmox {

namespace {

constexpr Int128 kNanosPerMs = 1'000'000;

struct Winner {
  const std::string* name = nullptr;
  const TimeEntry* entry = nullptr;
};

// The entry with the lowest (priority, name) among those whose time passes `has`; the local
// table is walked first, so a local entry wins a tie with a remote one of the same name.
template <class Has>
Winner winner(const TimeEntries& entries, Has&& has) {
  Winner best;
  for (const PeerTable<TimeEntry>* table : {&entries.local, &entries.remote}) {
    for (const auto& [name, entry] : *table) {
      if (!has(entry.time)) continue;
      if (!best.entry || precedes(entry.priority, name, best.entry->priority, *best.name)) {
        best = {&name, &entry};
      }
    }
  }
  return best;
}

// The complete time `dt` shows at `now_ns` when it was stored at `set_ns`; none when it is not
// a valid date-time from 1970 on.
std::optional<NetworkTime> ticking(const CivilDateTime& dt, std::uint64_t set_ns,
                                   std::uint64_t now_ns) {
  const std::optional<CivilDateTime> advanced =
      advance_datetime(dt, saturating_sub(now_ns, set_ns));
  if (!advanced) return std::nullopt;
  NetworkTime time;
  time.civil = *advanced;
  const Int128 ms = *civil_to_unix_nanos(*advanced) / kNanosPerMs;
  // Past u64 milliseconds the civil fields stand alone.
  if (ms <= Int128{std::numeric_limits<std::uint64_t>::max()}) {
    time.unix_time_ms = static_cast<std::uint64_t>(ms);
  }
  return time;
}

// One field of the composition, taken from its own winner; `from` (when given) receives the
// entry that supplied it.
template <class Field>
void compose(const TimeEntries& entries, CivilDateTime& composed, Field field,
             const TimeEntry** from = nullptr) {
  const Winner best =
      winner(entries, [&](const CivilDateTime& t) { return (t.*field).has_value(); });
  if (!best.entry) return;
  composed.*field = best.entry->time.*field;
  if (from) *from = best.entry;
}

}  // namespace

void TimeEntries::set_remote(std::string_view name, const TimeEntry& entry) {
  peer_slot(remote, name, [](const TimeEntry& stored) { return stored.set_ms; }) = entry;
}

void expire_time_entries(TimeEntries& entries, std::uint64_t now_ms) {
  for (PeerTable<TimeEntry>* table : {&entries.local, &entries.remote}) {
    std::erase_if(*table, [&](const auto& item) {
      const TimeEntry& entry = item.second;
      return entry.expiring && saturating_sub(now_ms, entry.set_ms) > entry.hold_ms;
    });
  }
}

std::optional<NetworkTime> local_network_time(const TimeEntries& entries, std::uint64_t now_ns) {
  if (entries.empty()) return std::nullopt;
  const Winner full = winner(entries, [](const CivilDateTime& t) { return t.is_complete(); });
  if (full.entry) {
    if (auto time = ticking(full.entry->time, full.entry->set_ns, now_ns)) return time;
  }

  NetworkTime time;
  CivilDateTime& composed = time.civil;
  const TimeEntry* second_from = nullptr;
  compose(entries, composed, &CivilDateTime::year);
  compose(entries, composed, &CivilDateTime::month);
  compose(entries, composed, &CivilDateTime::day);
  compose(entries, composed, &CivilDateTime::hour);
  compose(entries, composed, &CivilDateTime::minute);
  compose(entries, composed, &CivilDateTime::second, &second_from);
  compose(entries, composed, &CivilDateTime::nanosecond);
  if (!composed.is_complete()) return time;  // a partial time does not advance
  if (auto complete = ticking(composed, second_from->set_ns, now_ns)) return complete;
  if (!composed.nanosecond) composed.nanosecond = 0;
  return time;
}

NetworkTime network_time_from_ms(std::uint64_t ms) {
  return NetworkTime{ms, civil_from_unix_ms(ms)};
}

}  // namespace vrelmox
