#include "state.hpp"

#include <fcntl.h>

#include <cerrno>

namespace ostrel {

log_output::~log_output() {
  // A run closes the file at its stop and looks at the result there; this
  // is for a state that ends without one.
  (void)close();
}

// The log file may be written by a daemon whose file-creation mask is 0, so
// its mode is set here rather than left to fopen's 0666.
int log_output::open(const std::string& path) {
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

const char* log_output::name() const { return file_ != nullptr ? path_.c_str() : "stdout"; }

int log_output::file_descriptor() const { return file_ != nullptr ? ::fileno(file_) : -1; }

int log_output::close() {
  if (file_ == nullptr) {
    return 0;
  }
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): this class is the owner; no gsl here
  const int result = std::fclose(file_);
  file_ = nullptr;
  path_.clear();
  return result == 0 ? 0 : errno;
}

}  // namespace ostrel
