#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "journal.hpp"

// The daemon's run journal as ostrelctl finds it, and what it says about the
// daemon once the daemon's process has been looked at.
namespace ostrelctl {

enum class journal_source { read, no_directory, no_file, unreadable, malformed };

struct journal_reading {
  journal_source source = journal_source::no_file;
  std::optional<ostrel::journal_daemon> daemon;  // set when source is read
  std::string failure;                           // unreadable: why
};

// The runs that status shows, newest first.
inline constexpr std::size_t shown_runs = 32;

// The path of the journal in state_dir_path.
std::string journal_file_path(const std::string& state_dir_path);

// Reads the journal in state_dir_path to its end, and folds it: from as
// near the end as holds the daemon's state and the shown_runs newest runs.
journal_reading read_journal(const std::string& state_dir_path);

// The reading for a journal that could not be opened or read: errno is what
// journal_reader gave.
journal_reading failed_reading(const std::string& state_dir_path, int error);

// Why there is no journal to show, for a reading that has none: "no
// directory DIR", "DIR/journal does not exist", "can not read DIR/journal:
// ...", "DIR/journal is not a run journal ostrelctl can read".
std::string missing_journal_reason(const journal_reading& reading, const std::string& state_dir_path);

// Whether the daemon the record names runs: its pid, with the start time the
// journal gives (a pid alone may have been reused by another process since).
bool daemon_alive(const ostrel::journal_daemon& record);

// What a reader knows of the journal's daemon. The state directory's lock
// tells whether its daemon lives, also where /proc hides other users'
// processes (hidepid=2); where /proc shows the pid the record names with
// another start time, the lock is another daemon's, which has not written
// its daemon line yet. Without a lock file (a daemon that made none) it is
// daemon_alive alone.
struct daemon_check {
  bool alive = false;
  // The errno for which the daemon that holds the lock can no longer write
  // the journal (its daemon line perhaps among what it could not write); 0
  // while it can, and where no daemon holds the lock.
  int journal_failure = 0;
  // Whether the daemon that holds the lock marks that it wakes waiters.
  bool wakes_waiters = false;
};
daemon_check check_daemon(const ostrel::journal_daemon& record, const std::string& state_dir_path);

// not_recording: a daemon holds the state directory's lock but can no longer
// write its journal, whose last daemon line is of an earlier daemon or
// tells a stop.
enum class daemon_status { no_record, not_running, waiting, running, pausing, stopped, not_recording };

// What the record says the daemon does now. A pause whose end has passed is
// waiting again (the daemon writes no line for it); a record of a process
// that has gone without saying it stopped is not_running.
struct daemon_view {
  daemon_status condition = daemon_status::no_record;
  ostrel::epoch_ms since = 0;  // waiting, running, pausing, stopped: since when
};

daemon_view describe_daemon(const journal_reading& reading, bool daemon_exists, ostrel::epoch_ms now);

}  // namespace ostrelctl
