#include "child.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <stdexcept>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace ostrel_support {
namespace {

// The steps a child takes before its exec, named in the failure report.
enum class step : int { terminal, descriptors, groups, group, user, directory, exec };

const char* step_name(step failed) {
  static constexpr const char* names[] = {
      "controlling terminal", "descriptors", "setgroups", "setgid", "setuid", "chdir", "exec"};
  const auto index = static_cast<std::size_t>(failed);
  return index < std::size(names) ? names[index] : "?";
}

struct failure_report {
  step failed = step::exec;
  int error = 0;
};

struct descriptor_move {
  int from = -1;
  int to = -1;
};

// Sends the failed step to the parent and ends the child. Async-signal-safe.
[[noreturn]] void report_and_exit(int report_fd, step failed) {
  const failure_report report{failed, errno};
  // A report cut short fails the start all the same: the parent reads too few
  // bytes and says the child ended before its exec.
  const bool reported = ::write(report_fd, &report, sizeof report) == static_cast<ssize_t>(sizeof report);
  ::_exit(reported ? 127 : 126);
}

// The child comes with every signal blocked: the defaults go in first, so
// that no handler of the parent ever runs in it.
void reset_signal_state() {
  for (int sig = 1; sig < NSIG; ++sig) {
    (void)::signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Everything from here on runs in the child of a process that may have
// threads, in the parent's memory until the exec: system calls only, over
// what the parent prepared, and no return.
[[noreturn]] void run_child(const child_setup& setup, std::vector<descriptor_move>& moves, int null_fd,
                            int report_fd, char* const* argv) {
  reset_signal_state();
  if (!setup.terminal.empty()) {
    const int terminal = ::setsid() < 0 ? -1 : ::open(setup.terminal.c_str(), O_RDWR | O_CLOEXEC);
    if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) {
      report_and_exit(report_fd, step::terminal);
    }
    for (int target = 0; target < 3; ++target) {
      moves.push_back({terminal, target});  // capacity reserved by the parent
    }
  }
  // Copies above every number in play first, so that no move overwrites a
  // descriptor a later one still reads.
  int above = std::max(report_fd, null_fd) + 1;
  for (const descriptor_move& move : moves) {
    above = std::max({above, move.from + 1, move.to + 1});
  }
  report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, above);
  if (report_fd < 0) {
    ::_exit(127);
  }
  for (descriptor_move& move : moves) {
    move.from = move.from == null_stream ? null_fd : move.from;
    if ((move.from = ::fcntl(move.from, F_DUPFD_CLOEXEC, above)) < 0) {
      report_and_exit(report_fd, step::descriptors);
    }
  }
  for (const descriptor_move& move : moves) {
    if (::dup2(move.from, move.to) < 0) {
      report_and_exit(report_fd, step::descriptors);
    }
  }
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    report_and_exit(report_fd, step::descriptors);
  }
  for (const descriptor_move& move : moves) {
    if (move.to >= 3 && ::fcntl(move.to, F_SETFD, 0) != 0) {
      report_and_exit(report_fd, step::descriptors);
    }
  }
  if (setup.user) {
    if (::setgroups(0, nullptr) != 0) {
      report_and_exit(report_fd, step::groups);
    }
    if (::setgid(setup.user->gid) != 0) {
      report_and_exit(report_fd, step::group);
    }
    if (::setuid(setup.user->uid) != 0) {
      report_and_exit(report_fd, step::user);
    }
  }
  if (!setup.working_directory.empty() && ::chdir(setup.working_directory.c_str()) != 0) {
    report_and_exit(report_fd, step::directory);
  }
  if (setup.file_mask) {
    ::umask(*setup.file_mask);
  }
  if (setup.body) {
    ::close(report_fd);
    ::_exit(setup.body());
  }
  ::execve(setup.program.c_str(), argv, environ);
  report_and_exit(report_fd, step::exec);
}

}  // namespace

pid_t start_child(const child_setup& setup) {
  std::vector<std::string> words = setup.argv.empty() ? std::vector<std::string>{setup.program} : setup.argv;
  std::vector<char*> argv = argv_of(words);
  std::vector<descriptor_move> moves;
  moves.reserve(setup.passed.size() + 6);
  const int streams[3] = {setup.in, setup.out, setup.err};
  for (int target = 0; target < 3; ++target) {
    if (streams[target] != inherit_stream) {
      moves.push_back({streams[target], target});
    }
  }
  for (const auto& [ours, theirs] : setup.passed) {
    moves.push_back({ours, theirs});
  }
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int report[2] = {-1, -1};
  if (null_fd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    if (null_fd >= 0) {
      ::close(null_fd);
    }
    throw std::runtime_error("can not start " + setup.program + ": " + std::strerror(error));
  }
  sigset_t all;
  sigfillset(&all);
  sigset_t saved_mask;
  ::pthread_sigmask(SIG_BLOCK, &all, &saved_mask);
  // A program's child borrows our memory until its exec, so no copy of the
  // address space is made (the benchmark would count one in every start it
  // times); a body runs in a copy of its own.
  const pid_t pid = setup.body ? ::fork() : ::vfork();
  if (pid == 0) {
    ::close(report[0]);
    run_child(setup, moves, null_fd, report[1], argv.data());
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  ::close(report[1]);
  ::close(null_fd);
  failure_report failure;
  ssize_t got = 0;
  if (pid > 0) {
    while ((got = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
  }
  ::close(report[0]);
  if (pid > 0 && got == 0) {
    return pid;  // the exec closed the report pipe
  }
  std::string what = "can not start " + (setup.body ? std::string("a child") : setup.program);
  if (setup.user) {
    what += " as uid " + std::to_string(setup.user->uid) + " gid " + std::to_string(setup.user->gid);
  }
  if (pid < 0) {
    throw std::runtime_error(what + ": fork: " + std::strerror(fork_error));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof failure)) {
    throw std::runtime_error(what + ": the child ended before its exec");
  }
  throw std::runtime_error(what + ": " + step_name(failure.failed) + ": " + std::strerror(failure.error));
}

std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  return argv;
}

}  // namespace ostrel_support
