// The time source of a node, Router or Relay: milliseconds for everything the node keeps or
// compares, nanoseconds for the network time service. A node owns its clock exclusively; readings
// may come from any thread that drives the node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "lock/router_mutex.hpp"
#include "node/host_call.hpp"

namespace vrelmox {

// One reading of a clock: the node's time in both units, and the host clock's reading the node
// follows at that instant. The node's time is what every timer, expiry and due time counts: a
// step of the host clock the node follows moves it nowhere, so that every due time keeps its
// place. The host's reading (`host_ms`) follows the step: it is what the node stamps as the time
// of day when it keeps no network time. Both are the same until the node follows a step.
struct ClockReading {
  std::uint64_t ms = 0;
  std::uint64_t ns = 0;
  std::uint64_t host_ms = 0;
  // The time the host clock showed passing that the node's time did not count, in all: the time
  // its readings ran on while the node's time stood still for a step back of at most kClockStepMs
  // (see kClockStepConfirmMs). The node's time plus this never goes back and runs on as the host
  // clock's readings do: the time a frame kept for resending hop by hop counts
  // (ReliableHistoryEntry), so that no copy of it goes out after its receivers forgot it.
  std::uint64_t stood_ms = 0;
  // How far the node's time lags the time that passed as its readings show it (ClockCheck::
  // passed_ms), at least stood_ms: the node's time stands still while a step is held or a
  // set-back is waited out, and the readings still show time passing. Each reading counts what it
  // ran on from the latest one on its own track (the accepted one, or a held step's) that other
  // tracks' readings did not count already, and the first reading of a step counts the time the
  // witness saw pass since the reading before (a host that stalled and then read its clock set):
  // every stretch of time counts once, however many set-backs and stalls follow one another. A
  // clock that just runs, simulated ones too, fast or slow, lags by nothing: its readings are the
  // time that passed. The node's time plus this never goes back: the time the lifetimes of the
  // node's reliable packets count (E2ePassClock), so that no copy of a packet goes out after its
  // receivers forgot it, nor is one let go for a node shown late while they still remember it.
  std::uint64_t lag_ms = 0;
  // How far the node's time, with the time it lags by (lag_ms), moved on beyond the time the
  // witness saw pass, in all: a reading up to kClockStepMs ahead taken at once (a host clock set
  // on a little), a held step's readings run on faster than time passed, or a clock set back a
  // little and then put right, whose readings never ran on up to the accepted one again (the
  // node's time catches up at once, and the time it stood still for counts up to the accepted
  // reading all the same). Never decreases. What the node's time and lag_ms moved on by less
  // this is time that really passed, which the receivers of the node's reliable packets saw pass
  // too (E2ePassClock).
  std::uint64_t leapt_ms = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now_ms() const = 0;
  virtual std::uint64_t now_ns() const = 0;
  // Milliseconds and nanoseconds of one instant. A host clock is asked once (its nanoseconds are
  // its milliseconds), so that both units come from the same reading.
  virtual ClockReading reading() const {
    const std::uint64_t ms = now_ms();
    return {ms, now_ns(), ms};
  }
  // True for a clock whose readings need no plausibility check: one that never reads back or
  // leaps (the monotonic clock), or one whose readings are checked already (CheckedClock).
  virtual bool checked() const { return false; }
  // A clock of the time that really passes, which the check of this clock's readings compares
  // them with (CheckedClock): the system's elapsed time, its sleep included (ElapsedClock).
  virtual std::unique_ptr<Clock> witness() const;
};

// An instant of the operating system's monotonic clock.
struct MonotonicInstant {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
};

// Counts from the instant of its creation. Readings saturate at the largest u64 and read 0 when
// the current instant lies before the creation instant.
class MonotonicClock final : public Clock {
 public:
  MonotonicClock();
  explicit MonotonicClock(MonotonicInstant start) : start_(start) {}

  std::uint64_t now_ms() const override { return elapsed_ms(start_, read_instant()); }
  std::uint64_t now_ns() const override { return elapsed_ns(start_, read_instant()); }
  // Both units from one instant: the system's clock is asked once per reading.
  ClockReading reading() const override { return elapsed_reading(start_, read_instant()); }
  bool checked() const override { return true; }

  static MonotonicInstant read_instant();
  // Elapsed time from `start` to `now`, saturating; 0 when `now` is before `start`.
  static std::uint64_t elapsed_ms(MonotonicInstant start, MonotonicInstant now);
  static std::uint64_t elapsed_ns(MonotonicInstant start, MonotonicInstant now);
  // Both of them, as one reading (its host_ms the same as its ms).
  static ClockReading elapsed_reading(MonotonicInstant start, MonotonicInstant now);

