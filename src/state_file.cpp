#include "state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "unique_fd.hpp"

namespace ostrel {
namespace {

constexpr mode_t state_file_mode = 0640;

int create_exclusively(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, state_file_mode);
}

// 0, or the errno of the failed write.
int write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace

state_file_writer::state_file_writer(std::string directory, log_function log)
    : path_(directory + '/' + std::string(state_file_name)),
      temp_path_(std::move(directory) + '/' + std::string(state_temp_file_name)),
      log_(std::move(log)) {}

bool state_file_writer::write(std::string_view content) {
  const int error = replace(content);
  if (error != 0) {
    if (!failing_) {
      log_(LOG_ERR, "Can not write state file: " + path_ + ", error: " + std::strerror(error));
    }
    failing_ = true;
    return false;
  }
  if (failing_) {
    log_(LOG_INFO, "State file " + path_ + " written again");
  }
  failing_ = false;
  return true;
}

int state_file_writer::replace(std::string_view content) {
  unique_fd file(create_exclusively(temp_path_));
  if (!file.valid() && errno == EEXIST) {
    // Left by a write that never finished, or planted: never reused, since
    // it may be a link or a FIFO.
    (void)::unlink(temp_path_.c_str());
    file.reset(create_exclusively(temp_path_));
  }
  if (!file.valid()) {
    return errno;
  }
  int error = 0;
  if (::fchmod(file.get(), state_file_mode) != 0) {
    error = errno;
  }
  if (error == 0) {
    error = write_all(file.get(), content);
  }
  // Closed here, not by the owner, so that a failure it reports is seen.
  if (::close(file.release()) != 0 && error == 0) {
    error = errno;
  }
  if (error == 0 && ::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    (void)::unlink(temp_path_.c_str());
  }
  return error;
}

}  // namespace ostrel
