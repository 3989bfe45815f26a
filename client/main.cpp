#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <variant>

#include "command_line.hpp"
#include "host_paths.hpp"
#include "journal.hpp"
#include "log_text.hpp"
#include "outcome.hpp"
#include "outcome_wait.hpp"
#include "queue_client.hpp"
#include "run_state.hpp"
#include "status_report.hpp"

namespace {

// stdout is checked once, at the end of main; a failing stderr has nowhere
// left to be reported.
void print_failure(const char* program, const std::string& reason) {
  (void)std::fprintf(stderr, "%s: %s\n", program, reason.c_str());
}

int usage_failure(const char* program, const std::string& reason) {
  if (!reason.empty()) {
    print_failure(program, reason);
  }
  (void)std::fprintf(stderr, "Try '%s --help' for more information.\n", program);
  return ostrelctl::exit_usage;
}

// After the request is sent: one line for the outcome, on stdout for a run
// and on stderr for a wait that learnt none, and the exit status for it.
int report_outcome(const char* program, const std::string& path, const ostrelctl::command_line& command,
                   const ostrelctl::wait_result& waited) {
  const std::string subject =
      std::string(program) + ": upgrade of " + ostrel::escape_control_characters(path) + ": ";
  const ostrelctl::wait_judgement& judgement = waited.judgement;
  std::string failure;
  switch (judgement.verdict) {
    case ostrelctl::wait_verdict::served:
      (void)std::fprintf(stdout, "%s%s\n", subject.c_str(),
                         ostrelctl::outcome_sentence(*judgement.run).c_str());
      return ostrelctl::wait_exit_status(*judgement.run);
    case ostrelctl::wait_verdict::daemon_stopped:
      failure = "the daemon stopped before serving the request";
      break;
    case ostrelctl::wait_verdict::daemon_gone:
      failure =
          "the daemon (pid " + std::to_string(judgement.daemon_pid) + ") ended before serving the request";
      break;
    case ostrelctl::wait_verdict::no_daemon:
      failure = "no daemon is running: the run journal names none";
      break;
    case ostrelctl::wait_verdict::keep_waiting:
      failure = !waited.failure.empty()
                    ? "the run journal can no longer be read (" + waited.failure + ")"
                    : ostrelctl::no_outcome_text(judgement,
                                                 command.timeout.value_or(std::chrono::seconds(0)).count());
      break;
  }
  (void)std::fprintf(stderr, "%s%s\n", subject.c_str(), failure.c_str());
  return ostrelctl::exit_no_outcome;
}

// The daemon opens the path from its own working directory, "/" once it has
// detached, so a relative path must be made absolute here. Every upgrade
// request carries an id of its own, so that its outcome can be found.
int send_upgrade(const char* program, const ostrelctl::command_line& command) {
  std::string path = command.argument;
  if (path.front() != '/') {
    const std::unique_ptr<char, decltype(&std::free)> working_directory(::getcwd(nullptr, 0), &std::free);
    if (!working_directory) {
      print_failure(program, std::string("Can not find the current directory: ") + std::strerror(errno));
      return ostrelctl::exit_failure;
    }
    path = ostrelctl::make_absolute(path, working_directory.get());
  }
  const std::string request_id = ostrelctl::make_request_id();
  if (const std::optional<std::string> fault =
          ostrelctl::check_request_text(path, ostrelctl::request_id_trailer_size(request_id))) {
    return usage_failure(program, "Can not use output path: " + *fault);
  }
  // The journal is opened before the request is sent, and read on from
  // there: no number of later runs and no restart can hide its run.
  std::optional<ostrelctl::journal_watch> watch;
  if (command.wait) {
    // Where there is no queue to send to, that is what the sender must learn.
    if (const std::optional<std::string> failure = ostrelctl::find_queue(command.key_file_path)) {
      print_failure(program, *failure);
      return ostrelctl::exit_failure;
    }
    ostrelctl::watch_opening opening = ostrelctl::open_journal_watch(command.state_dir_path, request_id,
                                                                     ostrel::escape_control_characters(path));
    if (!opening.watch) {
      print_failure(program, "the daemon keeps no run journal (" + opening.failure + ")");
      return ostrelctl::exit_no_outcome;
    }
    watch = std::move(opening.watch);
  }
  if (const std::optional<std::string> failure =
          ostrelctl::send_request(command.key_file_path, command.type, path, command.nowait, request_id)) {
    print_failure(program, *failure);
    return ostrelctl::exit_failure;
  }
  if (!command.wait) {
    return ostrelctl::exit_done;
  }
  // The timeout counts from when the request is queued.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (command.timeout) {
    deadline = std::chrono::steady_clock::now() + *command.timeout;
  }
  // Sent: any failure from here on ends with "no outcome", not with 1.
  try {
    const ostrelctl::wait_result waited = ostrelctl::wait_for_outcome(*watch, deadline);
    return report_outcome(program, path, command, waited);
  } catch (const std::exception& error) {
    print_failure(program, "upgrade of " + ostrel::escape_control_characters(path) + ": " + error.what());
    return ostrelctl::exit_no_outcome;
  }
}

