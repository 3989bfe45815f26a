#pragma once

#include <string>

#include "temp_directory.hpp"
#include "unique_fd.hpp"

namespace ostrel_support {

// What the process writes on one of its standard streams while the object
// lives, kept in a file of a temp_directory of its own. gtest's capture makes
// its file in /tmp whatever TMPDIR says, so the tests use this one.
class stream_capture {
 public:
  // Starts capturing fd (STDOUT_FILENO or STDERR_FILENO). Throws
  // std::runtime_error, with the cause, when it can't.
  explicit stream_capture(int fd);
  stream_capture(const stream_capture&) = delete;
  stream_capture& operator=(const stream_capture&) = delete;
  stream_capture(stream_capture&&) = delete;
  stream_capture& operator=(stream_capture&&) = delete;
  ~stream_capture();

  // Ends the capture and gives what was written.
  std::string text();

 private:
  void restore();

  int fd_;
  temp_directory directory_{"capture"};
  ostrel::unique_fd saved_;
  ostrel::unique_fd file_;
};

}  // namespace ostrel_support
