#pragma once

#include <sys/types.h>

#include <functional>

#include "journal_writer.hpp"
#include "state.hpp"

// Runs the upgrade script for a request.
namespace ostrel {

// Runs "<privilege tool> bash <upgrade script>" with its stdout in the file
// output_path names, and returns when the script has ended. The file must be
// a regular file, or one that can be created; a symlink, FIFO, device or
// directory is refused. SIGHUP is acted on while the script runs; SIGINT and
// SIGTERM are held until it has ended; SIGQUIT is ignored meanwhile. A run longer than
// state.script_timeout (when not 0) is sent SIGTERM, and SIGKILL
// state.script_kill_grace seconds later. In daemon mode the script's stderr
// is a pipe whose lines go to the system log. Every run and every failure
// is logged. The daemon's own files are refused: its PID file, its log file,
// and the run journal and every file it makes beside it (by name in the
// state directory, and by what is open). on_started is called with the
// script's pid once it has started. Returns how the run ended; the caller
// records it.
run_end run_upgrade_script(daemon_state& state, const char* output_path,
                           const std::function<void(pid_t)>& on_started);

}  // namespace ostrel
