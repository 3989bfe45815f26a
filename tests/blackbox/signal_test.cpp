#include <fcntl.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include "harness.hpp"
#include "journal_fixture.hpp"

namespace ostrel_test {
namespace {

const std::string reload_line = "Debug: reloading daemon config file ...\n";

// The seconds a pause lasts, seen without timing it.
std::optional<long> requested_pause(pid_t pid) {
  if (!wait_for_syscall(pid, syscall_clock_nanosleep)) {
    return std::nullopt;
  }
  return pause_seconds(pid);
}

// Waits until the process has taken sig off its pending sets.
bool wait_signal_taken(pid_t pid, int sig) {
  const unsigned long long bit = 1ULL << (sig - 1);
  return poll_until(wait_limit, [&] {
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
    bool pending = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
        pending = pending || (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
      }
    }
    return !pending;
  });
}

class signal_test : public blackbox_test {
 protected:
  const std::string conf_path = fixture_dir + "/delay.conf";
  const std::string started_path = fixture_dir + "/script.started";
  const std::string release_path = fixture_dir + "/script.release";
  const std::string output_path = fixture_dir + "/upgrade.out";
  const std::string script_signals_path = fixture_dir + "/script.signals";

  void write_conf(std::string_view content) const { write_file(conf_path, content); }

  // A script that records its signal state, says it started and then holds
  // until release_script() writes into its FIFO; its output is what it read.
  void hold_script() const {
    ASSERT_EQ(::mkfifo(release_path.c_str(), 0600), 0) << std::strerror(errno);
    write_script("grep -E '^Sig(Blk|Ign):' /proc/self/status > " + script_signals_path + "\necho started > " +
                 started_path + "\ncat " + release_path + "\n");
  }

  // Starts the held script with a type-1 request and waits until it holds.
  void start_held_script(const process& run) const {
    ASSERT_TRUE(run.wait_receiving());
    send_request(1, output_path);
    ASSERT_TRUE(wait_for_file(started_path)) << "the script did not start";
    ASSERT_TRUE(run.wait_running_script());
  }

