#include "script_runner.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "escaping.hpp"
#include "host_paths.hpp"
#include "report.hpp"
#include "script_stderr.hpp"
#include "signals.hpp"
#include "unique_fd.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace ostrel {
namespace {

// The files the daemon holds open for writing: the PID file, the log file,
// and stdout and stderr when they are regular files (stdout takes the
// heartbeat lines without -l). Output written into one would destroy it.
// Looked at once per request, as the output file is checked against them
// before and after its open.
class daemon_files {
 public:
  explicit daemon_files(const daemon_state& state) {
    add(state.pid_fd.get(), false);
    add(state.log_stream.file_descriptor(), false);
    add(state.journal.file_descriptor(), false);
    // On a terminal, a pipe or /dev/null a standard stream is none of the
    // daemon's own files.
    add(STDOUT_FILENO, true);
    add(STDERR_FILENO, true);
  }

  [[nodiscard]] bool hold(const struct stat& file) const {
    return std::any_of(
        held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count_),
        [&file](const held_file& held) { return held.device == file.st_dev && held.inode == file.st_ino; });
  }

 private:
  struct held_file {
    dev_t device = 0;
    ino_t inode = 0;
  };

  void add(int fd, bool regular_only) {
    struct stat status = {};
    if (fd >= 0 && ::fstat(fd, &status) == 0 && (!regular_only || S_ISREG(status.st_mode))) {
      held_.at(count_++) = {status.st_dev, status.st_ino};
    }
  }

  std::array<held_file, 5> held_{};
  std::size_t count_ = 0;
};

// The names of the files the daemon makes in its state directory, also those
// of older versions that may remain there.
constexpr std::string_view state_dir_names[] = {journal_file_name, journal_temp_file_name, "state",
                                                ".state.new"};

// Whether path names one of them: its directory is the state directory
// (however it is reached) and its last part one of the names.
bool names_state_file(const char* path) {
  const std::string_view whole(path);
  const std::size_t slash = whole.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
  if (std::ranges::none_of(state_dir_names, [name](std::string_view own) { return name == own; })) {
    return false;
  }
  const std::string directory = slash == std::string_view::npos ? "."
                                : slash == 0                    ? "/"
                                                                : std::string(whole.substr(0, slash));
  struct stat named = {};
  struct stat state_dir = {};
  return ::stat(directory.c_str(), &named) == 0 && ::stat(state_dir_path, &state_dir) == 0 &&
         named.st_dev == state_dir.st_dev && named.st_ino == state_dir.st_ino;
}

// Files of these filesystems pass for regular files, but writing one sets
// something in the kernel or in a process (/proc/self/oom_score_adj, a
// cgroup's limits, an EFI variable...), or the output is lost (a message
// queue takes the first message of it and reports success).
bool on_pseudo_filesystem(int fd) {
  // Not in every linux/magic.h.
  constexpr unsigned long configfs_magic = 0x62656570;
  constexpr unsigned long fusectl_magic = 0x65735543;
  constexpr unsigned long mqueue_magic = 0x19800202;
  static constexpr unsigned long pseudo_filesystems[] = {
      PROC_SUPER_MAGIC,    SYSFS_MAGIC,    DEVPTS_SUPER_MAGIC, mqueue_magic,         CGROUP_SUPER_MAGIC,
      CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC,   DEBUGFS_MAGIC,      TRACEFS_MAGIC,        SECURITYFS_MAGIC,
      configfs_magic,      PSTOREFS_MAGIC, EFIVARFS_MAGIC,     fusectl_magic,        BINFMTFS_MAGIC,
      SELINUX_MAGIC,       SMACK_MAGIC,    AAFS_MAGIC,         RDTGROUP_SUPER_MAGIC, USBDEVICE_SUPER_MAGIC,
      NSFS_MAGIC,
  };
  struct statfs filesystem = {};
  if (::fstatfs(fd, &filesystem) != 0) {
    return true;  // what can't be told is not written
  }
  const auto type = static_cast<unsigned long>(filesystem.f_type);
  return std::ranges::any_of(pseudo_filesystems, [type](unsigned long pseudo) { return type == pseudo; });
}

