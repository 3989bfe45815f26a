/*
 * Filters the policy table's rows into signal sets through one shared loop, so the masks and
 * handlers built from them follow the table.
 */
#include "signal_policy.hpp"

namespace ostrel {

namespace {

// The signals of the table's rows that chosen picks.
template <typename row_choice>
sigset_t signals_of_rows(row_choice chosen) {
  sigset_t set;
  sigemptyset(&set);
  for (const policy_row& row : policy_table) {
    if (chosen(row)) {
      // A signal matching in several phases is simply added again, which changes nothing.
      sigaddset(&set, row.sig);
    }
  }
  return set;
}

}  // namespace

sigset_t signals_held(loop_phase phase, disposition held) {
  return signals_of_rows(
      [phase, held](const policy_row& row) { return row.phase == phase && row.held == held; });
}

sigset_t signals_with_step(loop_phase phase, signal_step step) {
  return signals_of_rows(
      [phase, step](const policy_row& row) { return row.phase == phase && row.step == step; });
}

sigset_t signals_not_default() {
  // No phase is tested: SIGHUP gets in by its caught rows; SIGQUIT, only default or taken, stays
  // out.
  return signals_of_rows([](const policy_row& row) {
    return row.held == disposition::caught || row.held == disposition::ignored;
  });
}

}  // namespace ostrel
