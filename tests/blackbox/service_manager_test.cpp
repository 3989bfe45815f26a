// What a service manager and the journal learn from the daemon: the notify
// protocol where NOTIFY_SOCKET is set, and the fields of the lines about a
// run where journald's socket exists. The test plays both, with datagram
// sockets of its own.

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "harness.hpp"
#include "journal_fixture.hpp"
#include "unique_fd.hpp"

namespace ostrel_test {
namespace {

// NOTIFY_SOCKET for the daemons started while it lives.
class notify_socket_variable {
 public:
  explicit notify_socket_variable(const std::string& path) { ::setenv("NOTIFY_SOCKET", path.c_str(), 1); }
  ~notify_socket_variable() { ::unsetenv("NOTIFY_SOCKET"); }
  notify_socket_variable(const notify_socket_variable&) = delete;
  notify_socket_variable& operator=(const notify_socket_variable&) = delete;
  notify_socket_variable(notify_socket_variable&&) = delete;
  notify_socket_variable& operator=(notify_socket_variable&&) = delete;
};

unsigned long long monotonic_usec() {
  timespec now = {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
         static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
}

std::string with_request_id(const std::string& path, const std::string& id) {
  return path + '\0' + "request-id=" + id;
}

class service_manager_test : public blackbox_test {
 protected:
  void SetUp() override {
    blackbox_test::SetUp();
    ::unsetenv("NOTIFY_SOCKET");
  }

  const std::string notify_path = fixture_dir + "/notify.socket";
  const std::string conf_path = fixture_dir + "/pause.conf";
  const std::string output_path = fixture_dir + "/upgrade.out";
  syslog_catcher manager;
};

// Every state the daemon passes through, in order, as one datagram each.
TEST_F(service_manager_test, the_manager_is_told_each_state_in_order) {
  manager.start(notify_path);
  write_file(conf_path, "3600\n");
  const notify_socket_variable variable(notify_path);
  process run({"-c", conf_path});
  ASSERT_TRUE(manager.wait_for("STATUS=Waiting for requests")) << manager.dump();
  ASSERT_TRUE(run.wait_receiving());
  send_request(1, with_request_id(output_path, "deploy-7"));
  ASSERT_TRUE(manager.wait_for("STATUS=Pausing for 3600 s")) << manager.dump();
  ASSERT_TRUE(run.wait_pausing());
  const unsigned long long before_reload = monotonic_usec();
  run.send_signal(SIGHUP);
  ASSERT_TRUE(manager.wait_for("STATUS=Waiting for requests", 2)) << manager.dump();
  const unsigned long long after_reload = monotonic_usec();
  ASSERT_TRUE(run.wait_receiving());
  run.send_signal(SIGTERM);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  ASSERT_TRUE(manager.wait_for("STOPPING=1")) << manager.dump();

  std::vector<std::string> told;
  unsigned long long reload_stamp = 0;
  for (const syslog_entry& entry : manager.entries()) {
    if (entry.fields.contains("RELOADING")) {
      reload_stamp = std::stoull(entry.fields.at("MONOTONIC_USEC"));
      told.push_back("RELOADING=1\nMONOTONIC_USEC=");
    } else {
      told.push_back(entry.text);
    }
  }
  const std::vector<std::string> expected = {
      "READY=1",
      "STATUS=Waiting for requests",
      "STATUS=Running the upgrade script for " + output_path + " (request deploy-7, run 1)",
      "STATUS=Pausing for 3600 s",
      "RELOADING=1\nMONOTONIC_USEC=",
      "READY=1",
      "STATUS=Waiting for requests",
      "STOPPING=1",
  };
  EXPECT_EQ(told, expected) << manager.dump();
  EXPECT_GE(reload_stamp, before_reload);
  EXPECT_LE(reload_stamp, after_reload);
}

TEST_F(service_manager_test, a_request_without_an_id_is_told_by_its_run_alone) {
  manager.start(notify_path);
  const notify_socket_variable variable(notify_path);
  process run({"-c", no_pause_conf()});
  ASSERT_TRUE(run.wait_receiving());
  send_request(1, output_path);
  ASSERT_TRUE(manager.wait_for("STATUS=Waiting for requests", 2)) << manager.dump();
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  EXPECT_EQ(manager.matching("STATUS=Running").size(), 1U) << manager.dump();
  EXPECT_TRUE(manager.wait_for("STATUS=Running the upgrade script for " + output_path + " (run 1)"))
      << manager.dump();
}

// The manager is told a state only when it changes: a type-5 message, which
// leaves the daemon waiting, sends nothing; a run sends its own state and
// the waiting after it.
TEST_F(service_manager_test, only_a_change_of_state_is_told) {
  manager.start(notify_path);
  const notify_socket_variable variable(notify_path);
  process run({"-c", no_pause_conf()});
  ASSERT_TRUE(manager.wait_for("STATUS=Waiting for requests")) << manager.dump();
  ASSERT_TRUE(run.wait_receiving());
  // The queue is served in order, so each batch is over before the run
  // after it is told.
  const std::string second_output = fixture_dir + "/second.out";
  for (const std::string& path : {output_path, second_output}) {
    for (int message = 0; message < 20; ++message) {
      send_request(5, "hello");
    }
    send_request(1, path);
  }
  ASSERT_TRUE(manager.wait_for("STATUS=Waiting for requests", 3)) << manager.dump();
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  ASSERT_TRUE(manager.wait_for("STOPPING=1")) << manager.dump();
  std::vector<std::string> told;
  for (const syslog_entry& entry : manager.entries()) {
    told.push_back(entry.text);
  }
  const std::vector<std::string> expected = {
      "READY=1",
      "STATUS=Waiting for requests",
      "STATUS=Running the upgrade script for " + output_path + " (run 1)",
      "STATUS=Waiting for requests",
      "STATUS=Running the upgrade script for " + second_output + " (run 2)",
      "STATUS=Waiting for requests",
      "STOPPING=1",
  };
  EXPECT_EQ(told, expected) << manager.dump();
}

// Without NOTIFY_SOCKET the same run sends nothing to the socket that would
// have been named, and serves as before.
TEST_F(service_manager_test, without_notify_socket_nothing_is_sent) {
  manager.start(notify_path);
  write_file(conf_path, "3600\n");
  process run({"-c", conf_path});
  ASSERT_TRUE(run.wait_receiving());
  send_request(1, output_path);
  ASSERT_TRUE(run.wait_pausing());
  run.send_signal(SIGHUP);
  ASSERT_TRUE(run.wait_receiving());
  run.send_signal(SIGTERM);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  EXPECT_EQ(read_file(output_path), "upgraded\n");
  ASSERT_TRUE(system_log.wait_for("Stopped " + daemon_path)) << system_log.dump();
  EXPECT_TRUE(manager.entries().empty()) << manager.dump();
}

struct expected_line {
  std::string text;
  int severity;
  bool operator==(const expected_line&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const expected_line& line) {
    return out << "<" << line.severity << "> " << line.text;
  }
};

class journald_fields_test : public blackbox_test {
 protected:
  const std::string pid_file = fixture_dir + "/ostreld.pid";
  const std::string first_output = fixture_dir + "/first.out";
  const std::string second_output = fixture_dir + "/second.out";
  const std::string refused_output = fixture_dir + "/a-directory";
  syslog_catcher journal;

  // The journal's entries that carry field=value.
  [[nodiscard]] std::vector<syslog_entry> with_field(const std::string& field,
                                                     const std::string& value) const {
    std::vector<syslog_entry> found;
    for (const syslog_entry& entry : journal.entries()) {
      const auto at = entry.fields.find(field);
      if (at != entry.fields.end() && at->second == value) {
        found.push_back(entry);
      }
    }
    return found;
  }
};

// As "journalctl OSTREL_REQUEST_ID=ID" would select them: every line of one
// run, and no line of another; the run's end carries its outcome.
TEST_F(journald_fields_test, each_line_about_a_run_carries_its_fields) {
  journal.start(journald_socket_path);
  ASSERT_EQ(::mkdir(refused_output.c_str(), 0755), 0);
  // Daemon mode: the script's stderr lines are logged too.
  write_script(
      "echo 'a warning' >&2\necho upgraded\ncase $(readlink /proc/$$/fd/1) in *second.out) exit 3 ;; esac\n");
  const pid_t pid = start_detached({"-d", "-p", pid_file, "-c", no_pause_conf()}, pid_file);
  ASSERT_GT(pid, 0);
  send_request(1, with_request_id(first_output, "first.1"));
  ASSERT_TRUE(journal.wait_for("exited with status 0")) << journal.dump();
  send_request(1, with_request_id(second_output, "second"));
  ASSERT_TRUE(journal.wait_for("exited with status 3")) << journal.dump();
  send_request(1, refused_output);
  ASSERT_TRUE(journal.wait_for("Can not open output file")) << journal.dump();
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(wait_gone(pid));
  ASSERT_TRUE(journal.wait_for("Stopped " + daemon_path)) << journal.dump();

  struct run_case {
    std::string request_id;  // empty: none
    std::string serial;
    std::string path;
    std::vector<expected_line> lines;
    std::string outcome;
    std::optional<std::string> code;
  };
  const std::string script = "Upgrade script " + script_path;
  const std::vector<run_case> runs = {
      {"first.1",
       "1",
       first_output,
       {{"Running upgrade script " + script_path + ", output to " + first_output, severity_info},
        {script + ": a warning", severity_warning},
        {script + " exited with status 0", severity_info}},
       "exited",
       "0"},
      {"second",
       "2",
       second_output,
       {{"Running upgrade script " + script_path + ", output to " + second_output, severity_info},
        {script + ": a warning", severity_warning},
        {script + " exited with status 3", severity_err}},
       "exited",
       "3"},
      {"",
       "3",
       refused_output,
       {{"Can not open output file: " + refused_output + ", error: Is a directory", severity_err}},
       "refused",
       std::nullopt},
  };
  std::size_t lines_about_runs = 0;
  for (const run_case& run : runs) {
    SCOPED_TRACE("run " + run.serial);
    const std::vector<syslog_entry> selected = with_field("OSTREL_SERIAL", run.serial);
    lines_about_runs += selected.size();
    if (!run.request_id.empty()) {
      // The request id selects exactly the run's lines.
      const std::vector<syslog_entry> by_id = with_field("OSTREL_REQUEST_ID", run.request_id);
      ASSERT_EQ(by_id.size(), selected.size()) << journal.dump();
    }
    std::vector<expected_line> seen;
    for (std::size_t at = 0; at < selected.size(); ++at) {
      const syslog_entry& entry = selected[at];
      seen.push_back({entry.text, entry.severity});
      EXPECT_EQ(entry.facility, facility_daemon);
      EXPECT_EQ(entry.identity, daemon_path);
      EXPECT_EQ(entry.pid, pid);
      EXPECT_EQ(entry.fields.at("OSTREL_PATH"), run.path);
      if (run.request_id.empty()) {
        EXPECT_FALSE(entry.fields.contains("OSTREL_REQUEST_ID")) << entry.text;
      } else {
        EXPECT_EQ(entry.fields.at("OSTREL_REQUEST_ID"), run.request_id);
      }
      const bool last = at + 1 == selected.size();
      EXPECT_EQ(entry.fields.contains("OSTREL_OUTCOME"), last) << entry.text;
      if (last) {
        EXPECT_EQ(entry.fields.at("OSTREL_OUTCOME"), run.outcome);
        EXPECT_EQ(entry.fields.contains("OSTREL_CODE"), run.code.has_value());
        if (run.code) {
          EXPECT_EQ(entry.fields.at("OSTREL_CODE"), *run.code);
        }
      } else {
        EXPECT_FALSE(entry.fields.contains("OSTREL_CODE")) << entry.text;
      }
    }
    EXPECT_EQ(seen, run.lines) << journal.dump();
    // None of them went to the system log as well.
    for (const expected_line& line : run.lines) {
      EXPECT_TRUE(system_log.matching(line.text).empty()) << system_log.dump();
    }
  }
  // Lines about no run (Started, Stopped) go to the journal too, without a
  // run's fields, and nothing to the system log, which a stalled journald
  // would hold up.
  const std::optional<syslog_entry> started = journal.wait_for("Started " + daemon_path);
  ASSERT_TRUE(started) << journal.dump();
  EXPECT_EQ(started->pid, pid);
  EXPECT_EQ(started->identity, daemon_path);
  EXPECT_FALSE(started->fields.contains("OSTREL_SERIAL"));
  EXPECT_FALSE(journal.matching("Stopped " + daemon_path).empty()) << journal.dump();
  EXPECT_GT(journal.entries().size(), lines_about_runs) << journal.dump();
  EXPECT_TRUE(system_log.entries().empty()) << system_log.dump();
}

// A datagram socket bound where the daemon sends, which nobody reads and
// whose queue the test fills first: the daemon finds it full from its first
// datagram on, as it finds a journald or a service manager that has stalled.
class unread_socket {
 public:
  explicit unread_socket(const std::string& path) : socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << path << ": " << std::strerror(errno);
    const ostrel::unique_fd filler(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    while (::sendto(filler.get(), "x", 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address),
                    sizeof address) == 1) {
    }
    EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
  }

 private:
  ostrel::unique_fd socket_;
};

class stalled_sockets_test : public service_manager_test {
 protected:
  const std::string release_path = fixture_dir + "/release";
  const std::string long_run_output = fixture_dir + "/held.out";

