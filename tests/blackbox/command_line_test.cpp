/*
 * Starts the daemon as a process of its own with various argument lists and checks its exit
 * status, its two output streams and what it sends to the system log. A run that ends at an option
 * is simply waited for; one that goes on to serve is left to reach its receive, stopped with
 * SIGINT and waited for. The usage text is spelled out once and compared whole, for the help and
 * for errors alike.
 */
#include <csignal>

#include "harness.hpp"

namespace ostrel_test {
namespace {

// The name goes in unchanged, path and all. The comparison is exact, so a reworded option in the
// daemon needs the same change here, down to the empty lines at both ends.
std::string usage_for(const std::string& name) {
  return "\n Usage: " + name +
         " [OPTIONS]\n\n"
         "  Options:\n"
         "   -h --help                 Print this help\n"
         "   -c --conf_file filename   Read configuration from the file\n"
         "   -t --test_conf filename   Test configuration file\n"
         "   -l --log_file  filename   Write logs to the file\n"
         "   -d --daemon               Daemonize this application\n"
         "   -p --pid_file  filename   PID file used by daemonized app\n"
         "\n";
}

using command_line_test = blackbox_test;

TEST_F(command_line_test, help_prints_the_usage_text_with_the_name_as_invoked) {
  for (const std::string name : {"./relative/ostreld", "/some/where/else/ostreld", "ostreld"}) {
    process run({"--help"}, daemon_path, name);
    EXPECT_EQ(exit_code(run.wait_exit()), 0);
    EXPECT_EQ(run.out(), usage_for(name));
    EXPECT_EQ(run.err(), "");
  }
  EXPECT_TRUE(system_log.entries().empty()) << system_log.dump();
}

TEST_F(command_line_test, options_end_the_reading_where_they_are_met) {
  struct {
    std::vector<std::string> arguments;
    int status;
    std::string diagnostic;  // part of the parser's message; empty for none
  } const cases[] = {
      {{"-h", "-x"}, 0, ""},
      {{"-hx"}, 0, ""},
      {{"-x", "-h"}, 1, "invalid option"},
      {{"--bogus"}, 1, "unrecognized option"},
      {{"-c"}, 1, "requires an argument"},
      {{"--pid_file"}, 1, "requires an argument"},
      {{"extra", "words", "-h"}, 0, ""},
  };
  // The first option that ends the run decides the status: -h before -x gives 0, -x before -h
  // gives 1. Plain words do not end the reading, so the -h after "extra words" still counts.
  for (const auto& c : cases) {
    process run(c.arguments, daemon_path, "ostreld");
    const std::string shown = c.arguments[0];
    EXPECT_EQ(exit_code(run.wait_exit()), c.status) << shown;
    // The usage goes to stdout after an error too; the parser's message goes to stderr.
    EXPECT_EQ(run.out(), usage_for("ostreld")) << shown;
    if (c.diagnostic.empty()) {
      EXPECT_EQ(run.err(), "") << shown;
    } else {
      EXPECT_NE(run.err().find(c.diagnostic), std::string::npos) << shown << ": " << run.err();
    }
  }
}

TEST_F(command_line_test, version_prints_the_project_version_and_exits_0) {
  // --vers is taken as a shortening of --version. The /nowhere given before it draws no complaint,
  // neither on stderr nor in the system log.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--version"}, {"--version", "-x"}, {"-c", "/nowhere", "--vers"}}) {
    process run(arguments, daemon_path, "/some/where/ostreld");
    EXPECT_EQ(exit_code(run.wait_exit()), 0) << arguments[0];
    EXPECT_EQ(run.out(), std::string("ostreld ") + OSTREL_PROJECT_VERSION + "\n") << arguments[0];
    EXPECT_EQ(run.err(), "") << arguments[0];
  }
  EXPECT_TRUE(system_log.entries().empty()) << system_log.dump();
}

TEST_F(command_line_test, logs_start_and_stop_under_its_own_identity) {
  process run({"extra", "words"}, daemon_path, "my-ostreld");
  ASSERT_TRUE(run.wait_receiving());
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  // The catcher may not have read the last datagram yet.
  ASSERT_TRUE(system_log.wait_for("Stopped my-ostreld")) << system_log.dump();
  const std::vector<syslog_entry> entries = system_log.entries();
  // Exactly two: neither the extra words nor the lack of a -c option adds an entry.
  ASSERT_EQ(entries.size(), 2U) << system_log.dump();
  EXPECT_EQ(entries[0].text, "Started my-ostreld");
  EXPECT_EQ(entries[1].text, "Stopped my-ostreld");
  for (const syslog_entry& entry : entries) {
    EXPECT_EQ(entry.facility, facility_daemon);
    EXPECT_EQ(entry.severity, severity_info);
    EXPECT_EQ(entry.identity, "my-ostreld");
    // Without -d the process that was started does the serving itself, so its pid is the one
    // logged.
    EXPECT_EQ(entry.pid, run.pid());
  }
}

TEST_F(command_line_test, a_log_file_that_cannot_be_opened_falls_back_to_stdout) {
  // O_CREAT makes a missing file but not its missing directories, so the open fails with ENOENT
  // for root too.
  const std::string log_path = fixture_dir + "/missing/dir/ostreld.log";
  process run({"-l", log_path});
  ASSERT_TRUE(run.wait_receiving());
  ASSERT_TRUE(run.wait_for_out("Debug: 0\n"));
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  const auto failure = system_log.wait_for("Can not open log file");
  ASSERT_TRUE(failure) << system_log.dump();
  EXPECT_EQ(failure->text, "Can not open log file: " + log_path + ", error: No such file or directory");
  EXPECT_EQ(failure->severity, severity_err);
}

TEST_F(command_line_test, the_log_file_takes_the_debug_lines_and_is_appended_to) {
  const std::string log_path = fixture_dir + "/ostreld.log";
  write_file(log_path, "earlier line\n", 0600);
  process run({"--log_file", log_path});
  ASSERT_TRUE(run.wait_receiving());
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  // The earlier line survives because the file is opened for appending. It is read after the exit,
  // when nothing can still sit in the daemon's stream buffer.
  EXPECT_EQ(read_file(log_path), "earlier line\nDebug: 0\nDebug: stopping daemon ...\n");
  // The receive notice does not follow the log file: it stays on stdout.
  EXPECT_EQ(run.out(), "receiving msg..... \n");
}

}  // namespace
}  // namespace ostrel_test
