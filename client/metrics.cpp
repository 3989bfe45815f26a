/*
 * Turns the run journal into figures in Prometheus's text format. read_metrics passes journal
 * events, from the start, to a metrics_fold, which adds them up as run_metrics; format_metrics
 * writes such figures out together with the queue depth and the serving flag. The order of events
 * matters: totals count only as the very first event, and each ended event after that adds one
 * run.
 */
#include "metrics.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "outcome.hpp"

namespace ostrelctl {
namespace {

// The type line has to stand before the metric's first sample, so format_metrics calls this ahead
// of each group of samples.
void add_help(std::string& text, std::string_view name, std::string_view type, std::string_view help) {
  text += "# HELP ";
  text += name;
  text += ' ';
  text += help;
  text += "\n# TYPE ";
  text += name;
  text += ' ';
  text += type;
  text += '\n';
}

void add_sample(std::string& text, std::string_view name, std::string_view value) {
  text += name;
  text += ' ';
  text += value;
  text += '\n';
}

std::string seconds(ostrel::epoch_ms when) { return ostrel::epoch_seconds_text(when); }

}  // namespace

// Every known outcome starts at 0, so its series is exported before any run ends that way. add()
// relies on these entries: it only raises counts already listed and drops an outcome it can't
// find.
metrics_fold::metrics_fold() {
  for (const ostrel::run_outcome outcome : ostrel::known_run_outcomes()) {
    metrics_.runs.push_back({outcome, 0});
  }
}

void metrics_fold::add(ostrel::run_outcome outcome, std::uint64_t runs) {
  const auto found =
      std::find_if(metrics_.runs.begin(), metrics_.runs.end(),
                   [outcome](const ostrel::outcome_count& count) { return count.outcome == outcome; });
  if (found != metrics_.runs.end()) {
    found->runs += runs;
  }
}

void metrics_fold::apply(const ostrel::journal_event& event) {
  // Cleared by whatever event comes first, not just by totals. If the journal opens with totals of
  // 7 exited runs and one more exited run follows, the count is 8; the same totals seen again
  // later add nothing.
  const bool first = std::exchange(first_event_, false);
  fold_.apply(event);
  if (event.kind == ostrel::journal_event_kind::totals) {
    if (first) {
      for (const ostrel::outcome_count& count : event.outcome_totals) {
        add(count.outcome, count.runs);
      }
      metrics_.succeeded += event.succeeded;
      metrics_.last_success = event.last_success;
    }
    return;
  }
  if (event.kind != ostrel::journal_event_kind::ended) {
    return;
  }
  add(event.outcome, 1);
  if (event.outcome == ostrel::run_outcome::exited && event.code == 0) {
    ++metrics_.succeeded;
    // The later time wins: a success at 900 after one at 1000 leaves 1000. Without an earlier
    // success, the event's own time is taken.
    metrics_.last_success = std::max(metrics_.last_success.value_or(event.time), event.time);
  }
  // Depends on fold_.apply() above having already taken in this event.
  if (const ostrel::journal_run* run = fold_.just_ended()) {
    metrics_.last_run = *run;
  }
}

int read_metrics(const std::string& state_dir_path, metrics_fold& fold) {
  constexpr int attempts = 5;
  int error = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Each attempt starts with an empty fold and a new reader, else runs counted by the abandoned
    // attempt would be counted twice.
    fold = metrics_fold();
    ostrel::journal_reader reader;
    error = reader.open(state_dir_path);
    if (error == 0) {
      error = reader.read_new([&fold](const ostrel::journal_event& event) { fold.apply(event); });
    }
    if (error != 0 || !reader.missed_runs()) {
      break;
    }
    // Stays as the result only if the fifth attempt misses runs too; the fold then holds that
    // incomplete reading.
    error = EAGAIN;
  }
  return error;
}

std::string format_metrics(const metrics_input& input) {
  std::string text;
  add_help(text, "ostreld_runs_total", "counter", "Runs of the upgrade script that ended, by outcome.");
  for (const ostrel::outcome_count& count : input.runs.runs) {
    text += "ostreld_runs_total{outcome=\"";
    text += ostrel::run_outcome_name(count.outcome);
    text += "\"} ";
    text += std::to_string(count.runs);
    text += '\n';
  }
  add_help(text, "ostreld_runs_succeeded_total", "counter", "Runs whose upgrade script exited 0.");
  add_sample(text, "ostreld_runs_succeeded_total", std::to_string(input.runs.succeeded));

  const std::optional<ostrel::journal_run>& last = input.runs.last_run;
  add_help(text, "ostreld_last_run_end_timestamp_seconds", "gauge",
           "When the last run ended, in seconds since the epoch.");
  if (last) {
    add_sample(text, "ostreld_last_run_end_timestamp_seconds", seconds(last->ended));
  }
  add_help(text, "ostreld_last_success_timestamp_seconds", "gauge",
           "When the last run whose script exited 0 ended, in seconds since the epoch.");
  if (input.runs.last_success) {
    add_sample(text, "ostreld_last_success_timestamp_seconds", seconds(*input.runs.last_success));
  }
  add_help(text, "ostreld_last_run_exit_status", "gauge",
           "The last run's status as upgrade --wait exits with it: the script's status N, 128+N for "
           "signal N, 124 timed out, 125 otherwise.");
  if (last) {
    add_sample(text, "ostreld_last_run_exit_status", std::to_string(wait_exit_status(*last)));
  }
  add_help(text, "ostreld_last_run_duration_seconds", "gauge", "How long the last run's script ran.");
  if (last && last->duration_ms) {
    // seconds() only converts milliseconds, so it serves for a time span as well as for a point in
    // time.
    add_sample(text, "ostreld_last_run_duration_seconds", seconds(*last->duration_ms));
  }
  add_help(text, "ostreld_queue_messages", "gauge", "Requests waiting in the request queue.");
  if (input.queue_messages) {
    add_sample(text, "ostreld_queue_messages", std::to_string(*input.queue_messages));
  }
  add_help(text, "ostreld_up", "gauge",
           "1 while the daemon serves (waiting, running the script or pausing), 0 otherwise.");
  add_sample(text, "ostreld_up", input.serving ? "1" : "0");
  return text;
}

}  // namespace ostrelctl
