#pragma once

#include <sys/types.h>

#include <functional>

// The one way the daemon starts a child.
namespace ostrel {

// Starts program with argv in a child whose signal dispositions are all the
// defaults, whose signal mask is the one the daemon started with, whose
// stdout is stdout_fd, whose stderr is stderr_fd (-1: the daemon's) and
// which inherits no descriptor beyond 0, 1 and 2. Returns 0 and the child's
// pid, or the error number.
int spawn_child(pid_t& pid, const char* program, const char* const argv[], int stdout_fd, int stderr_fd = -1);

// The sibling of spawn_child for a child that goes on with code of the
// daemon instead of a program. body runs in a grandchild: its parent ends at
// once and is reaped here, so the daemon never waits for the grandchild nor
// hears of its end, and the grandchild is adopted by init (or the service
// manager). It holds kept_fd as stdin, /dev/null as stdout and stderr, and
// no other descriptor: not the PID file and its lock, not the signalfd, not
// the log file; it opens its own sockets to the system log and the journal
// when it logs. Its signal dispositions are the defaults (so the service's
// stop ends it), but SIGPIPE is ignored; its mask is the one the daemon
// started with. It ends when body returns. Returns 0 or the errno of the
// failed fork.
int start_detached_child(int kept_fd, const std::function<void()>& body);

}  // namespace ostrel
