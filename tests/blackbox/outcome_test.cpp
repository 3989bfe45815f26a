#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "journal_fixture.hpp"
#include "protocol.hpp"
#include "script_run_fixture.hpp"

// What the daemon tells of a run's outcome beyond the journal: the script's
// time-out, a reload's settings, and the script's stderr in daemon mode.
namespace ostrel_test {
namespace {

using namespace std::string_literals;
using ostrel::daemon_activity;
using ostrel::journal_daemon;
using ostrel::journal_run;
using ostrel::run_outcome;

class outcome_test : public script_run_test {};

// At the limit the script is asked to end; one that won't is killed once
// the grace has passed, one that does is not. The grace is long enough for
// a loaded machine to run the trap of the one that ends.
TEST_F(outcome_test, a_timed_out_script_gets_sigterm_then_sigkill_after_the_grace) {
  write_conf("0\nscript_timeout = 1\nscript_kill_grace = 5\n");
  const std::string timed_out = ended + " timed out after 1 seconds";
  const std::string grace_ended = ended + " killed after a grace of 5 seconds";
  struct timeout_case {
    const char* name;
    std::string script;
    std::vector<std::pair<std::string, int>> logged;
    // The run lasts at least this long, less a little for two clocks'
    // readings.
    ostrel::epoch_ms shortest;
  };
  const std::vector<timeout_case> cases = {
      {"ignores SIGTERM",
       "trap '' TERM\nexec sleep 30\n",
       {{timed_out, severity_err},
        {grace_ended, severity_err},
        {ended + " killed by signal 9", severity_err}},
       5950},
      {"ends on SIGTERM",
       "trap 'kill $!; exit 7' TERM\nsleep 30 &\nwait $!\n",
       {{timed_out, severity_err}, {ended + " exited with status 7", severity_err}},
       950},
  };
  start_daemon();
  std::uint64_t serial = 0;
  for (const timeout_case& c : cases) {
    SCOPED_TRACE(c.name);
    write_script(c.script);
    const std::size_t earlier = system_log.entries().size();
    send_request(ostrel::upgrade_request_type, fixture_dir + "/timed.out");
    const std::optional<journal_daemon> record = wait_for_runs(++serial);
    ASSERT_TRUE(record) << read_file(journal_file_path) << system_log.dump();
    EXPECT_EQ(record->runs[0].outcome, run_outcome::timed_out);
    ASSERT_TRUE(record->runs[0].started);
    ASSERT_TRUE(record->runs[0].duration_ms);
    EXPECT_GE(*record->runs[0].duration_ms, c.shortest);
    ASSERT_TRUE(system_log.wait_for(c.logged.back().first));
    EXPECT_EQ(script_entries(earlier), c.logged) << system_log.dump();
  }
  EXPECT_TRUE(daemon().wait_receiving());
  stop_daemon();
}

// A stop asked for while the script runs waits for its end, and the
// time-out still ends it.
TEST_F(outcome_test, a_held_stop_still_times_the_script_out) {
  write_conf("0\nscript_timeout = 1\nscript_kill_grace = 1\n");
  write_script("exec sleep 30\n");
  process& run = start_daemon();
  send_request(ostrel::upgrade_request_type, fixture_dir + "/stopped.out");
  ASSERT_TRUE(wait_running(1));
  ASSERT_TRUE(run.wait_running_script());
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  // The log is read to its end before it is counted.
  ASSERT_TRUE(system_log.wait_for("Stopped ")) << system_log.dump();
  EXPECT_EQ(system_log.matching("timed out after 1 seconds").size(), 1U) << system_log.dump();
  const std::optional<journal_daemon> record = current_journal();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->activity, daemon_activity::stopped);
  ASSERT_EQ(record->runs.size(), 1U);
  EXPECT_EQ(record->runs[0].outcome, run_outcome::timed_out);
}

// A script that ended in time is not timed out when the daemon wakes only
// after the deadline (here a stopped daemon), and is sent no signal. The
// limit leaves the test 5 s to stop the daemon and end the script, which a
// loaded machine can't eat.
TEST_F(outcome_test, a_script_that_ended_in_time_is_not_timed_out_by_a_late_wake_up) {
  write_conf("0\nscript_timeout = 5\nscript_kill_grace = 1\n");
  write_held_script();
  process& run = start_daemon();
  send_request(ostrel::upgrade_request_type, fixture_dir + "/late.out");
  const std::optional<journal_daemon> running = wait_running(1);
  ASSERT_TRUE(running) << read_file(journal_file_path);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.wait_running_script());
  run.send_signal(SIGSTOP);
  release(running->script_pid);
  ASSERT_TRUE(wait_gone(running->script_pid));  // a zombie, not yet reaped
  // Well past the deadline (and the grace) while the daemon can't act.
  std::this_thread::sleep_until(started + 7500ms);
  run.send_signal(SIGCONT);
  const std::optional<journal_daemon> done = wait_for_runs(1);
  ASSERT_TRUE(done) << read_file(journal_file_path);
  EXPECT_EQ(done->runs[0].outcome, run_outcome::exited);
  EXPECT_EQ(done->runs[0].code, 0);
  ASSERT_TRUE(system_log.wait_for(ended + " exited with status 0")) << system_log.dump();
  EXPECT_TRUE(system_log.matching("timed out").empty()) << system_log.dump();
  EXPECT_TRUE(system_log.matching("killed after a grace").empty()) << system_log.dump();
  stop_daemon();
}

