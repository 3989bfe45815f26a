/*
 * Writes journals with the real journal_writer, reads them back and checks the figures that
 * metrics_fold makes of the events. Each journal test works in a temporary directory of its own:
 * serve records a run through the writer, read folds the whole journal anew, and by_outcome makes
 * the counts comparable. The small limits force compaction, so the tests show that totals survive
 * the removal of old lines. The last test needs no journal and checks the text that format_metrics
 * makes of given figures.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "journal.hpp"
#include "journal_writer.hpp"
#include "metrics.hpp"

namespace ostrelctl {
namespace {

namespace fs = std::filesystem;
using ostrel::run_outcome;

class metrics_test : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in the string itself, so it needs a writable buffer, and the path is
  // kept only once the directory exists. If the assertion fails, gtest skips the test body but
  // still calls TearDown.
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "ostrel_metrics_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    directory_ = pattern;
  }
  void TearDown() override {
    // With an error_code remove_all reports a failure there instead of throwing, so a failed
    // cleanup does not fail the test.
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }

  // The journal read from its start, as "ostrelctl metrics" reads it.
  [[nodiscard]] run_metrics read() const {
    // A new fold for each call: reusing one would add the journal's runs to those already counted.
    metrics_fold fold;
    // EXPECT, since the fatal ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(read_metrics(directory_, fold), 0);
    return fold.metrics();
  }

  std::string directory_;
};

// Keyed by outcome so that two results compare equal whatever the order of their lists.
std::map<run_outcome, std::uint64_t> by_outcome(const run_metrics& metrics) {
  std::map<run_outcome, std::uint64_t> counts;
  for (const ostrel::outcome_count& count : metrics.runs) {
    counts[count.outcome] = count.runs;
  }
  return counts;
}

// Records one complete run in the order taken, started, ended, waiting. Only a refused run goes
// without started.
void serve(ostrel::journal_writer& writer, run_outcome outcome, int code) {
  (void)writer.taken("/out", "");
  if (outcome != run_outcome::refused) {
    writer.started(100, 0);
  }
  ostrel::run_end end;
  end.outcome = outcome;
  end.code = code;
  writer.ended(end);
  writer.waiting();
}

// The counters are the runs served, by outcome, after every run: the journal
// is compacted down to 2 runs every few runs, and the daemon restarts
// (its runs left unended become interrupted), and no count ever goes back.
// A read that a compaction overtakes (opened before a run, read after it)
// counts the same.
TEST_F(metrics_test, counters_never_go_back_across_compaction_and_restarts) {
  // Each daemon serves 3 rounds of 8 runs, 72 in all, so these limits are passed many times.
  const ostrel::journal_limits limits{.compact_after_runs = 3, .kept_runs = 2};
  const auto quiet = [](int, const std::string&, int) {};
  struct step {
    run_outcome outcome;
    int code;
  };
  // Only exited with code 0 counts as a success, which makes 2 per round. The timed out, refused
  // and not started runs also have code 0 and must not be counted.
  const step steps[] = {{run_outcome::exited, 0}, {run_outcome::exited, 1},     {run_outcome::timed_out, 0},
                        {run_outcome::exited, 2}, {run_outcome::refused, 0},    {run_outcome::killed, 9},
                        {run_outcome::exited, 0}, {run_outcome::not_started, 0}};
  std::map<run_outcome, std::uint64_t> expected;
  std::uint64_t succeeded = 0;
  run_metrics previous;
  for (int daemon = 1; daemon <= 3; ++daemon) {
    // Declared inside the loop, so each pass destroys the writer and the next one opens the same
    // directory, as a restart does.
    ostrel::journal_writer writer(directory_, quiet, limits);
    writer.start(1000 + daemon, 1);
    if (daemon > 1) {
      ++expected[run_outcome::interrupted];  // the run the last daemon left
    }
    for (int round = 0; round < 3; ++round) {
      for (const step& s : steps) {
        metrics_fold overtaken;
        ostrel::journal_reader early;
        // Opened before serve and read after it; in any other order no compaction could come
        // between the two.
        ASSERT_EQ(early.open(directory_), 0);
        serve(writer, s.outcome, s.code);
        ASSERT_EQ(
            early.read_new([&overtaken](const ostrel::journal_event& event) { overtaken.apply(event); }), 0);
        ++expected[s.outcome];
        succeeded += s.outcome == run_outcome::exited && s.code == 0 ? 1 : 0;
        const run_metrics now = read();
        for (const auto& [outcome, runs] : by_outcome(now)) {
          // For an outcome not served so far, the map's operator[] creates a 0, so the journal
          // must report 0 as well.
          EXPECT_EQ(runs, expected[outcome])
              << "daemon " << daemon << ", " << ostrel::run_outcome_name(outcome);
          EXPECT_GE(runs, by_outcome(previous)[outcome]);
        }
        EXPECT_EQ(by_outcome(overtaken.metrics()), by_outcome(now));
        EXPECT_EQ(now.succeeded, succeeded);
        ASSERT_TRUE(now.last_run.has_value());
        EXPECT_EQ(now.last_run->outcome, s.outcome);
        previous = now;
      }
    }
    // A run taken and never ended, for the next daemon to end as interrupted.
    (void)writer.taken("/cut", "");
    // No ended follows, which leaves the run open when the writer goes out of scope.
    writer.started(200, 0);
  }
  // The file was compacted: it starts with a totals line and holds few runs.
  ostrel::journal_reader head;
  ASSERT_EQ(head.open(directory_), 0);
  std::vector<ostrel::journal_event> events;
  ASSERT_EQ(head.read_new([&events](const ostrel::journal_event& event) { events.push_back(event); }), 0);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().kind, ostrel::journal_event_kind::totals);
  // The 72 runs served would break this bound by far if old lines were kept.
  EXPECT_LE(std::count_if(
                events.begin(), events.end(),
                [](const ostrel::journal_event& e) { return e.kind == ostrel::journal_event_kind::ended; }),
            6);
}

TEST_F(metrics_test, the_last_success_outlives_the_lines_of_its_run) {
  const auto quiet = [](int, const std::string&, int) {};
  ostrel::journal_writer writer(directory_, quiet, {.compact_after_runs = 2, .kept_runs = 1});
  writer.start(10, 1);
  serve(writer, run_outcome::exited, 0);
  const std::optional<ostrel::epoch_ms> success = read().last_success;
  // Without this check two empty values would compare equal below and the test would pass with no
  // success recorded.
  ASSERT_TRUE(success.has_value());
  for (int run = 0; run < 6; ++run) {
    serve(writer, run_outcome::exited, 3);
  }
  const run_metrics now = read();
  EXPECT_EQ(now.last_success, success);
  EXPECT_EQ(now.succeeded, 1U);
  ASSERT_TRUE(now.last_run.has_value());
  EXPECT_EQ(now.last_run->code, 3);
}

TEST(metrics_text_test, names_every_outcome_and_leaves_out_what_does_not_exist_yet) {
  metrics_input input;
  input.runs = metrics_fold().metrics();
  const std::string empty = format_metrics(input);
  // Each known outcome must have a line even at 0, before any run.
  for (const ostrel::run_outcome outcome : ostrel::known_run_outcomes()) {
    EXPECT_NE(empty.find("ostreld_runs_total{outcome=\"" + std::string(ostrel::run_outcome_name(outcome)) +
                         "\"} 0\n"),
              std::string::npos)
        << empty;
  }
  // The newline before the name and the space after it match only a sample line, not a comment
  // line that mentions the same name.
  EXPECT_EQ(empty.find("\nostreld_last_run_end_timestamp_seconds "), std::string::npos) << empty;
  EXPECT_EQ(empty.find("\nostreld_queue_messages "), std::string::npos) << empty;
  EXPECT_NE(empty.find("\nostreld_up 0\n"), std::string::npos) << empty;

  // Milliseconds become seconds with three decimals: 1766083200123 gives 1766083200.123. The
  // duration fits the two times, 10123 ms apart.
  ostrel::journal_run run;
  run.ended = 1766083200123;
  run.started = 1766083190000;
  run.outcome = run_outcome::killed;
  run.code = 9;
  run.duration_ms = 10123;
  input.runs.last_run = run;
  input.queue_messages = 4;
  input.serving = true;
  const std::string text = format_metrics(input);
  EXPECT_NE(text.find("\nostreld_last_run_end_timestamp_seconds 1766083200.123\n"), std::string::npos)
      << text;
  // A run killed by signal 9 is reported as 128 + 9 = 137, the way a shell does.
  EXPECT_NE(text.find("\nostreld_last_run_exit_status 137\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nostreld_last_run_duration_seconds 10.123\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nostreld_queue_messages 4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nostreld_up 1\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace ostrelctl
