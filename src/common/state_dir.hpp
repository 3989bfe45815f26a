#pragma once

#include <string_view>

// The names of what the daemon makes in its state directory, in one place:
// the journal, its lock and the two directories through which ostrelctl
// cancels and waits. Their formats are in the headers of their modules.
namespace ostrel {

inline constexpr std::string_view journal_file_name = "journal";
// A compacted journal is written here first and renamed over the journal.
inline constexpr std::string_view journal_temp_file_name = ".journal.new";

inline constexpr std::string_view lock_file_name = "lock";

// The request ids that ostrelctl cancel asks the daemon not to run are files
// of this name in the daemon's state directory: DIR/cancel/ID. A valid id is
// a safe file name (no '/', not "." or "..": those hold no other byte than
// '.', and "." and ".." are refused here).
inline constexpr std::string_view cancel_dir_name = "cancel";

// A waiter for the outcome of a request with a valid id may make a FIFO of
// that name in DIR/waiting and read it: the daemon writes a byte to it once
// the request's run has ended and its end is in the journal. Names as for
// DIR/cancel.
inline constexpr std::string_view waiting_dir_name = "waiting";

// Every name the daemon makes there, also those of older versions that may
// remain ("state" and ".state.new", the run's state before the journal).
inline constexpr std::string_view state_dir_names[] = {
    journal_file_name, journal_temp_file_name, cancel_dir_name, waiting_dir_name, lock_file_name, "state",
    ".state.new"};

}  // namespace ostrel
