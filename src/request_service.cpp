#include "request_service.hpp"

#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "host_paths.hpp"
#include "journal.hpp"
#include "log_text.hpp"
#include "protocol.hpp"
#include "report.hpp"
#include "script_runner.hpp"
#include "service_manager.hpp"
#include "signals.hpp"

namespace ostrel {
namespace {

enum class receive_outcome { message, dropped, stopped };

[[noreturn]] void exit_on_receive_failure(int error_number) {
  exit_on_failed_call("msgrcv", error_number, "Can not receive message");
}

// Takes the head message off the queue without waiting, cut to one byte more
// than the limit, which tells an over-long text from one that fits.
long take_head_cut(int queue_id, request_msg& request) {
  return ::msgrcv(queue_id, &request, request_text_max + 1, 0, MSG_NOERROR | IPC_NOWAIT);
}

// The head message did not fit (another receiver may have taken it since).
receive_outcome take_overlong_head(int queue_id, request_msg& request, std::size_t& text_length) {
  const long taken = take_head_cut(queue_id, request);
  if (taken < 0) {
    if (errno == ENOMSG) {
      text_length = 0;
      return receive_outcome::dropped;
    }
    exit_on_receive_failure(errno);
  }
  text_length = static_cast<std::size_t>(taken);
  if (text_length <= request_text_max) {
    return receive_outcome::message;
  }
  log_error("Can not receive message of type %ld: text longer than 8191 bytes, message dropped",
            request.mtype);
  return receive_outcome::dropped;
}

// Waits for the next request; what a signal meanwhile does is the policy's.
receive_outcome wait_for_request(daemon_state& state, int queue_id, request_msg& request,
                                 std::size_t& text_length) {
  for (;;) {
    const long received = receive_interruptibly(queue_id, request);
    if (received >= 0) {
      text_length = static_cast<std::size_t>(received);
      return receive_outcome::message;
    }
    if (received == wait_interrupted) {
      if (act_on_signals(state, daemon_phase::waiting_for_message) == next_step::stop) {
        return receive_outcome::stopped;
      }
      continue;
    }
    // msgrcv is never restarted after a handler, and a stop/continue can
    // interrupt it too; neither is a failure.
    if (errno == EINTR) {
      continue;
    }
    if (errno == E2BIG) {
      return take_overlong_head(queue_id, request, text_length);
    }
    exit_on_receive_failure(errno);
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

// What the housekeeping of the queue did with a message it did not serve:
// the message, its received size and why. It writes nothing itself; the
// service loop records what it reports.
using refusal_callback = std::function<void(const request_msg&, std::size_t, const char*)>;

constexpr const char* untrusted_reason = "Request queue open to others";

// Anyone could send while the queue was open to others, so what it holds
// now may not come from a sender at all; already_taken were taken off it
// before this was known. Mid-run (on_dropped set) each dropped message is
// reported.
void drop_untrusted_requests(int queue_id, unsigned long already_taken, const refusal_callback* on_dropped) {
  request_msg untrusted = {};
  unsigned long dropped = already_taken;
  for (long received = 0; (received = take_head_cut(queue_id, untrusted)) >= 0; ++dropped) {
    if (on_dropped != nullptr) {
      (*on_dropped)(untrusted, static_cast<std::size_t>(received), untrusted_reason);
    }
  }
  if (dropped > 0) {
    log_error(
        "Can not trust %lu messages queued while the request queue was open to others, messages dropped",
        dropped);
  }
}

bool open_to_others(const struct msqid_ds& queue_state) { return (queue_state.msg_perm.mode & 0007U) != 0; }

// Takes away every right of others, then drops what the queue holds.
void restrict_request_queue(int queue_id, struct msqid_ds& queue_state, unsigned long already_taken,
                            const refusal_callback* on_dropped) {
  queue_state.msg_perm.mode &= 0660U;
  if (::msgctl(queue_id, IPC_SET, &queue_state) != 0) {
    exit_on_failed_call("msgctl", errno, "Can not restrict request queue");
  }
  drop_untrusted_requests(queue_id, already_taken, on_dropped);
}

// Whether an upgrade request just taken may be served. The queue's mode can
// be changed while the daemon runs (IPC_SET); if it grants others any
// access now, the request may be a stranger's. Each request refused, this
// one first, goes to on_refused.
bool request_trusted(int queue_id, const request_msg& request, std::size_t received,
                     const refusal_callback& on_refused) {
  struct msqid_ds queue_state = {};
  if (::msgctl(queue_id, IPC_STAT, &queue_state) != 0) {
    const int error_number = errno;
    log_failure(error_number, "Can not check request queue");
    on_refused(request, received, failure_reason(error_number).text());
    return false;
  }
  if (open_to_others(queue_state)) {
    on_refused(request, received, untrusted_reason);
    restrict_request_queue(queue_id, queue_state, 1, &on_refused);
    return false;
  }
  return true;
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
  end.reason = escape_record_text(reason);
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

request_view view_request(const request_msg& message, std::size_t received) {
  const std::size_t looked_at = received < request_text_max ? received : request_text_max;
  request_view view{message.mtype, std::string_view(message.mtext, ::strnlen(message.mtext, looked_at)),
                    std::nullopt};
  if (view.type == upgrade_request_type) {
    view.output_path = view.shown_text;
  }
  return view;
}

int open_request_queue(daemon_state& state) {
  const key_t key = derive_queue_key(queue_key_path);
  if (key == -1) {
    exit_on_failed_call("ftok", errno, "Can not derive queue key from %s", queue_key_path);
  }
  state.served_key = key;
  const int queue_id = ::msgget(key, IPC_CREAT | 0660);
  if (queue_id < 0) {
    exit_on_failed_call("msgget", errno, "Can not open request queue");
  }
  struct msqid_ds queue_state = {};
  if (::msgctl(queue_id, IPC_STAT, &queue_state) != 0) {
    exit_on_failed_call("msgctl", errno, "Can not open request queue");
  }
  // Whoever controls the queue decides what the daemon runs and where its
  // output goes.
  const uid_t self = ::geteuid();
  for (const uid_t holder : {queue_state.msg_perm.uid, queue_state.msg_perm.cuid}) {
    if (holder != self && holder != 0) {
      exit_with_error("Can not use request queue: it belongs to uid %u", static_cast<unsigned>(holder));
    }
  }
  if (open_to_others(queue_state)) {
    restrict_request_queue(queue_id, queue_state, 0, nullptr);
  }
  if ((queue_state.msg_perm.mode & 0020U) == 0) {
    log_warning("Request queue has mode %03o: its group can not write, so no sender can send",
                static_cast<unsigned>(queue_state.msg_perm.mode & 0777U));
  }
  return queue_id;
}

void check_queue_key(const daemon_state& state) {
  if (state.served_key == -1) {
    return;
  }
  // A key file that is gone gives no key at all, and senders notice that.
  const key_t key = derive_queue_key(queue_key_path);
  if (key != -1 && key != state.served_key) {
    log_error(
        "Can not follow the replaced key file %s: it now gives queue key 0x%08x, not the served 0x%08x; "
        "restart the daemon to follow it",
        queue_key_path, static_cast<unsigned>(key), static_cast<unsigned>(state.served_key));
  }
}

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
    const receive_outcome outcome = wait_for_request(state, queue_id, request, text_length);
    if (outcome == receive_outcome::stopped) {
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
