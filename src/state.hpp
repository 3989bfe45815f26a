#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "config_text.hpp"
#include "host_paths.hpp"
#include "journal_writer.hpp"
#include "options.hpp"
#include "unique_fd.hpp"

// The daemon's state: one value for the whole run, handed by reference to
// each module that reads or changes it.
namespace ostrel {

// Where heartbeat and "Debug: " lines go: a log file that this owns, or
// stdout, which it never closes. The file is closed at its end at the
// latest; close() does it earlier and says how it went.
class log_output {
 public:
  log_output() = default;
  ~log_output();
  log_output(const log_output&) = delete;
  log_output& operator=(const log_output&) = delete;
  log_output(log_output&&) = delete;
  log_output& operator=(log_output&&) = delete;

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

// The run journal's reports, through the reporting core: failures and
// interrupted runs at error priority, its recovery as information.
void report_journal(int priority, const std::string& line);

struct daemon_state {
  // Program name as invoked (argv[0], not copied).
  const char* app_name = nullptr;
  daemon_options options;
  log_output log_stream{};
  // Pause between two service cycles, in seconds; 0..INT32_MAX.
  std::int32_t delay = 1;
  // The service loop goes on while this holds.
  bool running = false;
  // Number carried by the next heartbeat line; wraps at the 32-bit limit.
  std::int32_t counter = 0;
  // The open, locked PID file; invalid when this process holds none.
  unique_fd pid_fd{};
  // Set once a write, flush or close of the log stream has failed; the run
  // then ends with status 1.
  bool log_stream_failed = false;
  // The key of the queue being served; -1 until it is open.
  key_t served_key = -1;
  // Seconds a script may run (0: no limit), and the grace between its
  // SIGTERM and its SIGKILL; a run keeps the values it started with.
  std::int32_t script_timeout = script_timeout_default;
  std::int32_t script_kill_grace = script_kill_grace_default;
  // The run journal, which the service loop tells what became of each
  // type-1 request; it carries the serials on.
  journal_writer journal{state_dir_path, report_journal};
  // The signalfd that the wait for a script takes SIGINT, SIGHUP and SIGCHLD
  // from, made at the first run and kept for the next ones.
  unique_fd script_signals{};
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
