/*
 * Formats printf-style reports and routes them to syslog, stderr or a pipe to a waiting launcher.
 * The log functions pass their arguments straight to syslog, while those that also print build the
 * line once, so that both destinations get the same bytes. Two pieces of file-wide state steer
 * this: whether the system log is open, and whether a launcher pipe is held. The pipe is held from
 * hand_launcher_pipe() until readiness or a fatal exit gives it up; meanwhile it takes the place
 * of stderr.
 */
#include "report.hpp"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon.hpp"
#include "unique_fd.hpp"

namespace ostrel {
namespace {

bool system_log_open = false;
unique_fd launcher_pipe;

// Formats twice: the first pass only measures, the second fills a string of exactly that length.
// An empty result and a formatting error both give an empty line.
std::string format_line(const char* format, va_list arguments) {
  va_list copy;
  // The measuring pass uses up its va_list, so it works on a copy and leaves arguments for the
  // second pass.
  va_copy(copy, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) {
    return {};
  }
  std::string line(static_cast<std::size_t>(length), '\0');
  (void)std::vsnprintf(line.data(), line.size() + 1, format, arguments);
  return line;
}

// Continues after short writes: if 4 of 10 bytes are taken, the next write starts at offset 4 with
// 6 left. Any error but EINTR drops the rest silently.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    done += static_cast<std::size_t>(written);
  }
}

// A failure before "Started" (while detaching) is still logged under the
// program's own identity.
void ensure_system_log() {
  if (!system_log_open) {
    open_system_log(app_name != nullptr ? app_name : "ostreld");
  }
}

[[noreturn]] void exit_reporting(const std::string& stderr_line, const std::string& log_line) {
  // The system log first: the launcher may have gone, and then nothing
  // else keeps the report.
  ensure_system_log();
  syslog(LOG_ERR, "%s", log_line.c_str());
  // A waiting launcher prints the report itself, on the same terminal.
  if (launcher_pipe.valid()) {
    write_all(launcher_pipe.get(), stderr_line + "\n");
    launcher_pipe.reset();
  } else {
    (void)std::fprintf(stderr, "%s\n", stderr_line.c_str());
  }
  std::exit(EXIT_FAILURE);
}

void log_at(int priority, const char* format, va_list arguments) {
  ensure_system_log();
  vsyslog(priority, format, arguments);
}

}  // namespace

void open_system_log(const char* identity) {
  openlog(identity, LOG_PID | LOG_CONS, LOG_DAEMON);
  system_log_open = true;
}

void close_system_log() {
  closelog();
  // Clearing the flag lets the next report reopen the log through ensure_system_log().
  system_log_open = false;
}

void log_info(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  log_at(LOG_INFO, format, arguments);
  va_end(arguments);
}

void log_warning(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  log_at(LOG_WARNING, format, arguments);
  va_end(arguments);
}

void log_error(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  log_at(LOG_ERR, format, arguments);
  va_end(arguments);
}

void log_error_and_print(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string line = format_line(format, arguments);
  va_end(arguments);
  ensure_system_log();
  syslog(LOG_ERR, "%s", line.c_str());
  if (launcher_pipe.valid()) {
    // The detached daemon's stderr is /dev/null; the launcher's is seen.
    const std::string text = line + "\n";
    // The length counts the newline: "abc" is sent as "warning:4:abc\n".
    write_all(launcher_pipe.get(), launcher_warning_tag + std::to_string(text.size()) + ":" + text);
  } else {
    (void)std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void exit_on_failed_call(const char* call_name, int error_number, const char* log_format, ...) {
  va_list arguments;
  va_start(arguments, log_format);
  const std::string log_line = format_line(log_format, arguments);
  va_end(arguments);
  exit_reporting(std::string(call_name) + ": " + std::strerror(error_number), log_line);
}

void exit_with_error(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string line = format_line(format, arguments);
  va_end(arguments);
  exit_reporting(line, line);
}

void hand_launcher_pipe(int write_fd) { launcher_pipe.reset(write_fd); }

int launcher_pipe_descriptor() { return launcher_pipe.get(); }

void notify_launcher_ready() {
  if (launcher_pipe.valid()) {
    write_all(launcher_pipe.get(), launcher_ready_word);
    // From here on, reports that would have used the pipe go to stderr, and a second call does
    // nothing.
    launcher_pipe.reset();
  }
}

}  // namespace ostrel
