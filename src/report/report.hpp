#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One place for every report the program makes.
//
// Fatal failures reach the person who started the program: one line on
// stderr (the perror form for a failed call), the same failure at error
// priority in the system log, and, while a detaching launcher still waits,
// the stderr line through its pipe. Failures the daemon survives go to the
// system log. Every text is made by one formatting core; a failure's reason
// follows the text as ", error: <reason>". A line about a type-1 run carries
// the run's fields in journald (run_report_scope).
namespace ostrel {

// Why something failed: the system's text for an error number, or a text of
// our own ("Not a regular file").
class failure_reason {
 public:
  failure_reason(int error_number);  // NOLINT(google-explicit-constructor): an errno reads as a reason
  failure_reason(const char* text) : text_(text) {}  // NOLINT(google-explicit-constructor)
  [[nodiscard]] const char* text() const { return text_; }

 private:
  const char* text_;
};

// Reports name the program with identity. Until open_system_log(), the
// system log is opened by the first report that goes there (a failure while
// detaching).
void init_reporting(const char* identity);
// Opens the system log: the identity, the pid in each entry, the console as
// fallback and the daemon facility.
void open_system_log();
// Closes the system log and journald's socket, after one line with the
// count of the lines that journald did not take, if there were any.
void close_system_log();
// In a child that goes on with the daemon's code: the connections to the
// system log and journald, and the count of lines not taken, are the
// daemon's. The child forgets them (its descriptors are about to be
// closed), and its own are opened at its first line.
void forget_system_log();

// Where a report that the daemon survives goes.
enum class report_channel {
  info,               // the system log, LOG_INFO
  warning,            // the system log, LOG_WARNING
  error,              // the system log, LOG_ERR
  error_and_starter,  // LOG_ERR, and stderr or, while a detaching launcher
                      // still waits, the launcher's stderr
  stderr_only,        // stderr alone
};

// A report without a reason: reporter("format", ...).
struct reporter {
  report_channel channel;
  void operator()(const char* format, ...) const __attribute__((format(printf, 2, 3)));
};
// A failure: reporter(reason, "format", ...) reports the text followed by
// ", error: <reason>".
struct failure_reporter {
  report_channel channel;
  void operator()(failure_reason reason, const char* format, ...) const __attribute__((format(printf, 3, 4)));
};

inline constexpr reporter log_info{report_channel::info};
inline constexpr reporter log_warning{report_channel::warning};
inline constexpr reporter log_error{report_channel::error};
// The results of -t.
inline constexpr reporter print_error{report_channel::stderr_only};
inline constexpr failure_reporter log_failure{report_channel::error};
inline constexpr failure_reporter log_and_print_failure{report_channel::error_and_starter};

// "call_name: <text of error_number>" on stderr, the formatted line and its
// ", error: <text>" in the system log; exit status 1.
[[noreturn]] void exit_on_failed_call(const char* call_name, int error_number, const char* log_format, ...)
    __attribute__((format(printf, 3, 4)));
// "call_name: <text of error_number>" on stderr alone; exit status 1. For the
// first steps of detaching, whose failure only the starting process sees.
[[noreturn]] void exit_on_failed_call(const char* call_name, int error_number);
// The formatted line and its ", error: <reason>" on stderr and in the system
// log; exit status 1.
[[noreturn]] void exit_with_failure(failure_reason reason, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// The formatted line on stderr and in the system log; exit status 1.
[[noreturn]] void exit_with_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The launcher of a detached daemon (its process, launcher) waits on this
// pipe for "ready" or for the text of a fatal failure. The report module
// owns the write end from here on.
void hand_launcher_pipe(int write_fd, pid_t launcher);
// The pipe's descriptor, or -1 when no launcher waits.
int launcher_pipe_descriptor();
// Tells a waiting launcher that start-up is complete, and gives it a moment
// (100 ms at most) to return before the work that follows "ready" (the
// journal's read, a compaction) takes the CPU it would finish on; no-op
// without one.
void notify_launcher_ready();

// Every report that goes to the system log goes to journald natively
// instead where journald's socket (/run/systemd/journal/socket) exists: with
// the MESSAGE, PRIORITY, SYSLOG_FACILITY (daemon), SYSLOG_IDENTIFIER and
// SYSLOG_PID that the system log would give it, on a socket kept connected.
// The run that the reports made while a scope lives are about adds its
// fields: OSTREL_SERIAL, OSTREL_PATH and, when the request gave one,
// OSTREL_REQUEST_ID; once report_run_outcome() has told the run's end,
// OSTREL_OUTCOME and OSTREL_CODE as well. The line is sent without waiting.
// Where the socket is missing, or journald refuses the line, it goes to
// the system log; a line that journald, full, does not take is dropped
// and counted, and the count is logged ("N lines were not logged: the
// journal did not take them") before the next line that can be written, or
// at close_system_log(). One scope at a time: a new one hides the one
// before until it ends.
class run_report_scope {
 public:
  // path is already escaped, as in every report.
  run_report_scope(std::uint64_t serial, std::string_view request_id, std::string_view path);
  ~run_report_scope();
  run_report_scope(const run_report_scope&) = delete;
  run_report_scope& operator=(const run_report_scope&) = delete;
  run_report_scope(run_report_scope&&) = delete;
  run_report_scope& operator=(run_report_scope&&) = delete;

 private:
  friend void report_run_outcome(std::string_view outcome, std::optional<int> code);
  friend int to_journald(int priority, const std::string& line);

  // "KEY=VALUE" each, as journald takes them.
  std::vector<std::string> fields_;
  run_report_scope* outer_;
};

// The run in scope has ended with outcome ("exited", "killed", "timed-out",
// "refused", "not-started") and, for the first three, code: the lines from
// here to the scope's end carry them. No-op without a scope.
void report_run_outcome(std::string_view outcome, std::optional<int> code = std::nullopt);

// The run journal's reports: failures and interrupted runs at error
// priority, its recovery as information. A failure's error (0: none) is
// its reason, as log_failure's.
void report_run_journal(int priority, const std::string& text, int error);

// What the daemon writes into the launcher pipe once it is ready.
inline constexpr const char* launcher_ready_word = "ready\n";
// Before "ready" or a fatal report, the pipe may carry warnings that the
// launcher prints without failing, each as this tag, the length of its text
// in decimal, a colon and the text (which a path may give any byte).
inline constexpr const char* launcher_warning_tag = "warning:";

}  // namespace ostrel
