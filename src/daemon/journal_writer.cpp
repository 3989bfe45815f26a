#include "journal_writer.hpp"
#include "file_io.hpp"
#include "replace_file.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

// The writer keeps what the next line needs: the open journal (its size
// and identity), the state directory's lock, the daemon line and the last
// state line, the run in progress with its lines, the offsets of the newest
// runs for compaction, whether writes are failing, and a script an earlier
// daemon left running. In this order:
//   file-local helpers: a left script's pidfd, the totals of ended runs,
//     the forward line walk, the first run's serial;
//   the small members: reports, the held file, the lock, append, the ring;
//   opening: open_existing, replace_with_new (anything but a journal at the
//     name), scan (start-up's read from the end), load_run_offsets and
//     open_journal;
//   write_line, which every event goes through: it reopens, writes what a
//     reader lacks first, syncs, compacts for room and reports;
//   start-up: start, the left run, carry_over from the old directory;
//   the events, in a run's order: waiting, pausing, taken, started, ended,
//     ended_then_rest, retry, stopped;
//   compaction: when it is due, for room, and the copy itself.
// Every file replaced whole goes through file_replacement; every report
// goes to the log function, a failure's errno apart, for report to add.
namespace ostrel {
namespace {

constexpr mode_t journal_mode = 0640;
// The chunk in which the journal is read at start-up and copied when
// compacted: on the stack, and small, since the daemon's memory while it
// serves is what an idle host pays for it.
constexpr std::size_t chunk_size = 16384;
// Runs of earlier daemons left unended that start-up records; more means
// lines were lost, and the oldest are let go.
constexpr std::size_t unended_max = 16;

struct unended_run {
  std::uint64_t serial = 0;
  std::string path;
  pid_t daemon_pid = 0;
  pid_t script_pid = 0;
  std::uint64_t script_start_time = 0;
  std::string boot_id;
};

// The largest journal carried over from the old state directory: more than
// any journal the compaction bound lets grow.
constexpr std::uint64_t carried_journal_max = std::uint64_t{64} * 1024 * 1024;

// glibc 2.36 has no wrapper for it.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A descriptor of the script an earlier daemon left, while it still runs:
// same boot, the pid alive, and its start time the one recorded wherever
// /proc shows it (the daemon's /proc may hide root's processes). None when
// it has ended, or when the journal can't tell it is the same process.
unique_fd left_script(const unended_run& run, const std::string& boot_id) {
  if (run.script_pid <= 0 || run.boot_id.empty() || run.boot_id != boot_id) {
    return {};
  }
  unique_fd pidfd(open_pidfd(run.script_pid));
  pollfd ended = {pidfd.get(), POLLIN, 0};
  if (!pidfd.valid() || ::poll(&ended, 1, 0) != 0) {
    // Gone, or a zombie not reaped yet: it has ended.
    return {};
  }
  const std::optional<std::uint64_t> start_time = process_start_time(run.script_pid);
  if (start_time && run.script_start_time != 0 && *start_time != run.script_start_time) {
    return {};
  }
  return pidfd;
}

int open_flags() { return O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC; }

std::string format_line_text() {
  std::string line(journal_format_line);
  line += '\n';
  return line;
}

journal_event event_of(journal_event_kind kind) {
  journal_event event;
  event.kind = kind;
  event.time = now_epoch_ms();
  return event;
}

void add_runs(journal_event& totals, run_outcome outcome, std::uint64_t runs) {
  const auto found = std::find_if(totals.outcome_totals.begin(), totals.outcome_totals.end(),
                                  [outcome](const outcome_count& count) { return count.outcome == outcome; });
  if (found == totals.outcome_totals.end()) {
    totals.outcome_totals.push_back({outcome, runs});
  } else {
    found->runs += runs;
  }
}

// Hands each complete line of fd before end, with its offset, to on_line
// until it returns false. A line longer than the format allows is passed
// over, never held whole.
template <typename callback>
int for_each_line(int fd, std::uint64_t end, callback on_line) {
  std::array<char, chunk_size> chunk{};
  std::string line;
  bool overlong = false;
  std::uint64_t line_start = 0;
  for (std::uint64_t offset = 0; offset < end;) {
    const ssize_t got = ::pread(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), end - offset),
                                static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return got < 0 ? errno : EIO;
    }
    std::string_view read(chunk.data(), static_cast<std::size_t>(got));
    const std::uint64_t read_at = offset;
    offset += static_cast<std::uint64_t>(got);
    for (std::size_t newline = read.find('\n'); newline != std::string_view::npos;
         newline = read.find('\n')) {
      overlong = overlong || line.size() + newline > journal_line_max;
      if (!overlong) {
        line.append(read.substr(0, newline));
        if (!on_line(line_start, std::string_view(line))) {
          return 0;
        }
      }
      line_start = read_at + static_cast<std::uint64_t>(read.data() - chunk.data()) + newline + 1;
      line.clear();
      overlong = false;
      read.remove_prefix(newline + 1);
    }
    overlong = overlong || line.size() + read.size() > journal_line_max;
    if (overlong) {
      line.clear();
    } else {
      line.append(read);
    }
  }
  return 0;
}

