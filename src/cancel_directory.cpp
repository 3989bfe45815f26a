/*
 * Keeps a directory below the state directory in which a file named by a request id marks that
 * request as cancelled. A successful open comes first: it creates or replaces the directory,
 * checks its owner, sets group and mode, and only then stores the descriptor. Later takes work
 * through that descriptor, not the path, and consume the file. Both return 0 or an errno value.
 */
#include "cancel_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "protocol.hpp"

namespace ostrel {
namespace {

// Owner and group have full access, others none; the setgid bit gives new files the directory's
// group.
constexpr mode_t cancel_dir_mode = 02770;

int open_below(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

int cancel_directory::open(const std::string& state_dir) {
  // Dropped first, so after a failed open take returns ENOENT.
  directory_.reset();
  const unique_fd parent(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    return errno;
  }
  const std::string name(cancel_dir_name);
  if (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    return errno;
  }
  unique_fd directory(open_below(parent.get(), name.c_str()));
  if (!directory.valid() && (errno == ELOOP || errno == ENOTDIR)) {
    // Planted, or left by something else: never followed, replaced.
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0 ||
        (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST)) {
      return errno;
    }
    directory.reset(open_below(parent.get(), name.c_str()));
  }
  if (!directory.valid()) {
    return errno;
  }
  struct stat status = {};
  if (::fstat(directory.get(), &status) != 0) {
    return errno;
  }
  if (status.st_uid != ::geteuid()) {
    return EPERM;
  }
  // Group before mode, so a new directory, made 0700, opens only to the right group; the uid of -1
  // leaves the owner unchanged.
  if ((status.st_gid != ::getegid() && ::fchown(directory.get(), static_cast<uid_t>(-1), ::getegid()) != 0) ||
      ::fchmod(directory.get(), cancel_dir_mode) != 0) {
    return errno;
  }
  directory_ = std::move(directory);
  device_ = status.st_dev;
  inode_ = status.st_ino;
  return 0;
}

int cancel_directory::take(std::string_view request_id, epoch_ms& cancelled_at) const {
  if (!directory_.valid()) {
    return ENOENT;
  }
  const std::string name(request_id);
  struct stat status = {};
  if (::fstatat(directory_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno;
  }
  // The unlink decides: ostrelctl removes its own file when it finds the
  // request no longer queued, and then the request is not cancelled.
  if (::unlinkat(directory_.get(), name.c_str(), 0) != 0) {
    return errno;
  }
  // Nanoseconds are cut to milliseconds: 12 s and 345678901 ns give 12345.
  cancelled_at = static_cast<epoch_ms>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1'000'000;
  return 0;
}

}  // namespace ostrel