// Logs the refusal and keeps its reason, for the run journal.
unique_fd refuse_output_file(const std::string& shown_path, failure_reason reason, const char*& refusal) {
  report_run_outcome("refused");
  log_and_print_failure(reason, "Can not open output file: %s", shown_path.c_str());
  refusal = reason.text();
  return {};
}

// The output file, or none with the reason in refusal.
unique_fd open_output_file(const daemon_state& state, const char* path, const std::string& shown_path,
                           const char*& refusal) {
  const daemon_files held(state);
  struct stat named = {};
  if (names_state_file(path) || (::lstat(path, &named) == 0 && held.hold(named))) {
    return refuse_output_file(shown_path, "In use by the daemon", refusal);
  }
  // O_NONBLOCK keeps a FIFO without a reader from hanging the daemon. The
  // file is emptied only once it is known to be one we may write.
  unique_fd fd(::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0640));
  if (!fd.valid()) {
    return refuse_output_file(shown_path, errno, refusal);
  }
  struct stat status = {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || on_pseudo_filesystem(fd.get())) {
    return refuse_output_file(shown_path, "Not a regular file", refusal);
  }
  if (held.hold(status)) {
    // The name was swapped after the first look.
    return refuse_output_file(shown_path, "In use by the daemon", refusal);
  }
  if (::ftruncate(fd.get(), 0) != 0) {
    return refuse_output_file(shown_path, errno, refusal);
  }
  // Of the flags that F_SETFL changes, the file was opened with O_NONBLOCK alone.
  (void)::fcntl(fd.get(), F_SETFL, 0);
  return fd;
}

sigset_t signals_of_the_wait() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGCHLD);
  return set;
}

using steady = std::chrono::steady_clock;

// The time-out of one run, with the values it started with: at the limit
// the script is asked to end (SIGTERM, which sudo passes on), after the
// grace it is made to (SIGKILL). No limit, no timer.
class script_deadline {
 public:
  script_deadline(std::int32_t timeout, std::int32_t grace) : timeout_(timeout), grace_(grace) {
    if (timeout_ > 0) {
      next_step_at_ = steady::now() + std::chrono::seconds(timeout_);
    }
  }

  // What ppoll waits at most until the next step: null for ever.
  const timespec* time_left() {
    if (!next_step_at_) {
      return nullptr;
    }
    const auto left = std::max(steady::duration::zero(), *next_step_at_ - steady::now());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    left_.tv_sec = static_cast<time_t>(seconds.count());
    left_.tv_nsec =
        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
    return &left_;
  }

  [[nodiscard]] bool due() const { return next_step_at_ && steady::now() >= *next_step_at_; }

  // Takes the step that is due, if one is. Only for a script not yet reaped.
  void act(pid_t pid) {
    if (!due()) {
      return;
    }
    if (!timed_out_) {
      log_error("Upgrade script %s timed out after %d seconds", upgrade_script_path, timeout_);
      (void)::kill(pid, SIGTERM);
      timed_out_ = true;
      next_step_at_ = steady::now() + std::chrono::seconds(grace_);
    } else {
      (void)::kill(pid, SIGKILL);
      log_error("Upgrade script %s killed after a grace of %d seconds", upgrade_script_path, grace_);
      next_step_at_.reset();
    }
  }

  [[nodiscard]] bool timed_out() const { return timed_out_; }

 private:
  std::int32_t timeout_;
  std::int32_t grace_;
  std::optional<steady::time_point> next_step_at_;
  timespec left_ = {};
  bool timed_out_ = false;
};

const sigset_t& signals_to_reset();

// The sibling of spawn_child for a child that goes on with code of the
// daemon instead of a program. body runs in a grandchild: its parent ends at
// once and is reaped here, so the daemon never waits for the grandchild nor
// hears of its end, and the grandchild is adopted by init (or the service
// manager). It holds kept_fd as stdin, /dev/null as stdout and stderr, and
// no other descriptor: not the PID file and its lock, not the signalfd, not
// the log file. Its signal dispositions are the defaults (so the service's
// stop ends it), but SIGPIPE is ignored; its mask is the one the daemon
// started with. It ends when body returns. Returns 0 or the errno of the
// failed fork.
int start_detached_child(int kept_fd, const std::function<void()>& body);

void log_stderr_line(std::string_view line) {
  log_warning("Upgrade script %s: %.*s", upgrade_script_path, static_cast<int>(line.size()), line.data());
}

