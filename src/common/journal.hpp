#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "run_end.hpp"
#include "state_dir.hpp"
#include "unique_fd.hpp"

// The run journal, whose format ostreld(8) gives under RUN JOURNAL: the
// daemon appends to it, ostrelctl reads it, both through this one module.
// What the code relies on: one event per line, each written whole by one
// write(2), so a last line without its newline is not written yet; fields
// are tab-separated and free text is escaped (no tab, no newline); a reader
// passes over events and keys it does not know.
namespace ostrel {

inline constexpr std::string_view journal_format_line = "ostreld-journal 1";
// Serials run from 1 to this and never wrap: the daemon takes no run past it.
inline constexpr std::uint64_t journal_serial_max = (std::uint64_t{1} << 63) - 1;
// No line the format allows is longer (a path of 8191 bytes escaped, a
// reason, the last stderr line and the keys): a reader passes over a longer
// one without holding more of it.
inline constexpr std::size_t journal_line_max = 65536;

enum class daemon_activity { waiting, running, pausing, stopped };

enum class journal_event_kind {
  daemon,     // a daemon started: pid, start_time
  waiting,    // it waits for a request; pid, start_time when the line names its daemon
  pausing,    // it pauses until `until`; pid, start_time as waiting
  taken,      // a type-1 request taken: serial, path, request_id, request_id_error
  started,    // its script started: serial, script_pid
  ended,      // its run ended: serial, outcome, code, reason, stderr_last, duration_ms,
              // cancelled_at
  stopped,    // the orderly stop
  continued,  // the last line of a compacted-away file: read on at the same name
  totals,     // the head of a compacted file: what the runs compacted away came to
};

// How many runs ended with one outcome.
struct outcome_count {
  run_outcome outcome{};
  std::uint64_t runs = 0;

  bool operator==(const outcome_count&) const = default;
};

// One line of the journal. Only the fields of its kind are meaningful; the
// others stay at their defaults, so that parse(format(e)) == e.
struct journal_event {
  journal_event_kind kind{};
  epoch_ms time = 0;
  pid_t pid = 0;                              // daemon; waiting, pausing: 0 when not named
  std::uint64_t start_time = 0;               // as pid: field 22 of /proc/PID/stat
  epoch_ms until = 0;                         // pausing
  std::uint64_t serial = 0;                   // taken, started, ended: from 1, across restarts
  std::string path;                           // taken: escaped
  std::string request_id;                     // taken: empty when the request had none
  std::string request_id_error;               // taken: why its id trailer was ignored (escaped)
  pid_t script_pid = 0;                       // started
  std::uint64_t script_start_time = 0;        // started: as start_time; 0 when not known
  std::string boot_id;                        // started: the boot it started in; empty when not known
  run_outcome outcome{};                      // ended
  int code = 0;                               // ended: exited: the status; killed: the signal
  std::string reason;                         // ended: refused, not_started, interrupted: why (escaped)
  std::string stderr_last;                    // ended: escaped; empty when the script wrote none
  std::optional<std::int64_t> duration_ms{};  // ended: left out when not known (interrupted)
  epoch_ms cancelled_at = 0;                  // ended: cancelled: when the cancel was made
  // totals: the runs ended before this file's first kept run, by outcome
  // (one entry for each outcome that has runs); how many of them exited 0,
  // and the end of the newest of those.
  std::vector<outcome_count> outcome_totals{};
  std::uint64_t succeeded = 0;
  std::optional<epoch_ms> last_success{};
  // totals: the newest serial given when the file was compacted (0: not
  // told), so that serials go on when no run is kept.
  std::uint64_t last_serial = 0;

