#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "unique_fd.hpp"

// The process state shared by every module, the command line and the run
// sequence.
namespace ostrel {

// Program name as invoked (argv[0], not copied).
extern const char* app_name;
// Paths from -c, -p and -l; unset until the option is met, and a later
// occurrence replaces an earlier one.
extern std::optional<std::string> conf_file_name;
extern std::optional<std::string> pid_file_name;
extern std::optional<std::string> log_file_name;
// 1 when -d asks to detach.
extern int run_as_daemon;
// Where heartbeat and "Debug: " lines go: the log file, or stdout.
extern std::FILE* log_stream;
// Pause between two service cycles, in seconds; 0..INT32_MAX.
extern std::int32_t delay;
// The service loop goes on while this is exactly 1.
extern volatile std::sig_atomic_t running;
// Number carried by the next heartbeat line; wraps at the 32-bit limit.
extern std::int32_t counter;
// The open, locked PID file; invalid when this process holds none.
extern unique_fd pid_fd;

// Writes the usage text to stdout.
void print_help();

struct option_outcome {
  bool exit_now;    // -h, -t or a bad option ended option reading
  int exit_status;  // meaningful when exit_now
};

// Reads the options strictly in command-line order into the process state.
// -h prints the usage text, -t tests its file, a bad option prints the
// parser's diagnostic and the usage text; each of them ends the reading, and
// what follows it is never looked at.
option_outcome read_options(int argc, char** argv);

// Name of the log stream for messages: "stdout" or the log file's path.
const char* log_stream_name();

// Set once a write, flush or close of the log stream has failed; the run
// then ends with status 1.
extern bool log_stream_failed;
// Logs the failure of the log stream (the first one only; in_flush chooses
// the fflush() form of the message), sets log_stream_failed and ends the
// service loop (running = 0).
void fail_log_stream(bool in_flush, int error_number);
// Writes a "Debug: " notice to the log stream and flushes it, so that it is
// there at once, also when the next heartbeat is days away.
void write_log_notice(const char* notice);

// The whole program: options, start-up, service loop, orderly stop.
// Returns the exit status; fatal failures exit from inside.
int daemon_main(int argc, char** argv);

}  // namespace ostrel
