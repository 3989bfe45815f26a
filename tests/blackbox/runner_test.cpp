/*
 * Drives a running daemon with type-1 messages and checks what becomes of each one: the output
 * file, the arguments recorded for the privilege tool, the script's end as the system log tells
 * it, and the daemon's return to its receive call. A test puts a script in place, starts the
 * daemon, sends a path and waits for a log entry before it reads the results, since that entry
 * shows that the run is over. Log entries pile up for the length of a test, so tests with several
 * runs wait for the nth match. Some tests repeat their checks with the daemon detached, where its
 * pid is all they have to go by.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>

#include "harness.hpp"
#include "unique_fd.hpp"

namespace ostrel_test {
namespace {

// Shared by the tests below: start_either and stop_either hide the difference between a foreground
// daemon, held as a process object, and a detached one, known by pid alone. A test that loops over
// both modes must stop one daemon before it starts the next.
class runner_test : public blackbox_test {
 protected:
  // A daemon without a pause and with a log file, in the foreground or
  // detached; its pid (-1 after a failure is recorded).
  pid_t start_either(bool detached) {
    const std::vector<std::string> arguments = {"-c", no_pause_conf(), "-l", log_path};
    if (detached) {
      // The same path goes to the daemon as its -p argument and to start_detached, so both speak
      // of one pid file.
      std::vector<std::string> detached_arguments = {"-d", "-p", pid_path};
      detached_arguments.insert(detached_arguments.end(), arguments.begin(), arguments.end());
      return start_detached(detached_arguments, pid_path);
    }
    if (!start_daemon(arguments).wait_receiving()) {
      return -1;
    }
    return daemon().pid();
  }

  void stop_either(pid_t pid) {
    // The pid is compared as well, so a detached daemon's pid takes the other branch even if a
    // foreground daemon is still held.
    if (has_daemon() && daemon().pid() == pid) {
      stop_daemon();
      forget_daemon();
    } else {
      // A detached daemon has no process object here to wait on, so it gets the signal directly
      // and its end is seen by its pid going away.
      ASSERT_EQ(::kill(pid, SIGINT), 0);
      EXPECT_TRUE(wait_gone(pid));
    }
  }

  const std::string log_path = fixture_dir + "/ostreld.log";
  const std::string pid_path = fixture_dir + "/ostreld.pid";

  // Sends a type-1 request and waits until the daemon logged its outcome
  // (the nth such entry, counted over the whole test).
  void request_upgrade(const std::string& output_path, std::string_view outcome, std::size_t nth = 1) {
    send_request(1, output_path);
    ASSERT_TRUE(system_log.wait_for(outcome, nth)) << system_log.dump();
  }
};

TEST_F(runner_test, a_request_fills_its_file_with_the_script_output_only) {
  const std::string output = fixture_dir + "/upgrade.out";
  // Longer than the new output on purpose: if the file were overwritten without being truncated,
  // the tail of this text would remain after "upgraded".
  write_file(output, "an earlier and much longer content that must go away\n", 0600);
  write_script("echo upgraded\necho to stderr >&2\n");
  start_daemon();
  request_upgrade(output, "exited with status");
  EXPECT_EQ(read_file(output), "upgraded\n");
  // One argument to a line: the tool is given bash and the script, and nothing of the request's
  // path.
  EXPECT_EQ(read_file(sudo_args_path), "bash\n" + script_path + "\n");
  const auto ran = system_log.matching("Running upgrade script");
  ASSERT_EQ(ran.size(), 1U);
  EXPECT_EQ(ran[0].text, "Running upgrade script " + script_path + ", output to " + output);
  EXPECT_EQ(ran[0].severity, severity_info);
  const auto ended = system_log.matching("exited with status");
  EXPECT_EQ(ended[0].text, "Upgrade script " + script_path + " exited with status 0");
  EXPECT_EQ(ended[0].severity, severity_info);
  stop_daemon();
  // Searched for rather than compared whole, because the daemon's own messages may share this
  // stream.
  EXPECT_NE(daemon().err().find("to stderr\n"), std::string::npos) << "the script's stderr is the daemon's";
}

TEST_F(runner_test, the_text_names_one_file_and_is_never_run) {
  // Blanks, quotes, a glob and two forms of command substitution: legal in a file name, but each
  // would change the result if a shell ever expanded the text.
  const std::string output = fixture_dir + "/out file; $(touch pwned) & `touch pwned` | 'q\" *.txt";
  start_daemon();
  request_upgrade(output, "exited with status");
  EXPECT_EQ(read_file(output), "upgraded\n");
  // A shell would have run these in the daemon's working directory, ours.
  EXPECT_NE(::access("pwned", F_OK), 0);
  // The fixture directory is looked at too, in case the commands ran there.
  EXPECT_NE(::access((fixture_dir + "/pwned").c_str(), F_OK), 0);
  EXPECT_EQ(read_file(sudo_args_path), "bash\n" + script_path + "\n");
  stop_daemon();
}

TEST_F(runner_test, a_new_output_file_has_mode_0640) {
  const std::string output = fixture_dir + "/new.out";
  start_daemon();
  request_upgrade(output, "exited with status");
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a stray
  // one of those fails the test as well.
  struct stat status = {};
  ASSERT_EQ(::stat(output.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777U, 0640U);
  stop_daemon();
}

// However the script ends, the daemon logs it and goes on serving; in the
// foreground and detached alike.
TEST_F(runner_test, each_script_status_is_logged_and_the_daemon_goes_on) {
  struct script_case {
    std::string body;
    std::string output;  // what the output file holds afterwards
    std::string logged;
    int severity;
  };
  const std::string ended = "Upgrade script " + script_path;
  const std::vector<script_case> cases = {
      {"exit 3\n", "", ended + " exited with status 3", severity_err},
      {"echo done\n", "done\n", ended + " exited with status 0", severity_info},
      {"kill -KILL $$\n", "", ended + " killed by signal 9", severity_err},
      {"echo partial\nkill -KILL $$\necho never\n", "partial\n", ended + " killed by signal 9", severity_err},
  };
  // Runs on across both modes, as the log does: the first detached case writes status4.out and
  // waits for the fifth entry. Starting again from 0 would let an entry of the foreground round
  // satisfy the wait.
  std::size_t nth = 0;
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "in the foreground");
    const pid_t pid = start_either(detached);
    ASSERT_GT(pid, 0);
    for (const script_case& script : cases) {
      SCOPED_TRACE(script.body);
      // The daemon must be back in its receive call before the script is replaced, so that no
      // earlier run is still using it.
      ASSERT_TRUE(wait_for_syscall(pid, syscall_msgrcv));
      write_script(script.body);
      const std::string output = fixture_dir + "/status" + std::to_string(nth) + ".out";
      send_request(1, output);
      // The capital U matters: "Running upgrade script" does not match, which leaves one entry for
      // each run and keeps nth in step.
      ASSERT_TRUE(system_log.wait_for("Upgrade script ", ++nth)) << system_log.dump();
      const syslog_entry logged = system_log.matching("Upgrade script ").back();
      EXPECT_EQ(logged.text, script.logged);
      EXPECT_EQ(logged.severity, script.severity);
      EXPECT_EQ(logged.pid, pid);
      EXPECT_EQ(read_file(output), script.output);
    }
    ASSERT_TRUE(wait_for_syscall(pid, syscall_msgrcv)) << "the daemon no longer serves";
    stop_either(pid);
  }
}

// The script gets the three standard descriptors and nothing else: the
// daemon's own stdin, its output file as stdout, and as stderr the daemon's
// own in the foreground, a pipe that the daemon reads in daemon mode.
TEST_F(runner_test, the_script_inherits_only_the_standard_descriptors) {
  const std::string script_pid_path = fixture_dir + "/script.pid";
  // exec keeps the pid, and the shells' own script descriptors are
  // close-on-exec: what is left is what the daemon handed over.
  write_script("echo $$ > " + script_pid_path + "\nexec sleep 3600\n");
  std::size_t nth = 0;
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "in the foreground");
    ::unlink(script_pid_path.c_str());
    const pid_t pid = start_either(detached);
    ASSERT_GT(pid, 0);
    const std::string output = fixture_dir + "/fds" + std::to_string(nth) + ".out";
    send_request(1, output);
    // The pid file was unlinked at the start of the round, so the pid read here cannot be the
    // previous script's.
    const pid_t script_pid = pid_in_file(script_pid_path);
    ASSERT_GT(script_pid, 0);
    // The script would sleep for an hour if an assertion below ended the test early.
    kill_at_teardown(script_pid);
    // Blocked in its sleep, past the loader's own open files.
    ASSERT_TRUE(wait_for_syscall(script_pid, syscall_clock_nanosleep));
    ASSERT_EQ(read_file("/proc/" + std::to_string(script_pid) + "/comm"), "sleep\n");
    const std::map<int, std::string> daemons = open_descriptors(pid);
    ASSERT_TRUE(daemons.count(0) == 1 && daemons.count(2) == 1);
    EXPECT_EQ(daemons.at(0), "/dev/null");
    std::string script_stderr = daemons.at(2);
    if (detached) {
      EXPECT_EQ(daemons.at(2), "/dev/null");
      // Both ends of a pipe show the same "pipe:[inode]" name in /proc, so the name found at the
      // daemon's end is the one expected at the script's descriptor 2.
      const auto pipe = std::find_if(daemons.begin(), daemons.end(),
                                     [](const auto& fd) { return fd.second.rfind("pipe:", 0) == 0; });
      ASSERT_NE(pipe, daemons.end()) << "the daemon does not read the script's stderr";
      script_stderr = pipe->second;
    }
    // Whole maps are compared, so one extra descriptor in the script fails the test just as a
    // wrong target does.
    const std::map<int, std::string> expected = {{0, daemons.at(0)}, {1, output}, {2, script_stderr}};
    EXPECT_EQ(open_descriptors(script_pid), expected);

    ASSERT_EQ(::kill(script_pid, SIGTERM), 0);
    const auto killed = system_log.wait_for("Upgrade script " + script_path + " killed by signal", ++nth);
    ASSERT_TRUE(killed) << system_log.dump();
    EXPECT_EQ(system_log.matching("killed by signal").back().text,
              "Upgrade script " + script_path + " killed by signal 15");
    ASSERT_TRUE(wait_for_syscall(pid, syscall_msgrcv));
    stop_either(pid);
  }
}

TEST_F(runner_test, a_privilege_tool_that_cannot_start_is_logged) {
  ASSERT_EQ(::unlink(sudo_path.c_str()), 0);
  start_daemon();
  request_upgrade(fixture_dir + "/x.out", "Can not start upgrade script");
  // The error is about the missing tool, although the entry names the script.
  EXPECT_EQ(system_log.matching("Can not start upgrade script")[0].text,
            "Can not start upgrade script: " + script_path + ", error: No such file or directory");
  stop_daemon();
}

TEST_F(runner_test, the_next_cycle_waits_for_the_script_and_the_pause) {
  const std::string started = fixture_dir + "/started";
  const std::string gate = fixture_dir + "/gate";
  // Opening a FIFO to read blocks until a writer opens it, which holds the script after "started"
  // for as long as the test likes.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  write_script("echo started > " + started + "\nread line < " + gate + "\necho done\n");
  process run({});  // the default pause of 1 s
  ASSERT_TRUE(run.wait_receiving());
  send_request(1, fixture_dir + "/held.out");
  ASSERT_TRUE(wait_for_file(started));
  ASSERT_TRUE(run.wait_running_script());
  // "Debug: 1" marks the end of the first cycle, so it must be absent both here, while the script
  // is held, and again during the pause.
  EXPECT_EQ(run.out().find("Debug: 1"), std::string::npos);
  {
    // This open blocks in turn until the script has its reading end open, so the line cannot be
    // written too early.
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
