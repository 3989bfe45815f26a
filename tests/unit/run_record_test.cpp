/*
 * Checks the text form of the daemon's record: a header that tells what the daemon is doing, then
 * one block per finished run, newest first, with an empty line before each block.
 * format_daemon_record writes it and parse_daemon_record reads it back or gives nothing, and most
 * tests play one against the other. Times are milliseconds since the epoch in memory and seconds
 * with decimals in the text. Free text such as paths and reasons is escaped on writing and stays
 * escaped on reading, so a record can't be broken by what a script or a request puts into it.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "run_record.hpp"

namespace ostrel {
namespace {

using namespace std::string_literals;

// The record as the manual shows it: the daemon running request 7, which it
// served before (an earlier daemon's record, say), and nothing else.
const std::string manual_example =
    "ostreld-state 1\n"
    "pid 4242\n"
    "state running\n"
    "since 1766083200.123\n"
    "serial 7\n"
    "request-id ctl-4242-8812345\n"
    "path /srv/out/upgrade.log\n"
    "script-pid 4250\n"
    "\n"
    "run 7\n"
    "request-id ctl-4242-8812345\n"
    "path /srv/out/upgrade.log\n"
    "taken 1766083200.001\n"
    "started 1766083200.002\n"
    "ended 1766083201.500\n"
    "outcome exited 0\n"
    "stderr-last the last line the script wrote on stderr\n";

// Derives path and times from the serial, so that runs differ and their text can be foretold:
// serial 3 gives /srv/out/3.log, taken at 1766083200.003 and ended at 1766083201.503. The start
// time, the request id and the last stderr line are left for the caller to set.
run_record finished_run(std::uint64_t serial, run_outcome outcome, int code, std::string reason) {
  run_record run;
  run.serial = serial;
  run.path = "/srv/out/" + std::to_string(serial) + ".log";
  run.taken = 1766083200000 + static_cast<epoch_ms>(serial);
  run.ended = run.taken + 1500;
  run.outcome = outcome;
  run.code = code;
  run.reason = std::move(reason);
  return run;
}

TEST(run_record_test, reads_the_manual_example_and_writes_it_back_unchanged) {
  const std::optional<daemon_record> record = parse_daemon_record(manual_example);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->pid, 4242);
  EXPECT_EQ(record->activity, daemon_activity::running);
  // The three decimals are the milliseconds: 1766083200.123 becomes 1766083200123.
  EXPECT_EQ(record->since, 1766083200123);
  EXPECT_FALSE(record->until.has_value());
  EXPECT_EQ(record->serial, 7U);
  EXPECT_EQ(record->request_id, "ctl-4242-8812345");
  EXPECT_EQ(record->path, "/srv/out/upgrade.log");
  EXPECT_EQ(record->script_pid, 4250);
  // An assertion, not an expectation, because the next line would reach past the end of an empty
  // list.
  ASSERT_EQ(record->runs.size(), 1U);
  const run_record& run = record->runs[0];
  EXPECT_EQ(run.serial, 7U);
  EXPECT_EQ(run.request_id, "ctl-4242-8812345");
  EXPECT_EQ(run.taken, 1766083200001);
  EXPECT_EQ(run.started, std::optional<epoch_ms>(1766083200002));
  EXPECT_EQ(run.ended, 1766083201500);
  EXPECT_EQ(run.outcome, run_outcome::exited);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.last_stderr_line, "the last line the script wrote on stderr");
  // Comparing the whole text also fixes the order of the keys and the form of the numbers, which
  // the field checks above can't see.
  EXPECT_EQ(format_daemon_record(*record), manual_example);
}

// Collects one record for each activity, with the outcomes spread over their runs and values at
// the edges of their ranges, then sends each through writing and reading.
TEST(run_record_test, every_activity_and_outcome_survives_a_round_trip) {
  std::vector<daemon_record> records;
  daemon_record waiting;
  waiting.pid = 1;
  waiting.activity = daemon_activity::waiting;
  waiting.since = 0;
  records.push_back(waiting);

  daemon_record pausing;
  // The largest pid the parser takes; one more is refused.
  pausing.pid = 2147483647;
  pausing.activity = daemon_activity::pausing;
  pausing.since = 1766083200999;
  pausing.until = 1766083210000;
  pausing.runs = {finished_run(3, run_outcome::killed, 9, ""), finished_run(2, run_outcome::timed_out, 0, ""),
                  finished_run(1, run_outcome::refused, 0, "Not a regular file")};
  // Only this run gets a start time; the other two check that its absence survives as well.
  pausing.runs[1].started = pausing.runs[1].taken + 1;
  // Already in escaped form, as the daemon would store it. Writing must leave these backslashes
  // alone: escaping them again would turn \011 into \134011, and the record read back would
  // differ.
  pausing.runs[2].last_stderr_line = "tab\\011and back\\134slash";
  records.push_back(pausing);

  daemon_record running;
  running.pid = 77;
  running.activity = daemon_activity::running;
  running.since = 5;
  // The largest unsigned 64-bit number, so a parser that went through a signed type would fail
  // here.
  running.serial = 18446744073709551615U;
  // The value of a key is the rest of its line, so double blanks and the one at the end must come
  // back untrimmed.
  running.path = "/a path/with blanks  and trailing blank ";
  running.script_pid = 78;
  running.runs = {
      finished_run(5, run_outcome::not_started, 0, "Can not start bash: No such file or directory"),
      finished_run(4, run_outcome::exited, 255, ""), finished_run(3, run_outcome::refused, 0, "")};
  // An id of the greatest length allowed.
  running.runs[1].request_id = std::string(64, 'x');
  records.push_back(running);

  daemon_record stopped;
  stopped.pid = 9;
  stopped.activity = daemon_activity::stopped;
  stopped.since = 1766083200010;
  // Fills the record with as many runs as it may hold. The serial doubles as the exit status,
  // which works as long as kept_runs is no more than 255, the largest status the parser accepts.
  for (std::uint64_t serial = kept_runs; serial > 0; --serial) {
    stopped.runs.push_back(finished_run(serial, run_outcome::exited, static_cast<int>(serial), ""));
  }
  records.push_back(stopped);

  for (const daemon_record& record : records) {
    const std::string text = format_daemon_record(record);
    SCOPED_TRACE(text);
    const std::optional<daemon_record> read = parse_daemon_record(text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, record);
    // The same text from the header of a record without runs and the blocks
    // made one by one, as the daemon keeps them.
    daemon_record header = record;
    header.runs.clear();
    // A header without runs ends after its last key; the empty line in front of a run comes from
    // format_run_block. That's why plain joining gives the same text.
    std::string joined = format_daemon_record(header);
    for (const run_record& run : record.runs) {
      joined += format_run_block(run);
    }
    EXPECT_EQ(joined, text);
  }
}

// Compares against literal text, since a round trip alone would not notice a mistake made alike in
// writing and reading.
TEST(run_record_test, writes_times_keys_and_outcomes_as_documented) {
  daemon_record record;
  record.pid = 10;
  record.activity = daemon_activity::pausing;
  // Five and fifty milliseconds check the padding: they must be written as .005 and .050, not .5
  // and .50.
  record.since = 1766083200005;
  record.until = 1766083201050;
  // Keys of another activity are left out.
  record.serial = 3;
  record.path = "/not/shown";
  record.script_pid = 11;
  record.runs = {finished_run(3, run_outcome::killed, 15, ""), finished_run(2, run_outcome::timed_out, 0, ""),
                 finished_run(1, run_outcome::not_started, 0, "")};
  record.runs[0].request_id = "bad id";  // left out rather than written
  record.runs[0].started = 1766083200100;
  // Only run 3 has a start time, so only its block has a "started" line. Signal 15 follows
  // "killed", while "timed-out" stands alone, and "not-started" with an empty reason is written
  // without a blank after it.
  EXPECT_EQ(format_daemon_record(record),
            "ostreld-state 1\n"
            "pid 10\n"
            "state pausing\n"
            "since 1766083200.005\n"
            "until 1766083201.050\n"
            "\n"
            "run 3\n"
            "path /srv/out/3.log\n"
            "taken 1766083200.003\n"
            "started 1766083200.100\n"
            "ended 1766083201.503\n"
            "outcome killed 15\n"
            "\n"
            "run 2\n"
            "path /srv/out/2.log\n"
            "taken 1766083200.002\n"
            "ended 1766083201.502\n"
            "outcome timed-out\n"
            "\n"
            "run 1\n"
            "path /srv/out/1.log\n"
            "taken 1766083200.001\n"
            "ended 1766083201.501\n"
            "outcome not-started\n");

  // At most kept_runs blocks, the newest.
  record.runs.clear();
  // Builds the list newest first, the order in which the record keeps its runs, with five more
  // than fit.
  for (std::uint64_t serial = kept_runs + 5; serial > 0; --serial) {
    record.runs.push_back(finished_run(serial, run_outcome::exited, 0, ""));
  }
  const std::optional<daemon_record> read = parse_daemon_record(format_daemon_record(record));
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->runs.size(), kept_runs);
  EXPECT_EQ(read->runs.front().serial, kept_runs + 5);
  // The five oldest, serials 5 to 1, are dropped, so the last one kept is 6.
  EXPECT_EQ(read->runs.back().serial, 6U);
}

TEST(run_record_test, free_text_never_breaks_a_line) {
  // Control bytes, DEL and the backslash become octal escapes, while the blank and the two bytes
  // of the UTF-8 letter stay.
  EXPECT_EQ(escape_record_text("a\nb\\c\x7f\x01 d\xc3\xa9"), "a\\012b\\134c\\177\\001 d\xc3\xa9");

  // Text that was not escaped still can't end its line or forge a key.
  daemon_record record;
  record.pid = 5;
  record.activity = daemon_activity::running;
  record.serial = 1;
  // Written raw, this would add a second line that claims the daemon has stopped. The reason and
  // the stderr line below try the same with a run and a pid.
  record.path = "/x\nstate stopped";
  record.script_pid = 6;
  record.runs = {finished_run(1, run_outcome::refused, 0, "why\nrun 99")};
  record.runs[0].last_stderr_line = "err\r\n\npid 1";
  const std::string text = format_daemon_record(record);
  const std::optional<daemon_record> read = parse_daemon_record(text);
  ASSERT_TRUE(read.has_value()) << text;
  EXPECT_EQ(read->activity, daemon_activity::running);
  EXPECT_EQ(read->pid, 5);
  // Reading doesn't undo the escapes: the newline comes back as the four characters \012.
  EXPECT_EQ(read->path, "/x\\012state stopped");
  ASSERT_EQ(read->runs.size(), 1U);
  EXPECT_EQ(read->runs[0].reason, "why\\012run 99");
  EXPECT_EQ(read->runs[0].last_stderr_line, "err\\015\\012\\012pid 1");
}

// Unknown keys are skipped in the header and in a run block, with or without a value, so a later
// addition to the format doesn't make the record unreadable. Missing decimals count as zeros on
// the right: 12.5 is 12500 ms, 13 is 13000 and 1.25 is 1250. A key followed by just a blank has an
// empty value, which a path and a reason may have.
TEST(run_record_test, ignores_unknown_keys_and_takes_short_decimals) {
  const std::optional<daemon_record> record = parse_daemon_record(
      "ostreld-state 1\n"
      "pid 4\n"
      "future-key with some value\n"
      "lonely-key\n"
      "state pausing\n"
      "since 12.5\n"
      "until 13\n"
      "serial 99\n"  // not running: not kept
      "\n"
      "run 2\n"
      "path \n"
      "taken 1.25\n"
      "ended 2.000\n"
      "outcome refused \n"
      "another-key x\n");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->since, 12500);
  EXPECT_EQ(record->until, std::optional<epoch_ms>(13000));
  EXPECT_EQ(record->serial, 0U);
  ASSERT_EQ(record->runs.size(), 1U);
  EXPECT_EQ(record->runs[0].taken, 1250);
  EXPECT_EQ(record->runs[0].path, "");
  EXPECT_EQ(record->runs[0].outcome, run_outcome::refused);
  EXPECT_EQ(record->runs[0].reason, "");
}

TEST(run_record_test, refuses_what_it_can_not_read) {
  const std::string header = "ostreld-state 1\npid 4\nstate waiting\nsince 1.000\n";
  // Begins with the empty line that separates blocks and stops short of the outcome, so that each
  // case can add its own.
  const std::string run = "\nrun 1\npath /p\ntaken 1.000\nended 2.000\n";
  // Changes the first match only, so "1.000" means the header's time. A piece that isn't found
  // fails the test, which keeps a misspelled case from passing as a refusal of something else.
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // One valid block more than a record may hold, counting down to serial 1.
  std::string too_many = header;
  for (std::size_t serial = kept_runs + 1; serial > 0; --serial) {
    too_many += "\nrun " + std::to_string(serial) + "\npath /p\ntaken 1.000\nended 2.000\noutcome exited 0\n";
  }
  struct refused_case {
    const char* what;
    std::string text;
  };
  // Each text differs from a readable record in one point, and one fault refuses the whole record.
  // Two empty lines arise because run already begins with one. The time marked as too large comes
  // to 9223372036854775807 ms, the greatest signed 64-bit number, so the limit lies below even
  // that. Running needs the keys of its request, pausing needs "until", and a bad request id is an
  // error here, though the writer just leaves it out.
  const refused_case cases[] = {
      {"empty", ""},
      {"another version", replaced(header, "state 1", "state 2")},
      {"version with more after it", replaced(header, "state 1", "state 1 x")},
      {"another format", replaced(header, "ostreld-state", "cron-state")},
      {"no final newline", header.substr(0, header.size() - 1)},
      {"empty line at the end", header + "\n"},
      {"two empty lines", header + "\n" + run + "outcome exited 0\n"},
      {"empty line first", "\n" + header},
      {"control byte", replaced(header, "pid 4", "pid\t4")},
      {"carriage return", replaced(header, "pid 4\n", "pid 4\r\n")},
      {"line without key", replaced(header, "pid 4", " pid 4")},
      {"no pid", replaced(header, "pid 4\n", "")},
      {"pid 0", replaced(header, "pid 4", "pid 0")},
      {"negative pid", replaced(header, "pid 4", "pid -4")},
      {"pid too large", replaced(header, "pid 4", "pid 2147483648")},
      {"pid with a sign", replaced(header, "pid 4", "pid +4")},
      {"pid given twice", replaced(header, "pid 4", "pid 4\npid 5")},
      {"unknown state", replaced(header, "waiting", "sleeping")},
      {"no since", replaced(header, "since 1.000\n", "")},
      {"time with four decimals", replaced(header, "1.000", "1.0000")},
      {"time with a bare point", replaced(header, "1.000", "1.")},
      {"time without seconds", replaced(header, "1.000", ".5")},
      {"negative time", replaced(header, "1.000", "-1.000")},
      {"time too large", replaced(header, "1.000", "9223372036854775.807")},
      {"pausing without until", replaced(header, "waiting", "pausing")},
      {"running without its request", replaced(header, "waiting", "running")},
      {"running with a bad request id",
       replaced(header, "state waiting", "state running\nserial 1\npath /p\nscript-pid 5\nrequest-id a b")},
      {"run without outcome", header + run},
      {"run without path", replaced(header + run, "path /p\n", "") + "outcome exited 0\n"},
      {"run without taken", replaced(header + run, "taken 1.000\n", "") + "outcome exited 0\n"},
      {"run without ended", replaced(header + run, "ended 2.000\n", "") + "outcome exited 0\n"},
      {"run serial 0", replaced(header + run, "run 1", "run 0") + "outcome exited 0\n"},
      {"block not a run", replaced(header + run, "run 1", "job 1") + "outcome exited 0\n"},
      {"run with a bad request id", header + run + "outcome exited 0\nrequest-id \n"},
      {"unknown outcome", header + run + "outcome vanished\n"},
      {"exit status too large", header + run + "outcome exited 256\n"},
      {"exited without status", header + run + "outcome exited\n"},
      {"killed by signal 0", header + run + "outcome killed 0\n"},
      {"killed by signal 128", header + run + "outcome killed 128\n"},
      {"timed-out with more", header + run + "outcome timed-out 5\n"},
      {"bad started", header + run + "outcome exited 0\nstarted soon\n"},
      {"more runs than kept", too_many},
  };
  for (const refused_case& c : cases) {
    EXPECT_FALSE(parse_daemon_record(c.text).has_value()) << c.what << ":\n" << c.text;
  }
  // The pieces themselves make a record, so each case fails for its fault.
  EXPECT_TRUE(parse_daemon_record(header).has_value());
  // Shows that header and run need nothing but an outcome to be complete.
  EXPECT_TRUE(parse_daemon_record(header + run + "outcome exited 0\n").has_value());
  // The last block over: kept_runs blocks are fine.
  EXPECT_TRUE(parse_daemon_record(too_many.substr(0, too_many.rfind("\nrun 1\n"))).has_value());
}

TEST(run_record_test, now_is_unix_time_in_milliseconds) {
  // std::time gives whole seconds, rounded down, so this can't lie after the moment of the call.
  const epoch_ms before = static_cast<epoch_ms>(std::time(nullptr)) * 1000;
  const epoch_ms now = now_epoch_ms();
  // One second is added because the time rounded down may be up to 999 ms behind: at 100.700 s the
  // bounds are 100000 and 101000, with 100700 between them.
  const epoch_ms after = (static_cast<epoch_ms>(std::time(nullptr)) + 1) * 1000;
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace ostrel
