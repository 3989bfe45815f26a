#include "outcome_wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "state_lock.hpp"
#include "unique_fd.hpp"

namespace ostrelctl {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The slowest a wait looks again where it has no event to wake it.
constexpr milliseconds fallback_interval{1000};
// The longest a wait that the daemon is to wake goes without reading the
// journal on: it also finds an outcome whose byte never came.
constexpr milliseconds lines_interval{5000};

// glibc 2.36 has no wrapper for it.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A dnotify watch on the state directory, not inotify: the last close of an
// inotify instance waits in the kernel for its marks' grace period (some
// 15 ms with HZ=250), and that close is the client's exit, after its outcome
// line. A dnotify watch goes with its directory's descriptor at once.
//
// Each change raises SIGIO, which is blocked for the watch's lifetime and
// taken from a signalfd. At the end the watch goes first, then what is
// still pending is taken, and only then the mask is put back, so that no
// SIGIO of ours reaches the process.
class directory_watch {
 public:
  directory_watch() {
    sigemptyset(&watch_signal_);
    sigaddset(&watch_signal_, SIGIO);
    (void)::sigprocmask(SIG_BLOCK, &watch_signal_, &previous_mask_);
    signals_.reset(::signalfd(-1, &watch_signal_, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  directory_watch(const directory_watch&) = delete;
  directory_watch& operator=(const directory_watch&) = delete;
  directory_watch(directory_watch&&) = delete;
  directory_watch& operator=(directory_watch&&) = delete;
  ~directory_watch() {
    directory_.reset();
    drain();
    signals_.reset();
    (void)::sigprocmask(SIG_SETMASK, &previous_mask_, nullptr);
  }

  // Watches path unless it is watched already; whether it is. Where it
  // can't be, the wait looks again every fallback_interval.
  bool watch(const std::string& path) {
    if (!directory_.valid() && signals_.valid()) {
      // DN_MODIFY: a line appended; DN_CREATE, DN_RENAME: the journal made,
      // or a compacted one renamed in.
      constexpr unsigned long events = DN_MODIFY | DN_CREATE | DN_RENAME | DN_DELETE | DN_MULTISHOT;
      directory_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (directory_.valid() && ::fcntl(directory_.get(), F_NOTIFY, events) != 0) {
        directory_.reset();
      }
    }
    return directory_.valid();
  }
  // What to poll for a change, or -1.
  [[nodiscard]] int poll_fd() const { return directory_.valid() ? signals_.get() : -1; }

  // Takes every pending SIGIO.
  void drain() const {
    signalfd_siginfo taken[8];
    for (;;) {
      const ssize_t got = signals_.valid() ? ::read(signals_.get(), taken, sizeof taken) : -1;
      if (got <= 0 && !(got < 0 && errno == EINTR)) {
        return;
      }
    }
  }

 private:
  sigset_t watch_signal_ = {};
  sigset_t previous_mask_ = {};
  ostrel::unique_fd signals_;
  ostrel::unique_fd directory_;
};

std::string reading_failure(const std::string& state_dir_path, int error) {
  return missing_journal_reason(failed_reading(state_dir_path, error), state_dir_path);
}

// Whether the daemon can be counted on to wake the wait: it marks on its
// lock that it wakes waiters, and the FIFO and the waiting directory are as
// that daemon, the journal's owner, left them.
bool daemon_wakes(const journal_watch& watch, const daemon_check& check) {
  struct stat journal = {};
  return check.wakes_waiters && watch.wake.valid() &&
         ::fstat(watch.reader.file_descriptor(), &journal) == 0 && watch.wake.intact(journal.st_uid);
}

// What check_daemon tells of a daemon whose pidfd, its start time checked,
// has told no end: that it lives, and what its lock marks.
daemon_check check_lock(const std::string& state_dir_path) {
  const ostrel::lock_test lock = ostrel::test_state_lock(state_dir_path);
  daemon_check check;
  check.alive = lock.held_by != ostrel::lock_test::holder::none;
  check.journal_failure = lock.journal_failure;
  check.wakes_waiters = lock.wakes_waiters;
  return check;
}

bool same_file(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Once the daemon has woken the wait: the lines of the run waited for,
// looked for in the file at the journal's name from its end back, where a
// run that has just ended is, instead of reading on every line of the runs
// served since the last look (in a herd of waiters, each one's own share of
// the whole stream). The way back stops where the forward reader has read
// (in the same file), at the run's own taken line, or at a taken line
// older than the request. Whether its end was found and applied; where not
// (a byte with no end behind it, a stop too soon), the caller reads on as
// ever: the byte only makes the wait look, it decides nothing.
bool read_end_backwards(journal_watch& watch) {
  outcome_tracker& tracker = watch.tracker;
  const ostrel::unique_fd named(
      ::open(watch.reader.path().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat named_status = {};
  if (!named.valid() || ::fstat(named.get(), &named_status) != 0 || !S_ISREG(named_status.st_mode)) {
    return false;
  }
  std::uint64_t stop = 0;
  struct stat current_status = {};
  if (const int current = watch.reader.file_descriptor();
      current >= 0 && ::fstat(current, &current_status) == 0 && same_file(current_status, named_status)) {
    const off_t read_to = ::lseek(current, 0, SEEK_CUR);
    stop = read_to > 0 ? static_cast<std::uint64_t>(read_to) : 0;
  }
  const std::optional<std::uint64_t> known = tracker.serial();
  std::optional<ostrel::journal_event> taken;
  // The started and ended lines met on the way, newest first.
  std::vector<ostrel::journal_event> run_lines;
  const auto on_line = [&](std::uint64_t offset, const std::optional<ostrel::journal_event>& event) {
    if (offset == 0 || offset < stop) {
      return false;
    }
    if (!event) {
      return true;
    }
    switch (event->kind) {
      case ostrel::journal_event_kind::started:
      case ostrel::journal_event_kind::ended:
        if (!known || event->serial == *known) {
          run_lines.push_back(*event);
        }
        return true;
      case ostrel::journal_event_kind::taken:
        // Taken lines come in the order of their serials.
        if (known) {
          return event->serial > *known;
        }
        if (tracker.matches(*event)) {
          taken = *event;
          return false;
        }
        return event->time >= watch.sent_at;
      default:
        return true;
    }
  };
  ostrel::backward_read backward;
  if (ostrel::read_journal_backwards(named.get(), static_cast<std::uint64_t>(named_status.st_size), on_line,
                                     backward) != 0 ||
      (!known && !taken)) {
    return false;
  }
  const std::uint64_t serial = known ? *known : taken->serial;
  const auto of_run = [&run_lines, serial](ostrel::journal_event_kind kind) {
    return std::find_if(run_lines.begin(), run_lines.end(),
                        [kind, serial](const ostrel::journal_event& line) {
                          return line.kind == kind && line.serial == serial;
                        });
  };
  const auto ended = of_run(ostrel::journal_event_kind::ended);
  if (ended == run_lines.end()) {
    return false;
  }
  if (taken) {
    tracker.apply(*taken);
  }
  if (const auto started = of_run(ostrel::journal_event_kind::started); started != run_lines.end()) {
    tracker.apply(*started);
  }
  tracker.apply(*ended);
  return tracker.ended();
}

}  // namespace

interruption_signals::interruption_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  (void)::sigprocmask(SIG_BLOCK, &signals, nullptr);
  fd_.reset(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
}

int interruption_signals::take() const {
  signalfd_siginfo taken = {};
  for (;;) {
    const ssize_t got = fd_.valid() ? ::read(fd_.get(), &taken, sizeof taken) : -1;
    if (got == static_cast<ssize_t>(sizeof taken)) {
      return static_cast<int>(taken.ssi_signo);
    }
    if (!(got < 0 && errno == EINTR)) {
      return 0;
    }
  }
}

outcome_tracker::outcome_tracker(std::string request_id, std::string escaped_path)
    : request_id_(std::move(request_id)), escaped_path_(std::move(escaped_path)) {}

outcome_tracker::outcome_tracker(std::string request_id, const std::optional<std::string>& escaped_path,
                                 std::uint64_t serial)
    : request_id_(std::move(request_id)),
      escaped_path_(escaped_path.value_or("")),
      any_path_(!escaped_path),
      wanted_serial_(serial),
      newest_(true) {}

bool outcome_tracker::matches(const ostrel::journal_event& taken) const {
  if (wanted_serial_ != 0) {
    return taken.serial == wanted_serial_;
  }
  // Another sender may re-send this id with a path of its own: only both
  // together are this request's.
  return taken.request_id == request_id_ && (any_path_ || taken.path == escaped_path_);
}

void outcome_tracker::apply(const ostrel::journal_event& event) {
  fold_.apply(event);
  if (!matching_ || (ended_ && !newest_)) {
    return;
  }
  if ((!serial_ || newest_) && event.kind == ostrel::journal_event_kind::taken) {
    if (matches(event)) {
      serial_ = event.serial;
      ended_.reset();
    }
  } else if (serial_ && event.kind == ostrel::journal_event_kind::ended && event.serial == *serial_) {
    if (const ostrel::journal_run* run = fold_.just_ended()) {
      ended_ = *run;
    }
  }
}

bool outcome_tracker::wants(ostrel::journal_event_kind kind, std::uint64_t serial,
                            std::string_view request_id) const {
  switch (kind) {
    case ostrel::journal_event_kind::daemon:
    case ostrel::journal_event_kind::stopped:
      return true;
    case ostrel::journal_event_kind::waiting:
    case ostrel::journal_event_kind::pausing:
      // Only what undoes a stop is of use: the daemon, its stop and its pid
      // are what is judged, never what it does between runs.
      return fold_.daemon().activity == ostrel::daemon_activity::stopped;
    case ostrel::journal_event_kind::totals:
      return false;
    case ostrel::journal_event_kind::taken:
    case ostrel::journal_event_kind::started:
    case ostrel::journal_event_kind::ended:
    case ostrel::journal_event_kind::continued:
      break;
  }
  if (!matching_ || (ended_ && !newest_)) {
    return false;
  }
  if (kind == ostrel::journal_event_kind::taken) {
    if (wanted_serial_ != 0) {
      return serial == wanted_serial_;
    }
    return (!serial_ || newest_) && request_id == request_id_;
  }
  return serial_ && serial == *serial_;
}

ostrel::journal_reader::line_filter outcome_tracker::filter() const {
  return [this](ostrel::journal_event_kind kind, std::uint64_t serial, std::string_view request_id) {
    return wants(kind, serial, request_id);
  };
}

bool outcome_tracker::may_have_missed(std::uint64_t first_kept) const {
  return !ended_ && (!serial_ || *serial_ < first_kept);
}

wait_judgement outcome_tracker::judge(bool daemon_alive) const {
  wait_judgement judgement;
  const ostrel::journal_daemon& daemon = fold_.daemon();
  judgement.daemon_pid = daemon.pid;
  if (ended_) {
    judgement.verdict = wait_verdict::served;
    judgement.run = ended_;
    judgement.serial = ended_->serial;
    judgement.script_pid = ended_->script_pid;
    return judgement;
  }
  const ostrel::journal_run* const run = serial_ ? fold_.pending(*serial_) : nullptr;
  if (serial_) {
    judgement.serial = *serial_;
  }
  if (run != nullptr) {
    judgement.script_pid = run->script_pid;
  }
  if (!fold_.has_daemon()) {
    judgement.verdict = wait_verdict::no_daemon;
    return judgement;
  }
  const bool stopped = daemon.activity == ostrel::daemon_activity::stopped;
  if (!stopped && daemon_alive) {
    return judgement;
  }
  if (run != nullptr) {
    // Its daemon went while it was served: no later line of that daemon can
    // end it.
    ostrel::journal_run interrupted = *run;
    interrupted.outcome = ostrel::run_outcome::interrupted;
    interrupted.reason =
        "the daemon serving it (pid " + std::to_string(daemon.pid) + ") ended during the run";
    judgement.verdict = wait_verdict::served;
    judgement.run = std::move(interrupted);
    return judgement;
  }
  judgement.verdict = stopped ? wait_verdict::daemon_stopped : wait_verdict::daemon_gone;
  return judgement;
}

watch_opening open_journal_watch(const std::string& state_dir_path, const std::string& request_id,
                                 const std::string& escaped_path) {
  watch_opening opening;
  journal_watch watch{{}, state_dir_path,        outcome_tracker(request_id, escaped_path), {},
                      {}, ostrel::now_epoch_ms()};
  // The daemon and its state are in the journal's last lines.
  int error = watch.reader.open_tail(state_dir_path, {});
  if (error == 0) {
    error = watch.reader.read_new(
        [&watch](const ostrel::journal_event& event) { watch.tracker.apply(event); }, watch.tracker.filter());
  }
  if (error != 0) {
    opening.failure = reading_failure(state_dir_path, error);
    return opening;
  }
  watch.tracker.start_matching();
  // Before the request is sent, so that its end wakes this wait; where it
  // can't be made, the wait watches the directory as before.
  (void)watch.wake.make(state_dir_path, request_id);
  opening.watch.emplace(std::move(watch));
  return opening;
}

std::optional<std::string> refusal_to_send(const journal_watch& watch) {
  const ostrel::journal_daemon& daemon = watch.tracker.daemon();
  const daemon_check check = check_daemon(daemon, watch.state_dir_path);
  if (check.journal_failure != 0) {
    return "the daemon can no longer write its run journal (" +
           std::string(std::strerror(check.journal_failure)) + "); nothing was sent";
  }
  if (!watch.tracker.has_daemon()) {
    // A journal that names no daemon yet: its daemon writes the line next.
    return std::nullopt;
  }
  if (!check.alive || daemon.activity == ostrel::daemon_activity::stopped) {
    return "the daemon is not running: nothing was sent";
  }
  return std::nullopt;
}

wait_result wait_for_outcome(journal_watch& watch,
                             const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  // From here on, not before: a send that waits for room in a full queue
  // must still be ended by ^C.
  if (!watch.interruptions) {
    watch.interruptions = std::make_shared<interruption_signals>();
  }
  // Only where the daemon can't wake this wait alone.
  std::optional<directory_watch> changes;
  if (!watch.wake.valid()) {
    changes.emplace();
  }
  ostrel::unique_fd pidfd;
  pid_t watched_pid = 0;
  std::uint64_t watched_start = 0;
  bool watched_ended = false;
  bool pidfd_checked = false;
  wait_result result;
  const auto read_on = [&watch, &result]() {
    const auto apply = [&watch](const ostrel::journal_event& event) { watch.tracker.apply(event); };
    const ostrel::journal_reader::line_filter wanted = watch.tracker.filter();
    int error = watch.reader.read_new(apply, wanted);
    if (error == 0) {
      error = watch.reader.follow_name(apply, wanted);
    }
    if (error != 0) {
      result.failure = reading_failure(watch.state_dir_path, error);
      return false;
    }
    if (watch.reader.missed_runs() && watch.tracker.may_have_missed(watch.reader.missed_before())) {
      // The request's run may be among those compacted away unread.
      result.failure = "runs were compacted away before they were read";
      return false;
    }
    return true;
  };
  // Whether the next look reads the journal on, and when one last did.
  bool read_lines = true;
  steady_clock::time_point lines_read_at = steady_clock::now();
  for (;;) {
    // The watch comes before the look, so that no line after it is missed.
    if (changes) {
      (void)changes->watch(watch.state_dir_path);
    }
    if (read_lines) {
      if (!read_on()) {
        return result;
      }
      lines_read_at = steady_clock::now();
    }
    const ostrel::journal_daemon& daemon = watch.tracker.daemon();
    if (daemon.pid != watched_pid || daemon.start_time != watched_start) {
      watched_pid = daemon.pid;
      watched_start = daemon.start_time;
      pidfd.reset(watched_pid > 0 ? open_pidfd(watched_pid) : -1);
      watched_ended = watched_pid > 0 && !pidfd.valid() && errno == ESRCH;
      pidfd_checked = false;
    }
    // The start time is looked at after the pidfd is open: then the pidfd is
    // the daemon's and not that of a process given its pid later. Once it
    // has been, a pidfd that has told no end says the same, and the lock
    // alone is tested.
    const bool pidfd_tells = pidfd_checked && pidfd.valid() && !watched_ended;
    const daemon_check check =
        pidfd_tells ? check_lock(watch.state_dir_path) : check_daemon(daemon, watch.state_dir_path);
    pidfd_checked = pidfd.valid() && !watched_ended && check.alive;
    const bool alive = watched_pid > 0 && !watched_ended && check.alive;
    result.judgement = watch.tracker.judge(alive);
    if (!alive && result.judgement.verdict != wait_verdict::served) {
      // The run may have ended between the look and the liveness check: one
      // more look, now that the daemon is known to have gone.
      if (!read_on()) {
        return result;
      }
      result.judgement = watch.tracker.judge(false);
    }
    if (result.judgement.verdict != wait_verdict::served && check.journal_failure != 0) {
      // What the daemon serves now is no longer written down: no outcome
      // can come, nor a stop.
      result.judgement.verdict = wait_verdict::keep_waiting;
      result.journal_failure = check.journal_failure;
      return result;
    }
    if (result.judgement.verdict != wait_verdict::keep_waiting) {
      return result;
    }

    milliseconds interval = fallback_interval;
    if (deadline) {
      const auto left = std::chrono::ceil<milliseconds>(*deadline - steady_clock::now());
      if (left <= milliseconds::zero()) {
        if (!read_lines) {
          // What the journal holds decides, not what the last look skipped.
          read_lines = true;
          continue;
        }
        return result;
      }
      // An hour at most, to keep within poll's int.
      interval = std::min({interval, left, milliseconds(std::chrono::hours(1))});
    }
    const int interruptions = watch.interruptions->poll_fd();
    const int woken_by = changes ? changes->poll_fd() : watch.wake.poll_fd();
    pollfd fds[3] = {{woken_by, POLLIN, 0}, {pidfd.get(), POLLIN, 0}, {interruptions, POLLIN, 0}};
    const int ready = ::poll(fds, 3, static_cast<int>(interval.count()));
    read_lines = changes.has_value() || steady_clock::now() - lines_read_at >= lines_interval;
    if (ready <= 0 && !read_lines) {
      read_lines = !daemon_wakes(watch, check);
    }
    if (ready > 0) {
      if ((fds[2].revents & POLLIN) != 0) {
        if (const int signal = watch.interruptions->take(); signal != 0) {
          // One last look, so that an outcome already written is told.
          if (read_on()) {
            result.judgement = watch.tracker.judge(true);
          }
          if (result.judgement.verdict == wait_verdict::keep_waiting) {
            result.interrupted_by = signal;
          }
          return result;
        }
      }
      if ((fds[0].revents & POLLIN) != 0) {
        if (changes) {
          changes->drain();
        } else {
          watch.wake.drain();
          if (read_end_backwards(watch)) {
            result.judgement = watch.tracker.judge(true);
            return result;
          }
          read_lines = true;
        }
      }
      if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
        // Ended: the next look tells how.
        watched_ended = true;
        pidfd.reset();
        read_lines = true;
      }
    }
  }
}

std::string request_standing_text(const wait_judgement& judgement) {
  if (judgement.serial == 0) {
    return "the request is still queued";
  }
  std::string text = "it is being served (run " + std::to_string(judgement.serial);
  if (judgement.script_pid > 0) {
    text += ", script pid " + std::to_string(judgement.script_pid);
  }
  return text + ")";
}

std::string no_outcome_text(long long timeout_seconds, std::string_view standing) {
  return "no outcome within " + std::to_string(timeout_seconds) +
         (timeout_seconds == 1 ? " second" : " seconds") + "; " + std::string(standing);
}

}  // namespace ostrelctl
