#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "unique_fd.hpp"

// A directory of the state directory in which the daemon's group makes
// files for the daemon to find (the cancels, the waiters' wake FIFOs).
namespace ostrel {

// One such directory, held open, and known by its identity.
class state_subdirectory {
 public:
  // Opens STATE_DIR/NAME, making it where there is none: owned by this
  // user, its group this process's group, with mode (the set-group-ID bit
  // among it, so that what the group makes there is the group's). Never
  // followed through a symlink: a symlink or other file at the name is
  // removed and a directory made. 0, or the errno (EPERM for a directory of
  // another user, which is left alone), and then it is not valid.
  int open(const std::string& state_dir, std::string_view name, mode_t mode);
  [[nodiscard]] bool valid() const { return directory_.valid(); }
  [[nodiscard]] int fd() const { return directory_.get(); }
  // Whether directory (as stat(2) tells it) is this one.
  [[nodiscard]] bool is(const struct stat& directory) const {
    return directory_.valid() && directory.st_dev == device_ && directory.st_ino == inode_;
  }

 private:
  unique_fd directory_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace ostrel
