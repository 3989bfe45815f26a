#pragma once

// Black-box harness: runs the real fixture daemon in namespaces of the test's
// own and observes it from outside.
//
// Every test derived from blackbox_test runs in a fresh IPC namespace (its
// queues are its own) and a private mount namespace in which
//  - the fixture directory, where the daemon's compiled-in paths point, is a
//    fresh tmpfs holding a key file, an upgrade script and a stand-in
//    privilege tool that records its arguments in sudo.args and runs the rest;
//  - /dev is a small tmpfs with the usual devices bound in, and /dev/log is a
//    datagram socket that a thread drains all the time (the kernel queues
//    only a handful of datagrams, and a full socket would stall the daemon);
//  - the fixture directory is bound at /dev/ostrel-fixture as well, so that
//    a program run as another user reaches it even when the build tree lies
//    in a directory only its owner can enter;
//  - the daemon's state directory exists, empty, as the service's runtime
//    directory would;
//  - /run/systemd (or /run where there is none) is an empty tmpfs holding
//    an empty journal/, so that no journald of the host takes the daemon's
//    lines, and a test may play journald at journald_socket_path.
// Where no namespace can be made the test is skipped.
//
// A file a test makes outside the fixture directory goes in an
// ostrel_support::temp_directory (temp_directory.hpp), never under a fixed
// name; every wait lasts wait_limit (wait_limit.hpp), a stop for a hang.

#include <gtest/gtest.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child.hpp"
#include "temp_directory.hpp"
#include "unique_fd.hpp"
#include "wait_limit.hpp"

namespace ostrel_test {

using namespace std::chrono_literals;
using duration = std::chrono::milliseconds;

// How long every wait of the harness lasts before it fails: it only keeps a
// broken test from hanging (tests/support/wait_limit.hpp). A test that needs
// longer passes a multiple of it and says what it waits for.
inline constexpr duration wait_limit = ostrel_support::wait_limit;

inline const std::string fixture_dir = OSTREL_FIXTURE_DIR;
inline const std::string daemon_path = OSTREL_FIXTURE_DAEMON;
inline const std::string key_file_path = fixture_dir + "/ostrelkey.json";
inline const std::string script_path = fixture_dir + "/upgradeapache2.sh";
inline const std::string sudo_path = fixture_dir + "/sudo";
inline const std::string sudo_args_path = fixture_dir + "/sudo.args";
// The daemon's state directory, made as the service's runtime directory is,
// and the run journal in it.
inline const std::string fixture_state_dir = fixture_dir + "/state";
inline const std::string journal_file_path = fixture_state_dir + "/journal";
// The fixture directory again, where every user can reach it: the build tree
// may lie in a directory that only its owner can enter.
inline const std::string open_fixture_dir = "/dev/ostrel-fixture";

// Where the daemon finds journald's socket.
inline const std::string journald_socket_path = "/run/systemd/journal/socket";

// System call numbers, as /proc/PID/syscall shows them.
inline constexpr long syscall_msgrcv = SYS_msgrcv;
inline constexpr long syscall_clock_nanosleep = SYS_clock_nanosleep;
inline constexpr long syscall_ppoll = SYS_ppoll;
inline constexpr long syscall_sendto = SYS_sendto;

// syslog priority parts.
inline constexpr int facility_daemon = 3;
inline constexpr int severity_err = 3;
inline constexpr int severity_warning = 4;
inline constexpr int severity_info = 6;

// A datagram in the syslog form, or in the form of journald's native protocol
// and of the service manager's notify protocol (KEY=VALUE lines, or KEY, a
// newline, a 64-bit little-endian length and the value, then a newline).
// For the latter, fields holds every field, and text is MESSAGE where there
// is one, else the whole datagram; facility, severity, identity and pid come
// from SYSLOG_FACILITY, PRIORITY, SYSLOG_IDENTIFIER and SYSLOG_PID.
struct syslog_entry {
  int facility = -1;
  int severity = -1;
  std::string identity;
  long pid = -1;
  std::string text;
  std::map<std::string, std::string> fields;
};

class syslog_catcher {
 public:
  syslog_catcher() = default;
  syslog_catcher(const syslog_catcher&) = delete;
  syslog_catcher& operator=(const syslog_catcher&) = delete;
  syslog_catcher(syslog_catcher&&) = delete;
  syslog_catcher& operator=(syslog_catcher&&) = delete;
  ~syslog_catcher();

  // Binds a datagram socket at socket_path and drains it in a thread.
  void start(const std::string& socket_path);
  void stop();

