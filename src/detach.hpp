#pragma once

#include "state.hpp"

// Detaching from the terminal, and the PID file.
namespace ostrel {

// Makes the relative paths among the options absolute against the working
// directory, detaches in two forks and returns only in the detached daemon,
// which has mask 0, "/" as working directory, the standard streams on
// /dev/null and, with a PID file name, the PID file created (0640), locked,
// truncated and filled with "<pid>\n" (state.pid_fd).
//
// The process that was started stays behind as the launcher: it waits until
// the daemon calls notify_launcher_ready() and then exits 0, or it prints
// the daemon's fatal error report and exits 1.
void daemonize(daemon_state& state);

// Removes the PID file and gives back its lock, if this process holds it. A
// name that no longer leads to the file this process locked (deleted, and
// perhaps taken by another instance) is left alone.
// The file is unlinked while still locked, so no other instance's file can
// be removed in between.
void release_pid_file(daemon_state& state);

}  // namespace ostrel