int send_other(const char* program, const ostrelctl::command_line& command) {
  if (const std::optional<std::string> fault = ostrelctl::check_request_text(command.argument)) {
    return usage_failure(program, "Can not use request text: " + *fault);
  }
  if (const std::optional<std::string> failure =
          ostrelctl::send_request(command.key_file_path, command.type, command.argument, command.nowait)) {
    print_failure(program, *failure);
    return ostrelctl::exit_failure;
  }
  return ostrelctl::exit_done;
}

// The queue first, then what the run journal tells. A queue that can't be read
// fails the command, but the journal is still shown.
int show_status(const char* program, const ostrelctl::command_line& command) {
  std::variant<ostrelctl::status_view, ostrelctl::queue_not_found> queue;
  const auto status = ostrelctl::read_queue_status(command.key_file_path);
  if (const auto* missing = std::get_if<ostrelctl::queue_not_found>(&status)) {
    queue = *missing;
  } else {
    queue = ostrelctl::describe(std::get<ostrelctl::queue_status>(status));
  }
  ostrelctl::daemon_report report;
  report.state_dir_path = command.state_dir_path;
  report.reading = ostrelctl::read_journal(command.state_dir_path);
  const ostrel::epoch_ms now = ostrel::now_epoch_ms();
  const bool daemon_exists = report.reading.record && ostrelctl::daemon_alive(*report.reading.record);
  report.view = ostrelctl::describe_daemon(report.reading, daemon_exists, now);

  if (command.json) {
    (void)std::fputs(ostrelctl::format_status_json(queue, report, now).c_str(), stdout);
  } else if (const auto* view = std::get_if<ostrelctl::status_view>(&queue)) {
    (void)std::fputs(ostrelctl::format_status(*view).c_str(), stdout);
    (void)std::fputs(ostrelctl::format_daemon_report(report, now).c_str(), stdout);
  } else {
    (void)std::fputs(ostrelctl::format_daemon_report(report, now).c_str(), stdout);
  }
  if (const auto* missing = std::get_if<ostrelctl::queue_not_found>(&queue)) {
    print_failure(program, missing->reason);
    return ostrelctl::exit_failure;
  }
  return ostrelctl::exit_done;
}

int run_command(const char* program, int argc, char** argv) {
  const ostrelctl::parse_outcome parsed =
      ostrelctl::parse_command_line(argc, argv, ostrel::queue_key_path, ostrel::state_dir_path);
  if (!parsed.command) {
    return usage_failure(program, parsed.error);
  }
  const ostrelctl::command_line& command = *parsed.command;
  int status = ostrelctl::exit_done;
  switch (command.what) {
    case ostrelctl::action::help:
      (void)std::fputs(ostrelctl::help_text(program, ostrel::queue_key_path, ostrel::state_dir_path).c_str(),
                       stdout);
      break;
    case ostrelctl::action::version:
      (void)std::fputs(ostrelctl::version_text().c_str(), stdout);
      break;
    case ostrelctl::action::upgrade:
      status = send_upgrade(program, command);
      break;
    case ostrelctl::action::send:
      status = send_other(program, command);
      break;
    case ostrelctl::action::status:
      status = show_status(program, command);
      break;
  }
  // GNU programs report a failed write of their output (a full disk, a closed pipe).
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    print_failure(program, std::string("write error: ") + std::strerror(errno));
    return ostrelctl::exit_failure;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "ostrelctl";
  try {
    return run_command(program, argc, argv);
  } catch (const std::exception& error) {
    // Only an allocation failure gets here.
    print_failure(program, error.what());
  } catch (...) {
    print_failure(program, "unexpected failure");
  }
  return ostrelctl::exit_failure;
}
