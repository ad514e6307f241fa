/*
 * Decides which texts reach standard error and cuts them to size. A line goes through the
 * process-wide limiter under one mutex: decide first gathers the counts that are due, then holds
 * the line back or spends a write on it, and the resulting text is written before the mutex is
 * released. A report takes the same path, but only its counts are written here and its caller gets
 * a yes or no. Repeats are counted in a small table of followed lines, and what no entry counts
 * goes into a summary. An exit handler writes what is still held back.
 */
#include "config/stderr_lines.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace vrelmox {

namespace {

std::string cut_mark(std::size_t dropped) {
  return "vrelmox: (cut here: " + std::to_string(dropped) + " more bytes not written)\n";
}

// True for a byte that continues a UTF-8 sequence: a cut never falls before one.
bool continues_sequence(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace

std::string cut_stderr_write(std::string_view text) {
  const bool ends_line = !text.empty() && text.back() == '\n';
  // Counts the newline still to be added, so 1024 bytes without a final newline make 1025 and are
  // cut.
  const std::size_t full_bytes = text.size() + (ends_line ? 0 : 1);
  const std::size_t lines =
      static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + (ends_line ? 0 : 1);
  if (lines <= kStderrWriteLines && full_bytes <= kStderrWriteBytes) {
    std::string out(text);
    if (!ends_line) out.push_back('\n');
    return out;
  }
  // Room for the mark as long as it can be (it counts fewer bytes than the text holds), and for
  // the newline that ends a line cut short.
  const std::size_t room = kStderrWriteBytes - cut_mark(text.size()).size() - 1;
  std::size_t kept = 0;
  std::size_t kept_lines = 0;
  // Stops one line short of the limit because the mark is a line too: of twelve short lines, nine
  // are kept.
  while (kept < text.size() && kept < room && kept_lines < kStderrWriteLines - 1) {
    if (text[kept++] == '\n') ++kept_lines;
  }
  while (kept > 0 && kept < text.size() && continues_sequence(text[kept])) --kept;
  std::string out(text.substr(0, kept));
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out += cut_mark(text.size() - kept);
  return out;
}

void StderrRepeatLimiter::append_count(std::string& out, Entry& entry) {
  if (entry.held_back == 0) return;
  out += cut_stderr_write("vrelmox: " + std::to_string(entry.held_back) +
                          (entry.report ? " more identical failures suppressed: "
                                        : " more identical lines suppressed: ") +
                          entry.line);
  // Cleared once reported, so that the same repeats are not counted again at the next write or at
  // exit.
  entry.held_back = 0;
}

void StderrRepeatLimiter::append_summary(std::string& out) {
  if (unfollowed_ == 0) return;
  out += "vrelmox: " + std::to_string(unfollowed_) +
         " more lines and failure reports suppressed (standard error takes " +
         std::to_string(kBurst) + " at once and " + std::to_string(kPerWindow) + " a second)\n";
  unfollowed_ = 0;
}

std::string StderrRepeatLimiter::admit(std::string_view line, Clock::time_point now) {
  std::string out;
  if (decide(line, false, now, out)) out += cut_stderr_write(line);
  return out;
}

StderrRepeatLimiter::Report StderrRepeatLimiter::admit_report(std::string_view key,
                                                              Clock::time_point now) {
  Report report;
  report.write = decide(key, true, now, report.counts);
  return report;
}

// Spends nothing from the bound, so every pending count comes out however few writes are left.
std::string StderrRepeatLimiter::held_back_counts() {
  std::string out;
  for (Entry& entry : entries_) append_count(out, entry);
  append_summary(out);
  return out;
}

// The allowance grows with elapsed time and keeps fractions: half a second adds one write, and a
// long pause never lifts it above kBurst. An instant no later than the last refill adds nothing,
// so no stretch of time is credited twice.
bool StderrRepeatLimiter::take_write(Clock::time_point now) {
  if (refilled_ && now > *refilled_) {
    const double windows = std::chrono::duration<double>(now - *refilled_) / kWindow;
    writes_left_ = std::min<double>(kBurst, writes_left_ + windows * kPerWindow);
  }
  if (!refilled_ || now > *refilled_) refilled_ = now;
  if (writes_left_ < 1) return false;
  writes_left_ -= 1;
  return true;
}

void StderrRepeatLimiter::append_due_counts(std::string_view line, Clock::time_point now,
                                            std::string& out) {
  // take_write stands last because it spends: it must run only when a summary is really due.
  if (unfollowed_ > 0 && (!summarised_ || now - *summarised_ >= kWindow) && take_write(now)) {
    append_summary(out);
    summarised_ = now;
  }
  for (Entry& entry : entries_) {
    // The line being decided is skipped, as decide writes its count together with the line itself.
    if (entry.line == line || entry.held_back == 0 || now - entry.written < kWindow) continue;
    // Counts not reached stay in their entries for a later call.
    if (!take_write(now)) return;
    append_count(out, entry);
  }
}

StderrRepeatLimiter::Entry& StderrRepeatLimiter::place(std::string_view line, bool report,
                                                       Clock::time_point now, std::string& out) {
  Entry* entry = nullptr;
  if (entries_.size() < kTracked) {
    entry = &entries_.emplace_back();
  } else {
    // The table is full, so the entry written longest ago gives way; its pending repeats are
    // written or moved to the summary, never dropped.
    entry = &*std::min_element(
        entries_.begin(), entries_.end(),
        [](const Entry& a, const Entry& b) { return a.written < b.written; });
    if (entry->held_back > 0) {
      if (take_write(now)) {
        append_count(out, *entry);
      } else {
        unfollowed_ += std::exchange(entry->held_back, 0);
      }
    }
  }
  entry->line.assign(line);
  entry->held_back = 0;
  entry->report = report;
  return *entry;
}

bool StderrRepeatLimiter::decide(std::string_view line, bool report, Clock::time_point now,
                                 std::string& out) {
  append_due_counts(line, now, out);
  auto same = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& entry) { return entry.line == line; });
  Entry* entry = same == entries_.end() ? nullptr : &*same;
  // Measured from the last write, not the last repeat, so a line that repeats without pause still
  // comes through about once a window.
  if (entry != nullptr && now - entry->written < kWindow) {
    ++entry->held_back;
    return false;
  }
  if (!take_write(now)) {
    // Beyond the bound: counted under its line when that one is followed.
    if (entry != nullptr) {
      ++entry->held_back;
    } else {
      ++unfollowed_;
    }
    return false;
  }
  // Reached only with a write already taken, so a refused new line never displaces a followed one.
  if (entry == nullptr) entry = &place(line, report, now, out);
  // The count costs a second write. A line written at 0 s and repeated at 0.2 and 0.4 s returns at
  // 1.3 s: its count of 2 goes out ahead of it. With no second write left, the count stays and
  // keeps growing.
  if (entry->held_back > 0 && take_write(now)) append_count(out, *entry);
  entry->written = now;
  return true;
}