 private:
  MonotonicInstant start_;
};

// Counts from the instant of its creation the time that really passes, the system's sleep
// included where the system counts it (its boot clock; else its monotonic clock), with the same
// saturation as MonotonicClock. The witness a host clock's readings are checked against.
class ElapsedClock final : public Clock {
 public:
  ElapsedClock() : start_(read_instant()) {}

  std::uint64_t now_ms() const override {
    return MonotonicClock::elapsed_ms(start_, read_instant());
  }
  std::uint64_t now_ns() const override {
    return MonotonicClock::elapsed_ns(start_, read_instant());
  }
  ClockReading reading() const override {
    return MonotonicClock::elapsed_reading(start_, read_instant());
  }
  bool checked() const override { return true; }

  static MonotonicInstant read_instant();

 private:
  MonotonicInstant start_;
};

// The clock reading one host call carries down its steps: taken when a step first asks for it
// (a call that asks for none reads no clock), and moved on by a step that must read the clock
// again, after a transmit callback, so that the steps after it see that newer reading. A call
// thus reads its clock once, and once more per transmit, rather than once per step.
class CallClock {
 public:
  explicit CallClock(const Clock& clock) : clock_(&clock) {}

  // The call's reading, taken now when it has none yet.
  std::uint64_t now_ms() { return reading().ms; }
  // The host clock's reading the node follows, with the call's reading (ClockReading::host_ms).
  std::uint64_t host_ms() { return reading().host_ms; }
  // The time the node's time stood still for, with the call's reading (ClockReading::stood_ms).
  std::uint64_t stood_ms() { return reading().stood_ms; }
  // How far the node's time lags the time that passed, with the call's reading
  // (ClockReading::lag_ms).
  std::uint64_t lag_ms() { return reading().lag_ms; }
  // The time the node's time leapt by, with the call's reading (ClockReading::leapt_ms).
  std::uint64_t leapt_ms() { return reading().leapt_ms; }
  // True once the call holds a reading: now_ms() then runs no host code.
  bool has_reading() const { return taken_; }
  // Lets the reading go, after host code that may take a while (a handler) ran: the next step
  // that asks reads the clock again.
  void forget_reading() { taken_ = false; }
  // A fresh reading, which the call holds from now on.
  std::uint64_t read_again() {
    taken_ = false;
    return now_ms();
  }

 private:
  const ClockReading& reading() {
    if (!taken_) {
      // Made where the call keeps it: the clock writes its reading there. Assigned, the reading
      // would pass through a temporary whose fields, just stored one by one, are loaded back in
      // wider loads that wait for those stores.
      ::new (&reading_) ClockReading(clock_->reading());
      taken_ = true;
    }
    return reading_;
  }

  const Clock* clock_;
  ClockReading reading_;
  bool taken_ = false;
};

// A clock whose milliseconds come from the host (a C callback, a Python callable). Nanoseconds
// are the milliseconds times 1,000,000, saturating.
class HostClock final : public Clock {
 public:
  using NowMs = std::function<std::uint64_t()>;
  explicit HostClock(NowMs now_ms) : now_ms_(std::move(now_ms)) {}

  std::uint64_t now_ms() const override { return now_ms_ ? now_ms_() : 0; }
  std::uint64_t now_ns() const override { return ms_to_ns_saturating(now_ms()); }
  ClockReading reading() const override { return from_ms(now_ms()); }

  static std::uint64_t ms_to_ns_saturating(std::uint64_t ms);
  static ClockReading from_ms(std::uint64_t ms) { return {ms, ms_to_ns_saturating(ms), ms}; }

