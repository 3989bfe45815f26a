/*
 * Makes a named pipe in the waiting directory, holds it open and takes it away again. make() opens
 * the directory once and works through that descriptor, so a directory later put at the same path
 * doesn't redirect it. The device and inode numbers it stores let intact() and remove() tell its
 * own FIFO from another at the name. Members are set only at the end of make(), so a failed call
 * leaves the object empty.
 */
#include "wake_fifo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "protocol.hpp"

namespace ostrelctl {
namespace {

constexpr mode_t wake_fifo_mode = 0620;
// What the daemon gives the waiting directory when it opens it.
constexpr mode_t waiting_dir_mode = 03770;

// Whether the entry at name is a FIFO of this user that no one reads.
bool left_by_killed_waiter(int directory, const char* name) {
  struct stat status = {};
  if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISFIFO(status.st_mode) ||
      status.st_uid != ::geteuid()) {
    return false;
  }
  // Without blocking, opening a FIFO for writing fails with ENXIO when no one has it open for
  // reading. Any other result, success included, means it must stay.
  const ostrel::unique_fd writer(::openat(directory, name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  return !writer.valid() && errno == ENXIO;
}

}  // namespace

wake_fifo& wake_fifo::operator=(wake_fifo&& other) noexcept {
  if (this != &other) {
    // Must come first: it needs the old name and directory, which the moves below replace.
    remove();
    directory_ = std::move(other.directory_);
    fifo_ = std::move(other.fifo_);
    name_ = std::move(other.name_);
    directory_path_ = std::move(other.directory_path_);
    directory_device_ = other.directory_device_;
    directory_inode_ = other.directory_inode_;
    fifo_device_ = other.fifo_device_;
    fifo_inode_ = other.fifo_inode_;
  }
  return *this;
}

int wake_fifo::make(const std::string& state_dir, const std::string& request_id) {
  remove();
  if (!ostrel::is_cancellable_request_id(request_id)) {
    return EINVAL;
  }
  const std::string path = state_dir + "/" + std::string(ostrel::waiting_dir_name);
  ostrel::unique_fd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.valid()) {
    return errno;
  }
  const char* const name = request_id.c_str();
  if (::mkfifoat(directory.get(), name, wake_fifo_mode) != 0) {
    // errno is copied before the check, whose own calls may change it.
    if (const int error = errno; error != EEXIST || !left_by_killed_waiter(directory.get(), name)) {
      return error;
    }
    if (::unlinkat(directory.get(), name, 0) != 0 || ::mkfifoat(directory.get(), name, wake_fifo_mode) != 0) {
      return errno;
    }
  }
  // Made here: removed again on every way out.
  ostrel::unique_fd fifo(::openat(directory.get(), name, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat directory_status = {};
  struct stat fifo_status = {};
  // The umask may have cut the mode at creation, 022 making 0620 into 0600; fchmod sets it in
  // full.
  if (!fifo.valid() || ::fchmod(fifo.get(), wake_fifo_mode) != 0 || ::fstat(fifo.get(), &fifo_status) != 0 ||
      ::fstat(directory.get(), &directory_status) != 0) {
    // Saved before unlinkat, which may set errno itself.
    const int error = errno;
    (void)::unlinkat(directory.get(), name, 0);
    return error;
  }
  directory_ = std::move(directory);
  fifo_ = std::move(fifo);
  name_ = request_id;
  directory_path_ = path;
  directory_device_ = directory_status.st_dev;
  directory_inode_ = directory_status.st_ino;
  fifo_device_ = fifo_status.st_dev;
  fifo_inode_ = fifo_status.st_ino;
  return 0;
}

void wake_fifo::drain() const {
  char taken[64];
  while (fifo_.valid()) {
    // The descriptor doesn't block, so an empty FIFO ends the loop with an error. Only an
    // interrupted read is tried again.
    const ssize_t got = ::read(fifo_.get(), taken, sizeof taken);
    if (got <= 0 && !(got < 0 && errno == EINTR)) {
      return;
    }
  }
}

bool wake_fifo::intact(uid_t owner) const {
  if (!fifo_.valid()) {
    return false;
  }
  struct stat directory = {};
  struct stat fifo = {};
  // The directory is looked up by its path again, the FIFO through the held descriptor. Only both
  // together show that the path still leads to this FIFO.
  return ::lstat(directory_path_.c_str(), &directory) == 0 && directory.st_dev == directory_device_ &&
         directory.st_ino == directory_inode_ && directory.st_uid == owner &&
         (directory.st_mode & 07777) == waiting_dir_mode &&
         ::fstatat(directory_.get(), name_.c_str(), &fifo, AT_SYMLINK_NOFOLLOW) == 0 &&
         fifo.st_dev == fifo_device_ && fifo.st_ino == fifo_inode_;
}

void wake_fifo::remove() {
  // Only its own: another FIFO at the name is another waiter's.
  struct stat named = {};
  // Checked by device and inode while the descriptors are still open; they are closed only
  // afterwards.
  if (fifo_.valid() && ::fstatat(directory_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == fifo_device_ && named.st_ino == fifo_inode_) {
    (void)::unlinkat(directory_.get(), name_.c_str(), 0);
  }
  fifo_.reset();
  directory_.reset();
  name_.clear();
  directory_path_.clear();
}

}  // namespace ostrelctl
