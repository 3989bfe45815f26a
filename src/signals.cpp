#include "signals.hpp"

#include <setjmp.h>

#include <cerrno>
#include <cstdio>

#include "config.hpp"
#include "daemon.hpp"
#include "detach.hpp"
#include "request_service.hpp"

namespace ostrel {

volatile sig_atomic_t sigint_received = 0;
volatile sig_atomic_t sighup_received = 0;

namespace {

sigset_t start_mask;

// Checking a flag and then blocking in msgrcv or sleep leaves an instant in
// which a signal would be recorded but the call would still block until the
// next message or the end of the pause. So, while such a call is about to
// run or runs, the handler jumps out of it instead of returning into it.
sigjmp_buf wait_jump;  // NOLINT(cert-err58-cpp)
volatile sig_atomic_t wait_armed = 0;

void restore_default_sigint() {
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(SIGINT, &default_action, nullptr);
}

}  // namespace

void handle_signal(int sig) {
  const int saved_errno = errno;
  if (sig == SIGINT) {
    sigint_received = 1;
    restore_default_sigint();
  } else if (sig == SIGHUP) {
    sighup_received = 1;
  } else {
    return;
  }
  if (wait_armed != 0) {
    wait_armed = 0;
    // Only the syscall that the guard wraps is left behind; it holds no state.
    siglongjmp(wait_jump, 1);  // NOLINT(cert-err52-cpp)
  }
  errno = saved_errno;
}

void install_signal_handlers() {
  sigprocmask(SIG_SETMASK, nullptr, &start_mask);
  struct sigaction action = {};
  action.sa_handler = handle_signal;
  action.sa_flags = SA_RESTART;
  // One handler at a time, so a jump never leaves a second one half done.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGHUP);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

void ignore_broken_pipes() { (void)std::signal(SIGPIPE, SIG_IGN); }

const sigset_t& original_signal_mask() { return start_mask; }

void record_signal(int sig) {
  if (sig == SIGINT) {
    sigint_received = 1;
    restore_default_sigint();
  } else if (sig == SIGHUP) {
    sighup_received = 1;
  }
}

bool signal_pending() { return sigint_received != 0 || sighup_received != 0; }

void take_pending_reload() {
  if (sighup_received != 0) {
    sighup_received = 0;
    write_log_notice("Debug: reloading daemon config file ...\n");
    read_conf_file(1);
    check_queue_key();
  }
}

void take_pending_signals() {
  take_pending_reload();
  if (sigint_received != 0) {
    sigint_received = 0;
    write_log_notice("Debug: stopping daemon ...\n");
    release_pid_file();
    running = 0;
  }
}

long interruptible_wait(long (*wait_function)(void*), void* argument) {
  // NOLINTNEXTLINE(cert-err52-cpp): see wait_jump
  if (sigsetjmp(wait_jump, 0) != 0) {
    // The handler's blocked set stays in force after a jump; lift it.
    sigprocmask(SIG_SETMASK, &start_mask, nullptr);
    return wait_interrupted;
  }
  wait_armed = 1;
  if (signal_pending()) {
    wait_armed = 0;
    return wait_interrupted;
  }
  const long result = wait_function(argument);
  wait_armed = 0;
  return result;
}

}  // namespace ostrel
