/*
 * Cancels a queued request by making a file named after its id, between two looks at the message
 * queue. The first look turns away an id that is not queued before any file is made; the second,
 * together with an attempt to remove the file, settles a race with the daemon. The run journal has
 * no part in the verdict: it is read only to explain why a request is not queued.
 */
#include "cancel_request.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon_status.hpp"
#include "json_writer.hpp"
#include "outcome.hpp"
#include "protocol.hpp"
#include "queue_listing.hpp"
#include "unique_fd.hpp"

namespace ostrelctl {
namespace {

// The verdict is left at its default, which is failed.
cancel_result failed(const std::string& reason) {
  cancel_result result;
  result.reason = reason;
  return result;
}

// Why request_id is not queued, as far as the run journal tells.
cancel_result not_queued(const std::string& state_dir_path, const std::string& request_id) {
  cancel_result result;
  result.verdict = cancel_verdict::not_queued;
  result.reason = "request " + request_id + " is not queued";
  const journal_reading reading = read_journal(state_dir_path);
  if (!reading.daemon) {
    return result;
  }
  const ostrel::journal_daemon& record = *reading.daemon;
  // Both tests are needed: a matching id counts as being served only while the daemon's activity
  // is running.
  if (record.activity == ostrel::daemon_activity::running && record.request_id == request_id) {
    result.reason += ": it is being served (run " + std::to_string(record.serial) +
                     "), and a run already started is never stopped";
    return result;
  }
  for (const ostrel::journal_run& run : record.runs) {
    if (run.request_id == request_id) {
      result.reason += ": its run " + std::to_string(run.serial) + " has ended (" + outcome_cell(run) + ")";
      break;
    }
  }
  return result;
}

}  // namespace

cancel_result cancel_request(const std::string& key_file_path, const std::string& state_dir_path,
                             const std::string& request_id) {
  const opened_queue queue = open_existing_queue(key_file_path);
  if (queue.id < 0) {
    return failed(queue.failure);
  }
  const std::string not_cancelled = "Can not cancel request " + request_id + ": ";
  const queue_standing before = find_queued_request(queue.id, request_id);
  // A queue that could not be searched is a failure, not proof that the request is absent.
  if (before.where == queue_standing::state::unknown) {
    return failed(not_cancelled + listing_failure(queue.key, before.error));
  }
  if (before.where == queue_standing::state::not_queued) {
    return not_queued(state_dir_path, request_id);
  }

  const std::string directory_path = ostrel::journal_path_in(state_dir_path, ostrel::cancel_dir_name);
  // The file is made and removed through this one descriptor, so both act on the same directory
  // even if its path is changed in between.
  const ostrel::unique_fd directory(
      ::open(directory_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.valid()) {
    return failed(not_cancelled + directory_path + ": " + std::strerror(errno));
  }
  const ostrel::unique_fd made(::openat(directory.get(), request_id.c_str(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660));
  if (!made.valid()) {
    // With O_EXCL only one caller can make the file; a second one returns here and so never
    // removes a file it did not make.
    if (errno == EEXIST) {
      cancel_result result;
      result.verdict = cancel_verdict::already_pending;
      result.reason = "a cancel of request " + request_id + " is already pending";
      return result;
    }
    // Saved first, because building the message may change errno.
    const int error = errno;
    return failed(not_cancelled + directory_path + ": " + std::strerror(error) +
                  (error == EACCES ? " (cancelling needs the daemon's group)" : ""));
  }

  // This look must come after the file is made: a request still queued now will be taken with the
  // file already in place.
  const queue_standing after = find_queued_request(queue.id, request_id);
  if (after.where == queue_standing::state::queued) {
    cancel_result result;
    result.verdict = cancel_verdict::cancelled;
    result.position = after.position;
    return result;
  }
  // Taken since: if the daemon took the cancel with it, the file is gone.
  if (::unlinkat(directory.get(), request_id.c_str(), 0) != 0) {
    // Someone else removed the file, so the cancel counts even if the second look failed; position
    // stays 0.
    if (errno == ENOENT) {
      cancel_result result;
      result.verdict = cancel_verdict::cancelled;
      return result;
    }
    return failed(not_cancelled + directory_path + "/" + request_id + ": " + std::strerror(errno));
  }
  // The file is removed by now, so a failure reported here leaves no cancel pending.
  if (after.where == queue_standing::state::unknown) {
    return failed(not_cancelled + listing_failure(queue.key, after.error));
  }
  return not_queued(state_dir_path, request_id);
}

std::string format_cancel_json(const std::string& request_id, const cancel_result& result) {
  const bool cancelled = result.verdict == cancel_verdict::cancelled;
  json_writer json;
  json.begin_object();
  json.key("request_id").string(request_id);
  json.key("cancelled").boolean(cancelled);
  json.key("position");
  // Position 3 is written as 3, while 0 becomes null, as does the position of a refused cancel.
  if (cancelled && result.position > 0) {
    json.number(static_cast<std::uint64_t>(result.position));
  } else {
    json.null();
  }
  json.key("reason");
  if (cancelled) {
    json.null();
  } else {
    json.string(result.reason);
  }
  json.end_object();
  return json.text() + "\n";
}

}  // namespace ostrelctl
