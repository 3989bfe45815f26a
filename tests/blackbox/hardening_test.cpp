// Attacks of a hostile sender and slips of a careless operator, each of
// which once got through: the PID file's lock, the files a request may name,
// the configuration and key files, the queue's mode, and what reaches the
// person who started the daemon.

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

constexpr long syscall_openat = SYS_openat;
constexpr uid_t stranger = 12345;

class hardening_test : public blackbox_test {
 protected:
  void SetUp() override {
    blackbox_test::SetUp();
    if (!IsSkipped() && !HasFatalFailure()) {
      // Detached daemons become children of the test, which can then read
      // their exit status.
      adopt_orphans();
    }
  }

  void TearDown() override {
    for (const pid_t pid : fixture_daemons()) {
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, nullptr, 0);
    }
    blackbox_test::TearDown();
  }

  const std::string pid_path = fixture_dir + "/ostreld.pid";

  // The detached daemon whose pid stands in the file, once it waits for
  // requests; -1 after a recorded failure.
  static pid_t serving_daemon(const std::string& pid_file) {
    const pid_t pid = pid_in_file(pid_file);
    if (pid <= 0 || !wait_for_syscall(pid, syscall_msgrcv)) {
      ADD_FAILURE() << "no detached daemon serves";
      return -1;
    }
    return pid;
  }

  static std::string conf_holding(const std::string& name, std::string_view content) {
    std::string path = fixture_dir + "/" + name;
    write_file(path, content);
    return path;
  }
};

TEST_F(hardening_test, relative_paths_with_d_are_taken_from_the_starting_directory) {
  const std::string work_dir = fixture_dir + "/work";
  ASSERT_EQ(::mkdir(work_dir.c_str(), 0755), 0);
  write_file(work_dir + "/ostrel-hardening.conf", "0\n");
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

  arguments.insert(arguments.begin() + 4, "-d");
  ASSERT_EQ(launch(arguments, "/bin/sh").status, 0);
  const pid_t pid = serving_daemon(work_dir + "/ostrel-hardening.pid");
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
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  EXPECT_TRUE(system_log.wait_for("Reloaded configuration file " + work_dir + "/ostrel-hardening.conf"))
      << system_log.dump();
  EXPECT_TRUE(poll_until(wait_limit, [&] {
    return read_file(work_dir + "/ostrel-hardening.log") ==
           "Debug: 0\nDebug: reloading daemon config file ...\n";
  })) << read_file(work_dir + "/ostrel-hardening.log");
}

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
  ASSERT_TRUE(wait_child(pid));

  // A fatal failure after it is still one.
  ASSERT_EQ(::unlink(key_file_path.c_str()), 0);
  const launch_result failed = launch({"-d", "-l", missing});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, told + "ftok: No such file or directory\n");
  EXPECT_TRUE(system_log.wait_for("Can not open log file: " + missing, 3)) << system_log.dump();
}

TEST_F(hardening_test, notices_reach_the_log_file_at_once_and_one_that_is_lost_fails_the_run) {
  const std::string log_path = fixture_dir + "/ostreld.log";
  {
    process run({"-l", log_path});
    ASSERT_TRUE(run.wait_receiving());
    run.send_signal(SIGHUP);
    EXPECT_TRUE(poll_until(wait_limit, [&] {
      return read_file(log_path) == "Debug: 0\nDebug: reloading daemon config file ...\n";
    })) << read_file(log_path);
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
    write_file(small_log, std::string(4070, '#'), 0640);
    process run({"-l", small_log});
    ASSERT_TRUE(run.wait_receiving());
    fill_up(small_dir + "/fill");
    run.send_signal(sig);
    EXPECT_EQ(exit_code(run.wait_exit()), 1);
  }
  // Each run logs its failure before its stop.
  ASSERT_TRUE(system_log.wait_for("Stopped " + daemon_path, 3)) << system_log.dump();
  const auto failures = system_log.matching("log stream");
  ASSERT_EQ(failures.size(), 2U) << system_log.dump();
  for (const syslog_entry& failure : failures) {
    EXPECT_EQ(failure.text, "Can not fflush() log stream: " + small_log + ", error: No space left on device");
    EXPECT_EQ(failure.severity, severity_err);
  }
  EXPECT_EQ(system_log.matching("Stopped " + daemon_path).size(), 3U) << system_log.dump();
  (void)::umount2(small_dir.c_str(), MNT_DETACH);
}

