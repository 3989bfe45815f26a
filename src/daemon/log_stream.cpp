#include "log_stream.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "report.hpp"
#include "unique_fd.hpp"

namespace ostrel {

log_stream::~log_stream() {
  // A run closes the file at its stop and looks at the result there; this
  // is for a state that ends without one.
  (void)close();
}

// The log file may be written by a daemon whose file-creation mask is 0, so
// its mode is set here rather than left to fopen's 0666.
int log_stream::open(const std::string& path) {
  unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
  std::FILE* file = fd.valid() ? ::fdopen(fd.get(), "a+") : nullptr;
  if (file == nullptr) {
    return errno;
  }
  (void)fd.release();  // the stream owns it now
  (void)close();
  file_ = file;
  path_ = path;
  return 0;
}

const char* log_stream::name() const { return file_ != nullptr ? path_.c_str() : "stdout"; }

int log_stream::file_descriptor() const { return file_ != nullptr ? ::fileno(file_) : -1; }

int log_stream::close() {
  if (file_ == nullptr) {
    return 0;
  }
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): this class is the owner; no gsl here
  const int result = std::fclose(file_);
  file_ = nullptr;
  path_.clear();
  return result == 0 ? 0 : errno;
}

log_stream_error log_stream::write_heartbeat(std::int32_t counter) const {
  std::FILE* stream = get();
  if (std::fprintf(stream, "Debug: %d\n", counter) < 0) {
    return {errno, false};
  }
  if (std::fflush(stream) != 0) {
    return {errno, true};
  }
  return {};
}

log_stream_error log_stream::write_notice(const char* notice) const {
  std::FILE* stream = get();
  if (std::fputs(notice, stream) < 0 || std::fflush(stream) != 0) {
    return {errno, true};
  }
  return {};
}

void report_log_stream_failure(const char* name, log_stream_error failure) {
  if (failure.in_flush) {
    log_failure(failure.error, "Can not fflush() log stream: %s", name);
  } else {
    log_failure(failure.error, "Can not write to log stream: %s", name);
  }
}

}  // namespace ostrel
