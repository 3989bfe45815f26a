#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>

#include "unique_fd.hpp"

// The one way the daemon starts a child.
namespace ostrel {

// The signals whose disposition can differ from the default in a new child:
// those the daemon handles and those it ignores. spawn_child must be called
// with all of them blocked (script_wait blocks them for the run), so that
// none is acted on in the child before it has reset them.
const sigset_t& signals_held_at_spawn();

// CLOCK_BOOTTIME in ns just before a child was made and as the first thing
// it did (the vDSO's clock, no system call): its creation lies between.
struct creation_bounds {
  std::uint64_t before_ns = 0;
  std::uint64_t after_ns = 0;
};

// Starts program with argv in a child whose signal dispositions are all the
// defaults, whose signal mask is the one the daemon started with, whose
// stdout is stdout_fd, whose stderr is stderr_fd (-1: the daemon's) and
// which inherits no descriptor beyond 0, 1 and 2. Its end can be waited
// for on pidfd, readable once it has ended; it is reaped with waitpid, for
// which SIGCHLD must not be ignored when it ends (the kernel would reap it).
// Returns 0, the child's pid, its pidfd (close-on-exec) and the bounds of
// its creation, or the error number.
int spawn_child(pid_t& pid, unique_fd& pidfd, creation_bounds& created, const char* program,
                const char* const argv[], int stdout_fd, int stderr_fd = -1);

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
