#pragma once

#include <cstddef>
#include <functional>
#include <string>

// What a System V message queue holds, read without taking anything off it
// (msgrcv with MSG_COPY, which needs read permission on the queue and a
// kernel built with it). Shared by the daemon and ostrelctl.
namespace ostrel {

struct queued_message {
  // 1 for the head, as the queue stood when the message was read.
  std::size_t position = 0;
  long type = 0;
  // The bytes sent, all of them.
  std::string text;

  bool operator==(const queued_message&) const = default;
};

// Hands each message of queue_id to on_message in queue order until the end
// of the queue or until on_message returns false. 0, or the errno: ENOSYS
// when the kernel has no MSG_COPY, EACCES without the right to read, EIDRM,
// EINVAL...
//
// The queue may change meanwhile. Messages sent are appended and read in
// their turn. A message taken off moves those behind it up: before each
// message is handed out, the one handed out last is looked for where it
// stood, and lower when it has moved, so that none that stays queued is
// left out or handed out twice. Messages are told apart by type and bytes;
// only byte-identical messages side by side can be miscounted.
int read_queued_messages(int queue_id, const std::function<bool(const queued_message&)>& on_message);

}  // namespace ostrel
