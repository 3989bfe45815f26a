#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// ostrelctl's side of the request queue: sending a request and reading the
// queue's state. Failures come back as one line that says why.
namespace ostrelctl {

// The daemon's existing queue, never created here: its key and id, or the
// id -1 and why it can't be opened.
struct opened_queue {
  key_t key = -1;
  int id = -1;
  std::string failure;
};
opened_queue open_existing_queue(const std::string& key_file_path);

// Why the daemon's queue can't be opened for sending, or nothing when it can.
std::optional<std::string> find_queue(const std::string& key_file_path);

// Puts one request into the daemon's queue. With nowait a full queue fails at
// once; otherwise the call waits for room. The queue is never created here:
// a queue made by a sender would belong to the sender, and the daemon refuses
// to serve a queue that someone else controls.
// A non-empty request_id goes in the message's trailer (ostrel::encode_request),
// for the text to be found in the run journal. Returns the reason on failure,
// nothing on success.
std::optional<std::string> send_request(const std::string& key_file_path, long type, std::string_view text,
                                        bool nowait, std::string_view request_id = {});

// What IPC_STAT tells about the queue.
struct queue_status {
  key_t key = 0;
  int id = -1;
  uid_t owner_uid = 0;
  gid_t owner_gid = 0;
  uid_t creator_uid = 0;
  gid_t creator_gid = 0;
  unsigned mode = 0;  // permission bits
  unsigned long messages = 0;
  unsigned long bytes = 0;
  unsigned long byte_limit = 0;
  pid_t last_send_pid = 0;  // 0: never
  std::time_t last_send_time = 0;
  pid_t last_receive_pid = 0;  // 0: never
  std::time_t last_receive_time = 0;
};

struct queue_not_found {
  std::string reason;
};

// The state of the queue keyed from the key file, or why there is none to show
// (also a missing key file or no permission to read the queue's state).
std::variant<queue_status, queue_not_found> read_queue_status(const std::string& key_file_path);

enum class process_state { unknown, running, gone };

// The queue's state with names and the receiver's liveness looked up.
struct status_view {
  queue_status queue;
  std::string owner_user;  // empty when the id has no name
  std::string owner_group;
  std::string creator_user;
  std::string creator_group;
  process_state last_receiver = process_state::unknown;
};

// Looks up user and group names and whether the last receiver still runs.
status_view describe(const queue_status& queue);

// The report that "status" prints; times in the local time zone.
std::string format_status(const status_view& view);

// A queue key as "status" shows it: "0x" and eight hexadecimal digits.
std::string key_text(key_t key);

// A time as "status" shows it: local, "YYYY-MM-DD hh:mm:ss +zzzz".
std::string local_time(std::time_t when);

// Whether a process with this id exists (also one we may not signal).
bool process_exists(pid_t pid);

}  // namespace ostrelctl
