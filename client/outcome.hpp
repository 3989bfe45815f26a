#pragma once

#include <string>

#include "journal.hpp"

// How ostrelctl tells the outcome of one run of the upgrade script.
namespace ostrelctl {

// The exit status of "upgrade --wait" for the run: the script's own status,
// 128 + N for signal N, 124 when the daemon stopped the script for running
// too long, 125 when no script ran (the output file refused, or the script
// could not start) or the run was interrupted.
int wait_exit_status(const ostrel::run_record& run);

// The outcome as a short table cell: "exited 3", "killed 9", "timed-out",
// "refused: REASON", "not-started: REASON", "interrupted: REASON".
std::string outcome_cell(const ostrel::run_record& run);

// The outcome as the end of a sentence: "exited with status 3", "killed by
// signal 9 (SIGKILL)", "timed out", "output file refused: REASON", "script
// not started: REASON", "interrupted: REASON".
std::string outcome_sentence(const ostrel::run_record& run);

}  // namespace ostrelctl
