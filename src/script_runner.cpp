/*
 * Starts the upgrade script and turns each way a run can finish into a run_end, telling the log on
 * the way. A run that was refused or didn't start carries an escaped reason; one that was waited
 * for carries a code decoded from its wait status.
 */
#include "script_runner.hpp"

#include <sys/wait.h>

#include <string>
#include <utility>

#include "escaping.hpp"
#include "host_paths.hpp"
#include "report.hpp"
#include "spawn.hpp"

namespace ostrel {
namespace {

void log_outcome(int status) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code == 0) {
      log_info("Upgrade script %s exited with status %d", upgrade_script_path, code);
    } else {
      log_error("Upgrade script %s exited with status %d", upgrade_script_path, code);
    }
  } else if (WIFSIGNALED(status)) {
    log_error("Upgrade script %s killed by signal %d", upgrade_script_path, WTERMSIG(status));
  }
}

}  // namespace

int start_upgrade_script(pid_t& pid, int output_fd, int stderr_fd) {
  const char* const argv[] = {sudo_path, "bash", upgrade_script_path, nullptr};
  return spawn_child(pid, sudo_path, argv, output_fd, stderr_fd);
}

run_end refused_run(const std::string& shown_path, const char* reason) {
  report_run_outcome("refused");
  log_and_print_failure(reason, "Can not open output file: %s", shown_path.c_str());
  run_end run;
  run.outcome = run_outcome::refused;
  run.reason = escape_control_characters(reason);
  return run;
}

run_end not_started_run(int error) {
  report_run_outcome("not-started");
  log_and_print_failure(error, "Can not start upgrade script: %s", upgrade_script_path);
  run_end run;
  run.outcome = run_outcome::not_started;
  run.reason = escape_control_characters(failure_reason(error).text());
  return run;
}

run_end ended_run(int wait_error, int status, bool timed_out, std::string stderr_last) {
  run_end run;
  // Moved in before the wait error is looked at, so the last stderr line is kept on that path too.
  run.stderr_last = std::move(stderr_last);
  if (wait_error != 0) {
    log_failure(wait_error, "Can not wait for upgrade script: %s", upgrade_script_path);
    // The child is beyond our reach; what became of it is unknown.
    run.outcome = run_outcome::not_started;
    run.reason = "Can not wait for upgrade script";
    return run;
  }
  // On Linux a status of 9 gives killed with code 9, and 256 gives exited with code 1.
  if (WIFSIGNALED(status)) {
    run.outcome = run_outcome::killed;
    run.code = WTERMSIG(status);
  } else {
    run.outcome = run_outcome::exited;
    run.code = WEXITSTATUS(status);
  }
  // Replaces the outcome but not the code: a script ended by the time-out's SIGTERM is timed_out
  // with code 15. log_outcome reads the status itself, so its line still says killed by signal 15.
  if (timed_out) {
    run.outcome = run_outcome::timed_out;
  }
  report_run_outcome(run_outcome_name(run.outcome), run.code);
  log_outcome(status);
  return run;
}

}  // namespace ostrel
