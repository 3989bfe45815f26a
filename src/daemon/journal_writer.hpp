#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal.hpp"
#include "run_end.hpp"
#include "state_lock.hpp"
#include "unique_fd.hpp"

// The daemon's side of the run journal: the one owner of DIRECTORY/journal.
// The service loop tells it what became of each type-1 request and of the
// daemon; nothing else writes the file, so an idle daemon never touches it
// and requests of other types cost nothing.
namespace ostrel {

// The run the writer serves now: the lines a reader needs, and which of
// them this file holds.
struct journal_run_in_progress {
  std::uint64_t serial = 0;
  std::string taken_line;
  std::string started_line;  // empty until it starts
  bool taken_written = false;
  bool started_written = false;
  std::int64_t taken_at = 0;
  std::optional<std::int64_t> started_at;
};

struct journal_limits {
  // Compaction starts once the file holds more runs than this...
  std::size_t compact_after_runs = 2000;
  // ...and keeps the newest this many.
  std::size_t kept_runs = 1000;
  // Or once the file is larger than this, whatever its lines, and then
  // keeps the newest runs that fit in kept_bytes (none when even the newest
  // does not: the totals line keeps their counts and the last serial).
  std::uint64_t compact_after_bytes = std::uint64_t{16} * 1024 * 1024;
  std::uint64_t kept_bytes = std::uint64_t{8} * 1024 * 1024;
};

// What it writes and when, its failures and their log lines, and its
// compaction are ostreld(8)'s (RUN JOURNAL). The file is opened with
// O_APPEND|O_NOFOLLOW|O_CLOEXEC and mode 0640; anything but a regular file
// at the name is replaced (by rename), never followed. A short write is cut
// off again, so no half line stays. While the journal can't be written the
// daemon serves on and each event tries again; the first one that succeeds
// writes before it the daemon line and the lines of the run in progress.
// Compaction, due once the file holds more than compact_after_runs runs and
// the daemon waits or pauses, keeps the newest kept_runs; only their offsets
// are held in memory (8 bytes each), read from the file when a compaction
// is due (start-up reads only the file's tail, and counts its runs by their
// serials), and the tail is copied in chunks.
class journal_writer {
 public:
  // Each report the writer makes: its priority, its text and, for a
  // failure, the errno (0 for none), which the reporter appends to the text
  // as every failure's reason is (report.hpp): the writer builds no ",
  // error: " text of its own.
  using log_function = std::function<void(int priority, const std::string& text, int error)>;

  journal_writer(std::string directory, log_function log, journal_limits limits = {});

  // Takes the state directory's lock (state_lock), before start: 0; EAGAIN
  // when another daemon holds it; another errno when it can't be had now,
  // and then each write tries again, and writes only once it holds it.
  int take_lock();
  // Marks on the lock that the waiters are woken (state_lock::mark_waking).
  void mark_waking() { lock_.mark_waking(); }

  // At start-up: removes what lies at the temporary name, carries over the
  // journal in old_directory when there is none here (once: then the old
  // one goes), opens or creates the journal and reads its tail, so that
  // serials go on from the last one; ends each run an earlier daemon left unended as
  // interrupted (logged at error priority), but for one whose script still
  // runs (left_script_fd); then appends the daemon line and "waiting".
  void start(pid_t pid, std::uint64_t start_time, const std::string& old_directory = {});
  // The pidfd of the script of a run an earlier daemon left, found still
  // running at start; -1 when there is none. Until it has ended (POLLIN) no
  // request may be served.
  [[nodiscard]] int left_script_fd() const;
  // Ends that run, once its script has ended, as interrupted: the status of
  // a script that is not the daemon's child can't be had.
  void end_left_run();

  void waiting();
  void pausing(epoch_ms until);
  // A type-1 request taken: its serial (one more than the last, also when
  // the journal can't be written); 0, logged, when the serials are used up
  // (journal_serial_max): the request must not be served. request_id_error
  // (escaped) tells why an id trailer was ignored.
  std::uint64_t taken(std::string_view escaped_path, std::string_view request_id,
                      std::string_view request_id_error = {});
  // The script of the run taken last has started; start_time is its
  // /proc/PID/stat start time (script_runner.hpp), 0 when not known.
  void started(pid_t script_pid, std::uint64_t start_time);
  // The run taken last has ended; its duration is CLOCK_MONOTONIC from the
  // start of the script, or from the take when it never started.
  void ended(const run_end& end);
  // The same, and then the daemon waits (pausing_until 0) or pauses until
  // pausing_until, as waiting and pausing tell it: both lines in one write,
  // under the ended line's sync. Without a run taken, only the state line.
  void ended_then_rest(const run_end& end, epoch_ms pausing_until = 0);
  // The orderly stop.
  void stopped();
  // While the journal can't be written: tries again now, with the state line
  // (after a reload, say, once the operator has made room).
  void retry();

