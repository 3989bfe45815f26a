#include <fcntl.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "journal_fixture.hpp"

// The outcome of requests when the world around the daemon goes wrong: its
// state directory, its run journal, a script's stderr, its own death.
namespace ostrel_test {
namespace {

const std::string& state_dir = fixture_state_dir;
const std::string& state_path = journal_file_path;
constexpr std::string_view write_failure = "Can not write run journal: ";
constexpr std::string_view written_again = "Run journal ";

// The journal as it stands, read only when the name holds a regular file (a
// FIFO planted there must not block the test either).
std::optional<ostrel::journal_daemon> current_journal() {
  struct stat status = {};
  if (::lstat(state_path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  return ostrel_test::current_journal();
}

// Waits until the record's newest run is the serial-th, done; returns it.
std::optional<ostrel::journal_run> wait_for_run(std::uint64_t serial) {
  std::optional<ostrel::journal_run> found;
  poll_until(wait_limit, [&] {
    const std::optional<ostrel::journal_daemon> record = current_journal();
    if (record && !record->runs.empty() && record->runs.front().serial == serial) {
      found = record->runs.front();
    }
    return found.has_value();
  });
  return found;
}

// Waits until the record says the daemon runs the script; the script's pid.
pid_t wait_for_running_script() {
  pid_t script = -1;
  poll_until(wait_limit, [&] {
    const std::optional<ostrel::journal_daemon> record = current_journal();
    if (record && record->activity == ostrel::daemon_activity::running && record->script_pid > 0) {
      script = record->script_pid;
    }
    return script > 0;
  });
  return script;
}

// RssAnon of a process in kB, from /proc/PID/status; -1 when unreadable.
long rss_anon_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) {
      return std::stol(line.substr(8));
    }
  }
  return -1;
}

class outcome_fault_test : public blackbox_test {
 protected:
  // Sends one upgrade request and waits until its script has run to its
  // end, which the serial-th "exited with status 0" tells.
  void serve_upgrade(const std::string& output, std::size_t serial) {
    send_request(1, output);
    ASSERT_TRUE(system_log.wait_for("exited with status 0", serial)) << system_log.dump();
    EXPECT_EQ(read_file(output), "upgraded\n");
  }
};

// A state directory that can't take the journal: the daemon says so at
// error priority at start-up and at each failed write, serves on, tries
// again at each event, and says once when a write works again. The run in
// progress then is in the journal whole, with the daemon's line before it.
enum class directory_fault { missing, read_only, full };

struct directory_fault_case {
  directory_fault fault;
  const char* reason;
};

void PrintTo(const directory_fault_case& c, std::ostream* out) { *out << c.reason; }

class state_directory_fault_test : public outcome_fault_test,
                                   public ::testing::WithParamInterface<directory_fault_case> {
 protected:
  const std::string filler = state_dir + "/filler";

  void break_directory() const {
    switch (GetParam().fault) {
      case directory_fault::missing:
        ASSERT_EQ(::rmdir(state_dir.c_str()), 0) << std::strerror(errno);
        return;
      case directory_fault::read_only:
        ASSERT_EQ(::mount(state_dir.c_str(), state_dir.c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, state_dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
        return;
      case directory_fault::full:
        ASSERT_EQ(::mount("tmpfs", state_dir.c_str(), "tmpfs", 0, "size=16k,mode=0750"), 0)
            << std::strerror(errno);
        fill_up(filler);
        return;
    }
  }

  void mend_directory() const {
    switch (GetParam().fault) {
      case directory_fault::missing:
        ASSERT_EQ(::mkdir(state_dir.c_str(), 0750), 0) << std::strerror(errno);
        return;
      case directory_fault::read_only:
        ASSERT_EQ(::mount(nullptr, state_dir.c_str(), nullptr, MS_BIND | MS_REMOUNT, nullptr), 0)
            << std::strerror(errno);
        return;
      case directory_fault::full:
        ASSERT_EQ(::unlink(filler.c_str()), 0) << std::strerror(errno);
        return;
    }
  }
};

TEST_P(state_directory_fault_test, is_logged_at_each_failure_and_serving_goes_on) {
  ASSERT_NO_FATAL_FAILURE(break_directory());
  start_daemon();
  const std::optional<syslog_entry> failure = system_log.wait_for(write_failure);
  ASSERT_TRUE(failure) << system_log.dump();
  EXPECT_EQ(failure->text, std::string(write_failure) + state_path + ", error: " + GetParam().reason);
  EXPECT_EQ(failure->severity, severity_err);

  std::size_t failures = system_log.matching(write_failure).size();
  for (std::size_t serial = 1; serial <= 2; ++serial) {
    serve_upgrade(fixture_dir + "/run" + std::to_string(serial) + ".out", serial);
    // Each of the run's events failed anew: taken, started, ended, waiting.
    EXPECT_TRUE(system_log.wait_for(write_failure, failures + 4)) << system_log.dump();
    failures = system_log.matching(write_failure).size();
  }
  ASSERT_TRUE(daemon().wait_receiving());
  EXPECT_TRUE(system_log.matching(written_again).empty()) << system_log.dump();
  EXPECT_FALSE(current_journal().has_value());

  ASSERT_NO_FATAL_FAILURE(mend_directory());
  serve_upgrade(fixture_dir + "/third.out", 3);
  const std::optional<ostrel::journal_run> third = wait_for_run(3);
  ASSERT_TRUE(third) << system_log.dump();
  EXPECT_EQ(third->outcome, ostrel::run_outcome::exited);
  EXPECT_EQ(third->path, fixture_dir + "/third.out");
  EXPECT_TRUE(third->started.has_value());
  EXPECT_EQ(current_journal()->pid, daemon().pid()) << "the daemon line comes first";
  const std::optional<syslog_entry> again = system_log.wait_for(written_again);
  ASSERT_TRUE(again) << system_log.dump();
  EXPECT_EQ(again->text, std::string(written_again) + state_path + " written again");
  EXPECT_EQ(again->severity, severity_info);
  stop_daemon();
  EXPECT_EQ(system_log.matching(write_failure).size(), failures) << system_log.dump();
  EXPECT_EQ(system_log.matching(written_again).size(), 1U) << system_log.dump();
  EXPECT_EQ(current_journal()->activity, ostrel::daemon_activity::stopped);
}

INSTANTIATE_TEST_SUITE_P(
    faults, state_directory_fault_test,
    ::testing::Values(directory_fault_case{directory_fault::missing, "No such file or directory"},
                      directory_fault_case{directory_fault::read_only, "Read-only file system"},
                      directory_fault_case{directory_fault::full, "No space left on device"}),
    [](const ::testing::TestParamInfo<directory_fault_case>& info) {
      return std::string(info.param.fault == directory_fault::missing     ? "missing"
                         : info.param.fault == directory_fault::read_only ? "read_only"
                                                                          : "full");
    });

// What someone planted at the journal's name, before the daemon starts or
// while it runs, is replaced and never opened; what lies at the temporary
// name is never followed and is removed at the next start. A symlink's
// target stays as it was, and a FIFO never holds the daemon up.
TEST_F(outcome_fault_test, a_planted_symlink_or_fifo_is_replaced_and_never_followed) {
  const std::string target = fixture_dir + "/precious";
  const std::string temp_path = state_dir + "/.journal.new";
  struct plant_case {
    const char* what;
    std::string at;
    bool fifo;
    bool before_start;
  };
  const plant_case cases[] = {
      {"symlink as the journal, at the start", state_path, false, true},
      {"FIFO as the journal, at the start", state_path, true, true},
      {"symlink as the journal, while serving", state_path, false, false},
      {"FIFO as the journal, while serving", state_path, true, false},
      {"symlink as the next journal", temp_path, false, true},
      {"FIFO as the next journal", temp_path, true, true},
  };
  write_file(target, "untouched\n", 0644);
  std::uint64_t serial = 0;
  bool running = false;
  for (const plant_case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before_start && running) {
      stop_daemon();
      running = false;
    }
    if (!c.before_start && !running) {
      start_daemon();
      running = true;
    }
    (void)::unlink(c.at.c_str());
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(c.at.c_str(), 0666), 0) << std::strerror(errno);
    } else {
      ASSERT_EQ(::symlink(target.c_str(), c.at.c_str()), 0) << std::strerror(errno);
    }
    if (!running) {
      start_daemon();
      running = true;
    }
    ++serial;
    const std::string output = fixture_dir + "/out" + std::to_string(serial);
    serve_upgrade(output, serial);
    // A journal replaced starts the serials again: the run is known by its path.
    ASSERT_TRUE(poll_until(wait_limit, [&output] {
      const std::optional<ostrel::journal_daemon> record = current_journal();
      return record && !record->runs.empty() && record->runs.front().path == output;
    })) << system_log.dump();
    struct stat status = {};
    ASSERT_EQ(::lstat(state_path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0640U);
    EXPECT_NE(::lstat(temp_path.c_str(), &status), 0) << "nothing is left at the temporary name";
    EXPECT_EQ(read_file(target), "untouched\n");
    EXPECT_TRUE(daemon().wait_receiving());
  }
  EXPECT_TRUE(system_log.matching(write_failure).empty()) << system_log.dump();
  stop_daemon();
}

// A script that writes 100 MiB on its stderr in daemon mode: the daemon
// reads it all while it waits, logs the first 100 lines and counts the rest,
// keeps no more memory than before, and serves the next request.
TEST_F(outcome_fault_test, a_flood_on_the_scripts_stderr_is_capped_without_memory_growth) {
  constexpr std::uint64_t flood_bytes = std::uint64_t{100} * 1024 * 1024;
  const std::string line = std::string(15, 'x');  // 16 bytes with its LF
  constexpr std::uint64_t flood_lines = flood_bytes / 16;
  const std::string pid_file = fixture_dir + "/ostreld.pid";
  const pid_t pid = start_detached({"-d", "-p", pid_file, "-c", no_pause_conf()}, pid_file);
  ASSERT_GT(pid, 0);
  // Warmed up by one run with a few lines, so that what a first run
  // allocates for good counts as the base.
  write_script("echo warm-up >&2\necho upgraded\n");
  serve_upgrade(fixture_dir + "/warm.out", 1);
  ASSERT_TRUE(wait_for_run(1));
  const long before = rss_anon_kb(pid);
  ASSERT_GT(before, 0);

  write_script("yes " + line + " | head -c " + std::to_string(flood_bytes) + " >&2\necho upgraded\n");
  send_request(1, fixture_dir + "/flood.out");
  std::atomic<bool> flooding = true;
  std::atomic<long> most = before;
  std::thread sampler([&] {
    while (flooding) {
      most = std::max(most.load(), rss_anon_kb(pid));
      std::this_thread::sleep_for(5ms);
    }
  });
  const std::optional<ostrel::journal_run> flood = wait_for_run(2);
  flooding = false;
  sampler.join();
  ASSERT_TRUE(flood) << system_log.dump();
  EXPECT_EQ(flood->outcome, ostrel::run_outcome::exited);
  EXPECT_EQ(flood->code, 0);
  EXPECT_EQ(flood->stderr_last, line);
  EXPECT_EQ(read_file(fixture_dir + "/flood.out"), "upgraded\n");

  const std::string logged = "Upgrade script " + script_path + ": " + line;
  const std::string cap = std::to_string(flood_lines - 100) + " more lines not logged";
  ASSERT_TRUE(system_log.wait_for(cap)) << system_log.dump();
  EXPECT_EQ(system_log.matching(logged).size(), 100U);
  EXPECT_EQ(system_log.matching(cap)[0].severity, severity_warning);
  const long after = rss_anon_kb(pid);
  EXPECT_LE(most - before, 1024) << "RssAnon " << before << " kB before, at most " << most << " kB during";
  EXPECT_LE(after - before, 1024) << "RssAnon " << before << " kB before, " << after << " kB after";

  // It serves on, and its next run starts with a count of its own.
  write_script("echo after >&2\necho upgraded\n");
  serve_upgrade(fixture_dir + "/after.out", 3);
  const std::optional<ostrel::journal_run> next = wait_for_run(3);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->stderr_last, "after");
  EXPECT_EQ(system_log.matching("more lines not logged").size(), 1U);
  ::kill(pid, SIGINT);
  EXPECT_TRUE(wait_gone(pid));
}

