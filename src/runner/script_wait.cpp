#include "script_wait.hpp"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>

#include "host_paths.hpp"
#include "report.hpp"
#include "spawn.hpp"

namespace ostrel {
namespace {

// What the signalfd takes: what the table takes while the script runs.
sigset_t signals_of_the_wait() { return signals_held(loop_phase::running_script, disposition::taken); }

// What a held stop unblocks: what the run takes and the stop asked does not.
sigset_t unblocked_when_a_stop_is_asked(const sigset_t& wait_set) {
  const sigset_t still_taken = signals_held(loop_phase::stop_asked, disposition::taken);
  sigset_t set;
  sigemptyset(&set);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&wait_set, sig) == 1 && sigismember(&still_taken, sig) != 1) {
      sigaddset(&set, sig);
    }
  }
  return set;
}

// What is blocked for the run: those, and what spawn_child needs blocked.
sigset_t blocked_for_the_run(const sigset_t& wait_set) {
  sigset_t set;
  sigorset(&set, &wait_set, &signals_held_at_spawn());
  return set;
}

// What ppoll waits at most: null for ever.
const timespec* poll_timeout(const std::optional<script_deadline::clock::duration>& left, timespec& storage) {
  if (!left) {
    return nullptr;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*left);
  storage.tv_sec = static_cast<time_t>(seconds.count());
  storage.tv_nsec =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(*left - seconds).count());
  return &storage;
}

void take_deadline_step(const script_deadline& deadline, script_deadline::deadline_action step, pid_t pid) {
  switch (step) {
    case script_deadline::deadline_action::none:
      return;
    case script_deadline::deadline_action::terminate:
      log_error("Upgrade script %s timed out after %d seconds", upgrade_script_path, deadline.timeout());
      (void)::kill(pid, SIGTERM);
      return;
    case script_deadline::deadline_action::kill:
      (void)::kill(pid, SIGKILL);
      log_error("Upgrade script %s killed after a grace of %d seconds", upgrade_script_path,
                deadline.grace());
      return;
  }
}

// -1 with errno when it can't be made.
int kept_signalfd(unique_fd& kept, const sigset_t& set) {
  if (!kept.valid()) {
    kept.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  }
  return kept.get();
}

}  // namespace

script_deadline::script_deadline(std::int32_t timeout, std::int32_t grace, clock::time_point started)
    : timeout_(timeout), grace_(grace) {
  if (timeout_ > 0) {
    next_step_at_ = started + std::chrono::seconds(timeout_);
  }
}

std::optional<script_deadline::clock::duration> script_deadline::time_left(clock::time_point now) const {
  if (!next_step_at_) {
    return std::nullopt;
  }
  return std::max(clock::duration::zero(), *next_step_at_ - now);
}

bool script_deadline::due(clock::time_point now) const { return next_step_at_ && now >= *next_step_at_; }

script_deadline::deadline_action script_deadline::take_step(clock::time_point now) {
  if (!due(now)) {
    return deadline_action::none;
  }
  if (!timed_out_) {
    timed_out_ = true;
    next_step_at_ = now + std::chrono::seconds(grace_);
    return deadline_action::terminate;
  }
  next_step_at_.reset();
  return deadline_action::kill;
}

script_wait::script_wait(unique_fd& kept_signals)
    : wait_set_(signals_of_the_wait()),
      blocked_(blocked_for_the_run(wait_set_)),
      signals_(kept_signalfd(kept_signals, wait_set_)),
      failure_(signals_ >= 0 ? 0 : errno) {
  // Ignored (daemon mode), SIGCHLD would have the kernel reap the script
  // before its status could be read; the scan of the dispositions tells.
  if (sigismember(&signals_held_at_spawn(), SIGCHLD) == 1) {
    child_default_.emplace(SIGCHLD, SIG_DFL);
  }
}

int script_wait::until_ended(pid_t pid, int pidfd, int& status, script_deadline& deadline,
                             stderr_reader* script_stderr, next_step first_step,
                             const std::function<next_step(loop_phase)>& act) {
  follow(first_step);
  timespec timeout = {};
  for (;;) {
    std::array<pollfd, 3> watched = {
        {{signals_, POLLIN, 0},
         {pidfd, POLLIN, 0},
         {script_stderr != nullptr ? script_stderr->descriptor() : -1, POLLIN, 0}}};
    // The one place that blocks while the script runs.
    const timespec* limit = poll_timeout(deadline.time_left(script_deadline::clock::now()), timeout);
    if (::ppoll(watched.data(), watched.size(), limit, nullptr) < 0 && errno != EINTR) {
      return errno;
    }
    if (watched[2].revents != 0) {
      script_stderr->read_some();
    }
    if (watched[0].revents != 0) {
      take_signals(act);
    }
    const bool child_ended = watched[1].revents != 0;
    // The reap comes before the deadline: a script that has ended is not
    // timed out, however late this wake-up (a stalled system log, a stopped
    // daemon), and is sent no signal. Unreaped, its pid can't be another
    // process's.
    if (!child_ended && !deadline.due(script_deadline::clock::now())) {
      continue;
    }
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) {
      deadline.reaped();
      if (script_stderr != nullptr) {
        script_stderr->drain();
      }
      return 0;
    }
    if (reaped < 0 && errno != EINTR) {
      return errno;
    }
    take_deadline_step(deadline, deadline.take_step(script_deadline::clock::now()), pid);
  }
}

// Records the signals taken and acts on them, as the table has it for the
// phase: one it ignores (SIGQUIT) is dropped. One at a time: a stop signal
// that a held stop has unblocked must meet its default action, not wait in
// the signalfd's queue behind the first.
void script_wait::take_signals(const std::function<next_step(loop_phase)>& act) {
  signalfd_siginfo taken = {};
  while (::read(signals_, &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken)) {
    const int sig = static_cast<int>(taken.ssi_signo);
    if (signal_policy(phase_, sig) == signal_step::ignored) {
      continue;
    }
    if (note_signal(sig)) {
      follow(act(phase_));
    }
  }
}

// From a held stop on, the signals the table then has end the daemon at
// once (a second SIGINT or SIGTERM) must, also while a script hangs: they
// are no longer blocked, and note_signal gave them their default action.
void script_wait::follow(next_step step) {
  if (step != next_step::stop_after_script || phase_ == loop_phase::stop_asked) {
    return;
  }
  phase_ = loop_phase::stop_asked;
  const sigset_t unblocked = unblocked_when_a_stop_is_asked(wait_set_);
  ::sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
}

}  // namespace ostrel
