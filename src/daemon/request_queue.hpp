#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "protocol.hpp"

// The request queue: its open and its checks, and the receive.
namespace ostrel {

// Opens, or creates with mode 0660, the queue keyed from the key file and
// project id 71. An existing queue must belong to this user or root; one
// that grants others any access is restricted to 0660 and emptied; one
// whose group can't write is warned about. Gives the queue and the key it
// was found by. Any failure ends the process with status 1.
struct opened_queue {
  int id = -1;
  key_t key = -1;
};
opened_queue open_request_queue();

// Derives the queue key again. When the key file, replaced since the queue
// was opened by served_key, gives another key, senders can no longer find
// the served queue: that is logged at error priority, and the open queue is
// still served. Does nothing for a served_key of -1 (no queue open yet).
void check_queue_key(key_t served_key);

// What a receive gave: a message (of text_length text bytes), one dropped
// unread (over-long, or gone before it could be taken), or a wait that a
// recorded signal ended or kept from starting.
enum class receive_result { message, dropped, interrupted };
// Waits for the next message of any type (see receive_interruptibly). A
// failed receive ends the process with status 1.
receive_result receive_request(int queue_id, request_msg& request, std::size_t& text_length);

// What the housekeeping of the queue did with a message it did not serve:
// the message, its received size and why. It writes nothing itself; the
// caller records what it reports.
using refusal_callback = std::function<void(const request_msg&, std::size_t, const char*)>;

// Whether an upgrade request just taken may be served. The queue's mode can
// be changed while the daemon runs (IPC_SET); if it grants others any access
// now, the request may be a stranger's: the queue is restricted and emptied.
// Each request refused, this one first, goes to on_refused.
bool request_trusted(int queue_id, const request_msg& request, std::size_t received,
                     const refusal_callback& on_refused);

}  // namespace ostrel
