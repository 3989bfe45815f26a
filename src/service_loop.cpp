#include "service_loop.hpp"

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "escaping.hpp"
#include "journal.hpp"
#include "protocol.hpp"
#include "report.hpp"
#include "request_queue.hpp"
#include "script_runner.hpp"
#include "service_manager.hpp"
#include "signals.hpp"

namespace ostrel {
namespace {

// Waits for the next request; what a signal meanwhile does is the policy's.
// None once a stop is asked for.
std::optional<receive_outcome> wait_for_request(daemon_state& state, int queue_id, request_msg& request,
                                                std::size_t& text_length) {
  for (;;) {
    const receive_outcome outcome = receive_request(queue_id, request, text_length);
    if (outcome != receive_outcome::interrupted) {
      return outcome;
    }
    if (act_on_signals(state, daemon_phase::waiting_for_message) == next_step::stop) {
      return std::nullopt;
    }
  }
}

void pause_between_cycles(daemon_state& state) {
  // A signal taken since the receive is acted on here, so that it doesn't
  // cut short the pause that follows.
  if (act_on_signals(state, daemon_phase::between_steps) == next_step::stop || state.delay == 0) {
    return;
  }
  service_manager::pausing(state.delay);
  if (sleep_interruptibly(static_cast<unsigned>(state.delay)) == wait_interrupted) {
    (void)act_on_signals(state, daemon_phase::pausing);
  }
}

// The journal's taken event for a type-1 request: its escaped path and
// request id; the serial it gets.
std::uint64_t record_taken(daemon_state& state, const request_msg& message, std::size_t received,
                           std::string& escaped_path) {
  const request_view view = view_request(message, received);
  escape_control_characters(view.output_path.value_or(""), escaped_path);
  return state.journal.taken(escaped_path, find_request_id(message.mtext, received).value_or(""));
}

// A type-1 request dropped unserved is still taken and ended in the journal,
// so that a sender waiting for its outcome learns that it was not served.
void record_refused(daemon_state& state, const request_msg& message, std::size_t received,
                    const char* reason) {
  if (view_request(message, received).type != upgrade_request_type) {
    return;
  }
  std::string escaped_path;
  (void)record_taken(state, message, received, escaped_path);
  run_end end;
  end.outcome = run_outcome::refused;
  end.reason = escape_control_characters(reason);
  state.journal.ended(end);
}

// After a type-1 request: the daemon pauses until the pause has passed, or
// waits when there is none.
void record_rest(daemon_state& state) {
  if (state.delay > 0) {
    state.journal.pausing(now_epoch_ms() + epoch_ms{state.delay} * 1000);
  } else {
    state.journal.waiting();
  }
}

std::int32_t next_counter(std::int32_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) + 1U);
}

}  // namespace

int serve_requests(daemon_state& state, int queue_id) {
  // The one receive buffer. Its text bytes are all zero before every
  // receive, so that a text is NUL-terminated however it arrived.
  request_msg request = {};
  // The escaped path of the request served, kept for the next one.
  std::string escaped_path;
  const refusal_callback record_refusal = [&state](const request_msg& message, std::size_t received,
                                                   const char* reason) {
    record_refused(state, message, received, reason);
  };
  while (state.running) {
    if (act_on_signals(state, daemon_phase::between_steps) == next_step::stop) {
      break;
    }
    std::FILE* log_stream = state.log_stream.get();
    if (std::fprintf(log_stream, "Debug: %d\n", state.counter) < 0) {
      fail_log_stream(state, false, errno);
      return 1;
    }
    state.counter = next_counter(state.counter);
    if (std::fflush(log_stream) != 0) {
      fail_log_stream(state, true, errno);
      return 1;
    }
    (void)std::fputs("receiving msg..... \n", stdout);
    service_manager::waiting();

    std::size_t text_length = 0;
    const std::optional<receive_outcome> outcome = wait_for_request(state, queue_id, request, text_length);
    if (!outcome) {
      break;
    }
    if (outcome == receive_outcome::message) {
      // The NUL after the received bytes makes the path a C string.
      request.mtext[text_length] = '\0';
      const request_view view = view_request(request, text_length);
      // Other types are only shown: they cost no check and no journal line.
      if (!view.output_path || request_trusted(queue_id, request, text_length, record_refusal)) {
        std::printf("\nTesing...... Type:%ld      %.*s\n", view.type,
                    static_cast<int>(view.shown_text.size()), view.shown_text.data());
        if (view.output_path) {
          const std::uint64_t serial = record_taken(state, request, text_length, escaped_path);
          const std::string_view request_id = find_request_id(request.mtext, text_length).value_or("");
          // Every line logged about the run carries its serial, path and id.
          const run_report_scope about_run(serial, request_id, escaped_path);
          const run_end end = run_upgrade_script(state, view.output_path->data(), [&](pid_t script_pid) {
            state.journal.started(script_pid);
            service_manager::running(escaped_path, request_id, serial);
          });
          state.journal.ended(end);
        }
      }
      if (view.output_path) {
        record_rest(state);
      }
    }
    std::memset(request.mtext, 0, text_length);
    pause_between_cycles(state);
  }
  return state.log_stream_failed ? 1 : 0;
}

}  // namespace ostrel
