// Slips of a careless operator, each of which once got through: relative
// paths, the log file, a FIFO as configuration file, and what reaches the
// person who started the daemon. The PID file, the output file and the
// queue have files of their own.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "harness.hpp"
#include "protocol.hpp"
#include "unique_fd.hpp"

namespace ostrel_test {
namespace {

// Compared as text with the first field of /proc/PID/syscall, to see that a daemon is blocked
// inside an open.
constexpr long syscall_openat = SYS_openat;

class hardening_test : public detached_daemon_test {
 protected:
  static std::string conf_holding(const std::string& name, std::string_view content) {
    std::string path = fixture_dir + "/" + name;
    write_file(path, content);
    return path;
  }
};

// The same relative names are used twice, first in the foreground and then with -d. A detached
// daemon works in "/", so a name that was not resolved beforehand would end up there.
TEST_F(hardening_test, relative_paths_with_d_are_taken_from_the_starting_directory) {
  const std::string work_dir = fixture_dir + "/work";
  ASSERT_EQ(::mkdir(work_dir.c_str(), 0755), 0);
  write_file(work_dir + "/ostrel-hardening.conf", "0\n");
  // sh -c takes the program as $0 and the directory as $1. The shift drops the directory, so "$@"
  // is exactly the daemon's own argument list.
  const std::string start_in_work_dir = "cd \"$1\" && shift && exec \"$0\" \"$@\"";
  const std::vector<std::string> relative = {"-c", "ostrel-hardening.conf", "-l", "ostrel-hardening.log",
                                             "-p", "ostrel-hardening.pid"};
  // In the foreground they stay as they are.
  std::vector<std::string> arguments = {"-c", start_in_work_dir, daemon_path, work_dir};
  arguments.insert(arguments.end(), relative.begin(), relative.end());
  {
    process foreground(arguments, "/bin/sh");
    ASSERT_TRUE(foreground.wait_receiving());
    foreground.send_signal(SIGINT);
    EXPECT_EQ(exit_code(foreground.wait_exit()), 0);
  }
  EXPECT_TRUE(
      system_log.wait_for("Configuration of " + daemon_path + " read from file ostrel-hardening.conf"))
      << system_log.dump();
  ::unlink((work_dir + "/ostrel-hardening.log").c_str());

  // Index 4 lies behind "-c", the script, the program and the directory, so -d becomes the first
  // argument the daemon sees after the shift.
  arguments.insert(arguments.begin() + 4, "-d");
  ASSERT_EQ(launch(arguments, "/bin/sh").status, 0);
  const pid_t pid = serving_daemon(work_dir + "/ostrel-hardening.pid");
  // Noted and cleaned up before the assertions, because a failing ASSERT returns at once and would
  // leave the stray files in "/" for the next run.
  const bool in_root =
      std::filesystem::exists("/ostrel-hardening.pid") || std::filesystem::exists("/ostrel-hardening.log");
  ::unlink("/ostrel-hardening.pid");
  ::unlink("/ostrel-hardening.log");
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(in_root) << "a file of the daemon's went to /";
  EXPECT_EQ(lock_holders(work_dir + "/ostrel-hardening.pid"), std::vector<pid_t>{pid});
  const auto read = system_log.wait_for("read from file " + work_dir + "/ostrel-hardening.conf");
  ASSERT_TRUE(read) << system_log.dump();
  EXPECT_EQ(read->pid, pid);
  // By now the daemon has changed to "/", so the reload succeeds only if it kept the full path of
  // its configuration file.
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  EXPECT_TRUE(system_log.wait_for("Reloaded configuration file " + work_dir + "/ostrel-hardening.conf"))
      << system_log.dump();
  // The log of the foreground run was unlinked above, so this text is the detached daemon's alone.
  // It is polled because the signal is handled some time after kill returns.
  EXPECT_TRUE(poll_until(wait_limit, [&] {
    return read_file(work_dir + "/ostrel-hardening.log") ==
           "Debug: 0\nDebug: reloading daemon config file ...\n";
  })) << read_file(work_dir + "/ostrel-hardening.log");
}

// A missing log file is no reason to stop: the daemon tells it and serves on. The foreground run,
// the detached start and a start that fails for another cause are each checked for the message.
TEST_F(hardening_test, a_log_file_that_cannot_be_opened_is_told_to_whoever_started_the_daemon) {
  const std::string missing = fixture_dir + "/no-such-dir/ostreld.log";
  const std::string told = "Can not open log file: " + missing + ", error: No such file or directory\n";
  {
    process foreground({"-l", missing});
    ASSERT_TRUE(foreground.wait_receiving());
    EXPECT_TRUE(foreground.wait_for_err(told));
    EXPECT_EQ(foreground.err(), told);
    EXPECT_TRUE(foreground.wait_for_out("Debug: 0\n")) << "the lines go to stdout";
  }
  // The detached daemon's stderr is /dev/null: the launcher relays it, and
  // the start has not failed.
  const launch_result detached = launch({"-d", "-p", pid_path, "-l", missing});
  EXPECT_EQ(detached.status, 0);
  EXPECT_EQ(detached.err, told);
  const pid_t pid = serving_daemon(pid_path);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The daemon is reaped before the next start, so its end is certain and not merely requested.
  ASSERT_TRUE(wait_child(pid));

  // A fatal failure after it is still one.
  ASSERT_EQ(::unlink(key_file_path.c_str()), 0);
  const launch_result failed = launch({"-d", "-l", missing});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, told + "ftok: No such file or directory\n");
  // The count of 3 stands for the foreground run, the detached start and the failed start, each of
  // which must also log the message to syslog.
  EXPECT_TRUE(system_log.wait_for("Can not open log file: " + missing, 3)) << system_log.dump();
}

// The first part reads a notice from the file while the daemon is still running, which shows that
// it was flushed and did not wait for the exit. The second part makes the write of a notice fail
// and expects exit status 1.
TEST_F(hardening_test, notices_reach_the_log_file_at_once_and_one_that_is_lost_fails_the_run) {
  const std::string log_path = fixture_dir + "/ostreld.log";
  {
    process run({"-l", log_path});
    ASSERT_TRUE(run.wait_receiving());
    run.send_signal(SIGHUP);
    EXPECT_TRUE(poll_until(wait_limit, [&] {
      return read_file(log_path) == "Debug: 0\nDebug: reloading daemon config file ...\n";
    })) << read_file(log_path);
    // The reload has to be over before the next signal is sent, so that each signal is handled on
    // its own.
    ASSERT_TRUE(run.wait_receiving());
    run.send_signal(SIGINT);
    EXPECT_EQ(exit_code(run.wait_exit()), 0);
  }

  const std::string small_dir = mount_small_filesystem();
  const std::string small_log = small_dir + "/ostreld.log";
  for (const int sig : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    // The first heartbeat still fits in the log's page; a notice needs the
    // next one, which the full filesystem no longer has.
    ::unlink((small_dir + "/fill").c_str());
    // With pages of 4096 bytes, 4070 plus the 9 of "Debug: 0\n" makes 4079 and leaves 17. The
    // shorter notice, "Debug: stopping daemon ...\n", has 27 bytes and so runs into a new page.
    write_file(small_log, std::string(4070, '#'), 0640);
    process run({"-l", small_log});
    ASSERT_TRUE(run.wait_receiving());
    // Filled only once the daemon is waiting: by then its first line has been written, and it is
    // the notice that meets the full filesystem.
    fill_up(small_dir + "/fill");
    run.send_signal(sig);
    EXPECT_EQ(exit_code(run.wait_exit()), 1);
  }
  // Each run logs its failure before its stop.
  ASSERT_TRUE(system_log.wait_for("Stopped " + daemon_path, 3)) << system_log.dump();
  const auto failures = system_log.matching("log stream");
  // One failure for each of the two signals; the run with enough room must add none.
  ASSERT_EQ(failures.size(), 2U) << system_log.dump();
  for (const syslog_entry& failure : failures) {
    EXPECT_EQ(failure.text, "Can not fflush() log stream: " + small_log + ", error: No space left on device");
    EXPECT_EQ(failure.severity, severity_err);
  }
  // The clean run at the top counts too, which makes 1 + 2 stops.
  EXPECT_EQ(system_log.matching("Stopped " + daemon_path).size(), 3U) << system_log.dump();
  (void)::umount2(small_dir.c_str(), MNT_DETACH);
}

// The daemon is held in the open of its PID file (a lease of the test's on
// it) until its launcher has gone; then it finds the file locked.
TEST_F(hardening_test, a_failed_start_reaches_the_system_log_when_the_launcher_has_gone) {
  if (read_file("/proc/sys/fs/leases-enable") == "0\n") {
    GTEST_SKIP() << "skipped: file leases are disabled on this host";
  }
  // The file has to exist beforehand, since both the lock and the lease are taken on it.
  write_file(pid_path, "", 0640);
  const ostrel::unique_fd holder(::open(pid_path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(holder.valid());
  struct flock read_lock = {};
  read_lock.l_type = F_RDLCK;
  read_lock.l_whence = SEEK_SET;
  // A read lock is what a read-only descriptor allows, and it is enough to refuse a write lock to
  // the daemon. Do not open and close the PID file elsewhere in this test: closing any descriptor
  // of a file drops all record locks the process holds on it.
  ASSERT_EQ(::fcntl(holder.get(), F_SETLK, &read_lock), 0) << std::strerror(errno);
  // A lease break would signal the test with SIGIO, whose default ends it.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous = {};
  ASSERT_EQ(::sigaction(SIGIO, &ignore, &previous), 0);
  // An open for writing breaks a read lease, and the kernel keeps the opener blocked until the
  // lease is given up or the system's break time runs out. That holds the daemon at a known point.
  ASSERT_EQ(::fcntl(holder.get(), F_SETLEASE, F_RDLCK), 0) << std::strerror(errno);

  std::optional<process> launcher(std::in_place, std::vector<std::string>{"-d", "-p", pid_path});
  pid_t held = -1;
  EXPECT_TRUE(poll_until(wait_limit, [&] {
    // The launcher runs the same program and so turns up in this list; it is left out by its pid.
    // The other process, once blocked in openat, is the daemon.
    for (const pid_t pid : fixture_daemons()) {
      if (pid != launcher->pid() && read_file("/proc/" + std::to_string(pid) + "/syscall")
                                            .rfind(std::to_string(syscall_openat) + " ", 0) == 0) {
        held = pid;
      }
    }
    return held > 0;
  }));
  // The launcher dies while the daemon is still held, so nobody is left to relay the coming
  // failure.
  launcher->send_signal(SIGKILL);
  launcher->wait_exit();
  launcher.reset();
  // Only now may the open go on. The read lock stays in place, so the daemon gets past the open
  // and fails at the lock.
  EXPECT_EQ(::fcntl(holder.get(), F_SETLEASE, F_UNLCK), 0) << std::strerror(errno);
  (void)::sigaction(SIGIO, &previous, nullptr);
  // Asserted after the lease and the signal handler have been put back, so a failure here leaves
  // neither behind.
  ASSERT_GT(held, 0) << "the daemon never opened its PID file";

  const std::optional<int> status = wait_child(held);
  ASSERT_TRUE(status) << "the daemon did not end";
  // Writing to a pipe without a reader raises SIGPIPE, whose default ends the process. This check
  // tells such a death from an orderly exit.
  EXPECT_TRUE(WIFEXITED(*status)) << "killed by signal " << WTERMSIG(*status);
  EXPECT_EQ(exit_code(status), 1);
  const auto logged = system_log.wait_for("Can not lock PID file");
  ASSERT_TRUE(logged) << system_log.dump();
  EXPECT_EQ(logged->text, "Can not lock PID file: " + pid_path + ", error: Resource temporarily unavailable");
  EXPECT_EQ(logged->pid, held);
}

// Opening a FIFO for reading normally blocks until a writer comes, and none comes here. A daemon
// that opened it like a regular file would never get to its queue.
TEST_F(hardening_test, a_fifo_as_configuration_file_hangs_neither_the_start_nor_a_reload) {
  const std::string fifo = fixture_dir + "/ostreld.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const launch_result tested = launch({"-t", fifo});
  EXPECT_EQ(tested.status, 1);
  EXPECT_EQ(tested.err, "Can't read config file " + fifo + "\n");

  const std::string refused = "Can not open config file: " + fifo + ", error: Not a regular file";
  process run({"-c", fifo});
  // Reaching msgrcv also shows that an unusable configuration file does not prevent the start.
  ASSERT_TRUE(run.wait_receiving()) << "the start hangs";
  ASSERT_TRUE(system_log.wait_for(refused)) << system_log.dump();
  // A regular file first, then a FIFO again in its place.
  ASSERT_EQ(::unlink(fifo.c_str()), 0);
  write_file(fifo, "0\n");
  run.send_signal(SIGHUP);
  ASSERT_TRUE(system_log.wait_for("Reloaded configuration file " + fifo)) << system_log.dump();
  ASSERT_EQ(::unlink(fifo.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  run.send_signal(SIGHUP);
  // The catcher keeps its entries, so the refusal at the start is the first and the one from this
  // reload the second.
  ASSERT_TRUE(system_log.wait_for(refused, 2)) << system_log.dump();
  EXPECT_EQ(system_log.matching(refused).front().severity, severity_err);
  ASSERT_TRUE(run.wait_receiving()) << "a reload hangs";
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0) << "one SIGINT must stop it";
}

}  // namespace
}  // namespace ostrel_test
