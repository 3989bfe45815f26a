#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "state_subdirectory.hpp"

// The daemon's side of waking the waiters: the directory STATE_DIR/waiting,
// in which a client waiting for the outcome of a request makes a FIFO named
// for the request id before it sends the request, and reads it. Once the
// run of a request with an id has ended and its end is in the journal, the
// daemon writes one byte to the FIFO of that id, if one is there and read.
// So a waiter is woken for its own run alone, and what the daemon pays does
// not depend on how many wait: one failed openat(2) when none waits for the
// request. A waiter never relies on the byte alone (it looks at the journal
// on its own too), so a wake that is lost only makes it slower.
namespace ostrel {

class waiting_directory {
 public:
  // Opens DIRECTORY/waiting, making it where there is none: owned by this
  // user, its group this process's group, mode 3770 (the sticky bit: a
  // member of the group can't remove or rename another's FIFO). As
  // state_subdirectory::open; 0, or the errno, and then no waiter is woken.
  // A FIFO there that no one reads, left by a waiter that was killed, is
  // removed; nothing else there is touched.
  int open(const std::string& state_dir);
  [[nodiscard]] bool valid() const { return directory_.valid(); }
  // Whether directory (as stat(2) tells it) is this one.
  [[nodiscard]] bool is(const struct stat& directory) const { return directory_.is(directory); }

  // Wakes the waiter of request_id, if there is one: the entry of that name
  // is opened as a path only and without following a symlink; only a FIFO
  // is opened for writing, never blocking, and given one byte. Anything
  // else there, a FIFO that no one reads, or an id that can't name a file,
  // is passed over. Never fails the run: what can't be done is left undone.
  void wake(std::string_view request_id) const;

 private:
  void remove_unread_fifos() const;

  state_subdirectory directory_;
};

}  // namespace ostrel
