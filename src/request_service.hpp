#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "protocol.hpp"
#include "state.hpp"

// The request queue and the service loop.
namespace ostrel {

// What the service loop makes of a message of which received text bytes
// arrived: the text it shows, which ends at the first NUL among those bytes
// (at most request_text_max of them are looked at), and, for an upgrade
// request, that same text as the path of the script's output file.
// Both texts point into message.
struct request_view {
  long type;
  std::string_view shown_text;
  std::optional<std::string_view> output_path;
};
request_view view_request(const request_msg& message, std::size_t received);

// Opens, or creates with mode 0660, the queue keyed from the key file and
// project id 71. An existing queue must belong to this user or root; one
// that grants others any access is restricted to 0660 and emptied; one
// whose group can't write is warned about. Its key is kept as
// state.served_key. Any failure ends the process with status 1.
int open_request_queue(daemon_state& state);

// Derives the queue key again. When the key file, replaced since the queue
// was opened, gives another key, senders can no longer find the served
// queue: that is logged at error priority, and the open queue is still
// served. Does nothing before the queue is open.
void check_queue_key(const daemon_state& state);

// Serves requests, one per cycle (an upgrade request only while the queue
// grants others nothing: else the queue is restricted and emptied and the
// request dropped), until a stop is asked for (returns 0) or the log stream
// fails (returns 1, also when a notice failed). A failed receive ends the
// process with status 1.
int serve_requests(daemon_state& state, int queue_id);

}  // namespace ostrel
