#pragma once

// The signal policy: what each signal the daemon handles does in each phase
// of the service loop, as ostreld(8) tells it under SIGNALS. A pure decision;
// the service loop carries the steps out, signals.hpp has the mechanism.
namespace ostrel {

// Where the main flow is when it acts on the recorded signals.
enum class daemon_phase {
  waiting_for_message,  // no message was taken
  pausing,              // the pause between two cycles
  running_script,       // waiting for the upgrade script
  between_steps,        // busy between two of the above
  after_held_stop,      // the script still runs, a stop is held for its end
};

// What a signal does.
enum class signal_step {
  default_action,    // the signal's default action (the daemon sets none)
  ignored,           // nothing
  stop,              // the orderly stop, now
  hold_stop,         // the orderly stop once the script has ended, without the pause
  end_at_once,       // the default action of SIGINT and SIGTERM: the daemon ends at once
  reload_wait_on,    // the configuration read again; the wait goes on
  reload_end_pause,  // the configuration read again; the pause ends, the next cycle starts
  reload_go_on,      // the configuration read again; the cycle goes on, its pause included
};

// The step of sig (SIGINT, SIGTERM, SIGHUP, SIGQUIT; any other: its default
// action) in phase. SIGHUP is acted on before a stop recorded with it.
signal_step signal_policy(daemon_phase phase, int sig);

// What the main flow does next, once the steps of the recorded signals are
// carried out.
enum class next_step {
  go_on,              // the next step
  wait_on,            // the wait goes on
  end_wait,           // the wait ends; the next cycle starts at once
  stop_after_script,  // the script runs to its end, then the orderly stop
  stop,               // the orderly stop: state.running is false
};

// The next step after a step was carried out (after none: the next step
// of a SIGHUP, without its reload).
next_step next_step_after(signal_step step);

}  // namespace ostrel