// The daemon is held in the open of its PID file (a lease of the test's on
// it) until its launcher has gone; then it finds the file locked.
TEST_F(hardening_test, a_failed_start_reaches_the_system_log_when_the_launcher_has_gone) {
  if (read_file("/proc/sys/fs/leases-enable") == "0\n") {
    GTEST_SKIP() << "skipped: file leases are disabled on this host";
  }
  write_file(pid_path, "", 0640);
  const ostrel::unique_fd holder(::open(pid_path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(holder.valid());
  struct flock read_lock = {};
  read_lock.l_type = F_RDLCK;
  read_lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(holder.get(), F_SETLK, &read_lock), 0) << std::strerror(errno);
  // A lease break would signal the test with SIGIO, whose default ends it.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous = {};
  ASSERT_EQ(::sigaction(SIGIO, &ignore, &previous), 0);
  ASSERT_EQ(::fcntl(holder.get(), F_SETLEASE, F_RDLCK), 0) << std::strerror(errno);

  std::optional<process> launcher(std::in_place, std::vector<std::string>{"-d", "-p", pid_path});
  pid_t held = -1;
  EXPECT_TRUE(poll_until(wait_limit, [&] {
    for (const pid_t pid : fixture_daemons()) {
      if (pid != launcher->pid() && read_file("/proc/" + std::to_string(pid) + "/syscall")
                                            .rfind(std::to_string(syscall_openat) + " ", 0) == 0) {
        held = pid;
      }
    }
    return held > 0;
  }));
  launcher->send_signal(SIGKILL);
  launcher->wait_exit();
  launcher.reset();
  EXPECT_EQ(::fcntl(holder.get(), F_SETLEASE, F_UNLCK), 0) << std::strerror(errno);
  (void)::sigaction(SIGIO, &previous, nullptr);
  ASSERT_GT(held, 0) << "the daemon never opened its PID file";

  const std::optional<int> status = wait_child(held);
  ASSERT_TRUE(status) << "the daemon did not end";
  EXPECT_TRUE(WIFEXITED(*status)) << "killed by signal " << WTERMSIG(*status);
  EXPECT_EQ(exit_code(status), 1);
  const auto logged = system_log.wait_for("Can not lock PID file");
  ASSERT_TRUE(logged) << system_log.dump();
  EXPECT_EQ(logged->text, "Can not lock PID file: " + pid_path + ", error: Resource temporarily unavailable");
  EXPECT_EQ(logged->pid, held);
}

TEST_F(hardening_test, a_fifo_as_configuration_file_hangs_neither_the_start_nor_a_reload) {
  const std::string fifo = fixture_dir + "/ostreld.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const launch_result tested = launch({"-t", fifo});
  EXPECT_EQ(tested.status, 1);
  EXPECT_EQ(tested.err, "Can't read config file " + fifo + "\n");

  const std::string refused = "Can not open config file: " + fifo + ", error: Not a regular file";
  process run({"-c", fifo});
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
  ASSERT_TRUE(system_log.wait_for(refused, 2)) << system_log.dump();
  EXPECT_EQ(system_log.matching(refused).front().severity, severity_err);
  ASSERT_TRUE(run.wait_receiving()) << "a reload hangs";
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0) << "one SIGINT must stop it";
}

TEST_F(hardening_test, a_replaced_key_file_is_logged_on_sighup_and_the_open_queue_still_served) {
  process run({"-c", conf_holding("no-pause.conf", "0\n")});
  ASSERT_TRUE(run.wait_receiving());
  const int served_queue = fixture_queue_id();
  ASSERT_GE(served_queue, 0);
  run.send_signal(SIGHUP);
  ASSERT_TRUE(system_log.wait_for("Reloaded configuration file"));
  // Served after the reload, so anything the reload logged is in by now.
  send_request(5, "first");
  ASSERT_TRUE(run.wait_for_out("Type:5      first\n"));
  EXPECT_TRUE(system_log.matching("key file").empty()) << "the key file has not changed";

  // A new inode, which gives a new key.
  const key_t served_key = ostrel::derive_queue_key(key_file_path.c_str());
  const std::string replacement = key_file_path + ".new";
  write_file(replacement, "{}\n");
  ASSERT_EQ(::rename(replacement.c_str(), key_file_path.c_str()), 0);
  const key_t new_key = ostrel::derive_queue_key(key_file_path.c_str());
  ASSERT_NE(new_key, -1);
  ASSERT_NE(new_key, served_key);
  run.send_signal(SIGHUP);
  ASSERT_TRUE(system_log.wait_for("Reloaded configuration file", 2));
  const auto logged = system_log.wait_for("key file");
  ASSERT_TRUE(logged) << system_log.dump();
  EXPECT_EQ(logged->severity, severity_err);
  EXPECT_NE(logged->text.find(key_file_path), std::string::npos) << logged->text;
  EXPECT_NE(logged->text.find("restart"), std::string::npos) << logged->text;

  const long type = 5;
  std::vector<char> record(sizeof type + 4);
  std::memcpy(record.data(), &type, sizeof type);
  std::memcpy(record.data() + sizeof type, "kept", 4);
  ASSERT_EQ(::msgsnd(served_queue, record.data(), 4, IPC_NOWAIT), 0);
  EXPECT_TRUE(run.wait_for_out("Type:5      kept\n")) << run.out();
}

