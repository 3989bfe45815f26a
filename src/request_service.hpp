#pragma once

// The request queue and the service loop.
namespace ostrel {

// Opens, or creates with mode 0660, the queue keyed from the key file and
// project id 71. An existing queue must belong to this user or root; one
// that grants others any access is restricted to 0660. Any failure ends the
// process with status 1.
int open_request_queue();

// Serves requests, one per cycle, until a stop is asked for (returns 0) or
// the log stream fails (returns 1). A failed receive ends the process with
// status 1.
int serve_requests(int queue_id);

}  // namespace ostrel
