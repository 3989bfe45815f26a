#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "journal.hpp"

// How ostrelctl tells the outcome of one run of the upgrade script, and what
// "upgrade --wait" reports and exits with.
namespace ostrelctl {

// What became of a request that upgrade --wait sent, or tried to send: the
// daemon's outcomes of a run, and no_outcome for a request not sent, not
// served or whose run the wait did not learn.
enum class wait_outcome {
  exited,
  killed,
  timed_out,
  refused,
  not_started,
  interrupted,
  cancelled,
  no_outcome
};

// The daemon's words for the outcomes ("exited", "timed-out", ...), and
// "no-outcome".
std::string_view wait_outcome_name(wait_outcome outcome);
std::optional<wait_outcome> parse_wait_outcome(std::string_view name);

// Everything upgrade --wait tells about its request, whatever became of it.
struct wait_report {
  bool sent = false;  // the request was put in the queue
  wait_outcome outcome = wait_outcome::no_outcome;
  int code = 0;  // exited: the exit status; killed: the signal
  std::optional<std::uint64_t> serial;
  std::string request_id;   // empty when not sent
  std::string path;         // the absolute path sent; empty when none is known
  std::string reason;       // refused, not_started, interrupted: why; no_outcome: what happened
  std::string stderr_last;  // the script's last stderr line, escaped; empty when none
  std::optional<std::int64_t> duration_ms;
  std::optional<ostrel::epoch_ms> cancelled_at;  // cancelled: when the cancel was made
  // no_outcome: where the request stood in the queue when the wait gave
  // up, when that could be told.
  std::optional<std::size_t> queue_position;
};

// The report of a run the daemon ended. sent, request_id and path are left
// to the caller, which knows what it sent.
wait_report served_report(const ostrel::journal_run& run);

// Whether the daemon took the request and ended its run.
bool is_served(const wait_report& report);

// The exit status of upgrade --wait, as timeout(1) has it: the script's own
// status, 128 + N for signal N, 124 when the daemon stopped the script for
// running too long, and 125 for everything else (nothing sent, no script
// run, the run interrupted, no outcome learnt).
int wait_exit_status(const wait_report& report);
int wait_exit_status(const ostrel::journal_run& run);

// The outcome of a served request as the end of a sentence: "exited with
// status 3", "killed by signal 9 (SIGKILL)", "timed out", "output file
// refused: REASON", "script not started: REASON", "interrupted: REASON",
// "cancelled".
std::string outcome_sentence(const wait_report& report);
std::string outcome_sentence(const ostrel::journal_run& run);

// The outcome as a short table cell: "exited 3", "killed 9", "timed-out",
// "refused: REASON", "not-started: REASON", "interrupted: REASON".
std::string outcome_cell(const ostrel::journal_run& run);

// The report as one JSON object and a newline, with every member present:
// sent, served, outcome, code, signal, serial, request_id, path, reason,
// stderr_last, duration, cancelled_at, queue_position, exit_status; null
// where one does not apply.
std::string format_wait_json(const wait_report& report);

}  // namespace ostrelctl
