#pragma once

#include <algorithm>
#include <csignal>

// The signal policy: what each signal does in each phase of the service
// loop, and the disposition it has there, as ostreld(8) tells it under
// SIGNALS. One table, pure; signals.cpp and script_wait.cpp set the
// dispositions and masks it gives, and the service loop carries out its
// steps. A signal with no row has its default action in every phase.
namespace ostrel {

// Where the main flow is when it acts on the signals taken.
enum class loop_phase {
  waiting_for_message,  // no message was taken
  pausing,              // the pause between two cycles
  between_steps,        // busy between two of the above
  running_script,       // waiting for the upgrade script
  stop_asked,           // the script still runs, a stop is held for its end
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

// How the process holds a signal in a phase.
enum class disposition {
  default_action,  // SIG_DFL, not blocked
  ignored,         // SIG_IGN
  caught,          // the handler, which only records it (signals.hpp)
  taken,           // blocked, and read from the run's signalfd (script_wait.hpp)
};

struct policy_row {
  int sig;
  loop_phase phase;
  signal_step step;
  disposition held;
};

// clang-format off
inline constexpr policy_row policy_table[] = {
    // SIGINT and SIGTERM: stop in order, alike in every phase. While the
    // script runs, the stop is held until its end; from then on a second
    // one of either ends the daemon at once.
    {SIGINT,  loop_phase::waiting_for_message, signal_step::stop,             disposition::caught},
    {SIGINT,  loop_phase::pausing,             signal_step::stop,             disposition::caught},
    {SIGINT,  loop_phase::between_steps,       signal_step::stop,             disposition::caught},
    {SIGINT,  loop_phase::running_script,      signal_step::hold_stop,        disposition::taken},
    {SIGINT,  loop_phase::stop_asked,          signal_step::end_at_once,      disposition::default_action},
    {SIGTERM, loop_phase::waiting_for_message, signal_step::stop,             disposition::caught},
    {SIGTERM, loop_phase::pausing,             signal_step::stop,             disposition::caught},
    {SIGTERM, loop_phase::between_steps,       signal_step::stop,             disposition::caught},
    {SIGTERM, loop_phase::running_script,      signal_step::hold_stop,        disposition::taken},
    {SIGTERM, loop_phase::stop_asked,          signal_step::end_at_once,      disposition::default_action},
    // SIGHUP: the configuration read again. Waiting: back to the wait, no
    // heartbeat. Pausing: the pause ends. Script running: the wait goes on,
    // the run keeps its time-out. Any other step: the cycle goes on.
    {SIGHUP,  loop_phase::waiting_for_message, signal_step::reload_wait_on,   disposition::caught},
    {SIGHUP,  loop_phase::pausing,             signal_step::reload_end_pause, disposition::caught},
    {SIGHUP,  loop_phase::between_steps,       signal_step::reload_go_on,     disposition::caught},
    {SIGHUP,  loop_phase::running_script,      signal_step::reload_wait_on,   disposition::taken},
    {SIGHUP,  loop_phase::stop_asked,          signal_step::reload_wait_on,   disposition::taken},
    // SIGQUIT: ignored while the script runs (taken and dropped, so that it
    // costs no sigaction per run); otherwise its default action.
    {SIGQUIT, loop_phase::waiting_for_message, signal_step::default_action,   disposition::default_action},
    {SIGQUIT, loop_phase::pausing,             signal_step::default_action,   disposition::default_action},
    {SIGQUIT, loop_phase::between_steps,       signal_step::default_action,   disposition::default_action},
    {SIGQUIT, loop_phase::running_script,      signal_step::ignored,          disposition::taken},
    {SIGQUIT, loop_phase::stop_asked,          signal_step::ignored,          disposition::taken},
    // SIGPIPE: ignored from the very start, so that a write to a pipe whose
    // reader has gone fails instead of killing the daemon.
    {SIGPIPE, loop_phase::waiting_for_message, signal_step::ignored,          disposition::ignored},
    {SIGPIPE, loop_phase::pausing,             signal_step::ignored,          disposition::ignored},
    {SIGPIPE, loop_phase::between_steps,       signal_step::ignored,          disposition::ignored},
    {SIGPIPE, loop_phase::running_script,      signal_step::ignored,          disposition::ignored},
    {SIGPIPE, loop_phase::stop_asked,          signal_step::ignored,          disposition::ignored},
};
// clang-format on

// The row of sig in phase; a default_action row for a signal the table does
// not name.
constexpr policy_row policy_of(loop_phase phase, int sig) {
  for (const policy_row& row : policy_table) {
    if (row.sig == sig && row.phase == phase) {
      return row;
    }
  }
  return {sig, phase, signal_step::default_action, disposition::default_action};
}

constexpr signal_step signal_policy(loop_phase phase, int sig) { return policy_of(phase, sig).step; }
constexpr disposition disposition_of(loop_phase phase, int sig) { return policy_of(phase, sig).held; }

// Outside the run the phases share one disposition per signal: the loop
// moves between them without a system call.
constexpr bool loop_phases_share_dispositions() {
  return std::ranges::all_of(policy_table, [](const policy_row& row) {
    const disposition waiting = disposition_of(loop_phase::waiting_for_message, row.sig);
    return disposition_of(loop_phase::pausing, row.sig) == waiting &&
           disposition_of(loop_phase::between_steps, row.sig) == waiting && waiting != disposition::taken;
  });
}
static_assert(loop_phases_share_dispositions());

// The signals of the table held as given in phase, as a set.
sigset_t signals_held(loop_phase phase, disposition held);
// The signals whose step in phase is step.
sigset_t signals_with_step(loop_phase phase, signal_step step);
// The signals the table gives a disposition other than the default in some
// phase: what a new child must reset.
sigset_t signals_not_default();

// What the main flow does next, once the steps of the signals taken are
// carried out.
enum class next_step {
  go_on,              // the next step
  wait_on,            // the wait goes on
  end_wait,           // the wait ends; the next cycle starts at once
  stop_after_script,  // the script runs to its end, then the orderly stop
  stop,               // the orderly stop
};

}  // namespace ostrel
