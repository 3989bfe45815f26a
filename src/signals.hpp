#pragma once

#include <signal.h>

#include "protocol.hpp"
#include "state.hpp"

// SIGINT and SIGTERM stop the daemon in order, alike; SIGHUP makes it read
// its configuration again.
//
// The handler only records the signal (and, for a stop, gives SIGINT and
// SIGTERM back their default action, so that a second one of either ends the
// process at once); act_on_signals() decides, in normal context, what the
// recorded signals do.
namespace ostrel {

// Installs the handler for SIGINT, SIGTERM, then SIGHUP, with restarting
// system calls, and remembers the signal mask the process started with.
void install_signal_handlers();

// Ignores SIGPIPE, first thing: a launcher that has gone before the readiness
// pipe is written, a log stream or stdout on a pipe whose reader has gone
// must each fail a write, not kill the daemon. The script gets the default
// action back.
void ignore_broken_pipes();

// The mask the process had before anything was blocked; children get it.
const sigset_t& original_signal_mask();

// Records SIGINT, SIGTERM or SIGHUP, for the handler and for a wait that
// takes the signals synchronously alike; for a stop signal it gives back the
// default action of both too. Returns false, recording nothing, for any other signal.
bool record_signal(int sig);

// Where the main flow is when it acts on the recorded signals.
enum class daemon_phase {
  waiting_for_message,  // no message was taken
  pausing,              // the pause between two cycles
  running_script,       // waiting for the upgrade script
  between_steps,        // busy between two of the above
};

// What the main flow does next.
enum class next_step {
  go_on,              // the next step
  wait_on,            // the wait goes on
  end_wait,           // the wait ends; the next cycle starts at once
  stop_after_script,  // the script runs to its end, then the orderly stop
  stop,               // the orderly stop: state.running is false
};

// The signal policy: does the work of the signals recorded so far as the
// phase asks (the reload notice, the configuration read and a fresh look at
// the queue key; the stop notice, the PID file given back and state.running
// cleared) and says what comes next.
next_step act_on_signals(daemon_state& state, daemon_phase phase);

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
