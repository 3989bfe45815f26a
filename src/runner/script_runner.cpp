#include "script_runner.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "escaping.hpp"
#include "host_paths.hpp"
#include "journal.hpp"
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

// The kernel gives a process's start time (field 22 of /proc/PID/stat) as
// the CLOCK_BOOTTIME of its creation in clock ticks, rounded down. The
// clock read just before the start and first thing in the child bounds
// that creation, so where both fall in the same tick, that tick is the
// start time, and /proc need not be read (an open, two reads and a close
// at every run).
// Whether this kernel counts so is checked against /proc at the first
// checks_before_trust runs whose bounds fall in one tick and /proc shows
// (a kernel that rounded to the nearer tick would disagree at about every
// other one); until then, once it has disagreed, and where the bounds span
// two ticks, /proc is read.
constexpr int checks_before_trust = 8;
int agreeing_checks = 0;
bool derivation_unsound = false;

std::uint64_t script_start_time(pid_t pid, std::uint64_t before_ns, std::uint64_t after_ns) {
  static const std::uint64_t tick_ns = 1'000'000'000U / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  const std::uint64_t first = before_ns / tick_ns;
  const bool one_tick = first == after_ns / tick_ns;
  if (one_tick && !derivation_unsound && agreeing_checks >= checks_before_trust) {
    return first;
  }
  const std::optional<std::uint64_t> read = process_start_time(pid);
  if (read && one_tick && !derivation_unsound) {
    if (*read == first) {
      ++agreeing_checks;
    } else {
      derivation_unsound = true;
    }
  }
  return read.value_or(0);
}

}  // namespace

int start_upgrade_script(pid_t& pid, unique_fd& pidfd, std::uint64_t& start_time, int output_fd,
                         int stderr_fd) {
  const char* const argv[] = {sudo_path, "bash", upgrade_script_path, nullptr};
  creation_bounds created;
  const int error = spawn_child(pid, pidfd, created, sudo_path, argv, output_fd, stderr_fd);
  if (error == 0) {
    start_time = script_start_time(pid, created.before_ns, created.after_ns);
  }
  return error;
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
  run.stderr_last = std::move(stderr_last);
  if (wait_error != 0) {
    log_failure(wait_error, "Can not wait for upgrade script: %s", upgrade_script_path);
    // The child is beyond our reach; what became of it is unknown.
    run.outcome = run_outcome::not_started;
    run.reason = "Can not wait for upgrade script";
    return run;
  }
  if (WIFSIGNALED(status)) {
    run.outcome = run_outcome::killed;
    run.code = WTERMSIG(status);
  } else {
    run.outcome = run_outcome::exited;
    run.code = WEXITSTATUS(status);
  }
  if (timed_out) {
    run.outcome = run_outcome::timed_out;
  }
  report_run_outcome(run_outcome_name(run.outcome), run.code);
  log_outcome(status);
  return run;
}

}  // namespace ostrel