  void release_script() const {
    int fd = -1;
    // Without a reader yet, a non-blocking open fails with ENXIO.
    poll_until(wait_limit,
               [&] { return (fd = ::open(release_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
    ASSERT_GE(fd, 0) << "the script does not read its FIFO";
    ASSERT_EQ(::write(fd, "released\n", 9), 9);
    ::close(fd);
  }

  [[nodiscard]] bool script_still_holds() const {
    return read_file(output_path).empty() && ::access(started_path.c_str(), F_OK) == 0;
  }

  [[nodiscard]] std::string shown_request() const { return "Type:1      " + output_path; }
};

// SIGINT and SIGTERM each stop the daemon in order, in every phase.
class stop_signal_test : public signal_test, public ::testing::WithParamInterface<int> {};

std::string signal_name(int sig) { return sig == SIGINT ? "sigint" : sig == SIGTERM ? "sigterm" : "other"; }

TEST_P(stop_signal_test, while_waiting_stops_in_order) {
  process run({});
  ASSERT_TRUE(run.wait_receiving());
  run.send_signal(GetParam());
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  EXPECT_EQ(run.out(), cycle(0) + stop_line);
  EXPECT_EQ(run.err(), "");
  EXPECT_TRUE(system_log.wait_for("Stopped " + daemon_path)) << system_log.dump();
}

TEST_P(stop_signal_test, while_pausing_ends_the_pause_and_stops_in_order) {
  write_conf("3600\n");
  process run({"-c", conf_path});
  ASSERT_TRUE(run.wait_receiving());
  send_request(5, "before the pause");
  EXPECT_EQ(requested_pause(run.pid()), 3600);
  run.send_signal(GetParam());
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  EXPECT_EQ(run.out(), cycle(0, "Type:5      before the pause") + stop_line);
  EXPECT_TRUE(system_log.wait_for("Stopped " + daemon_path)) << system_log.dump();
}

TEST_P(stop_signal_test, while_the_script_runs_lets_it_finish_then_stops_without_a_pause) {
  write_conf("3600\n");
  hold_script();
  process run({"-c", conf_path});
  start_held_script(run);
  run.send_signal(GetParam());
  ASSERT_TRUE(wait_signal_taken(run.pid(), GetParam()));
  // Taken and held: neither the daemon nor the script has ended.
  EXPECT_TRUE(run.wait_running_script());
  EXPECT_TRUE(script_still_holds());
  release_script();

  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  EXPECT_EQ(read_file(output_path), "released\n");
  EXPECT_EQ(run.out(), cycle(0, shown_request()) + stop_line);
  ASSERT_TRUE(system_log.wait_for("Stopped " + daemon_path)) << system_log.dump();
  EXPECT_EQ(system_log.matching("Upgrade script " + script_path + " exited with status 0").size(), 1U)
      << system_log.dump();
  // The script runs with the signal state the daemon was started with: none
  // of the standard signals blocked or ignored (the C library's own
  // real-time signals are its business).
  std::istringstream lines(read_file(script_signals_path));
  std::map<std::string, unsigned long long> state;
  for (std::string name, value; lines >> name >> value;) {
    state[name] = std::stoull(value, nullptr, 16) & 0x7fffffffULL;
  }
  EXPECT_EQ(state, (std::map<std::string, unsigned long long>{{"SigBlk:", 0}, {"SigIgn:", 0}}));
}

// Signals the daemon was started with ignored are the default again for the
// script: the daemon finds them once, from /proc/self/status.
TEST_F(signal_test, signals_ignored_at_the_start_have_their_default_action_in_the_script) {
  hold_script();
  process run({"-c", "trap '' USR1 USR2 WINCH; exec \"$0\"", daemon_path}, "/bin/sh");
  start_held_script(run);
  release_script();
  ASSERT_TRUE(system_log.wait_for("exited with status 0")) << system_log.dump();
  run.send_signal(SIGTERM);
  EXPECT_EQ(exit_code(run.wait_exit()), 0) << run.err();
  std::istringstream lines(read_file(script_signals_path));
  std::map<std::string, unsigned long long> state;
  for (std::string name, value; lines >> name >> value;) {
    state[name] = std::stoull(value, nullptr, 16) & 0x7fffffffULL;
  }
  EXPECT_EQ(state, (std::map<std::string, unsigned long long>{{"SigBlk:", 0}, {"SigIgn:", 0}}));
}

INSTANTIATE_TEST_SUITE_P(sigint_and_sigterm, stop_signal_test, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) { return signal_name(info.param); });

// During a held stop, a second stop signal of either kind ends the process
// by its default action.
class second_stop_signal_test : public signal_test,
                                public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(second_stop_signal_test, ends_the_process_by_the_default_action) {
  const auto [first, second] = GetParam();
  hold_script();
  process run({});
  start_held_script(run);
  run.send_signal(first);
  ASSERT_TRUE(wait_signal_taken(run.pid(), first));
  ASSERT_TRUE(run.wait_running_script());
  run.send_signal(second);
  const bool gone = wait_gone(run.pid());
  // The script still holds the daemon's stderr; let it end before that is read.
  release_script();
  ASSERT_TRUE(gone) << "the second signal did not end the daemon";
  const std::optional<int> status = run.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == second) << "wait status " << *status;
  EXPECT_TRUE(system_log.matching("Stopped").empty()) << system_log.dump();
}

INSTANTIATE_TEST_SUITE_P(each_pair, second_stop_signal_test,
                         ::testing::Values(std::pair{SIGINT, SIGINT}, std::pair{SIGINT, SIGTERM},
                                           std::pair{SIGTERM, SIGINT}, std::pair{SIGTERM, SIGTERM}),
                         [](const ::testing::TestParamInfo<std::pair<int, int>>& info) {
                           return signal_name(info.param.first) + "_then_" + signal_name(info.param.second);
                         });

TEST_F(signal_test, sighup_while_waiting_reloads_and_goes_on_waiting) {
  write_conf("3600\n");
  process run({"-c", conf_path});
  ASSERT_TRUE(run.wait_receiving());
  write_conf("  7 seconds\n");
  run.send_signal(SIGHUP);
  const auto reloaded = system_log.wait_for("Reloaded");
  ASSERT_TRUE(reloaded) << system_log.dump();
  EXPECT_EQ(reloaded->text, "Reloaded configuration file " + conf_path + " of " + daemon_path);
  EXPECT_EQ(reloaded->severity, severity_info);
  // Still in the same cycle's receive: it serves the next request.
  ASSERT_TRUE(run.wait_receiving());
  send_request(5, "after the reload");
  EXPECT_EQ(requested_pause(run.pid()), 7);
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  EXPECT_EQ(run.out(), cycle(0) + reload_line + "\nTesing...... Type:5      after the reload\n" + stop_line);
  EXPECT_EQ(run.err(), "");
}

TEST_F(signal_test, sighup_while_pausing_starts_the_next_cycle_with_the_new_pause) {
  write_conf("3600\n");
  process run({"-c", conf_path});
  ASSERT_TRUE(run.wait_receiving());
  send_request(5, "first");
  ASSERT_EQ(requested_pause(run.pid()), 3600);
  write_conf("5\n");
  run.send_signal(SIGHUP);
  ASSERT_TRUE(run.wait_for_out("Debug: 1\n")) << "the long pause did not end";
  ASSERT_TRUE(run.wait_receiving());
  send_request(5, "second");
  EXPECT_EQ(requested_pause(run.pid()), 5);
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  EXPECT_EQ(run.out(),
            cycle(0, "Type:5      first") + reload_line + cycle(1, "Type:5      second") + stop_line);
  ASSERT_TRUE(system_log.wait_for("Stopped " + daemon_path)) << system_log.dump();
  EXPECT_EQ(system_log.matching("Reloaded configuration file " + conf_path).size(), 1U) << system_log.dump();
}

TEST_F(signal_test, sighup_while_the_script_runs_is_handled_at_once) {
  write_conf("3600\n");
  hold_script();
  process run({"-c", conf_path});
  start_held_script(run);
  write_conf("4\n");
  run.send_signal(SIGHUP);
  ASSERT_TRUE(system_log.wait_for("Reloaded configuration file " + conf_path)) << system_log.dump();
  EXPECT_TRUE(script_still_holds());
  EXPECT_TRUE(run.wait_running_script());
  release_script();
  // The pause after the script already uses the new pause.
  EXPECT_EQ(requested_pause(run.pid()), 4);
  EXPECT_EQ(read_file(output_path), "released\n");
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  EXPECT_EQ(run.out(), cycle(0, shown_request()) + reload_line + stop_line);
}

// A reload that finds no number, or no file to read, keeps the pause in
// force and logs only what went wrong.
TEST_F(signal_test, a_reload_that_yields_no_number_keeps_the_old_pause) {
  struct logged_entry {
    std::string text;
    int severity;
    bool operator==(const logged_entry&) const = default;
  };
  struct reload_case {
    const char* name;
    bool with_file;                      // started with -c
    std::optional<std::string> content;  // what the file holds at the reload; nothing: it has gone
    long pause;                          // the pause after the reload
    std::vector<logged_entry> logged;    // the run's whole system log
  };
  const logged_entry started{"Started " + daemon_path, severity_info};
  const logged_entry read{"Configuration of " + daemon_path + " read from file " + conf_path, severity_info};
  const logged_entry stopped{"Stopped " + daemon_path, severity_info};
  const std::string not_used = "Can not read the pause from config file " + conf_path + ": ";
  const std::vector<reload_case> cases = {
      {"letters",
       true,
       "soon\n",
       3600,
       {started,
        read,
        {not_used + "line 1: the file does not start with a number of seconds; the file is not used",
         severity_warning},
        stopped}},
      {"empty",
       true,
       "",
       3600,
       {started,
        read,
        {not_used + "line 1: the file ends before the pause; the file is not used", severity_warning},
        stopped}},
      {"removed",
       true,
       std::nullopt,
       3600,
       {started,
        read,
        {"Can not open config file: " + conf_path + ", error: No such file or directory", severity_err},
        stopped}},
      {"no configuration file", false, std::nullopt, 1, {started, stopped}},
  };
  std::size_t earlier_entries = 0;
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const reload_case& reload = cases[index];
    SCOPED_TRACE(reload.name);
    write_conf("3600\n");
    process run(reload.with_file ? std::vector<std::string>{"-c", conf_path} : std::vector<std::string>{});
    ASSERT_TRUE(run.wait_receiving());
    if (reload.content) {
      write_conf(*reload.content);
    } else {
      ASSERT_EQ(::unlink(conf_path.c_str()), 0);
    }
    run.send_signal(SIGHUP);
    ASSERT_TRUE(wait_signal_taken(run.pid(), SIGHUP));
    ASSERT_TRUE(run.wait_receiving());
    send_request(5, "x");
    EXPECT_EQ(requested_pause(run.pid()), reload.pause);
    run.send_signal(SIGINT);
    EXPECT_EQ(exit_code(run.wait_exit()), 0);
    std::string expected = cycle(0);
    expected += reload_line;
    expected += "\nTesing...... Type:5      x\n";
    expected += stop_line;
    EXPECT_EQ(run.out(), expected);
    ASSERT_TRUE(system_log.wait_for("Stopped " + daemon_path, index + 1)) << system_log.dump();
    const std::vector<syslog_entry> entries = system_log.entries();
    std::vector<logged_entry> logged;
    for (std::size_t at = earlier_entries; at < entries.size(); ++at) {
      logged.push_back({entries[at].text, entries[at].severity});
    }
    earlier_entries = entries.size();
    EXPECT_EQ(logged, reload.logged) << system_log.dump();
  }
}

// A stop signal at a random point while queued requests are served: what was
// taken off the queue is shown once, the rest is still queued, in order.
TEST_P(stop_signal_test, amid_requests_loses_no_message) {
  constexpr int message_count = 60;
  constexpr int rounds = 15;
  std::mt19937 random(test_seed());
  std::uniform_int_distribution<int> wait_us(0, 3000);
  const std::string conf = no_pause_conf();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    process run({"-c", conf});
    ASSERT_TRUE(run.wait_receiving());
    for (int number = 0; number < message_count; ++number) {
      send_request(5, "m" + std::to_string(number));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(wait_us(random)));
    run.send_signal(GetParam());
    ASSERT_EQ(exit_code(run.wait_exit()), 0);

    std::vector<std::string> seen;
    std::istringstream lines(run.out());
    for (std::string line; std::getline(lines, line);) {
      const std::string prefix = "Tesing...... Type:5      ";
      if (line.rfind(prefix, 0) == 0) {
        seen.push_back(line.substr(prefix.size()));
      }
    }
    const int queue = fixture_queue_id();
    ASSERT_GE(queue, 0);
    struct {
      long type;
      char text[64];
    } left = {};
    for (;;) {
      const ssize_t size = ::msgrcv(queue, &left, sizeof left.text - 1, 0, IPC_NOWAIT);
      if (size < 0) {
        break;
      }
      seen.emplace_back(left.text, static_cast<std::size_t>(size));
    }
    std::vector<std::string> expected;
    expected.reserve(message_count);
    for (int number = 0; number < message_count; ++number) {
      expected.push_back("m" + std::to_string(number));
    }
    ASSERT_EQ(seen, expected) << run.out();
    ASSERT_EQ(::msgctl(queue, IPC_RMID, nullptr), 0);
  }
}

// ---- ostreld(8), SIGNALS, as a table: each signal sent to the real daemon
// in each phase the page names, and what the page says checked.

enum class phase { waiting, pausing, between_steps, running_script, stop_asked };

enum class expect {
  stops_in_order,  // status 0, the stop line, "Stopped"; after a script, without the pause
  default_action,  // ended by the signal, no "Stopped"
  reloads,         // "Reloaded", then the phase goes on as the page says, with the new pause
  ignored,         // nothing: it serves on, a run ends as "exited"
};

struct signal_row {
  const char* name;
  int sig;
  phase in;
  expect does;
};

const std::vector<signal_row> signal_rows = {
    // SIGINT and SIGTERM: an orderly stop in every state; a taken message
    // is served first; a script runs to its end; a second one, once a stop
    // is asked for, ends the daemon by its default action.
    {"sigint_waiting", SIGINT, phase::waiting, expect::stops_in_order},
    {"sigterm_waiting", SIGTERM, phase::waiting, expect::stops_in_order},
    {"sigint_pausing", SIGINT, phase::pausing, expect::stops_in_order},
    {"sigterm_pausing", SIGTERM, phase::pausing, expect::stops_in_order},
    {"sigint_between_steps", SIGINT, phase::between_steps, expect::stops_in_order},
    {"sigterm_between_steps", SIGTERM, phase::between_steps, expect::stops_in_order},
    {"sigint_running_script", SIGINT, phase::running_script, expect::stops_in_order},
    {"sigterm_running_script", SIGTERM, phase::running_script, expect::stops_in_order},
    {"sigint_stop_asked", SIGINT, phase::stop_asked, expect::default_action},
    {"sigterm_stop_asked", SIGTERM, phase::stop_asked, expect::default_action},
    // SIGHUP: the file read again; each phase goes on as the page says.
    {"sighup_waiting", SIGHUP, phase::waiting, expect::reloads},
    {"sighup_pausing", SIGHUP, phase::pausing, expect::reloads},
    {"sighup_between_steps", SIGHUP, phase::between_steps, expect::reloads},
    {"sighup_running_script", SIGHUP, phase::running_script, expect::reloads},
    {"sighup_stop_asked", SIGHUP, phase::stop_asked, expect::reloads},
    // SIGQUIT: ignored while the script runs; otherwise its default action.
    {"sigquit_waiting", SIGQUIT, phase::waiting, expect::default_action},
    {"sigquit_pausing", SIGQUIT, phase::pausing, expect::default_action},
    {"sigquit_between_steps", SIGQUIT, phase::between_steps, expect::default_action},
    {"sigquit_running_script", SIGQUIT, phase::running_script, expect::ignored},
    {"sigquit_stop_asked", SIGQUIT, phase::stop_asked, expect::ignored},
    // SIGPIPE: ignored from the very start.
    {"sigpipe_waiting", SIGPIPE, phase::waiting, expect::ignored},
    {"sigpipe_running_script", SIGPIPE, phase::running_script, expect::ignored},
    // Every other signal: its default action.
    {"sigusr1_waiting", SIGUSR1, phase::waiting, expect::default_action},
    {"sigusr1_pausing", SIGUSR1, phase::pausing, expect::default_action},
    {"sigusr1_between_steps", SIGUSR1, phase::between_steps, expect::default_action},
    {"sigusr1_running_script", SIGUSR1, phase::running_script, expect::default_action},
};

class signal_table_test : public signal_test, public ::testing::WithParamInterface<signal_row> {
 protected:
  // A signal's default action may dump core: not here.
  void SetUp() override {
    signal_test::SetUp();
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core_limit_), 0);
    const rlimit no_core = {0, core_limit_.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  }
  void TearDown() override {
    (void)::setrlimit(RLIMIT_CORE, &core_limit_);
    signal_test::TearDown();
  }

