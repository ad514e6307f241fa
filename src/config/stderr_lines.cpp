#include "config/stderr_lines.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vrelmox {

void StderrRepeatLimiter::append_count(std::string& out, Entry& entry) {
  if (entry.held_back == 0) return;
  out += "vrelmox: " + std::to_string(entry.held_back) +
         (entry.report ? " more identical failures suppressed: "
                       : " more identical lines suppressed: ") +
         entry.line + "\n";
  entry.held_back = 0;
}

std::string StderrRepeatLimiter::admit(std::string_view line, Clock::time_point now) {
  std::string out;
  if (decide(line, false, now, out)) {
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

StderrRepeatLimiter::Report StderrRepeatLimiter::admit_report(std::string_view key,
                                                              Clock::time_point now) {
  Report report;
  report.write = decide(key, true, now, report.counts);
  return report;
}

std::string StderrRepeatLimiter::held_back_counts() {
  std::string out;
  for (Entry& entry : entries_) append_count(out, entry);
  return out;
}

bool StderrRepeatLimiter::decide(std::string_view line, bool report, Clock::time_point now,
                                 std::string& out) {
  Entry* same = nullptr;
  for (Entry& entry : entries_) {
    if (entry.line == line) {
      same = &entry;
    } else if (now - entry.written >= kWindow) {
      append_count(out, entry);
    }
  }
  if (same != nullptr && now - same->written < kWindow) {
    ++same->held_back;
    return false;
  }
  if (same == nullptr) {
    if (entries_.size() < kTracked) {
      entries_.push_back(Entry{std::string(line), now, 0});
      same = &entries_.back();
    } else {
      same =
          &*std::min_element(entries_.begin(), entries_.end(),
                             [](const Entry& a, const Entry& b) { return a.written < b.written; });
      append_count(out, *same);
      same->line.assign(line);
    }
    same->report = report;
  }
  append_count(out, *same);
  same->written = now;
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
  lines.limiter = StderrRepeatLimiter();
}

bool admit_stderr_report(std::string_view key) {
  StderrLines& lines = stderr_lines();
  std::lock_guard lock(lines.mutex);
  const StderrRepeatLimiter::Report report =
      lines.limiter.admit_report(key, StderrRepeatLimiter::Clock::now());
  write_text(report.counts);
  return report.write;
}

void write_stderr_line(std::string_view line) {
  StderrLines& lines = stderr_lines();
  std::lock_guard lock(lines.mutex);
  write_text(lines.limiter.admit(line, StderrRepeatLimiter::Clock::now()));
}

}  // namespace vrelmox
