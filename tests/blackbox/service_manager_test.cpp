// What a service manager and the journal learn from the daemon: the notify
// protocol where NOTIFY_SOCKET is set, and the fields of the lines about a
// run where journald's socket exists. The test plays both, with datagram
// sockets of its own.

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <set>

#include "harness.hpp"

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

class journal_fields_test : public blackbox_test {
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
TEST_F(journal_fields_test, each_line_about_a_run_carries_its_fields) {
  journal.start(journal_socket_path);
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
  ASSERT_TRUE(system_log.wait_for("Stopped " + daemon_path)) << system_log.dump();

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
  // Lines about no run (Started, Stopped) go to the system log as before.
  EXPECT_EQ(journal.entries().size(), lines_about_runs) << journal.dump();
  EXPECT_TRUE(system_log.wait_for("Started " + daemon_path)) << system_log.dump();
}

}  // namespace
}  // namespace ostrel_test
