#pragma once

// One place for every report the program makes.
//
// Fatal failures reach the person who started the program: one line on
// stderr (the perror form for a failed call), the same failure at error
// priority in the system log, and, while a detaching launcher still waits,
// the stderr line through its pipe. Failures the daemon survives go to the
// system log.
namespace ostrel {

// Opens the system log with the given identity, the pid in each entry, the
// console as fallback and the daemon facility.
void open_system_log(const char* identity);
void close_system_log();

void log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// log_error, and the same line on stderr, or, while a detaching launcher
// still waits, on the launcher's stderr.
void log_error_and_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "call_name: <text of error_number>" on stderr, the formatted line in the
// system log; exit status 1.
[[noreturn]] void exit_on_failed_call(const char* call_name, int error_number, const char* log_format, ...)
    __attribute__((format(printf, 3, 4)));
// The formatted line on stderr and in the system log; exit status 1.
[[noreturn]] void exit_with_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The launcher of a detached daemon waits on this pipe for "ready" or for the
// text of a fatal failure. The report module owns the write end from here on.
void hand_launcher_pipe(int write_fd);
// The pipe's descriptor, or -1 when no launcher waits.
int launcher_pipe_descriptor();
// Tells a waiting launcher that start-up is complete; no-op without one.
void notify_launcher_ready();

// What the daemon writes into the launcher pipe once it is ready.
inline constexpr const char* launcher_ready_word = "ready\n";
// Before "ready" or a fatal report, the pipe may carry warnings that the
// launcher prints without failing, each as this tag, the length of its text
// in decimal, a colon and the text (which a path may give any byte).
inline constexpr const char* launcher_warning_tag = "warning:";

}  // namespace ostrel
