/*
 * Redirects a descriptor into a file and hands back what was written to it. The constructor keeps
 * a duplicate of the descriptor, restore puts it back, and text restores first, so reading ends
 * the capture.
 */
#include "stream_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "file_io.hpp"

namespace ostrel_support {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// What the C and C++ streams hold goes out before a descriptor changes.
void flush_all() {
  std::cout.flush();
  std::cerr.flush();
  (void)std::fflush(nullptr);
}

}  // namespace

stream_capture::stream_capture(int fd) : fd_(fd) {
  const std::string path = directory_.file("stream");
  file_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file_.valid()) {
    fail("can not open " + path);
  }
  saved_.reset(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  if (!saved_.valid()) {
    fail("can not keep descriptor " + std::to_string(fd_));
  }
  // Output buffered earlier would otherwise land in the capture.
  flush_all();
  if (::dup2(file_.get(), fd_) < 0) {
    fail("can not capture descriptor " + std::to_string(fd_));
  }
}

stream_capture::~stream_capture() { restore(); }

void stream_capture::restore() {
  if (!saved_.valid()) {
    return;
  }
  // Sends buffered output to the file while the descriptor still points there.
  flush_all();
  (void)::dup2(saved_.get(), fd_);
  saved_.reset();
}

std::string stream_capture::text() {
  restore();
  std::string content;
  // The captured descriptor shared this file's offset, which stands where the output stopped.
  if (::lseek(file_.get(), 0, SEEK_SET) != 0) {
    fail("can not read the captured stream");
  }
  if (const int error = ostrel::read_to_end(file_.get(), content, 1 << 24); error != 0) {
    // read_to_end returns its error, while fail reads errno.
    errno = error;
    fail("can not read the captured stream");
  }
  return content;
}

}  // namespace ostrel_support
