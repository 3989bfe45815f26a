#include "signal_policy.hpp"

namespace ostrel {

sigset_t signals_held(loop_phase phase, disposition held) {
  sigset_t set;
  sigemptyset(&set);
  for (const policy_row& row : policy_table) {
    if (row.phase == phase && row.held == held) {
      sigaddset(&set, row.sig);
    }
  }
  return set;
}

sigset_t signals_with_step(loop_phase phase, signal_step step) {
  sigset_t set;
  sigemptyset(&set);
  for (const policy_row& row : policy_table) {
    if (row.phase == phase && row.step == step) {
      sigaddset(&set, row.sig);
    }
  }
  return set;
}

sigset_t signals_not_default() {
  sigset_t set;
  sigemptyset(&set);
  for (const policy_row& row : policy_table) {
    if (row.held == disposition::caught || row.held == disposition::ignored) {
      sigaddset(&set, row.sig);
    }
  }
  return set;
}

}  // namespace ostrel
