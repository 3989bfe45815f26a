#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "run_end.hpp"
#include "unique_fd.hpp"

// The upgrade script's start and how its run ended, reported.
namespace ostrel {

// Starts "<privilege tool> bash <upgrade script>" with its stdout on
// output_fd and its stderr on stderr_fd (-1: the daemon's). Returns 0, the
// script's pid and pidfd (spawn_child), and its start time as field 22 of
// /proc/PID/stat gives it (0 where /proc hides it), or the error number.
int start_upgrade_script(pid_t& pid, unique_fd& pidfd, std::uint64_t& start_time, int output_fd,
                         int stderr_fd);

// A run whose output file was refused for reason: the outcome told, the
// failure logged and told to the starter ("Can not open output file: PATH";
// shown_path is escaped).
run_end refused_run(const std::string& shown_path, const char* reason);
// A run whose script could not be started, for error: told and logged.
run_end not_started_run(int error);
// A started run from the wait's result: 0 and the script's status, or the
// errno that kept it from being waited for; whether the deadline ended it;
// its last stderr line (escaped). The outcome, or the failure, is told and
// logged.
run_end ended_run(int wait_error, int status, bool timed_out, std::string stderr_last);

}  // namespace ostrel