// SIGHUP reads the settings again: the run in progress keeps its time-out
// (none), the next one has the new one; a bad value keeps the one before.
TEST_F(outcome_test, sighup_gives_the_next_run_the_new_settings) {
  write_conf("0\nscript_kill_grace = 1\n");
  write_held_script();
  process& run = start_daemon();
  send_request(ostrel::upgrade_request_type, fixture_dir + "/first.out");
  const std::optional<journal_daemon> first = wait_running(1);
  ASSERT_TRUE(first) << read_file(journal_file_path);

  write_conf("0\nscript_timeout = 1\nscript_kill_grace = soon\n");
  run.send_signal(SIGHUP);
  const std::optional<syslog_entry> bad = system_log.wait_for("Bad value for setting");
  ASSERT_TRUE(bad) << system_log.dump();
  EXPECT_EQ(bad->text,
            "Bad value for setting script_kill_grace in config file " + conf_path + ", line 3: \"soon\"");
  EXPECT_EQ(bad->severity, severity_err);
  ASSERT_TRUE(system_log.wait_for("Reloaded configuration file " + conf_path));
  // Past the new limit, and the first run still goes on.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(system_log.matching("timed out").empty()) << system_log.dump();
  ASSERT_TRUE(current_journal());
  EXPECT_EQ(current_journal()->activity, daemon_activity::running);
  release(first->script_pid);
  const std::optional<journal_daemon> after_first = wait_for_runs(1);
  ASSERT_TRUE(after_first);
  EXPECT_EQ(after_first->runs[0].outcome, run_outcome::exited);

  // The second has the limit of 1 s, and still the grace of 1 s.
  send_request(ostrel::upgrade_request_type, fixture_dir + "/second.out");
  const std::optional<journal_daemon> after_second = wait_for_runs(2);
  ASSERT_TRUE(after_second) << system_log.dump();
  EXPECT_EQ(after_second->runs[0].outcome, run_outcome::timed_out);
  EXPECT_TRUE(system_log.wait_for(ended + " killed after a grace of 1 seconds")) << system_log.dump();
  stop_daemon();
}

class stderr_test : public outcome_test {
 protected:
  const std::string pid_file = fixture_dir + "/ostreld.pid";

  pid_t start_detached_daemon() { return start_detached({"-d", "-c", conf_path, "-p", pid_file}, pid_file); }

  // The script's stderr lines in the system log, from the index-th entry on.
  std::vector<std::string> stderr_lines(std::size_t from) const {
    std::vector<std::string> lines;
    const std::string prefix = ended + ": ";
    const std::vector<syslog_entry> entries = system_log.entries();
    for (std::size_t at = from; at < entries.size(); ++at) {
      if (entries[at].text.rfind(prefix, 0) == 0) {
        EXPECT_EQ(entries[at].severity, severity_warning) << entries[at].text;
        lines.push_back(entries[at].text.substr(prefix.size()));
      } else if (entries[at].text.find("more lines not logged") != std::string::npos) {
        EXPECT_EQ(entries[at].severity, severity_warning) << entries[at].text;
        lines.push_back(entries[at].text);
      }
    }
    return lines;
  }

  // Serves one request with script and gives the newest run.
  static std::optional<journal_run> serve(const std::string& script, std::uint64_t serial) {
    write_script(script);
    send_request(ostrel::upgrade_request_type, fixture_dir + "/stderr.out");
    const std::optional<journal_daemon> record = wait_for_runs(serial);
    if (!record) {
      return std::nullopt;
    }
    return record->runs.front();
  }
};

