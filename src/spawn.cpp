#include "spawn.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>

#include "report.hpp"
#include "signals.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace ostrel {
namespace {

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

// In a new child: the default disposition for every signal that may have
// another.
void reset_dispositions() {
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  const sigset_t& reset = signals_to_reset();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&reset, sig) == 1) {
      (void)::sigaction(sig, &default_action, nullptr);
    }
  }
}

// The vfork child: it runs on our stack with every signal blocked, so it
// makes system calls only and never returns.
[[noreturn]] void exec_child(const char* program, const char* const argv[], int stdout_fd, int stderr_fd,
                             volatile int& exec_error) {
  reset_dispositions();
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

// Not posix_spawn, for the trivial figure (daemon/direct <= 1.05): it sets or
// queries every signal's disposition in the child, one system call each,
// about 45 us per request here. The child resets only those that can differ.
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
  reset_dispositions();
  // A write to a system log gone away must not end the logger, and the
  // leftover's stderr with it.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  (void)::sigaction(SIGPIPE, &ignore, nullptr);
  // The journal's socket and the system log's are opened again, as the
  // child's own, at its first line: close_range below takes the daemon's.
  forget_system_log();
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

}  // namespace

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
        close_system_log();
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

}  // namespace ostrel
