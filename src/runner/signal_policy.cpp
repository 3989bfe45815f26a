#include "signal_policy.hpp"

#include <csignal>

namespace ostrel {

signal_step signal_policy(daemon_phase phase, int sig) {
  // SIGTERM does what SIGINT does.
  if (sig == SIGINT || sig == SIGTERM) {
    switch (phase) {
      case daemon_phase::running_script:
        // The script is not signalled and runs to its end.
        return signal_step::hold_stop;
      case daemon_phase::after_held_stop:
        return signal_step::end_at_once;
      case daemon_phase::waiting_for_message:
      case daemon_phase::pausing:
      case daemon_phase::between_steps:
        // Between steps: once a message already taken is served.
        return signal_step::stop;
    }
  }
  if (sig == SIGHUP) {
    switch (phase) {
      case daemon_phase::waiting_for_message:
        // Back to the wait, without a new heartbeat.
        return signal_step::reload_wait_on;
      case daemon_phase::pausing:
        return signal_step::reload_end_pause;
      case daemon_phase::running_script:
      case daemon_phase::after_held_stop:
        // The run keeps the time-out it started with.
        return signal_step::reload_wait_on;
      case daemon_phase::between_steps:
        return signal_step::reload_go_on;
    }
  }
  if (sig == SIGQUIT && (phase == daemon_phase::running_script || phase == daemon_phase::after_held_stop)) {
    return signal_step::ignored;
  }
  return signal_step::default_action;
}

next_step next_step_after(signal_step step) {
  switch (step) {
    case signal_step::stop:
      return next_step::stop;
    case signal_step::hold_stop:
      return next_step::stop_after_script;
    case signal_step::reload_wait_on:
      return next_step::wait_on;
    case signal_step::reload_end_pause:
      return next_step::end_wait;
    case signal_step::reload_go_on:
    case signal_step::default_action:
    case signal_step::ignored:
    case signal_step::end_at_once:
      return next_step::go_on;
  }
  return next_step::go_on;
}

}  // namespace ostrel
