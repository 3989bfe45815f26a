#pragma once

#include <sys/types.h>

#include <cstdint>

#include "cancel_directory.hpp"
#include "config_text.hpp"
#include "host_paths.hpp"
#include "journal_writer.hpp"
#include "log_stream.hpp"
#include "options.hpp"
#include "report.hpp"
#include "unique_fd.hpp"
#include "waiting_directory.hpp"

// The daemon's state: one value for the whole run, handed by reference to
// each module that reads or changes it.
namespace ostrel {

struct daemon_state {
  // Program name as invoked (argv[0], not copied).
  const char* app_name = nullptr;
  daemon_options options;
  ostrel::log_stream log_stream{};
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
  // Where the cancels of queued requests are found, in the state directory.
  cancel_directory cancels{};
  // Where the waiters for the outcomes of requests are woken.
  waiting_directory waiters{};
  // The signalfd of the wait for a script, kept from run to run.
  unique_fd script_signals{};
  // Whether the script's stderr goes into a pipe that the daemon reads and
  // logs: where the daemon's own would not reach the operator with the
  // run's fields, that is in daemon mode (/dev/null) and where it is the
  // journal's stream (JOURNAL_STREAM names it).
  bool read_script_stderr = false;
};

}  // namespace ostrel
