/*
 * Puts the result of a run into the forms the client shows: an exit status, a sentence, a short
 * cell and a JSON object. All of them work from a wait_report; a run from the journal is first
 * converted by served_report, so both sources share the same wording and the same status rules.
 * Whether the request was sent and whether its outcome is known decide which fields of the report
 * count.
 */
#include "outcome.hpp"

#include <algorithm>
#include <cstring>

#include "command_line.hpp"
#include "enum_names.hpp"
#include "json_writer.hpp"

namespace ostrelctl {

using ostrel::enum_names;
using ostrel::name_of;
using ostrel::value_of;
namespace {

// Read in both directions, for printing and for parsing. served_report looks up the daemon's own
// words here, so a word spelled differently would turn that outcome into no_outcome.
constexpr enum_names<wait_outcome, 8> outcome_names = {{
    {wait_outcome::exited, "exited"},
    {wait_outcome::killed, "killed"},
    {wait_outcome::timed_out, "timed-out"},
    {wait_outcome::refused, "refused"},
    {wait_outcome::not_started, "not-started"},
    {wait_outcome::interrupted, "interrupted"},
    {wait_outcome::cancelled, "cancelled"},
    {wait_outcome::no_outcome, "no-outcome"},
}};

std::string with_reason(std::string text, const std::string& reason) {
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

// Limits which served outcomes show a reason in the JSON; for the others the key is null even if
// the report carries a text.
bool has_reason(wait_outcome outcome) {
  return outcome == wait_outcome::refused || outcome == wait_outcome::not_started ||
         outcome == wait_outcome::interrupted || outcome == wait_outcome::no_outcome;
}

// An empty text also becomes null, so readers of the JSON have one form of absence to handle, not
// two.
void text_or_null(json_writer& json, bool applies, const std::string& text) {
  if (applies && !text.empty()) {
    json.string(text);
  } else {
    json.null();
  }
}

}  // namespace

std::string_view wait_outcome_name(wait_outcome outcome) { return name_of(outcome_names, outcome); }

std::optional<wait_outcome> parse_wait_outcome(std::string_view name) {
  return value_of(outcome_names, name);
}

wait_report served_report(const ostrel::journal_run& run) {
  wait_report report;
  // By the daemon's word, so that every outcome the daemon may record maps
  // to its own, and one this client does not know to no_outcome.
  const std::optional<wait_outcome> outcome = parse_wait_outcome(ostrel::run_outcome_name(run.outcome));
  report.outcome = outcome.value_or(wait_outcome::no_outcome);
  if (!outcome) {
    // Takes the place of the run's own reason, so that the unknown word itself reaches the user.
    report.reason = "the daemon recorded an outcome ostrelctl does not know: " +
                    std::string(ostrel::run_outcome_name(run.outcome));
  } else {
    report.reason = run.reason;
  }
  report.code = run.code;
  report.serial = run.serial;
  report.stderr_last = run.stderr_last;
  report.duration_ms = run.duration_ms;
  // Copied for cancelled runs alone; for another outcome the report's field keeps its default even
  // if the run has a time there.
  if (run.outcome == ostrel::run_outcome::cancelled) {
    report.cancelled_at = run.cancelled_at;
  }
  return report;
}

// Both halves are needed: a request can be sent and still have no known outcome, and an outcome in
// an unsent report doesn't count.
bool is_served(const wait_report& report) {
  return report.sent && report.outcome != wait_outcome::no_outcome;
}

int wait_exit_status(const wait_report& report) {
  // Checked before the outcome, so an unsent report never yields a script's status, whatever else
  // it holds.
  if (!report.sent) {
    return exit_no_outcome;
  }
  switch (report.outcome) {
    case wait_outcome::exited:
      return report.code;
    case wait_outcome::killed:
      // For a killed run, code holds the signal number: with a base of 128, signal 9 gives 137.
      return exit_signal_base + report.code;
    case wait_outcome::timed_out:
      return exit_timed_out;
    case wait_outcome::refused:
    case wait_outcome::not_started:
    case wait_outcome::interrupted:
    case wait_outcome::cancelled:
    case wait_outcome::no_outcome:
      break;
  }
  return exit_no_outcome;
}

int wait_exit_status(const ostrel::journal_run& run) {
  wait_report report = served_report(run);
  // served_report doesn't set this, and without it the check for an unsent request would decide
  // the status.
  report.sent = true;
  return wait_exit_status(report);
}

std::string outcome_sentence(const wait_report& report) {
  switch (report.outcome) {
    case wait_outcome::exited:
      return "exited with status " + std::to_string(report.code);
    case wait_outcome::killed: {
      std::string text = "killed by signal " + std::to_string(report.code);
      // Null for a number without a known signal name, which leaves just the number. Signal 15
      // reads "killed by signal 15 (SIGTERM)".
      if (const char* name = ::sigabbrev_np(report.code)) {
        text += std::string(" (SIG") + name + ")";
      }
      return text;
    }
    case wait_outcome::timed_out:
      return "timed out";
    case wait_outcome::refused:
      return with_reason("output file refused", report.reason);
    case wait_outcome::not_started:
      return with_reason("script not started", report.reason);
    case wait_outcome::interrupted:
      return with_reason("interrupted", report.reason);
    case wait_outcome::cancelled:
      return "cancelled";
    case wait_outcome::no_outcome:
      break;
  }
  return with_reason("no outcome", report.reason);
}

std::string outcome_sentence(const ostrel::journal_run& run) { return outcome_sentence(served_report(run)); }

// The machine-readable name with its number, such as "exited 0" or "killed 9", or with the reason
// after a colon where there is one.
std::string outcome_cell(const ostrel::journal_run& run) {
  const wait_report report = served_report(run);
  std::string name(wait_outcome_name(report.outcome));
  switch (report.outcome) {
    case wait_outcome::exited:
    case wait_outcome::killed:
      return name + " " + std::to_string(report.code);
    case wait_outcome::timed_out:
    case wait_outcome::cancelled:
      return name;
    case wait_outcome::refused:
    case wait_outcome::not_started:
    case wait_outcome::interrupted:
    case wait_outcome::no_outcome:
      break;
  }
  return with_reason(name, report.reason);
}

// Writes every key each time, with null where a value doesn't apply, so the object's shape is the
// same for all outcomes.
std::string format_wait_json(const wait_report& report) {
  const bool served = is_served(report);
  json_writer json;
  json.begin_object();
  json.key("sent").boolean(report.sent);
  json.key("served").boolean(served);
  json.key("outcome").string(wait_outcome_name(served ? report.outcome : wait_outcome::no_outcome));
  json.key("code");
  // code and signal both come from report.code, and the outcome picks the key: exited with 3 gives
  // code 3 and signal null, killed by 9 gives code null and signal 9.
  if (served && report.outcome == wait_outcome::exited) {
    json.number(report.code);
  } else {
    json.null();
  }
  json.key("signal");
  if (served && report.outcome == wait_outcome::killed) {
    json.number(report.code);
  } else {
    json.null();
  }
  json.key("serial");
  // Unlike the code or the duration, the serial doesn't depend on the run being served.
  if (report.serial) {
    json.number(*report.serial);
  } else {
    json.null();
  }
  json.key("request_id");
  text_or_null(json, report.sent, report.request_id);
  json.key("path");
  text_or_null(json, true, report.path);
  json.key("reason");
  // Without a served outcome any reason is shown, since it may be the only explanation there is.
  text_or_null(json, !served || has_reason(report.outcome), report.reason);
  json.key("stderr_last");
  text_or_null(json, served, report.stderr_last);
  json.key("duration");
  if (served && report.duration_ms) {
    // A negative duration is written as zero.
    json.number_text(ostrel::epoch_seconds_text(std::max<std::int64_t>(0, *report.duration_ms)));
  } else {
    json.null();
  }
  json.key("cancelled_at");
  if (served && report.cancelled_at) {
    json.number_text(ostrel::epoch_seconds_text(*report.cancelled_at));
  } else {
    json.null();
  }
  json.key("queue_position");
  // Only written while the request isn't served; a position has no meaning once the run has its
  // outcome.
  if (!served && report.queue_position) {
    json.number(static_cast<std::uint64_t>(*report.queue_position));
  } else {
    json.null();
  }
  json.key("exit_status").number(wait_exit_status(report));
  json.end_object();
  return json.text() + "\n";
}

}  // namespace ostrelctl