  // A script that runs a known time, and holds for the output file
  // long_run_output until the test releases it.
  void write_timed_script() const {
    write_script("case $(readlink /proc/$$/fd/1) in *held.out) while [ ! -e " + release_path +
                 " ]; do sleep 0.05; done ;; *) sleep 0.3 ;; esac\necho upgraded\necho 'a warning' >&2\n");
  }
};

// Neither a full journal nor a full notify socket holds the daemon: it
// serves every request, records the time each script really took, and the
// stop signals act as the manual says. What the journal did not take is
// counted, and the manager's failure is logged once.
TEST_F(stalled_sockets_test, journald_and_a_manager_that_never_read_hold_nothing_up) {
  const unread_socket journal(journald_socket_path);
  const unread_socket manager_socket(notify_path);
  const notify_socket_variable variable(notify_path);
  write_timed_script();
  constexpr std::size_t requests = 15;
  process& run = start_daemon();
  for (std::size_t request = 1; request <= requests; ++request) {
    send_request(
        1, with_request_id(fixture_dir + "/out." + std::to_string(request), "r" + std::to_string(request)));
  }
  const std::optional<ostrel::journal_daemon> served = wait_for_runs(requests);
  ASSERT_TRUE(served) << read_file(journal_file_path);
  for (const ostrel::journal_run& record : served->runs) {
    SCOPED_TRACE("run " + std::to_string(record.serial));
    EXPECT_EQ(record.outcome, ostrel::run_outcome::exited);
    EXPECT_EQ(record.code, 0);
    ASSERT_TRUE(record.duration_ms);
    // The script sleeps 0.3 s; a send that waited would show here, or
    // never end.
    EXPECT_GE(*record.duration_ms, 300);
    EXPECT_LT(*record.duration_ms, 3000);
  }

  // A stop signal during a run: the script runs to its end, then the
  // orderly stop.
  send_request(1, with_request_id(long_run_output, "held"));
  ASSERT_TRUE(run.wait_running_script());
  run.send_signal(SIGTERM);
  write_file(release_path, "");
  EXPECT_EQ(exit_code(run.wait_exit()), 0) << run.err();
  EXPECT_EQ(read_file(long_run_output), "upgraded\n");
  const std::optional<ostrel::journal_daemon> stopped = current_journal();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->runs.size(), requests + 1);
  EXPECT_EQ(stopped->activity, ostrel::daemon_activity::stopped);
  // Two lines a run (its start and its end), and those about no run
  // ("Started", the manager's failure, "Stopped"), none of them taken: the
  // count alone reaches the system log, as the daemon closes it.
  const std::optional<syslog_entry> count =
      system_log.wait_for("lines were not logged: the journal did not take them");
  ASSERT_TRUE(count) << system_log.dump();
  EXPECT_EQ(count->severity, severity_warning);
  EXPECT_GE(std::stoul(count->text), 2 * (requests + 1) + 3) << count->text;
  EXPECT_EQ(system_log.entries().size(), 1U) << system_log.dump();
}

// A manager that never reads: its failure is logged once, however many
// messages the daemon would have sent it.
TEST_F(stalled_sockets_test, a_manager_that_never_reads_is_logged_once) {
  const unread_socket manager_socket(notify_path);
  const notify_socket_variable variable(notify_path);
  process& run = start_daemon();
  for (int request = 1; request <= 3; ++request) {
    send_request(1, fixture_dir + "/out." + std::to_string(request));
  }
  ASSERT_TRUE(wait_for_runs(3)) << read_file(journal_file_path);
  run.send_signal(SIGTERM);
  EXPECT_EQ(exit_code(run.wait_exit()), 0) << run.err();
  ASSERT_TRUE(system_log.wait_for("Stopped " + daemon_path)) << system_log.dump();
  const std::vector<syslog_entry> failures = system_log.matching("Can not notify the service manager");
  ASSERT_EQ(failures.size(), 1U) << system_log.dump();
  EXPECT_EQ(failures[0].text, "Can not notify the service manager at NOTIFY_SOCKET=" + notify_path +
                                  ", error: Resource temporarily unavailable");
}

// However full the journal and the manager's socket are, SIGINT and
// SIGTERM stop a waiting daemon in order, and a second stop signal during a
// run ends it at once.
TEST_F(stalled_sockets_test, stop_signals_act_as_the_manual_says) {
  const unread_socket journal(journald_socket_path);
  const unread_socket manager_socket(notify_path);
  const notify_socket_variable variable(notify_path);
  write_timed_script();
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    process& run = start_daemon();
    run.send_signal(sig);
    EXPECT_EQ(exit_code(run.wait_exit()), 0) << run.err();
    forget_daemon();
  }
  for (const auto& [first, second] : {std::pair{SIGINT, SIGTERM}, std::pair{SIGTERM, SIGINT}}) {
    SCOPED_TRACE(std::string(strsignal(first)) + ", then " + strsignal(second));
    ::unlink(release_path.c_str());
    process& run = start_daemon();
    send_request(1, long_run_output);
    ASSERT_TRUE(run.wait_running_script());
    run.send_signal(first);
    run.send_signal(second);
    const bool gone = wait_gone(run.pid());
    // The script still holds the daemon's stderr; let it end before that is read.
    write_file(release_path, "");
    ASSERT_TRUE(gone) << "the second signal did not end the daemon";
    const std::optional<int> status = run.wait_exit();
    ASSERT_TRUE(status);
    // Sent together, either may be the one taken second.
    EXPECT_TRUE(WIFSIGNALED(*status) && (WTERMSIG(*status) == first || WTERMSIG(*status) == second))
        << "wait status " << *status;
    // Killed, it never stopped in order: the journal still shows the run.
    const std::optional<ostrel::journal_daemon> record = current_journal();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->activity, ostrel::daemon_activity::running);
    forget_daemon();
  }
}

