#pragma once

#include <cstdio>
#include <string>

// The log stream: where the heartbeat and "Debug: " lines go (-l FILE, or
// stdout).
namespace ostrel {

struct daemon_state;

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

  // Flushes and closes the log file, if any, and writes to stdout from then
  // on. Returns 0, or the error number of the failed flush or close.
  [[nodiscard]] int close();

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
};

// Logs the failure of the log stream (the first one only; in_flush chooses
// the fflush() form of the message), sets log_stream_failed and ends the
// service loop.
void fail_log_stream(daemon_state& state, bool in_flush, int error_number);
// Writes a "Debug: " notice to the log stream and flushes it, so that it is
// there at once, also when the next heartbeat is days away.
void write_log_notice(daemon_state& state, const char* notice);
// Closes the log stream at the stop; a failed close fails the log stream.
void close_log_stream(daemon_state& state);

}  // namespace ostrel