// The script's stderr pipe: each line goes to the system log through the
// collector, which cuts and caps them, and the last is kept for the record.
// The reader keeps the write end open as well, so that the script's end is
// one wake-up, its SIGCHLD, and not two (the pipe's end comes first, from the
// exiting child's closing of its descriptors): the pipe never ends under the
// wait, and is drained once the script has been reaped.
//
// A process the script leaves running (a service an init script starts) may
// still hold the write end as its stderr. Closing the read end would kill it
// with SIGPIPE at its next line, and reading on in the daemon would need a
// second wait beside msgrcv, which can't be polled. So the read end goes to a
// logger of its own, a detached child that goes on with the same collector
// (its cap and count included) and ends at the pipe's end: the daemon holds
// nothing of the pipe once the script is reaped, waits for nothing and costs
// nothing while idle, and the leftover's stderr works as long as it lives.
class stderr_reader {
 public:
  // Both ends close-on-exec, the read end non-blocking; without a pipe
  // (both invalid) the reader reads nothing.
  stderr_reader(unique_fd read_end, unique_fd write_end)
      : pipe_(std::move(read_end)), write_end_(std::move(write_end)) {}

  // -1 once the pipe has been closed: poll passes over it then.
  [[nodiscard]] int descriptor() const { return pipe_.get(); }
  // The script's stderr: -1 without a pipe.
  [[nodiscard]] int write_end() const { return write_end_.get(); }

  // One read of what the pipe holds; at its end, the rest is told and the
  // pipe closed. One read at a time, so that a flood never keeps the wait
  // from its signals and its time-out.
  void read_some() {
    const ssize_t got = read_into_collector();
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
      finish();
    }
  }

  // Once the script is reaped: what is there, without waiting. At the
  // pipe's end, the rest is told; while something the script left running
  // still holds the pipe, it goes to the logger.
  void drain() {
    write_end_.reset();
    for (std::size_t reads = 0; pipe_.valid() && reads < drain_reads_max; ++reads) {
      const ssize_t got = read_into_collector();
      if (got > 0 || (got < 0 && errno == EINTR)) {
        continue;
      }
      if (got < 0 && errno == EAGAIN) {
        break;
      }
      finish();
      return;
    }
    if (pipe_.valid()) {
      hand_to_logger();
    }
  }

  [[nodiscard]] const std::string& last_line() const { return collector_.last_line(); }

 private:
  // A writer that goes on after the script can't hold the daemon: at most
  // this many reads once the script has been reaped.
  static constexpr std::size_t drain_reads_max = 64;
  static constexpr std::size_t read_bytes = 4096;

  // One read, what it gave fed to the collector; returns what read returned.
  // The buffer is made at the first read, and not cleared: a script that
  // writes nothing on its stderr costs no page for it, and the wait's stack
  // stays shallow.
  ssize_t read_into_collector() {
    if (!buffer_) {
      buffer_ = std::make_unique_for_overwrite<char[]>(read_bytes);
    }
    const ssize_t got = ::read(pipe_.get(), buffer_.get(), read_bytes);
    if (got > 0) {
      collector_.feed(std::string_view(buffer_.get(), static_cast<std::size_t>(got)), emit_);
    }
    return got;
  }

  void finish() {
    write_end_.reset();
    if (!pipe_.valid()) {
      return;
    }
    pipe_.reset();
    if (const std::uint64_t not_logged = collector_.finish(emit_); not_logged > 0) {
      log_warning("... %llu more lines not logged", static_cast<unsigned long long>(not_logged));
    }
  }

  // The daemon's part ends here; the count of lines past the cap is told by
  // the logger, at the pipe's end. Without a logger the pipe is closed, as
  // it always was.
  void hand_to_logger() {
    const int error = start_detached_child(pipe_.get(), [this] { log_until_the_end(); });
    if (error != 0) {
      log_failure(error, "Can not start a logger for the stderr of upgrade script: %s", upgrade_script_path);
      finish();
      return;
    }
    pipe_.reset();
  }

  // In the logger, with the pipe as stdin: blocking reads to the end.
  void log_until_the_end() {
    (void)pipe_.release();  // closed with the daemon's other descriptors
    pipe_.reset(STDIN_FILENO);
    (void)::fcntl(pipe_.get(), F_SETFL, 0);
    for (;;) {
      const ssize_t got = read_into_collector();
      if (got == 0 || (got < 0 && errno != EINTR)) {
        break;
      }
    }
    finish();
  }

  unique_fd pipe_;
  unique_fd write_end_;
  script_stderr_collector collector_;
  const script_stderr_collector::line_callback emit_ = log_stderr_line;
  std::unique_ptr<char[]> buffer_;
};