// Under systemd the daemon's stderr is the journal's stream, and
// JOURNAL_STREAM names it: the script's stderr is then read as in daemon
// mode, each line logged with the run's fields, the last one journalled, and
// a process the script leaves running keeps a working stderr whose lines
// carry the fields too. Where the variable names some other stream, the
// script writes on the daemon's stderr, as in the foreground.
TEST_F(journald_fields_test, the_scripts_stderr_reaches_journald_where_stderr_is_its_stream) {
  journal.start(journald_socket_path);
  write_script("echo 'said on stderr' >&2\n(sleep 0.3; echo 'said later' >&2) &\necho upgraded\n");
  const std::string said = "Upgrade script " + script_path + ": said on stderr";
  const std::string said_later = "Upgrade script " + script_path + ": said later";
  struct stream_case {
    const char* name;
    const char* stream;  // the descriptor JOURNAL_STREAM names, in the daemon
    bool read;
  };
  const std::vector<stream_case> cases = {
      {"JOURNAL_STREAM names stderr", "2", true},
      {"JOURNAL_STREAM names stdout", "1", false},
  };
  std::uint64_t serial = 0;
  for (const stream_case& c : cases) {
    SCOPED_TRACE(c.name);
    ++serial;
    const std::string output = fixture_dir + "/out." + std::to_string(serial);
    const std::string id = "stream-" + std::to_string(serial);
    std::optional<std::string> last_line;
    std::string daemon_stderr;
    {
      process run({"-c",
                   "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/" + std::string(c.stream) +
                       "); exec \"$0\" \"$@\"",
                   daemon_path, "-c", no_pause_conf()},
                  "/bin/sh");
      ASSERT_TRUE(run.wait_receiving()) << run.err();
      send_request(1, with_request_id(output, id));
      const std::optional<ostrel::journal_daemon> served = wait_for_runs(serial);
      ASSERT_TRUE(served) << read_file(journal_file_path);
      last_line = served->runs.front().stderr_last;
      if (c.read) {
        ASSERT_TRUE(journal.wait_for(said_later, 1)) << journal.dump();
      } else {
        ASSERT_TRUE(run.wait_for_err("said later\n")) << run.err();
      }
      run.send_signal(SIGINT);
      EXPECT_EQ(exit_code(run.wait_exit()), 0);
      daemon_stderr = run.err();
      EXPECT_EQ(read_file(output), "upgraded\n");
      if (c.read) {
        for (const std::string& text : {said, said_later}) {
          const std::vector<syslog_entry> logged = journal.matching(text);
          ASSERT_EQ(logged.size(), 1U) << journal.dump();
          EXPECT_EQ(logged[0].severity, severity_warning);
          EXPECT_EQ(logged[0].identity, daemon_path);
          EXPECT_EQ(logged[0].fields.at("OSTREL_SERIAL"), std::to_string(serial));
          EXPECT_EQ(logged[0].fields.at("OSTREL_REQUEST_ID"), id);
          EXPECT_EQ(logged[0].fields.at("OSTREL_PATH"), output);
          // The later line comes from the logger that took over the pipe.
          EXPECT_EQ(logged[0].pid == run.pid(), text == said) << text;
        }
      }
    }
    EXPECT_EQ(*last_line, c.read ? "said on stderr" : "");
    EXPECT_EQ(daemon_stderr.find("said on stderr") == std::string::npos, c.read) << daemon_stderr;
    if (!c.read) {
      for (const syslog_entry& entry : with_field("OSTREL_SERIAL", std::to_string(serial))) {
        EXPECT_EQ(entry.text.find("said"), std::string::npos) << entry.text;
      }
    }
  }
}

