#pragma once

#include <string>
#include <string_view>

#include "state_dir.hpp"
#include "unique_fd.hpp"

// The lock that makes one daemon the owner of a state directory, and what it
// tells readers. The daemon holds an open-file-description lock on byte 0 of
// DIRECTORY/lock for its whole life, taken before it reads or writes the
// journal; no close of another descriptor of the file drops it, and it goes
// with the daemon however the daemon ends. While the daemon can't append to
// the journal it also holds a lock on one byte at journal_failure_base +
// errno: a mark that needs no write, so that a full or read-only directory
// still carries it. While it wakes waiters (its waiting directory open) it
// holds byte waking_mark too, so that a waiter knows whether to count on
// its byte or to read the journal at every look. A reader only tests the locks (F_OFD_GETLK) and never
// takes one, so no reader can hold up a daemon's start; the file's mode
// (0640) lets the daemon's group test them.
namespace ostrel {

inline constexpr long journal_failure_base = 4096;
inline constexpr long journal_failure_span = 4096;
inline constexpr long waking_mark = 1;

class state_lock {
 public:
  // Opens or creates DIRECTORY/lock (never through a symlink, and only a
  // regular file) and locks it. 0; EAGAIN when another process holds it; or
  // the errno of the open. Where the directory is read-only, an existing
  // file is locked for reading: the lock still tells readers that a daemon
  // lives, and no second daemon can write there either.
  int take(const std::string& directory);
  [[nodiscard]] bool held() const { return fd_.valid(); }
  // Marks that the journal can't be written, for error (0: it can again).
  void mark_journal_failure(int error);
  // Marks that the waiters are woken, for the rest of the lock's life.
  void mark_waking();

 private:
  unique_fd fd_;
  short type_ = 0;
  int marked_ = 0;
};

// What a reader learns from DIRECTORY/lock.
struct lock_test {
  enum class holder { no_lock_file, none, daemon };
  holder held_by = holder::no_lock_file;
  // daemon: the errno for which it can't write its journal, or 0.
  int journal_failure = 0;
  // daemon: whether it holds waking_mark.
  bool wakes_waiters = false;
};
lock_test test_state_lock(const std::string& directory);

}  // namespace ostrel
