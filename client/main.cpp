#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "command_line.hpp"
#include "escaping.hpp"
#include "host_paths.hpp"
#include "journal.hpp"
#include "outcome.hpp"
#include "outcome_wait.hpp"
#include "protocol.hpp"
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

// upgrade --wait, however far its request got: the JSON object with --json,
// and the exit status.
int finish_wait(const ostrelctl::command_line& command, const ostrelctl::wait_report& report) {
  if (command.json) {
    (void)std::fputs(ostrelctl::format_wait_json(report).c_str(), stdout);
  }
  return ostrelctl::wait_exit_status(report);
}

// A request not sent, its failure already told: status_without_wait (1, or 2
// for a usage error) as ever; with --wait 125, as for any failure.
int not_sent(const ostrelctl::command_line& command, int status_without_wait, const std::string& path,
             const std::string& reason) {
  if (!command.wait) {
    return status_without_wait;
  }
  ostrelctl::wait_report report;
  report.path = path;
  report.reason = reason;
  return finish_wait(command, report);
}

// After the request is sent: one line for what became of it, on stdout for a
// served request and on stderr for one with no outcome, or on stderr in any
// case when the JSON object goes to stdout.
int report_wait(const char* program, const ostrelctl::command_line& command,
                const ostrelctl::wait_report& report) {
  const bool served = ostrelctl::is_served(report);
  const std::string line = std::string(program) + ": upgrade of " +
                           ostrel::escape_control_characters(report.path) + ": " +
                           (served ? ostrelctl::outcome_sentence(report) : report.reason) + "\n";
  (void)std::fputs(line.c_str(), served && !command.json ? stdout : stderr);
  return finish_wait(command, report);
}

// What the wait learnt; what was sent is the caller's to fill in.
ostrelctl::wait_report judged_report(const ostrelctl::command_line& command,
                                     const ostrelctl::wait_result& waited) {
  const ostrelctl::wait_judgement& judgement = waited.judgement;
  ostrelctl::wait_report report;
  switch (judgement.verdict) {
    case ostrelctl::wait_verdict::served:
      report = ostrelctl::served_report(*judgement.run);
      break;
    case ostrelctl::wait_verdict::daemon_stopped:
      report.reason =
          "the daemon stopped before serving the request; it is still queued and will be served at the next "
          "start";
      break;
    case ostrelctl::wait_verdict::daemon_gone:
      report.reason =
          "the daemon (pid " + std::to_string(judgement.daemon_pid) + ") ended before serving the request";
      break;
    case ostrelctl::wait_verdict::no_daemon:
      report.reason = "no daemon is running: the run journal names none";
      break;
    case ostrelctl::wait_verdict::keep_waiting:
      if (waited.interrupted_by != 0) {
        const char* name = ::sigabbrev_np(waited.interrupted_by);
        report.reason = "interrupted by " +
                        (name != nullptr ? "SIG" + std::string(name)
                                         : "signal " + std::to_string(waited.interrupted_by)) +
                        " before the outcome came; " + ostrelctl::request_standing_text(judgement);
      } else if (waited.journal_failure != 0) {
        report.reason = "the daemon can no longer write its run journal (" +
                        std::string(std::strerror(waited.journal_failure)) +
                        "); the request may have been served";
      } else if (!waited.failure.empty()) {
        report.reason = "the run journal can no longer be read (" + waited.failure + ")";
      } else {
        report.reason =
            ostrelctl::no_outcome_text(judgement, command.timeout.value_or(std::chrono::seconds(0)).count());
      }
      break;
  }
  if (!report.serial && judgement.serial != 0) {
    report.serial = judgement.serial;
  }
  return report;
}