// In daemon mode stderr is /dev/null, so the script's goes into a pipe that
// the daemon reads. Without a pipe (the failure is logged) the script keeps
// the daemon's stderr.
stderr_reader open_stderr_pipe() {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    log_failure(errno, "Can not make a pipe for the stderr of upgrade script: %s", upgrade_script_path);
    return {unique_fd(), unique_fd()};
  }
  unique_fd read_end(ends[0]);
  unique_fd write_end(ends[1]);
  // The read end alone: the script's writes still block on a full pipe.
  (void)::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
  return {std::move(read_end), std::move(write_end)};
}

// The signals around a script, from before its start to the end of the wait
// for it. SIGINT, SIGTERM, SIGHUP and SIGCHLD are blocked and taken from a signalfd:
// one ppoll waits for them, the stderr pipe and the time-out together. The
// child's end is reaped here, what a signal does is the policy's. SIGQUIT is
// ignored meanwhile, and SIGCHLD has its default action: in daemon mode it is
// ignored, and the kernel would reap the child before we could read its
// status.
class script_wait {
  // The signalfd, made at the first run and kept in the state: it reads
  // only what is blocked, so between runs it takes nothing. -1 with errno
  // when it can't be made.
  static int wait_signals(daemon_state& state, const sigset_t& set) {
    if (!state.script_signals.valid()) {
      state.script_signals.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    }
    return state.script_signals.get();
  }

 public:
  // Acts on a SIGHUP that came since the message arrived, before the start.
  explicit script_wait(daemon_state& state)
      : state_(state),
        blocked_(wait_set_),
        signals_(wait_signals(state, wait_set_)),
        failure_(signals_ >= 0 ? 0 : errno),
        first_step_(act_on_signals(state, daemon_phase::running_script)),
        quit_ignored_(SIGQUIT, SIG_IGN),
        child_default_(SIGCHLD, SIG_DFL) {}

  // 0, or the errno that keeps the wait from being made; then no script
  // may start.
  [[nodiscard]] int failure() const { return failure_; }

  // Returns the child's status once it has ended, or none when it can not be
  // waited for. The script's stderr, when it is a pipe, is read meanwhile
  // and drained at the end.
  std::optional<int> until_ended(pid_t pid, script_deadline& deadline, stderr_reader* script_stderr) {
    follow(first_step_);
    for (;;) {
      std::array<pollfd, 2> watched = {
          {{signals_, POLLIN, 0}, {script_stderr != nullptr ? script_stderr->descriptor() : -1, POLLIN, 0}}};
      // The one place that blocks while the script runs.
      if (::ppoll(watched.data(), watched.size(), deadline.time_left(), nullptr) < 0 && errno != EINTR) {
        log_failure(errno, "Can not wait for upgrade script: %s", upgrade_script_path);
        return std::nullopt;
      }
      if (watched[1].revents != 0) {
        script_stderr->read_some();
      }
      const bool child_changed = watched[0].revents != 0 && take_signals();
      // The reap comes before the deadline: a script that has ended is not
      // timed out, however late this wake-up (a stalled system log, a
      // stopped daemon), and is sent no signal. Unreaped, its pid can't be
      // another process's.
      if (!child_changed && !deadline.due()) {
        continue;
      }
      int status = 0;
      const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
      if (reaped == pid) {
        if (script_stderr != nullptr) {
          script_stderr->drain();
        }
        return status;
      }
      if (reaped < 0 && errno != EINTR) {
        log_failure(errno, "Can not wait for upgrade script: %s", upgrade_script_path);
        return std::nullopt;
      }
      deadline.act(pid);
    }
  }

