#pragma once

#include <sys/types.h>

#include <cstdint>

#include "cancel_directory.hpp"
#include "config.hpp"
#include "detach.hpp"
#include "host_paths.hpp"
#include "journal_writer.hpp"
#include "log_stream.hpp"
#include "options.hpp"
#include "output_file.hpp"
#include "report.hpp"
#include "unique_fd.hpp"
#include "waiting_directory.hpp"

// The daemon's state: one value for the whole run, which only main and the
// service loop see. The modules are handed the parts they use, and give
// back values that the loop applies.
namespace ostrel {

struct daemon_state {
  // Program name as invoked (argv[0], not copied).
  const char* app_name = nullptr;
  daemon_options options;
  ostrel::log_stream log_stream{};
  // The pause between two service cycles and the limits of a script, as
  // the configuration file last gave them; a run keeps the limits it
  // started with.
  daemon_settings settings{};
  // The service loop goes on while this holds.
  bool running = false;
  // Number carried by the next heartbeat line; wraps at the 32-bit limit.
  std::int32_t counter = 0;
  // The open, locked PID file, if this process holds one.
  pid_file_lock pid_file{};
  // The files that the output of a request must not overwrite, looked at
  // once before the first request (the PID file and the log stream are
  // open by then and kept to the stop).
  own_files held_files{};
  // Set once a write, flush or close of the log stream has failed; the run
  // then ends with status 1.
  bool log_stream_failed = false;
  // The key of the queue being served; -1 until it is open.
  key_t served_key = -1;
  // The run journal, which the service loop tells what became of each
  // type-1 request; it carries the serials on.
  journal_writer journal{state_dir_path, report_run_journal};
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