TEST_F(hardening_test, an_upgrade_request_from_a_queue_opened_to_others_is_not_served) {
  const std::string conf = conf_holding("long-pause.conf", "3600\n");
  process run({"-c", conf});
  ASSERT_TRUE(run.wait_receiving());
  send_request(5, "before");
  ASSERT_TRUE(run.wait_pausing());
  // During the pause the queue is opened to everyone, and a stranger sends.
  msqid_ds state = {};
  const int queue = fixture_queue_id();
  ASSERT_EQ(::msgctl(queue, IPC_STAT, &state), 0);
  state.msg_perm.mode = 0666;
  ASSERT_EQ(::msgctl(queue, IPC_SET, &state), 0);
  const std::string strangers_target = fixture_dir + "/strangers.out";
  std::vector<char> record(sizeof(long) + strangers_target.size());
  const long type = ostrel::upgrade_request_type;
  std::memcpy(record.data(), &type, sizeof type);
  std::memcpy(record.data() + sizeof type, strangers_target.data(), strangers_target.size());
  ASSERT_EQ(run_as(stranger, stranger,
                   [&] {
                     for (int sent = 0; sent < 2; ++sent) {
                       if (::msgsnd(queue, record.data(), strangers_target.size(), IPC_NOWAIT) != 0) {
                         return 1;
                       }
                     }
                     return 0;
                   }),
            0);
  write_file(conf, "0\n");
  run.send_signal(SIGHUP);  // ends the pause

  const auto dropped = system_log.wait_for("Can not trust");
  ASSERT_TRUE(dropped) << system_log.dump();
  EXPECT_EQ(dropped->text,
            "Can not trust 2 messages queued while the request queue was open to others, messages dropped");
  ASSERT_EQ(::msgctl(queue, IPC_STAT, &state), 0);
  EXPECT_EQ(state.msg_perm.mode & 0777U, 0660U);
  EXPECT_EQ(state.msg_qnum, 0U);
  ASSERT_TRUE(run.wait_receiving());
  EXPECT_TRUE(read_file(sudo_args_path).empty()) << "a stranger's request was served";
  EXPECT_FALSE(std::filesystem::exists(strangers_target));
  // Each upgrade request dropped has its run block, so that a sender waiting
  // for one learns it was not served.
  const std::optional<ostrel::daemon_record> run_state = current_record();
  ASSERT_TRUE(run_state) << read_file(journal_file_path);
  ASSERT_EQ(run_state->runs.size(), 2U) << read_file(journal_file_path);
  for (const ostrel::run_record& dropped_run : run_state->runs) {
    EXPECT_EQ(dropped_run.outcome, ostrel::run_outcome::refused);
    EXPECT_EQ(dropped_run.reason, "Request queue open to others");
    EXPECT_EQ(dropped_run.path, strangers_target);
    EXPECT_FALSE(dropped_run.started);
  }
  EXPECT_EQ(run_state->runs[0].serial, 2U);

  // The queue is closed again, and a sender's request is served.
  send_request(ostrel::upgrade_request_type, fixture_dir + "/senders.out");
  EXPECT_TRUE(system_log.wait_for("exited with status 0")) << system_log.dump();
  EXPECT_EQ(read_file(fixture_dir + "/senders.out"), "upgraded\n");
}

TEST_F(hardening_test, a_queue_its_group_cannot_write_is_warned_about_at_start_up) {
  {
    process first({});
    ASSERT_TRUE(first.wait_receiving());
    first.send_signal(SIGINT);
    EXPECT_EQ(exit_code(first.wait_exit()), 0);
  }
  ASSERT_TRUE(system_log.wait_for("Stopped " + daemon_path));
  EXPECT_TRUE(system_log.matching("its group can not write").empty()) << "the daemon's own queue is 0660";
  msqid_ds state = {};
  ASSERT_EQ(::msgctl(fixture_queue_id(), IPC_STAT, &state), 0);
  state.msg_perm.mode = 0600;
  ASSERT_EQ(::msgctl(fixture_queue_id(), IPC_SET, &state), 0);
  process run({});
  ASSERT_TRUE(run.wait_receiving());
  const auto warned = system_log.wait_for("its group can not write");
  ASSERT_TRUE(warned) << system_log.dump();
  EXPECT_EQ(warned->severity, severity_warning);
  EXPECT_EQ(warned->text, "Request queue has mode 600: its group can not write, so no sender can send");
}

}  // namespace
}  // namespace ostrel_test
