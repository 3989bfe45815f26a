#pragma once

#include <signal.h>

// SIGINT stops the daemon, SIGHUP makes it read its configuration again.
//
// The handler only records the signal (and gives SIGINT back its default
// action, so that a second one ends the process at once); the main flow does
// the work in take_pending_signals(), in normal context.
namespace ostrel {

extern volatile sig_atomic_t sigint_received;
extern volatile sig_atomic_t sighup_received;

void handle_signal(int sig);

// Installs handle_signal for SIGINT, then SIGHUP, with restarting system
// calls, and remembers the signal mask the process started with.
void install_signal_handlers();

// Ignores SIGPIPE, first thing: a launcher that has gone before the readiness
// pipe is written, a log stream or stdout on a pipe whose reader has gone
// must each fail a write, not kill the daemon. The script gets the default
// action back.
void ignore_broken_pipes();

// The mask the process had before anything was blocked; children get it.
const sigset_t& original_signal_mask();

// Records a signal that was taken synchronously (sigwaitinfo) rather than
// through the handler; for SIGINT it gives back the default action too.
void record_signal(int sig);

[[nodiscard]] bool signal_pending();

// Does the work of the recorded signals: for SIGHUP the reload notice, the
// configuration read and a fresh look at the queue key; for SIGINT the stop notice, the PID file given
// back, running = 0 and SIGINT's default action.
void take_pending_signals();
// Only the SIGHUP part of take_pending_signals.
void take_pending_reload();

// Result of interruptible_wait when a signal ended the wait or came first.
inline constexpr long wait_interrupted = -2;

// Runs wait_function(argument), a call that may block, such that a SIGINT or
// SIGHUP ends it at once, also one that lands in the instant before the call
// blocks. Returns the call's result (with its errno), or wait_interrupted.
long interruptible_wait(long (*wait_function)(void*), void* argument);

}  // namespace ostrel
