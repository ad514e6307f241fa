// Clocks, the node mutex and the busy flag guard.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lock/busy_flag.hpp"
#include "lock/router_mutex.hpp"
#include "node/clock.hpp"

namespace vrelmox {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(MonotonicClockTest, ElapsedTimeFromCreation) {
  struct Case {
    MonotonicInstant start;
    MonotonicInstant now;
    std::uint64_t ms;
    std::uint64_t ns;
  };
  const Case cases[] = {
      {{10, 0}, {10, 0}, 0, 0},
      {{10, 0}, {10, 999'999}, 0, 999'999},                      // within the first millisecond
      {{10, 500'000'000}, {11, 250'000'000}, 750, 750'000'000},  // nanosecond borrow
      {{10, 0}, {9, 999'999'999}, 0, 0},                         // before the creation instant
      {{10, 5}, {10, 4}, 0, 0},
      {{0, 0}, {kMax, 999'999'999}, kMax, kMax},  // saturates
      {{0, 0}, {kMax / 1000, 0}, kMax / 1000 * 1000, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MonotonicClock::elapsed_ms(c.start, c.now), c.ms)
        << c.now.seconds << "." << c.now.nanos;
    EXPECT_EQ(MonotonicClock::elapsed_ns(c.start, c.now), c.ns)
        << c.now.seconds << "." << c.now.nanos;
    const ClockReading reading = MonotonicClock::elapsed_reading(c.start, c.now);
    EXPECT_EQ(reading.ms, c.ms) << c.now.seconds << "." << c.now.nanos;
    EXPECT_EQ(reading.ns, c.ns) << c.now.seconds << "." << c.now.nanos;
    EXPECT_EQ(reading.host_ms, c.ms) << c.now.seconds << "." << c.now.nanos;
  }
}

// A reading of the system's clocks gives both units of one instant: its milliseconds are its
// nanoseconds cut to whole milliseconds.
TEST(MonotonicClockTest, AReadingIsOneInstant) {
  const MonotonicClock monotonic;
  const ElapsedClock elapsed;
  for (const Clock* clock : {static_cast<const Clock*>(&monotonic),
                             static_cast<const Clock*>(&elapsed)}) {
    for (int i = 0; i < 1000; ++i) {
      const ClockReading reading = clock->reading();
      ASSERT_EQ(reading.ms, reading.ns / 1'000'000);
      ASSERT_EQ(reading.host_ms, reading.ms);
    }
  }
}

TEST(MonotonicClockTest, ReadingsNeverDecrease) {
  MonotonicClock clock;
  std::uint64_t last_ms = clock.now_ms();
  std::uint64_t last_ns = clock.now_ns();
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t ms = clock.now_ms();
    const std::uint64_t ns = clock.now_ns();
    EXPECT_GE(ms, last_ms);
    EXPECT_GE(ns, last_ns);
    last_ms = ms;
    last_ns = ns;
  }
  // A clock whose creation instant lies in the future reads 0.
  MonotonicInstant future = MonotonicClock::read_instant();
  future.seconds += 3600;
  EXPECT_EQ(MonotonicClock(future).now_ms(), 0u);
  EXPECT_EQ(MonotonicClock(future).now_ns(), 0u);
}

TEST(HostClockTest, NanosecondsAreSaturatedMilliseconds) {
  std::uint64_t ms = 0;
  HostClock clock([&ms] { return ms; });
  for (std::uint64_t value :
       {std::uint64_t{0}, std::uint64_t{7}, kMax / 1'000'000, kMax / 1'000'000 + 1, kMax}) {
    ms = value;
    EXPECT_EQ(clock.now_ms(), value);
    const std::uint64_t expected = value > kMax / 1'000'000 ? kMax : value * 1'000'000;
    EXPECT_EQ(clock.now_ns(), expected) << value;
  }
  // Without a callback the clock reads 0.
  EXPECT_EQ(HostClock(nullptr).now_ms(), 0u);
  EXPECT_EQ(HostClock(nullptr).now_ns(), 0u);
}

// A checked clock whose host readings and witness readings a test sets by hand.
struct ScriptedCheckedClock {
  std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(0);
  std::shared_ptr<std::uint64_t> witnessed = std::make_shared<std::uint64_t>(0);
  CheckedClock checked{std::make_unique<HostClock>([now = now] { return *now; }),
                       std::make_unique<HostClock>([witnessed = witnessed] { return *witnessed; })};
};

// Sequences of host readings (ms) and what the node reads: a reading below the last one, or more
// than 2 s beyond it and beyond what the clock's witness saw pass (the witness reads 0 unless a
// case gives its readings), is a step, held until the readings after it run on from it for a
// second while the witness saw a second pass (the node's time running on as they do); a clock
// that reads 0 or junk, once, for a call or for a while, is never followed, and a clock set
// forward or back is followed a second after its setting: the host's reading the node gives
// (`followed`, the same as `read` unless a case gives it) moves to the step, while the node's
// time runs on from where it was, so that no timer counted on it moves. A set-back of 2 s or less
// is not followed: the node's time stands still until the clock reaches its reading before it
// again, and the time the clock's readings ran on meanwhile counts as time stood still (`stood`,
// 0 unless a case gives it), which the lifetimes of the node's reliable packets count too.
TEST(CheckedClockTest, BadReadingsAreHeldAndARealStepIsFollowedASecondLater) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> host;
    std::vector<std::uint64_t> read;
    std::vector<std::uint64_t> witness = {};
    // How the readings are taken: outside any host call (the library used from C++), each in a
    // host call of its own, or all in one host call.
    enum class Calls { None, Each, One } calls = Calls::None;
    std::vector<std::uint64_t> followed = {};
    std::vector<std::uint64_t> stood = {};
  };
  const std::uint64_t kHour = 3'600'000;
  const std::uint64_t kJunk = 10'000'000'000'000;
  const Case cases[] = {
      {"steady", {5000, 5010, 5020}, {5000, 5010, 5020}},
      {"one 0", {5000, 0, 5020, 5030}, {5000, 5000, 5020, 5030}},
      {"one junk leap", {5000, kJunk, 5020}, {5000, 5000, 5020}},
      {"half an hour ahead once", {5000, 5000 + kHour / 2, 5010, 5020}, {5000, 5000, 5010, 5020}},
      // Taken as time that passed; the readings after it reach it again before they are taken,
      // however long they run on below it: no lead is kept. The time they ran on stood still.
      {"a reading up to 2 s ahead once",
       {5000, 6900, 5010, 6100, 6900, 6910},
       {5000, 6900, 6900, 6900, 6900, 6910},
       {},
       Case::Calls::None,
       {},
       {0, 0, 0, 1090, 1090, 1890}},
      // A single reading a little back shows no time passing.
      {"a reading a little back once", {5000, 4000, 5010, 5020}, {5000, 5000, 5010, 5020}},
      {"0 for a whole call", {5000, 0, 0, 0, 0, 5010}, {5000, 5000, 5000, 5000, 5000, 5010}},
      {"junk for several calls",
       {5000, kJunk, kJunk, kJunk, kJunk, 5040},
       {5000, 5000, 5000, 5000, 5000, 5040}},
      {"0 for a second", {5000, 0, 0, 0, 6010, 6020}, {5000, 5000, 5000, 5000, 6010, 6020}},
      {"0 for five seconds the witness saw pass",
       {5000, 0, 0, 10'000, 10'010},
       {5000, 5000, 5000, 10'000, 10'010},
       {0, 1000, 4000, 5000, 5010}},
      {"a wrong clock for less than a second",
       {5000, 100'000, 100'500, 100'990, 6000, 6010},
       {5000, 5000, 5500, 5990, 6000, 6010}},
      {"a leap of an hour is followed once the readings ran on a second",
       {5000, 5000 + kHour, 5010 + kHour, 5999 + kHour, 6000 + kHour},
       {5000, 5000, 5010, 5999, 6000},
       {0, 0, 10, 999, 1000},
       Case::Calls::None,
       {5000, 5000, 5010, 5999, 6000 + kHour}},
      {"set back",
       {5000, 1000, 1010, 1999, 2000, 2010},
       {5000, 5000, 5010, 5999, 6000, 6010},
       {0, 0, 10, 999, 1000, 1010},
       Case::Calls::None,
       {5000, 5000, 5010, 5999, 2000, 2010}},
      {"set back a little",
       {5000, 4000, 4500, 5000, 5010},
       {5000, 5000, 5000, 5000, 5010},
       {},
       Case::Calls::None,
       {},
       {0, 0, 500, 500, 1000}},
      {"set forward a day",
       {5000, 5000 + 24 * kHour, 6000 + 24 * kHour},
       {5000, 5000, 6000},
       {0, 0, 1000},
       Case::Calls::None,
       {5000, 5000, 6000 + 24 * kHour}},
      {"a host that paused ten seconds", {5000, 15'000}, {5000, 15'000}, {0, 10'000}},
      {"a clock a tenth fast across a pause", {5000, 16'000}, {5000, 16'000}, {0, 10'000}},
      {"a leap beyond what the witness saw pass",
       {5000, 20'000, 20'010, 21'000},
       {5000, 5000, 5010, 16'000},  // the 10 s the witness saw pass before the leap count
       {0, 10'000, 10'010, 11'000},
       Case::Calls::None,
       {5000, 5000, 5010, 21'000}},
      // Readings taken moments apart (one call's) never confirm a step, however they run on,
      // nor drag the node's time further than a reading would be taken at once.
      {"a junk clock that runs on within one call",
       {5000, 100'000, 101'500, 103'000, 104'000},
       {5000, 5000, 6500, 7000, 7000}},
      // A later host call confirms a step without the witness; one call's readings never do.
      {"a leap confirmed by readings of later host calls",
       {5000, 5000 + kHour, 5500 + kHour, 6000 + kHour},
       {5000, 5000, 5500, 6000},
       {},
       Case::Calls::Each,
       {5000, 5000, 5500, 6000 + kHour}},
      // Single bad readings between a step's readings are held apart from it: the step is
      // followed as it would be without them, back or forward.
      {"a leap with a 0 between its readings",
       {5000, 5000 + kHour, 0, 5500 + kHour, 0, 6000 + kHour, 6010 + kHour},
       {5000, 5000, 5000, 5500, 5500, 6000, 6010},
       {},
       Case::Calls::Each,
       {5000, 5000, 5000, 5500, 5500, 6000 + kHour, 6010 + kHour}},
      {"set back with junk between its readings",
       {5000, 1000, kJunk, 1500, 0, 1900, kJunk, 2000, 2010},
       {5000, 5000, 5000, 5500, 5500, 5900, 5900, 6000, 6010},
       {},
       Case::Calls::Each,
       {5000, 5000, 5000, 5500, 5500, 5900, 5900, 2000, 2010}},
      {"a leap read on within one host call",
       {5000, 5000 + kHour, 6000 + kHour, 7000 + kHour},
       {5000, 5000, 6000, 7000},
       {},
       Case::Calls::One},
      {"first reading 0",
       {0, 5000, 10 * kHour, 10 * kHour + 10, 10 * kHour + 1000},
       {0, 0, 0, 10, 1000},
       {0, 0, 0, 10, 1000},
       Case::Calls::None,
       {0, 0, 0, 10, 10 * kHour + 1000}},
      // The first reading was a failed clock's 0, and the clock reads 0 again now and then:
      // those readings do not start the real clock's confirmation over.
      {"first reading 0, and 0 again now and then",
       {0, kHour, kHour + 500, 0, kHour + 1000, 0, kHour + 1500},
       {0, 0, 500, 500, 1000, 1000, 1500},
       {0, 0, 500, 700, 1000, 1200, 1500},
       Case::Calls::Each,
       {0, 0, 500, 500, kHour + 1000, kHour + 1000, kHour + 1500}},
      {"saturated", {5000, kMax, kMax}, {5000, 5000, 5000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCheckedClock clock;
    std::vector<std::uint64_t> read;
    std::vector<std::uint64_t> followed;
    std::vector<std::uint64_t> stood;
    std::optional<HostCallScope> one_call;
    if (c.calls == Case::Calls::One) one_call.emplace();
    for (std::size_t i = 0; i < c.host.size(); ++i) {
      *clock.now = c.host[i];
      if (!c.witness.empty()) *clock.witnessed = c.witness.at(i);
      std::optional<HostCallScope> own_call;
      if (c.calls == Case::Calls::Each) own_call.emplace();
      const ClockReading reading = clock.checked.reading();
      read.push_back(reading.ms);
      followed.push_back(reading.host_ms);
      stood.push_back(reading.stood_ms);
      EXPECT_EQ(reading.ns, reading.ms * 1'000'000) << i;
    }
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(followed, c.followed.empty() ? c.read : c.followed);
    EXPECT_EQ(stood, c.stood.empty() ? std::vector<std::uint64_t>(c.host.size(), 0) : c.stood);
  }
  // Only a clock that may misread is wrapped; a host clock's witness is the system's elapsed
  // time.
  EXPECT_NE(dynamic_cast<MonotonicClock*>(checked_clock(std::make_unique<MonotonicClock>()).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<CheckedClock*>(
                checked_clock(std::make_unique<HostClock>([] { return 0; })).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<ElapsedClock*>(HostClock([] { return 0; }).witness().get()), nullptr);
}

// What the node's time, with the time it stood still for, moves on by beyond the time the clock's
// witness saw pass, in all (`leapt`): nothing for a host that stalled or a clock that read 0 for
// 1.9 s and then right again (the witness saw that time pass), the leap of a clock set on a little
// and taken at once, the lead of a clock that runs fast, the node's time run on by a held step's
// readings faster than time passed, and the time stood still for a clock set back a little that
// the node's time caught up with at once when the clock was put right. A leap stays counted while
// the node's time waits for the witness to catch up.
TEST(CheckedClockTest, TheNodesTimeMovedOnBeyondTheWitnessIsCountedAsLeapt) {
  const std::uint64_t kHour = 3'600'000;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> host;
    std::vector<std::uint64_t> witness;
    std::vector<std::uint64_t> leapt;
  };
  const Case cases[] = {
      {"steady", {5000, 5010, 5020}, {0, 10, 20}, {0, 0, 0}},
      {"a host that stalled 1.9 s", {5000, 5050, 6950, 7000}, {0, 50, 1950, 2000}, {0, 0, 0, 0}},
      {"a clock that read 0 for 1.9 s",
       {5000, 5050, 0, 0, 0, 6950, 7000},
       {0, 50, 100, 1000, 1900, 1950, 2000},
       {0, 0, 0, 0, 0, 0, 0}},
      {"a clock set on 1.5 s", {5000, 5050, 6600, 6650}, {0, 50, 100, 150}, {0, 0, 1500, 1500}},
      {"a clock a tenth fast across a pause", {5000, 16'000}, {0, 10'000}, {0, 1000}},
      {"a reading 1.9 s ahead once, the clock then standing still up to it",
       {5000, 6900, 5010, 6100, 6900, 6910},
       {0, 0, 10, 1100, 1900, 1910},
       {0, 1900, 1900, 1900, 1900, 1900}},
      {"a junk clock that runs on",
       {5000, 100'000, 101'500, 103'000, 104'000},
       {0, 0, 0, 0, 0},
       {0, 0, 1500, 2000, 2000}},
      // The node's time stands still at 5050 while the readings run on below it, and catches up
      // at once when the clock is put right, while the set-back counts as a second stood still:
      // the two move on 1550 ms where the witness saw 600 pass.
      {"a clock set back 1 s and put right 0.5 s later",
       {5000, 5050, 4050, 4300, 4550, 5600},
       {0, 50, 100, 350, 600, 650},
       {0, 0, 0, 0, 0, 950}},
      {"a clock set on an hour, followed a second later",
       {5000, 5000 + kHour, 5010 + kHour, 5999 + kHour, 6000 + kHour, 6010 + kHour},
       {0, 0, 10, 999, 1000, 1010},
       {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCheckedClock clock;
    std::vector<std::uint64_t> leapt;
    for (std::size_t i = 0; i < c.host.size(); ++i) {
      *clock.now = c.host[i];
      *clock.witnessed = c.witness.at(i);
      leapt.push_back(clock.checked.reading().leapt_ms);
    }
    EXPECT_EQ(leapt, c.leapt);
  }
  // A clock whose readings need no check leaps nothing.
  EXPECT_EQ(MonotonicClock().reading().leapt_ms, 0u);
}

// How far the node's time lags the time that passed as its readings show it (`lag`), which the
// lifetimes of its reliable packets count: nothing for a clock that just runs, whatever the time
// the witness saw pass (a simulated clock, slower or faster than it); the time its readings ran on
// while the node's time stood still for a set-back or two in a row, each stretch once; the time a
// host stalled before it read its clock set back far, from that reading on rather than a second
// later, when the node follows the step (and its time takes the stall in). A reading a little
// ahead of the last after a stall is taken as time that passed, as a simulated clock's is.
TEST(CheckedClockTest, TheNodesTimeLagsTheTimeThatPassedByWhatItDidNotCount) {
  const std::uint64_t kJunk = 10'000'000'000'000;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> host;
    std::vector<std::uint64_t> witness;
    std::vector<std::uint64_t> lag;
  };
  const Case cases[] = {
      {"steady", {5000, 5010, 5020}, {0, 10, 20}, {0, 0, 0}},
      {"a simulated clock a hundred times slower than the witness",
       {5000, 5010, 5020, 5030},
       {0, 1000, 2000, 3000},
       {0, 0, 0, 0}},
      {"a simulated clock 2 s a call, the witness still", {5000, 7000, 9000}, {0, 0, 0}, {0, 0, 0}},
      {"set back 1 s and waited out",
       {5000, 4000, 4500, 5000, 5010},
       {0, 10, 510, 1010, 1020},
       {0, 10, 510, 1010, 1010}},
      // The second set-back's readings pass the latest of the first one's, a reading apart.
      {"set back 1 s, then 0.5 s more",
       {5000, 4010, 4020, 3530, 3540, 4030, 5000, 5010},
       {0, 10, 20, 30, 40, 530, 1500, 1510},
       {0, 10, 20, 30, 40, 530, 1500, 1500}},
      {"a host that stalled 2.5 s and read its clock set back 10 s",
       {20'000, 20'010, 12'510, 12'520, 13'510, 13'520},
       {0, 10, 2510, 2520, 3510, 3520},
       {0, 0, 2500, 2500, 0, 0}},
      {"a host that stalled 3 s and read its clock set back 2.9 s",
       {20'000, 20'010, 20'110, 20'120},
       {0, 10, 3010, 3020},
       {0, 0, 0, 0}},
      {"a junk reading after a pause", {5000, kJunk, 6010, 6020}, {0, 1000, 1010, 1020},
       {0, 1000, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCheckedClock clock;
    std::vector<std::uint64_t> lag;
    for (std::size_t i = 0; i < c.host.size(); ++i) {
      *clock.now = c.host[i];
      *clock.witnessed = c.witness.at(i);
      const ClockReading reading = clock.checked.reading();
      lag.push_back(reading.lag_ms);
      EXPECT_GE(reading.lag_ms, reading.stood_ms) << i;
    }
    EXPECT_EQ(lag, c.lag);
  }
  // A clock whose readings need no check lags by nothing.
  EXPECT_EQ(MonotonicClock().reading().lag_ms, 0u);
}

TEST(RouterMutexTest, FaultWhileHeldPoisonsEveryLaterLock) {
  RouterMutex<int> mutex(1);
  {
    auto guard = mutex.lock();
    *guard = 2;
  }
  EXPECT_FALSE(mutex.poisoned());
  EXPECT_THROW(
      {
        auto guard = mutex.lock();
        *guard = 3;
        throw std::runtime_error("fault under the lock");
      },
      std::runtime_error);
  ASSERT_TRUE(mutex.poisoned());
  for (int i = 0; i < 2; ++i) {
    try {
      auto guard = mutex.lock();
      FAIL() << "a poisoned mutex was locked";
    } catch (const Panic& panic) {
      EXPECT_STREQ(panic.what(), "RouterMutex poisoned");
    }
  }
}

TEST(RouterMutexTest, ReleasedBeforeTheFaultStaysHealthy) {
  RouterMutex<int> mutex(0);
  try {
    auto guard = mutex.lock();
    guard.unlock();  // decide under the lock, act after it
    throw std::runtime_error("fault after unlocking");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.poisoned());
  // A guard taken while the thread already unwinds (in a destructor) does not poison either.
  struct LocksInDestructor {
    RouterMutex<int>* mutex;
    ~LocksInDestructor() { *mutex->lock() += 1; }
  };
  try {
    LocksInDestructor locker{&mutex};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.poisoned());
  EXPECT_EQ(*mutex.lock(), 1);
}

TEST(RouterMutexTest, WithLockEndsTheSectionWhenItsFunctionReturns) {
  // {fault inside the section, fault after it}: only a fault inside poisons.
  for (const bool inside : {true, false}) {
    RouterMutex<int> mutex(0);
    try {
      const int value = mutex.with_lock([&](int& v) {
        if (inside) throw std::runtime_error("fault under the lock");
        return ++v;
      });
      EXPECT_EQ(value, 1);
      throw std::runtime_error("fault after the section");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(mutex.poisoned(), inside);
  }
  // A section run while the thread unwinds (in a destructor) stays healthy.
  RouterMutex<int> mutex(0);
  struct LocksInDestructor {
    RouterMutex<int>* mutex;
    ~LocksInDestructor() {
      mutex->with_lock([](int& v) { ++v; });
    }
  };
  try {
    LocksInDestructor locker{&mutex};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.poisoned());
  EXPECT_EQ(mutex.with_lock([](int& v) { return v; }), 1);
}

TEST(CallClockTest, WithClockWhenReadsOnlyWhatTheCallLacks) {
  int readings = 0;
  HostClock host([&] {
    ++readings;
    return std::uint64_t{40} + static_cast<std::uint64_t>(readings);
  });
  RouterMutex<bool> needs_time(false);
  auto now_of = [&](CallClock& call) {
    return with_clock_when(
        needs_time, call, [](const bool& needs) { return needs; },
        [](bool&, std::uint64_t now) { return now; });
  };
  CallClock call(host);
  EXPECT_EQ(now_of(call), 0u);  // not needed: nothing read
  EXPECT_EQ(readings, 0);
  *needs_time.lock() = true;
  EXPECT_EQ(now_of(call), 41u);  // read once, out of the lock, and held by the call
  EXPECT_EQ(now_of(call), 41u);
  EXPECT_EQ(readings, 1);
  EXPECT_EQ(call.read_again(), 42u);
  EXPECT_EQ(now_of(call), 42u);
  EXPECT_EQ(readings, 2);
  // A held reading is passed on whether or not it is needed: it costs no reading.
  *needs_time.lock() = false;
  EXPECT_EQ(now_of(call), 42u);
  EXPECT_EQ(readings, 2);
}

TEST(BusyFlagTest, ClaimedOnceAndReleasedOnEveryExit) {
  BusyFlag flag{0};
  {
    BusyFlagGuard first(flag);
    ASSERT_TRUE(first.claimed());
    BusyFlagGuard second(flag);
    EXPECT_FALSE(second.claimed());  // never waits
    EXPECT_TRUE(is_busy(flag));
  }
  EXPECT_FALSE(is_busy(flag));
  try {
    BusyFlagGuard guard(flag);
    ASSERT_TRUE(guard.claimed());
    throw std::runtime_error("exit by fault");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(is_busy(flag));
  // A failed claim leaves the holder's flag alone.
  flag.store(1);
  { BusyFlagGuard loser(flag); }
  EXPECT_TRUE(is_busy(flag));
}

}  // namespace
}  // namespace vrelmox