// The daemon opens the path from its own working directory, "/" once it has
// detached, so a relative path must be made absolute here. Every upgrade
// request carries an id of its own, so that its outcome can be found.
int send_upgrade(const char* program, const ostrelctl::command_line& command) {
  std::string path = command.argument;
  if (path.front() != '/') {
    const std::unique_ptr<char, decltype(&std::free)> working_directory(::getcwd(nullptr, 0), &std::free);
    if (!working_directory) {
      const std::string failure = std::string("Can not find the current directory: ") + std::strerror(errno);
      print_failure(program, failure);
      return not_sent(command, ostrelctl::exit_failure, {}, failure);
    }
    path = ostrelctl::make_absolute(path, working_directory.get());
  }
  const std::string request_id = ostrel::make_request_id();
  if (const std::optional<std::string> fault = ostrel::check_request_text(path, request_id)) {
    const std::string failure = "Can not use output path: " + *fault;
    return not_sent(command, usage_failure(program, failure), path, failure);
  }
  // The journal is opened before the request is sent, and read on from
  // there: no number of later runs and no restart can hide its run.
  std::optional<ostrelctl::journal_watch> watch;
  if (command.wait) {
    // Where there is no queue to send to, that is what the sender must learn.
    if (const std::optional<std::string> failure = ostrelctl::find_queue(command.key_file_path)) {
      print_failure(program, *failure);
      return not_sent(command, ostrelctl::exit_failure, path, *failure);
    }
    ostrelctl::watch_opening opening = ostrelctl::open_journal_watch(command.state_dir_path, request_id,
                                                                     ostrel::escape_control_characters(path));
    if (!opening.watch) {
      const std::string failure = "the daemon keeps no run journal (" + opening.failure + ")";
      print_failure(program, failure);
      return not_sent(command, ostrelctl::exit_no_outcome, path, failure);
    }
    watch = std::move(opening.watch);
    if (const std::optional<std::string> refusal = ostrelctl::refusal_to_send(*watch)) {
      print_failure(program, *refusal);
      return not_sent(command, ostrelctl::exit_no_outcome, path, *refusal);
    }
  }
  if (const std::optional<std::string> failure =
          ostrelctl::send_request(command.key_file_path, command.type, path, command.nowait, request_id)) {
    print_failure(program, *failure);
    return not_sent(command, ostrelctl::exit_failure, path, *failure);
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
  ostrelctl::wait_report report;
  try {
    report = judged_report(command, ostrelctl::wait_for_outcome(*watch, deadline));
  } catch (const std::exception& error) {
    report = {};
    report.reason = error.what();
  }
  report.sent = true;
  report.request_id = request_id;
  report.path = path;
  return report_wait(program, command, report);
}

int send_other(const char* program, const ostrelctl::command_line& command) {
  if (const std::optional<std::string> fault = ostrel::check_request_text(command.argument)) {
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
// fails the command, but the journal is still shown. The exit status is a
// health check's: see status_exit_status.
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
  const ostrelctl::daemon_check check = ostrelctl::check_daemon(
      report.reading.record.value_or(ostrel::daemon_record{}), command.state_dir_path);
  report.view = ostrelctl::describe_daemon(report.reading, report.reading.record && check.alive, now);
  report.journal_failure = check.journal_failure;
  if (check.journal_failure != 0 && (report.view.condition == ostrelctl::daemon_condition::stopped ||
                                     report.view.condition == ostrelctl::daemon_condition::not_running ||
                                     report.view.condition == ostrelctl::daemon_condition::no_record)) {
    // The lock tells of a daemon the journal can't show.
    report.view.condition = ostrelctl::daemon_condition::not_recording;
  }

  if (command.json) {
    (void)std::fputs(ostrelctl::format_status_json(queue, report, now).c_str(), stdout);
  } else if (const auto* view = std::get_if<ostrelctl::status_view>(&queue)) {
    (void)std::fputs(ostrelctl::format_status(*view).c_str(), stdout);
    (void)std::fputs(ostrelctl::format_daemon_report(report, now).c_str(), stdout);
  } else {
    (void)std::fputs(ostrelctl::format_daemon_report(report, now).c_str(), stdout);
  }
  const auto* missing = std::get_if<ostrelctl::queue_not_found>(&queue);
  if (missing != nullptr) {
    print_failure(program, missing->reason);
  }
  return ostrelctl::status_exit_status(missing == nullptr, report);
}

// A command line with --wait and --json that makes no sense still gets its
// JSON object, for a caller that reads nothing else.
int refuse_command_line(const char* program, const ostrelctl::parse_outcome& parsed) {
  const int status = usage_failure(program, parsed.error);
  if (!parsed.wait_given) {
    return status;
  }
  ostrelctl::command_line command;
  command.wait = true;
  command.json = parsed.json_given;
  return not_sent(command, status, {}, parsed.error.empty() ? "usage error" : "usage error: " + parsed.error);
}

// failure_status is set to the status for a failure of ostrelctl itself
// once the command line is read.
int run_command(const char* program, int argc, char** argv, int& failure_status) {
  const ostrelctl::parse_outcome parsed =
      ostrelctl::parse_command_line(argc, argv, ostrel::queue_key_path, ostrel::state_dir_path);
  failure_status = parsed.wait_given ? ostrelctl::exit_no_outcome : ostrelctl::exit_failure;
  // With --wait, a closed pipe on stdout must not end ostrelctl by SIGPIPE:
  // the shell would show 141, which tells "the script was killed by signal
  // 13". The write fails instead, and that is 125. Ignored until the end,
  // as the daemon does: a failure told on stderr after this keeps its 125.
  if (parsed.wait_given) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    (void)::sigaction(SIGPIPE, &ignore, nullptr);
  }
  int status = ostrelctl::exit_done;
  if (!parsed.command) {
    status = refuse_command_line(program, parsed);
  } else {
    const ostrelctl::command_line& command = *parsed.command;
    switch (command.what) {
      case ostrelctl::action::help:
        (void)std::fputs(
            ostrelctl::help_text(program, ostrel::queue_key_path, ostrel::state_dir_path).c_str(), stdout);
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
  }
  // GNU programs report a failed write of their output (a full disk, a closed pipe).
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    print_failure(program, std::string("write error: ") + std::strerror(errno));
    return failure_status;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "ostrelctl";
  int failure_status = ostrelctl::exit_failure;
  try {
    return run_command(program, argc, argv, failure_status);
  } catch (const std::exception& error) {
    // Only an allocation failure gets here.
    print_failure(program, error.what());
  } catch (...) {
    print_failure(program, "unexpected failure");
  }
  return failure_status;
}
