// The run journal as the daemon keeps it: each run and its outcome, the run
// in progress, and the runs of earlier daemons.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "journal_fixture.hpp"
#include "protocol.hpp"
#include "script_run_fixture.hpp"

namespace ostrel_test {
namespace {

using namespace std::string_literals;
using ostrel::daemon_activity;
using ostrel::journal_daemon;
using ostrel::journal_run;
using ostrel::run_outcome;

class run_journal_test : public script_run_test {};

// Each kind of outcome, with what its run holds and leaves out, newest
// first; other types leave the file alone; after a restart the serials go
// on and the earlier runs stay.
TEST_F(run_journal_test, the_journal_follows_requests_refusals_and_a_restart) {
  write_conf("0\n");
  const std::string status_path = fixture_dir + "/status";
  write_script("echo upgraded\nexit $(cat " + status_path + ")\n");
  const process& run = start_daemon();
  const std::optional<journal_daemon> at_start = current_journal();
  ASSERT_TRUE(at_start) << read_file(journal_file_path);
  EXPECT_EQ(at_start->pid, run.pid());
  EXPECT_EQ(at_start->activity, daemon_activity::waiting);
  EXPECT_TRUE(at_start->runs.empty());
  struct stat file = {};
  ASSERT_EQ(::stat(journal_file_path.c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 07777U, 0640U);

  // Type 5 is only shown: the file is not even appended to.
  const std::string first_text = read_file(journal_file_path);
  send_request(5, with_trailer("hello", "request-id=not-a-run"));
  ASSERT_TRUE(run.wait_for_out("Type:5      hello\n"));
  ASSERT_TRUE(run.wait_receiving());
  struct stat after_type_5 = {};
  ASSERT_EQ(::stat(journal_file_path.c_str(), &after_type_5), 0);
  EXPECT_EQ(after_type_5.st_ino, file.st_ino);
  EXPECT_EQ(read_file(journal_file_path), first_text);

  const std::string directory = fixture_dir + "/a-directory";
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  // The script's exit status comes from status_path; not_started makes the
  // privilege tool unrunnable for that request.
  struct request_case {
    std::string text;    // the whole message text
    std::string status;  // the script's exit status
    std::uint64_t serial;
    std::string request_id;
    std::string path;  // as the record holds it: escaped
    run_outcome outcome;
    int code;
    std::string reason;
    bool started;
  };
  const std::string good = fixture_dir + "/good.out";
  const std::string odd_escaped = fixture_dir + "/odd\\012name\\134.out";
  const std::vector<request_case> cases = {
      {with_trailer(good, "request-id=first.1:A-b_c"), "0", 1, "first.1:A-b_c", good, run_outcome::exited, 0,
       "", true},
      {with_trailer(directory, "request-id=second"), "0", 2, "second", directory, run_outcome::refused, 0,
       "Is a directory", false},
      // An invalid trailer is ignored; the path is as before.
      {with_trailer(good, "request-id=bad id"), "3", 3, "", good, run_outcome::exited, 3, "", true},
      {fixture_dir + "/odd\nname\\.out", "0", 4, "", odd_escaped, run_outcome::not_started, 0,
       "Permission denied", false},
  };
  for (const request_case& c : cases) {
    SCOPED_TRACE(c.path);
    write_file(status_path, c.status + "\n");
    const bool unrunnable = c.outcome == run_outcome::not_started;
    if (unrunnable) {
      ASSERT_EQ(::chmod(sudo_path.c_str(), 0644), 0);
    }
    send_request(ostrel::upgrade_request_type, c.text);
    const std::optional<journal_daemon> record = wait_for_runs(c.serial);
    if (unrunnable) {
      ASSERT_EQ(::chmod(sudo_path.c_str(), 0755), 0);
    }
    ASSERT_TRUE(record) << read_file(journal_file_path) << system_log.dump();
    EXPECT_EQ(record->activity, daemon_activity::waiting) << "a pause of 0";
    const journal_run& newest = record->runs.front();
    EXPECT_EQ(newest.serial, c.serial);
    EXPECT_EQ(newest.request_id, c.request_id);
    EXPECT_EQ(newest.path, c.path);
    EXPECT_EQ(newest.outcome, c.outcome);
    EXPECT_EQ(newest.code, c.code);
    EXPECT_EQ(newest.reason, c.reason);
    EXPECT_EQ(newest.started.has_value(), c.started);
    EXPECT_LE(newest.taken, newest.started.value_or(newest.taken));
    EXPECT_LE(newest.started.value_or(newest.taken), newest.ended);
    ASSERT_TRUE(newest.duration_ms);
    EXPECT_LE(*newest.duration_ms, newest.ended - newest.taken + 1);
    EXPECT_GE(record->since, newest.ended);
    EXPECT_LE(record->since, newest.ended + 1000);
    EXPECT_TRUE(newest.stderr_last.empty()) << "in the foreground stderr is not read";
  }
  // The reason is the one the log gives.
  for (const std::string& logged :
       {"Can not open output file: " + directory + ", error: Is a directory",
        "Can not start upgrade script: " + script_path + ", error: Permission denied"}) {
    EXPECT_TRUE(system_log.wait_for(logged)) << system_log.dump();
  }

  stop_daemon();
  const std::optional<journal_daemon> stopped = current_journal();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->activity, daemon_activity::stopped);
  EXPECT_EQ(stopped->pid, run.pid());
  std::vector<std::uint64_t> serials;
  for (const journal_run& block : stopped->runs) {
    serials.push_back(block.serial);
  }
  EXPECT_EQ(serials, (std::vector<std::uint64_t>{4, 3, 2, 1}));

  // A new daemon appends to the journal it finds and goes on with the
  // serials; after a run it pauses.
  write_conf("3600\n");
  const process& again = start_daemon();
  const std::optional<journal_daemon> restarted = current_journal();
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->pid, again.pid());
  EXPECT_EQ(restarted->start_time, ostrel::process_start_time(again.pid()));
  EXPECT_EQ(restarted->activity, daemon_activity::waiting);
  EXPECT_EQ(restarted->runs.size(), 4U);
  send_request(ostrel::upgrade_request_type, with_trailer(good, "request-id=after-restart"));
  const std::optional<journal_daemon> pausing = wait_for_runs(5);
  ASSERT_TRUE(pausing) << read_file(journal_file_path);
  EXPECT_EQ(pausing->activity, daemon_activity::pausing);
  ASSERT_EQ(pausing->runs.size(), 5U);
  EXPECT_EQ(pausing->runs[0].serial, 5U);
  EXPECT_EQ(pausing->runs[0].request_id, "after-restart");
  EXPECT_GE(pausing->since, pausing->runs[0].ended);
  ASSERT_TRUE(pausing->until);
  EXPECT_LE(*pausing->until - pausing->since, ostrel::epoch_ms{3600} * 1000);
  EXPECT_GE(*pausing->until - pausing->since, ostrel::epoch_ms{3600} * 1000 - 1000);
  ASSERT_TRUE(again.wait_pausing());
  stop_daemon();
  ASSERT_TRUE(current_journal());
  EXPECT_EQ(current_journal()->activity, daemon_activity::stopped);
}

// Every run stays in the journal (up to its compaction), in order.
TEST_F(run_journal_test, the_journal_keeps_every_run) {
  write_conf("0\n");
  write_script("exit 0\n");
  start_daemon();
  constexpr std::uint64_t sent = 34;
  for (std::uint64_t number = 1; number <= sent; ++number) {
    send_request(ostrel::upgrade_request_type,
                 with_trailer(fixture_dir + "/out.log", "request-id=r" + std::to_string(number)));
  }
  const std::optional<journal_daemon> record = wait_for_journal([](const journal_daemon& r) {
    return !r.runs.empty() && r.runs.front().serial == sent && r.activity == daemon_activity::waiting;
  });
  ASSERT_TRUE(record) << read_file(journal_file_path);
  ASSERT_EQ(record->runs.size(), sent);
  for (std::size_t at = 0; at < record->runs.size(); ++at) {
    EXPECT_EQ(record->runs[at].serial, sent - at);
    EXPECT_EQ(record->runs[at].request_id, "r" + std::to_string(sent - at));
  }
  stop_daemon();
}

// The running state names the request and the script's pid, the daemon's
// own child.
TEST_F(run_journal_test, the_journal_tells_the_run_in_progress) {
  write_conf("0\n");
  write_held_script();
  const process& run = start_daemon();
  const std::string path = fixture_dir + "/held.out";
  send_request(ostrel::upgrade_request_type, with_trailer(path, "request-id=held-1"));
  const std::optional<journal_daemon> running = wait_running(1);
  ASSERT_TRUE(running) << read_file(journal_file_path);
  EXPECT_EQ(running->request_id, "held-1");
  EXPECT_EQ(running->path, path);
  EXPECT_TRUE(running->runs.empty());
  const std::string stat = read_file("/proc/" + std::to_string(running->script_pid) + "/stat");
  const std::size_t after_name = stat.rfind(')');
  ASSERT_NE(after_name, std::string::npos);
  EXPECT_EQ(std::stol(stat.substr(after_name + 4)), run.pid()) << stat;
  release(running->script_pid);
  const std::optional<journal_daemon> done = wait_for_runs(1);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->runs[0].started, running->since);
  EXPECT_EQ(done->runs[0].outcome, run_outcome::exited);
  stop_daemon();
}

