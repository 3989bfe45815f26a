#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The run record: the file "state" in the state directory, in which the
// daemon tells what it is doing and how its recent type-1 requests ended, for
// senders waiting on an outcome and for operators. The daemon writes it and
// ostrelctl reads it; both go through this one format.
//
// The text is line-based, "KEY VALUE" per line, the value being the rest of
// the line after one blank. The first line names the format and its version,
// "ostreld-state 1". A header block follows with the daemon's state, then one
// block per finished request, newest first, each after one blank line and
// starting with "run SERIAL". Times are Unix times in seconds with three
// decimals. A reader ignores keys it does not know.
namespace ostrel {

// Milliseconds since the Unix epoch (CLOCK_REALTIME).
using epoch_ms = std::int64_t;

enum class run_outcome { exited, killed, timed_out, refused, not_started };

// Free text (path, reason, last_stderr_line) holds its escaped form, as in
// the file and the system log (escape_record_text): so does what the parser
// gives. The formatter writes it as it is, but never a byte that could end or
// forge a line.
struct run_record {
  std::uint64_t serial = 0;  // type-1 requests counted from 1 since the daemon started
  std::string request_id;    // empty when the request had none
  std::string path;          // escaped
  epoch_ms taken = 0;
  std::optional<epoch_ms> started;  // only when the script started
  epoch_ms ended = 0;
  run_outcome outcome{};
  int code = 0;                  // exited: the exit status; killed: the signal
  std::string reason;            // refused, not_started: why (escaped)
  std::string last_stderr_line;  // escaped; empty when the script wrote none

  bool operator==(const run_record&) const = default;
};

enum class daemon_activity { waiting, running, pausing, stopped };

struct daemon_record {
  pid_t pid = 0;
  daemon_activity activity{};
  epoch_ms since = 0;
  std::optional<epoch_ms> until;  // pausing only: the end of the pause
  // running only: the request being served.
  std::uint64_t serial = 0;
  std::string request_id;  // empty when the request had none
  std::string path;        // escaped
  pid_t script_pid = 0;
  std::vector<run_record> runs;  // newest first, at most kept_runs

  bool operator==(const daemon_record&) const = default;
};

// The most run blocks a record holds.
inline constexpr std::size_t kept_runs = 32;

// The name of the file in the state directory.
inline constexpr std::string_view state_file_name = "state";

// Escapes text for a value of the record: bytes below 0x20 and 0x7f, and the
// backslash, become a backslash and three octal digits.
std::string escape_record_text(std::string_view text);

// The text of a record. Keys that do not belong to the activity (until when
// not pausing; serial, request-id, path, script-pid when not running) are left
// out, and so is every run block after the first kept_runs. A request id that
// is_valid_request_id refuses is left out too.
std::string format_daemon_record(const daemon_record& record);

// The text of one run block, as format_daemon_record writes it after the
// header block (from the blank line before it): a writer that keeps the
// blocks as text appends them to the header of a record without runs.
std::string format_run_block(const run_record& run);

// The record in text, or nothing for a text it can't read: another version,
// a missing or malformed value, a missing final newline, a control byte, more
// than kept_runs run blocks. Never throws.
std::optional<daemon_record> parse_daemon_record(std::string_view text);

// The words of the record for an outcome ("exited", "timed-out", ...) and an
// activity ("waiting", ...).
std::string_view run_outcome_name(run_outcome outcome);
std::string_view daemon_activity_name(daemon_activity activity);

// A time as the record writes it: seconds with three decimals.
std::string epoch_seconds_text(epoch_ms when);

// The current time.
epoch_ms now_epoch_ms();

}  // namespace ostrel