namespace {

// The process's limiter behind its mutex; never destroyed, as threads may write during exit.
struct StderrLines {
  std::mutex mutex;
  StderrRepeatLimiter limiter;
};

void write_text(const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Declared ahead because the exit handler calls it and it registers that handler.
StderrLines& stderr_lines();

// At exit, what is still held back is counted on standard error (unless a thread still writing
// holds the lines: exit never waits for it).
void write_held_back_counts() {
  StderrLines& lines = stderr_lines();
  std::unique_lock lock(lines.mutex, std::try_to_lock);
  if (lock.owns_lock()) write_text(lines.limiter.held_back_counts());
}

StderrLines& stderr_lines() {
  static auto* lines = [] {
    auto* made = new StderrLines();
    std::atexit(write_held_back_counts);
    return made;
  }();
  return *lines;
}

}  // namespace

void forget_stderr_lines() {
  StderrLines& lines = stderr_lines();
  std::lock_guard lock(lines.mutex);
  // Also restores the full burst, since the new limiter starts with all its writes.
  lines.limiter = StderrRepeatLimiter();
}

bool admit_stderr_report(std::string_view key) {
  StderrLines& lines = stderr_lines();
  std::lock_guard lock(lines.mutex);
  // The clock is read under the mutex, so the limiter sees instants in order whichever thread
  // calls.
  const StderrRepeatLimiter::Report report =
      lines.limiter.admit_report(key, StderrRepeatLimiter::Clock::now());
  write_text(report.counts);
  // Yes has already spent a write and marked the key as written. The caller writes after the mutex
  // is released, so another thread's line may come between the counts and the report.
  return report.write;
}

void write_stderr_line(std::string_view line) {
  StderrLines& lines = stderr_lines();
  std::lock_guard lock(lines.mutex);
  write_text(lines.limiter.admit(line, StderrRepeatLimiter::Clock::now()));
}

}  // namespace vrelmox
