#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "journal.hpp"
#include "json_writer.hpp"
#include "outcome.hpp"
#include "outcome_wait.hpp"
#include "protocol.hpp"
#include "run_state.hpp"

namespace ostrelctl {
namespace {

using namespace std::string_literals;

ostrel::run_record run_with(ostrel::run_outcome outcome, int code, std::string reason = {}) {
  ostrel::run_record run;
  run.serial = 1;
  run.outcome = outcome;
  run.code = code;
  run.reason = std::move(reason);
  return run;
}

TEST(outcome_test, maps_each_outcome_to_its_exit_status_and_words) {
  struct outcome_case {
    ostrel::run_record run;
    int status;
    std::string cell;
    std::string sentence;
  };
  const outcome_case cases[] = {
      {run_with(ostrel::run_outcome::exited, 0), 0, "exited 0", "exited with status 0"},
      {run_with(ostrel::run_outcome::exited, 3), 3, "exited 3", "exited with status 3"},
      {run_with(ostrel::run_outcome::exited, 255), 255, "exited 255", "exited with status 255"},
      {run_with(ostrel::run_outcome::killed, 9), 137, "killed 9", "killed by signal 9 (SIGKILL)"},
      {run_with(ostrel::run_outcome::killed, 15), 143, "killed 15", "killed by signal 15 (SIGTERM)"},
      {run_with(ostrel::run_outcome::killed, 127), 255, "killed 127", "killed by signal 127"},
      {run_with(ostrel::run_outcome::timed_out, 0), 124, "timed-out", "timed out"},
      {run_with(ostrel::run_outcome::refused, 0, "Not a regular file"), 125, "refused: Not a regular file",
       "output file refused: Not a regular file"},
      {run_with(ostrel::run_outcome::refused, 0), 125, "refused", "output file refused"},
      {run_with(ostrel::run_outcome::not_started, 0, "No such file or directory"), 125,
       "not-started: No such file or directory", "script not started: No such file or directory"},
      {run_with(ostrel::run_outcome::interrupted, 0, "the daemon serving it (pid 5) ended during the run"),
       125, "interrupted: the daemon serving it (pid 5) ended during the run",
       "interrupted: the daemon serving it (pid 5) ended during the run"},
  };
  for (const outcome_case& c : cases) {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(wait_exit_status(c.run), c.status);
    EXPECT_EQ(outcome_cell(c.run), c.cell);
    EXPECT_EQ(outcome_sentence(c.run), c.sentence);
  }
}

TEST(request_id_making_test, makes_valid_ids_that_differ) {
  std::set<std::string> made;
  for (int i = 0; i < 100; ++i) {
    const std::string id = make_request_id();
    EXPECT_TRUE(ostrel::is_valid_request_id(id)) << id;
    EXPECT_EQ(id.rfind("ctl-" + std::to_string(::getpid()) + "-", 0), 0U) << id;
    made.insert(id);
  }
  EXPECT_EQ(made.size(), 100U);
}

// Feeds lines to a tracker: those before "send" are read before the request
// was sent.
outcome_tracker tracker_after(const std::vector<std::string>& lines) {
  outcome_tracker tracker("mine", "/srv/out/a");
  for (const std::string& line : lines) {
    if (line == "send") {
      tracker.start_matching();
      continue;
    }
    const std::optional<ostrel::journal_event> event = ostrel::parse_journal_event(line);
    EXPECT_TRUE(event.has_value()) << line;
    if (event) {
      tracker.apply(*event);
    }
  }
  return tracker;
}

TEST(outcome_tracker_test, takes_only_its_own_run_and_tells_where_the_request_is) {
  const std::string daemon = "daemon\t1.000\tpid=100\tstart-time=5";
  const std::string taken = "taken\t2.000\tserial=4\tpath=/srv/out/a\trequest-id=mine";
  const std::string started = "started\t2.001\tserial=4\tscript-pid=101";
  const std::string ended = "ended\t3.000\tserial=4\toutcome=exited\tcode=9\tduration=0.999";
  struct tracker_case {
    const char* what;
    std::vector<std::string> lines;
    bool alive;
    wait_verdict verdict;
    std::uint64_t serial;
    pid_t script_pid;
    std::optional<ostrel::run_outcome> outcome;
  };
  const tracker_case cases[] = {
      {"queued", {daemon, "send"}, true, wait_verdict::keep_waiting, 0, 0, {}},
      {"taken", {daemon, "send", taken}, true, wait_verdict::keep_waiting, 4, 0, {}},
      {"started", {daemon, "send", taken, started}, true, wait_verdict::keep_waiting, 4, 101, {}},
      {"ended",
       {daemon, "send", taken, started, ended},
       true,
       wait_verdict::served,
       4,
       101,
       ostrel::run_outcome::exited},
      {"ended, then the daemon stopped and went",
       {daemon, "send", taken, started, ended, "stopped\t4.000"},
       false,
       wait_verdict::served,
       4,
       101,
       ostrel::run_outcome::exited},
      {"ended, then a restart",
       {daemon, "send", taken, ended, "daemon\t5.000\tpid=200\tstart-time=6"},
       false,
       wait_verdict::served,
       4,
       0,
       ostrel::run_outcome::exited},
      {"another path with its id",
       {daemon, "send", "taken\t2.000\tserial=4\tpath=/tmp/evil\trequest-id=mine", started, ended},
       true,
       wait_verdict::keep_waiting,
       0,
       0,
       {}},
      {"its path with another id",
       {daemon, "send", "taken\t2.000\tserial=4\tpath=/srv/out/a\trequest-id=theirs", started, ended},
       true,
       wait_verdict::keep_waiting,
       0,
       0,
       {}},
      {"a run read before the request was sent",
       {daemon, taken, started, ended, "send"},
       true,
       wait_verdict::keep_waiting,
       0,
       0,
       {}},
      {"a later daemon ends it as interrupted",
       {daemon, "send", taken, started, "daemon\t5.000\tpid=200\tstart-time=6",
        "ended\t5.000\tserial=4\toutcome=interrupted\treason=gone"},
       true,
       wait_verdict::served,
       4,
       101,
       ostrel::run_outcome::interrupted},
      {"the daemon went during the run",
       {daemon, "send", taken, started},
       false,
       wait_verdict::served,
       4,
       101,
       ostrel::run_outcome::interrupted},
      {"the daemon went before taking it", {daemon, "send"}, false, wait_verdict::daemon_gone, 0, 0, {}},
      {"the daemon stopped before taking it",
       {daemon, "send", "stopped\t4.000"},
       true,
       wait_verdict::daemon_stopped,
       0,
       0,
       {}},
      {"a restart after the stop",
       {daemon, "send", "stopped\t4.000", "daemon\t5.000\tpid=200\tstart-time=6"},
       true,
       wait_verdict::keep_waiting,
       0,
       0,
       {}},
      {"no daemon named", {"send"}, true, wait_verdict::no_daemon, 0, 0, {}},
  };
  for (const tracker_case& c : cases) {
    SCOPED_TRACE(c.what);
    const wait_judgement judged = tracker_after(c.lines).judge(c.alive);
    EXPECT_EQ(judged.verdict, c.verdict);
    EXPECT_EQ(judged.serial, c.serial);
    EXPECT_EQ(judged.script_pid, c.script_pid);
    ASSERT_EQ(judged.run.has_value(), c.outcome.has_value());
    if (judged.run) {
      EXPECT_EQ(judged.run->outcome, *c.outcome);
      EXPECT_EQ(judged.run->request_id, "mine");
      EXPECT_EQ(judged.run->path, "/srv/out/a");
    }
  }
  EXPECT_EQ(no_outcome_text(tracker_after({daemon, "send"}).judge(true), 5),
            "no outcome within 5 seconds; the request is still queued");
  EXPECT_EQ(no_outcome_text(tracker_after({daemon, "send", taken, started}).judge(true), 1),
            "no outcome within 1 second; it is being served (run 4, script pid 101)");
}

TEST(json_writer_test, writes_valid_compact_json) {
  json_writer json;
  json.begin_object();
  json.key("empty").begin_object().end_object();
  json.key("list")
      .begin_array()
      .number(1)
      .number(std::int64_t{-2})
      .number(std::uint64_t{18446744073709551615U});
  json.begin_array().end_array().null().boolean(true).boolean(false).number_text("1.500").end_array();
  json.key("text").string("plain");
  json.end_object();
  EXPECT_EQ(json.text(),
            R"({"empty":{},"list":[1,-2,18446744073709551615,[],null,true,false,1.500],"text":"plain"})");
}

TEST(json_writer_test, escapes_strings_and_replaces_bytes_that_are_not_utf8) {
  struct escape_case {
    std::string text;
    std::string expected;
  };
  const escape_case cases[] = {
      {"", R"("")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\t\r\x01\x1f\x7f", R"("\n\t\u000d\u0001\u001f\u007f")"},
      {"\0x"s, R"("\u0000x")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", "\"\xef\xbf\xbd\""},                                                  // never a UTF-8 byte
      {"\xc3", "\"\xef\xbf\xbd\""},                                                  // cut short
      {"\xc3(", "\"\xef\xbf\xbd(\""},                                                // bad continuation
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                                  // overlong
      {"\xe0\x80\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},                  // a surrogate
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // past U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},                                  // U+10FFFF itself
      {"/srv/a\\134b", R"("/srv/a\\134b")"},
  };
  for (const escape_case& c : cases) {
    json_writer json;
    json.string(c.text);
    EXPECT_EQ(json.text(), c.expected) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace ostrelctl
