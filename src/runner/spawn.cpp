#include "spawn.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <utility>

#include "report.hpp"
#include "signal_policy.hpp"
#include "signals.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace ostrel {
namespace {

// The signals /proc/self/status gives as ignored or caught (SigIgn,
// SigCgt: 64 bits each, in hexadecimal): an open, a read and a close
// instead of a query of each signal. False where /proc can't tell.
bool non_default_from_proc(sigset_t& set) {
  const unique_fd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  std::array<char, 4096> text{};
  const ssize_t got = status.valid() ? ::read(status.get(), text.data(), text.size() - 1) : -1;
  if (got <= 0 || static_cast<std::size_t>(got) == text.size() - 1) {
    return false;
  }
  int found = 0;
  for (const char* field : {"\nSigIgn:\t", "\nSigCgt:\t"}) {
    const char* at = std::strstr(text.data(), field);
    if (at == nullptr) {
      return false;
    }
    char* end = nullptr;
    const unsigned long long mask = std::strtoull(at + std::strlen(field), &end, 16);
    if (end == at + std::strlen(field) || *end != '\n') {
      return false;
    }
    for (int sig = 1; sig < NSIG && sig <= 64; ++sig) {
      if ((mask >> (sig - 1)) & 1U) {
        sigaddset(&set, sig);
      }
    }
    ++found;
  }
  return found == 2;
}

// Signals whose disposition can differ from the default when a child
// starts: those the policy table catches or ignores in some phase, and
// those the scan finds (SIGCHLD in daemon mode, those the daemon was
// started with ignored). Nothing else changes a disposition, so one look is
// enough.
const sigset_t& signals_to_reset() {
  static const sigset_t reset = [] {
    sigset_t set;
    sigemptyset(&set);
    if (!non_default_from_proc(set)) {
      sigemptyset(&set);
      for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current = {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_DFL) {
          sigaddset(&set, sig);
        }
      }
    }
    const sigset_t table = signals_not_default();
    sigorset(&set, &set, &table);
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

std::uint64_t boottime_ns() {
  timespec now = {};
  (void)::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U + static_cast<std::uint64_t>(now.tv_nsec);
}

struct child_start {
  const char* program;
  const char* const* argv;
  int stdout_fd;
  int stderr_fd;
  volatile int exec_error;
  volatile std::uint64_t started_ns;
};

// The child, in the daemon's memory until its exec, on a stack of its own
// and with the signals that could run the daemon's code blocked: it makes
// system calls only and never returns.
int exec_child(void* argument) {
  auto* start = static_cast<child_start*>(argument);
  start->started_ns = boottime_ns();
  reset_dispositions();
  const bool output_ready = start->stdout_fd == STDOUT_FILENO
                                ? ::fcntl(STDOUT_FILENO, F_SETFD, 0) == 0
                                : ::dup2(start->stdout_fd, STDOUT_FILENO) == STDOUT_FILENO;
  const bool errors_ready = start->stderr_fd < 0 || ::dup2(start->stderr_fd, STDERR_FILENO) == STDERR_FILENO;
  if (output_ready && errors_ready && ::close_range(STDERR_FILENO + 1, ~0U, 0) == 0) {
    ::sigprocmask(SIG_SETMASK, &original_signal_mask(), nullptr);
    // execve's argv is not const only for historical reasons; it is not written.
    ::execve(start->program,
             const_cast<char* const*>(start->argv),  // NOLINT(cppcoreguidelines-pro-type-const-cast)
             environ);
  }
  start->exec_error = errno;
  std::_Exit(127);
}

// The child's stack, in the caller's frame: the caller is suspended until
// the child has made its exec (CLONE_VFORK), and the child needs a few
// hundred bytes for its system calls.
constexpr std::size_t child_stack_size = 16384;

}  // namespace

const sigset_t& signals_held_at_spawn() { return signals_to_reset(); }

// Not posix_spawn, for the trivial figure (daemon/direct <= 1.05): it sets or
// queries every signal's disposition in the child, one system call each,
// about 45 us per request here. The child resets only those that can differ,
// and the caller has blocked them already (no mask set and restored here).
// The pidfd comes with the start: the wait needs no signalfd read for the
// script's end.
int spawn_child(pid_t& pid, unique_fd& pidfd, creation_bounds& created, const char* program,
                const char* const argv[], int stdout_fd, int stderr_fd) {
  (void)signals_to_reset();                              // the first scan runs here, not in the child
  alignas(16) std::array<char, child_stack_size> stack;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  child_start start{program, argv, stdout_fd, stderr_fd, 0, 0};
  int child_pidfd = -1;
  created.before_ns = boottime_ns();
  const pid_t child = ::clone(exec_child, stack.data() + stack.size(),
                              CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &start, &child_pidfd);
  const int error = child < 0 ? errno : start.exec_error;
  unique_fd owned(child > 0 ? child_pidfd : -1);
  if (child > 0 && error != 0) {
    // The child could not run the program and has ended; reap it.
    (void)::waitpid(child, nullptr, 0);
  }
  if (error == 0) {
    pid = child;
    pidfd = std::move(owned);
    created.after_ns = start.started_ns;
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
