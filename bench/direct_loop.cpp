// The per-request baseline: what the daemon does for one type-1 request, with
// nothing around it. N times: open the output file, spawn
// "<tool> bash <script>" with its stdout in that file, wait for it.
//
// With STATE_DIR it does the rest of what a served request must cost as
// well, the least a program can do for it: the child's stderr goes into a
// pipe that is read once the child has ended, and the run journal in
// STATE_DIR gets the lines of a run from the daemon's own writer: taken and
// started when the child has started, ended and waiting when it has ended.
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

#include "journal.hpp"
#include "journal_writer.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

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
  std::optional<ostrel::journal_writer> writer;
  const std::string shown_output = ostrel::escape_record_text(output);
  if (argc == 6) {
    writer.emplace(argv[5], [](int, const std::string& line) { (void)std::fputs(line.c_str(), stderr); });
    writer->start(::getpid(), ostrel::process_start_time(::getpid()).value_or(0));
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
      (void)writer->taken(shown_output, "");
      writer->started(pid);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (writer) {
      drain(errors[0]);
      ::close(errors[0]);
      ostrel::run_end end;
      end.outcome = WIFEXITED(status) ? ostrel::run_outcome::exited : ostrel::run_outcome::killed;
      end.code = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
      writer->ended(end);
      writer->waiting();
      if (writer->failing()) {
        return 1;
      }
    }
  }
  byte = 'd';
  return ::write(STDOUT_FILENO, &byte, 1) == 1 ? 0 : 1;
}
