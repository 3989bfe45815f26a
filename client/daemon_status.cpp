/*
 * Finds out what the daemon is doing from its run journal, the state directory's lock and the
 * process table. A caller first reads the journal into a reading, then checks whether the daemon
 * it names is alive, and last combines both with the current time into a view. A failed read
 * becomes a reading too, whose source later selects the message for the user.
 */
#include "daemon_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "state_lock.hpp"

namespace ostrelctl {
namespace {

// stat follows symbolic links, so a link to a directory counts. Any failure of stat gives false.
bool is_directory(const std::string& path) {
  struct stat status = {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::string journal_file_path(const std::string& state_dir_path) {
  return ostrel::journal_path_in(state_dir_path);
}

// ENOENT alone doesn't tell whether the file or its directory is missing, so the directory is
// looked at again. The daemon stays unset in each case.
journal_reading failed_reading(const std::string& state_dir_path, int error) {
  journal_reading reading;
  if (error == ENOENT) {
    reading.source = is_directory(state_dir_path) ? journal_source::no_file : journal_source::no_directory;
  } else if (error == EILSEQ || error == EINVAL) {
    reading.source = journal_source::malformed;
  } else {
    reading.source = journal_source::unreadable;
    reading.failure = std::strerror(error);
  }
  return reading;
}

journal_reading read_journal(const std::string& state_dir_path) {
  ostrel::journal_reader reader;
  // The tail that holds the daemon's state and the runs shown, not the file.
  ostrel::journal_tail_need need;
  // The same number as the fold below is given, so that the tail holds as many ended runs as the
  // fold is to keep; change both together.
  need.ended_runs = shown_runs;
  int error = reader.open_tail(state_dir_path, need);
  ostrel::journal_fold fold(shown_runs);
  if (error == 0) {
    error = reader.read_new([&fold](const ostrel::journal_event& event) { fold.apply(event); });
  }
  if (error != 0) {
    return failed_reading(state_dir_path, error);
  }
  journal_reading reading;
  if (!fold.has_daemon()) {
    // A journal that names no daemon yet tells nothing about one.
    reading.source = journal_source::malformed;
    return reading;
  }
  reading.source = journal_source::read;
  reading.daemon = fold.daemon();
  return reading;
}

std::string missing_journal_reason(const journal_reading& reading, const std::string& state_dir_path) {
  const std::string file = journal_file_path(state_dir_path);
  switch (reading.source) {
    case journal_source::no_directory:
      return "no directory " + state_dir_path;
    case journal_source::no_file:
      return file + " does not exist";
    case journal_source::unreadable:
      return "can not read " + file + ": " + reading.failure;
    case journal_source::malformed:
      return file + " is not a run journal ostrelctl can read";
    case journal_source::read:
      break;
  }
  return {};
}

// A recorded start time of 0 can't be compared, so then the pid alone decides. With 5000 recorded
// and 9000 found, the pid belongs to another process and the answer is false.
bool daemon_alive(const ostrel::journal_daemon& record) {
  const std::optional<std::uint64_t> start_time = ostrel::process_start_time(record.pid);
  return start_time && (record.start_time == 0 || *start_time == record.start_time);
}

daemon_check check_daemon(const ostrel::journal_daemon& record, const std::string& state_dir_path) {
  const ostrel::lock_test lock = ostrel::test_state_lock(state_dir_path);
  daemon_check check;
  switch (lock.held_by) {
    case ostrel::lock_test::holder::no_lock_file:
      check.alive = daemon_alive(record);
      break;
    case ostrel::lock_test::holder::none:
      // A free lock leaves alive false, whatever process has the recorded pid.
      break;
    case ostrel::lock_test::holder::daemon: {
      const std::optional<std::uint64_t> start_time = ostrel::process_start_time(record.pid);
      // Unlike in daemon_alive, a start time that can't be had counts as alive, because the held
      // lock already proves a daemon. Only a start time that differs from the recorded one speaks
      // against it.
      check.alive = !start_time || record.start_time == 0 || *start_time == record.start_time;
      break;
    }
  }
  check.journal_failure = lock.journal_failure;
  check.wakes_waiters = lock.wakes_waiters;
  return check;
}

daemon_view describe_daemon(const journal_reading& reading, bool daemon_exists, ostrel::epoch_ms now) {
  if (!reading.daemon) {
    return {daemon_status::no_record, 0};
  }
  const ostrel::journal_daemon& record = *reading.daemon;
  // Tested before daemon_exists, because a daemon that recorded its stop is normally gone as well
  // and would otherwise show as not_running.
  if (record.activity == ostrel::daemon_activity::stopped) {
    return {daemon_status::stopped, record.since};
  }
  if (!daemon_exists) {
    return {daemon_status::not_running, record.since};
  }
  switch (record.activity) {
    case ostrel::daemon_activity::waiting:
      return {daemon_status::waiting, record.since};
    case ostrel::daemon_activity::running:
      return {daemon_status::running, record.since};
    case ostrel::daemon_activity::pausing:
      // With until at 1000, a now of 999 is still pausing since record.since, while 1000 is
      // waiting since 1000.
      if (record.until && *record.until <= now) {
        return {daemon_status::waiting, *record.until};
      }
      return {daemon_status::pausing, record.since};
    case ostrel::daemon_activity::stopped:
      break;
  }
  return {daemon_status::stopped, record.since};
}

}  // namespace ostrelctl