 private:
  NowMs now_ms_;
};

// How far a reading may run ahead of the last accepted one and still be taken at once, as time
// that passed between two readings, beyond the time the clock's witness saw pass meanwhile (and
// an eighth more of it, for clocks that run a little fast): a host that paused is followed at
// once, whatever its pause. A reading further ahead, or below the last accepted one, is a step:
// held until later readings confirm it (kClockStepConfirmMs).
inline constexpr std::uint64_t kClockStepMs = 2000;
// How far the readings after a step must run on from it before the node follows the step, and they
// must come from a later host call than the step's first reading (current_host_call), or the
// witness must have seen as much time pass meanwhile. Readings of one call never confirm one
// another, however they run on (unless the call itself ran that long). Meanwhile the node's time
// runs on from the last accepted reading as the step's readings run on (no further than a reading
// would be taken at once): a clock set back or forward neither freezes the node's time nor makes it
// jump, while a clock that reads a constant (0, junk) stands still. A step back of at most
// kClockStepMs is never followed: it is what comes after a single reading up to kClockStepMs ahead
// (which is taken), and the readings after it reach that reading again within that while, when
// they are taken again; the node's time stands still until then instead of keeping the bad
// reading's lead (which would leave every timer, and the network time, that lead ahead). The time
// the step's readings ran on meanwhile still passed: ClockReading::stood_ms counts it, from the
// step's first reading on (a single reading below the accepted one, with none after it on its
// track, shows none passing) up to the accepted reading it reaches again.
inline constexpr std::uint64_t kClockStepConfirmMs = 1000;
// The furthest one reading may lie ahead of the one before it on a held step's track and still
// run on from it: a host that calls seldom reads its clock far apart.
inline constexpr std::uint64_t kPlausibleLeapMs = 3'600'000;
// How many steps the check holds at once: a real step and the bad readings that fall between its
// readings are held apart, so that neither stops the other's confirmation.
inline constexpr std::size_t kHeldClockSteps = 2;

// What check_clock_reading keeps of a clock's raw readings: the last one it accepted (and
// whether there was one), the last reading it gave the node, the host reading the node's time
// was last set against, and the steps it holds back until later readings confirm them.
struct ClockCheck {
  // A step held back: its first reading, and the latest reading that ran on from it.
  struct Step {
    ClockReading first;
    ClockReading latest;
    std::uint64_t witnessed_ms = 0;  // the witness's reading with `first`
    HostCall call;                   // the host call `first` was read in
    std::uint64_t used = 0;          // when a reading last joined it (ClockCheck::readings)
    // The latest reading on its track the time passed was counted up to (ClockCheck::passed_ms),
    // and that time then.
    std::uint64_t counted_to = 0;
    std::uint64_t passed_at = 0;
  };
  bool has_reading = false;
  ClockReading last;
  std::uint64_t witnessed_ms = 0;  // the witness's reading when `last` was taken
  ClockReading given;
  // The host reading the node followed last (the first one, or a step's), and the node's time
  // at that reading: a reading on the accepted track is the node's time moved on by as much as
  // the host's reading ran on from `followed`.
  ClockReading followed;
  ClockReading followed_at;
  std::optional<Step> steps[kHeldClockSteps];
  std::uint64_t readings = 0;  // readings held as steps so far
  // The time the node's time stood still for small steps back no longer held (ClockReading::
  // stood_ms, less that of the one held now).
  std::uint64_t stood_ms = 0;
  // The time that passed as the readings showed it, counted from the first reading on (see
  // ClockReading::lag_ms), and its value with `last` (or a later reading that read the same).
  std::uint64_t passed_ms = 0;
  std::uint64_t passed_at_last = 0;
  // The latest witness reading seen: the time it saw pass counts once, whatever order readings
  // of several threads are checked in.
  std::uint64_t witness_seen_ms = 0;
  // The node's time given with ClockReading::lag_ms, the most it was so far.
  std::uint64_t counted_ms = 0;
  // ClockReading::leapt_ms so far, and what it is counted from: at the last accepted reading, the
  // node's time given with the time it lags by (ClockReading::lag_ms), the witness's reading and
  // leapt_ms then. The node's time and lag_ms moved on since beyond the time the witness saw pass
  // since is leapt.
  std::uint64_t leapt_ms = 0;
  struct LeapBase {
    std::uint64_t passed_ms = 0;
    std::uint64_t witnessed_ms = 0;
    std::uint64_t leapt_ms = 0;
  } leap_base;
  std::uint64_t taken = 0;  // readings accepted so far
};

// Sorts a raw clock reading before a node uses it, and gives the reading to use. A failed host
// clock reads 0 or junk, for a reading, a call or a while; taken as it stands, such a reading would
// look like the clock set back to its origin (or on by years): every timer restarted or due at
// once, every table expired, the network time moved for good. So only a reading at or at most
// kClockStepMs past the last accepted one, beyond what the witness (`witness_ms`, its reading with
// this one) saw pass since, is taken at once. Any other is a step: held, the node's time running on
// from the last accepted reading only as far as the step's later readings run on (each at or past
// the one before, and at most kPlausibleLeapMs past it), until they have run on for
// kClockStepConfirmMs, read in a later host call than the step's first reading (`call`, the call
// this reading is taken in) or after the witness saw as much pass; the node then follows the step
// from that reading on: the clock really was set, or the host did not read it for a while. A step
// back of at most kClockStepMs is never followed (see kClockStepConfirmMs). A reading back on the
// accepted track forgets the held steps (they were bad readings), but for one that has not moved
// from it while a held step's readings run on (the accepted track is a failed clock's constant,
// such as a first reading of 0, and the step the real clock); one on none of the tracks is held
// as a new step, in place of the held step no reading joined for longest when kHeldClockSteps are
// held, so that single bad readings between a real step's readings do not start its confirmation
// over. The first reading is the baseline, whatever it is.
//
// The node's time (ClockReading::ms and ns) never goes back and never jumps: following a step
// moves the host's reading (ClockReading::host_ms) to the step, while the node's time runs on from
// where it was, as the host's readings run on from the step. Every timer, expiry and due time
// counted on it thus keeps its cadence across any step, back or forward, and a clock that reads 0,
// junk or a constant, for one reading, a call or a while, moves nothing. What it moves on by
// beyond the time the witness saw pass is counted in ClockReading::leapt_ms, and how far it lags
// the time that passed in ClockReading::lag_ms.
ClockReading check_clock_reading(ClockCheck& check, ClockReading raw, std::uint64_t witness_ms,
                                 HostCall call = {});

// A node's host clock read through check_clock_reading: every reading the node takes, for its
// timers, expiries, stamps and network time alike, is the checked one. The host's clock is asked
// before the check's own lock is taken, and never under a node's lock.
class CheckedClock final : public Clock {
 public:
  // `host` read against its own witness, or against `witness`.
  explicit CheckedClock(std::unique_ptr<Clock> host) : CheckedClock(std::move(host), nullptr) {}
  CheckedClock(std::unique_ptr<Clock> host, std::unique_ptr<Clock> witness)
      : host_(std::move(host)), witness_(witness ? std::move(witness) : host_->witness()) {}

