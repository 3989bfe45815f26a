#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "child.hpp"
#include "temp_directory.hpp"
#include "unique_fd.hpp"

// The helper that starts every child of the tests and the benchmark.
namespace ostrel_support {
namespace {

std::string read_all(int fd) {
  std::string text;
  char chunk[512];
  for (ssize_t size = 0; (size = ::read(fd, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(size));
  }
  return text;
}

int wait_status(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A start that fails throws at once, naming the step and its cause, and
// leaves no child behind.
TEST(start_child_test, a_failed_start_says_which_step_failed_and_why) {
  struct failure_case {
    const char* name;
    child_setup setup;
    std::string message;
  };
  child_setup missing;
  missing.program = "/nonexistent/ostrel-program";
  child_setup no_directory;
  no_directory.program = "/bin/true";
  no_directory.working_directory = "/nonexistent/dir";
  const failure_case cases[] = {
      {"missing program", missing,
       "can not start /nonexistent/ostrel-program: exec: No such file or directory"},
      {"missing directory", no_directory, "can not start /bin/true: chdir: No such file or directory"},
  };
  for (const failure_case& failure : cases) {
    SCOPED_TRACE(failure.name);
    try {
      start_child(failure.setup);
      ADD_FAILURE() << "no failure reported";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), failure.message);
    }
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
  }
}

TEST(start_child_test, a_program_another_user_cannot_reach_is_reported_as_such) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "skipped: needs root to act as another user";
  }
  // Its directory has mode 0700: the other user can't reach the program.
  const temp_directory private_dir("child-test");
  const std::string program = private_dir.file("true");
  ASSERT_EQ(::symlink("/bin/true", program.c_str()), 0);
  child_setup setup;
  setup.program = program;
  setup.user = user_ids{65534, 65534};
  std::string message;
  try {
    wait_status(start_child(setup));
  } catch (const std::runtime_error& error) {
    message = error.what();
  }
  EXPECT_EQ(message, "can not start " + program + " as uid 65534 gid 65534: exec: Permission denied");
}

// Runs the child to its end with its stdout on a pipe; what it wrote there.
std::string output_of(child_setup setup) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  setup.out = out[1];
  const pid_t pid = start_child(setup);
  ::close(out[1]);
  std::string shown = read_all(out[0]);
  ::close(out[0]);
  EXPECT_EQ(wait_status(pid), 0) << setup.program;
  return shown;
}

// The child gets the streams and descriptors asked for and no other, no
// blocked or ignored signal, and the directory and mask asked for.
TEST(start_child_test, the_child_gets_exactly_what_it_is_given) {
  int passed[2];
  ASSERT_EQ(::pipe2(passed, O_CLOEXEC), 0);
  const ostrel::unique_fd inheritable(::open("/dev/null", O_RDONLY));  // not close-on-exec
  ASSERT_TRUE(inheritable.valid());
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t saved_mask;
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &blocked, &saved_mask), 0);
  const auto saved_pipe = ::signal(SIGPIPE, SIG_IGN);

  child_setup shell;
  shell.program = "/bin/sh";
  // ls, a child of the shell, lists the shell's table. It runs as a simple
  // command: in a pipeline the shell would hold the pipe's two ends in its
  // table while ls reads it.
  shell.argv = {"sh", "-c", "pwd; umask; ls /proc/$$/fd; readlink /proc/$$/fd/0; echo through 5 >&5"};
  shell.passed = {{passed[1], 5}};
  shell.working_directory = "/";
  shell.file_mask = 027;
  const std::string shown = output_of(shell);
  ::close(passed[1]);
  const std::string through = read_all(passed[0]);
  // A shell would set its own mask; grep keeps what it was given.
  child_setup signals;
  signals.program = "/bin/grep";
  signals.argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  const std::string signal_state = output_of(signals);

  (void)::signal(SIGPIPE, saved_pipe);
  ::sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  ::close(passed[0]);
  EXPECT_EQ(shown, "/\n0027\n0\n1\n2\n5\n/dev/null\n");
  EXPECT_EQ(through, "through 5\n");
  EXPECT_EQ(signal_state, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

}  // namespace
}  // namespace ostrel_support
