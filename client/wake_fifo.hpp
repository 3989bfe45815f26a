#pragma once

#include <sys/types.h>

#include <string>

#include "unique_fd.hpp"

// The waiter's side of the daemon's wake (see ostreld's waiting directory):
// a FIFO named for the request id in STATE_DIR/waiting, made before the
// request is sent and removed when the wait ends, which the daemon gives a
// byte once the request's run has ended and its end is in the journal.
// Only the FIFO it made is removed: another at its name stays.
namespace ostrelctl {

class wake_fifo {
 public:
  wake_fifo() = default;
  wake_fifo(const wake_fifo&) = delete;
  wake_fifo& operator=(const wake_fifo&) = delete;
  wake_fifo(wake_fifo&& other) noexcept = default;
  wake_fifo& operator=(wake_fifo&& other) noexcept;
  ~wake_fifo() { remove(); }

  // Makes and opens the FIFO of request_id (one that can name a file) in
  // STATE_DIR/waiting, mode 0620 whatever the umask, so that the daemon's
  // group may write to it. A FIFO of this user at the name that no one
  // reads is one a killed waiter left: it is replaced. 0, or the errno:
  // ENOENT where there is no such directory (a daemon that wakes no one),
  // EEXIST where another waits for the same id, EACCES, EINVAL for an id
  // that can't name a file... Then the wait must watch the journal itself.
  int make(const std::string& state_dir, const std::string& request_id);
  [[nodiscard]] bool valid() const { return fifo_.valid(); }
  // What to poll for a wake (POLLIN), or -1.
  [[nodiscard]] int poll_fd() const { return fifo_.get(); }
  // Takes the bytes written so far.
  void drain() const;
  // Whether the daemon, owner (the journal's owner), can be counted on to
  // wake this wait: the directory at STATE_DIR/waiting is still the one
  // the FIFO was made in, owned by owner with the mode that daemon gives it
  // when it opens it (one it could not open keeps another), and the FIFO
  // is still the one at its name. Where not, the wait reads the journal at
  // every look.
  [[nodiscard]] bool intact(uid_t owner) const;

 private:
  void remove();

  ostrel::unique_fd directory_;
  // Held for reading and writing: a FIFO with a writer never reads as hung
  // up, so it needs no reopening once the daemon has closed it.
  ostrel::unique_fd fifo_;
  std::string name_;
  std::string directory_path_;
  dev_t directory_device_ = 0;
  ino_t directory_inode_ = 0;
  dev_t fifo_device_ = 0;
  ino_t fifo_inode_ = 0;
};

}  // namespace ostrelctl
