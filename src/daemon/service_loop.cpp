#include "service_loop.hpp"

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "detach.hpp"
#include "escaping.hpp"
#include "journal.hpp"
#include "output_file.hpp"
#include "protocol.hpp"
#include "report.hpp"
#include "request_queue.hpp"
#include "script_runner.hpp"
#include "script_wait.hpp"
#include "service_manager.hpp"
#include "signal_policy.hpp"
#include "signals.hpp"
#include "stderr_reader.hpp"
#include "unique_fd.hpp"

namespace ostrel {
namespace {

void write_log_notice(daemon_state& state, const char* notice) {
  if (const log_stream_error failure = state.log_stream.write_notice(notice); failure.error != 0) {
    on_log_stream_failure(state, state.log_stream.name(), failure);
  }
}

void reload_configuration(daemon_state& state) {
  service_manager::reloading();
  write_log_notice(state, "Debug: reloading daemon config file ...\n");
  apply_conf_file(state, conf_read::reload);
  check_queue_key(state.served_key);
  state.journal.retry();
  service_manager::reloaded();
}

void stop_now(daemon_state& state) {
  write_log_notice(state, "Debug: stopping daemon ...\n");
  state.pid_file.release();
  state.running = false;
}

// What comes after a reload, as the table's step has it.
next_step after_reload(signal_step step) {
  switch (step) {
    case signal_step::reload_wait_on:
      return next_step::wait_on;
    case signal_step::reload_end_pause:
      return next_step::end_wait;
    default:
      return next_step::go_on;
  }
}

// Carries out the policy's steps for the signals recorded so far, SIGHUP
// first, and says what comes next. A held stop stays recorded, for the step
// after the script. A log stream that failed in a notice stops the daemon as
// well, once no script runs.
next_step act_on_signals(daemon_state& state, loop_phase phase) {
  next_step next = next_step::go_on;
  if (take_received(SIGHUP)) {
    reload_configuration(state);
    next = after_reload(signal_policy(phase, SIGHUP));
  }
  if (signal_received(SIGINT)) {
    switch (signal_policy(phase, SIGINT)) {
      case signal_step::stop:
        (void)take_received(SIGINT);
        stop_now(state);
        next = next_step::stop;
        break;
      case signal_step::hold_stop:
      case signal_step::end_at_once:
        // From a held stop on, a further one ends the daemon by its
        // default action; the one recorded waits for the script's end.
        next = next_step::stop_after_script;
        break;
      default:
        break;
    }
  }
  const bool script_runs = phase == loop_phase::running_script || phase == loop_phase::stop_asked;
  if (!state.running && !script_runs) {
    return next_step::stop;
  }
  return next;
}

// Waits for the next request; what a signal meanwhile does is the policy's.
// None once a stop is asked for; interrupted when the wait ends without a
// message, for the next cycle to start at once.
std::optional<receive_result> wait_for_request(daemon_state& state, int queue_id, request_msg& request,
                                               std::size_t& text_length) {
  for (;;) {
    const receive_result outcome = receive_request(queue_id, request, text_length);
    if (outcome != receive_result::interrupted) {
      return outcome;
    }
    switch (act_on_signals(state, loop_phase::waiting_for_message)) {
      case next_step::stop:
        return std::nullopt;
      case next_step::wait_on:
        continue;
      default:
        return outcome;
    }
  }
}

void pause_between_cycles(daemon_state& state) {
  // A signal taken since the receive is acted on here, so that it doesn't
  // cut short the pause that follows.
  const next_step before = act_on_signals(state, loop_phase::between_steps);
  if (before == next_step::stop || before == next_step::end_wait || state.settings.pause == 0) {
    return;
  }
  service_manager::pausing(state.settings.pause);
  using clock = std::chrono::steady_clock;
  const clock::time_point end = clock::now() + std::chrono::seconds(state.settings.pause);
  for (unsigned left = static_cast<unsigned>(state.settings.pause);
       sleep_interruptibly(left) == wait_interrupted;) {
    if (act_on_signals(state, loop_phase::pausing) != next_step::wait_on) {
      return;
    }
    const auto rest = std::chrono::ceil<std::chrono::seconds>(end - clock::now()).count();
    if (rest <= 0) {
      return;
    }
    left = static_cast<unsigned>(rest);
  }
}

// A run's end recorded, and then its waiter woken, which finds the end in
// the journal.
void record_end(daemon_state& state, const run_end& end, std::string_view request_id) {
  state.journal.ended(end);
  state.waiters.wake(request_id);
}

// A type-1 request dropped unserved is still taken and ended in the journal,
// so that a sender waiting for its outcome learns that it was not served.
void journal_refused(daemon_state& state, const request_msg& message, std::size_t received,
                     const char* reason) {
  if (view_request(message, received).type != upgrade_request_type) {
    return;
  }
  const std::string escaped_path =
      escape_control_characters(view_request(message, received).output_path.value_or(""));
  const std::string_view request_id = find_request_id(message.mtext, received).value_or("");
  (void)state.journal.taken(escaped_path, request_id);
  run_end end;
  end.outcome = run_outcome::refused;
  end.reason = escape_control_characters(reason);
  record_end(state, end, request_id);
}

// After a type-1 request: the daemon pauses until the pause has passed, or
// waits when there is none (0).
epoch_ms rest_until(const daemon_state& state) {
  return state.settings.pause > 0 ? now_epoch_ms() + epoch_ms{state.settings.pause} * 1000 : 0;
}

void journal_rest(daemon_state& state) {
  if (const epoch_ms until = rest_until(state); until != 0) {
    state.journal.pausing(until);
  } else {
    state.journal.waiting();
  }
}

// A run's end and the rest after it, in one write; then its waiter is
// woken, and finds the end in the journal.
void record_end_and_rest(daemon_state& state, const run_end& end, std::string_view request_id) {
  state.journal.ended_then_rest(end, rest_until(state));
  state.waiters.wake(request_id);
}

void show_request(const request_view& view) {
  std::printf("\nTesing...... Type:%ld      %.*s\n", view.type, static_cast<int>(view.shown_text.size()),
              view.shown_text.data());
}

// A taken request's run: the output opened, the script started and waited
// for, and how it ended.
run_end run_upgrade_script(daemon_state& state, const char* output_path, const std::string& shown_path,
                           std::uint64_t serial, std::string_view request_id) {
  const char* refusal = nullptr;
  own_files::file_identity journal;
  if (const auto& held = state.journal.identity()) {
    journal = {true, held->device, held->inode};
  }
  unique_fd output =
      open_output_file(output_path, state.held_files, journal, state.cancels, state.waiters, refusal);
  if (!output.valid()) {
    return refused_run(shown_path, refusal);
  }
  log_info("Running upgrade script %s, output to %s", upgrade_script_path, shown_path.c_str());

  // The run's signals last as long as the wait: the outcome is logged
  // between steps.
  std::optional<script_wait> wait(std::in_place, state.script_signals);
  // A SIGHUP that came since the message arrived is acted on before the start.
  const next_step first_step = act_on_signals(state, loop_phase::running_script);
  std::optional<stderr_reader> script_stderr;
  if (state.read_script_stderr) {
    script_stderr.emplace(open_stderr_pipe());
  }
  pid_t pid = 0;
  unique_fd pidfd;
  std::uint64_t start_time = 0;
  const int error = wait->failure() != 0
                        ? wait->failure()
                        : start_upgrade_script(pid, pidfd, start_time, output.get(),
                                               script_stderr ? script_stderr->write_end() : -1);
  output.reset();
  if (error != 0) {
    return not_started_run(error);
  }
  // The limits as they are when the script starts, after a SIGHUP that came
  // before; one during the run changes only the next run's.
  script_deadline deadline(state.settings.script_timeout, state.settings.script_kill_grace,
                           script_deadline::clock::now());
  state.journal.started(pid, start_time);
  service_manager::running(shown_path, request_id, serial);

  int status = 0;
  const int wait_error =
      wait->until_ended(pid, pidfd.get(), status, deadline, script_stderr ? &*script_stderr : nullptr,
                        first_step, [&state](loop_phase phase) { return act_on_signals(state, phase); });
  wait.reset();
  return ended_run(wait_error, status, deadline.timed_out(),
                   script_stderr ? script_stderr->last_line() : std::string());
}

// A request whose id was cancelled while it was queued is taken in its turn
// and ended as cancelled, never run; none when there is no cancel of it.
std::optional<run_end> cancelled_run(const daemon_state& state, std::string_view request_id,
                                     const std::string& shown_path) {
  if (!is_cancellable_request_id(request_id)) {
    return std::nullopt;
  }
  run_end end;
  const int error = state.cancels.take(request_id, end.cancelled_at);
  if (error != 0) {
    if (error != ENOENT) {
      log_failure(error, "Can not look for a cancel of request %.*s", static_cast<int>(request_id.size()),
                  request_id.data());
    }
    return std::nullopt;
  }
  end.outcome = run_outcome::cancelled;
  log_info("Request %.*s for %s was cancelled: not run", static_cast<int>(request_id.size()),
           request_id.data(), shown_path.c_str());
  report_run_outcome(run_outcome_name(end.outcome));
  return end;
}

// A type-1 request's life: the queue checked, the take recorded, a cancel
// looked for, the run, its end and the rest after it recorded.
void serve_upgrade_request(daemon_state& state, int queue_id, const request_msg& request,
                           std::size_t received, const refusal_callback& on_refused) {
  const request_view view = view_request(request, received);
  if (!request_trusted(queue_id, request, received, on_refused)) {
    journal_rest(state);
    return;
  }
  show_request(view);
  const std::string shown_path = escape_control_characters(*view.output_path);
  const std::string_view request_id = find_request_id(request.mtext, received).value_or("");
  // An id trailer that is not valid is ignored and the request served, but
  // its sender must be able to learn why its waiter found nothing.
  const std::optional<std::string> id_fault = request_id_trailer_fault(request.mtext, received);
  const std::uint64_t serial = state.journal.taken(shown_path, request_id, id_fault.value_or(""));
  if (serial == 0) {
    // The journal's serials are used up: no run it could not tell.
    journal_rest(state);
    return;
  }
  if (state.journal.failing()) {
    // Its waiter looks now, while the lock marks the failure, and learns
    // that what becomes of the run may not be written down.
    state.waiters.wake(request_id);
  }
  // Every line logged about the run carries its serial, path and id.
  const run_report_scope about_run(serial, request_id, shown_path);
  if (id_fault) {
    log_warning("Request id of the request for %s ignored: %s", shown_path.c_str(), id_fault->c_str());
  }
  if (const std::optional<run_end> cancelled = cancelled_run(state, request_id, shown_path)) {
    record_end_and_rest(state, *cancelled, request_id);
    return;
  }
  record_end_and_rest(
      state, run_upgrade_script(state, view.output_path->data(), shown_path, serial, request_id), request_id);
}

// One script at a time holds across a crash: a script that an earlier
// daemon left running ends before any request is served. False when a stop
// is asked for meanwhile.
bool wait_for_left_script(daemon_state& state) {
  const int script = state.journal.left_script_fd();
  if (script < 0) {
    return true;
  }
  for (;;) {
    if (act_on_signals(state, loop_phase::waiting_for_message) == next_step::stop) {
      return false;
    }
    // Woken by a signal too; the second bounds the wait for one that came
    // just before the poll.
    pollfd ended = {script, POLLIN, 0};
    if (::poll(&ended, 1, 1000) > 0) {
      break;
    }
  }
  state.journal.end_left_run();
  state.journal.waiting();
  return true;
}

std::int32_t next_counter(std::int32_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) + 1U);
}

}  // namespace

