// The per-request baseline: what the daemon does for one type-1 request, with
// nothing around it. N times: open the output file, spawn
// "<tool> bash <script>" with its stdout in that file, wait for it.
//
// ostrel_bench_direct COUNT TOOL SCRIPT OUTPUT
// Writes "r" to stdout when ready, starts on a byte from stdin, writes "d"
// when the last child has ended.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;  // NOLINT(readability-redundant-declaration)

int main(int argc, char** argv) {
  if (argc != 5) {
    (void)std::fputs("usage: ostrel_bench_direct COUNT TOOL SCRIPT OUTPUT\n", stderr);
    return 2;
  }
  const long count = std::strtol(argv[1], nullptr, 10);
  char* const tool = argv[2];
  const char* const output = argv[4];
  char bash[] = "bash";
  char* const child_argv[] = {tool, bash, argv[3], nullptr};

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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, tool, &actions, nullptr, child_argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    if (error != 0) {
      return 1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  byte = 'd';
  return ::write(STDOUT_FILENO, &byte, 1) == 1 ? 0 : 1;
}
