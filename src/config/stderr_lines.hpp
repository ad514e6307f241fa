// The few lines the library writes to standard error (failure reports nobody can receive, queue
// budget warnings). A fault that repeats, such as a link that refuses every packet under
// sustained load, would write the same line without end: a flood that fills a disk and buries
// the first failure. Repeats of one line are therefore held back for a while and counted; the
// count is written when the line comes again after that while, with the next line written, or
// when the process exits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrelmox {

// Writes `line` and a newline to standard error, unless it repeats a line written less than
// StderrRepeatLimiter::kWindow ago. Safe from any thread.
void write_stderr_line(std::string_view line);

// For a report the caller writes itself (a Python traceback): whether it may be written now, by
// the rule write_stderr_line follows for a line, with `key` standing for the report (the same
// key, the same failure). Counts of held-back repeats due now are written as lines.
bool admit_stderr_report(std::string_view key);

// Forgets the lines written so far, dropping their held-back repeats uncounted: the next lines
// are written at once. For a host (or test) that reads standard error from a known point on.
void forget_stderr_lines();

// The decision write_stderr_line makes, over a clock the caller gives.
class StderrRepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // How long the repeats of a written line are held back.
  static constexpr std::chrono::seconds kWindow{1};
  // Distinct lines followed at once; a new one takes the place of the one written longest ago.
  static constexpr std::size_t kTracked = 16;

  // The text to write for `line` met at `now` (empty: nothing): the counts of lines held back
  // whose while is over, then the line itself unless it is held back.
  std::string admit(std::string_view line, Clock::time_point now);

  // The same decision for a report the caller writes itself, keyed by `key`: the count lines due
  // now, and whether the report is to be written.
  struct Report {
    std::string counts;
    bool write = false;
  };
  Report admit_report(std::string_view key, Clock::time_point now);

  // The count lines of every line or report still held back, whose counts then start again.
  std::string held_back_counts();

 private:
  struct Entry {
    std::string line;
    Clock::time_point written;    // when the line was last written
    std::uint64_t held_back = 0;  // repeats since then
    bool report = false;          // the line is a report's key
  };
  static void append_count(std::string& out, Entry& entry);
  // Appends the count lines due to `out`; whether the line (or report) is to be written.
  bool decide(std::string_view line, bool report, Clock::time_point now, std::string& out);

  std::vector<Entry> entries_;
};

}  // namespace vrelmox
