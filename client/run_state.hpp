#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "run_record.hpp"

// The daemon's run record as ostrelctl finds it, and what it says about the
// daemon once the daemon's process has been looked at.
namespace ostrelctl {

enum class record_source { read, no_directory, no_file, unreadable, malformed };

struct record_reading {
  record_source source = record_source::no_file;
  std::optional<ostrel::daemon_record> record;  // set when source is read
  std::string failure;                          // unreadable: why
};

// The path of the state file in state_dir_path.
std::string state_file_path(const std::string& state_dir_path);

// Reads and parses the state file in state_dir_path.
record_reading read_state_file(const std::string& state_dir_path);

// Why there is no record to show, for a reading that has none: "no directory
// DIR", "DIR/state does not exist", "can not read DIR/state: ...", "DIR/state
// is not a run record ostrelctl can read".
std::string missing_record_reason(const record_reading& reading, const std::string& state_dir_path);

enum class daemon_condition { no_record, not_running, waiting, running, pausing, stopped };

// What the record says the daemon does now. A pause whose end has passed is
// waiting again (the daemon does not rewrite the record for it); a record of
// a process that has gone without saying it stopped is not_running.
struct daemon_view {
  daemon_condition condition = daemon_condition::no_record;
  ostrel::epoch_ms since = 0;  // waiting, running, pausing, stopped: since when
};

daemon_view describe_daemon(const record_reading& reading, bool daemon_exists, ostrel::epoch_ms now);

}  // namespace ostrelctl