  [[nodiscard]] static bool with_script(phase in) { return in != phase::waiting && in != phase::pausing; }

  // Brings the daemon into the phase; a type-1 request is sent by
  // `ostrelctl upgrade --wait`, whose status tells what its sender learns.
  void reach(process& run, phase in) {
    ASSERT_TRUE(run.wait_receiving());
    if (in == phase::pausing) {
      send_request(5, "before the pause");
      ASSERT_EQ(requested_pause(run.pid()), 3600);
      return;
    }
    if (!with_script(in)) {
      return;
    }
    waiter_.emplace(std::vector<std::string>{"--key-file", key_file_path, "--state-dir", fixture_state_dir,
                                             "upgrade", "--wait", output_path},
                    OSTRELCTL_PATH, "ostrelctl");
    ASSERT_TRUE(wait_for_file(started_path)) << "the script did not start" << waiter_->err();
    ASSERT_TRUE(run.wait_running_script());
    if (in == phase::stop_asked) {
      run.send_signal(SIGTERM);
      ASSERT_TRUE(wait_signal_taken(run.pid(), SIGTERM));
      ASSERT_TRUE(run.wait_running_script());
    }
    if (in == phase::between_steps) {
      // Held in the send of "Upgrade script ... exited with status 0":
      // after the script, before the end is journaled and the pause.
      jam_.emplace(system_log);
      ASSERT_TRUE(jam_->engage()) << std::strerror(errno);
      release_script();
      ASSERT_TRUE(run.wait_for_syscall(syscall_sendto)) << "not held in sendto";
    }
  }