  [[nodiscard]] std::vector<syslog_entry> entries() const;
  // Entries whose text contains text.
  [[nodiscard]] std::vector<syslog_entry> matching(std::string_view text) const;
  // Waits until at least count entries contain text; returns the first one.
  std::optional<syslog_entry> wait_for(std::string_view text, std::size_t count = 1,
                                       duration limit = wait_limit) const;
  // All entries as text, for failure messages.
  [[nodiscard]] std::string dump() const;

 private:
  void drain();

  int socket_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<syslog_entry> entries_;
};

// Holds the daemon in its next syslog() call: /dev/log is taken over by a
// socket that is full. Once released, the datagrams the daemon sends to it
// (its connection stays on this socket) are read in a thread, and the
// catcher comes back at /dev/log.
class syslog_jam {
 public:
  syslog_jam(const syslog_jam&) = delete;
  syslog_jam& operator=(const syslog_jam&) = delete;
  syslog_jam(syslog_jam&&) = delete;
  syslog_jam& operator=(syslog_jam&&) = delete;
  explicit syslog_jam(syslog_catcher& catcher) : catcher_(catcher) {}
  ~syslog_jam() { stop(); }

  // Returns false (with errno) if the jam could not be set up.
  bool engage();
  void release();
  // Ends the reading; what was sent before is read all the same.
  void stop();
  // What reached the jam socket, the fillers included.
  [[nodiscard]] std::string held_entries() const;

 private:
  void read_waiting();

  syslog_catcher& catcher_;
  ostrel::unique_fd socket_;
  std::thread drainer_;
  std::atomic<bool> stopping_ = false;
  mutable std::mutex mutex_;
  std::string held_;
};

// A captured output pipe of a child process.
class output_capture {
 public:
  void start(int read_fd);
  void join();
  [[nodiscard]] std::string text() const;
  // Waits until text holds needle at least count times.
  bool wait_for(std::string_view needle, std::size_t count = 1, duration limit = wait_limit) const;

 private:
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;
  bool closed_ = false;
};

// One run of a program (by default the fixture daemon), stdin on /dev/null,
// stdout and stderr captured, optionally as another user. Killed with SIGKILL
// if still running when destroyed. Throws std::runtime_error, with the cause,
// if the program can't be started.
class process {
 public:
  explicit process(const std::vector<std::string>& arguments, const std::string& program = daemon_path,
                   const std::optional<std::string>& argv0 = std::nullopt,
                   const std::optional<ostrel_support::user_ids>& user = std::nullopt);
  process(const process&) = delete;
  process& operator=(const process&) = delete;
  process(process&&) = delete;
  process& operator=(process&&) = delete;
  ~process();

