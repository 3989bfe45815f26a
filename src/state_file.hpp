#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "run_record.hpp"  // state_file_name

// The daemon's state file, replaced whole on every write.
namespace ostrel {

// Where the next content is written before it is renamed over the file.
// Leading dot: a reader listing the directory passes over it.
inline constexpr std::string_view state_temp_file_name = ".state.new";

// Writes DIRECTORY/state so that a reader sees either the old content or
// the new, never a mix and never a half-written file:
//  1. creates DIRECTORY/.state.new with O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|
//     O_CLOEXEC, so nothing planted there (a symlink, a FIFO) is followed;
//     when that name already exists (left by a crash, or planted), it is
//     unlinked and the create tried once more;
//  2. sets its mode to exactly 0640 with fchmod, whatever the umask;
//  3. writes all of the content, retrying short writes and EINTR, and checks
//     close, where some file systems report a failed write;
//  4. renames it over DIRECTORY/state: whatever was there (a symlink, a
//     FIFO, an older file a reader still holds) is replaced, never opened.
// On a failure the temporary file is removed. The file is not synced: it
// lives on a tmpfs (/run) and describes a daemon that a reboot ends anyway.
//
// Reports go through the injected log function, once per spell of failure:
// the first failing write logs at LOG_ERR
//     Can not write state file: DIRECTORY/state, error: <strerror>
// later failures are silent, and the next write that succeeds logs at
// LOG_INFO
//     State file DIRECTORY/state written again
// The log function receives a syslog priority and the finished line.
//
// The paths are made once, at construction; only a report allocates.
class state_file_writer {
 public:
  using log_function = std::function<void(int priority, const std::string& line)>;

  state_file_writer(std::string directory, log_function log);

  // Replaces the file's content; true when it was written.
  bool write(std::string_view content);

  // DIRECTORY/state.
  [[nodiscard]] const std::string& path() const { return path_; }
  // Whether the last write failed.
  [[nodiscard]] bool failing() const { return failing_; }

 private:
  // 0, or the errno of the step that failed.
  int replace(std::string_view content);

  std::string path_;
  std::string temp_path_;
  log_function log_;
  bool failing_ = false;
};

}  // namespace ostrel
