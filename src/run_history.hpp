#pragma once

#include <sys/types.h>

#include "run_record.hpp"
#include "state.hpp"

// The daemon's side of the run record: what state.record says, and the four
// moments it is written. Nothing else writes it, so an idle daemon never
// touches it and requests of other types cost nothing.
namespace ostrel {

// Start-up, once the queue is open: waiting since now.
void record_start_up(daemon_state& state);

// The script of run has started as script_pid: running since run.started.
void record_run_started(daemon_state& state, const run_record& run, pid_t script_pid);

// run has ended (refused, not started, or with its outcome): ended is set to
// now, its block goes first in the list, which keeps the newest kept_runs,
// and the daemon pauses until the pause has passed, or waits when there is
// none.
void record_run_ended(daemon_state& state, run_record run);

// The orderly stop: stopped since now.
void record_stop(daemon_state& state);

}  // namespace ostrel