  bool operator==(const journal_event&) const = default;
};

// The line of an event, with its newline. An empty text field, and a code
// for an outcome that has none, are left out; a request id that
// is_valid_request_id refuses is left out too, and a control byte left in
// free text is escaped, so that no value can end or split its line.
std::string format_journal_event(const journal_event& event);
// The event of one line (without its newline), or nothing for a line that
// is not one: an unknown event, a malformed or missing value, a control
// byte. Never throws.
std::optional<journal_event> parse_journal_event(std::string_view line);

std::string_view run_outcome_name(run_outcome outcome);  // "exited", "timed-out", "cancelled", ...
std::string_view daemon_activity_name(daemon_activity activity);
std::optional<run_outcome> parse_run_outcome(std::string_view name);
// Every outcome the journal knows, in the order of the enum.
std::vector<run_outcome> known_run_outcomes();

// A time as the journal writes it: seconds with three decimals.
std::string epoch_seconds_text(epoch_ms when);

// One run as the journal's events tell it. Free text is escaped.
struct journal_run {
  std::uint64_t serial = 0;
  std::string request_id;        // empty when the request had none
  std::string request_id_error;  // why an id trailer was ignored; empty when none was
  std::string path;              // escaped; empty when the journal lost its taken line
  epoch_ms taken = 0;
  std::optional<epoch_ms> started;  // only when the script started
  pid_t script_pid = 0;
  epoch_ms ended = 0;
  run_outcome outcome{};
  int code = 0;
  std::string reason;
  std::string stderr_last;
  std::optional<std::int64_t> duration_ms;  // CLOCK_MONOTONIC, as the daemon measured it
  epoch_ms cancelled_at = 0;                // cancelled: when the cancel was made

  bool operator==(const journal_run&) const = default;
};

// The daemon as the journal tells it after a number of events.
struct journal_daemon {
  pid_t pid = 0;  // 0: no daemon line yet
  std::uint64_t start_time = 0;
  daemon_activity activity = daemon_activity::stopped;
  epoch_ms since = 0;
  std::optional<epoch_ms> until;  // pausing only
  // running only: the run being served (script_pid 0 until it starts).
  std::uint64_t serial = 0;
  std::string request_id;
  std::string path;
  pid_t script_pid = 0;
  std::vector<journal_run> runs;  // ended runs, newest first, at most the fold's keep

  bool operator==(const journal_daemon&) const = default;
};

// Folds events into a journal_daemon: the one way the client and the tests
// make sense of the journal. Runs taken and not yet ended are held apart
// until their end.
class journal_fold {
 public:
  explicit journal_fold(std::size_t keep_runs) : keep_(keep_runs) {}
  void apply(const journal_event& event);
  [[nodiscard]] const journal_daemon& daemon() const { return daemon_; }
  // Whether a daemon line has been seen.
  [[nodiscard]] bool has_daemon() const { return daemon_.pid != 0; }
  // A run taken and not ended, by serial.
  [[nodiscard]] const journal_run* pending(std::uint64_t serial) const;
  // The run that the event applied last has ended, if that was an end: kept
  // also beyond keep_runs, until the next event.
  [[nodiscard]] const journal_run* just_ended() const { return just_ended_ ? &*just_ended_ : nullptr; }

 private:
  std::size_t keep_;
  journal_daemon daemon_;
  std::vector<journal_run> pending_;
  std::optional<journal_run> just_ended_;
};

// What a reader that begins near the end of a journal must still fold, so
// that what it makes of the file is what a read from the start makes: the
// daemon's identity and state, the run in progress and the newest taken run
// come always.
struct journal_tail_need {
  // The newest this many ended runs, each with its taken and started lines.
  std::size_t ended_runs = 0;
  // The newest taken line this accepts, and all after it; reading back goes
  // to the start when there is none.
  std::function<bool(const journal_event&)> taken_wanted;
  // With taken_wanted: no taken line older than this serial is accepted, so
  // reading back stops at one (0: none).
  std::uint64_t lowest_wanted_serial = 0;
};

// Reads the complete lines of fd before size backwards, newest first, and
// hands on_line each line's offset and its event (nothing for a line that
// is none; the format line is at offset 0) until it returns false or the
// file's start. A line longer than journal_line_max is passed over unread,
// never held (overlong_lines, which counts also a longer last line not
// ended). complete_end is where the last complete line ends: what follows is
// a line not written yet. 0, or the errno of a read.
struct backward_read {
  std::uint64_t complete_end = 0;
  std::size_t overlong_lines = 0;
};
using backward_line_callback =
    std::function<bool(std::uint64_t offset, const std::optional<journal_event>& event)>;
int read_journal_backwards(int fd, std::uint64_t size, const backward_line_callback& on_line,
                           backward_read& result);

// Where a read from the start would have handed out the same: the offset of
// a line's start, reached by reading the file backwards from its last
// complete line. It relies on what the writer keeps: taken lines in a file
// come in the order of their serials; each waiting and pausing line of this
// version names its daemon, so a fresh reader finds the daemon within the
// last lines (in a journal of an earlier version, at its last daemon line).
// Lines longer than journal_line_max are passed over unread, as forwards.
// 0, or the errno of a read.
int journal_tail_start(int fd, std::uint64_t size, const journal_tail_need& need, std::uint64_t& start);

// Reads a journal from its start, and goes on reading what is appended. At a
// "continued" line it opens the file at the same name again and reads on in
// the new one, passing over the run events (taken, started, ended) of runs it
// has already handed out, so that no run is missed or handed out twice. The
// other events of the new file's head (the daemon line and its state) are
// handed out again; they repeat what is known.
class journal_reader {
 public:
  using event_callback = std::function<void(const journal_event&)>;
  // Whether a line of this kind is wanted; for a run's event (taken,
  // started, ended) with its serial and, for taken, its request id as
  // written (else 0 and empty). One that is not is passed over on its kind
  // and serial alone, never parsed whole, and a run's still counts for
  // "continued" and missed_runs. "continued" is never asked about. An
  // empty filter wants every line.
  using line_filter =
      std::function<bool(journal_event_kind kind, std::uint64_t serial, std::string_view request_id)>;