// A string member of one entry of "journalctl -o json"; nothing when the
// entry has none (or gives it as an array: bytes that are not UTF-8).
std::optional<std::string> json_member(const std::string& entry, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  std::size_t at = entry.find(key);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  std::string value;
  for (at += key.size(); at < entry.size() && entry[at] != '"'; ++at) {
    if (entry[at] == '\\' && at + 1 < entry.size()) {
      ++at;
    }
    value += entry[at];
  }
  return value;
}

// The real journald, started in the test's namespace on its own sockets and
// files (the harness's /run/systemd, and fresh /run/log and /var/log/journal),
// reads back what the daemon sends: every line of a run, the script's stderr
// among them through the daemon's stream (JOURNAL_STREAM), and the line of
// what the script left running, from the logger, each with the run's fields,
// selected by "journalctl OSTREL_REQUEST_ID=ID".
TEST_F(journald_fields_test, the_real_journald_selects_a_runs_lines_by_its_request_id) {
  const std::string journald = "/lib/systemd/systemd-journald";
  for (const std::string& program :
       {journald, std::string("/usr/bin/systemd-cat"), std::string("/bin/journalctl")}) {
    if (::access(program.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "skipped: no " << program;
    }
  }
  for (const char* dir : {"/run/log", "/var/log/journal"}) {
    ::mkdir(dir, 0755);
    ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, "mode=0755"), 0) << dir << ": " << std::strerror(errno);
  }
  process journald_process({}, journald);
  ASSERT_TRUE(poll_until(wait_limit, [] {
    struct stat status = {};
    return ::stat("/run/systemd/journal/socket", &status) == 0 &&
           ::stat("/run/systemd/journal/stdout", &status) == 0;
  })) << journald_process.err();

  write_script(
      "echo 'a warning: 50% done' >&2\n(sleep 0.3; echo 'said later' >&2) &\necho upgraded\nexit 3\n");
  const std::string output = fixture_dir + "/out 50%.txt";
  const std::string id = "real-journald.1";
  {
    process run({"-t", "ostreld-stream", "/bin/sh", "-c",
                 "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); exec \"$0\" \"$@\"", daemon_path,
                 "-c", no_pause_conf()},
                "/usr/bin/systemd-cat");
    ASSERT_TRUE(run.wait_receiving()) << run.err();
    send_request(1, with_request_id(output, id));
    const std::optional<ostrel::journal_daemon> served = wait_for_runs(1);
    ASSERT_TRUE(served) << read_file(journal_file_path);
    EXPECT_EQ(served->runs.front().stderr_last, "a warning: 50% done");
    const std::string script = "Upgrade script " + script_path;
    const std::vector<std::string> expected = {
        "Running upgrade script " + script_path + ", output to " + output,
        script + ": a warning: 50% done",
        script + " exited with status 3",
        script + ": said later",
    };
    std::vector<std::string> entries;
    const bool all_there = poll_until(
        wait_limit,
        [&] {
          process query({"--no-pager", "-o", "json", "OSTREL_REQUEST_ID=" + id}, "/bin/journalctl");
          (void)query.wait_exit();
          entries = lines_of(query.out());
          return entries.size() >= expected.size();
        },
        50ms);
    ASSERT_TRUE(all_there) << entries.size() << " entries";
    std::vector<std::string> messages;
    for (const std::string& entry : entries) {
      messages.push_back(json_member(entry, "MESSAGE").value_or("(none)"));
      EXPECT_EQ(json_member(entry, "OSTREL_SERIAL"), "1") << entry;
      EXPECT_EQ(json_member(entry, "OSTREL_PATH"), output) << entry;
      EXPECT_EQ(json_member(entry, "SYSLOG_IDENTIFIER"), daemon_path) << entry;
      EXPECT_EQ(json_member(entry, "SYSLOG_FACILITY"), "3") << entry;
      // journald's own record of the sender agrees with what it was told.
      EXPECT_EQ(json_member(entry, "SYSLOG_PID"), json_member(entry, "_PID")) << entry;
    }
    EXPECT_EQ(messages, expected);
    EXPECT_EQ(json_member(entries[2], "OSTREL_OUTCOME"), "exited");
    EXPECT_EQ(json_member(entries[2], "OSTREL_CODE"), "3");
    EXPECT_EQ(json_member(entries[2], "PRIORITY"), "3");
    EXPECT_EQ(json_member(entries[1], "PRIORITY"), "4");
    // The later line comes from the logger, a process of its own.
    EXPECT_NE(json_member(entries[3], "_PID"), std::to_string(run.pid()));
    run.send_signal(SIGINT);
    EXPECT_EQ(exit_code(run.wait_exit()), 0);
  }
  // Nothing of the script's stderr reached the journal untagged, on the
  // daemon's own stream.
  process untagged({"--no-pager", "-o", "cat", "SYSLOG_IDENTIFIER=ostreld-stream"}, "/bin/journalctl");
  (void)untagged.wait_exit();
  EXPECT_EQ(untagged.out().find("said"), std::string::npos) << untagged.out();
  EXPECT_EQ(untagged.out().find("a warning"), std::string::npos) << untagged.out();
}

}  // namespace
}  // namespace ostrel_test
