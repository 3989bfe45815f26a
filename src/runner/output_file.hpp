#pragma once

#include <sys/stat.h>

#include <array>
#include <optional>

#include "unique_fd.hpp"

// The file a type-1 request names for the script's stdout.
namespace ostrel {

class cancel_directory;
class waiting_directory;

// The files the daemon holds open for writing from before the first
// request to its stop: the PID file, the log file, and stdout and stderr
// when they are regular files (stdout takes the heartbeat lines without -l).
// Output written into one would destroy it. Each is looked at once, when
// this is made; a descriptor of -1 is none.
class own_files {
 public:
  own_files() = default;
  own_files(int pid_file_fd, int log_file_fd);

  struct file_identity {
    bool valid = false;
    dev_t device = 0;
    ino_t inode = 0;
  };

  // Whether file (as stat(2) tells it) is one of them.
  [[nodiscard]] bool hold(const struct stat& file) const;

 private:
  static file_identity identity(int fd, bool regular_only);

  std::array<file_identity, 4> files_{};
};

// Opens path for the script's output: a regular file, or one created with
// mode 0640, emptied once it is known to be one that may be written.
// Refused, with the reason's text in refusal (an errno's text or one of our
// own), and no descriptor: a symlink, FIFO, device or directory; a file of a
// pseudo filesystem (proc, sysfs, cgroup, ...); and the daemon's own files:
// those of held, the run journal (journal: the file its writer holds now,
// which changes when it is compacted or removed; invalid: none) and every
// file the daemon makes beside it (by name in the state directory, and by
// what is open), a file in the cancel directory cancels or the waiting
// directory waiters. Reports nothing itself.
unique_fd open_output_file(const char* path, const own_files& held, const own_files::file_identity& journal,
                           const cancel_directory& cancels, const waiting_directory& waiters,
                           const char*& refusal);

}  // namespace ostrel
