#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "signal_policy.hpp"
#include "signals.hpp"
#include "stderr_reader.hpp"
#include "unique_fd.hpp"

// The wait for a running upgrade script: its signals, its stderr and its
// time-out in one ppoll.
namespace ostrel {

// The time-out of one run, with the values it started with: at the limit
// the script is asked to end (SIGTERM, which sudo passes on), after the
// grace it is made to (SIGKILL). No limit (timeout 0), no step. Times are
// passed in, so the table of steps can be checked without a clock.
class script_deadline {
 public:
  using clock = std::chrono::steady_clock;
  enum class deadline_action { none, terminate, kill };

  script_deadline(std::int32_t timeout, std::int32_t grace, clock::time_point started);

  // How long a wait may last from now until the next step: none for ever;
  // zero once it is due.
  [[nodiscard]] std::optional<clock::duration> time_left(clock::time_point now) const;
  [[nodiscard]] bool due(clock::time_point now) const;
  // The step due at now (none before its time), for a script not yet
  // reaped; the next one is then due a grace later, and after kill none is.
  deadline_action take_step(clock::time_point now);
  // The script has been reaped: no step is due from here on, whatever the time.
  void reaped() { next_step_at_.reset(); }
  // Whether terminate has been taken.
  [[nodiscard]] bool timed_out() const { return timed_out_; }

  [[nodiscard]] std::int32_t timeout() const { return timeout_; }
  [[nodiscard]] std::int32_t grace() const { return grace_; }

 private:
  std::int32_t timeout_;
  std::int32_t grace_;
  std::optional<clock::time_point> next_step_at_;
  bool timed_out_ = false;
};

// The signals around a script, for the wait's lifetime, which runs from
// before the script's start to the end of the wait for it: those the policy
// table takes while the script runs (SIGINT, SIGTERM, SIGHUP and SIGQUIT)
// are blocked and read from a signalfd, each then dropped or recorded and
// acted on as the table has it; so are the signals a new child resets
// (spawn.hpp) blocked, which the child must not take before it has. The script's end is its pidfd's;
// SIGCHLD has its default action for the wait where it is ignored (daemon
// mode: the kernel would reap the script before its status could be read).
// One sigprocmask at the start and one at the end; in daemon mode two
// sigaction more.
class script_wait {
 public:
  // kept_signals: the signalfd, made at the first wait and kept by the
  // caller for the next ones (the trivial figure: one signalfd less per
  // request); between waits it takes nothing, as nothing is blocked.
  explicit script_wait(unique_fd& kept_signals);

  // 0, or the errno that keeps the wait from being made; then no script
  // may start.
  [[nodiscard]] int failure() const { return failure_; }

  // Waits until pid (whose pidfd is pidfd) has ended and gives its status.
  // Returns 0, or the errno of the failed ppoll or waitpid: then the script
  // can not be waited for. Each signal taken meanwhile that the table does
  // not ignore is recorded and act is called with the phase (running_script,
  // stop_asked once a stop is held), which carries out the policy and
  // returns what comes next; first_step is what came of the signals acted
  // on before the start. The script's stderr, when it is a pipe, is read
  // meanwhile and drained once it has been reaped; the deadline's steps are
  // taken (and logged) only for a script not yet reaped.
  int until_ended(pid_t pid, int pidfd, int& status, script_deadline& deadline, stderr_reader* script_stderr,
                  next_step first_step, const std::function<next_step(loop_phase)>& act);

 private:
  void take_signals(const std::function<next_step(loop_phase)>& act);
  void follow(next_step step);

  sigset_t wait_set_;
  signal_mask_guard blocked_;
  int signals_;
  int failure_;
  std::optional<disposition_guard> child_default_;
  loop_phase phase_ = loop_phase::running_script;
};

}  // namespace ostrel