// A daemon killed with SIGKILL, which writes nothing more, while ostrelctl
// waits for the outcome: the client learns it from the daemon's end, not
// from the journal, and gives up with 125 and says why: its run was
// interrupted, or the daemon ended before taking it.
TEST_F(outcome_fault_test, a_daemon_killed_while_a_client_waits_gives_125) {
  struct kill_case {
    const char* what;
    bool ours_running;  // else another request runs and ours is queued
  };
  const kill_case cases[] = {
      {"while it runs our script", true},
      {"while our request is still queued", false},
  };
  write_script("exec sleep 1000\n");
  for (const kill_case& c : cases) {
    SCOPED_TRACE(c.what);
    start_daemon();
    if (!c.ours_running) {
      send_request(1, fixture_dir + "/before.out");
    }
    const std::string path = fixture_dir + "/waited.out";
    process waiter({"--key-file", key_file_path, "--state-dir", state_dir, "upgrade", "--wait", path},
                   OSTRELCTL_PATH, "ostrelctl");
    const pid_t script = wait_for_running_script();
    ASSERT_GT(script, 0) << system_log.dump();
    kill_at_teardown(script);
    ASSERT_TRUE(waiter.wait_for_syscall(SYS_poll)) << waiter.err();
    if (!c.ours_running) {
      EXPECT_EQ(queued_messages(), 1U);
    }
    daemon().send_signal(SIGKILL);
    EXPECT_EQ(exit_code(waiter.wait_exit()), 125) << waiter.err();
    const std::string subject = "ostrelctl: upgrade of " + path + ": ";
    if (c.ours_running) {
      EXPECT_EQ(waiter.out(), subject + "interrupted: the daemon serving it (pid " +
                                  std::to_string(daemon().pid()) + ") ended during the run\n");
      EXPECT_EQ(waiter.err(), "");
    } else {
      EXPECT_EQ(waiter.out(), "");
      EXPECT_EQ(waiter.err(), subject + "the daemon (pid " + std::to_string(daemon().pid()) +
                                  ") ended before serving the request; the request is still queued at "
                                  "position 1\n");
    }
    // The orphaned script holds the daemon's captured stderr open.
    ::kill(script, SIGKILL);
    (void)daemon().wait_exit();
    ASSERT_EQ(::unlink(state_path.c_str()), 0) << std::strerror(errno);
    ::msgctl(fixture_queue_id(), IPC_RMID, nullptr);
  }
}

// Peak resident memory of a process in kB (VmHWM); -1 when unreadable.
long peak_rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// A journal that ends in a line of 64 MiB without its newline, as a crash
// can't leave it but someone could: the daemon passes over it without
// holding it, removes it as a torn last line, and serves.
TEST_F(outcome_fault_test, an_overlong_last_line_is_never_held_and_is_removed) {
  constexpr std::size_t planted = std::size_t{64} * 1024 * 1024;
  {
    std::ofstream journal(state_path, std::ios::binary);
    journal << "ostreld-journal 1\n";
    const std::string block(1 << 20, 'x');
    for (std::size_t written = 0; written < planted; written += block.size()) {
      journal << block;
    }
  }
  start_daemon();
  const long peak = peak_rss_kb(daemon().pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 16 * 1024) << "VmHWM " << peak << " kB";
  EXPECT_LT(std::filesystem::file_size(state_path), 4096U) << "the torn line is removed";
  serve_upgrade(fixture_dir + "/after.out", 1);
  ASSERT_TRUE(wait_for_run(1)) << system_log.dump();
  stop_daemon();
}

}  // namespace
}  // namespace ostrel_test
