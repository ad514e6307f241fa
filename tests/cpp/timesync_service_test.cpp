// The network time service over its bare state: time sources and the role rules, the time
// entries and their composition, the local setters, configuration, the periodic tick and what
// received ANNOUNCE and RESPONSE packets do.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "timesync/timesync_state.hpp"

namespace vrelmox {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMsNs = 1'000'000;

TimeSyncConfig config_with(std::uint8_t role, std::uint64_t priority = 100) {
  TimeSyncConfig config;
  config.role = role;
  config.priority = priority;
  return config;
}

TimeSourceTracker tracker(std::uint8_t role, std::uint64_t priority, std::string own = "me") {
  return TimeSourceTracker{std::move(own), std::nullopt, config_with(role, priority), {}};
}

TimeSyncState state_with(std::optional<TimeSyncConfig> config, std::string own = "me") {
  TimeSyncState state;
  state.configure(config, std::move(own));
  return state;
}

CivilDateTime civil(std::optional<std::int32_t> y, std::optional<std::uint8_t> mo,
                    std::optional<std::uint8_t> d, std::optional<std::uint8_t> h = std::nullopt,
                    std::optional<std::uint8_t> mi = std::nullopt,
                    std::optional<std::uint8_t> s = std::nullopt,
                    std::optional<std::uint32_t> ns = std::nullopt) {
  CivilDateTime dt;
  dt.year = y;
  dt.month = mo;
  dt.day = d;
  dt.hour = h;
  dt.minute = mi;
  dt.second = s;
  dt.nanosecond = ns;
  return dt;
}

CivilDateTime time_of_day(std::uint8_t h, std::uint8_t mi,
                          std::optional<std::uint8_t> s = std::nullopt) {
  return civil(std::nullopt, std::nullopt, std::nullopt, h, mi, s);
}

// A received packet's facts at local time `ms`.
TimeSyncHeard heard(std::string_view sender, std::uint64_t ms, std::uint64_t hold_ms = 5000) {
  return TimeSyncHeard{sender, hold_ms, ms, ms * kMsNs};
}

// ---- sources and roles -------------------------------------------------------------------------

TEST(TimeSourceTest, BestSourceByPriorityThenName) {
  TimeSourceTracker t = tracker(0, 100);
  t.note_announce("b", 10, 0, 0);
  t.note_announce("a", 10, 0, 0);
  EXPECT_EQ(t.best_source(0)->name, "a");
  EXPECT_EQ(t.selected_source, "a");
  t.note_announce("a", 11, 0, 0);
  EXPECT_EQ(t.best_source(0)->name, "b");
  t.note_announce("ab", 11, 0, 0);  // a prefix counts as lower
  t.note_announce("b", 12, 0, 0);
  EXPECT_EQ(t.best_source(0)->name, "a");
}

TEST(TimeSourceTest, SourcesLiveForTheirTimeoutInclusive) {
  TimeSourceTracker t = tracker(0, 100);
  t.note_announce("s", 5, 0, 1000);
  EXPECT_TRUE(t.best_source(6000));
  t.expire_sources(6000);
  EXPECT_EQ(t.sources.size(), 1u);
  EXPECT_FALSE(t.best_source(6001));
  t.expire_sources(6001);
  EXPECT_TRUE(t.sources.empty());
  EXPECT_FALSE(t.selected_source);
  t.note_announce("s", 5, 0, 1000);
  EXPECT_TRUE(t.best_source(500));  // seen "later" than now: alive, never an error
}

TEST(TimeSourceTest, RolesChooseBetweenRemoteLocalAndNone) {
  struct Case {
    const char* name;
    std::uint8_t role;
    std::uint64_t priority;
    std::string own;
    bool promotion;
    std::optional<std::uint64_t> remote_priority;  // one source "zeta", or none
    bool has_own_time;
    const char* selection;  // "local", "remote" or "none"
    std::optional<std::uint64_t> announce;
  };
  const Case cases[] = {
      {"source beats an equal peer by name", 1, 100, "alpha", true, 100, false, "local", 99},
      {"source loses an equal peer by name", 1, 100, "zz", true, 100, false, "remote",
       std::nullopt},
      {"source with a lower priority", 1, 5, "zz", true, 100, false, "local", 5},
      {"source without peers and time", 1, 100, "me", true, std::nullopt, false, "local", 100},
      {"source at priority 0 ties at 0", 1, 0, "alpha", true, 0, false, "local", 0},
      {"source that equals its peer", 1, 100, "zeta", true, 100, false, "remote", std::nullopt},
      {"consumer follows", 0, 1, "me", true, 100, true, "remote", std::nullopt},
      {"consumer alone without promotion", 0, 100, "me", false, std::nullopt, true, "none",
       std::nullopt},
      {"consumer alone promoted", 0, 100, "me", true, std::nullopt, true, "local", 100},
      {"consumer alone without time", 0, 100, "me", true, std::nullopt, false, "none",
       std::nullopt},
      {"standby alone without time", 2, 100, "me", false, std::nullopt, false, "none",
       std::nullopt},
      {"standby alone with time", 2, 100, "me", false, std::nullopt, true, "local", 100},
      {"unknown role acts as standby", 9, 100, "me", false, std::nullopt, true, "local", 100},
      {"unknown role follows", 9, 1, "me", false, 100, true, "remote", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimeSourceTracker t = tracker(c.role, c.priority, c.own);
    t.config.consumer_promotion_enabled = c.promotion;
    if (c.remote_priority) t.note_announce("zeta", *c.remote_priority, 0, 0);
    const SourceSelection selection = t.select_source(0, c.has_own_time);
    const std::string kind = is_local(selection)          ? "local"
                             : selected_remote(selection) ? "remote"
                                                          : "none";
    EXPECT_EQ(kind, c.selection);
    if (is_local(selection)) {
      EXPECT_EQ(std::get<LocalSource>(selection).priority, c.priority);
    }
    EXPECT_EQ(t.announce_priority(0, c.has_own_time), c.announce);
  }
}

TEST(TimeSourceTest, SelectedNameOnlyWhileKnown) {
  TimeSourceTracker t = tracker(0, 100);
  EXPECT_FALSE(t.selected_source_name());
  t.note_announce("s", 1, 0, 0);
  EXPECT_EQ(t.selected_source_name(), "s");
  t.sources.clear();  // the selection is refreshed only by expiry or announcements
  EXPECT_FALSE(t.selected_source_name());
}

TEST(TimeSourceTest, TheSourceTableIsBounded) {
  TimeSourceTracker t = tracker(0, 100);
  for (std::uint64_t i = 0; i < kMaxTimeSyncPeers; ++i) {
    t.note_announce("node" + std::to_string(i), 50, 0, 100 + i);
  }
  t.note_announce("node0", 50, 0, 500);  // heard again: now the newest
  t.note_announce("late", 50, 0, 600);
  EXPECT_EQ(t.sources.size(), kMaxTimeSyncPeers);
  EXPECT_TRUE(t.sources.contains("node0") && t.sources.contains("late"));
  EXPECT_FALSE(t.sources.contains("node1"));  // heard longest ago
}

// ---- time entries and the local setters --------------------------------------------------------

std::optional<NetworkTime> local_time(const TimeSyncState& state, std::uint64_t ms) {
  return local_network_time(state.time_entries, ms * kMsNs);
}

TEST(TimeEntriesTest, ACompleteSettingTicksAndSetsTheClock) {
  TimeSyncState state = state_with(std::nullopt);
  EXPECT_FALSE(local_time(state, 0));
  set_local_network_clock(state, civil(2024, 2, 30, 10, 0, 0), 1000, 1000 * kMsNs);
  const TimeEntry& full = state.time_entries.local.at(std::string(kLocalFullEntry));
  EXPECT_EQ(full.time, civil(2024, 3, 1, 10, 0, 0, 0));  // normalised
  EXPECT_EQ(full.priority, 0u);                          // time sync disabled
  EXPECT_FALSE(full.expiring);
  ASSERT_TRUE(state.clock.set);
  const std::uint64_t at_set = 1'709'287'200'000;  // 2024-03-01 10:00:00 UTC
  EXPECT_EQ(state.clock.read(1000 * kMsNs), at_set);
  const std::optional<NetworkTime> later = local_time(state, 61'000);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->unix_time_ms, at_set + 60'000);
  EXPECT_EQ(later->civil, civil(2024, 3, 1, 10, 1, 0, 0));
}

TEST(TimeEntriesTest, PartialSettingsComposeFieldByField) {
  TimeSyncState state = state_with(config_with(0));
  // A time of day alone reads the same a minute later and has no Unix time.
  set_local_network_clock(state, time_of_day(10, 30), 0, 0);
  for (std::uint64_t ms : {std::uint64_t{0}, std::uint64_t{60'000}}) {
    const std::optional<NetworkTime> t = local_time(state, ms);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->unix_time_ms);
    EXPECT_EQ(t->civil, time_of_day(10, 30));
  }
  // A date then a time of day: complete, ticking from the time of day's setting; no clock.
  set_local_network_clock(state, civil(2024, 5, 17), 1000, 1000 * kMsNs);
  set_local_network_clock(state, time_of_day(12, 30, 0), 5000, 5000 * kMsNs);
  const std::optional<NetworkTime> t = local_time(state, 8000);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->civil, civil(2024, 5, 17, 12, 30, 3, 0));
  EXPECT_EQ(t->unix_time_ms, 1'715'949'003'000u);
  EXPECT_FALSE(state.clock.set);
  // Nothing given: only a full setting would go; the parts stay.
  set_local_network_clock(state, CivilDateTime{}, 9000, 9000 * kMsNs);
  EXPECT_EQ(state.time_entries.local.size(), 2u);
  // The year and an hour alone: a date part of the year, a time-of-day part of the hour.
  set_local_network_clock(state, civil(2025, std::nullopt, std::nullopt, 7), 0, 0);
  EXPECT_EQ(state.time_entries.local.at(std::string(kLocalDateEntry)).time,
            civil(2025, std::nullopt, std::nullopt));
  EXPECT_EQ(state.time_entries.local.at(std::string(kLocalTimeOfDayEntry)).time,
            civil(std::nullopt, std::nullopt, std::nullopt, 7));
  // A nanosecond given with a time of day goes to both the time of day and the sub-second part.
  set_local_network_clock(state, civil(std::nullopt, std::nullopt, std::nullopt, 1, 2, 3, 250), 0,
                          0);
  EXPECT_EQ(state.time_entries.local.at(std::string(kLocalTimeOfDayEntry)).time.nanosecond, 250u);
  EXPECT_EQ(state.time_entries.local.at(std::string(kLocalSubsecondEntry)).time,
            civil(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                  std::nullopt, 250));
}

TEST(TimeEntriesTest, FullAndPartialSettingsReplaceEachOther) {
  TimeSyncState state = state_with(config_with(0, 7));
  set_local_network_clock(state, civil(2024, 1, 1), 0, 0);
  set_local_network_clock(state, time_of_day(1, 2, 3), 0, 0);
  set_local_network_clock(state, civil(2024, 5, 17, 12, 30, 0), 0, 0);
  EXPECT_EQ(state.time_entries.local.size(), 1u);  // the full setting replaced the parts
  EXPECT_EQ(state.time_entries.local.begin()->second.priority, 7u);
  // A date afterwards drops the full setting; the clock keeps running from it.
  set_local_network_clock(state, civil(2030, 1, 1), 10'000, 10'000 * kMsNs);
  EXPECT_FALSE(state.time_entries.local.contains(std::string(kLocalFullEntry)));
  EXPECT_EQ(state.clock.read(10'000 * kMsNs), 1'715'949'010'000u);
}

TEST(TimeEntriesTest, InvalidCompleteTimesAreStoredAsGivenAndSetNoClock) {
  struct Case {
    const char* name;
    CivilDateTime dt;
  };
  const Case cases[] = {
      {"month 13", civil(2024, 13, 1, 0, 0, 0)},
      {"hour 99", civil(2024, 1, 1, 99, 0, 0)},
      {"1.5 s of nanoseconds", civil(2024, 1, 1, 0, 0, 0, 1'500'000'000)},
      {"before 1970", civil(1969, 7, 20, 20, 17, 40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimeSyncState state = state_with(config_with(0));
    set_local_network_clock(state, c.dt, 0, 0);
    EXPECT_FALSE(state.clock.set);
    CivilDateTime stored = c.dt;
    if (!stored.nanosecond) stored.nanosecond = 0;
    EXPECT_EQ(state.time_entries.local.at(std::string(kLocalFullEntry)).time, stored);
    const std::optional<NetworkTime> t = local_time(state, 60'000);  // raw, not advanced
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->unix_time_ms);
    EXPECT_EQ(t->civil, stored);
  }
}

TEST(TimeEntriesTest, LowestPriorityThenNameWins) {
  TimeSyncState state = state_with(std::nullopt);
  auto entry = [](std::uint64_t priority, CivilDateTime time) {
    return TimeEntry{true, 100'000, priority, 0, 0, time};
  };
  state.time_entries.set_remote("five", entry(5, civil(2020, 1, 1, 0, 0, 0)));
  state.time_entries.set_remote("three", entry(3, civil(2021, 1, 1, 0, 0, 0)));
  EXPECT_EQ(local_time(state, 0)->civil.year, 2021);
  // At equal priority "__timesync_local_full__" beats "node1" ('_' sorts before lowercase
  // letters) but loses to "Node1" (capitals sort before '_').
  state.time_entries.local.insert_or_assign(
      std::string(kLocalFullEntry), TimeEntry{false, 0, 3, 0, 0, civil(2022, 1, 1, 0, 0, 0)});
  state.time_entries.remote.erase("three");
  state.time_entries.set_remote("node1", entry(3, civil(2023, 1, 1, 0, 0, 0)));
  EXPECT_EQ(local_time(state, 0)->civil.year, 2022);
  state.time_entries.set_remote("Node1", entry(3, civil(2019, 1, 1, 0, 0, 0)));
  EXPECT_EQ(local_time(state, 0)->civil.year, 2019);
}

TEST(TimeEntriesTest, PeersCannotReplaceNorExpireLocalSettings) {
  TimeSyncState state = state_with(config_with(0, 50));
  set_local_network_clock(state, civil(2024, 5, 17), 0, 0);
  const TimeEntry local = state.time_entries.local.at(std::string(kLocalDateEntry));
  // A node named like a local setting only fills its own remote entry, which expires alone.
  TimeSyncHeard peer = heard(kLocalDateEntry, 0, 1000);
  ASSERT_TRUE(receive_timesync_upkeep(state, 0, 0));
  apply_time_announce(state, peer, "me", 1, 1'000'000, false);
  EXPECT_EQ(state.time_entries.local.at(std::string(kLocalDateEntry)), local);
  EXPECT_TRUE(state.time_entries.remote.contains(std::string(kLocalDateEntry)));
  expire_time_entries(state.time_entries, 1000);
  EXPECT_EQ(state.time_entries.remote.size(), 1u);  // exactly its hold time: kept
  expire_time_entries(state.time_entries, 1001);
  EXPECT_TRUE(state.time_entries.remote.empty());
  EXPECT_EQ(state.time_entries.local.at(std::string(kLocalDateEntry)), local);
}

// ---- configuration -----------------------------------------------------------------------------

TEST(TimeSyncConfigureTest, ConfigurationStartsTheServiceAfresh) {
  TimeSyncConfig fast = config_with(1, 10);
  fast.max_slew_ppm = 1'000'000;
  TimeSyncState state = state_with(fast);
  EXPECT_EQ(state.config->max_slew_ppm, 1'000'000u);
  EXPECT_EQ(state.tracker->config.max_slew_ppm, 1'000'000u);
  EXPECT_EQ(state.clock.max_slew_ppm, kMaxSlewPpmLimit);

  set_local_network_clock(state, civil(2024, 5, 17, 12, 0, 0), 0, 0);
  set_local_network_clock(state, civil(2024, 5, 17), 0, 0);
  ASSERT_TRUE(receive_timesync_upkeep(state, 0, 0));
  apply_time_announce(state, heard("sampled", 0), "me", 1, 5000, true);
  apply_time_announce(state, heard("__timesync_remote__", 0), "me", 1, 5000, true);
  state.samples.erase("__timesync_remote__");
  state.time_entries.set_remote("unsampled", TimeEntry{true, 5000, 1, 0, 0, civil(2024, 1, 1)});
  state.request_counter = 9;
  state.next_announce_ms = state.next_request_ms = 500;
  state.pending_request = PendingTimeRequest{"sampled", 8, 0};

  state.configure(std::nullopt, "me");
  EXPECT_FALSE(state.tracker || state.config);
  EXPECT_FALSE(state.clock.set);
  EXPECT_EQ(state.clock.max_slew_ppm, kDefaultSlewPpm);
  EXPECT_TRUE(state.samples.empty() && state.time_entries.local.empty());
  EXPECT_FALSE(state.pending_request);
  EXPECT_EQ(state.request_counter, 1u);
  EXPECT_EQ(state.next_announce_ms + state.next_request_ms, 0u);
  // Entries of nodes that had no sample stay until their own hold time.
  ASSERT_EQ(state.time_entries.remote.size(), 1u);
  EXPECT_TRUE(state.time_entries.remote.contains("unsampled"));
  EXPECT_EQ(read_network_time(state, 0)->civil.year, 2024);
  EXPECT_FALSE(plan_timesync_poll(state, 0, 0));  // disabled
}

// ---- the periodic tick -------------------------------------------------------------------------

TEST(TimeSyncPollTest, AnOwnSourceAnnouncesOncePerInterval) {
  TimeSyncState state = state_with(config_with(0));                  // a consumer with promotion
  EXPECT_FALSE(plan_timesync_poll(state, 0, 0)->announce_priority);  // no time of its own
  set_local_network_clock(state, civil(2024, 5, 17, 12, 0, 0), 0, 0);
  auto plan = plan_timesync_poll(state, 100, 100 * kMsNs);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->announce_priority, 100u);
  EXPECT_FALSE(plan->request);
  EXPECT_FALSE(plan_timesync_poll(state, 1099, 1099 * kMsNs)->announce_priority);
  EXPECT_EQ(plan_timesync_poll(state, 1100, 1100 * kMsNs)->announce_priority, 100u);
}

TEST(TimeSyncPollTest, RequestsToTheSelectedSourceExpireAndMoveOn) {
  TimeSyncState state = state_with(config_with(0));
  ASSERT_TRUE(receive_timesync_upkeep(state, 0, 0));
  apply_time_announce(state, heard("S", 0), "me", 10, 50'000, false);
  apply_time_announce(state, heard("U", 0), "me", 20, 50'000, false);

  auto first = plan_timesync_poll(state, 0, 0);
  ASSERT_TRUE(first && first->request);
  EXPECT_EQ(first->request->source, "S");
  EXPECT_EQ(first->request->sequence, 1u);
  EXPECT_FALSE(first->announce_priority);
  // Not yet queued: no pending request, and none decided again within the interval.
  EXPECT_FALSE(state.pending_request);
  EXPECT_FALSE(plan_timesync_poll(state, 999, 999 * kMsNs)->request);
  record_pending_request(state, *first->request);
  EXPECT_EQ(state.pending_request, (PendingTimeRequest{"S", 1, 0}));

  // Unanswered, it stays for the request interval, then gives way to the next one.
  EXPECT_FALSE(plan_timesync_poll(state, 1000, 1000 * kMsNs)->request);
  EXPECT_TRUE(state.pending_request);
  auto retry = plan_timesync_poll(state, 1001, 1001 * kMsNs);
  ASSERT_TRUE(retry->request);
  EXPECT_EQ(retry->request->sequence, 2u);
  record_pending_request(state, *retry->request);

  // S falls silent (U keeps announcing): once S is gone, a request to U leaves at once.
  apply_time_announce(state, heard("U", 5000), "me", 20, 55'000, false);
  auto moved = plan_timesync_poll(state, 5001, 5001 * kMsNs);
  ASSERT_TRUE(moved->request);
  EXPECT_EQ(moved->request->source, "U");
  EXPECT_EQ(moved->request->sequence, 3u);

  // A request decided before a reconfiguration is not recorded after it.
  state.configure(config_with(0), "me");
  record_pending_request(state, *moved->request);
  EXPECT_FALSE(state.pending_request);
}

TEST(TimeSyncPollTest, AClockSetBackMovesEveryLocalInstantBackWithIt) {
  // A consumer following S asked for the time at 20000 ms; its last reading was 20400, then its
  // clock is set back 10 s and reads 10400.
  TimeSyncState state = state_with(config_with(0));
  ASSERT_TRUE(receive_timesync_upkeep(state, 20'000, 20'000 * kMsNs));
  apply_time_announce(state, heard("S", 20'000), "me", 10, 80'000, false);
  auto asked = plan_timesync_poll(state, 20'000, 20'000 * kMsNs);
  ASSERT_TRUE(asked && asked->request);
  record_pending_request(state, *asked->request);
  ASSERT_TRUE(refresh_timesync(state, 20'400, 20'400 * kMsNs));

  auto after = plan_timesync_poll(state, 10'400, 10'400 * kMsNs);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->request);  // the request is 400 ms old, not older than the step
  EXPECT_EQ(state.clock.read(10'400 * kMsNs), 80'400u);  // the network time runs on
  EXPECT_EQ(state.pending_request->sent_ms, 20'000u);     // as the request carried it
  EXPECT_EQ(state.pending_request->started_ms, 10'000u);  // 400 ms old
  EXPECT_EQ(state.samples.at("S").received_ms, 10'000u);
  EXPECT_EQ(state.tracker->sources.at("S").last_seen_ms, 10'000u);
  EXPECT_EQ(state.time_entries.remote.at("S").set_ms, 10'000u);
  EXPECT_EQ(state.time_entries.remote.at("S").set_ns, 10'000 * kMsNs);
  EXPECT_EQ(state.next_request_ms, 11'000u);
  EXPECT_EQ(state.last_reading_ms, 10'400u);

  // The answer, 600 ms after the request was decided: its round trip counts the step in.
  EXPECT_TRUE(apply_time_response(state, heard("S", 10'600), {1, 20'000, 80'300, 80'300}, 1));
  EXPECT_EQ(state.samples.at("S").time_ms, 80'600u);
  // The next request leaves a request interval after the last one, as if the clock had not
  // moved.
  EXPECT_FALSE(plan_timesync_poll(state, 10'999, 10'999 * kMsNs)->request);
  auto next = plan_timesync_poll(state, 11'000, 11'000 * kMsNs);
  ASSERT_TRUE(next->request);
  EXPECT_EQ(next->request->sequence, 2u);
  // A reading that goes forward moves nothing.
  const TimeSyncState before = state;
  EXPECT_TRUE(receive_timesync_upkeep(state, 11'500, 11'500 * kMsNs));
  EXPECT_EQ(state.samples, before.samples);
  EXPECT_EQ(state.clock, before.clock);
}

TEST(TimeSyncPollTest, TheRequestCounterSkipsZero) {
  TimeSyncState state = state_with(config_with(0));
  ASSERT_TRUE(receive_timesync_upkeep(state, 0, 0));
  apply_time_announce(state, heard("S", 0), "me", 10, 50'000, false);
  state.request_counter = kMax;
  EXPECT_EQ(plan_timesync_poll(state, 0, 0)->request->sequence, kMax);
  EXPECT_EQ(state.request_counter, 1u);
}

TEST(TimeSyncPollTest, DisabledOnlyExpires) {
  TimeSyncState state = state_with(std::nullopt);
  state.samples["old"] = TimeSample{1, 99, 0, false};
  state.samples["now"] = TimeSample{1, 100, 0, false};
  state.time_entries.set_remote("gone", TimeEntry{true, 10, 1, 0, 0, civil(2024, 1, 1)});
  EXPECT_FALSE(plan_timesync_poll(state, 100, 100 * kMsNs));
  EXPECT_EQ(state.samples.size(), 1u);
  EXPECT_TRUE(state.samples.contains("now"));
  EXPECT_TRUE(state.time_entries.remote.empty());
}

// ---- received packets --------------------------------------------------------------------------

TEST(TimeSyncReceiveTest, ResponseDelayArithmetic) {
  struct Case {
    std::uint64_t t2, t3, target;
  };
  // Request decided at 100, response handled at 200: a round trip of 100 ms.
  for (const Case& c : {Case{500, 500, 550}, Case{500, 580, 590}, Case{500, 700, 700},
                        Case{kMax - 10, kMax, kMax}, Case{700, 500, 550}}) {
    SCOPED_TRACE(c.t3);
    TimeSyncState state = state_with(config_with(0));
    state.pending_request = PendingTimeRequest{"S", 4, 100};
    EXPECT_TRUE(apply_time_response(state, heard("S", 200), {4, 100, c.t2, c.t3}, 77));
    EXPECT_EQ(state.samples.at("S").time_ms, c.target);
    EXPECT_EQ(state.samples.at("S").priority, 77u);  // no source, no earlier sample
    EXPECT_EQ(state.clock.read(200 * kMsNs), c.target);
    EXPECT_FALSE(state.pending_request);
    EXPECT_EQ(state.time_entries.remote.at("S").time, civil_from_unix_ms(c.target));
  }
}

TEST(TimeSyncReceiveTest, OnlyTheAwaitedResponseCounts) {
  TimeSyncState state = state_with(config_with(0));
  const PendingTimeRequest pending{"S", 4, 100};
  state.pending_request = pending;
  auto respond = [&](std::string_view sender, TimeResponse response) {
    return apply_time_response(state, heard(sender, 200), response, 1);
  };
  EXPECT_FALSE(respond("T", {4, 100, 500, 500}));  // another node
  EXPECT_FALSE(respond("S", {5, 100, 500, 500}));  // another number
  EXPECT_FALSE(respond("S", {4, 90, 500, 500}));   // S's answer to another node's request 4
  EXPECT_EQ(state.pending_request, pending);
  EXPECT_TRUE(state.samples.empty());
  EXPECT_TRUE(respond("S", {4, 100, 500, 500}));
  EXPECT_FALSE(respond("S", {4, 100, 500, 500}));  // again: nothing pending
  // The sample's priority: the best live source's, else the sender's earlier sample's.
  state.samples["S"].priority = 33;
  state.pending_request = pending;
  EXPECT_TRUE(respond("S", {4, 100, 500, 500}));
  EXPECT_EQ(state.samples.at("S").priority, 33u);
  state.tracker->note_announce("best", 12, 0, 200);
  state.pending_request = pending;
  EXPECT_TRUE(respond("S", {4, 100, 500, 500}));
  EXPECT_EQ(state.samples.at("S").priority, 12u);
}

TEST(TimeSyncReceiveTest, EachSampleSteersTheClockOnce) {
  TimeSyncState state = state_with(config_with(0));
  ASSERT_TRUE(receive_timesync_upkeep(state, 1000, 1000 * kMsNs));
  // From the selected source: stored applied and the clock set to it.
  apply_time_announce(state, heard("S", 1000), "me", 10, 80'000, false);
  EXPECT_TRUE(state.samples.at("S").applied);
  EXPECT_EQ(state.clock.read(1000 * kMsNs), 80'000u);
  // Reads and ticks afterwards leave the clock as it runs: the sample is not applied again.
  const NetworkClock before = state.clock;
  for (std::uint64_t ms = 1000; ms <= 4000; ms += 500) {
    ASSERT_TRUE(refresh_timesync(state, ms, ms * kMsNs));
  }
  EXPECT_EQ(state.clock, before);
  // A sample of another source is kept aside, and applied when that source becomes the
  // selected one: moved on by its age.
  apply_time_announce(state, heard("U", 4000), "me", 20, 90'000, false);
  EXPECT_FALSE(state.samples.at("U").applied);
  EXPECT_EQ(state.clock, before);
  state.tracker->sources.erase("S");
  state.samples.erase("S");
  ASSERT_TRUE(refresh_timesync(state, 4500, 4500 * kMsNs));
  EXPECT_TRUE(state.samples.at("U").applied);
  // 7 s away from the clock, more than a follower slews: stepped to.
  EXPECT_EQ(state.clock.read(4500 * kMsNs), 90'500u);
  EXPECT_EQ(state.clock.pending_offset, 0);
  const NetworkClock steered = state.clock;
  ASSERT_TRUE(refresh_timesync(state, 4500, 4500 * kMsNs));
  EXPECT_EQ(state.clock, steered);
}

TEST(TimeSyncReceiveTest, OwnAnnouncementsAreNoSource) {
  TimeSyncState state = state_with(config_with(1, 10), "me");
  ASSERT_TRUE(receive_timesync_upkeep(state, 0, 0));
  apply_time_announce(state, heard("me", 0), "me", 10, 5000, false);
  EXPECT_TRUE(state.tracker->sources.empty());
  apply_time_announce(state, heard("peer", 0), "me", 10, 5000, false);
  EXPECT_TRUE(state.tracker->sources.contains("peer"));
}

TEST(TimeSyncReceiveTest, PerSenderTablesAreBounded) {
  TimeSyncState state = state_with(config_with(0));
  ASSERT_TRUE(receive_timesync_upkeep(state, 0, 0));
  for (std::uint64_t i = 0; i <= kMaxTimeSyncPeers; ++i) {
    apply_time_announce(state, heard("n" + std::to_string(i), i), "me", 50, 1000, false);
  }
  EXPECT_EQ(state.samples.size(), kMaxTimeSyncPeers);
  EXPECT_EQ(state.time_entries.remote.size(), kMaxTimeSyncPeers);
  EXPECT_EQ(state.tracker->sources.size(), kMaxTimeSyncPeers);
  EXPECT_FALSE(state.time_entries.remote.contains("n0"));
  EXPECT_FALSE(state.samples.contains("n0"));
  EXPECT_FALSE(state.tracker->sources.contains("n0"));
  EXPECT_TRUE(state.samples.contains("n64"));
}

}  // namespace
}  // namespace vrelmox
