/*
 * Opens the lock file, takes byte 0 as the sign of ownership and sets further bytes as marks,
 * which a reader probes without locking anything. Taking the lock comes first: both marking
 * methods do nothing until a descriptor is held, and they reuse the lock type chosen then. The
 * marks share that one open file description, so they vanish together with the ownership lock.
 */
#include "state_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_io.hpp"
#include "journal.hpp"

namespace ostrel {
namespace {

constexpr mode_t lock_file_mode = 0640;

// F_OFD_SETLK: 0, or the errno (EAGAIN for a lock held elsewhere).
int set_lock(int fd, short type, long start) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) {
    return 0;
  }
  // POSIX lets a conflicting lock give either errno; folding them leaves callers one value to
  // test.
  return errno == EACCES ? EAGAIN : errno;
}

// A lock that another open file description holds in [start, start + span),
// as F_OFD_GETLK tells it.
bool find_lock(int fd, long start, long span, struct flock& found) {
  found = {};
  // Probing as a writer conflicts with shared locks too, so a daemon holding only a read lock is
  // found.
  found.l_type = F_WRLCK;
  found.l_whence = SEEK_SET;
  found.l_start = start;
  found.l_len = span;
  return ::fcntl(fd, F_OFD_GETLK, &found) == 0 && found.l_type != F_UNLCK;
}

int open_lock_file(const std::string& path, int flags) {
  // O_NONBLOCK: a FIFO at the name must not hang the open before fstat.
  return ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, lock_file_mode);
}

}  // namespace

int state_lock::take(const std::string& directory) {
  const std::string path = journal_path_in(directory, lock_file_name);
  unique_fd file(open_lock_file(path, O_RDWR | O_CREAT));
  short type = F_WRLCK;
  if (!file.valid() && (errno == EROFS || errno == EACCES)) {
    // Saved because the second open overwrites errno; the first failure is the one returned.
    const int error = errno;
    file.reset(open_lock_file(path, O_RDONLY));
    if (!file.valid()) {
      return error;
    }
    // A write lock needs a descriptor open for writing, which this one is not.
    type = F_RDLCK;
  }
  if (!file.valid()) {
    return errno;
  }
  if (const int error = check_regular(file.get()); error != 0) {
    return error;
  }
  if (type == F_RDLCK) {
    // A shared lock would not keep out a second daemon: look first.
    struct flock found = {};
    if (find_lock(file.get(), 0, 1, found)) {
      return EAGAIN;
    }
  } else {
    (void)::fchmod(file.get(), lock_file_mode);
  }
  if (const int error = set_lock(file.get(), type, 0); error != 0) {
    return error;
  }
  fd_ = std::move(file);
  type_ = type;
  marked_ = 0;
  return 0;
}

void state_lock::mark_journal_failure(int error) {
  if (!fd_.valid() || error == marked_) {
    return;
  }
  const long span = journal_failure_span;
  // Error 28 locks byte 4096 + 28 = 4124; a negative error or one of 4096 and up shares the last
  // byte, 8191.
  const long mark = error > 0 && error < span ? error : span - 1;
  // The new mark is set before the old one goes, so a change of error leaves no unmarked gap. On
  // failure marked_ stays, and a later call with this error tries again.
  if (error != 0 && set_lock(fd_.get(), type_, journal_failure_base + mark) != 0) {
    return;
  }
  if (marked_ != 0) {
    const long old = marked_ > 0 && marked_ < span ? marked_ : span - 1;
    // Two different errors can share the last byte; unlocking it then would drop the current mark.
    if (error == 0 || old != mark) {
      (void)set_lock(fd_.get(), F_UNLCK, journal_failure_base + old);
    }
  }
  marked_ = error;
}

void state_lock::mark_waking() {
  if (fd_.valid()) {
    (void)set_lock(fd_.get(), type_, waking_mark);
  }
}

lock_test test_state_lock(const std::string& directory) {
  lock_test test;
  const unique_fd file(open_lock_file(journal_path_in(directory, lock_file_name), O_RDONLY));
  if (!file.valid() || check_regular(file.get()) != 0) {
    return test;
  }
  struct flock found = {};
  if (!find_lock(file.get(), 0, 1, found)) {
    test.held_by = lock_test::holder::none;
    return test;
  }
  test.held_by = lock_test::holder::daemon;
  test.wakes_waiters = find_lock(file.get(), waking_mark, 1, found);
  if (find_lock(file.get(), journal_failure_base, journal_failure_span, found)) {
    // The lock's start encodes the errno: 4124 gives back 28.
    test.journal_failure = static_cast<int>(found.l_start - journal_failure_base);
  }
  return test;
}

}  // namespace ostrel
