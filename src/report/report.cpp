#include "report.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file_io.hpp"
#include "systemd_protocols.hpp"
#include "unique_fd.hpp"

namespace ostrel {
namespace {

const char* report_identity = nullptr;
bool system_log_open = false;
unique_fd launcher_pipe;
pid_t launcher_pid = 0;
run_report_scope* current_run = nullptr;
// journald may start or stop while the daemon runs: without it each line
// looks for it again, and no descriptor is opened for it.
systemd::journald_socket journald;
// Lines that journald, full, did not take: they are dropped rather than
// waited for, and told in one line as soon as one can be written.
std::uint64_t lines_not_logged = 0;
pid_t logging_pid = 0;

const char* system_log_identity() { return report_identity != nullptr ? report_identity : "ostreld"; }

// The formatting core: the text of every report, with the reason's tail.
// Formatted once, on the stack, unless the line is longer than any the
// daemon makes about a run.
__attribute__((format(printf, 2, 0))) std::string format_report(const failure_reason* reason,
                                                                const char* format, va_list arguments) {
  std::array<char, 1024> text;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  va_list copy;
  va_copy(copy, arguments);
  const int length = std::vsnprintf(text.data(), text.size(), format, copy);
  va_end(copy);
  std::string line;
  if (length > 0 && static_cast<std::size_t>(length) < text.size()) {
    line.assign(text.data(), static_cast<std::size_t>(length));
  } else if (length > 0) {
    line.resize(static_cast<std::size_t>(length));
    (void)std::vsnprintf(line.data(), line.size() + 1, format, arguments);
  }
  if (reason != nullptr) {
    line += ", error: ";
    line += reason->text();
  }
  return line;
}

// The perror form of a failed call.
std::string failed_call_line(const char* call_name, const failure_reason& reason) {
  return std::string(call_name) + ": " + reason.text();
}

}  // namespace

// One datagram with the line and the fields of the run in scope, if any: 0
// or the errno of its send.
int to_journald(int priority, const std::string& line) {
  // The pid is asked for once in each process that logs (a child forgets it
  // with the rest): a system call less per line.
  if (logging_pid == 0) {
    logging_pid = ::getpid();
  }
  // The entry is made in one string: a line costs one allocation, not one
  // per field.
  std::array<char, 24> number;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  const auto decimal = [&number](auto value) {
    const auto [end, error] = std::to_chars(number.data(), number.data() + number.size(), value);
    (void)error;  // 24 digits hold any 64-bit number
    return std::string_view(number.data(), static_cast<std::size_t>(end - number.data()));
  };
  const char* identity = system_log_identity();
  std::size_t size = line.size() + std::strlen(identity) + 128;
  if (current_run != nullptr) {
    for (const std::string& field : current_run->fields_) {
      size += field.size() + 9;
    }
  }
  std::string entry;
  entry.reserve(size);
  systemd::append_journal_field(entry, "MESSAGE", line);
  systemd::append_journal_field(entry, "PRIORITY", decimal(priority));
  systemd::append_journal_field(entry, "SYSLOG_FACILITY", decimal(LOG_DAEMON >> 3));
  systemd::append_journal_field(entry, "SYSLOG_IDENTIFIER", identity);
  systemd::append_journal_field(entry, "SYSLOG_PID", decimal(logging_pid));
  if (current_run != nullptr) {
    for (const std::string& field : current_run->fields_) {
      systemd::append_journal_field(entry, field);
    }
  }
  return journald.send_entry(entry);
}

namespace {

// Every line goes to journald natively where its socket exists: syslog(3)
// would wait for a journald that has stalled, and a line about a run needs
// its fields. The system log takes the line only without journald (or where
// it refuses the line); a failure before "Started" (while detaching) is
// still logged under the program's own identity. False when the line was
// dropped: a full journald is never waited for, and the system log would be
// no way round it, since under systemd journald reads that too.
bool write_line(int priority, const std::string& line) {
  const int error = to_journald(priority, line);
  if (error == 0) {
    return true;
  }
  if (error == EAGAIN || error == EWOULDBLOCK) {
    return false;
  }
  if (!system_log_open) {
    open_system_log();
  }
  syslog(priority, "%s", line.c_str());
  return true;
}

std::string not_logged_line() {
  return std::to_string(lines_not_logged) + " lines were not logged: the journal did not take them";
}

void to_system_log(int priority, const std::string& line) {
  if (lines_not_logged > 0 && write_line(LOG_WARNING, not_logged_line())) {
    lines_not_logged = 0;
  }
  if (!write_line(priority, line)) {
    ++lines_not_logged;
  }
}

void to_stderr(const std::string& line) { (void)std::fprintf(stderr, "%s\n", line.c_str()); }

// The person who started the daemon: the detached daemon's stderr is
// /dev/null, a waiting launcher's is seen.
void to_starter(const std::string& line) {
  if (launcher_pipe.valid()) {
    const std::string text = line + "\n";
    (void)write_all(launcher_pipe.get(), launcher_warning_tag + std::to_string(text.size()) + ":" + text);
  } else {
    to_stderr(line);
  }
}

__attribute__((format(printf, 3, 0))) void deliver(report_channel where, const failure_reason* reason,
                                                   const char* format, va_list arguments) {
  const std::string line = format_report(reason, format, arguments);
  switch (where) {
    case report_channel::info:
      to_system_log(LOG_INFO, line);
      return;
    case report_channel::warning:
      to_system_log(LOG_WARNING, line);
      return;
    case report_channel::error:
      to_system_log(LOG_ERR, line);
      return;
    case report_channel::error_and_starter:
      to_system_log(LOG_ERR, line);
      to_starter(line);
      return;
    case report_channel::stderr_only:
      to_stderr(line);
      return;
  }
}

// A waiting launcher prints the report itself, on the same terminal.
[[noreturn]] void exit_reporting(const std::string& stderr_line, const std::string* log_line) {
  // The system log first: the launcher may have gone, and then nothing
  // else keeps the report.
  if (log_line != nullptr) {
    to_system_log(LOG_ERR, *log_line);
  }
  if (launcher_pipe.valid()) {
    (void)write_all(launcher_pipe.get(), stderr_line + "\n");
    launcher_pipe.reset();
  } else {
    to_stderr(stderr_line);
  }
  std::exit(EXIT_FAILURE);
}

}  // namespace

failure_reason::failure_reason(int error_number) : text_(std::strerror(error_number)) {}

void init_reporting(const char* identity) { report_identity = identity; }

void open_system_log() {
  openlog(system_log_identity(), LOG_PID | LOG_CONS, LOG_DAEMON);
  system_log_open = true;
}

void close_system_log() {
  if (lines_not_logged > 0) {
    if (!system_log_open) {
      open_system_log();
    }
    syslog(LOG_WARNING, "%s", not_logged_line().c_str());
    lines_not_logged = 0;
  }
  closelog();
  system_log_open = false;
  journald.close();
}

void forget_system_log() {
  closelog();
  system_log_open = false;
  journald.close();
  lines_not_logged = 0;
  logging_pid = 0;
}

void reporter::operator()(const char* format, ...) const {
  va_list arguments;
  va_start(arguments, format);
  deliver(channel, nullptr, format, arguments);
  va_end(arguments);
}

void failure_reporter::operator()(failure_reason reason, const char* format, ...) const {
  va_list arguments;
  va_start(arguments, format);
  deliver(channel, &reason, format, arguments);
  va_end(arguments);
}

void exit_on_failed_call(const char* call_name, int error_number, const char* log_format, ...) {
  const failure_reason reason(error_number);
  va_list arguments;
  va_start(arguments, log_format);
  const std::string log_line = format_report(&reason, log_format, arguments);
  va_end(arguments);
  exit_reporting(failed_call_line(call_name, reason), &log_line);
}

void exit_on_failed_call(const char* call_name, int error_number) {
  exit_reporting(failed_call_line(call_name, failure_reason(error_number)), nullptr);
}

void exit_with_failure(failure_reason reason, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string line = format_report(&reason, format, arguments);
  va_end(arguments);
  exit_reporting(line, &line);
}

void exit_with_error(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string line = format_report(nullptr, format, arguments);
  va_end(arguments);
  exit_reporting(line, &line);
}

run_report_scope::run_report_scope(std::uint64_t serial, std::string_view request_id, std::string_view path)
    : outer_(current_run) {
  fields_.push_back("OSTREL_SERIAL=" + std::to_string(serial));
  fields_.push_back("OSTREL_PATH=" + std::string(path));
  if (!request_id.empty()) {
    fields_.push_back("OSTREL_REQUEST_ID=" + std::string(request_id));
  }
  current_run = this;
}

run_report_scope::~run_report_scope() { current_run = outer_; }

void report_run_outcome(std::string_view outcome, std::optional<int> code) {
  if (current_run == nullptr) {
    return;
  }
  current_run->fields_.push_back("OSTREL_OUTCOME=" + std::string(outcome));
  if (code) {
    current_run->fields_.push_back("OSTREL_CODE=" + std::to_string(*code));
  }
}

void hand_launcher_pipe(int write_fd, pid_t launcher) {
  launcher_pipe.reset(write_fd);
  launcher_pid = launcher;
}

int launcher_pipe_descriptor() { return launcher_pipe.get(); }

void notify_launcher_ready() {
  if (launcher_pipe.valid()) {
    (void)write_all(launcher_pipe.get(), launcher_ready_word);
    launcher_pipe.reset();
    // Its pid may name another process by now only if it was killed; then
    // this waits the moment out for nothing.
    const unique_fd launcher(static_cast<int>(::syscall(SYS_pidfd_open, launcher_pid, 0)));
    if (launcher.valid()) {
      constexpr int launcher_return_wait_ms = 100;
      pollfd returned = {launcher.get(), POLLIN, 0};
      while (::poll(&returned, 1, launcher_return_wait_ms) < 0 && errno == EINTR) {
      }
    }
  }
}

void report_run_journal(int priority, const std::string& text, int error) {
  const report_channel channel = priority == LOG_ERR ? report_channel::error : report_channel::info;
  if (error != 0) {
    failure_reporter{channel}(error, "%s", text.c_str());
  } else {
    reporter{channel}("%s", text.c_str());
  }
}

}  // namespace ostrel