  std::uint64_t now_ms() const override { return reading().ms; }
  std::uint64_t now_ns() const override { return reading().ns; }
  ClockReading reading() const override;
  bool checked() const override { return true; }

 private:
  std::unique_ptr<Clock> host_;
  std::unique_ptr<Clock> witness_;
  mutable std::mutex mutex_;
  mutable ClockCheck check_;
};

// The clock a node reads: `clock` itself when its readings need no check, else `clock` read
// through a CheckedClock.
std::unique_ptr<Clock> checked_clock(std::unique_ptr<Clock> clock);

// The milliseconds from `since_ms` to `now_ms` of a timer kept on a clock that may step back. A
// reading before `since_ms` restarts the timer at `now_ms` (and reads 0): a clock that steps back
// neither makes every timer due at once nor leaves one waiting for the clock to catch up.
inline std::uint64_t timer_age_ms(std::uint64_t now_ms, std::uint64_t& since_ms) {
  if (now_ms < since_ms) since_ms = now_ms;
  return now_ms - since_ms;
}

// f(value, now) with `mutex` held, where `now` is `read()` taken before the lock when
// needs(value) says f reads the time, and 0 otherwise: a clock may be host code, which never runs
// under a node's lock, and most calls need no reading at all.
template <class T, class Read, class Needs, class F>
decltype(auto) with_reading_when(RouterMutex<T>& mutex, Read&& read, Needs&& needs, F&& f) {
  {
    // needs() only reads: the guard is taken for completion.
    auto value = mutex.lock_for_completion();
    if (!needs(std::as_const(*value))) {
      return value.complete_with([&](T& v) { return f(v, std::uint64_t{0}); });
    }
    value.unlock();
  }
  const std::uint64_t now = read();
  return mutex.with_lock([&](T& v) { return f(v, now); });
}

// with_reading_when on a reading of `clock`.
template <class T, class Needs, class F>
decltype(auto) with_clock_when(RouterMutex<T>& mutex, const Clock& clock, Needs&& needs, F&& f) {
  return with_reading_when(
      mutex, [&] { return clock.now_ms(); }, std::forward<Needs>(needs), std::forward<F>(f));
}

// The same on a call's reading: a call that holds its reading already passes it to f in one lock
// section, without asking `needs` (no host code runs to give it, so f, which reads the time only
// when it needs it, may as well have it); one that holds none reads its clock first when f needs
// it, and holds that reading from then on.
template <class T, class Needs, class F>
decltype(auto) with_clock_when(RouterMutex<T>& mutex, CallClock& clock, Needs&& needs, F&& f) {
  if (!clock.has_reading()) {
    return with_reading_when(
        mutex, [&] { return clock.now_ms(); }, std::forward<Needs>(needs), std::forward<F>(f));
  }
  return mutex.with_lock([&](T& v) { return f(v, clock.now_ms()); });
}

}  // namespace vrelmox
