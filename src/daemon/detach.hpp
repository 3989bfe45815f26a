#pragma once

#include <string>
#include <utility>

#include "options.hpp"
#include "unique_fd.hpp"

// Detaching from the terminal, and the PID file.
namespace ostrel {

// The PID file this process has created, locked and filled; or none.
class pid_file_lock {
 public:
  pid_file_lock() = default;
  pid_file_lock(std::string path, unique_fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  // The locked file's descriptor, or -1 for none.
  [[nodiscard]] int descriptor() const { return fd_.get(); }

  // Removes the PID file and gives back its lock, if this holds it. A name
  // that no longer leads to the file this process locked (deleted, and
  // perhaps taken by another instance) is left alone.
  // The file is unlinked while still locked, so no other instance's file
  // can be removed in between.
  void release();

 private:
  std::string path_;
  unique_fd fd_;
};

// Makes the relative paths among the options absolute against the working
// directory, detaches in two forks and returns only in the detached daemon,
// which has mask 0, "/" as working directory, the standard streams on
// /dev/null and, with a PID file name, the PID file created (0640), locked,
// truncated and filled with "<pid>\n": that is what it gives back.
//
// The process that was started stays behind as the launcher: it waits until
// the daemon calls notify_launcher_ready() and then exits 0, or it prints
// the daemon's fatal error report and exits 1.
pid_file_lock daemonize(daemon_options& options);

}  // namespace ostrel