  void release_jam() {
    if (jam_) {
      jam_->release();
    }
  }

  // The system log; after a jam, the daemon's connection stays on its
  // socket.
  [[nodiscard]] std::string logged() const { return (jam_ ? jam_->held_entries() : "") + system_log.dump(); }
  bool wait_logged(std::string_view text) const {
    return poll_until(wait_limit, [&] { return occurrences(logged(), text) > 0; });
  }

  // What the waiter exits with: 0 for a run that exited with 0, 125 for one
  // whose daemon ended during it.
  void expect_waiter(int status) {
    if (waiter_) {
      EXPECT_EQ(exit_code(waiter_->wait_exit()), status) << waiter_->out() << waiter_->err();
    }
  }

  static void expect_run_exited() {
    const std::optional<ostrel::journal_daemon> record = wait_for_runs(1);
    ASSERT_TRUE(record && !record->runs.empty());
    EXPECT_EQ(record->runs.front().outcome, ostrel::run_outcome::exited);
    EXPECT_EQ(record->runs.front().code, 0);
  }

  [[nodiscard]] std::string first_cycle(phase in) const {
    if (in == phase::pausing) {
      return cycle(0, "Type:5      before the pause");
    }
    return with_script(in) ? cycle(0, shown_request()) : cycle(0);
  }