  [[nodiscard]] pid_t pid() const { return pid_; }
  void send_signal(int sig) const;
  // The raw wait status, or nothing if it did not end in time.
  std::optional<int> wait_exit(duration limit = wait_limit);
  [[nodiscard]] std::string out() const { return out_.text(); }
  [[nodiscard]] std::string err() const { return err_.text(); }
  bool wait_for_out(std::string_view text, std::size_t count = 1, duration limit = wait_limit) const {
    return out_.wait_for(text, count, limit);
  }
  bool wait_for_err(std::string_view text, std::size_t count = 1, duration limit = wait_limit) const {
    return err_.wait_for(text, count, limit);
  }
  // Waits until the process is blocked in the given system call.
  bool wait_for_syscall(long number, duration limit = wait_limit) const;
  bool wait_receiving() const { return wait_for_syscall(syscall_msgrcv); }
  bool wait_pausing() const { return wait_for_syscall(syscall_clock_nanosleep); }
  bool wait_running_script() const { return wait_for_syscall(syscall_ppoll); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  output_capture out_;
  output_capture err_;
};

// Looks every interval until done() holds or limit has passed; whether it held.
bool poll_until(duration limit, const std::function<bool()>& done, duration interval = 2ms);
// How often needle stands in haystack, not overlapping.
std::size_t occurrences(std::string_view haystack, std::string_view needle);

// Exit status of a normal exit, or -1 (also for a signal) for assertions.
int exit_code(std::optional<int> wait_status);
// Waits until pid has gone (for processes that are not our children).
bool wait_gone(pid_t pid, duration limit = wait_limit);
// Waits until /proc/PID/syscall shows the given call (any process).
bool wait_for_syscall(pid_t pid, long number, duration limit = wait_limit);
// The seconds a process blocked in clock_nanosleep asked for, read from its
// memory at the request argument; nothing when it is not in that call.
std::optional<long> pause_seconds(pid_t pid);
// Waits until a file exists and holds at least one byte; returns its content.
std::optional<std::string> wait_for_file(const std::string& path, duration limit = wait_limit);

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view content, mode_t mode = 0644);
std::vector<std::string> lines_of(const std::string& text);
// Writes into a new file at path until its filesystem is full.
void fill_up(const std::string& path);
// The same file under open_fixture_dir.
std::string reachable(const std::string& fixture_path);

// What the daemon writes for one cycle of its loop on its log stream and
// stdout, with the request it shows (empty: none came before the stop).
std::string cycle(int number, const std::string& shown = "");
inline const std::string stop_line = "Debug: stopping daemon ...\n";
// The served messages in the order stdout shows them: (type, text).
std::vector<std::pair<long, std::string>> shown_messages(const std::string& out);
// A configuration file that turns the pause off.
std::string no_pause_conf();

// The pid in a PID file, once it is there; -1 if it never comes.
pid_t pid_in_file(const std::string& path);
// Pids that hold a lock on the file: a process's lockf or fcntl lock, or an
// open-file-description lock (which /proc/locks shows without a pid), each
// found on the descriptor that took it (/proc/PID/fdinfo).
std::vector<pid_t> lock_holders(const std::string& path);
// Every process that /proc shows.
std::vector<pid_t> process_ids();
// Fixture daemons in this test's IPC namespace (detached ones included),
// whatever became of their launchers.
std::vector<pid_t> fixture_daemons();
// A small filesystem (64 KiB) of the test's own, mounted at fixture_dir/small.
std::string mount_small_filesystem();
// Open descriptors of a process and what each leads to.
std::map<int, std::string> open_descriptors(pid_t pid);

// The daemon's queue: its id, or -1 when there is none.
int fixture_queue_id();
// The daemon's queue as IPC_STAT tells it; all zero when there is none.
msqid_ds queue_state();
// Puts one message into the daemon's queue; fails the test if it can't.
void send_request(long type, std::string_view text);
// One message into a queue, without waiting; msgsnd's result.
int send_to(int queue, long type, std::string_view text);
// Messages waiting in the daemon's queue.
std::size_t queued_messages();

// Runs body in a child process with the given user and group (root only);
// returns the child's exit code. body may make system calls only (the test
// has threads). Throws std::runtime_error if the child can't take the ids.
int run_as(uid_t uid, gid_t gid, const std::function<int()>& body);

class blackbox_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The upgrade script the stand-in privilege tool runs.
  static void write_script(std::string_view body);
  // Kills pid (a detached daemon) when the test ends.
  void kill_at_teardown(pid_t pid) { leftovers_.push_back(pid); }

  // What a launcher left behind once it has ended.
  struct launch_result {
    int status = -1;
    std::string out;
    std::string err;
  };
  static launch_result launch(const std::vector<std::string>& arguments,
                              const std::string& program = daemon_path);
  // The pid that a detached daemon wrote into its PID file; it is killed at
  // the end of the test.
  pid_t daemon_pid(const std::string& pid_file);
  // Starts a detached daemon with these arguments (the PID file among them)
  // and waits until it serves; its pid, or -1 after a failure is recorded.
  pid_t start_detached(const std::vector<std::string>& arguments, const std::string& pid_file);

  // The test's daemon in the foreground (by default without a pause), once
  // it waits for requests; a failure to get there is recorded. It is killed
  // at the end of the test if still running.
  process& start_daemon(const std::vector<std::string>& arguments = {"-c", no_pause_conf()});
  // Stops it with SIGINT and expects it to end with status 0.
  void stop_daemon();
  process& daemon() { return *daemon_; }
  [[nodiscard]] bool has_daemon() const { return daemon_.has_value(); }
  void forget_daemon() { daemon_.reset(); }

  // Makes the test the subreaper of what it starts, so that a detached
  // daemon becomes its child once its launchers end (until TearDown).
  void adopt_orphans();
  // The wait status of a child of the test, or nothing if it did not end in
  // time.
  static std::optional<int> wait_child(pid_t pid, duration limit = wait_limit);

  syslog_catcher system_log;

 private:
  std::vector<pid_t> leftovers_;
  bool subreaper_ = false;
  std::optional<process> daemon_;
};

// A test of detached daemons: they become its children, so that it can read
// their exit status, and every one left is killed at its end.
class detached_daemon_test : public blackbox_test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string pid_path = fixture_dir + "/ostreld.pid";

  // The detached daemon whose pid stands in the file, once it waits for
  // requests; -1 after a recorded failure.
  static pid_t serving_daemon(const std::string& pid_file);
};

// The seed of a test's random draws: OSTREL_TEST_SEED where it is set, else
// a fresh one. Printed (and recorded in the test's XML result), so that a
// failing run can be replayed.
std::uint32_t test_seed();

}  // namespace ostrel_test
