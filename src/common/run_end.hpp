#pragma once

#include <string>

#include "clock.hpp"

// How a run ended: what the script runner makes of it and the journal
// writer writes down, without either knowing the other.
namespace ostrel {

enum class run_outcome { exited, killed, timed_out, refused, not_started, interrupted, cancelled };

// How a run ended, as the script runner tells it. Text is escaped.
struct run_end {
  run_outcome outcome = run_outcome::not_started;
  int code = 0;               // exited: the status; killed: the signal
  std::string reason;         // refused, not_started: why
  std::string stderr_last;    // the script's last stderr line; empty when none
  epoch_ms cancelled_at = 0;  // cancelled: when the cancel was made
};

}  // namespace ostrel