TEST_F(stderr_test, daemon_mode_logs_the_scripts_stderr_cut_and_capped) {
  write_conf("0\n");
  const pid_t pid = start_detached_daemon();
  ASSERT_GT(pid, 0);
  struct stderr_case {
    const char* name;
    std::string script;
    std::vector<std::string> logged;
    std::string last;
  };
  std::vector<std::string> capped;
  for (int line = 1; line <= 100; ++line) {
    capped.push_back("line " + std::to_string(line));
  }
  capped.emplace_back("... 50 more lines not logged");
  const std::vector<stderr_case> cases = {
      {"lines, escaped and cut",
       "echo 'first line' >&2\n"
       "printf 'tab\\there\\033[31m\\r\\n' >&2\n"
       "echo >&2\n"
       "head -c 3000 /dev/zero | tr '\\0' x >&2; echo >&2\n"
       "echo 'to stdout'\n"
       "printf 'no newline at the end' >&2\n",
       {"first line", "tab\\011here\\033[31m", std::string(1024, 'x'), "no newline at the end"},
       "no newline at the end"},
      {"100 lines at most, then the count",
       "i=1; while [ $i -le 150 ]; do echo \"line $i\" >&2; i=$((i+1)); done\n", capped, "line 150"},
      {"nothing on stderr", "echo quiet\n", {}, ""},
      {"stderr closed while the script goes on",
       "echo early >&2\nexec 2>&-\nsleep 0.2\necho quiet\n",
       {"early"},
       "early"},
  };
  std::uint64_t serial = 0;
  for (const stderr_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t earlier = system_log.entries().size();
    const std::optional<journal_run> run = serve(c.script, ++serial);
    ASSERT_TRUE(run) << read_file(journal_file_path) << system_log.dump();
    EXPECT_EQ(run->outcome, run_outcome::exited);
    EXPECT_EQ(run->stderr_last, c.last);
    ASSERT_TRUE(system_log.wait_for(ended + " exited with status 0", serial));
    EXPECT_EQ(stderr_lines(earlier), c.logged);
  }
  EXPECT_EQ(read_file(fixture_dir + "/stderr.out"), "quiet\n");
  (void)::kill(pid, SIGINT);
  EXPECT_TRUE(wait_gone(pid));
}

// A child of the script that keeps the pipe open does not hold the daemon:
// the run ends with the script, and the next one is served.
TEST_F(stderr_test, a_child_holding_the_pipe_open_does_not_hold_the_daemon) {
  write_conf("0\n");
  const pid_t pid = start_detached_daemon();
  ASSERT_GT(pid, 0);
  const std::string child_pid_path = fixture_dir + "/child.pid";
  const std::optional<journal_run> first =
      serve("sleep 60 &\necho $! > " + child_pid_path + "\necho 'left behind' >&2\n", 1);
  ASSERT_TRUE(first) << read_file(journal_file_path) << system_log.dump();
  const pid_t child = pid_in_file(child_pid_path);
  ASSERT_GT(child, 0);
  kill_at_teardown(child);
  EXPECT_EQ(first->outcome, run_outcome::exited);
  EXPECT_EQ(first->stderr_last, "left behind");
  EXPECT_EQ(::kill(child, 0), 0) << "the child should still hold the pipe";
  ASSERT_TRUE(wait_for_syscall(pid, syscall_msgrcv)) << "the daemon waits for the child";

  const std::optional<journal_run> second = serve("echo 'next one' >&2\nexit 4\n", 2);
  ASSERT_TRUE(second) << system_log.dump();
  EXPECT_EQ(second->code, 4);
  EXPECT_EQ(second->stderr_last, "next one");
  // Nothing of the pipe is left open in the daemon.
  for (const auto& [fd, target] : open_descriptors(pid)) {
    EXPECT_EQ(target.find("pipe:"), std::string::npos) << fd;
  }
  (void)::kill(pid, SIGINT);
  EXPECT_TRUE(wait_gone(pid));
}

// Whether the descriptor was opened for reading only, as a pipe's read end.
bool opened_for_reading(pid_t pid, int fd) {
  std::istringstream info(read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd)));
  std::string key;
  std::string value;
  while (info >> key >> value) {
    if (key == "flags:") {
      return (std::stoul(value, nullptr, 8) & O_ACCMODE) == O_RDONLY;
    }
  }
  return false;
}

