#pragma once

#include "state.hpp"
#include "unique_fd.hpp"

// The file a type-1 request names for the script's stdout.
namespace ostrel {

// Opens path for the script's output: a regular file, or one created with
// mode 0640, emptied once it is known to be one that may be written.
// Refused, with the reason's text in refusal (an errno's text or one of our
// own), and no descriptor: a symlink, FIFO, device or directory; a file of a
// pseudo filesystem (proc, sysfs, cgroup, ...); and the daemon's own files:
// its PID file, its log file, the run journal and every file it makes beside
// it (by name in the state directory, and by what is open), stdout and
// stderr when they are regular files. Reports nothing itself.
unique_fd open_output_file(const daemon_state& state, const char* path, const char*& refusal);

}  // namespace ostrel
