#include "cancel_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "protocol.hpp"
#include "state_subdirectory.hpp"

namespace ostrel {
namespace {

constexpr mode_t cancel_dir_mode = 02770;

}  // namespace

int cancel_directory::open(const std::string& state_dir) {
  return directory_.open(state_dir, cancel_dir_name, cancel_dir_mode);
}

int cancel_directory::take(std::string_view request_id, epoch_ms& cancelled_at) const {
  if (!directory_.valid()) {
    return ENOENT;
  }
  const std::string name(request_id);
  struct stat status = {};
  if (::fstatat(directory_.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno;
  }
  // The unlink decides: ostrelctl removes its own file when it finds the
  // request no longer queued, and then the request is not cancelled.
  if (::unlinkat(directory_.fd(), name.c_str(), 0) != 0) {
    return errno;
  }
  cancelled_at = static_cast<epoch_ms>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1'000'000;
  return 0;
}

}  // namespace ostrel