 private:
  // Acts on the signals taken; true when SIGCHLD was among them.
  bool take_signals() {
    bool child_changed = false;
    signalfd_siginfo taken = {};
    while (::read(signals_, &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken)) {
      const auto sig = static_cast<int>(taken.ssi_signo);
      if (record_signal(sig)) {
        follow(act_on_signals(state_, daemon_phase::running_script));
      } else {
        child_changed = child_changed || sig == SIGCHLD;
      }
    }
    return child_changed;
  }

  // From a held stop on, a second SIGINT or SIGTERM must end the daemon at
  // once, also while a script hangs: they are no longer blocked, and their
  // default action is back.
  void follow(next_step step) {
    if (step != next_step::stop_after_script || sigint_unblocked_) {
      return;
    }
    sigint_unblocked_ = true;
    sigset_t sigint_only;
    sigemptyset(&sigint_only);
    sigaddset(&sigint_only, SIGINT);
    sigaddset(&sigint_only, SIGTERM);
    ::sigprocmask(SIG_UNBLOCK, &sigint_only, nullptr);
  }

  daemon_state& state_;
  sigset_t wait_set_ = signals_of_the_wait();
  signal_mask_guard blocked_;
  int signals_;
  int failure_;
  next_step first_step_;
  disposition_guard quit_ignored_;
  disposition_guard child_default_;
  bool sigint_unblocked_ = false;
};

void log_outcome(int status) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code == 0) {
      log_info("Upgrade script %s exited with status %d", upgrade_script_path, code);
    } else {
      log_error("Upgrade script %s exited with status %d", upgrade_script_path, code);
    }
  } else if (WIFSIGNALED(status)) {
    log_error("Upgrade script %s killed by signal %d", upgrade_script_path, WTERMSIG(status));
  }
}

void set_outcome(run_end& run, int status) {
  if (WIFSIGNALED(status)) {
    run.outcome = run_outcome::killed;
    run.code = WTERMSIG(status);
  } else {
    run.outcome = run_outcome::exited;
    run.code = WEXITSTATUS(status);
  }
}

// Signals whose disposition can differ from the default when a child
// starts: the four the daemon sets itself, and those it was started with
// ignored. Nothing else changes a disposition, so one scan is enough.
const sigset_t& signals_to_reset() {
  static const sigset_t reset = [] {
    sigset_t set;
    sigemptyset(&set);
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction current = {};
      if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_DFL) {
        sigaddset(&set, sig);
      }
    }
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
      sigaddset(&set, sig);
    }
    return set;
  }();
  return reset;
}

// The vfork child: it runs on our stack with every signal blocked, so it
// makes system calls only and never returns.
[[noreturn]] void exec_child(const char* program, const char* const argv[], int stdout_fd, int stderr_fd,
                             volatile int& exec_error) {
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  const sigset_t& reset = signals_to_reset();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&reset, sig) == 1) {
      (void)::sigaction(sig, &default_action, nullptr);
    }
  }
  const bool output_ready = stdout_fd == STDOUT_FILENO ? ::fcntl(STDOUT_FILENO, F_SETFD, 0) == 0
                                                       : ::dup2(stdout_fd, STDOUT_FILENO) == STDOUT_FILENO;
  const bool errors_ready = stderr_fd < 0 || ::dup2(stderr_fd, STDERR_FILENO) == STDERR_FILENO;
  if (output_ready && errors_ready && ::close_range(STDERR_FILENO + 1, ~0U, 0) == 0) {
    ::sigprocmask(SIG_SETMASK, &original_signal_mask(), nullptr);
    // execve's argv is not const only for historical reasons; it is not written.
    ::execve(program, const_cast<char* const*>(argv),  // NOLINT(cppcoreguidelines-pro-type-const-cast)
             environ);
  }
  exec_error = errno;
  ::_exit(127);
}

}  // namespace

// Not posix_spawn: it sets or queries every signal's disposition in the
// child, one system call each, which cost about 45 us per request here. The
// child below resets only the signals that can differ from the default.
int spawn_child(pid_t& pid, const char* program, const char* const argv[], int stdout_fd, int stderr_fd) {
  (void)signals_to_reset();  // the first scan runs here, not in the child
  sigset_t all_signals;
  sigfillset(&all_signals);
  pid_t child = 0;
  int error = 0;
  {
    const signal_mask_guard all_blocked(all_signals, SIG_SETMASK);
    volatile int exec_error = 0;
    child = ::vfork();
    if (child == 0) {
      exec_child(program, argv, stdout_fd, stderr_fd, exec_error);
    }
    error = child < 0 ? errno : exec_error;
  }
  if (child > 0 && error != 0) {
    // The child could not run the program and has ended; reap it.
    (void)::waitpid(child, nullptr, 0);
  }
  if (error == 0) {
    pid = child;
  }
  return error;
}

