#pragma once

#include <signal.h>

#include "protocol.hpp"

// The mechanism of the signals, as the policy table (signal_policy.hpp)
// gives it: the handler, which only records the signals the table catches
// (and, for a stop, gives the signals that then end the process at once
// their default action back, so that a second one ends it even while the
// loop is stuck), the jump guard around the waits, and the mask and
// disposition guards. What a recorded signal does is the table's step,
// carried out by the service loop in normal context. SIGCHLD is no row of
// the table: its disposition is the mechanism of the waits for children
// (ignored in daemon mode so that the kernel reaps what is not waited for,
// its default while a script is waited for, spawn.hpp, script_wait.hpp).
namespace ostrel {

// Installs the handler, with restarting system calls, for the signals the
// table catches outside the run (SIGINT, SIGTERM, SIGHUP), and remembers
// the signal mask the process started with.
void install_signal_handlers();

// Ignores the signals the table ignores in every phase (SIGPIPE), first
// thing: a launcher that has gone before the readiness pipe is written, a
// log stream or stdout on a pipe whose reader has gone must each fail a
// write, not kill the daemon. The script gets the default action back.
void ignore_signals_from_the_start();

// The mask the process had before anything was blocked; children get it.
const sigset_t& original_signal_mask();

// Records a signal whose step is a stop or a reload (SIGINT, SIGTERM or
// SIGHUP), for the handler and for a wait that takes the signals
// synchronously alike; for a stop signal it gives back the default action
// of those that then end the process at once too. Returns false, recording
// nothing, for any other signal.
bool note_signal(int sig);

// Takes the record of sig (SIGHUP; SIGINT and SIGTERM share one): true when
// one came since it was last taken, and the record is cleared.
bool take_received(int sig);
// The same without clearing it.
bool signal_received(int sig);

// Result of a wait that a recorded signal ended or kept from starting.
inline constexpr long wait_interrupted = -2;

// Takes the next message of any type into message (msgrcv, at most
// request_text_max text bytes), such that a SIGINT, SIGTERM or SIGHUP ends the wait at
// once, also one that lands in the instant before msgrcv blocks. Returns the
// text's length, -1 with errno, or wait_interrupted when no message was
// taken. A message taken in the instant before a signal comes back with the
// length request_text_max: its text ends at its first NUL, as long as the
// caller keeps the text bytes zero before every receive.
long receive_interruptibly(int queue_id, request_msg& message);

// sleep(seconds), ended the same way: the seconds left, or wait_interrupted.
long sleep_interruptibly(unsigned seconds);

// Adds set to the signal mask for its lifetime (with SIG_SETMASK: makes it
// the mask), and puts back the mask it found.
class signal_mask_guard {
 public:
  explicit signal_mask_guard(const sigset_t& set, int how = SIG_BLOCK);
  ~signal_mask_guard();
  signal_mask_guard(const signal_mask_guard&) = delete;
  signal_mask_guard& operator=(const signal_mask_guard&) = delete;
  signal_mask_guard(signal_mask_guard&&) = delete;
  signal_mask_guard& operator=(signal_mask_guard&&) = delete;

 private:
  sigset_t previous_ = {};
};

// Gives sig the disposition handler for its lifetime, and puts back the one
// it found.
class disposition_guard {
 public:
  disposition_guard(int sig, void (*handler)(int));
  disposition_guard(const disposition_guard&) = delete;
  disposition_guard& operator=(const disposition_guard&) = delete;
  disposition_guard(disposition_guard&&) = delete;
  disposition_guard& operator=(disposition_guard&&) = delete;
  ~disposition_guard();

 private:
  int sig_;
  struct sigaction previous_ = {};
};

}  // namespace ostrel