// Adds to totals what the lines of fd before offset end tell of ended runs:
// an earlier compaction's totals line and every ended line. A compaction
// writes the sum at the head of the new file, so that counts of runs never
// go back when their lines go.
int add_up_runs(int fd, std::uint64_t end, journal_event& totals) {
  const int error = for_each_line(fd, end, [&totals](std::uint64_t, std::string_view text) {
    const std::optional<journal_event> event = parse_journal_event(text);
    if (!event) {
      return true;
    }
    if (event->kind == journal_event_kind::totals) {
      for (const outcome_count& count : event->outcome_totals) {
        add_runs(totals, count.outcome, count.runs);
      }
      totals.succeeded += event->succeeded;
      if (event->last_success) {
        totals.last_success =
            std::max(totals.last_success.value_or(*event->last_success), *event->last_success);
      }
    } else if (event->kind == journal_event_kind::ended) {
      add_runs(totals, event->outcome, 1);
      if (event->outcome == run_outcome::exited && event->code == 0) {
        ++totals.succeeded;
        totals.last_success = std::max(totals.last_success.value_or(event->time), event->time);
      }
    }
    return true;
  });
  if (error != 0) {
    return error;
  }
  std::sort(totals.outcome_totals.begin(), totals.outcome_totals.end(),
            [](const outcome_count& a, const outcome_count& b) { return a.outcome < b.outcome; });
  return 0;
}

// The serial of the first taken line near the start of the file: a
// compacted file begins with its kept runs, a new one with its first run.
// Nothing when the head holds none.
constexpr std::uint64_t head_read_max = 65536;
std::optional<std::uint64_t> first_run_serial(int fd, std::uint64_t size) {
  std::optional<std::uint64_t> serial;
  (void)for_each_line(fd, std::min(size, head_read_max), [&serial](std::uint64_t, std::string_view line) {
    if (line.rfind("taken\t", 0) == 0) {
      if (const std::optional<journal_event> event = parse_journal_event(line)) {
        serial = event->serial;
        return false;
      }
    }
    return true;
  });
  return serial;
}

}  // namespace

journal_writer::journal_writer(std::string directory, log_function log, journal_limits limits)
    : directory_(std::move(directory)),
      path_(journal_path_in(directory_)),
      temp_path_(journal_path_in(directory_, journal_temp_file_name)),
      log_(std::move(log)),
      limits_(limits) {
  limits_.kept_runs = std::max<std::size_t>(1, limits_.kept_runs);
  limits_.compact_after_runs = std::max(limits_.compact_after_runs, limits_.kept_runs);
  limits_.kept_bytes = std::min(limits_.kept_bytes, limits_.compact_after_bytes);
}

void journal_writer::tell(int priority, const std::string& text, int error) const {
  log_(priority, text, error);
}

void journal_writer::report_failure(int error) {
  tell(LOG_ERR, "Can not write run journal: " + path_, error);
  failing_ = true;
  lock_.mark_journal_failure(error);
}

void journal_writer::hold_file(unique_fd file) {
  fd_ = std::move(file);
  struct stat status = {};
  identity_ = ::fstat(fd_.get(), &status) == 0 ? std::optional<file_identity>({status.st_dev, status.st_ino})
                                               : std::nullopt;
}

void journal_writer::forget_file() {
  fd_.reset();
  identity_.reset();
}

int journal_writer::take_lock() { return lock_.held() ? 0 : lock_.take(directory_); }

int journal_writer::append(std::string_view line) {
  const ssize_t written = ::write(fd_.get(), line.data(), line.size());
  if (written == static_cast<ssize_t>(line.size())) {
    size_ += line.size();
    return 0;
  }
  const int error = written < 0 ? errno : ENOSPC;
  if (written > 0) {
    // A half line would run into the next one: it goes again.
    (void)::ftruncate(fd_.get(), static_cast<off_t>(size_));
  }
  return error;
}

