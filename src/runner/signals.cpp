#include "signals.hpp"

#include <setjmp.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "signal_policy.hpp"

namespace ostrel {
namespace {

// What the handler touches, and nothing else, lives at file level: the two
// flags, the jump guard, the start mask and the policy's sets, made from
// the table before the handler is installed.
// A SIGINT or a SIGTERM: the stop asked for.
volatile sig_atomic_t stop_received = 0;
volatile sig_atomic_t sighup_received = 0;
sigjmp_buf wait_jump;  // NOLINT(cert-err58-cpp)
volatile sig_atomic_t wait_armed = 0;
sigset_t start_mask;
// Outside the run: the signals that stop, those that reload; and those that
// end the process at once once a stop is asked for.
sigset_t stop_signals;
sigset_t reload_signals;
sigset_t end_at_once_signals;

void make_policy_sets() {
  stop_signals = signals_with_step(loop_phase::between_steps, signal_step::stop);
  reload_signals = signals_with_step(loop_phase::between_steps, signal_step::reload_go_on);
  end_at_once_signals = signals_with_step(loop_phase::stop_asked, signal_step::end_at_once);
}

// After a first stop signal, a second one of those ends the process; a
// sigaction each, which a handler may call.
void restore_default_end_at_once() {
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&end_at_once_signals, sig) == 1) {
      sigaction(sig, &default_action, nullptr);
    }
  }
}

void handle_signal(int sig) {
  const int saved_errno = errno;
  if (note_signal(sig) && wait_armed != 0) {
    wait_armed = 0;
    // Only the system call that the guard wraps is left behind (see guarded_wait).
    siglongjmp(wait_jump, 1);  // NOLINT(cert-err52-cpp)
  }
  errno = saved_errno;
}

bool take(volatile sig_atomic_t& flag) {
  if (flag == 0) {
    return false;
  }
  flag = 0;
  return true;
}

// The jump guard. Checking the flags and then blocking in msgrcv or sleep
// leaves an instant in which a signal would be recorded but the call would
// still block until the next message or the end of the pause, and a System V
// queue has no descriptor to wait on together with the signals. So, while
// such a call is about to run or runs, the handler jumps out of it instead
// of returning into it. What the jump asks, of this code alone:
//  - no object with a destructor lives between sigsetjmp and the wrapped
//    call, and the call is a bare system call that holds no state of ours,
//    so the jump leaves nothing half done;
//  - after a jump the handler's blocked set is still in force, so the mask
//    the daemon started with is put back;
//  - a jump loses msgrcv's result, also when a message was taken: the type
//    is set to 0 before the call, and a type other than 0 after the jump
//    shows that the message was taken.
long guarded_wait(long (*wait_function)(void*), void* argument) {
  // NOLINTNEXTLINE(cert-err52-cpp): see above
  if (sigsetjmp(wait_jump, 0) != 0) {
    sigprocmask(SIG_SETMASK, &start_mask, nullptr);
    return wait_interrupted;
  }
  wait_armed = 1;
  if (stop_received != 0 || sighup_received != 0) {
    wait_armed = 0;
    return wait_interrupted;
  }
  const long result = wait_function(argument);
  wait_armed = 0;
  return result;
}

struct receive_call {
  int queue_id;
  request_msg* message;
};

long receive_any(void* call) {
  const auto* receive = static_cast<const receive_call*>(call);
  return ::msgrcv(receive->queue_id, receive->message, request_text_max, 0, 0);
}

long sleep_for(void* seconds) { return ::sleep(*static_cast<unsigned*>(seconds)); }

}  // namespace

void install_signal_handlers() {
  sigprocmask(SIG_SETMASK, nullptr, &start_mask);
  make_policy_sets();
  struct sigaction action = {};
  action.sa_handler = handle_signal;
  action.sa_flags = SA_RESTART;
  // One handler at a time, so a jump never leaves a second one half done.
  action.sa_mask = signals_held(loop_phase::between_steps, disposition::caught);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&action.sa_mask, sig) == 1) {
      sigaction(sig, &action, nullptr);
    }
  }
}

void ignore_signals_from_the_start() {
  const sigset_t ignored = signals_held(loop_phase::between_steps, disposition::ignored);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&ignored, sig) == 1) {
      (void)std::signal(sig, SIG_IGN);
    }
  }
}

const sigset_t& original_signal_mask() { return start_mask; }

bool note_signal(int sig) {
  if (sigismember(&stop_signals, sig) == 1) {
    stop_received = 1;
    restore_default_end_at_once();
    return true;
  }
  if (sigismember(&reload_signals, sig) == 1) {
    sighup_received = 1;
    return true;
  }
  return false;
}

bool take_received(int sig) { return take(sig == SIGHUP ? sighup_received : stop_received); }

bool signal_received(int sig) { return (sig == SIGHUP ? sighup_received : stop_received) != 0; }

long receive_interruptibly(int queue_id, request_msg& message) {
  message.mtype = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  receive_call call{queue_id, &message};
  const long received = guarded_wait(receive_any, &call);
  if (received == wait_interrupted && message.mtype != 0) {
    return static_cast<long>(request_text_max);
  }
  return received;
}

long sleep_interruptibly(unsigned seconds) { return guarded_wait(sleep_for, &seconds); }

signal_mask_guard::signal_mask_guard(const sigset_t& set, int how) { ::sigprocmask(how, &set, &previous_); }

signal_mask_guard::~signal_mask_guard() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

disposition_guard::disposition_guard(int sig, void (*handler)(int)) : sig_(sig) {
  struct sigaction action = {};
  action.sa_handler = handler;
  ::sigaction(sig, &action, &previous_);
}

disposition_guard::~disposition_guard() { ::sigaction(sig_, &previous_, nullptr); }

}  // namespace ostrel
