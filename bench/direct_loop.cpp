// The per-request baseline: what the daemon does for one type-1 request, with
// nothing around it. N times: open the output file, spawn
// "<tool> bash <script>" with its stdout in that file, wait for it.
//
// With STATE_DIR it does the rest of what a served request must cost as
// well, the least a program can do for it: the child's stderr goes into a
// pipe that is read once the child has ended, and the run's lines are
// appended to a journal in STATE_DIR, each by one write(2) of a line made
// on the stack to a descriptor opened once with O_APPEND: taken (with the
// path escaped as the daemon escapes it) before the spawn, started after
// it, ended (with its duration from CLOCK_MONOTONIC) and waiting after the
// reap; taken and ended are put on disk with fdatasync(2), as the daemon
// must. The daemon's compaction, once every 1,000 or so runs, is left out.
//
// ostrel_bench_direct COUNT TOOL SCRIPT OUTPUT [STATE_DIR]
// Writes "r" to stdout when ready, starts on a byte from stdin, writes "d"
// when the last child has ended.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "escaping.hpp"
#include "journal.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

std::int64_t clock_ms(clockid_t clock) {
  timespec now = {};
  ::clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// One event's line, as the daemon's journal has it, in one write.
template <typename... Fields>
void append(int journal, const char* format, Fields... fields) {
  std::array<char, 512> line;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  const std::int64_t now = clock_ms(CLOCK_REALTIME);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
  const int length = std::snprintf(line.data(), line.size(), format, static_cast<long long>(now / 1000),
                                   static_cast<int>(now % 1000), fields...);
  if (length <= 0 || static_cast<std::size_t>(length) >= line.size() ||
      ::write(journal, line.data(), static_cast<std::size_t>(length)) != length) {
    std::exit(1);
  }
}

// Reads what the pipe holds without waiting.
void drain(int pipe_fd) {
  std::array<char, 4096> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  while (::read(pipe_fd, buffer.data(), buffer.size()) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    (void)std::fputs("usage: ostrel_bench_direct COUNT TOOL SCRIPT OUTPUT [STATE_DIR]\n", stderr);
    return 2;
  }
  const long count = std::strtol(argv[1], nullptr, 10);
  char* const tool = argv[2];
  const char* const output = argv[4];
  char bash[] = "bash";
  char* const child_argv[] = {tool, bash, argv[3], nullptr};
  int journal = -1;
  if (argc == 6) {
    const std::string path = std::string(argv[5]) + "/bench-journal";
    journal = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0640);
    if (journal < 0) {
      std::perror(path.c_str());
      return 1;
    }
  }

  char byte = 'r';
  if (::write(STDOUT_FILENO, &byte, 1) != 1 || ::read(STDIN_FILENO, &byte, 1) != 1) {
    return 1;
  }
  // The children get /dev/null as stdin, as the daemon's do in the benchmark.
  const int null_fd = ::open("/dev/null", O_RDONLY);
  ::dup2(null_fd, STDIN_FILENO);
  ::close(null_fd);

  const pid_t self = ::getpid();
  for (long i = 0; i < count; ++i) {
    const long serial = i + 1;
    if (journal >= 0) {
      append(journal, "taken\t%lld.%03d\tserial=%ld\tpath=%s\trequest-id=ctl-%d-%ld\n", serial,
             ostrel::escape_control_characters(output).c_str(), static_cast<int>(self), serial);
      (void)::fdatasync(journal);
    }
    const std::int64_t started = clock_ms(CLOCK_MONOTONIC);
    const int fd = ::open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) {
      std::perror(output);
      return 1;
    }
    int errors[2] = {-1, -1};
    if (journal >= 0 && ::pipe2(errors, O_CLOEXEC) != 0) {
      return 1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    if (journal >= 0) {
      posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    }
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, tool, &actions, nullptr, child_argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    if (error != 0) {
      return 1;
    }
    if (journal >= 0) {
      ::close(errors[1]);
      (void)::fcntl(errors[0], F_SETFL, O_NONBLOCK);
      append(journal, "started\t%lld.%03d\tserial=%ld\tscript-pid=%d\n", serial, static_cast<int>(pid));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (journal >= 0) {
      drain(errors[0]);
      ::close(errors[0]);
      const std::int64_t duration = clock_ms(CLOCK_MONOTONIC) - started;
      append(journal, "ended\t%lld.%03d\tserial=%ld\toutcome=exited\tcode=%d\tduration=%lld.%03d\n", serial,
             WEXITSTATUS(status), static_cast<long long>(duration / 1000), static_cast<int>(duration % 1000));
      (void)::fdatasync(journal);
      append(journal, "waiting\t%lld.%03d\n");
    }
  }
  byte = 'd';
  return ::write(STDOUT_FILENO, &byte, 1) == 1 ? 0 : 1;
}
