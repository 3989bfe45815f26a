/*
 * Checks how the outcome of a daemon's run reaches the caller of a waiting client: as an exit
 * status, a short cell, a sentence and a JSON object. Journal runs are mapped first, then wait
 * reports; after them a tracker is fed journal lines and judges which run, if any, belongs to the
 * request, and last comes the JSON writer. The helpers run_with and sent_with build the inputs,
 * and tracker_after replays lines around the moment of sending. The tests share no state and need
 * no daemon, since their runs and journal lines are written out in the tables.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_status.hpp"
#include "journal.hpp"
#include "json_writer.hpp"
#include "outcome.hpp"
#include "outcome_wait.hpp"

namespace ostrelctl {
namespace {

using namespace std::string_literals;

// Sets what the cases vary and leaves the other fields at their defaults. The meaning of code
// depends on the outcome: an exit status for exited, a signal number for killed, and 0 where the
// outcome carries no number.
ostrel::journal_run run_with(ostrel::run_outcome outcome, int code, std::string reason = {}) {
  ostrel::journal_run run;
  run.serial = 1;
  run.outcome = outcome;
  run.code = code;
  run.reason = std::move(reason);
  return run;
}

// A script's own code passes through, a signal becomes 128 plus its number, so 9 gives 137, and a
// timeout gives 124. The remaining outcomes share 125, so the status alone can not tell a refused
// file from a script that itself exited with 125.
TEST(outcome_test, maps_each_outcome_to_its_exit_status_and_words) {
  struct outcome_case {
    ostrel::journal_run run;
    int status;
    std::string cell;
    std::string sentence;
  };
  // Signal 127 is the edge of the range: 128 + 127 = 255, the largest status that fits in eight
  // bits. It has no name to show, so its sentence drops the parentheses that signals 9 and 15 get.
  // Refused stands here with and without a reason, since the colon must go when the reason is
  // empty.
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
    // The cell differs in each row, so it is enough to name the row that failed.
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(wait_exit_status(c.run), c.status);
    EXPECT_EQ(outcome_cell(c.run), c.cell);
    EXPECT_EQ(outcome_sentence(c.run), c.sentence);
  }
}

// A request sent with --wait, as the wait found it.
wait_report sent_with(wait_outcome outcome, int code = 0, std::string reason = {}) {
  // Starts from a request that was sent; a test of an unsent one has to clear the flag afterwards
  // or begin from a plain wait_report.
  wait_report report;
  report.sent = true;
  report.outcome = outcome;
  report.code = code;
  report.reason = std::move(reason);
  report.request_id = "ctl-7-8";
  report.path = "/srv/out.log";
  // Serial and duration come from a run, so without an outcome both stay unset and the object
  // shows them as null. With one, 1250 milliseconds are printed as 1.250 seconds.
  if (outcome != wait_outcome::no_outcome) {
    report.serial = 12;
    report.duration_ms = 1250;
  }
  return report;
}

// The JSON is compared as text, so the order of the keys is fixed too. Every key is present in
// every row, with null where a value does not apply. The number held in the report's code goes out
// under one of two keys: code for an exited run, signal for a killed one.
TEST(wait_report_test, gives_each_kind_of_outcome_its_exit_status_and_object) {
  wait_report with_stderr = sent_with(wait_outcome::exited, 1);
  // The string holds a backslash and three digits, not an escape byte. JSON doubles the backslash,
  // which is why the raw literal expected below shows two.
  with_stderr.stderr_last = "apt-get: \\033 failed";
  // A default report is an unsent one. The request id stays empty here and is written as null,
  // while the path is known and is shown.
  wait_report not_sent;
  not_sent.path = "/srv/out.log";
  not_sent.reason = "Can not derive queue key from /k: No such file or directory";
  // Cancelled counts as served in the object although no script ran: is_served asks for an outcome
  // other than no-outcome, and cancelled is one.
  wait_report cancelled = sent_with(wait_outcome::cancelled);
  // Milliseconds, written as seconds with three decimals: 1766083200123 becomes 1766083200.123.
  cancelled.cancelled_at = 1766083200123;
  wait_report queued = sent_with(wait_outcome::no_outcome, 0, "no outcome within 5 seconds; ...");
  // A request still waiting in third place: sent is true, served is false and queue_position has a
  // number. The other sent row without an outcome leaves the position unset and expects null.
  queued.queue_position = 3;
  wait_report usage;
  usage.reason = "usage error: missing operand for 'upgrade'";

  // Shared parts of the expected objects. sent_head stops just before the outcome's value and ran
  // goes in after signal, so the rows spell out what differs. not_served already includes outcome,
  // code and signal, which are the same whenever a sent request has no outcome.
  const std::string sent_head = R"({"sent":true,"served":true,"outcome":)";
  const std::string ran = R"("serial":12,"request_id":"ctl-7-8","path":"/srv/out.log",)";
  const std::string not_served =
      R"({"sent":true,"served":false,"outcome":"no-outcome","code":null,)"
      R"("signal":null,"serial":null,"request_id":"ctl-7-8","path":"/srv/out.log",)";
  // The json has no final newline; the comparison adds it, since format_wait_json ends the object
  // with one.
  struct report_case {
    const char* what;
    wait_report report;
    int status;
    std::string json;
  };
  // The exited row with code 125 and the refused row have the same exit_status. They differ in
  // outcome and in code, which is 125 in the first and null in the second, and a caller has to
  // look there.
  const std::vector<report_case> cases = {
      {"exited 0", sent_with(wait_outcome::exited, 0), 0,
       sent_head + R"("exited","code":0,"signal":null,)" + ran +
           R"("reason":null,"stderr_last":null,"duration":1.250,"cancelled_at":null,"queue_position":null,"exit_status":0})"},
      // The usual failure of a script, which --wait once mixed up with "not sent".
      {"exited 1", with_stderr, 1,
       sent_head + R"("exited","code":1,"signal":null,)" + ran +
           R"("reason":null,"stderr_last":"apt-get: \\033 failed","duration":1.250,"cancelled_at":null,"queue_position":null,"exit_status":1})"},
      {"exited 2", sent_with(wait_outcome::exited, 2), 2,
       sent_head + R"("exited","code":2,"signal":null,)" + ran +
           R"("reason":null,"stderr_last":null,"duration":1.250,"cancelled_at":null,"queue_position":null,"exit_status":2})"},
      {"exited 125, told apart only by the object", sent_with(wait_outcome::exited, 125), 125,
       sent_head + R"("exited","code":125,"signal":null,)" + ran +
           R"("reason":null,"stderr_last":null,"duration":1.250,"cancelled_at":null,"queue_position":null,"exit_status":125})"},
      {"killed", sent_with(wait_outcome::killed, 9), 137,
       sent_head + R"("killed","code":null,"signal":9,)" + ran +
           R"("reason":null,"stderr_last":null,"duration":1.250,"cancelled_at":null,"queue_position":null,"exit_status":137})"},
      {"timed out", sent_with(wait_outcome::timed_out), 124,
       sent_head + R"("timed-out","code":null,"signal":null,)" + ran +
           R"("reason":null,"stderr_last":null,"duration":1.250,"cancelled_at":null,"queue_position":null,"exit_status":124})"},
      {"refused", sent_with(wait_outcome::refused, 0, "Not a regular file"), 125,
       sent_head + R"("refused","code":null,"signal":null,)" + ran +
           R"("reason":"Not a regular file","stderr_last":null,"duration":1.250,"cancelled_at":null,"queue_position":null,"exit_status":125})"},
      {"not started", sent_with(wait_outcome::not_started, 0, "Permission denied"), 125,
       sent_head + R"("not-started","code":null,"signal":null,)" + ran +
           R"("reason":"Permission denied","stderr_last":null,"duration":1.250,"cancelled_at":null,"queue_position":null,"exit_status":125})"},
      {"interrupted", sent_with(wait_outcome::interrupted, 0, "the daemon ended during the run"), 125,
       sent_head + R"("interrupted","code":null,"signal":null,)" + ran +
           R"("reason":"the daemon ended during the run","stderr_last":null,"duration":1.250,"cancelled_at":null,"queue_position":null,"exit_status":125})"},
      // Not run, and never mistaken for a script's own 125 by the object.
      {"cancelled", cancelled, 125,
       sent_head + R"("cancelled","code":null,"signal":null,)" + ran +
           R"("reason":null,"stderr_last":null,"duration":1.250,"cancelled_at":1766083200.123,)"
           R"("queue_position":null,"exit_status":125})"},
      {"no outcome, still queued", queued, 125,
       not_served + R"("reason":"no outcome within 5 seconds; ...","stderr_last":null,"duration":null,)"
                    R"("cancelled_at":null,"queue_position":3,"exit_status":125})"},
      {"sent, no outcome", sent_with(wait_outcome::no_outcome, 0, "no outcome within 5 seconds"), 125,
       not_served +
           R"("reason":"no outcome within 5 seconds","stderr_last":null,"duration":null,"cancelled_at":null,"queue_position":null,"exit_status":125})"},
      {"not sent", not_sent, 125,
       R"({"sent":false,"served":false,"outcome":"no-outcome","code":null,"signal":null,"serial":null,)"
       R"("request_id":null,"path":"/srv/out.log",)"
       R"("reason":"Can not derive queue key from /k: No such file or directory","stderr_last":null,)"
       R"("duration":null,"cancelled_at":null,"queue_position":null,"exit_status":125})"},
      {"a usage error", usage, 125,
       R"({"sent":false,"served":false,"outcome":"no-outcome","code":null,"signal":null,"serial":null,)"
       R"("request_id":null,"path":null,"reason":"usage error: missing operand for 'upgrade'",)"
       R"("stderr_last":null,"duration":null,"cancelled_at":null,"queue_position":null,"exit_status":125})"},
  };
  for (const report_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wait_exit_status(c.report), c.status);
    // The unsent rows have no outcome either, so this table does not show that the sent flag
    // counts by itself. The next test does, with a report that has an outcome but was not sent.
    EXPECT_EQ(is_served(c.report), c.report.sent && c.report.outcome != wait_outcome::no_outcome);
    EXPECT_EQ(format_wait_json(c.report), c.json + "\n");
  }
}

// Whatever a request that was not sent holds, it is not served.
TEST(wait_report_test, a_request_not_sent_has_no_outcome) {
  // The report claims an exit with code 0 and carries a request id, then loses its sent flag. The
  // flag must win: a status of 0 here would make a caller take an unsent request for a success.
  wait_report report = sent_with(wait_outcome::exited, 0);
  report.sent = false;
  EXPECT_FALSE(is_served(report));
  EXPECT_EQ(wait_exit_status(report), 125);
  // The old outcome, code and id are still in the report, so the formatter has to mask them and
  // not just print the fields.
  const std::string json = format_wait_json(report);
  EXPECT_NE(json.find(R"("outcome":"no-outcome","code":null,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("request_id":null,)"), std::string::npos) << json;
}

// served_report carries over what the journal says about a run and leaves the sending side alone,
// so sent stays false until the sender sets it.
TEST(wait_report_test, takes_a_runs_outcome_by_the_daemons_word) {
  ostrel::journal_run run = run_with(ostrel::run_outcome::exited, 4);
  run.serial = 31;
  run.taken = 1000;
  run.started = 1010;
  run.ended = 3020;
  run.duration_ms = 2010;
  run.stderr_last = "done\\011really";
  const wait_report report = served_report(run);
  EXPECT_EQ(report.outcome, wait_outcome::exited);
  EXPECT_EQ(report.code, 4);
  EXPECT_EQ(report.serial, 31U);
  EXPECT_EQ(report.stderr_last, "done\\011really");
  EXPECT_EQ(report.duration_ms, 2010);
  EXPECT_FALSE(report.sent) << "what was sent is the sender's to say";

  // The start and end times are still set, and 3020 - 1010 would give 2010. The report must leave
  // the duration empty all the same, as it takes the recorded field and does not work one out.
  run.duration_ms.reset();
  EXPECT_FALSE(served_report(run).duration_ms.has_value()) << "the journal knows no duration";

  // The two enums are separate types whose names must agree, so that an outcome reads the same in
  // the journal and in the wait's object.
  for (const ostrel::run_outcome outcome :
       {ostrel::run_outcome::exited, ostrel::run_outcome::killed, ostrel::run_outcome::timed_out,
        ostrel::run_outcome::refused, ostrel::run_outcome::not_started}) {
    const wait_outcome mapped = served_report(run_with(outcome, 0)).outcome;
    EXPECT_EQ(wait_outcome_name(mapped), ostrel::run_outcome_name(outcome));
  }
  EXPECT_EQ(parse_wait_outcome("interrupted"), wait_outcome::interrupted);
  EXPECT_EQ(parse_wait_outcome("no-outcome"), wait_outcome::no_outcome);
  // Names are matched whole: exit is a prefix of exited and still gives no value.
  EXPECT_FALSE(parse_wait_outcome("exit").has_value());
}

// The overload for a wait report has to word an interrupted run as the one for a journal run does:
// the word, a colon and the reason.
TEST(wait_report_test, says_an_interrupted_run_in_words) {
  EXPECT_EQ(outcome_sentence(sent_with(wait_outcome::interrupted, 0, "the daemon ended")),
            "interrupted: the daemon ended");
}

// Feeds lines to a tracker: those before "send" are read before the request
// was sent. Filtered, a line that the tracker does not want is passed over,
// as the journal reader does.
outcome_tracker tracker_after(const std::vector<std::string>& lines, bool filtered = false) {
  // The tracker is tied to one request id and one path, and a taken line has to match both.
  outcome_tracker tracker("mine", "/srv/out/a");
  for (const std::string& line : lines) {
    // A marker in the list and not a journal line, so it must be caught before the parser sees it.
    if (line == "send") {
      tracker.start_matching();
      continue;
    }
    const std::optional<ostrel::journal_event> event = ostrel::parse_journal_event(line);
    // ASSERT_TRUE returns without a value and so can not be used in a function that returns a
    // tracker. This check lets the loop go on, and the test of event below keeps an unparsed line
    // from being dereferenced.
    EXPECT_TRUE(event.has_value()) << line;
    // wants is given no path, so a line with the right id and a wrong path can get this far; apply
    // still has to compare the path.
    if (event && (!filtered || tracker.wants(event->kind, event->serial, event->request_id))) {
      tracker.apply(*event);
    }
  }
  return tracker;
}

// Each row plays its lines and then asks judge what the wait should do, given whether the daemon
// is alive. The taken line ties a serial to the request; started and ended lines carry neither id
// nor path and are matched by that serial.
TEST(outcome_tracker_test, takes_only_its_own_run_and_tells_where_the_request_is) {
  const std::string daemon = "daemon\t1.000\tpid=100\tstart-time=5";
  const std::string taken = "taken\t2.000\tserial=4\tpath=/srv/out/a\trequest-id=mine";
  const std::string started = "started\t2.001\tserial=4\tscript-pid=101";
  const std::string ended = "ended\t3.000\tserial=4\toutcome=exited\tcode=9\tduration=0.999";
  // A serial or script_pid of 0 means not known, and an empty outcome means that judge returns no
  // run.
  struct tracker_case {
    const char* what;
    std::vector<std::string> lines;
    bool alive;
    wait_verdict verdict;
    std::uint64_t serial;
    pid_t script_pid;
    std::optional<ostrel::run_outcome> outcome;
  };
  // An ended line outranks what happens to the daemon later, so a stop, a restart or a dead daemon
  // leaves the verdict at served. Without it, a dead daemon makes judge report a run under way as
  // interrupted, though no line says so, and an untaken request as daemon_gone. A stopped line
  // holds until a later line shows a daemon at work: stopped then pausing keeps waiting, while
  // waiting, totals, stopped does not.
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
      {"waiting after a stop, without a daemon line",
       {daemon, "send", "waiting\t3.500", "stopped\t4.000", "pausing\t4.500\tuntil=9.000"},
       true,
       wait_verdict::keep_waiting,
       0,
       0,
       {}},
      {"a stop after waiting and a total",
       {daemon, "send", "waiting\t3.500", "totals\t3.600\texited=2\tsucceeded=2", "stopped\t4.000"},
       true,
       wait_verdict::daemon_stopped,
       0,
       0,
       {}},
      {"other runs before, around and after it",
       {daemon, "taken\t1.500\tserial=3\tpath=/srv/out/a\trequest-id=mine", "send",
        "ended\t1.600\tserial=3\toutcome=exited\tcode=1", taken, started,
        "taken\t2.500\tserial=5\tpath=/srv/out/a\trequest-id=theirs",
        "started\t2.501\tserial=5\tscript-pid=7", ended, "ended\t4.000\tserial=5\toutcome=exited\tcode=0",
        "taken\t4.500\tserial=6\tpath=/srv/out/a\trequest-id=mine"},
       true,
       wait_verdict::served,
       4,
       101,
       ostrel::run_outcome::exited},
  };
  // In the last row serial 3 was taken before the send and serial 6 after the request's own run
  // had ended. Both have the right id and path, and both must be passed over in favour of serial
  // 4.
  for (const tracker_case& c : cases) {
    // What the tracker passes over never changes its judgement.
    for (const bool filtered : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (filtered ? ", filtered" : ""));
      const wait_judgement judged = tracker_after(c.lines, filtered).judge(c.alive);
      EXPECT_EQ(judged.verdict, c.verdict);
      EXPECT_EQ(judged.serial, c.serial);
      EXPECT_EQ(judged.script_pid, c.script_pid);
      // Stops the test on a mismatch, because the block below dereferences c.outcome once
      // judged.run is known to be set.
      ASSERT_EQ(judged.run.has_value(), c.outcome.has_value());
      if (judged.run) {
        EXPECT_EQ(judged.run->outcome, *c.outcome);
        // This holds as well for an interrupted run that judge supplies itself when the daemon is
        // dead.
        EXPECT_EQ(judged.run->request_id, "mine");
        EXPECT_EQ(judged.run->path, "/srv/out/a");
      }
    }
  }
  // The standing depends on how far the tracker got, and the unit follows the number: 5 seconds,
  // but 1 second.
  EXPECT_EQ(no_outcome_text(5, request_standing_text(tracker_after({daemon, "send"}).judge(true))),
            "no outcome within 5 seconds; the request is still queued");
  EXPECT_EQ(
      no_outcome_text(1, request_standing_text(tracker_after({daemon, "send", taken, started}).judge(true))),
      "no outcome within 1 second; it is being served (run 4, script pid 101)");
}

// Runs compacted away unread: the wait fails only while its own run may
// have been among them, not once its run is known in or after the file
// that begins at the first kept serial, nor once it has ended.
TEST(outcome_tracker_test, runs_missed_fail_the_wait_only_when_its_own_may_be_among_them) {
  const std::string daemon = "daemon\t1.000\tpid=100\tstart-time=5";
  const std::string taken = "taken\t2.000\tserial=40\tpath=/srv/out/a\trequest-id=mine";
  const std::string ended = "ended\t3.000\tserial=40\toutcome=exited\tcode=0";
  struct missed_case {
    const char* what;
    std::vector<std::string> lines;
    std::uint64_t first_kept;
    bool may_have_missed;
  };
  // The run has serial 40. With 30 or 40 as the first kept serial it lies in what is kept; with 41
  // it lies just before, and its end may be lost. The last row also has 41, but the end was
  // already read, so nothing is left to miss.
  const missed_case cases[] = {
      {"not taken yet", {daemon, "send"}, 30, true},
      {"taken in the new file", {daemon, "send", taken}, 30, false},
      {"taken at the first kept serial", {daemon, "send", taken}, 40, false},
      {"taken before the runs missed", {daemon, "send", taken}, 41, true},
      {"ended", {daemon, "send", taken, ended}, 41, false},
  };
  for (const missed_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tracker_after(c.lines, true).may_have_missed(c.first_kept), c.may_have_missed);
  }
}

// The writer places commas and colons itself, whether calls are chained or made one by one. The
// array under list stays open across two statements, so nesting is kept in the writer and not in
// the chain.
TEST(json_writer_test, writes_valid_compact_json) {
  json_writer json;
  json.begin_object();
  json.key("empty").begin_object().end_object();
  // The largest unsigned 64-bit value must come out digit for digit, which a detour through
  // double, with its 53 bits, would not do.
  json.key("list")
      .begin_array()
      .number(1)
      .number(std::int64_t{-2})
      .number(std::uint64_t{18446744073709551615U});
  // number_text writes its argument as it stands, so the zeros of 1.500 survive; the durations in
  // the wait's object have the same three decimals.
  json.begin_array().end_array().null().boolean(true).boolean(false).number_text("1.500").end_array();
  json.key("text").string("plain");
  json.end_object();
  EXPECT_EQ(json.text(),
            R"({"empty":{},"list":[1,-2,18446744073709551615,[],null,true,false,1.500],"text":"plain"})");
}

TEST(json_writer_test, escapes_strings_and_replaces_bytes_that_are_not_utf8) {
  struct escape_case {
    // The row that begins with a NUL needs the s suffix, since a plain literal would end there and
    // give an empty text.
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
    // Prints the input with its unprintable bytes escaped, so that a failing row can be
    // recognised.
    EXPECT_EQ(json.text(), c.expected) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace ostrelctl
