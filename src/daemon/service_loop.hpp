#pragma once

#include "state.hpp"

// The service loop: one request per cycle, from its receive to its end in
// the run journal, and the pause between cycles.
namespace ostrel {

// Serves requests, one per cycle (an upgrade request only while the queue
// grants others nothing: else the queue is restricted and emptied and the
// request dropped), until a stop is asked for (returns 0) or the log stream
// fails (returns 1, also when a notice failed). A failed receive ends the
// process with status 1.
int serve_requests(daemon_state& state, int queue_id);

// Reads the configuration file that -c names, if any, and applies what it
// gives (read_conf_file).
void apply_conf_file(daemon_state& state, conf_read kind);

// A write, flush or close of the log stream (named name) failed: the first
// failure is logged, and the daemon stops, with status 1 (the loop once no
// script runs).
void on_log_stream_failure(daemon_state& state, const char* name, log_stream_error failure);

}  // namespace ostrel
