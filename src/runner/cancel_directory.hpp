#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "clock.hpp"
#include "state_subdirectory.hpp"

// The daemon's side of cancelling a queued request: the directory
// STATE_DIR/cancel, in which ostrelctl cancel makes an empty file named for
// the request id (O_EXCL) while the request is queued. The daemon, taking a
// type-1 request with a valid id, removes that file if there is one: the
// request is then cancelled, else served. Whichever of the two removes the
// file decides, so a cancel racing the take is either cancelled-and-not-run
// or refused, never both. The queue itself is never touched, so its order
// and what each message means stay as they are.
namespace ostrel {

class cancel_directory {
 public:
  // Opens DIRECTORY/cancel, making it where there is none: owned by this
  // user, its group this process's group, mode 2770, so that the daemon's
  // group may make files in it. Never followed through a symlink: a symlink
  // or other file at the name is removed and a directory made. 0, or the
  // errno (EPERM for a directory of another user, which is left alone);
  // without it no request is cancelled.
  int open(const std::string& state_dir);
  [[nodiscard]] bool valid() const { return directory_.valid(); }
  // Whether directory (as stat(2) tells it) is this one.
  [[nodiscard]] bool is(const struct stat& directory) const { return directory_.is(directory); }

  // Takes the cancel of request_id, a valid request id: 0 when there was
  // one (its file is removed, and cancelled_at is the file's time, when the
  // cancel was made), ENOENT when there was none, or another errno. One
  // fstatat when there is none.
  int take(std::string_view request_id, epoch_ms& cancelled_at) const;

 private:
  state_subdirectory directory_;
};

}  // namespace ostrel
