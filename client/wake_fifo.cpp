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

// Whether the entry at name is a FIFO of this user that no one reads.
bool left_by_killed_waiter(int directory, const char* name) {
  struct stat status = {};
  if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISFIFO(status.st_mode) ||
      status.st_uid != ::geteuid()) {
    return false;
  }
  const ostrel::unique_fd writer(::openat(directory, name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  return !writer.valid() && errno == ENXIO;
}

}  // namespace

wake_fifo& wake_fifo::operator=(wake_fifo&& other) noexcept {
  if (this != &other) {
    remove();
    directory_ = std::move(other.directory_);
    fifo_ = std::move(other.fifo_);
    name_ = std::move(other.name_);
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
    if (const int error = errno; error != EEXIST || !left_by_killed_waiter(directory.get(), name)) {
      return error;
    }
    if (::unlinkat(directory.get(), name, 0) != 0 || ::mkfifoat(directory.get(), name, wake_fifo_mode) != 0) {
      return errno;
    }
  }
  // Made here: removed again on every way out.
  ostrel::unique_fd fifo(::openat(directory.get(), name, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fifo.valid() || ::fchmod(fifo.get(), wake_fifo_mode) != 0) {
    const int error = errno;
    (void)::unlinkat(directory.get(), name, 0);
    return error;
  }
  directory_ = std::move(directory);
  fifo_ = std::move(fifo);
  name_ = request_id;
  return 0;
}

void wake_fifo::drain() const {
  char taken[64];
  while (fifo_.valid()) {
    const ssize_t got = ::read(fifo_.get(), taken, sizeof taken);
    if (got <= 0 && !(got < 0 && errno == EINTR)) {
      return;
    }
  }
}

void wake_fifo::remove() {
  if (fifo_.valid()) {
    (void)::unlinkat(directory_.get(), name_.c_str(), 0);
  }
  fifo_.reset();
  directory_.reset();
  name_.clear();
}

}  // namespace ostrelctl
