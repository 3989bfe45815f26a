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

#include "atomic_file.hpp"
#include "cancel_request.hpp"
#include "command_line.hpp"
#include "daemon_status.hpp"
#include "escaping.hpp"
#include "host_paths.hpp"
#include "journal.hpp"
#include "metrics.hpp"
#include "outcome.hpp"
#include "outcome_wait.hpp"
#include "protocol.hpp"
#include "queue_client.hpp"
#include "queue_listing.hpp"
#include "run_wait.hpp"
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

// What the wait learnt; what was sent is the caller's to fill in. When it
// gives up, it says where the request stands.
ostrelctl::wait_report judged_report(const ostrelctl::command_line& command, ostrelctl::journal_watch& watch,
                                     const std::string& request_id, const ostrelctl::wait_result& waited) {
  const ostrelctl::wait_judgement& judgement = waited.judgement;
  ostrelctl::wait_report report;
  if (judgement.verdict == ostrelctl::wait_verdict::served) {
    return ostrelctl::served_report(*judgement.run);
  }
  const ostrelctl::request_standing standing =
      ostrelctl::where_it_stands(watch, command.key_file_path, request_id, judgement);
  report.queue_position = standing.queue_position;
  switch (judgement.verdict) {
    case ostrelctl::wait_verdict::served:
      break;
    case ostrelctl::wait_verdict::daemon_stopped:
      // A request still queued is served at the next start.
      report.reason = "the daemon stopped before serving the request; " + standing.text +
                      (standing.queue_position || standing.text == "the request is still queued"
                           ? " and will be served at the next start"
                           : "");
      break;
    case ostrelctl::wait_verdict::daemon_gone:
      report.reason = "the daemon (pid " + std::to_string(judgement.daemon_pid) +
                      ") ended before serving the request; " + standing.text;
      break;
    case ostrelctl::wait_verdict::no_daemon:
      report.reason = "no daemon is running: the run journal names none; " + standing.text;
      break;
    case ostrelctl::wait_verdict::keep_waiting: {
      const long long seconds = command.timeout.value_or(std::chrono::seconds(0)).count();
      if (waited.interrupted_by != 0) {
        const char* name = ::sigabbrev_np(waited.interrupted_by);
        report.reason = "interrupted by " +
                        (name != nullptr ? "SIG" + std::string(name)
                                         : "signal " + std::to_string(waited.interrupted_by)) +
                        " before the outcome came; " + standing.text;
      } else if (waited.journal_failure != 0) {
        report.reason = "the daemon can no longer write its run journal (" +
                        std::string(std::strerror(waited.journal_failure)) +
                        "); the request may have been served";
      } else if (!waited.failure.empty()) {
        report.reason = "the run journal can no longer be read (" + waited.failure + "); " + standing.text;
      } else {
        report.reason = ostrelctl::no_outcome_text(seconds, standing.text);
      }
      break;
    }
  }
  if (!report.serial && judgement.serial != 0) {
    report.serial = judgement.serial;
  }
  return report;
}

// Waits with the watch, from now to the timeout; any failure on the way is
// "no outcome", as for a request sent.
ostrelctl::wait_report waited_report(const ostrelctl::command_line& command, ostrelctl::journal_watch& watch,
                                     const std::string& request_id) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (command.timeout) {
    deadline = std::chrono::steady_clock::now() + *command.timeout;
  }
  try {
    return judged_report(command, watch, request_id, ostrelctl::wait_for_outcome(watch, deadline));
  } catch (const std::exception& error) {
    ostrelctl::wait_report report;
    report.reason = error.what();
    return report;
  }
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
  // Sent: any failure from here on ends with "no outcome", not with 1. The
  // timeout counts from when the request is queued.
  ostrelctl::wait_report report = waited_report(command, *watch, request_id);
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

// wait --id or --serial: a request that another program sent, already ended
// or still to come.
int wait_for_run(const char* program, const ostrelctl::command_line& command) {
  ostrelctl::run_wanted wanted;
  wanted.request_id = command.request_id;
  wanted.serial = command.serial;
  if (!command.run_path.empty()) {
    std::string path = command.run_path;
    if (path.front() != '/') {
      const std::unique_ptr<char, decltype(&std::free)> working_directory(::getcwd(nullptr, 0), &std::free);
      if (!working_directory) {
        const std::string failure =
            std::string("Can not find the current directory: ") + std::strerror(errno);
        print_failure(program, failure);
        ostrelctl::wait_report report;
        report.reason = failure;
        return finish_wait(command, report);
      }
      path = ostrelctl::make_absolute(path, working_directory.get());
    }
    wanted.path = path;
  }
  ostrelctl::run_wait_opening opening =
      ostrelctl::open_run_wait(command.key_file_path, command.state_dir_path, wanted);
  if (!opening.watch) {
    print_failure(program, opening.failure);
    ostrelctl::wait_report report;
    report.path = opening.path;
    report.reason = opening.failure;
    return finish_wait(command, report);
  }
  ostrelctl::wait_report report = waited_report(command, *opening.watch, opening.request_id);
  report.sent = true;
  report.request_id = opening.request_id;
  report.path = opening.path;
  if (report.path.empty() && report.serial) {
    report.path = "run " + std::to_string(*report.serial);
  }
  return report_wait(program, command, report);
}

