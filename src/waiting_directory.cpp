#include "waiting_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "protocol.hpp"
#include "state_subdirectory.hpp"

namespace ostrel {
namespace {

constexpr mode_t waiting_dir_mode = 03770;

}  // namespace

int waiting_directory::open(const std::string& state_dir) {
  struct stat status = {};
  if (const int error =
          open_state_subdirectory(state_dir, waiting_dir_name, waiting_dir_mode, directory_, status);
      error != 0) {
    return error;
  }
  device_ = status.st_dev;
  inode_ = status.st_ino;
  return 0;
}

void waiting_directory::wake(std::string_view request_id) const {
  if (!directory_.valid() || !is_cancellable_request_id(request_id)) {
    return;
  }
  std::array<char, request_id_max + 1> name{};
  request_id.copy(name.data(), request_id.size());
  // O_PATH: nothing at the name is opened for real before fstat shows it a
  // FIFO; a device node opened for writing might act on its open alone.
  const unique_fd entry(::openat(directory_.get(), name.data(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry.valid()) {
    return;
  }
  struct stat status = {};
  if (::fstat(entry.get(), &status) != 0 || !S_ISFIFO(status.st_mode)) {
    return;
  }
  // The FIFO the path descriptor holds, reopened, not the name again, which
  // may lead elsewhere by now. ENXIO: no one reads it.
  std::array<char, 32> own{};
  (void)std::snprintf(own.data(), own.size(), "/proc/self/fd/%d", entry.get());
  const unique_fd fifo(::open(own.data(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fifo.valid()) {
    // EAGAIN: full, so its reader is woken already.
    (void)!::write(fifo.get(), "\n", 1);
  }
}

}  // namespace ostrel