void journal_writer::note_run_line(std::uint64_t offset) {
  if (run_offsets_.empty()) {
    run_offsets_.assign(limits_.kept_runs, 0);
  }
  run_offsets_.at(ring_next_) = offset;
  ring_next_ = (ring_next_ + 1) % run_offsets_.size();
  ring_count_ = std::min(ring_count_ + 1, run_offsets_.size());
  ++runs_in_file_;
}

int journal_writer::open_existing(unique_fd& file) {
  // O_NONBLOCK: a FIFO planted at the name must not hang the daemon before
  // fstat tells what it is.
  file.reset(::open(path_.c_str(), open_flags() | O_CREAT | O_NONBLOCK, journal_mode));
  if (!file.valid()) {
    return errno == ELOOP || errno == ENXIO ? replace_with_new(file) : errno;
  }
  struct stat status = {};
  if (::fstat(file.get(), &status) != 0) {
    return errno;
  }
  if (!S_ISREG(status.st_mode)) {
    return replace_with_new(file);
  }
  if (::fcntl(file.get(), F_SETFL, O_APPEND) != 0 || ::fchmod(file.get(), journal_mode) != 0) {
    return errno;
  }
  size_ = static_cast<std::uint64_t>(status.st_size);
  return 0;
}

// A symlink, FIFO or foreign file at the name is replaced, never opened
// for writing: the new file takes its place by rename.
int journal_writer::replace_with_new(unique_fd& file) {
  tell(LOG_ERR, "Run journal " + path_ + " is not a run journal file: replaced by a new journal");
  file.reset();
  file_replacement replacement;
  if (const int error = replacement.begin(path_, temp_path_, O_APPEND); error != 0) {
    return error;
  }
  if (const int error = write_all(replacement.fd(), format_line_text()); error != 0) {
    return error;
  }
  if (const int error = replacement.commit(journal_mode, replace_rule::replace, directory_sync::sync, &file);
      error != 0) {
    return error;
  }
  size_ = journal_format_line.size() + 1;
  return 0;
}

