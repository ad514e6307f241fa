#include "config/stderr_lines.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace vrelmox {

void StderrRepeatLimiter::append_count(std::string& out, Entry& entry) {
  if (entry.held_back == 0) return;
  out += "vrelmox: " + std::to_string(entry.held_back) +
         " more identical lines suppressed: " + entry.line + "\n";
  entry.held_back = 0;
}

std::string StderrRepeatLimiter::admit(std::string_view line, Clock::time_point now) {
  std::string out;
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
    return out;
  }
  if (same == nullptr) {
    if (entries_.size() < kTracked) {
      entries_.push_back(Entry{std::string(line), now, 0});
      same = &entries_.back();
    } else {
      same = &*std::min_element(entries_.begin(), entries_.end(),
                                [](const Entry& a, const Entry& b) { return a.written < b.written; });
      append_count(out, *same);
      same->line.assign(line);
    }
  }
  append_count(out, *same);
  same->written = now;
  out.append(line);
  out.push_back('\n');
  return out;
}

namespace {

// The process's limiter behind its mutex; never destroyed, as threads may write during exit.
struct StderrLines {
  std::mutex mutex;
  StderrRepeatLimiter limiter;
};

StderrLines& stderr_lines() {
  static auto* lines = new StderrLines();
  return *lines;
}

}  // namespace

void forget_stderr_lines() {
  StderrLines& lines = stderr_lines();
  std::lock_guard lock(lines.mutex);
  lines.limiter = StderrRepeatLimiter();
}

void write_stderr_line(std::string_view line) {
  StderrLines& lines = stderr_lines();
  std::lock_guard lock(lines.mutex);
  const std::string text = lines.limiter.admit(line, StderrRepeatLimiter::Clock::now());
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vrelmox
