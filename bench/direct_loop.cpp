// The per-request baseline: what the daemon does for one type-1 request, with
// nothing around it. N times: open the output file, spawn
// "<tool> bash <script>" with its stdout in that file, wait for it.
//
// With STATE_DIR it does the rest of what a served request must cost as
// well, the least a program can do for it: the child's stderr goes into a
// pipe that is read once the child has ended, and a run record of 32 runs
// is written into STATE_DIR by the daemon's own writer (a new file renamed
// over the old) when the child has started and when it has ended.
//
// ostrel_bench_direct COUNT TOOL SCRIPT OUTPUT [STATE_DIR]
// Writes "r" to stdout when ready, starts on a byte from stdin, writes "d"
// when the last child has ended.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "run_record.hpp"
#include "state_file.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

ostrel::epoch_ms now_ms() {
  timespec now = {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<ostrel::epoch_ms>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A record as the daemon's looks after 32 served requests of the benchmark.
ostrel::daemon_record full_record(const char* output) {
  ostrel::daemon_record record;
  record.pid = ::getpid();
  record.activity = ostrel::daemon_activity::waiting;
  record.since = now_ms();
  for (std::size_t i = 0; i < ostrel::kept_runs; ++i) {
    ostrel::run_record run;
    run.serial = 1000 + i;
    run.path = output;
    run.taken = record.since;
    run.started = record.since;
    run.ended = record.since;
    run.outcome = ostrel::run_outcome::exited;
    record.runs.push_back(run);
  }
  return record;
}

// What the daemon's record says while the child runs, and once it has ended.
void write_record(ostrel::state_file_writer& writer, ostrel::daemon_record& record, pid_t child) {
  record.activity = child > 0 ? ostrel::daemon_activity::running : ostrel::daemon_activity::waiting;
  record.since = now_ms();
  record.serial = child > 0 ? record.runs.front().serial + 1 : 0;
  record.path = child > 0 ? record.runs.front().path : std::string();
  record.script_pid = child;
  if (child <= 0) {
    record.runs.pop_back();
    ostrel::run_record ended = record.runs.front();
    ++ended.serial;
    ended.ended = record.since;
    record.runs.insert(record.runs.begin(), ended);
  }
  if (!writer.write(ostrel::format_daemon_record(record))) {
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
  std::optional<ostrel::state_file_writer> writer;
  ostrel::daemon_record record;
  if (argc == 6) {
    writer.emplace(argv[5], [](int, const std::string& line) { (void)std::fputs(line.c_str(), stderr); });
    record = full_record(output);
  }

  char byte = 'r';
  if (::write(STDOUT_FILENO, &byte, 1) != 1 || ::read(STDIN_FILENO, &byte, 1) != 1) {
    return 1;
  }
  // The children get /dev/null as stdin, as the daemon's do in the benchmark.
  const int null_fd = ::open("/dev/null", O_RDONLY);
  ::dup2(null_fd, STDIN_FILENO);
  ::close(null_fd);

  for (long i = 0; i < count; ++i) {
    const int fd = ::open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) {
      std::perror(output);
      return 1;
    }
    int errors[2] = {-1, -1};
    if (writer && ::pipe2(errors, O_CLOEXEC) != 0) {
      return 1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    if (writer) {
      posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    }
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, tool, &actions, nullptr, child_argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    if (error != 0) {
      return 1;
    }
    if (writer) {
      ::close(errors[1]);
      (void)::fcntl(errors[0], F_SETFL, O_NONBLOCK);
      write_record(*writer, record, pid);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (writer) {
      drain(errors[0]);
      ::close(errors[0]);
      write_record(*writer, record, 0);
    }
  }
  byte = 'd';
  return ::write(STDOUT_FILENO, &byte, 1) == 1 ? 0 : 1;
}
