#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

// Times as the daemon and its client tell them, and what names one process
// for the life of the system. Defined in journal.cpp, the journal being what
// writes them down; a module that only needs a time includes this alone.
namespace ostrel {

// Milliseconds since the Unix epoch (CLOCK_REALTIME).
using epoch_ms = std::int64_t;

epoch_ms now_epoch_ms();
// Milliseconds of CLOCK_MONOTONIC, for durations.
std::int64_t monotonic_ms();

// The process start time of pid (field 22 of /proc/PID/stat, clock ticks
// since boot), or nothing when there is no such process. With the pid it
// names one process for the life of the system, where a pid alone may be
// reused.
std::optional<std::uint64_t> process_start_time(pid_t pid);

// The kernel's id of the running boot (/proc/sys/kernel/random/boot_id), or
// empty: a pid names no process of an earlier boot.
std::string current_boot_id();

}  // namespace ostrel