int journal_writer::scan(int fd, std::vector<journal_event>& interrupted) {
  std::array<char, journal_format_line.size() + 1> head{};
  const ssize_t got = size_ >= head.size() ? ::pread(fd, head.data(), head.size(), 0) : 0;
  if (got < 0) {
    return errno;
  }
  if (got != static_cast<ssize_t>(head.size()) ||
      std::string_view(head.data(), journal_format_line.size()) != journal_format_line ||
      head.back() != '\n') {
    return EILSEQ;
  }
  // Read from the end back, only as far as what start-up needs: the last
  // serial (at the newest taken line), and the runs left unended. Those are
  // the runs taken since the last line that names a daemon (its daemon
  // line, or a state line of this version), and the newest run before that
  // line: one that its daemon's start let run on while its script still
  // ran, or whose end was lost. Any older one a daemon's start ended before
  // its daemon line, and a daemon ends each run before it waits again.
  // Each needs the daemon that took it: the nearest line before its taken
  // line that names one.
  std::vector<unended_run> unended;  // newest first
  std::vector<std::uint64_t> ended;
  std::vector<journal_event> starts;
  bool taken_met = false;
  bool past_boundary = false;
  bool before_boundary_checked = false;
  std::uint64_t taken_wanted = 0;
  const auto is_ended = [&ended](std::uint64_t serial) {
    return std::find(ended.begin(), ended.end(), serial) != ended.end();
  };
  const auto add_unended = [&](const journal_event& taken) {
    if (unended.size() >= unended_max) {
      return;
    }
    unended_run run{taken.serial, taken.path, -1, 0, 0, {}};
    for (const journal_event& start : starts) {
      if (start.serial == taken.serial) {
        run.script_pid = start.script_pid;
        run.script_start_time = start.script_start_time;
        run.boot_id = start.boot_id;
      }
    }
    unended.push_back(std::move(run));
  };
  const auto on_line = [&](std::uint64_t offset, const std::optional<journal_event>& event) {
    if (offset == 0) {
      return false;
    }
    if (!event) {
      return true;
    }
    const journal_event_kind kind = event->kind;
    const bool run_event = kind == journal_event_kind::taken || kind == journal_event_kind::started ||
                           kind == journal_event_kind::ended;
    serial_ = std::max({serial_, event->serial, event->last_serial});
    if (run_event && past_boundary && !before_boundary_checked) {
      before_boundary_checked = true;
      if (kind != journal_event_kind::ended && !is_ended(event->serial)) {
        taken_wanted = event->serial;
      }
    }
    if (kind == journal_event_kind::ended) {
      ended.push_back(event->serial);
    } else if (kind == journal_event_kind::started) {
      if (starts.size() < unended_max) {
        starts.push_back(*event);
      }
    } else if (kind == journal_event_kind::taken) {
      taken_met = true;
      if (!is_ended(event->serial) && (!past_boundary || event->serial == taken_wanted)) {
        add_unended(*event);
      }
      if (event->serial <= taken_wanted) {
        taken_wanted = 0;
      }
    } else if (kind == journal_event_kind::daemon || event->pid > 0) {
      for (unended_run& run : unended) {
        if (run.daemon_pid < 0) {
          run.daemon_pid = event->pid;
        }
      }
      past_boundary = true;
    }
    const bool all_named = std::none_of(unended.begin(), unended.end(),
                                        [](const unended_run& run) { return run.daemon_pid < 0; });
    return !(past_boundary && before_boundary_checked && taken_met && taken_wanted == 0 && all_named);
  };
  backward_read read;
  if (const int error = read_journal_backwards(fd, size_, on_line, read); error != 0) {
    return error;
  }
  for (unended_run& run : unended) {
    run.daemon_pid = std::max(run.daemon_pid, pid_t{0});
  }
  std::reverse(unended.begin(), unended.end());
  if (read.overlong_lines > 0) {
    tell(LOG_ERR, "Run journal " + path_ + ": " + std::to_string(read.overlong_lines) +
                      " lines longer than " + std::to_string(journal_line_max) + " bytes passed over");
  }
  if (read.complete_end < size_) {
    // A last line without its newline was never written: it goes.
    if (::ftruncate(fd, static_cast<off_t>(read.complete_end)) != 0) {
      return errno;
    }
    size_ = read.complete_end;
  }
  // The offsets of the runs are read when a compaction needs them; until
  // then the serials tell how many runs the file holds.
  run_offsets_loaded_ = false;
  runs_in_file_ = 0;
  if (const std::optional<std::uint64_t> first = first_run_serial(fd, size_); first && *first <= serial_) {
    runs_in_file_ = static_cast<std::size_t>(std::min<std::uint64_t>(serial_ - *first + 1, SIZE_MAX));
  }
  for (const unended_run& run : unended) {
    if ((current_ && run.serial == current_->serial) || (left_ && run.serial == left_->serial)) {
      // This daemon's own run, in a journal made anew or put back at the
      // name meanwhile: it goes on.
      continue;
    }
    if (starting_ && !left_ && &run == &unended.back()) {
      // The newest run alone may still be served: one script at a time.
      if (unique_fd pidfd = left_script(run, boot_id_); pidfd.valid()) {
        left_.emplace(left_run{run.serial, run.path, run.daemon_pid, run.script_pid, std::move(pidfd)});
        tell(LOG_ERR, "Run " + std::to_string(run.serial) + " for " + run.path + ": its script (pid " +
                          std::to_string(run.script_pid) + ") still runs, left by the daemon (pid " +
                          std::to_string(run.daemon_pid) +
                          ") that served it; no request is served until it ends");
        continue;
      }
    }
    journal_event ended_event = event_of(journal_event_kind::ended);
    ended_event.serial = run.serial;
    ended_event.outcome = run_outcome::interrupted;
    ended_event.reason =
        "the daemon serving it (pid " + std::to_string(run.daemon_pid) + ") ended during the run";
    tell(LOG_ERR, "Run " + std::to_string(run.serial) + " for " + run.path +
                      " was interrupted: " + ended_event.reason);
    interrupted.push_back(std::move(ended_event));
  }
  return 0;
}

int journal_writer::load_run_offsets() {
  run_offsets_.clear();
  ring_next_ = 0;
  ring_count_ = 0;
  runs_in_file_ = 0;
  const int error = for_each_line(fd_.get(), size_, [this](std::uint64_t offset, std::string_view line) {
    if (line.rfind("taken\t", 0) == 0) {
      if (const std::optional<journal_event> event = parse_journal_event(line)) {
        note_run_line(offset);
      }
    }
    return true;
  });
  run_offsets_loaded_ = error == 0;
  return error;
}

