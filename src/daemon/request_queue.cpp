#include "request_queue.hpp"

#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host_paths.hpp"
#include "protocol.hpp"
#include "report.hpp"
#include "signals.hpp"

namespace ostrel {
namespace {

[[noreturn]] void exit_on_receive_failure(int error_number) {
  exit_on_failed_call("msgrcv", error_number, "Can not receive message");
}

// Takes the head message off the queue without waiting, cut to one byte more
// than the limit, which tells an over-long text from one that fits.
long take_head_cut(int queue_id, request_msg& request) {
  return ::msgrcv(queue_id, &request, request_text_max + 1, 0, MSG_NOERROR | IPC_NOWAIT);
}

// The head message did not fit (another receiver may have taken it since).
receive_result take_overlong_head(int queue_id, request_msg& request, std::size_t& text_length) {
  const long taken = take_head_cut(queue_id, request);
  if (taken < 0) {
    if (errno == ENOMSG) {
      text_length = 0;
      return receive_result::dropped;
    }
    exit_on_receive_failure(errno);
  }
  text_length = static_cast<std::size_t>(taken);
  if (text_length <= request_text_max) {
    return receive_result::message;
  }
  log_error("Can not receive message of type %ld: text longer than 8191 bytes, message dropped",
            request.mtype);
  return receive_result::dropped;
}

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

}  // namespace

receive_result receive_request(int queue_id, request_msg& request, std::size_t& text_length) {
  for (;;) {
    const long received = receive_interruptibly(queue_id, request);
    if (received >= 0) {
      text_length = static_cast<std::size_t>(received);
      return receive_result::message;
    }
    if (received == wait_interrupted) {
      return receive_result::interrupted;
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

opened_queue open_request_queue() {
  const key_t key = derive_queue_key(queue_key_path);
  if (key == -1) {
    exit_on_failed_call("ftok", errno, "Can not derive queue key from %s", queue_key_path);
  }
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
  return {queue_id, key};
}

void check_queue_key(key_t served_key) {
  if (served_key == -1) {
    return;
  }
  // A key file that is gone gives no key at all, and senders notice that.
  const key_t key = derive_queue_key(queue_key_path);
  if (key != -1 && key != served_key) {
    log_error(
        "Can not follow the replaced key file %s: it now gives queue key 0x%08x, not the served 0x%08x; "
        "restart the daemon to follow it",
        queue_key_path, static_cast<unsigned>(key), static_cast<unsigned>(served_key));
  }
}

}  // namespace ostrel
