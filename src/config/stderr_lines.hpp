// The few lines the library writes to standard error (failure reports nobody can receive, queue
// budget warnings, the Python tracebacks of failing callables). A fault that repeats, such as a
// link that refuses every packet under sustained load, would write the same line without end: a
// flood that fills a disk and buries the first failure. Repeats of one line are therefore held
// back for a while and counted; the count is written when the line comes again after that while,
// with the next line written, or when the process exits. And whatever the lines, however many
// distinct ones a host's faults bring, standard error takes at most a few a second in all: what
// is held back beyond that is counted in one summary line. Each write (a line, a count line, a
// report) is cut to a few lines and a kilobyte: a failing callable whose text is huge (a repr or
// an exception message of megabytes, or of hundreds of lines) costs standard error no more than
// any other write.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrelmox {

// What one write on standard error carries at most, lines and bytes, the cut mark included.
inline constexpr std::size_t kStderrWriteLines = 10;
inline constexpr std::size_t kStderrWriteBytes = 1024;

// The text of one write: `text` ending in a newline, cut when it has more than kStderrWriteLines
// lines or kStderrWriteBytes bytes. A cut one keeps its first lines (within both bounds, never
// ending inside a UTF-8 sequence) and ends with the mark line
// "vrelmox: (cut here: N more bytes not written)".
std::string cut_stderr_write(std::string_view text);

// Writes `line` and a newline (cut as cut_stderr_write cuts) to standard error, unless it repeats a line written less than
// StderrRepeatLimiter::kWindow ago or the bound on all writes is spent. Safe from any thread.
void write_stderr_line(std::string_view line);

// For a report the caller writes itself (a Python traceback): whether it may be written now, by
// the rule write_stderr_line follows for a line, with `key` standing for the report (the same
// key, the same failure). Counts of held-back repeats due now are written as lines. The caller
// cuts its report with cut_stderr_write.
bool admit_stderr_report(std::string_view key);

// Forgets the lines written so far, dropping their held-back repeats uncounted: the next lines
// are written at once. For a host (or test) that reads standard error from a known point on.
void forget_stderr_lines();

// The decision write_stderr_line makes, over a clock the caller gives. Every text it hands out
// is cut as cut_stderr_write cuts, one write at a time.
class StderrRepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // How long the repeats of a written line are held back.
  static constexpr std::chrono::seconds kWindow{1};
  // Distinct lines followed at once; a new one takes the place of the one written longest ago.
  static constexpr std::size_t kTracked = 4;
  // What is written in all, lines, reports and counts alike: at most kBurst at once, and
  // kPerWindow more each kWindow. A line or report beyond that is held back and counted: under
  // its own line while that one is followed, else in the summary line.
  static constexpr std::uint32_t kBurst = 8;
  static constexpr std::uint32_t kPerWindow = 2;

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
  // The summary line of what was held back beyond the bound, and not under a line followed.
  void append_summary(std::string& out);
  // Appends the count lines due to `out`; whether the line (or report) is to be written.
  bool decide(std::string_view line, bool report, Clock::time_point now, std::string& out);
  // The counts of other lines whose while is over, and the summary, as far as the bound lets.
  void append_due_counts(std::string_view line, Clock::time_point now, std::string& out);
  // The entry for a line not followed yet: a new one, or the one written longest ago, whose count
  // goes out when the bound lets it (else into the summary).
  Entry& place(std::string_view line, bool report, Clock::time_point now, std::string& out);
  // Takes one write from the bound, refilled for the time up to `now`: false when none is left.
  bool take_write(Clock::time_point now);

  std::vector<Entry> entries_;
  // Writes left of the bound, and the instant up to which they were refilled.
  double writes_left_ = kBurst;
  std::optional<Clock::time_point> refilled_;
  // Lines and reports held back beyond the bound that no followed line counts, and when their
  // summary was last written (at most once a kWindow).
  std::uint64_t unfollowed_ = 0;
  std::optional<Clock::time_point> summarised_;
};

}  // namespace vrelmox