int journal_writer::open_journal() {
  unique_fd file;
  if (const int error = open_existing(file); error != 0) {
    return error;
  }
  run_offsets_.clear();
  ring_next_ = 0;
  ring_count_ = 0;
  runs_in_file_ = 0;
  run_offsets_loaded_ = true;
  std::vector<journal_event> interrupted;
  if (size_ > 0) {
    int error = scan(file.get(), interrupted);
    if (error == EILSEQ) {
      error = replace_with_new(file);
      run_offsets_.clear();
      ring_next_ = 0;
      ring_count_ = 0;
      runs_in_file_ = 0;
      run_offsets_loaded_ = true;
      interrupted.clear();
    }
    if (error != 0) {
      return error;
    }
  }
  hold_file(std::move(file));
  daemon_written_ = false;
  if (current_) {
    current_->taken_written = false;
    current_->started_written = false;
  }
  if (size_ == 0) {
    if (const int error = append(format_line_text()); error != 0) {
      forget_file();
      return error;
    }
  }
  for (const journal_event& ended : interrupted) {
    if (const int error = append(format_journal_event(ended)); error != 0) {
      return error;
    }
  }
  return 0;
}

void journal_writer::write_line(journal_event_kind kind, const std::string& line, bool retried) {
  // Removed or replaced under the daemon: readers look at the name. Looked
  // at before each line but the started one, which follows its taken line
  // within the same step (no wait between them); a file removed in between
  // is found at the run's end, whose write then puts the whole run into the
  // new file.
  struct stat status = {};
  if (fd_.valid() && kind != journal_event_kind::started && ::fstat(fd_.get(), &status) == 0 &&
      status.st_nlink == 0) {
    forget_file();
  }
  if (!lock_.held()) {
    // Only the daemon that holds the directory's lock writes its journal.
    if (const int error = take_lock(); error != 0) {
      report_failure(error);
      return;
    }
  }
  if (!fd_.valid()) {
    if (const int error = open_journal(); error != 0) {
      report_failure(error);
      return;
    }
  }
  int error = 0;
  if (kind != journal_event_kind::daemon && !daemon_written_ && !daemon_line_.empty()) {
    error = append(daemon_line_);
    daemon_written_ = error == 0;
  }
  const bool of_current_run = kind == journal_event_kind::started || kind == journal_event_kind::ended;
  if (error == 0 && of_current_run && current_ && !current_->taken_written) {
    const std::uint64_t offset = size_;
    error = append(current_->taken_line);
    if (error == 0) {
      current_->taken_written = true;
      note_run_line(offset);
    }
  }
  if (error == 0 && kind == journal_event_kind::ended && current_ && !current_->started_line.empty() &&
      !current_->started_written) {
    error = append(current_->started_line);
    current_->started_written = error == 0;
  }
  const bool synced_kind = kind == journal_event_kind::taken || kind == journal_event_kind::ended;
  bool sync_failed = false;
  if (error == 0) {
    const std::uint64_t offset = size_;
    error = append(line);
    if (error == 0 && synced_kind) {
      // On disk before the script starts, and before the next request is
      // taken: after a crash or a power cut the journal holds every run
      // whose script started, and its end if it was told.
      error = ::fdatasync(fd_.get()) == 0 ? 0 : errno;
      sync_failed = error != 0;
    }
    if (error == 0) {
      if (kind == journal_event_kind::daemon) {
        daemon_written_ = true;
      } else if (kind == journal_event_kind::taken && current_) {
        current_->taken_written = true;
        note_run_line(offset);
      } else if (kind == journal_event_kind::started && current_) {
        current_->started_written = true;
      }
    }
  }
  if ((error == ENOSPC || error == EDQUOT) && !retried && compact_for_room()) {
    write_line(kind, line, true);
    return;
  }
  if (error != 0) {
    report_failure(error);
    failure_in_sync_ = sync_failed;
    return;
  }
  // After a failed sync the lines written may be lost (the kernel may drop
  // pages it could not write back): only a sync that succeeds again says
  // the journal is written.
  if (failing_ && (!failure_in_sync_ || synced_kind)) {
    tell(LOG_INFO, "Run journal " + path_ + " written again");
    failing_ = false;
    lock_.mark_journal_failure(serials_used_up_ ? EOVERFLOW : 0);
  }
}

void journal_writer::start(pid_t pid, std::uint64_t start_time, const std::string& old_directory) {
  boot_id_ = current_boot_id();
  if (take_lock() == 0) {
    // Left by a compaction that never finished, or planted: never reused.
    (void)::unlink(temp_path_.c_str());
    if (!old_directory.empty() && old_directory != directory_) {
      carry_over(old_directory);
    }
  }
  starting_ = true;
  journal_event event = event_of(journal_event_kind::daemon);
  event.pid = pid;
  event.start_time = start_time;
  daemon_pid_ = pid;
  daemon_start_time_ = start_time;
  daemon_line_ = format_journal_event(event);
  write_line(event.kind, daemon_line_);
  starting_ = false;
  waiting();
}