int list_queue(const char* program, const ostrelctl::command_line& command) {
  const auto listing = ostrelctl::list_queue(command.key_file_path);
  const auto* listed = std::get_if<ostrelctl::queue_listing>(&listing);
  if (command.json) {
    (void)std::fputs(ostrelctl::format_queue_json(listing).c_str(), stdout);
  } else if (listed != nullptr) {
    (void)std::fputs(ostrelctl::format_queue_listing(*listed).c_str(), stdout);
  }
  if (listed == nullptr) {
    print_failure(program, std::get<ostrelctl::queue_not_found>(listing).reason);
    return ostrelctl::exit_failure;
  }
  return ostrelctl::exit_done;
}

int cancel(const char* program, const ostrelctl::command_line& command) {
  const ostrelctl::cancel_result result =
      ostrelctl::cancel_request(command.key_file_path, command.state_dir_path, command.request_id);
  const bool cancelled = result.verdict == ostrelctl::cancel_verdict::cancelled;
  if (command.json) {
    (void)std::fputs(ostrelctl::format_cancel_json(command.request_id, result).c_str(), stdout);
  }
  if (!cancelled) {
    print_failure(program, result.reason);
    return ostrelctl::exit_failure;
  }
  const std::string line = std::string(program) + ": request " + command.request_id +
                           " cancelled: the daemon takes it in its turn and does not run it\n";
  (void)std::fputs(line.c_str(), command.json ? stderr : stdout);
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
      report.reading.daemon.value_or(ostrel::journal_daemon{}), command.state_dir_path);
  report.view = ostrelctl::describe_daemon(report.reading, report.reading.daemon && check.alive, now);
  report.journal_failure = check.journal_failure;
  if (check.journal_failure != 0 && (report.view.condition == ostrelctl::daemon_status::stopped ||
                                     report.view.condition == ostrelctl::daemon_status::not_running ||
                                     report.view.condition == ostrelctl::daemon_status::no_record)) {
    // The lock tells of a daemon the journal can't show.
    report.view.condition = ostrelctl::daemon_status::not_recording;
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

// The metrics, from the journal read once from its start. A journal that is
// not there yet counts no run; one that can't be read leaves FILE as it was,
// so that a stale file shows (node_exporter gives its mtime) rather than
// counters that went back to 0. A queue that can't be read only leaves out
// its depth.
int show_metrics(const char* program, const ostrelctl::command_line& command) {
  ostrelctl::metrics_fold fold;
  const int error = ostrelctl::read_metrics(command.state_dir_path, fold);
  ostrelctl::journal_reading reading;
  if (error != 0) {
    reading = ostrelctl::failed_reading(command.state_dir_path, error);
  } else if (fold.fold().has_daemon()) {
    reading.source = ostrelctl::journal_source::read;
    reading.daemon = fold.fold().daemon();
  } else {
    reading.source = ostrelctl::journal_source::malformed;
  }
  if (reading.source == ostrelctl::journal_source::unreadable ||
      reading.source == ostrelctl::journal_source::malformed) {
    print_failure(program, ostrelctl::missing_journal_reason(reading, command.state_dir_path));
    return ostrelctl::exit_failure;
  }
  ostrelctl::metrics_input input;
  input.source = reading.source;
  input.runs = fold.metrics();
  const bool daemon_exists = reading.daemon && ostrelctl::daemon_alive(*reading.daemon);
  const ostrelctl::daemon_status condition =
      ostrelctl::describe_daemon(reading, daemon_exists, ostrel::now_epoch_ms()).condition;
  input.serving = condition == ostrelctl::daemon_status::waiting ||
                  condition == ostrelctl::daemon_status::running ||
                  condition == ostrelctl::daemon_status::pausing;
  const auto queue = ostrelctl::read_queue_status(command.key_file_path);
  if (const auto* status = std::get_if<ostrelctl::queue_status>(&queue)) {
    input.queue_messages = status->messages;
  }
  const std::string text = ostrelctl::format_metrics(input);
  if (command.output_path.empty()) {
    (void)std::fputs(text.c_str(), stdout);
    return ostrelctl::exit_done;
  }
  if (const std::optional<std::string> failure = ostrelctl::replace_file(command.output_path, text, 0644)) {
    print_failure(program, *failure);
    return ostrelctl::exit_failure;
  }
  return ostrelctl::exit_done;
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
      case ostrelctl::action::queue:
        status = list_queue(program, command);
        break;
      case ostrelctl::action::cancel:
        status = cancel(program, command);
        break;
      case ostrelctl::action::wait:
        status = wait_for_run(program, command);
        break;
      case ostrelctl::action::metrics:
        status = show_metrics(program, command);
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
