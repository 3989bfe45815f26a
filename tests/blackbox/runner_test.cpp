#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <set>

#include "harness.hpp"
#include "unique_fd.hpp"

namespace ostrel_test {
namespace {

class runner_test : public blackbox_test {
 protected:
  // A daemon without a pause, serving until the test stops it.
  void start_daemon() {
    const std::string conf = fixture_dir + "/no-pause.conf";
    write_file(conf, "0\n");
    daemon_.emplace(std::vector<std::string>{"-c", conf});
    ASSERT_TRUE(daemon_->wait_receiving());
  }

  // Sends a type-1 request and waits until the daemon logged its outcome
  // (the nth such entry, counted over the whole test).
  void request_upgrade(const std::string& output_path, std::string_view outcome, std::size_t nth = 1) {
    send_request(1, output_path);
    ASSERT_TRUE(system_log.wait_for(outcome, nth)) << system_log.dump();
  }

  void stop_daemon() {
    daemon_->send_signal(SIGINT);
    EXPECT_EQ(exit_code(daemon_->wait_exit()), 0);
  }

  std::optional<process> daemon_;
};

TEST_F(runner_test, a_request_fills_its_file_with_the_script_output_only) {
  const std::string output = fixture_dir + "/upgrade.out";
  write_file(output, "an earlier and much longer content that must go away\n", 0600);
  write_script("echo upgraded\necho to stderr >&2\n");
  start_daemon();
  request_upgrade(output, "exited with status");
  EXPECT_EQ(read_file(output), "upgraded\n");
  EXPECT_EQ(read_file(sudo_args_path), "bash\n" + script_path + "\n");
  const auto ran = system_log.matching("Running upgrade script");
  ASSERT_EQ(ran.size(), 1U);
  EXPECT_EQ(ran[0].text, "Running upgrade script " + script_path + ", output to " + output);
  EXPECT_EQ(ran[0].severity, severity_info);
  const auto ended = system_log.matching("exited with status");
  EXPECT_EQ(ended[0].text, "Upgrade script " + script_path + " exited with status 0");
  EXPECT_EQ(ended[0].severity, severity_info);
  stop_daemon();
  EXPECT_NE(daemon_->err().find("to stderr\n"), std::string::npos) << "the script's stderr is the daemon's";
}

TEST_F(runner_test, the_text_names_one_file_and_is_never_run) {
  const std::string output = fixture_dir + "/out file; $(touch pwned) & `touch pwned` | 'q\" *.txt";
  start_daemon();
  request_upgrade(output, "exited with status");
  EXPECT_EQ(read_file(output), "upgraded\n");
  // A shell would have run these in the daemon's working directory, ours.
  EXPECT_NE(::access("pwned", F_OK), 0);
  EXPECT_NE(::access((fixture_dir + "/pwned").c_str(), F_OK), 0);
  EXPECT_EQ(read_file(sudo_args_path), "bash\n" + script_path + "\n");
  stop_daemon();
}

TEST_F(runner_test, a_new_output_file_has_mode_0640) {
  const std::string output = fixture_dir + "/new.out";
  start_daemon();
  request_upgrade(output, "exited with status");
  struct stat status = {};
  ASSERT_EQ(::stat(output.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777U, 0640U);
  stop_daemon();
}

TEST_F(runner_test, the_script_status_is_logged) {
  struct {
    const char* script;
    const char* expected;
  } const cases[] = {
      {"exit 3\n", " exited with status 3"},
      {"kill -KILL $$\n", " killed by signal 9"},
  };
  start_daemon();
  std::size_t nth = 0;
  for (const auto& c : cases) {
    write_script(c.script);
    request_upgrade(fixture_dir + "/status.out", "Upgrade script", ++nth);
    const auto entry = system_log.matching("Upgrade script").back();
    EXPECT_EQ(entry.text, "Upgrade script " + script_path + c.expected);
    EXPECT_EQ(entry.severity, severity_err);
  }
  stop_daemon();
}

TEST_F(runner_test, the_script_inherits_only_the_standard_descriptors) {
  // bash keeps the script itself open as descriptor 255; ls, a child of its
  // own, lists the script shell's table without adding to it.
  write_script("ls /proc/$$/fd\n");
  const std::string output = fixture_dir + "/fds.out";
  start_daemon();
  request_upgrade(output, "exited with status");
  std::set<std::string> descriptors;
  std::string text = read_file(output);
  for (std::size_t start = 0, end = 0; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    descriptors.insert(text.substr(start, end - start));
  }
  EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2", "255"})) << text;
  stop_daemon();
}

TEST_F(runner_test, paths_that_are_not_regular_files_are_refused) {
  const std::string target = fixture_dir + "/target";
  write_file(target, "keep me\n", 0600);
  const std::string link = fixture_dir + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = fixture_dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string read_fifo = fixture_dir + "/read-fifo";
  ASSERT_EQ(::mkfifo(read_fifo.c_str(), 0600), 0);
  const ostrel::unique_fd reader(::open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  const std::string directory = fixture_dir + "/dir";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);

  struct {
    std::string path;
    std::string error;
  } const cases[] = {
      {link, "Too many levels of symbolic links"},
      {fifo, "No such device or address"},  // no reader: refused at once, never waited on
      {read_fifo, "Not a regular file"},
      {directory, "Is a directory"},
      {"/dev/null", "Not a regular file"},
      {"", "No such file or directory"},
      {fixture_dir + "/missing/dir/out", "No such file or directory"},
  };
  start_daemon();
  std::size_t nth = 0;
  for (const auto& c : cases) {
    request_upgrade(c.path, "Can not open output file", ++nth);
    const auto entry = system_log.matching("Can not open output file").back();
    EXPECT_EQ(entry.text, "Can not open output file: " + c.path + ", error: " + c.error);
    EXPECT_EQ(entry.severity, severity_err);
    EXPECT_TRUE(daemon_->wait_for_err(entry.text + "\n")) << daemon_->err();
  }
  EXPECT_TRUE(read_file(sudo_args_path).empty()) << "no script may start for a refused path";
  EXPECT_TRUE(system_log.matching("Running upgrade script").empty());
  EXPECT_EQ(read_file(target), "keep me\n");

  // ...and the daemon goes on serving.
  request_upgrade(fixture_dir + "/after.out", "exited with status");
  EXPECT_EQ(read_file(fixture_dir + "/after.out"), "upgraded\n");
  stop_daemon();
}

TEST_F(runner_test, control_characters_never_reach_the_log_raw) {
  const std::string output = fixture_dir + "/evil\nFake entry: root login\r\x1b[2J.out";
  start_daemon();
  request_upgrade(output, "exited with status");
  EXPECT_EQ(read_file(output), "upgraded\n");
  const auto ran = system_log.matching("Running upgrade script");
  ASSERT_EQ(ran.size(), 1U);
  EXPECT_EQ(ran[0].text, "Running upgrade script " + script_path + ", output to " + fixture_dir +
                             "/evil\\012Fake entry: root login\\015\\033[2J.out");
  stop_daemon();
  EXPECT_NE(daemon_->out().find("Type:1      " + output + "\n"), std::string::npos)
      << "stdout shows it as received";
}

TEST_F(runner_test, a_privilege_tool_that_cannot_start_is_logged) {
  ASSERT_EQ(::unlink(sudo_path.c_str()), 0);
  start_daemon();
  request_upgrade(fixture_dir + "/x.out", "Can not start upgrade script");
  EXPECT_EQ(system_log.matching("Can not start upgrade script")[0].text,
            "Can not start upgrade script: " + script_path + ", error: No such file or directory");
  stop_daemon();
}

TEST_F(runner_test, the_next_cycle_waits_for_the_script_and_the_pause) {
  const std::string started = fixture_dir + "/started";
  const std::string gate = fixture_dir + "/gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  write_script("echo started > " + started + "\nread line < " + gate + "\necho done\n");
  process run({});  // the default pause of 1 s
  ASSERT_TRUE(run.wait_receiving());
  send_request(1, fixture_dir + "/held.out");
  ASSERT_TRUE(wait_for_file(started));
  ASSERT_TRUE(run.wait_running_script());
  EXPECT_EQ(run.out().find("Debug: 1"), std::string::npos);
  {
    const ostrel::unique_fd writer(::open(gate.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    ASSERT_EQ(::write(writer.get(), "go\n", 3), 3);
  }
  ASSERT_TRUE(system_log.wait_for("exited with status 0"));
  ASSERT_TRUE(run.wait_pausing());
  EXPECT_EQ(run.out().find("Debug: 1"), std::string::npos);
  EXPECT_TRUE(run.wait_for_out("Debug: 1\n"));
  ASSERT_TRUE(run.wait_receiving());
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  EXPECT_EQ(read_file(fixture_dir + "/held.out"), "done\n");
}

}  // namespace
}  // namespace ostrel_test