namespace {

// The grandchild of start_detached_child, before its body: every signal is
// still blocked, as it was at the fork.
void become_detached_child(int kept_fd) {
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  const sigset_t& reset = signals_to_reset();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&reset, sig) == 1) {
      (void)::sigaction(sig, &default_action, nullptr);
    }
  }
  // A write to a system log gone away must not end the logger, and the
  // leftover's stderr with it.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  (void)::sigaction(SIGPIPE, &ignore, nullptr);
  close_system_log();
  if (kept_fd != STDIN_FILENO) {
    (void)::dup2(kept_fd, STDIN_FILENO);
  }
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    (void)::dup2(null_fd, STDOUT_FILENO);
    (void)::dup2(null_fd, STDERR_FILENO);
  }
  (void)::close_range(STDERR_FILENO + 1, ~0U, 0);
  open_system_log();
  ::sigprocmask(SIG_SETMASK, &original_signal_mask(), nullptr);
}

int start_detached_child(int kept_fd, const std::function<void()>& body) {
  (void)signals_to_reset();
  sigset_t all_signals;
  sigfillset(&all_signals);
  pid_t parent = 0;
  {
    const signal_mask_guard all_blocked(all_signals, SIG_SETMASK);
    parent = ::fork();
    if (parent == 0) {
      const pid_t child = ::fork();
      if (child == 0) {
        become_detached_child(kept_fd);
        body();
        ::_exit(0);
      }
      ::_exit(child > 0 ? 0 : errno);
    }
  }
  if (parent < 0) {
    return errno;
  }
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(parent, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped != parent) {
    return 0;  // ECHILD: reaped by the kernel, where SIGCHLD is ignored
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : EAGAIN;
}

}  // namespace

run_end run_upgrade_script(daemon_state& state, const char* output_path,
                           const std::function<void(pid_t)>& on_started) {
  run_end run;
  const std::string shown_path = escape_control_characters(output_path);
  const char* refusal = nullptr;
  unique_fd output = open_output_file(state, output_path, shown_path, refusal);
  if (!output.valid()) {
    run.outcome = run_outcome::refused;
    run.reason = escape_control_characters(refusal);
    return run;
  }
  log_info("Running upgrade script %s, output to %s", upgrade_script_path, shown_path.c_str());

  script_wait wait(state);
  std::optional<stderr_reader> script_stderr;
  if (state.options.run_as_daemon == 1) {
    script_stderr.emplace(open_stderr_pipe());
  }

  const char* const argv[] = {sudo_path, "bash", upgrade_script_path, nullptr};
  pid_t pid = 0;
  const int error = wait.failure() != 0 ? wait.failure()
                                        : spawn_child(pid, sudo_path, argv, output.get(),
                                                      script_stderr ? script_stderr->write_end() : -1);
  output.reset();
  if (error != 0) {
    report_run_outcome("not-started");
    log_and_print_failure(error, "Can not start upgrade script: %s", upgrade_script_path);
    run.outcome = run_outcome::not_started;
    run.reason = escape_control_characters(failure_reason(error).text());
    return run;
  }
  // The limits as they are when the script starts, after a SIGHUP that came
  // before; one during the run changes only the next run's.
  script_deadline deadline(state.script_timeout, state.script_kill_grace);
  on_started(pid);
  const std::optional<int> status =
      wait.until_ended(pid, deadline, script_stderr ? &*script_stderr : nullptr);
  if (script_stderr) {
    run.stderr_last = script_stderr->last_line();
  }
  if (status) {
    set_outcome(run, *status);
    if (deadline.timed_out()) {
      run.outcome = run_outcome::timed_out;
    }
    report_run_outcome(run_outcome_name(run.outcome), run.code);
    log_outcome(*status);
  } else {
    // The child is beyond our reach; what became of it is unknown.
    run.outcome = run_outcome::not_started;
    run.reason = "Can not wait for upgrade script";
  }
  return run;
}

}  // namespace ostrel
