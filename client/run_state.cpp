/*
 * Reads the daemon's state file and works out what the daemon is doing now. read_state_file sorts
 * the outcome into a record_source, and missing_record_reason puts the outcomes without a record
 * into words. describe_daemon weighs the record against two facts its caller supplies, whether the
 * daemon's process exists and the current time, so its answer depends on its arguments alone.
 */
#include "run_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unique_fd.hpp"

namespace ostrelctl {
namespace {

// Far more than 32 runs with the longest escaped paths and lines take.
constexpr std::size_t state_file_max = 16U << 20U;

bool is_directory(const std::string& path) {
  struct stat status = {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::string state_file_path(const std::string& state_dir_path) {
  std::string path = state_dir_path;
  // The empty test must come first, as back() is undefined on an empty string. "/a" and "/a/" give
  // the same path.
  if (path.empty() || path.back() != '/') {
    path += '/';
  }
  path += ostrel::state_file_name;
  return path;
}

record_reading read_state_file(const std::string& state_dir_path) {
  record_reading reading;
  const std::string path = state_file_path(state_dir_path);
  // The daemon replaces the file by a rename, so one open sees one whole text.
  const ostrel::unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) {
    if (errno == ENOENT) {
      // ENOENT alone does not tell whether the file or its directory is missing, so the directory
      // is looked at separately.
      reading.source = is_directory(state_dir_path) ? record_source::no_file : record_source::no_directory;
    } else {
      reading.source = record_source::unreadable;
      reading.failure = std::strerror(errno);
    }
    return reading;
  }
  std::string text;
  const int error = ostrel::read_to_end(file.get(), text, state_file_max);
  // A text over the limit of 16777216 bytes counts as malformed rather than unreadable, so failure
  // stays empty.
  if (error == EFBIG) {
    reading.source = record_source::malformed;
    return reading;
  }
  if (error != 0) {
    reading.source = record_source::unreadable;
    reading.failure = std::strerror(error);
    return reading;
  }
  reading.record = ostrel::parse_daemon_record(text);
  reading.source = reading.record ? record_source::read : record_source::malformed;
  return reading;
}

std::string missing_record_reason(const record_reading& reading, const std::string& state_dir_path) {
  const std::string file = state_file_path(state_dir_path);
  switch (reading.source) {
    case record_source::no_directory:
      return "no directory " + state_dir_path;
    case record_source::no_file:
      return file + " does not exist";
    case record_source::unreadable:
      return "can not read " + file + ": " + reading.failure;
    case record_source::malformed:
      return file + " is not a run record ostrelctl can read";
    case record_source::read:
      break;
  }
  return {};
}

daemon_view describe_daemon(const record_reading& reading, bool daemon_exists, ostrel::epoch_ms now) {
  if (!reading.record) {
    return {daemon_condition::no_record, 0};
  }
  const ostrel::daemon_record& record = *reading.record;
  // A recorded stop is believed before the process is looked at; otherwise a daemon that ended in
  // good order would be shown as not_running.
  if (record.activity == ostrel::daemon_activity::stopped) {
    return {daemon_condition::stopped, record.since};
  }
  if (!daemon_exists) {
    return {daemon_condition::not_running, record.since};
  }
  switch (record.activity) {
    case ostrel::daemon_activity::waiting:
      return {daemon_condition::waiting, record.since};
    case ostrel::daemon_activity::running:
      return {daemon_condition::running, record.since};
    case ostrel::daemon_activity::pausing:
      // With until at 5000, a now of 4999 gives pausing since record.since, and a now of 5000
      // gives waiting since 5000. A pause without an end stays pausing.
      if (record.until && *record.until <= now) {
        return {daemon_condition::waiting, *record.until};
      }
      return {daemon_condition::pausing, record.since};
    case ostrel::daemon_activity::stopped:
      break;
  }
  return {daemon_condition::stopped, record.since};
}

}  // namespace ostrelctl
