#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "signal_policy.hpp"

namespace ostrel {
namespace {

using phase = daemon_phase;
using step = signal_step;

struct policy_row {
  int sig;
  phase in;
  step does;
};

// The table of ostreld(8), SIGNALS: one row per signal and phase.
constexpr policy_row policy_table[] = {
    // SIGINT and SIGTERM: stop in order, alike in every phase. While the
    // script runs, the stop is held until its end; from then on a second
    // one ends the daemon at once.
    {SIGINT, phase::waiting_for_message, step::stop},
    {SIGINT, phase::pausing, step::stop},
    {SIGINT, phase::running_script, step::hold_stop},
    {SIGINT, phase::between_steps, step::stop},
    {SIGINT, phase::after_held_stop, step::end_at_once},
    {SIGTERM, phase::waiting_for_message, step::stop},
    {SIGTERM, phase::pausing, step::stop},
    {SIGTERM, phase::running_script, step::hold_stop},
    {SIGTERM, phase::between_steps, step::stop},
    {SIGTERM, phase::after_held_stop, step::end_at_once},
    // SIGHUP: read the configuration again. Waiting: back to the wait, no
    // heartbeat. Pausing: the pause ends. Script running: the wait goes on.
    // Any other step: the cycle goes on, its pause included.
    {SIGHUP, phase::waiting_for_message, step::reload_wait_on},
    {SIGHUP, phase::pausing, step::reload_end_pause},
    {SIGHUP, phase::running_script, step::reload_wait_on},
    {SIGHUP, phase::between_steps, step::reload_go_on},
    {SIGHUP, phase::after_held_stop, step::reload_wait_on},
    // SIGQUIT: ignored while the script runs; otherwise its default action.
    {SIGQUIT, phase::waiting_for_message, step::default_action},
    {SIGQUIT, phase::pausing, step::default_action},
    {SIGQUIT, phase::running_script, step::ignored},
    {SIGQUIT, phase::between_steps, step::default_action},
    {SIGQUIT, phase::after_held_stop, step::ignored},
    // Every other signal has its default action.
    {SIGUSR1, phase::waiting_for_message, step::default_action},
    {SIGUSR1, phase::running_script, step::default_action},
};

TEST(signal_policy_test, each_signal_in_each_phase_takes_the_documented_step) {
  for (const policy_row& row : policy_table) {
    EXPECT_EQ(signal_policy(row.in, row.sig), row.does)
        << "signal " << row.sig << " in phase " << static_cast<int>(row.in);
  }
}

TEST(signal_policy_test, each_step_leads_the_flow_on_as_the_phase_asks) {
  struct next_row {
    step after;
    next_step next;
  };
  constexpr next_row next_table[] = {
      {step::stop, next_step::stop},
      {step::hold_stop, next_step::stop_after_script},
      {step::reload_wait_on, next_step::wait_on},
      {step::reload_end_pause, next_step::end_wait},
      {step::reload_go_on, next_step::go_on},
  };
  for (const next_row& row : next_table) {
    EXPECT_EQ(next_step_after(row.after), row.next) << "step " << static_cast<int>(row.after);
  }
}

}  // namespace
}  // namespace ostrel
