#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The log stream: where the heartbeat and "Debug: " lines go (-l FILE, or
// stdout).
namespace ostrel {

// How a write to the log stream went: error is 0, or the errno of the step
// that failed; in_flush tells the fflush() from the write.
struct log_stream_error {
  int error = 0;
  bool in_flush = false;
};

// A log file that this owns, or stdout, which it never closes. The file is
// closed at its end at the latest; close() does it earlier and says how it
// went.
class log_stream {
 public:
  log_stream() = default;
  ~log_stream();
  log_stream(const log_stream&) = delete;
  log_stream& operator=(const log_stream&) = delete;
  log_stream(log_stream&&) = delete;
  log_stream& operator=(log_stream&&) = delete;

  // Opens path for appending and reading, created with mode 0640, and
  // writes there from now on. Returns 0, or the error number, and then the
  // lines still go where they went.
  int open(const std::string& path);

  [[nodiscard]] std::FILE* get() const { return file_ != nullptr ? file_ : stdout; }
  // "stdout", or the log file's path.
  [[nodiscard]] const char* name() const;
  // The log file's descriptor, or -1 on stdout.
  [[nodiscard]] int file_descriptor() const;

  // Writes the heartbeat line "Debug: COUNTER" and flushes it.
  [[nodiscard]] log_stream_error write_heartbeat(std::int32_t counter) const;
  // Writes a "Debug: " notice and flushes it, so that it is there at once,
  // also when the next heartbeat is days away. A failure is told as one of
  // the flush, whichever step it was.
  [[nodiscard]] log_stream_error write_notice(const char* notice) const;

  // Flushes and closes the log file, if any, and writes to stdout from then
  // on. Returns 0, or the error number of the failed flush or close.
  [[nodiscard]] int close();

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
};

// Logs a failure of the log stream named name: "Can not write to log
// stream: NAME" or, in a flush, "Can not fflush() log stream: NAME", with
// the error. Whether it is logged, and what follows, is the caller's.
void report_log_stream_failure(const char* name, log_stream_error failure);

}  // namespace ostrel
