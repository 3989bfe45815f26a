#include "script_runner.hpp"

#include <sys/wait.h>

#include <functional>
#include <optional>
#include <string>

#include "escaping.hpp"
#include "host_paths.hpp"
#include "output_file.hpp"
#include "report.hpp"
#include "script_wait.hpp"
#include "signals.hpp"
#include "spawn.hpp"
#include "stderr_reader.hpp"
#include "unique_fd.hpp"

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

void set_outcome(run_end& run, int status) {
  if (WIFSIGNALED(status)) {
    run.outcome = run_outcome::killed;
    run.code = WTERMSIG(status);
  } else {
    run.outcome = run_outcome::exited;
    run.code = WEXITSTATUS(status);
  }
}

}  // namespace

run_end run_upgrade_script(daemon_state& state, const char* output_path,
                           const std::function<void(pid_t)>& on_started) {
  run_end run;
  const std::string shown_path = escape_control_characters(output_path);
  const char* refusal = nullptr;
  unique_fd output = open_output_file(state, output_path, refusal);
  if (!output.valid()) {
    report_run_outcome("refused");
    log_and_print_failure(refusal, "Can not open output file: %s", shown_path.c_str());
    run.outcome = run_outcome::refused;
    run.reason = escape_control_characters(refusal);
    return run;
  }
  log_info("Running upgrade script %s, output to %s", upgrade_script_path, shown_path.c_str());

  script_wait wait;
  // Acts on a SIGHUP that came since the message arrived, before the start.
  const next_step first_step = act_on_signals(state, daemon_phase::running_script);
  std::optional<stderr_reader> script_stderr;
  if (state.options.run_as_daemon == 1) {
    script_stderr.emplace(open_stderr_pipe());
  }

  const char* const argv[] = {sudo_path, "bash", upgrade_script_path, nullptr};
  pid_t pid = 0;
  const int error = wait.failure() != 0 ? wait.failure()
                                        : spawn_child(pid, sudo_path, argv, output.get(),
                                                      script_stderr ? script_stderr->write_end() : -1);
  output.reset();
  if (error != 0) {
    report_run_outcome("not-started");
    log_and_print_failure(error, "Can not start upgrade script: %s", upgrade_script_path);
    run.outcome = run_outcome::not_started;
    run.reason = escape_control_characters(failure_reason(error).text());
    return run;
  }
  // The limits as they are when the script starts, after a SIGHUP that came
  // before; one during the run changes only the next run's.
  script_deadline deadline(state.script_timeout, state.script_kill_grace, script_deadline::clock::now());
  on_started(pid);
  const std::optional<int> status =
      wait.until_ended(pid, deadline, script_stderr ? &*script_stderr : nullptr, first_step,
                       [&state] { return act_on_signals(state, daemon_phase::running_script); });
  if (script_stderr) {
    run.stderr_last = script_stderr->last_line();
  }
  if (status) {
    set_outcome(run, *status);
    if (deadline.timed_out()) {
      run.outcome = run_outcome::timed_out;
    }
    report_run_outcome(run_outcome_name(run.outcome), run.code);
    log_outcome(*status);
  } else {
    // The child is beyond our reach; what became of it is unknown.
    run.outcome = run_outcome::not_started;
    run.reason = "Can not wait for upgrade script";
  }
  return run;
}

}  // namespace ostrel
