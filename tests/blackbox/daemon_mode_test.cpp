/*
 * These tests run the real program and check how the daemon detaches from its launcher, reports a
 * failed start, stops on a signal and copes with closed standard descriptors. A test launches it,
 * takes the daemon's pid from its PID file, waits until it sits in msgrcv, and then compares what
 * /proc, the PID file, the log file and the caught syslog entries say. That wait has to come
 * before the look at /proc, or the checks would race with the daemon's own start-up. The helpers
 * at the top parse /proc, and the detach fixture adds a launch on a pseudo-terminal.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "harness.hpp"

namespace ostrel_test {
namespace {

// Fields of /proc/PID/stat that tell where a process stands.
struct process_stat {
  char state = '?';
  long parent = -1;
  long process_group = -1;
  long session = -1;
  long terminal = -1;
};

// The process name stands in parentheses and may itself hold blanks or a ')', so parsing starts
// behind the last ')'. From "42 (a) b) S 1 42 42 0" it reads S, 1, 42, 42 and 0. A process that
// has gone reads as empty text and gives nullopt.
std::optional<process_stat> read_stat(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(text.substr(name_end + 1));
  process_stat stat;
  fields >> stat.state >> stat.parent >> stat.process_group >> stat.session >> stat.terminal;
  if (!fields) {
    return std::nullopt;
  }
  return stat;
}

// One "Name:\tvalue" line of /proc/PID/status.
std::string status_field(pid_t pid, const std::string& name) {
  std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    // The colon is part of the match and the match must be at column 0, so a field whose name
    // merely begins with the wanted one is passed over.
    if (line.rfind(name + ":", 0) == 0) {
      const std::size_t value = line.find_first_not_of(" \t", name.size() + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  }
  return {};
}

// lstat does not follow links, so a dangling symbolic link still counts as a file that is there.
bool file_exists(const std::string& path) {
  struct stat status = {};
  return ::lstat(path.c_str(), &status) == 0;
}

class daemon_mode_test : public detached_daemon_test {
 protected:
  // The base helper looks for the daemon's pid in pid_path, so the arguments must make the daemon
  // write its PID file there.
  pid_t start_detached(const std::vector<std::string>& arguments) {
    return blackbox_test::start_detached(arguments, pid_path);
  }
};

// The launcher runs as a session leader on a fresh pseudo-terminal, in a
// working directory other than "/", with mask 077 and an inherited pipe, so
// each of these is something the daemon must really leave behind.
class daemon_detach_test : public daemon_mode_test, public ::testing::WithParamInterface<const char*> {
 protected:
  // The status stays -1 unless the launcher exited by itself. The launcher's pid is kept after it
  // has been reaped, because the test compares it with the daemon's pid and session.
  struct terminal_launch {
    int status = -1;
    pid_t launcher = -1;
    std::string terminal_output;
  };

  static terminal_launch launch_on_terminal(const std::vector<std::string>& arguments, int inherited_fd) {
    terminal_launch result;
    // O_NOCTTY keeps the test itself from gaining this terminal, and O_CLOEXEC keeps the master
    // out of the launcher.
    const int master = ::open("/dev/pts/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
      ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
      return result;
    }
    char slave_name[128] = {};
    if (::ptsname_r(master, slave_name, sizeof slave_name) != 0) {
      ADD_FAILURE() << "ptsname: " << std::strerror(errno);
      ::close(master);
      return result;
    }
    ostrel_support::child_setup setup;
    setup.program = daemon_path;
    setup.argv = {daemon_path};
    setup.argv.insert(setup.argv.end(), arguments.begin(), arguments.end());
    setup.terminal = slave_name;
    // The pipe was made close-on-exec, so it gets to the launcher by being listed here.
    setup.passed = {{inherited_fd, 5}};
    setup.working_directory = fixture_dir;
    setup.file_mask = 077;
    try {
      result.launcher = ostrel_support::start_child(setup);
    } catch (const std::runtime_error& error) {
      ADD_FAILURE() << error.what();
      ::close(master);
      return result;
    }
    int status = 0;
    // A launcher that hangs is killed and reaped. Death by SIGKILL is no exit, so the status
    // becomes -1 and the caller's check fails as well.
    if (!poll_until(wait_limit,
                    [&] { return ::waitpid(result.launcher, &status, WNOHANG) == result.launcher; })) {
      ::kill(result.launcher, SIGKILL);
      ::waitpid(result.launcher, &status, 0);
      ADD_FAILURE() << "the launcher did not end";
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    (void)::fcntl(master, F_SETFL, O_NONBLOCK);
    char chunk[512];
    // The master is nonblocking by now, so the loop ends with an error once nothing is left to
    // read. A blocking read would hang if the daemon had kept the terminal open, which is one of
    // the faults the test is after.
    for (ssize_t size = 0; (size = ::read(master, chunk, sizeof chunk)) > 0;) {
      result.terminal_output.append(chunk, static_cast<std::size_t>(size));
    }
    ::close(master);
    return result;
  }
};

TEST_P(daemon_detach_test, leaves_terminal_session_and_streams_and_holds_its_pid_file) {
  int inherited[2];
  ASSERT_EQ(::pipe2(inherited, O_CLOEXEC), 0);
  const terminal_launch launch = launch_on_terminal({GetParam(), "-p", pid_path}, inherited[1]);
  ::close(inherited[1]);
  // The launcher is back while the daemon goes on serving.
  ASSERT_EQ(launch.status, 0);
  EXPECT_EQ(launch.terminal_output, "");
  const pid_t pid = daemon_pid(pid_path);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_for_syscall(pid, syscall_msgrcv)) << "the daemon is not waiting for requests";
  EXPECT_NE(pid, launch.launcher);

  EXPECT_EQ(read_file(pid_path), std::to_string(pid) + "\n");
  struct stat pid_file_status = {};
  ASSERT_EQ(::stat(pid_path.c_str(), &pid_file_status), 0);
  // The launcher's mask 077 would cut 0640 down to 0600, so the group's read bit shows that the
  // inherited mask had no say.
  EXPECT_EQ(pid_file_status.st_mode & 07777U, 0640U);
  EXPECT_EQ(lock_holders(pid_path), std::vector<pid_t>{pid});

  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), "/");
  EXPECT_EQ(status_field(pid, "Umask"), "0000");
  const std::optional<process_stat> stat = read_stat(pid);
  ASSERT_TRUE(stat);
  // The kernel reports terminal number 0 for a process without a controlling terminal.
  EXPECT_EQ(stat->terminal, 0) << "the daemon still has a controlling terminal";
  EXPECT_NE(stat->session, launch.launcher) << "the daemon is still in the launcher's session";
  // A session leader that opens a terminal can acquire it as its controlling one. The daemon must
  // therefore be in a new session without leading it.
  EXPECT_NE(stat->session, pid) << "the daemon is a session leader";

  const std::map<int, std::string> descriptors = open_descriptors(pid);
  for (const int standard : {0, 1, 2}) {
    // Asserted before at(), which would throw for a descriptor that is closed.
    ASSERT_TRUE(descriptors.count(standard)) << standard;
    EXPECT_EQ(descriptors.at(standard), "/dev/null") << standard;
  }
  bool holds_pid_file = false;
  for (const auto& [fd, target] : descriptors) {
    EXPECT_EQ(target.find("pipe:"), std::string::npos) << "inherited descriptor " << fd << " still open";
    EXPECT_EQ(target.find("/dev/pts"), std::string::npos) << "terminal still open on " << fd;
    if (target == pid_path) {
      holds_pid_file = true;
      const std::string fdinfo = read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
      const std::size_t flags_at = fdinfo.find("flags:");
      ASSERT_NE(flags_at, std::string::npos);
      // fdinfo prints the open flags in octal, hence base 8, and counts close-on-exec among them.
      // The 6 is the length of "flags:", and stoul skips the tab after it.
      const unsigned long flags = std::stoul(fdinfo.substr(flags_at + 6), nullptr, 8);
      EXPECT_NE(flags & O_CLOEXEC, 0UL) << "the PID file descriptor is inherited by children";
    }
  }
  EXPECT_TRUE(holds_pid_file) << "the PID file is not kept open";
  ::close(inherited[0]);
  EXPECT_TRUE(system_log.wait_for("Started " + daemon_path));
}

INSTANTIATE_TEST_SUITE_P(short_and_long_option, daemon_detach_test, ::testing::Values("-d", "--daemon"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Test names may not hold a dash, so the options are spelled as words.
                           return std::string(info.param) == "-d" ? "short" : "long";
                         });

// The PID file's own failures are in pid_file_test.cpp.
TEST_F(daemon_mode_test, the_launcher_reports_a_failed_start_with_status_1) {
  // The queue key is derived from this file with ftok, so the start fails without it.
  ASSERT_EQ(::unlink(key_file_path.c_str()), 0);
  const launch_result result = launch({"-d"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "ftok: No such file or directory\n");
  EXPECT_EQ(result.out, "");
}

// SIGINT, and SIGTERM as every supervisor sends it, alike.
class daemon_stop_test : public daemon_mode_test, public ::testing::WithParamInterface<int> {};

TEST_P(daemon_stop_test, stops_in_order_and_removes_the_pid_file) {
  const std::string log_path = fixture_dir + "/ostreld.log";
  const pid_t pid = start_detached({"-d", "-p", pid_path, "-l", log_path});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, GetParam()), 0);
  // The daemon's exit status can be had here because the fixture made the test process a
  // subreaper: when the launcher ended, the daemon became the test's child.
  const std::optional<int> status = wait_child(pid);
  ASSERT_TRUE(status) << "the daemon did not end";
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_FALSE(file_exists(pid_path));
  // The comparison is exact, so a signal that let another cycle begin before the stop would show
  // as an extra line.
  EXPECT_EQ(read_file(log_path), "Debug: 0\nDebug: stopping daemon ...\n");
  const auto stopped = system_log.wait_for("Stopped " + daemon_path);
  ASSERT_TRUE(stopped) << system_log.dump();
  EXPECT_EQ(stopped->pid, pid);

  // Nothing is left that keeps the next instance out.
  ASSERT_EQ(launch({"-d", "-p", pid_path}).status, 0);
  // daemon_pid also registers this second daemon to be killed at teardown.
  const pid_t next = daemon_pid(pid_path);
  ASSERT_GT(next, 0);
  EXPECT_NE(next, pid);
}

INSTANTIATE_TEST_SUITE_P(sigint_and_sigterm, daemon_stop_test, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT ? "sigint" : "sigterm");
                         });

TEST_F(daemon_mode_test, closed_standard_descriptors_neither_hide_readiness_nor_stay_closed) {
  // With sh -c the words after the script become $0 and $1, here the program and the PID file.
  // Since 0, 1 and 2 are closed, the first files the program opens get these low numbers, where
  // putting /dev/null on them could overwrite something still needed.
  process launcher({"-c", "exec \"$0\" -d -p \"$1\" <&- >&- 2>&-", daemon_path, pid_path}, "/bin/sh");
  EXPECT_EQ(exit_code(launcher.wait_exit()), 0) << launcher.err();
  const pid_t pid = daemon_pid(pid_path);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_for_syscall(pid, syscall_msgrcv));
  for (const int fd : {0, 1, 2}) {
    char target[256] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    // readlink writes no terminator; leaving the last byte of the zeroed buffer alone keeps the
    // target a C string.
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0) << link;
    EXPECT_STREQ(target, "/dev/null") << link;
  }
}

}  // namespace
}  // namespace ostrel_test