  // DIRECTORY/journal and DIRECTORY/.journal.new.
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::string& temp_path() const { return temp_path_; }
  // The open journal, or -1.
  [[nodiscard]] int file_descriptor() const { return fd_.get(); }
  // The device and inode of the open journal, known since it was opened;
  // none while it is not open.
  struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
  };
  [[nodiscard]] const std::optional<file_identity>& identity() const { return identity_; }
  // Whether the last event could not be written.
  [[nodiscard]] bool failing() const { return failing_; }
  [[nodiscard]] std::uint64_t last_serial() const { return serial_; }

 private:
  // Appends one event's line; opens the journal first when it is not open,
  // and writes before it what a reader needs and this file lacks: the
  // daemon line, the run's taken and started lines.
  // An append that fails for want of space compacts the journal at once,
  // if that makes room, and is retried once (retried).
  void write_line(journal_event_kind kind, const std::string& line, bool retried = false);
  // 0, or the errno; with the format line and the interrupted runs.
  int open_journal();
  int open_existing(unique_fd& file);
  int replace_with_new(unique_fd& file);
  // Reads what start-up needs of the file, from its end back: the last
  // serial, the runs not ended; how many runs it holds.
  int scan(int fd, std::vector<journal_event>& interrupted);
  // Reads the offsets of the runs of the open file, for a compaction.
  int load_run_offsets();
  int append(std::string_view line);
  // fd_ and identity_ together.
  void hold_file(unique_fd file);
  void forget_file();
  // ended and ended_then_rest; rest: none, or the state after the end,
  // which is given the end's time and written with it.
  void end_run(const run_end& end, journal_event* rest);
  void note_run_line(std::uint64_t offset);
  void carry_over(const std::string& old_directory);
  void compact_if_due();
  // Keeps the newest keep runs: 0, or an errno.
  int compact(std::size_t keep);
  // The same with the totals of the runs that go already added up.
  int compact(std::size_t keep, const journal_event& totals);
  // Compacts, keeping as many of the newest runs as fit; whether it did.
  bool compact_for_room();
  // The offset of the index-th oldest run the ring holds.
  [[nodiscard]] std::uint64_t run_offset(std::size_t index) const;
  void report_failure(int error);
  void tell(int priority, const std::string& text, int error = 0) const;
  void name_daemon(journal_event& event) const;

  std::string directory_;
  std::string path_;
  std::string temp_path_;
  log_function log_;
  journal_limits limits_;
  state_lock lock_;
  unique_fd fd_;
  std::optional<file_identity> identity_;
  std::uint64_t size_ = 0;
  bool failing_ = false;
  // The failure was a sync's: only a synced line ends it.
  bool failure_in_sync_ = false;
  bool daemon_written_ = false;

  std::string daemon_line_;
  pid_t daemon_pid_ = 0;
  std::uint64_t daemon_start_time_ = 0;
  std::string activity_line_;
  std::uint64_t serial_ = 0;
  std::optional<journal_run_in_progress> current_;
  std::string boot_id_;
  // Once set, no run is taken: readers are told so by the lock's mark.
  bool serials_used_up_ = false;
  // Set during start's scan, which alone may find a script left running.
  bool starting_ = false;
  struct left_run {
    std::uint64_t serial = 0;
    std::string path;
    pid_t daemon_pid = 0;
    pid_t script_pid = 0;
    unique_fd pidfd;
  };
  std::optional<left_run> left_;

  // Offsets of the taken lines of the newest kept_runs runs, a ring.
  std::vector<std::uint64_t> run_offsets_;
  std::size_t ring_next_ = 0;
  std::size_t ring_count_ = 0;
  std::size_t runs_in_file_ = 0;
  // Whether the ring holds the file's runs, or only those written since the
  // start-up read (which reads no offsets); runs_in_file_ then counts the
  // file's runs by their serials.
  bool run_offsets_loaded_ = true;
};

}  // namespace ostrel
