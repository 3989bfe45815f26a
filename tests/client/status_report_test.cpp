/*
 * Pins the exact output of the status report, as text and as JSON, over journal readings built by
 * hand rather than read from a file. The fixture makes a daemon record, wraps it in a reading and
 * lets describe_daemon judge it at a chosen moment; the tests then compare that judgement, the
 * exit status and the formatted output. The journal's times are offsets from one fixed base, so
 * the expected strings can be written out in full.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "daemon_status.hpp"
#include "journal.hpp"
#include "status_report.hpp"

namespace ostrelctl {
namespace {

// 2026-12-18 18:40:00 UTC.
constexpr ostrel::epoch_ms base = 1797619200000;

class status_report_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Times in the report are local: pin the zone.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  // Only the fields that belong to the activity are filled in: a pause has an end, a running
  // script has its serial, request, path and pid. Waiting and stopped records carry no more than
  // pid, activity and since.
  static ostrel::journal_daemon daemon_of(ostrel::daemon_activity activity) {
    ostrel::journal_daemon record;
    record.pid = 4242;
    record.activity = activity;
    record.since = base;
    if (activity == ostrel::daemon_activity::pausing) {
      record.until = base + 10'000;
    }
    if (activity == ostrel::daemon_activity::running) {
      record.serial = 8;
      record.request_id = "ctl-1-2";
      record.path = "/srv/out/now.log";
      record.script_pid = 4250;
    }
    return record;
  }

  // With exists false, a record that says running is judged not running. The view is worked out
  // before the reading is moved into the report, since the move would leave nothing to describe.
  static daemon_report report_of(journal_reading reading, bool exists, ostrel::epoch_ms now) {
    daemon_report report;
    report.state_dir_path = "/run/ostreld";
    report.view = describe_daemon(reading, exists, now);
    report.reading = std::move(reading);
    return report;
  }

  static journal_reading read(ostrel::journal_daemon record) {
    return {journal_source::read, std::move(record), {}};
  }
};

TEST_F(status_report_test, says_what_the_daemon_does) {
  using ostrel::daemon_activity;
  struct state_case {
    const char* what;
    journal_reading reading;
    bool exists;
    ostrel::epoch_ms now;
    daemon_status condition;
    int exit_status;  // of "status", with the queue read
    std::string line;
  };
  // At 9'999 ms the pause still holds; at 10'000 ms the daemon counts as waiting, since the end of
  // the pause and not since the recorded time. A run of 61'999 ms reads as 61 seconds, cut and not
  // rounded. Exit status 3 covers a stopped or vanished daemon and a missing journal or directory;
  // 1 covers a journal that can't be read or parsed.
  const state_case cases[] = {
      {"waiting", read(daemon_of(daemon_activity::waiting)), true, base + 5, daemon_status::waiting, 0,
       "daemon:       waiting for requests since 2026-12-18 18:40:00 +0000 (pid 4242)\n"},
      {"running", read(daemon_of(daemon_activity::running)), true, base + 61'999, daemon_status::running, 0,
       "daemon:       running the script for /srv/out/now.log since 2026-12-18 18:40:00 +0000, for 61 "
       "seconds "
       "(pid 4242, run 8, request ctl-1-2, script pid 4250)\n"},
      {"pausing", read(daemon_of(daemon_activity::pausing)), true, base + 9'999, daemon_status::pausing, 0,
       "daemon:       pausing until 2026-12-18 18:40:10 +0000 (pid 4242)\n"},
      {"pause over", read(daemon_of(daemon_activity::pausing)), true, base + 10'000, daemon_status::waiting,
       0, "daemon:       waiting for requests since 2026-12-18 18:40:10 +0000 (pid 4242)\n"},
      {"stopped", read(daemon_of(daemon_activity::stopped)), false, base, daemon_status::stopped, 3,
       "daemon:       stopped at 2026-12-18 18:40:00 +0000 (pid 4242)\n"},
      {"gone while running", read(daemon_of(daemon_activity::running)), false, base,
       daemon_status::not_running, 3,
       "daemon:       not running (pid 4242 has gone; it last wrote its record at 2026-12-18 18:40:00 "
       "+0000)\n"},
      {"no file",
       {journal_source::no_file, std::nullopt, {}},
       false,
       base,
       daemon_status::no_record,
       3,
       "daemon:       no record (/run/ostreld/journal does not exist)\n"},
      {"no directory",
       {journal_source::no_directory, std::nullopt, {}},
       false,
       base,
       daemon_status::no_record,
       3,
       "daemon:       no record (no directory /run/ostreld)\n"},
      {"unreadable",
       {journal_source::unreadable, std::nullopt, "Permission denied"},
       false,
       base,
       daemon_status::no_record,
       1,
       "daemon:       no record (can not read /run/ostreld/journal: Permission denied)\n"},
      {"malformed",
       {journal_source::malformed, std::nullopt, {}},
       true,
       base,
       daemon_status::no_record,
       1,
       "daemon:       no record (/run/ostreld/journal is not a run journal ostrelctl can read)\n"},
  };
  for (const state_case& c : cases) {
    SCOPED_TRACE(c.what);
    const daemon_report report = report_of(c.reading, c.exists, c.now);
    EXPECT_EQ(report.view.condition, c.condition);
    EXPECT_EQ(status_exit_status(true, report), c.exit_status);
    // An unread queue outweighs the daemon's state: waiting goes from 0 to 1, and stopped from 3
    // to 1.
    EXPECT_EQ(status_exit_status(false, report), 1) << "the queue can't be read";
    const std::string text = format_daemon_report(report, c.now);
    // Keeps the first line with its newline. Text without a newline gives npos, which wraps to 0
    // when 1 is added, so the line is empty and the comparison fails.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.line);
    // The runs follow a record, and nothing follows no record.
    EXPECT_EQ(text.find("recent runs:  none\n") != std::string::npos, c.reading.daemon.has_value()) << text;
  }
}

// Runs without a request ID show a dash in that column, and the outcome is joined to its code or
// its reason. In the expected table the request and outcome columns are as wide as their longest
// cell.
TEST_F(status_report_test, lists_the_recent_runs_newest_first_in_columns) {
  ostrel::journal_daemon record = daemon_of(ostrel::daemon_activity::waiting);
  ostrel::journal_run killed;
  killed.serial = 12;
  killed.request_id = "ctl-4242-8812345";
  killed.path = "/srv/out/a b.log";
  killed.taken = base - 60'000;
  killed.started = base - 59'999;
  killed.ended = base - 58'500;
  killed.duration_ms = 1'499;
  killed.outcome = ostrel::run_outcome::killed;
  killed.code = 9;
  ostrel::journal_run refused;
  refused.serial = 9;
  refused.path = "/srv/out/x\\012y";
  refused.taken = base - 3'600'000;
  refused.ended = base - 3'600'000;
  refused.outcome = ostrel::run_outcome::refused;
  refused.reason = "Not a regular file";
  // Refused has a duration of zero but no start, and interrupted has a start and an end but no
  // duration set; both show a dash, where killed shows 1'499 ms as 1.499s.
  refused.duration_ms = 0;
  ostrel::journal_run interrupted;
  interrupted.serial = 8;
  interrupted.path = "/srv/out/b";
  interrupted.taken = base - 3'700'000;
  interrupted.started = base - 3'699'000;
  interrupted.ended = base - 3'650'000;
  interrupted.outcome = ostrel::run_outcome::interrupted;
  interrupted.reason = "daemon gone";
  // The record already holds its runs newest first, so the expected table has them in the order
  // given here.
  record.runs = {killed, refused, interrupted};

  const std::string text = format_daemon_report(report_of(read(record), true, base), base);
  EXPECT_EQ(
      text.substr(text.find('\n') + 1),
      "recent runs, newest first:\n"
      "SERIAL  REQUEST ID        TAKEN                      DURATION  OUTCOME                      PATH\n"
      "    12  ctl-4242-8812345  2026-12-18 18:39:00 +0000    1.499s  killed 9                     "
      "/srv/out/a b.log\n"
      "     9  -                 2026-12-18 17:40:00 +0000         -  refused: Not a regular file  "
      "/srv/out/x\\012y\n"
      "     8  -                 2026-12-18 17:38:20 +0000         -  interrupted: daemon gone     "
      "/srv/out/b\n");
}

// Compares whole documents, so key order, nulls and number format are fixed too. Journal times are
// milliseconds and come out as seconds with three decimals, base as 1797619200.000, while the
// queue's times are whole seconds already. Fields left unset here, such as the last send and the
// creator's names, come out as null.
TEST_F(status_report_test, json_holds_the_queue_the_daemon_and_the_runs) {
  status_view queue;
  queue.queue.key = 0x47000001;
  queue.queue.id = 3;
  queue.queue.owner_uid = 998;
  queue.queue.owner_gid = 997;
  queue.queue.mode = 0660;
  queue.queue.messages = 1;
  queue.queue.bytes = 40;
  queue.queue.byte_limit = 16384;
  queue.queue.last_receive_pid = 4242;
  queue.queue.last_receive_time = 1797619100;
  queue.owner_user = "ostrel";
  queue.owner_group = "ostrel";
  queue.last_receiver = process_state::running;

  // The record's since is base and now is base + 1500, which gives the running_for of 1.500.
  ostrel::journal_daemon record = daemon_of(ostrel::daemon_activity::running);
  ostrel::journal_run run;
  run.serial = 7;
  run.request_id = "ctl-1-1";
  // The path holds quotes and a backslash, and JSON needs both escaped, so the backslash before
  // 134 comes out doubled.
  run.path = "/srv/\"quoted\"\\134";
  run.taken = base - 2000;
  run.started = base - 1999;
  run.ended = base - 500;
  run.duration_ms = 1'499;
  run.outcome = ostrel::run_outcome::exited;
  run.code = 3;
  run.stderr_last = "tail";
  record.runs = {run};

  EXPECT_EQ(
      format_status_json(queue, report_of(read(record), true, base + 1500), base + 1500),
      R"({"queue":{"key":"0x47000001","id":3,)"
      R"("owner":{"uid":998,"user":"ostrel","gid":997,"group":"ostrel"},)"
      R"("creator":{"uid":0,"user":null,"gid":0,"group":null},"mode":"0660","messages":1,"bytes":40,)"
      R"("byte_limit":16384,"last_send":null,"last_receive":{"pid":4242,"time":1797619100},)"
      R"("last_receiver_running":true},"queue_error":null,"journal":"/run/ostreld/journal",)"
      R"("record":"read","record_error":null,"journal_error":null,)"
      R"("daemon":{"condition":"running","pid":4242,"recorded_state":"running","since":1797619200.000,)"
      R"("until":null,"running_for":1.500,"serial":8,"request_id":"ctl-1-2","path":"/srv/out/now.log",)"
      R"("script_pid":4250},)"
      R"("runs":[{"serial":7,"request_id":"ctl-1-1","request_id_error":null,"path":"/srv/\"quoted\"\\134","taken":1797619198.000,)"
      R"("started":1797619198.001,"ended":1797619199.500,"duration":1.499,"outcome":"exited","code":3,)"
      R"("reason":null,"stderr_last":"tail","cancelled_at":null,"wait_status":3}]})"
      "\n");

  // No queue and no record: both say why, and the rest is null or empty.
  const std::string without =
      format_status_json(queue_not_found{"No request queue"},
                         report_of({journal_source::no_directory, std::nullopt, {}}, false, base), base);
  // The daemon object keeps all its keys, so a reader finds the same shape with or without a
  // record; condition alone has a value.
  EXPECT_EQ(without,
            R"({"queue":null,"queue_error":"No request queue","journal":"/run/ostreld/journal",)"
            R"("record":"no-directory","record_error":"no directory /run/ostreld","journal_error":null,)"
            R"("daemon":{"condition":"no-record","pid":null,"recorded_state":null,"since":null,"until":null,)"
            R"("running_for":null,"serial":null,"request_id":null,"path":null,"script_pid":null},"runs":[]})"
            "\n");
}

}  // namespace
}  // namespace ostrelctl