// The script-start-time of a run's started line, as the journal holds it.
std::optional<std::uint64_t> recorded_start_time(std::uint64_t serial) {
  std::istringstream lines(read_file(journal_file_path));
  for (std::string line; std::getline(lines, line);) {
    const std::optional<ostrel::journal_event> event = ostrel::parse_journal_event(line);
    if (event && event->kind == ostrel::journal_event_kind::started && event->serial == serial) {
      return event->script_start_time;
    }
  }
  return std::nullopt;
}

// The start time that lets a later daemon know the script is still the
// same process is the one /proc gives the script, at every run: the first
// eight check how the kernel counts it, the later ones may take it from the
// clock.
TEST_F(run_journal_test, each_started_line_holds_the_start_time_proc_gives_the_script) {
  write_conf("0\n");
  write_held_script();
  start_daemon();
  for (std::uint64_t serial = 1; serial <= 12; ++serial) {
    SCOPED_TRACE(serial);
    send_request(ostrel::upgrade_request_type, fixture_dir + "/start" + std::to_string(serial) + ".out");
    const std::optional<journal_daemon> running = wait_running(serial);
    ASSERT_TRUE(running) << read_file(journal_file_path);
    const std::optional<std::uint64_t> from_proc = ostrel::process_start_time(running->script_pid);
    ASSERT_TRUE(from_proc);
    EXPECT_EQ(recorded_start_time(serial), from_proc) << read_file(journal_file_path);
    release(running->script_pid);
    ASSERT_TRUE(wait_for_runs(serial)) << read_file(journal_file_path);
  }
  stop_daemon();
}

