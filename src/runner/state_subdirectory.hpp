#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "unique_fd.hpp"

// A directory of the state directory in which the daemon's group makes
// files for the daemon to find (the cancels, the waiters' wake FIFOs).
namespace ostrel {

// Opens STATE_DIR/NAME, making it where there is none: owned by this user,
// its group this process's group, with mode (the set-group-ID bit among
// it, so that what the group makes there is the group's). Never followed
// through a symlink: a symlink or other file at the name is removed and a
// directory made. 0 with directory and status set, or the errno (EPERM for
// a directory of another user, which is left alone).
int open_state_subdirectory(const std::string& state_dir, std::string_view name, mode_t mode,
                            unique_fd& directory, struct stat& status);

}  // namespace ostrel
