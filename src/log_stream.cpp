#include "log_stream.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "report.hpp"
#include "state.hpp"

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

namespace {

void report_log_stream_failure(daemon_state& state, const char* name, bool in_flush, int error_number) {
  if (!state.log_stream_failed) {
    if (in_flush) {
      log_failure(error_number, "Can not fflush() log stream: %s", name);
    } else {
      log_failure(error_number, "Can not write to log stream: %s", name);
    }
  }
  state.log_stream_failed = true;
  state.running = false;
}

}  // namespace

void fail_log_stream(daemon_state& state, bool in_flush, int error_number) {
  report_log_stream_failure(state, state.log_stream.name(), in_flush, error_number);
}

void write_log_notice(daemon_state& state, const char* notice) {
  std::FILE* stream = state.log_stream.get();
  if (std::fputs(notice, stream) < 0 || std::fflush(stream) != 0) {
    fail_log_stream(state, true, errno);
  }
}

// The stop goes on whatever the last flush gives, but a stop notice lost on
// a full disk is a failed log stream.
void close_log_stream(daemon_state& state) {
  const std::string name = state.log_stream.name();
  if (const int error = state.log_stream.close(); error != 0) {
    report_log_stream_failure(state, name.c_str(), true, error);
  }
}

}  // namespace ostrel
