#include "waiting_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "protocol.hpp"
#include "state_subdirectory.hpp"
#include "unique_fd.hpp"

namespace ostrel {
namespace {

constexpr mode_t waiting_dir_mode = 03770;

// The FIFO at the path descriptor entry opened for writing, never blocking:
// the file the descriptor holds, not the name again, which may lead
// elsewhere by now. ENXIO when no one reads it; EINVAL for anything else.
unique_fd open_fifo_for_writing(const unique_fd& entry, int& error) {
  struct stat status = {};
  if (::fstat(entry.get(), &status) != 0 || !S_ISFIFO(status.st_mode)) {
    error = EINVAL;
    return unique_fd();
  }
  std::array<char, 32> own{};
  (void)std::snprintf(own.data(), own.size(), "/proc/self/fd/%d", entry.get());
  unique_fd fifo(::open(own.data(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  error = fifo.valid() ? 0 : errno;
  return fifo;
}

// O_PATH: nothing at the name is opened for real before fstat shows it a
// FIFO; a device node opened for writing might act on its open alone.
unique_fd open_entry(int directory, const char* name) {
  return unique_fd(::openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

int waiting_directory::open(const std::string& state_dir) {
  if (const int error = directory_.open(state_dir, waiting_dir_name, waiting_dir_mode); error != 0) {
    return error;
  }
  remove_unread_fifos();
  return 0;
}

void waiting_directory::remove_unread_fifos() const {
  DIR* const listing = ::fdopendir(::openat(directory_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing == nullptr) {
    return;
  }
  // readdir_r is deprecated; the daemon reads this listing on one thread.
  // cppcheck-suppress readdirCalled
  while (const dirent* found = ::readdir(listing)) {
    if (found->d_type != DT_FIFO && found->d_type != DT_UNKNOWN) {
      continue;
    }
    int error = 0;
    const unique_fd entry = open_entry(directory_.fd(), found->d_name);
    if (entry.valid() && !open_fifo_for_writing(entry, error).valid() && error == ENXIO) {
      (void)::unlinkat(directory_.fd(), found->d_name, 0);
    }
  }
  (void)::closedir(listing);
}

void waiting_directory::wake(std::string_view request_id) const {
  if (!directory_.valid() || !is_cancellable_request_id(request_id)) {
    return;
  }
  std::array<char, request_id_max + 1> name{};
  request_id.copy(name.data(), request_id.size());
  const unique_fd entry = open_entry(directory_.fd(), name.data());
  if (!entry.valid()) {
    return;
  }
  int error = 0;
  const unique_fd fifo = open_fifo_for_writing(entry, error);
  if (fifo.valid()) {
    // EAGAIN: full, so its reader is woken already.
    (void)!::write(fifo.get(), "\n", 1);
  }
}

}  // namespace ostrel