void apply_conf_file(daemon_state& state, conf_read kind) {
  if (!state.options.conf_file_name) {
    return;
  }
  if (const std::optional<daemon_settings> read =
          read_conf_file(state.options.conf_file_name->c_str(), state.settings, state.app_name, kind)) {
    state.settings = *read;
  }
}

void on_log_stream_failure(daemon_state& state, const char* name, log_stream_error failure) {
  if (!state.log_stream_failed) {
    report_log_stream_failure(name, failure);
  }
  state.log_stream_failed = true;
  state.running = false;
}

int serve_requests(daemon_state& state, int queue_id) {
  // The one receive buffer. Its text bytes are all zero before every
  // receive, so that a text is NUL-terminated however it arrived.
  request_msg request = {};
  const refusal_callback on_refused = [&state](const request_msg& message, std::size_t received,
                                               const char* reason) {
    journal_refused(state, message, received, reason);
  };
  if (!wait_for_left_script(state)) {
    return state.log_stream_failed ? 1 : 0;
  }
  while (state.running) {
    if (act_on_signals(state, loop_phase::between_steps) == next_step::stop) {
      break;
    }
    if (const log_stream_error failure = state.log_stream.write_heartbeat(state.counter);
        failure.error != 0) {
      on_log_stream_failure(state, state.log_stream.name(), failure);
      return 1;
    }
    state.counter = next_counter(state.counter);
    (void)std::fputs("receiving msg..... \n", stdout);
    service_manager::waiting();

    std::size_t text_length = 0;
    const std::optional<receive_result> outcome = wait_for_request(state, queue_id, request, text_length);
    if (!outcome) {
      break;
    }
    if (*outcome == receive_result::interrupted) {
      continue;
    }
    if (*outcome == receive_result::message) {
      // The NUL after the received bytes makes the path a C string.
      request.mtext[text_length] = '\0';
      const request_view view = view_request(request, text_length);
      if (view.output_path) {
        serve_upgrade_request(state, queue_id, request, text_length, on_refused);
      } else {
        // Other types are only shown: they cost no check and no journal line.
        show_request(view);
      }
    }
    std::memset(request.mtext, 0, text_length);
    pause_between_cycles(state);
  }
  return state.log_stream_failed ? 1 : 0;
}

}  // namespace ostrel