  std::optional<process> waiter_;
  std::optional<syslog_jam> jam_;

 private:
  rlimit core_limit_ = {};
};

TEST_P(signal_table_test, does_what_the_manual_says) {
  const signal_row& row = GetParam();
  write_conf("3600\n");
  hold_script();
  process run({"-c", conf_path});
  reach(run, row.in);
  if (HasFatalFailure()) {
    return;
  }
  if (row.does == expect::reloads) {
    write_conf("7\n");
  }
  run.send_signal(row.sig);

  switch (row.does) {
    case expect::stops_in_order: {
      ASSERT_TRUE(wait_signal_taken(run.pid(), row.sig));
      if (row.in == phase::running_script) {
        EXPECT_TRUE(run.wait_running_script());
        EXPECT_TRUE(script_still_holds()) << "the script was interrupted";
        release_script();
      }
      release_jam();
      EXPECT_EQ(exit_code(run.wait_exit()), 0) << run.err();
      // Without the pause after a script: its 3600 seconds would outlast the wait.
      EXPECT_EQ(run.out(), first_cycle(row.in) + stop_line);
      EXPECT_TRUE(wait_logged("Stopped " + daemon_path)) << logged();
      if (with_script(row.in)) {
        EXPECT_EQ(read_file(output_path), "released\n");
        EXPECT_EQ(occurrences(logged(), "exited with status 0"), 1U) << logged();
        expect_waiter(0);
      }
      break;
    }
    case expect::default_action: {
      const bool gone = wait_gone(run.pid());
      if (row.in == phase::running_script || row.in == phase::stop_asked) {
        // The script still holds the daemon's stderr; let it end.
        release_script();
      }
      release_jam();
      ASSERT_TRUE(gone) << "the signal did not end the daemon";
      const std::optional<int> status = run.wait_exit();
      ASSERT_TRUE(status);
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == row.sig) << "wait status " << *status;
      EXPECT_EQ(occurrences(logged(), "Stopped"), 0U) << logged();
      expect_waiter(125);
      break;
    }
    case expect::reloads: {
      release_jam();
      ASSERT_TRUE(wait_logged("Reloaded configuration file " + conf_path)) << logged();
      switch (row.in) {
        case phase::waiting:
          // Back in the same cycle's receive, with no new heartbeat.
          ASSERT_TRUE(run.wait_receiving());
          EXPECT_EQ(run.out(), cycle(0) + reload_line);
          send_request(5, "after the reload");
          EXPECT_EQ(requested_pause(run.pid()), 7);
          break;
        case phase::pausing:
          // The pause ends: the next cycle starts at once.
          EXPECT_TRUE(run.wait_for_out("Debug: 1\n")) << "the pause did not end";
          ASSERT_TRUE(run.wait_receiving());
          send_request(5, "after the reload");
          EXPECT_EQ(requested_pause(run.pid()), 7);
          break;
        case phase::between_steps:
          // The cycle goes on, its pause included, which has the new value.
          EXPECT_EQ(requested_pause(run.pid()), 7);
          EXPECT_TRUE(run.wait_pausing());
          EXPECT_EQ(run.out(), cycle(0, shown_request()) + reload_line);
          break;
        case phase::running_script:
        case phase::stop_asked:
          // Read at once; the wait for the script goes on.
          EXPECT_TRUE(script_still_holds());
          EXPECT_TRUE(run.wait_running_script());
          release_script();
          if (row.in == phase::running_script) {
            EXPECT_EQ(requested_pause(run.pid()), 7);
          }
          break;
      }
      if (row.in != phase::stop_asked) {
        run.send_signal(SIGINT);
      }
      EXPECT_EQ(exit_code(run.wait_exit()), 0) << run.err();
      expect_waiter(0);
      break;
    }
    case expect::ignored: {
      // A signal the run holds blocked stays pending until the wait ends,
      // however it is ignored (SIGPIPE, for the script's start).
      if (row.sig != SIGPIPE || !with_script(row.in)) {
        ASSERT_TRUE(wait_signal_taken(run.pid(), row.sig));
      }
      if (with_script(row.in)) {
        ASSERT_TRUE(run.wait_running_script()) << "the daemon does not wait for its script";
        EXPECT_TRUE(script_still_holds());
        release_script();
        EXPECT_TRUE(system_log.wait_for("Upgrade script " + script_path + " exited with status 0"))
            << logged();
        expect_run_exited();
        expect_waiter(0);
      } else {
        send_request(5, "after the signal");
      }
      if (row.in != phase::stop_asked) {
        // Alive, and pausing after what it served; then the orderly stop.
        EXPECT_EQ(requested_pause(run.pid()), 3600);
        run.send_signal(SIGINT);
      }
      EXPECT_EQ(exit_code(run.wait_exit()), 0) << run.err();
      EXPECT_EQ(run.out(),
                (with_script(row.in) ? cycle(0, shown_request()) : cycle(0, "Type:5      after the signal")) +
                    stop_line);
      EXPECT_TRUE(system_log.wait_for("Stopped " + daemon_path)) << logged();
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ostreld_8_signals, signal_table_test, ::testing::ValuesIn(signal_rows),
                         [](const ::testing::TestParamInfo<signal_row>& info) { return info.param.name; });

}  // namespace
}  // namespace ostrel_test
