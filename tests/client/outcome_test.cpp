#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "json_writer.hpp"
#include "outcome.hpp"
#include "outcome_wait.hpp"
#include "protocol.hpp"
#include "run_record.hpp"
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

TEST(judge_wait_test, tells_served_stopped_gone_and_waiting_apart) {
  ostrel::daemon_record record;
  record.pid = 100;
  record.activity = ostrel::daemon_activity::pausing;
  record.until = 5;
  record.runs = {run_with(ostrel::run_outcome::exited, 4), run_with(ostrel::run_outcome::killed, 9)};
  record.runs[0].request_id = "other";
  record.runs[1].request_id = "mine";
  ostrel::daemon_record without_mine = record;
  without_mine.runs.pop_back();
  ostrel::daemon_record stopped_with_mine = record;
  stopped_with_mine.activity = ostrel::daemon_activity::stopped;
  ostrel::daemon_record stopped = without_mine;
  stopped.activity = ostrel::daemon_activity::stopped;
  const auto read = [](const ostrel::daemon_record& r) { return record_reading{record_source::read, r, {}}; };
  const record_reading none{record_source::no_file, std::nullopt, {}};

  struct judge_case {
    const char* what;
    record_reading reading;
    pid_t queue_receiver;
    std::set<pid_t> alive;
    wait_verdict verdict;
    pid_t daemon_pid;
  };
  const judge_case cases[] = {
      {"our run, daemon alive", read(record), 0, {100}, wait_verdict::served, 0},
      {"our run, daemon gone since", read(record), 0, {}, wait_verdict::served, 0},
      {"our run, then stopped", read(stopped_with_mine), 0, {}, wait_verdict::served, 0},
      {"not yet served", read(without_mine), 0, {100}, wait_verdict::keep_waiting, 100},
      {"stopped without our run", read(stopped), 0, {100}, wait_verdict::daemon_stopped, 100},
      {"daemon gone without our run", read(without_mine), 0, {}, wait_verdict::daemon_gone, 100},
      {"the record's pid wins over the queue's",
       read(without_mine),
       200,
       {200},
       wait_verdict::daemon_gone,
       100},
      {"no record, a receiver runs", none, 200, {200}, wait_verdict::keep_waiting, 200},
      {"no record, the receiver has gone", none, 200, {}, wait_verdict::no_daemon, 0},
      {"no record, never a receiver", none, 0, {0}, wait_verdict::no_daemon, 0},
  };
  for (const judge_case& c : cases) {
    SCOPED_TRACE(c.what);
    const wait_judgement judged =
        judge_wait(c.reading, "mine", c.queue_receiver, [&](pid_t pid) { return c.alive.contains(pid); });
    EXPECT_EQ(judged.verdict, c.verdict);
    EXPECT_EQ(judged.daemon_pid, c.daemon_pid);
    ASSERT_EQ(judged.run.has_value(), c.verdict == wait_verdict::served);
    if (judged.run) {
      EXPECT_EQ(judged.run->request_id, "mine");
      EXPECT_EQ(judged.run->code, 9);
    }
  }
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
