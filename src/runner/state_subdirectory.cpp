/*
 * Makes or opens a directory below a parent and keeps it open. Owner, group and mode are checked
 * and set on the open descriptor, so they concern the very directory whose device and inode are
 * kept.
 */
#include "state_subdirectory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ostrel {
namespace {

int open_below(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

int state_subdirectory::open(const std::string& state_dir, std::string_view name, mode_t mode) {
  directory_.reset();
  const unique_fd parent(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    return errno;
  }
  const std::string own_name(name);
  // 0700 keeps the group out until fchmod below sets the final mode, which the umask doesn't cut.
  if (::mkdirat(parent.get(), own_name.c_str(), 0700) != 0 && errno != EEXIST) {
    return errno;
  }
  unique_fd opened(open_below(parent.get(), own_name.c_str()));
  if (!opened.valid() && (errno == ELOOP || errno == ENOTDIR)) {
    // Planted, or left by something else: never followed, replaced.
    if (::unlinkat(parent.get(), own_name.c_str(), 0) != 0 ||
        (::mkdirat(parent.get(), own_name.c_str(), 0700) != 0 && errno != EEXIST)) {
      return errno;
    }
    opened.reset(open_below(parent.get(), own_name.c_str()));
  }
  if (!opened.valid()) {
    return errno;
  }
  struct stat status = {};
  if (::fstat(opened.get(), &status) != 0) {
    return errno;
  }
  if (status.st_uid != ::geteuid()) {
    return EPERM;
  }
  // Group before mode: without privilege, fchmod drops the set-group-ID bit if the directory's
  // group isn't one of the process's.
  if ((status.st_gid != ::getegid() && ::fchown(opened.get(), static_cast<uid_t>(-1), ::getegid()) != 0) ||
      ::fchmod(opened.get(), mode) != 0) {
    return errno;
  }
  directory_ = std::move(opened);
  device_ = status.st_dev;
  inode_ = status.st_ino;
  return 0;
}

}  // namespace ostrel