// A daemon killed while its script runs: the next daemon finds the script
// alive, serves nothing until it has ended, then ends the run with what it
// knows (the status of a script that is not its child is unknown) and goes
// on with the queue. Never two scripts at once.
TEST_F(run_journal_test, a_script_left_running_by_a_killed_daemon_is_waited_for) {
  write_conf("0\n");
  write_held_script();
  // Detached, so that the script, orphaned, holds none of the test's pipes.
  const std::string pid_file = fixture_dir + "/first.pid";
  const pid_t first = start_detached({"-d", "-p", pid_file, "-c", conf_path}, pid_file);
  ASSERT_GT(first, 0);
  const std::string path = fixture_dir + "/left.out";
  send_request(ostrel::upgrade_request_type, with_trailer(path, "request-id=left"));
  const std::optional<journal_daemon> running = wait_running(1);
  ASSERT_TRUE(running) << read_file(journal_file_path);
  const pid_t script = running->script_pid;
  kill_at_teardown(script);
  ASSERT_TRUE(wait_holding(script));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(wait_gone(first));
  write_script("echo upgraded\n");
  const std::string next = fixture_dir + "/next.out";
  send_request(ostrel::upgrade_request_type, next);

  process second({"-c", conf_path});
  const std::string still_runs = "Run 1 for " + path + ": its script (pid " + std::to_string(script) +
                                 ") still runs, left by the daemon (pid " + std::to_string(first) +
                                 ") that served it; no request is served until it ends";
  ASSERT_TRUE(system_log.wait_for(still_runs)) << system_log.dump();
  ASSERT_TRUE(second.wait_for_syscall(SYS_poll)) << second.err();
  EXPECT_EQ(queued_messages(), 1U) << "nothing is taken while the script runs";
  const std::optional<journal_daemon> waiting_for_it = current_journal();
  ASSERT_TRUE(waiting_for_it);
  EXPECT_EQ(waiting_for_it->pid, second.pid());
  EXPECT_TRUE(waiting_for_it->runs.empty()) << "run 1 is not ended while its script runs";

  release(script);
  const std::optional<journal_daemon> done = wait_for_runs(2);
  ASSERT_TRUE(done) << read_file(journal_file_path) << system_log.dump();
  const std::string reason = "the daemon serving it (pid " + std::to_string(first) +
                             ") ended during the run; its script (pid " + std::to_string(script) +
                             ") ran on to its end, with an exit status that is unknown";
  ASSERT_EQ(done->runs.size(), 2U);
  EXPECT_EQ(done->runs[1].serial, 1U);
  EXPECT_EQ(done->runs[1].outcome, run_outcome::interrupted);
  EXPECT_EQ(done->runs[1].reason, reason);
  EXPECT_EQ(done->runs[0].serial, 2U);
  EXPECT_EQ(done->runs[0].path, next);
  EXPECT_EQ(done->runs[0].outcome, run_outcome::exited);
  const std::optional<syslog_entry> logged = system_log.wait_for("Run 1 for " + path + " was interrupted: ");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->text, "Run 1 for " + path + " was interrupted: " + reason);
  EXPECT_EQ(logged->severity, severity_err);
  second.send_signal(SIGINT);
  EXPECT_EQ(exit_code(second.wait_exit()), 0);
}