// A service the script starts keeps the pipe as its stderr: seconds after
// the script's end, and after the next request was served, its lines still
// reach the system log under the run's cap, it gets no SIGPIPE, and what
// reads its lines holds nothing else of the daemon's.
TEST_F(stderr_test, a_service_the_script_leaves_running_keeps_a_working_stderr) {
  write_conf("0\n");
  const pid_t pid = start_detached_daemon();
  ASSERT_GT(pid, 0);
  const std::string service_pid_path = fixture_dir + "/service.pid";
  const std::string go_path = fixture_dir + "/go";
  const std::string service_log = fixture_dir + "/service.log";
  // The service writes 60 lines once told to, then lives on; the script
  // itself writes 50, so that 10 of the service's pass the cap of 100.
  const std::optional<journal_run> first = serve(
      "(\n"
      "  trap 'echo sigpipe >> " +
          service_log +
          "' PIPE\n"
          "  while [ ! -e " +
          go_path +
          " ]; do sleep 0.05; done\n"
          "  i=1; while [ $i -le 60 ]; do echo \"service $i\" >&2 || echo failed >> " +
          service_log +
          "; i=$((i+1)); done\n"
          "  echo written >> " +
          service_log +
          "\n"
          "  exec sleep 60\n"
          ") &\n"
          "echo $! > " +
          service_pid_path +
          "\n"
          "i=1; while [ $i -le 50 ]; do echo \"script $i\" >&2; i=$((i+1)); done\n",
      1);
  ASSERT_TRUE(first) << read_file(journal_file_path) << system_log.dump();
  const pid_t service = pid_in_file(service_pid_path);
  ASSERT_GT(service, 0);
  kill_at_teardown(service);
  EXPECT_EQ(first->outcome, run_outcome::exited);
  EXPECT_EQ(first->stderr_last, "script 50");

  // The daemon holds nothing of the pipe and serves the next request.
  ASSERT_TRUE(wait_for_syscall(pid, syscall_msgrcv));
  for (const auto& [fd, target] : open_descriptors(pid)) {
    EXPECT_EQ(target.find("pipe:"), std::string::npos) << fd;
  }
  const std::optional<journal_run> second = serve("echo 'next one' >&2\nexit 4\n", 2);
  ASSERT_TRUE(second) << system_log.dump();
  EXPECT_EQ(second->code, 4);
  EXPECT_EQ(second->stderr_last, "next one");

  // Who reads the service's stderr: a process holding that pipe beside the
  // service, with no other descriptor of the daemon's.
  const std::string service_stderr = open_descriptors(service).at(2);
  ASSERT_EQ(service_stderr.rfind("pipe:", 0), 0U) << service_stderr;
  pid_t logger = -1;
  for (const pid_t other : process_ids()) {
    if (other == service) {
      continue;
    }
    for (const auto& [fd, target] : open_descriptors(other)) {
      if (target == service_stderr && opened_for_reading(other, fd)) {
        EXPECT_EQ(logger, -1) << "a second reader: " << other;
        logger = other;
        EXPECT_EQ(fd, 0);
      }
    }
  }
  ASSERT_GT(logger, 0);
  EXPECT_NE(logger, pid);
  for (const auto& [fd, target] : open_descriptors(logger)) {
    const bool own = (fd == 0 && target == service_stderr) || (fd <= 2 && target == "/dev/null") ||
                     target.rfind("socket:", 0) == 0;
    EXPECT_TRUE(own) << fd << " -> " << target;
  }

  write_file(go_path, "");
  EXPECT_TRUE(poll_until(wait_limit, [&] { return read_file(service_log) == "written\n"; }))
      << read_file(service_log);
  ASSERT_TRUE(system_log.wait_for(ended + ": service 50")) << system_log.dump();
  const std::string state = read_file("/proc/" + std::to_string(service) + "/stat");
  EXPECT_EQ(state.find(") Z"), std::string::npos) << state;
  EXPECT_EQ(::kill(service, 0), 0) << "the service should live on";

  // The daemon stops, and its PID file is free for the next one, while the
  // service lives on and its stderr is still read.
  (void)::kill(pid, SIGINT);
  EXPECT_TRUE(wait_gone(pid));
  const pid_t next = start_detached_daemon();
  EXPECT_GT(next, 0) << "the PID file is still locked";
  EXPECT_EQ(::kill(service, 0), 0);

  // At the service's end the logger tells what passed the cap, and ends.
  (void)::kill(service, SIGTERM);
  ASSERT_TRUE(system_log.wait_for("... 10 more lines not logged")) << system_log.dump();
  EXPECT_TRUE(wait_gone(logger));
  std::vector<std::string> expected;
  for (int line = 1; line <= 50; ++line) {
    expected.push_back("script " + std::to_string(line));
  }
  expected.emplace_back("next one");
  for (int line = 1; line <= 50; ++line) {
    expected.push_back("service " + std::to_string(line));
  }
  expected.emplace_back("... 10 more lines not logged");
  EXPECT_EQ(stderr_lines(0), expected);
  EXPECT_EQ(read_file(service_log), "written\n");
  if (next > 0) {
    (void)::kill(next, SIGINT);
    EXPECT_TRUE(wait_gone(next));
  }
}

// In the foreground the script writes on the daemon's own stderr.
TEST_F(stderr_test, in_the_foreground_the_script_keeps_the_daemons_stderr) {
  write_conf("0\n");
  const process& run = start_daemon();
  const std::optional<journal_run> served = serve("echo 'said on stderr' >&2\n", 1);
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->stderr_last.empty());
  EXPECT_TRUE(run.wait_for_err("said on stderr\n")) << run.err();
  EXPECT_TRUE(stderr_lines(0).empty()) << system_log.dump();
  stop_daemon();
}

}  // namespace
}  // namespace ostrel_test