// Each state line names the daemon, so that a reader of the journal's tail
// finds it within the last lines, not at a daemon line thousands of runs back.
void journal_writer::name_daemon(journal_event& event) const {
  event.pid = daemon_pid_;
  event.start_time = daemon_start_time_;
}

int journal_writer::left_script_fd() const { return left_ ? left_->pidfd.get() : -1; }

void journal_writer::end_left_run() {
  if (!left_) {
    return;
  }
  journal_event event = event_of(journal_event_kind::ended);
  event.serial = left_->serial;
  event.outcome = run_outcome::interrupted;
  event.reason = "the daemon serving it (pid " + std::to_string(left_->daemon_pid) +
                 ") ended during the run; its script (pid " + std::to_string(left_->script_pid) +
                 ") ran on to its end, with an exit status that is unknown";
  tell(LOG_ERR,
       "Run " + std::to_string(left_->serial) + " for " + left_->path + " was interrupted: " + event.reason);
  left_.reset();
  write_line(event.kind, format_journal_event(event));
}

// The journal of an earlier version, in the directory the service no longer
// makes, becomes this directory's journal once, while there is none here.
// That directory and file belonged to the daemon's user: only a regular file
// of this user, in a directory of this user or root that no one else may
// write, is read, without following a symlink or blocking on a FIFO, and it
// is taken only if it is a journal (the scan checks the format line).
void journal_writer::carry_over(const std::string& old_directory) {
  struct stat status = {};
  if (::lstat(path_.c_str(), &status) == 0 || errno != ENOENT) {
    return;
  }
  struct stat old_dir = {};
  if (::lstat(old_directory.c_str(), &old_dir) != 0) {
    return;
  }
  const std::string old_path = journal_path_in(old_directory);
  const auto refuse = [this, &old_path](const std::string& why) {
    tell(LOG_ERR, "Run journal " + old_path + " not carried over: " + why);
  };
  if (!S_ISDIR(old_dir.st_mode) || (old_dir.st_uid != ::geteuid() && old_dir.st_uid != 0) ||
      (old_dir.st_mode & 0022) != 0) {
    refuse("its directory is not the daemon's own");
    return;
  }
  const unique_fd old(::open(old_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!old.valid()) {
    if (errno != ENOENT) {
      refuse(std::strerror(errno));
    }
    return;
  }
  if (::fstat(old.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
      static_cast<std::uint64_t>(status.st_size) > carried_journal_max) {
    refuse("not a regular file of the daemon's user, or larger than a journal grows");
    return;
  }
  file_replacement copy;
  int error = copy.begin(path_, temp_path_, O_APPEND);
  std::array<char, chunk_size> chunk{};
  std::uint64_t copied = 0;
  while (error == 0) {
    const ssize_t got = ::read(old.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      error = got < 0 ? errno : 0;
      break;
    }
    copied += static_cast<std::uint64_t>(got);
    error = copied > carried_journal_max
                ? EFBIG
                : write_all(copy.fd(), std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  if (error == 0) {
    error = copy.commit(journal_mode, replace_rule::no_replace, directory_sync::sync);
  }
  if (error != 0) {
    refuse(std::strerror(error));
    return;
  }
  (void)::unlink(old_path.c_str());
  tell(LOG_INFO, "Run journal " + old_path + " carried over to " + path_);
}

void journal_writer::waiting() {
  journal_event event = event_of(journal_event_kind::waiting);
  name_daemon(event);
  activity_line_ = format_journal_event(event);
  write_line(journal_event_kind::waiting, activity_line_);
  compact_if_due();
}

void journal_writer::pausing(epoch_ms until) {
  journal_event event = event_of(journal_event_kind::pausing);
  event.until = until;
  name_daemon(event);
  activity_line_ = format_journal_event(event);
  write_line(event.kind, activity_line_);
  compact_if_due();
}

std::uint64_t journal_writer::taken(std::string_view escaped_path, std::string_view request_id,
                                    std::string_view request_id_error) {
  if (serial_ >= journal_serial_max) {
    tell(LOG_ERR, "Run serials of " + path_ + " are used up at " + std::to_string(serial_) +
                      ": no more runs are taken");
    serials_used_up_ = true;
    lock_.mark_journal_failure(EOVERFLOW);
    return 0;
  }
  journal_event event = event_of(journal_event_kind::taken);
  event.serial = ++serial_;
  event.path = std::string(escaped_path);
  event.request_id = std::string(request_id);
  event.request_id_error = std::string(request_id_error);
  current_.emplace();
  current_->serial = event.serial;
  current_->taken_line = format_journal_event(event);
  current_->taken_at = monotonic_ms();
  write_line(event.kind, current_->taken_line);
  return event.serial;
}

void journal_writer::started(pid_t script_pid, std::uint64_t start_time) {
  if (!current_) {
    return;
  }
  journal_event event = event_of(journal_event_kind::started);
  event.serial = current_->serial;
  event.script_pid = script_pid;
  // What a daemon started after a crash needs to know that the script still
  // runs (the start time is not known where /proc hides the script).
  event.script_start_time = start_time;
  event.boot_id = boot_id_;
  current_->started_at = monotonic_ms();
  current_->started_line = format_journal_event(event);
  write_line(event.kind, current_->started_line);
}

void journal_writer::ended(const run_end& end) { end_run(end, nullptr); }

void journal_writer::ended_then_rest(const run_end& end, epoch_ms pausing_until) {
  if (!current_) {
    if (pausing_until != 0) {
      pausing(pausing_until);
    } else {
      waiting();
    }
    return;
  }
  journal_event rest =
      event_of(pausing_until != 0 ? journal_event_kind::pausing : journal_event_kind::waiting);
  rest.until = pausing_until;
  name_daemon(rest);
  end_run(end, &rest);
  if (failing_) {
    // The state line alone, as when it had a write of its own: it may fit
    // where the run's lines (a long taken line put again) did not.
    write_line(rest.kind, activity_line_);
  }
  compact_if_due();
}

void journal_writer::end_run(const run_end& end, journal_event* rest) {
  if (!current_) {
    return;
  }
  journal_event event = event_of(journal_event_kind::ended);
  event.serial = current_->serial;
  event.outcome = end.outcome;
  event.code = end.code;
  event.reason = end.reason;
  event.stderr_last = end.stderr_last;
  event.cancelled_at = end.cancelled_at;
  event.duration_ms = monotonic_ms() - current_->started_at.value_or(current_->taken_at);
  std::string lines = format_journal_event(event);
  if (rest != nullptr) {
    // The state after the end begins with it, never before it. With the
    // state line after it, one write and one sync put both on disk.
    rest->time = event.time;
    activity_line_ = format_journal_event(*rest);
    lines += activity_line_;
  }
  write_line(event.kind, lines);
  current_.reset();
}

void journal_writer::retry() {
  if (failing_ && !current_ && !activity_line_.empty()) {
    write_line(journal_event_kind::waiting, activity_line_);
  }
}

void journal_writer::stopped() {
  write_line(journal_event_kind::stopped, format_journal_event(event_of(journal_event_kind::stopped)));
}

void journal_writer::compact_if_due() {
  if (!fd_.valid() || failing_ || current_) {
    return;
  }
  if (!run_offsets_loaded_) {
    if (runs_in_file_ <= limits_.compact_after_runs && size_ <= limits_.compact_after_bytes) {
      return;
    }
    if (const int error = load_run_offsets(); error != 0) {
      tell(LOG_ERR, "Can not compact run journal: " + path_, error);
      return;
    }
  }
  std::size_t keep = ring_count_;
  if (runs_in_file_ > limits_.compact_after_runs && ring_count_ >= limits_.kept_runs) {
    keep = limits_.kept_runs;
  } else if (size_ <= limits_.compact_after_bytes) {
    return;
  }
  // The bound in bytes: the newest runs that fit in kept_bytes. None when
  // even the newest does not, as in a journal of lines that are not runs
  // (of another version, say): the totals keep their counts.
  while (keep > 0 && size_ - run_offset(ring_count_ - keep) > limits_.kept_bytes) {
    --keep;
  }
  if (const int error = compact(keep); error != 0) {
    tell(LOG_ERR, "Can not compact run journal: " + path_, error);
  }
}

std::uint64_t journal_writer::run_offset(std::size_t index) const {
  const std::size_t oldest = (ring_next_ + run_offsets_.size() - ring_count_) % run_offsets_.size();
  return run_offsets_.at((oldest + index) % run_offsets_.size());
}

bool journal_writer::compact_for_room() {
  if (!fd_.valid() || (!run_offsets_loaded_ && load_run_offsets() != 0) || ring_count_ == 0) {
    return false;
  }
  // Fewer and fewer of the newest runs, down to the run in progress alone
  // (or none between runs), until the copy fits.
  const std::size_t fewest = current_ && current_->taken_written ? 1 : 0;
  const std::size_t before = runs_in_file_;
  for (std::size_t keep = ring_count_ / 2;; keep /= 2) {
    keep = std::max(keep, fewest);
    // The counts of the runs that go are taken before their lines are let
    // go below.
    journal_event totals = event_of(journal_event_kind::totals);
    int error = add_up_runs(fd_.get(), keep == 0 ? size_ : run_offset(ring_count_ - keep), totals);
    if (error == 0) {
      error = compact(keep, totals);
    }
    if (error == ENOSPC || error == EDQUOT) {
      // The journal may be what fills its filesystem, and the copy needs
      // room of its own: the lines of the runs that go are let go in the old
      // file first (a reader still that far behind reads zeros there, which
      // are no line, and learns that it missed runs).
      const std::uint64_t start = journal_format_line.size() + 1;
      const std::uint64_t end = keep == 0 ? size_ : run_offset(ring_count_ - keep);
      if (end > start && ::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                     static_cast<off_t>(start), static_cast<off_t>(end - start)) == 0) {
        error = compact(keep, totals);
      }
    }
    if (error == 0) {
      tell(LOG_ERR, "Run journal " + path_ +
                        " compacted for want of space: " + std::to_string(before - ring_count_) +
                        " older runs dropped, the newest " + std::to_string(ring_count_) + " kept");
      return true;
    }
    if (keep <= fewest) {
      return false;
    }
  }
}

int journal_writer::compact(std::size_t keep) {
  keep = std::min(keep, ring_count_);
  journal_event totals = event_of(journal_event_kind::totals);
  if (const int error = add_up_runs(fd_.get(), keep == 0 ? size_ : run_offset(ring_count_ - keep), totals);
      error != 0) {
    return error;
  }
  return compact(keep, totals);
}

int journal_writer::compact(std::size_t keep, const journal_event& totals) {
  keep = std::min(keep, ring_count_);
  const std::uint64_t from = keep == 0 ? size_ : run_offset(ring_count_ - keep);
  file_replacement replacement;
  if (const int error = replacement.begin(path_, temp_path_, O_APPEND); error != 0) {
    return error;
  }
  journal_event head_totals = totals;
  head_totals.last_serial = serial_;
  const std::string head = format_line_text() + format_journal_event(head_totals);
  int error = write_all(replacement.fd(), head);
  std::array<char, chunk_size> chunk{};
  for (std::uint64_t offset = from; error == 0 && offset < size_;) {
    const ssize_t got =
        ::pread(fd_.get(), chunk.data(), std::min<std::uint64_t>(chunk.size(), size_ - offset),
                static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      error = got < 0 ? errno : EIO;
      break;
    }
    error = write_all(replacement.fd(), std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    offset += static_cast<std::uint64_t>(got);
  }
  // The daemon and its state; during a run (compacted for room), the run's
  // lines again after them, so that a reader of the new file sees it run.
  std::string after = daemon_line_ + activity_line_;
  if (current_ && current_->taken_written) {
    after += current_->taken_line;
    if (current_->started_written) {
      after += current_->started_line;
    }
  }
  if (error == 0) {
    error = write_all(replacement.fd(), after);
  }
  unique_fd file;
  if (error == 0) {
    error = replacement.commit(journal_mode, replace_rule::replace, directory_sync::sync, &file);
  }
  if (error != 0) {
    return error;
  }
  const std::uint64_t tail = size_ - from;
  // The old file, which readers may still hold, tells them to read on at
  // the name; a reader that misses it (the disk being full, say) follows the
  // name all the same.
  if (const int ended = append(format_journal_event(event_of(journal_event_kind::continued))); ended != 0) {
    tell(LOG_ERR, "Can not end the compacted run journal with \"continued\": " + path_, ended);
  }
  hold_file(std::move(file));
  daemon_written_ = true;
  // Offsets of the kept runs move to the new file, oldest first; those of
  // dropped runs go. In place: the daemon's memory stays what it was.
  if (run_offsets_.empty()) {
    run_offsets_.assign(limits_.kept_runs, 0);
  }
  const std::size_t oldest = (ring_next_ + run_offsets_.size() - ring_count_) % run_offsets_.size();
  std::rotate(run_offsets_.begin(), run_offsets_.begin() + static_cast<std::ptrdiff_t>(oldest),
              run_offsets_.end());
  const auto first_kept = run_offsets_.begin() + static_cast<std::ptrdiff_t>(ring_count_ - keep);
  std::copy(first_kept, first_kept + static_cast<std::ptrdiff_t>(keep), run_offsets_.begin());
  for (std::size_t index = 0; index < keep; ++index) {
    run_offsets_.at(index) = run_offsets_.at(index) - from + head.size();
  }
  ring_count_ = keep;
  ring_next_ = keep % run_offsets_.size();
  size_ = head.size() + tail + after.size();
  runs_in_file_ = ring_count_;
  return 0;
}

}  // namespace ostrel