// The journal that an earlier version kept in its runtime directory becomes
// the journal of the state directory once, while there is none there; what
// a user could plant there instead is never followed nor taken.
TEST_F(run_journal_test, a_journal_in_the_old_state_directory_is_carried_over_once) {
  const std::string old_dir = fixture_dir + "/old-state";
  const std::string old_journal = old_dir + "/journal";
  const std::string precious = fixture_dir + "/precious";
  write_file(precious, "ostreld-journal 1\n", 0600);
  const std::string old_text =
      "ostreld-journal 1\n"
      "daemon\t1766083200.000\tpid=4242\tstart-time=98765\n"
      "taken\t1766083200.120\tserial=41\tpath=/srv/old.log\n"
      "ended\t1766083201.500\tserial=41\toutcome=exited\tcode=0\tduration=1.377\n"
      "stopped\t1766083202.000\n";
  struct plant_case {
    const char* what;
    std::function<void()> plant;
    bool carried;
  };
  const plant_case cases[] = {
      {"the old journal", [&] { write_file(old_journal, old_text, 0640); }, true},
      {"a symlink", [&] { ASSERT_EQ(::symlink(precious.c_str(), old_journal.c_str()), 0); }, false},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(old_journal.c_str(), 0640), 0); }, false},
      {"a file of another user",
       [&] {
         write_file(old_journal, old_text, 0640);
         ASSERT_EQ(::chown(old_journal.c_str(), 65534, 65534), 0);
       },
       false},
  };
  write_conf("0\n");
  for (const plant_case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::mkdir(old_dir.c_str(), 0750), 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(c.plant());
    (void)::unlink(journal_file_path.c_str());
    start_daemon();
    send_request(ostrel::upgrade_request_type, fixture_dir + "/after.out");
    const std::optional<journal_daemon> record = wait_for_runs(c.carried ? 2 : 1);
    ASSERT_TRUE(record) << read_file(journal_file_path) << system_log.dump();
    EXPECT_EQ(record->runs.front().serial, c.carried ? 42U : 1U);
    if (c.carried) {
      EXPECT_EQ(record->runs.back().path, "/srv/old.log");
      const std::string carried = "Run journal " + old_journal + " carried over to ";
      EXPECT_TRUE(system_log.wait_for(carried + journal_file_path)) << system_log.dump();
      struct stat gone = {};
      EXPECT_NE(::lstat(old_journal.c_str(), &gone), 0) << "the old journal goes once carried over";
    } else {
      EXPECT_TRUE(system_log.wait_for("Run journal " + old_journal + " not carried over: "))
          << system_log.dump();
    }
    EXPECT_EQ(read_file(precious), "ostreld-journal 1\n");
    stop_daemon();
    std::filesystem::remove_all(old_dir);
  }
  // Once there is a journal here, an old one is left alone.
  ASSERT_EQ(::mkdir(old_dir.c_str(), 0750), 0);
  write_file(old_journal, old_text, 0640);
  start_daemon();
  stop_daemon();
  EXPECT_EQ(read_file(old_journal), old_text);
  const std::optional<journal_daemon> kept = current_journal();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->runs.front().serial, 1U);
}

}  // namespace
}  // namespace ostrel_test