  // Opens DIRECTORY/journal for reading. 0, or the errno (ENOENT: no such
  // file; ENOTDIR; EACCES; ELOOP for a symlink...), EINVAL when it is not a
  // regular file. Nothing is read yet.
  int open(const std::string& directory);
  // The same, and then sets the reader where journal_tail_start finds that
  // it may begin for need: the next read_new hands out what a reader that
  // read the file from its start would have made the same of.
  int open_tail(const std::string& directory, const journal_tail_need& need);
  // Hands each complete new line's event to on_event, in order, following
  // "continued". 0, or an errno; EILSEQ when a file's first line is not the
  // format line.
  int read_new(const event_callback& on_event, const line_filter& wanted = {});
  // When the name leads to another file than the one being read (the
  // journal removed and made anew, or replaced without a "continued" line):
  // reads the old file to its end, then goes on in the new one as at
  // "continued", from the first event it has not handed out. 0, also when
  // the name leads to no file or to the same one; or an errno.
  int follow_name(const event_callback& on_event, const line_filter& wanted = {});
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] int file_descriptor() const { return fd_.get(); }
  // Whether a file read after "continued" began past the runs handed out so
  // far: runs compacted away before this reader came to them (it was more
  // than the kept runs behind).
  [[nodiscard]] bool missed_runs() const { return missed_runs_; }
  // Then the first serial of the newest file that began so: the runs
  // before it and after those handed out were missed.
  [[nodiscard]] std::uint64_t missed_before() const { return missed_before_; }
  // Lines passed over for being longer than journal_line_max.
  [[nodiscard]] std::size_t overlong_lines() const { return overlong_lines_; }

 private:
  int open_name();
  // Reads on in the file now at the name, passing over what is known.
  int reopen_at_name();
  void handle_line(std::string_view line, const event_callback& on_event, const line_filter& wanted,
                   bool& follow);
  // Counts a run's event; whether it is to be handed out (not one known).
  bool note_run_event(journal_event_kind kind, std::uint64_t serial);

  std::string path_;
  unique_fd fd_;
  std::string partial_;
  // Set while the rest of an overlong line is passed over.
  bool skipping_overlong_ = false;
  std::size_t overlong_lines_ = 0;
  bool format_seen_ = false;
  bool bad_format_ = false;
  std::uint64_t highest_serial_ = 0;
  // The kinds of the events of run highest_serial_ handed out, a bit each.
  unsigned highest_kinds_ = 0;
  bool skipping_known_ = false;
  std::uint64_t skip_through_ = 0;
  unsigned skip_kinds_ = 0;
  bool first_run_checked_ = true;
  bool missed_runs_ = false;
  std::uint64_t missed_before_ = 0;
};

// DIRECTORY/NAME, with one slash between.
std::string journal_path_in(const std::string& directory, std::string_view name = journal_file_name);

}  // namespace ostrel
