/*
 * Checks how the daemon reads its configuration file, along two paths. With -t the process judges
 * the file, reports on stderr and ends, leaving the system log empty; with -c it serves, and
 * reports its reads there, at start-up and on SIGHUP. Which values are in force is seen from
 * behaviour: messages of type 5 show the pause between cycles, and upgrade requests run a script
 * long enough to meet the time-out or outlive it.
 */
#include <sys/msg.h>
#include <unistd.h>

#include <csignal>

#include "harness.hpp"
#include "protocol.hpp"

namespace ostrel_test {
namespace {

using configuration_test = blackbox_test;

TEST_F(configuration_test, test_mode_reports_whether_the_file_holds_a_pause) {
  struct {
    const char* content;  // nullptr: no such file
    int status;
    const char* message;  // before the path on stderr
    const char* reason;   // after "PATH:", on a line of its own
  } const cases[] = {
      {" 42 words", 0, nullptr, nullptr},
      {"7", 0, nullptr, nullptr},
      {"+3", 0, nullptr, nullptr},
      {"", 1, "Wrong config file ", "1: the file ends before the pause"},
      {"letters 5", 1, "Wrong config file ", "1: the file does not start with a number of seconds"},
      {"-5", 1, "Wrong config file ", "1: the pause is negative"},
      {"\n99999999999", 1, "Wrong config file ", "2: the pause is more than 2147483647 seconds"},
      {"# the pause\n5\n", 1, "Wrong config file ", "1: a comment comes before the pause"},
      {"\xef\xbb\xbf"
       "5\n",
       1, "Wrong config file ", "1: a byte order mark comes before the pause"},
      {nullptr, 1, "Can't read config file ", nullptr},
  };
  int index = 0;
  for (const auto& c : cases) {
    // Each case has a file name of its own, so the last one, which writes nothing, really finds no
    // file: its case9.conf was never made.
    const std::string path = fixture_dir + "/case" + std::to_string(index++) + ".conf";
    if (c.content != nullptr) {
      write_file(path, c.content);
    }
    process run({"-t", path});
    const std::string shown = c.content != nullptr ? c.content : "(missing)";
    EXPECT_EQ(exit_code(run.wait_exit()), c.status) << shown;
    // Builds the whole of stderr. An empty file gives two lines, "Wrong config file PATH" and
    // "PATH:1: the file ends before the pause"; a missing one gives the first line alone, with its
    // other wording; a good one gives nothing.
    std::string expected = c.message != nullptr ? c.message + path + "\n" : "";
    if (c.reason != nullptr) {
      expected += path + ":" + c.reason + "\n";
    }
    EXPECT_EQ(run.err(), expected) << shown;
    EXPECT_EQ(run.out(), "") << shown;
  }
  EXPECT_TRUE(system_log.entries().empty()) << system_log.dump();
}

// After the pause, NAME = VALUE lines: a bad value of a known setting makes
// the file wrong, an unknown name only draws a warning.
TEST_F(configuration_test, test_mode_checks_the_settings) {
  const std::string path = fixture_dir + "/settings.conf";
  // The messages about settings share this middle part, and the line number follows it. The path
  // is fixed before the table is built, so all cases must use the same file.
  const std::string in_file = " in config file " + path;
  struct {
    const char* content;
    int status;
    std::string err;
  } const cases[] = {
      {"1\nscript_timeout = 600\nscript_kill_grace=5 # seconds\n", 0, ""},
      {"1\n# script_timeout = soon\nnot a setting line\n", 0, ""},
      {"1\nscript_timeout = 10 minutes\n", 1,
       "Wrong config file " + path + "\nBad value for setting script_timeout" + in_file +
           ", line 2: \"10 minutes\"\n"},
      {"1\nscript_kill_grace = -1\nscript_timeout = 2147483648\n", 1,
       "Wrong config file " + path + "\nBad value for setting script_kill_grace" + in_file +
           ", line 2: \"-1\"\nBad value for setting script_timeout" + in_file + ", line 3: \"2147483648\"\n"},
      // A later good line does not make an earlier bad one right.
      {"1\nscript_timeout =\nscript_timeout = 5\n", 1,
       "Wrong config file " + path + "\nBad value for setting script_timeout" + in_file + ", line 2: \"\"\n"},
      {"1\nscript-timeout = 5\n", 0, "Warning: Unknown setting script-timeout" + in_file + ", line 2\n"},
      {"soon\nscript_timeout = 5\n", 1,
       "Wrong config file " + path + "\n" + path + ":1: the file does not start with a number of seconds\n"},
      // The settings of a file without a pause are still checked.
      {"# 5\nscript_timeout = x\n", 1,
       "Wrong config file " + path + "\n" + path +
           ":1: a comment comes before the pause\nBad value for setting script_timeout" + in_file +
           ", line 2: \"x\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(path, c.content);
    process run({"-t", path});
    EXPECT_EQ(exit_code(run.wait_exit()), c.status);
    EXPECT_EQ(run.err(), c.err);
    EXPECT_EQ(run.out(), "");
  }
  EXPECT_TRUE(system_log.entries().empty()) << system_log.dump();
}

TEST_F(configuration_test, test_mode_ends_the_program_before_later_options) {
  const std::string conf = fixture_dir + "/good.conf";
  write_file(conf, "7\n");
  const std::string log_path = fixture_dir + "/x.log";
  const std::string pid_path = fixture_dir + "/x.pid";
  // The options after --test_conf would make a daemon with a log file and a PID file. That neither
  // file exists afterwards shows that the run ended before acting on them.
  process run({"--test_conf", conf, "-d", "-l", log_path, "-p", pid_path});
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  EXPECT_NE(::access(log_path.c_str(), F_OK), 0);
  EXPECT_NE(::access(pid_path.c_str(), F_OK), 0);
  EXPECT_TRUE(system_log.entries().empty()) << system_log.dump();
}

TEST_F(configuration_test, the_start_up_read_logs_which_file_it_used) {
  const std::string first = fixture_dir + "/first.conf";
  const std::string second = fixture_dir + "/second.conf";
  write_file(first, "0\n");
  write_file(second, "3600\n");
  // With -c given twice the last one counts. The two pauses, 0 and 3600, are far enough apart for
  // the queue to show which was used.
  process run({"-c", first, "-c", second}, daemon_path, "ostreld");
  ASSERT_TRUE(run.wait_receiving());
  const auto read = system_log.wait_for("Configuration of");
  ASSERT_TRUE(read) << system_log.dump();
  EXPECT_EQ(read->text, "Configuration of ostreld read from file " + second);
  EXPECT_EQ(read->severity, severity_info);
  // The pause is the second file's: an hour, so the next message waits.
  send_request(5, "one");
  send_request(5, "two");
  ASSERT_TRUE(run.wait_pausing());
  // The first message was served and the second is still queued. With the first file's pause of 0
  // the daemon would have gone straight on to it.
  EXPECT_EQ(queued_messages(), 1U);
  // The signal also has to cut the pause short, or the exit would be an hour away.
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
}

TEST_F(configuration_test, a_pause_of_0_serves_queued_messages_back_to_back) {
  const std::string conf = fixture_dir + "/zero.conf";
  // No newline follows the number: the end of the file ends it just as well.
  write_file(conf, "0");
  process run({"-c", conf});
  ASSERT_TRUE(run.wait_receiving());
  for (int i = 0; i < 5; ++i) {
    send_request(5, "m" + std::to_string(i));
  }
  // The heartbeat counts from 0 and is printed before the receive, so five served messages use up
  // the cycles 0 to 4 and the sixth cycle prints 5.
  EXPECT_TRUE(run.wait_for_out("Debug: 5\n"));
  ASSERT_TRUE(run.wait_receiving());
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
}

TEST_F(configuration_test, a_missing_file_is_logged_and_the_pause_stays_1) {
  const std::string conf = fixture_dir + "/missing.conf";
  process run({"-c", conf});
  ASSERT_TRUE(run.wait_receiving());
  const auto failure = system_log.wait_for("Can not open config file");
  ASSERT_TRUE(failure) << system_log.dump();
  EXPECT_EQ(failure->text, "Can not open config file: " + conf + ", error: No such file or directory");
  EXPECT_EQ(failure->severity, severity_err);
  send_request(5, "one");
  send_request(5, "two");
  // Being seen in a pause rules out 0. The heartbeat 2 below then shows that the pause ended and
  // that both messages were served, in cycles 0 and 1.
  ASSERT_TRUE(run.wait_pausing());
  EXPECT_TRUE(run.wait_for_out("Debug: 2\n"));
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
}

// Nothing of a file whose pause can't be read is used, its settings
// included, and the log says why: at start-up and on SIGHUP alike.
TEST_F(configuration_test, a_file_whose_pause_can_not_be_read_is_not_used_at_all) {
  const std::string conf = fixture_dir + "/bad.conf";
  // Stops short of the reason, so that it matches the lines of all cases and they can be counted
  // together.
  const std::string not_used = "Can not read the pause from config file " + conf + ": ";
  struct {
    const char* content;
    const char* reason;
  } const cases[] = {
      {"", "line 1: the file ends before the pause"},
      {"soon\nscript_timeout = 1\n", "line 1: the file does not start with a number of seconds"},
      {"-1\nscript_timeout = 1\n", "line 1: the pause is negative"},
      {"\n4294967297\nscript_timeout = 1\n", "line 2: the pause is more than 2147483647 seconds"},
      {"# pause\n0\nscript_timeout = 1\n", "line 1: a comment comes before the pause"},
      {"\xef\xbb\xbf"
       "0\nscript_timeout = 1\n",
       "line 1: a byte order mark comes before the pause"},
  };
  // A script that outlives the time-out of 1 s the files would set.
  write_script("sleep 1.5\n");
  // Each round starts a new daemon, and its queue is removed at the end, so that a message left in
  // it can't reach the next round. One case holds 4294967297, which cut to 32 bits would pass for
  // a pause of 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(conf, c.content);
    // The system log is kept from round to round, so a wait must ask for more lines than there
    // were. Each round adds two, one at start-up and one on SIGHUP: the third begins with 4 and
    // waits for the 5th, then the 6th.
    const std::size_t earlier = system_log.matching(not_used).size();
    process run({"-c", conf});
    ASSERT_TRUE(run.wait_receiving());
    ASSERT_TRUE(system_log.wait_for(not_used, earlier + 1)) << system_log.dump();
    const syslog_entry logged = system_log.matching(not_used).back();
    EXPECT_EQ(logged.text, not_used + c.reason + "; the file is not used");
    EXPECT_EQ(logged.severity, severity_warning);
    send_request(ostrel::upgrade_request_type, fixture_dir + "/bad.out");
    send_request(5, "two");
    ASSERT_TRUE(run.wait_pausing());  // the default pause of 1 s
    run.send_signal(SIGHUP);
    ASSERT_TRUE(system_log.wait_for(not_used, earlier + 2)) << system_log.dump();
    // The reload must give the same text as the start-up, reason and line number included.
    EXPECT_EQ(system_log.matching(not_used).back().text, logged.text);
    run.send_signal(SIGINT);
    EXPECT_EQ(exit_code(run.wait_exit()), 0);
    ::msgctl(fixture_queue_id(), IPC_RMID, nullptr);
  }
  // One normal end for each case: the script slept its 1.5 s undisturbed. The checks for absent
  // lines come after this wait, when the runs they are about have ended.
  EXPECT_TRUE(system_log.wait_for("exited with status 0", std::size(cases))) << system_log.dump();
  EXPECT_TRUE(system_log.matching("timed out").empty()) << system_log.dump();
  // These two are the notices of a read that was used, at start-up and on reload.
  EXPECT_TRUE(system_log.matching("Configuration of").empty()) << system_log.dump();
  EXPECT_TRUE(system_log.matching("Reloaded configuration").empty()) << system_log.dump();
}

// A file with a pause is applied again after a reload that found none.
TEST_F(configuration_test, a_reload_without_a_pause_keeps_what_the_last_good_file_set) {
  const std::string conf = fixture_dir + "/reload.conf";
  // The grace lets a loaded machine run the script's trap.
  write_file(conf, "0\nscript_timeout = 1\nscript_kill_grace = 5\n");
  // The sleep runs in the background because a shell holds a trap back until its foreground
  // command ends, while wait returns at once. The trap then ends the sleep and exits with 3, a
  // status that a SIGKILL could not leave.
  write_script("trap 'kill $!; exit 3' TERM\nsleep 30 &\nwait $!\n");
  process run({"-c", conf});
  ASSERT_TRUE(run.wait_receiving());
  // The comment line before the pause makes the file unusable. Had its script_timeout of 0 been
  // taken all the same, the script would run its full 30 s and no time-out would be logged.
  write_file(conf, "# pause\n0\nscript_timeout = 0\n");
  run.send_signal(SIGHUP);
  // The request must not be sent before this line is logged, or the script could start ahead of
  // the reload and prove nothing about it.
  ASSERT_TRUE(system_log.wait_for("Can not read the pause from config file")) << system_log.dump();
  ASSERT_TRUE(run.wait_receiving());
  send_request(ostrel::upgrade_request_type, fixture_dir + "/reload.out");
  // Still the time-out of 1 s, not the file's "no limit".
  ASSERT_TRUE(system_log.wait_for("timed out after 1 seconds")) << system_log.dump();
  EXPECT_TRUE(system_log.wait_for("exited with status 3")) << system_log.dump();
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
}

// The file the package installs, as shipped and with its example settings
// taken out of their comments: -t accepts both without a word, so the names
// it shows are the names the daemon knows.
TEST_F(configuration_test, the_installed_file_passes_the_check_with_its_settings_on_or_off) {
  const std::string shipped = read_file(OSTREL_INSTALLED_CONF_SOURCE);
  std::string uncommented;
  std::size_t settings = 0;
  for (const std::string& line : lines_of(shipped)) {
    // Only a # directly followed by script_ marks an example setting; "# script_" with a space
    // stays a comment. Just the # is cut off, so the line numbers stay the same.
    const bool commented_setting = line.rfind("#script_", 0) == 0;
    settings += commented_setting ? 1 : 0;
    uncommented += (commented_setting ? line.substr(1) : line) + "\n";
  }
  // Guards the search itself: if it found nothing, both contents would be equal and the second
  // check empty. Another script_ example in the installed file needs this number raised.
  EXPECT_EQ(settings, 2U) << shipped;
  for (const std::string& content : {shipped, uncommented}) {
    const std::string path = fixture_dir + "/ostreld.conf";
    write_file(path, content);
    process run({"-t", path});
    EXPECT_EQ(exit_code(run.wait_exit()), 0) << content;
    // An unknown name only draws a warning and leaves the status at 0, so it is the empty stderr
    // that catches a misspelt setting.
    EXPECT_EQ(run.err(), "") << content;
    EXPECT_EQ(run.out(), "") << content;
  }
}

}  // namespace
}  // namespace ostrel_test
