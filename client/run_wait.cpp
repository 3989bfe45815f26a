/*
 * Prepares the wait for a run wanted by request id or by serial, and tells where a request stands
 * when a wait gives up. open_run_wait hands over a journal_watch whose tracker has already been
 * given the events read so far, and where_it_stands goes on reading with such a watch. Both look
 * at the queue before their last look at the journal, because the daemon may take the request
 * between two looks.
 */
#include "run_wait.hpp"

#include <utility>

#include "daemon_status.hpp"
#include "escaping.hpp"
#include "queue_listing.hpp"

namespace ostrelctl {

run_wait_opening open_run_wait(const std::string& key_file_path, const std::string& state_dir_path,
                               const run_wanted& wanted) {
  run_wait_opening opening;
  std::optional<std::string> escaped_path;
  // The journal holds paths in escaped form, so the tracker gets the escaped path to compare with,
  // while opening.path keeps the path as sent.
  if (wanted.path) {
    escaped_path = ostrel::escape_control_characters(*wanted.path);
    opening.path = *wanted.path;
  }
  opening.request_id = wanted.request_id;
  journal_watch watch{
      {}, state_dir_path, outcome_tracker(wanted.request_id, escaped_path, wanted.serial), {}, {}, 0};
  watch.tracker.start_matching();
  bool found = false;
  // Feeds the new events to the tracker and notes each matching taken event. With several matches
  // in one reading the last one decides request_id and path. It returns 0 or an error and is
  // called again after each step that leaves time for new events.
  const auto read_on = [&watch, &opening, &found]() {
    return watch.reader.read_new(
        [&watch, &opening, &found](const ostrel::journal_event& event) {
          watch.tracker.apply(event);
          if (event.kind == ostrel::journal_event_kind::taken && watch.tracker.matches(event)) {
            found = true;
            opening.request_id = event.request_id;
            opening.path = ostrel::unescape_control_characters(event.path);
          }
        },
        watch.tracker.filter());
  };
  // From the newest run it matches on, not the whole journal.
  ostrel::journal_tail_need need;
  need.taken_wanted = [&watch](const ostrel::journal_event& taken) { return watch.tracker.matches(taken); };
  need.lowest_wanted_serial = wanted.serial;
  int error = watch.reader.open_tail(state_dir_path, need);
  if (error == 0) {
    error = read_on();
  }
  if (error != 0) {
    opening.failure = "the daemon keeps no run journal (" +
                      missing_journal_reason(failed_reading(state_dir_path, error), state_dir_path) + ")";
    return opening;
  }
  // A serial is looked for in the journal alone, so a miss ends the search here; the queue lookup
  // below goes by request id.
  if (!found && wanted.serial != 0) {
    opening.failure =
        "no run " + std::to_string(wanted.serial) + " in the run journal " + watch.reader.path();
    return opening;
  }
  if (!found) {
    const queue_standing standing = find_queued_request(key_file_path, wanted.request_id);
    if (standing.where == queue_standing::state::queued && !wanted.path) {
      opening.path = standing.path;
    }
    // If the daemon takes the request after the first reading but before the queue lookup, neither
    // has shown it; this reading finds its taken event. Looking at the queue last would leave that
    // gap open.
    if (const int again = read_on(); again != 0) {
      opening.failure = "the run journal can no longer be read (" +
                        missing_journal_reason(failed_reading(state_dir_path, again), state_dir_path) + ")";
      return opening;
    }
    // A queue that can't be read may still hold it: then it is waited for.
    if (!found && standing.where == queue_standing::state::not_queued) {
      opening.failure = "no request with id " + wanted.request_id + " is queued or in the run journal";
      return opening;
    }
  }
  // Its end wakes the wait from here on; one that came before is read now.
  if (watch.wake.make(state_dir_path, opening.request_id) == 0) {
    // This runs when make returned 0. If make fails, the opening still succeeds and the watch is
    // handed over without this extra reading.
    if (const int again = read_on(); again != 0) {
      opening.failure = "the run journal can no longer be read (" +
                        missing_journal_reason(failed_reading(state_dir_path, again), state_dir_path) + ")";
      return opening;
    }
  }
  // A set watch marks success; each return above leaves it empty and gives a failure. read_on
  // refers to the local watch, so it must not be called after this move.
  opening.watch.emplace(std::move(watch));
  return opening;
}

request_standing where_it_stands(journal_watch& watch, const std::string& key_file_path,
                                 const std::string& request_id, const wait_judgement& judgement) {
  // A serial other than 0 means the journal already has the request as taken, so the queue need
  // not be read.
  if (judgement.serial != 0) {
    return {request_standing_text(judgement), std::nullopt};
  }
  const queue_standing standing =
      request_id.empty() ? queue_standing{} : find_queued_request(key_file_path, request_id);
  switch (standing.where) {
    case queue_standing::state::queued:
      return {"the request is still queued at position " + std::to_string(standing.position),
              standing.position};
    case queue_standing::state::unknown:
      return {"the request is still queued", std::nullopt};
    case queue_standing::state::not_queued:
      break;
  }
  // Taken since the wait last looked?
  (void)watch.reader.read_new([&watch](const ostrel::journal_event& event) { watch.tracker.apply(event); },
                              watch.tracker.filter());
  const wait_judgement now = watch.tracker.judge(true);
  if (now.serial != 0) {
    return {request_standing_text(now), std::nullopt};
  }
  return {"the request has gone from the queue unserved", std::nullopt};
}

}  // namespace ostrelctl
