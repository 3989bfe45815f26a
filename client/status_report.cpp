/*
 * Turns what is known of the daemon, its journal and the queue into text for a reader, JSON for a
 * program, or an exit status. The three public functions are independent and take the same
 * daemon_report, whose reading holds the journal's record if there is one and whose view holds the
 * condition judged from outside. The condition chooses the wording and which fields of the record
 * are shown. The text and the JSON share run_duration() and the wording of a missing journal, so
 * that they agree. Nothing is kept between calls, and the caller passes in the current time.
 */
#include "status_report.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "command_line.hpp"
#include "enum_names.hpp"
#include "json_writer.hpp"
#include "outcome.hpp"
#include "protocol.hpp"

namespace ostrelctl {

using ostrel::enum_names;
using ostrel::name_of;
namespace {

// Whole seconds, cut and not rounded: 1999 ms is shown as second 1.
std::string shown_time(ostrel::epoch_ms when) { return local_time(static_cast<std::time_t>(when / 1000)); }

// A clock set back between the two times gives "0 seconds", not a negative number. The rest is
// cut: from 10000 to 11999 is "1 second", to 12000 "2 seconds".
std::string whole_seconds(ostrel::epoch_ms from, ostrel::epoch_ms to) {
  const ostrel::epoch_ms seconds = std::max<ostrel::epoch_ms>(0, to - from) / 1000;
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// Needs a journal_failure other than 0. The text of strerror is copied at once, as a later call
// may overwrite its buffer.
std::string journal_failure_text(const daemon_report& report) {
  return "it can no longer write its run journal (" + std::string(std::strerror(report.journal_failure)) +
         ")";
}

// Picks one phrase by the condition. The checks run in order: a failing journal first, then a
// missing record, and only then the conditions that quote the record.
std::string daemon_line(const daemon_report& report, ostrel::epoch_ms now) {
  // Comes before the check for a record because this phrase needs none, and an old record would
  // mislead here.
  if (report.view.condition == daemon_status::not_recording) {
    return "serving, but " + journal_failure_text(report);
  }
  if (!report.reading.daemon) {
    return "no record (" + missing_journal_reason(report.reading, report.state_dir_path) + ")";
  }
  const ostrel::journal_daemon& record = *report.reading.daemon;
  const std::string pid = "pid " + std::to_string(record.pid);
  const std::string since = shown_time(report.view.since);
  // No default, so that a compiler can warn when a new condition has no phrase.
  switch (report.view.condition) {
    case daemon_status::waiting:
      return "waiting for requests since " + since + " (" + pid + ")";
    case daemon_status::running: {
      // The parenthesis opened here is closed only at the return, so optional parts must be added
      // in between: "(pid 10, run 3, request x, script pid 12)".
      std::string text = "running the script for " + record.path + " since " + since + ", for " +
                         whole_seconds(record.since, now) + " (" + pid + ", run " +
                         std::to_string(record.serial);
      if (!record.request_id.empty()) {
        text += ", request " + record.request_id;
      }
      // A script pid of 0 is left out here, while the JSON writes the number as it is.
      if (record.script_pid > 0) {
        text += ", script pid " + std::to_string(record.script_pid);
      }
      return text + ")";
    }
    case daemon_status::pausing:
      // A pause recorded without an end falls back to the time it began.
      return "pausing until " + shown_time(record.until.value_or(record.since)) + " (" + pid + ")";
    case daemon_status::stopped:
      return "stopped at " + since + " (" + pid + ")";
    case daemon_status::not_running:
      return "not running (" + pid + " has gone; it last wrote its record at " + since + ")";
    // A failing journal has returned above, and a missing record normally has too. Were no_record
    // to come with a record, the phrase would be empty.
    case daemon_status::no_record:
    case daemon_status::not_recording:
      break;
  }
  return {};
}

// The daemon's own measure, from CLOCK_MONOTONIC: a clock step between the
// start and the end does not change it.
std::optional<ostrel::epoch_ms> run_duration(const ostrel::journal_run& run) {
  // Both are needed: a run that never started has no duration, even if a number is stored for it.
  if (!run.started || !run.duration_ms) {
    return std::nullopt;
  }
  return *run.duration_ms;
}

std::string duration_cell(const ostrel::journal_run& run) {
  const std::optional<ostrel::epoch_ms> duration = run_duration(run);
  return duration ? ostrel::epoch_seconds_text(*duration) + "s" : "-";
}

// Adds spaces on the left when right is true: "ab" to width 5 becomes "   ab". Text already that
// wide is returned whole, never cut. Width is counted in bytes.
std::string padded(std::string text, std::size_t width, bool right) {
  if (text.size() < width) {
    text.insert(right ? text.begin() : text.end(), width - text.size(), ' ');
  }
  return text;
}

// Goes over the rows twice: first to find the width of each column, then to print them. The order
// of runs is kept as given, so the heading's "newest first" relies on the caller.
std::string runs_table(const std::vector<ostrel::journal_run>& runs) {
  if (runs.empty()) {
    return "recent runs:  none\n";
  }
  using row = std::array<std::string, 6>;
  // The headings are an ordinary first row, so a column is never narrower than its heading and
  // rows.front() exists.
  std::vector<row> rows{{"SERIAL", "REQUEST ID", "TAKEN", "DURATION", "OUTCOME", "PATH"}};
  for (const ostrel::journal_run& run : runs) {
    rows.push_back({std::to_string(run.serial), run.request_id.empty() ? "-" : run.request_id,
                    shown_time(run.taken), duration_cell(run), outcome_cell(run), run.path});
  }
  // The path is the last column and is neither measured nor padded, so lines don't end in spaces.
  const row::size_type last = rows.front().size() - 1;
  std::array<std::size_t, 6> widths{};
  for (const row& cells : rows) {
    for (std::size_t column = 0; column < last; ++column) {
      // With serials 7 and 12 the heading SERIAL still sets the width to 6, and 7 is printed after
      // five spaces.
      widths.at(column) = std::max(widths.at(column), cells.at(column).size());
    }
  }
  std::string text = "recent runs, newest first:\n";
  for (const row& cells : rows) {
    for (std::size_t column = 0; column < last; ++column) {
      // Numbers to the right, words to the left.
      const bool right = column == 0 || column == 3;
      text += padded(cells.at(column), widths.at(column), right);
      text += "  ";
    }
    text += cells.at(last);
    text += '\n';
  }
  // Reasons for ignored ids go below the table, tied to their row by the serial, so that they
  // don't widen a column.
  for (const ostrel::journal_run& run : runs) {
    if (!run.request_id_error.empty()) {
      text += "run " + std::to_string(run.serial) + ": request id ignored: " + run.request_id_error + "\n";
    }
  }
  return text;
}

// These words are output, as the value of "record": changing one changes what programs reading the
// JSON see. The count in the type must follow the entries.
constexpr enum_names<journal_source, 5> source_names = {{
    {journal_source::read, "read"},
    {journal_source::no_directory, "no-directory"},
    {journal_source::no_file, "no-file"},
    {journal_source::unreadable, "unreadable"},
    {journal_source::malformed, "malformed"},
}};

// Output too, as the daemon's "condition" in the JSON.
constexpr enum_names<daemon_status, 7> condition_names = {{
    {daemon_status::no_record, "no-record"},
    {daemon_status::not_running, "not-running"},
    {daemon_status::waiting, "waiting"},
    {daemon_status::running, "running"},
    {daemon_status::pausing, "pausing"},
    {daemon_status::stopped, "stopped"},
    {daemon_status::not_recording, "not-recording"},
}};

// Serves points in time and lengths of time alike; both are held in milliseconds and written in
// seconds. The caller has already written the key, so exactly one value must follow.
void time_or_null(json_writer& json, const std::optional<ostrel::epoch_ms>& when) {
  if (when) {
    json.number_text(ostrel::epoch_seconds_text(*when));
  } else {
    json.null();
  }
}

// An empty string stands for "not there", so a reader of the JSON sees null and never "".
void text_or_null(json_writer& json, const std::string& text) {
  if (text.empty()) {
    json.null();
  } else {
    json.string(text);
  }
}

// The numbers are written even where the user or group has no name; the name is then null.
void write_identity(json_writer& json, uid_t uid, const std::string& user, gid_t gid,
                    const std::string& group) {
  json.begin_object();
  json.key("uid").number(static_cast<std::uint64_t>(uid));
  json.key("user");
  text_or_null(json, user);
  json.key("gid").number(static_cast<std::uint64_t>(gid));
  json.key("group");
  text_or_null(json, group);
  json.end_object();
}

// A queue that has seen no such event has 0 for both, and that becomes null. If only one is 0 the
// object is still written.
void write_event(json_writer& json, pid_t pid, std::time_t when) {
  if (pid == 0 && when == 0) {
    json.null();
    return;
  }
  json.begin_object();
  json.key("pid").number(pid);
  json.key("time").number(static_cast<std::int64_t>(when));
  json.end_object();
}

void write_queue(json_writer& json, const status_view& view) {
  const queue_status& queue = view.queue;
  // Four octal digits and the end fit with room to spare. Mode 0620 becomes the string "0620", as
  // JSON has no octal numbers.
  char mode[8];
  (void)std::snprintf(mode, sizeof mode, "%04o", queue.mode);
  json.begin_object();
  json.key("key").string(key_text(queue.key));
  json.key("id").number(queue.id);
  json.key("owner");
  write_identity(json, queue.owner_uid, view.owner_user, queue.owner_gid, view.owner_group);
  json.key("creator");
  write_identity(json, queue.creator_uid, view.creator_user, queue.creator_gid, view.creator_group);
  json.key("mode").string(mode);
  json.key("messages").number(static_cast<std::uint64_t>(queue.messages));
  json.key("bytes").number(static_cast<std::uint64_t>(queue.bytes));
  json.key("byte_limit").number(static_cast<std::uint64_t>(queue.byte_limit));
  json.key("last_send");
  write_event(json, queue.last_send_pid, queue.last_send_time);
  json.key("last_receive");
  write_event(json, queue.last_receive_pid, queue.last_receive_time);
  json.key("last_receiver_running");
  // Three answers: null says that it could not be told, which false would hide.
  if (view.last_receiver == process_state::unknown) {
    json.null();
  } else {
    json.boolean(view.last_receiver == process_state::running);
  }
  json.end_object();
}

// Every key is written whatever the condition, with null where it doesn't apply. A view that says
// running or pausing must come with a record, because the fields are then read from it without
// another check.
void write_daemon(json_writer& json, const daemon_report& report, ostrel::epoch_ms now) {
  const std::optional<ostrel::journal_daemon>& record = report.reading.daemon;
  const bool running = report.view.condition == daemon_status::running;
  json.begin_object();
  json.key("condition").string(name_of(condition_names, report.view.condition));
  json.key("pid");
  if (record) {
    json.number(record->pid);
  } else {
    json.null();
  }
  // What the record says of itself, next to the condition judged from outside: the two can differ
  // once the daemon has gone.
  json.key("recorded_state");
  if (record) {
    json.string(ostrel::daemon_activity_name(record->activity));
  } else {
    json.null();
  }
  json.key("since");
  time_or_null(json, record ? std::optional<ostrel::epoch_ms>(report.view.since) : std::nullopt);
  json.key("until");
  time_or_null(json, report.view.condition == daemon_status::pausing ? record->until : std::nullopt);
  json.key("running_for");
  time_or_null(json, running
                         ? std::optional<ostrel::epoch_ms>(std::max<ostrel::epoch_ms>(0, now - record->since))
                         : std::nullopt);
  json.key("serial");
  if (running) {
    json.number(record->serial);
  } else {
    json.null();
  }
  json.key("request_id");
  // Null both when no script runs and when the running request has no id; "condition" tells the
  // two apart.
  text_or_null(json, running ? record->request_id : std::string());
  json.key("path");
  if (running) {
    json.string(record->path);
  } else {
    json.null();
  }
  json.key("script_pid");
  if (running) {
    json.number(record->script_pid);
  } else {
    json.null();
  }
  json.end_object();
}

// The outcome decides whether code, reason and cancelled_at hold a value. The keys are there for
// every run.
void write_run(json_writer& json, const ostrel::journal_run& run) {
  json.begin_object();
  json.key("serial").number(run.serial);
  json.key("request_id");
  text_or_null(json, run.request_id);
  json.key("request_id_error");
  text_or_null(json, run.request_id_error);
  json.key("path").string(run.path);
  json.key("taken");
  time_or_null(json, run.taken);
  json.key("started");
  time_or_null(json, run.started);
  json.key("ended");
  time_or_null(json, run.ended);
  json.key("duration");
  // The stored measure, not ended minus started, so it can be null where both times are given.
  time_or_null(json, run_duration(run));
  json.key("outcome").string(ostrel::run_outcome_name(run.outcome));
  json.key("code");
  if (run.outcome == ostrel::run_outcome::exited || run.outcome == ostrel::run_outcome::killed) {
    json.number(run.code);
  } else {
    json.null();
  }
  json.key("reason");
  // For these outcomes an empty reason is written as "", not null, unlike the other texts.
  if (run.outcome == ostrel::run_outcome::refused || run.outcome == ostrel::run_outcome::not_started ||
      run.outcome == ostrel::run_outcome::interrupted) {
    json.string(run.reason);
  } else {
    json.null();
  }
  json.key("stderr_last");
  text_or_null(json, run.stderr_last);
  json.key("cancelled_at");
  time_or_null(json, run.outcome == ostrel::run_outcome::cancelled
                         ? std::optional<ostrel::epoch_ms>(run.cancelled_at)
                         : std::nullopt);
  json.key("wait_status").number(wait_exit_status(run));
  json.end_object();
}

}  // namespace

std::string format_daemon_report(const daemon_report& report, ostrel::epoch_ms now) {
  std::string text = "daemon:       " + daemon_line(report, now) + "\n";
  // When the condition is not_recording the daemon's line has already given this reason, so it is
  // not said twice.
  if (report.journal_failure != 0 && report.view.condition != daemon_status::not_recording) {
    text += "journal:      " + journal_failure_text(report) + "; what follows may be out of date\n";
  }
  // Without a record there is no word of runs at all; "none" appears only for a record that holds
  // no runs.
  if (report.reading.daemon) {
    text += runs_table(report.reading.daemon->runs);
  }
  return text;
}

std::string format_status_json(const std::variant<status_view, queue_not_found>& queue,
                               const daemon_report& report, ostrel::epoch_ms now) {
  json_writer json;
  json.begin_object();
  json.key("queue");
  // Exactly one of "queue" and "queue_error" is null, so a reader can test either.
  if (const auto* view = std::get_if<status_view>(&queue)) {
    write_queue(json, *view);
    json.key("queue_error").null();
  } else {
    json.null();
    json.key("queue_error").string(std::get<queue_not_found>(queue).reason);
  }
  json.key("journal").string(journal_file_path(report.state_dir_path));
  json.key("record").string(name_of(source_names, report.reading.source));
  json.key("record_error");
  text_or_null(json, report.reading.daemon ? std::string()
                                           : missing_journal_reason(report.reading, report.state_dir_path));
  json.key("journal_error");
  // Given whatever the condition is, while the text leaves its line out for not_recording.
  text_or_null(json, report.journal_failure != 0 ? std::string(std::strerror(report.journal_failure)) : "");
  json.key("daemon");
  write_daemon(json, report, now);
  json.key("runs").begin_array();
  // Without a record "runs" is an empty array, not null, so a reader can loop over it unchecked.
  if (report.reading.daemon) {
    for (const ostrel::journal_run& run : report.reading.daemon->runs) {
      write_run(json, run);
    }
  }
  json.end_array();
  json.end_object();
  return json.text() + "\n";
}

// The first failure decides: the queue, then the journal, then the condition. A malformed journal
// gives exit_failure even if the daemon is not_recording.
int status_exit_status(bool queue_read, const daemon_report& report) {
  if (!queue_read) {
    return exit_failure;
  }
  switch (report.reading.source) {
    case journal_source::unreadable:
    case journal_source::malformed:
      return exit_failure;
    // A journal that isn't there is no failure to read: the condition below decides, and no_record
    // gives exit_not_running.
    case journal_source::read:
    case journal_source::no_directory:
    case journal_source::no_file:
      break;
  }
  switch (report.view.condition) {
    case daemon_status::waiting:
    case daemon_status::running:
    case daemon_status::pausing:
    // A daemon that can't write its journal still serves, so it counts as up.
    case daemon_status::not_recording:
      return exit_done;
    case daemon_status::no_record:
    case daemon_status::not_running:
    case daemon_status::stopped:
      break;
  }
  return exit_not_running;
}

}  // namespace ostrelctl
