#pragma once

#include <string>
#include <variant>

#include "daemon_status.hpp"
#include "journal.hpp"
#include "queue_client.hpp"

// What "status" prints after the queue: the daemon's state and its recent
// runs as the run journal tells them, as text or with the queue as JSON.
namespace ostrelctl {

struct daemon_report {
  std::string state_dir_path;
  journal_reading reading;
  daemon_view view;
  // The errno for which the daemon can no longer write the journal, or 0.
  int journal_failure = 0;
};

// The lines after the queue's: "daemon: ...", then the recent runs as a
// table, newest first. Times in the local time zone; now for the durations.
std::string format_daemon_report(const daemon_report& report, ostrel::epoch_ms now);

// The whole status as one JSON object and a newline: the queue (or why it
// can't be read), the daemon's state and the recent runs.
std::string format_status_json(const std::variant<status_view, queue_not_found>& queue,
                               const daemon_report& report, ostrel::epoch_ms now);

// The exit status of "status", as systemctl status has it, for a health
// check: 1 when the queue or the record can't be read (a record of a format
// ostrelctl does not know included); otherwise 0 while the daemon serves
// (waiting, running, pausing) and 3 when it is stopped or gone, or there is
// no record at all.
int status_exit_status(bool queue_read, const daemon_report& report);

}  // namespace ostrelctl
