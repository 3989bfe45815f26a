#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

// The one read-to-end and the one write-all, with the descriptor checks they
// go with. Header-only, so that every library that reads the journal has them.
namespace ostrel {

// Whether fd is open on file (same device and inode).
inline bool refers_to(int fd, const struct stat& file) {
  struct stat open_file = {};
  return fd >= 0 && ::fstat(fd, &open_file) == 0 && open_file.st_dev == file.st_dev &&
         open_file.st_ino == file.st_ino;
}

// 0 when fd is open on a regular file; else the errno of its fstat, or
// EINVAL for anything else (a FIFO, a device, a directory planted at a name).
inline int check_regular(int fd) {
  struct stat status = {};
  if (::fstat(fd, &status) != 0) {
    return errno;
  }
  return S_ISREG(status.st_mode) ? 0 : EINVAL;
}

// Appends what fd gives to text until its end. Returns 0; or the errno of a
// failed read, or EFBIG once text holds more than limit bytes, with what was
// read so far kept.
inline int read_to_end(int fd, std::string& text, std::size_t limit) {
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return errno;
    }
    if (got == 0) {
      return 0;
    }
    text.append(chunk, static_cast<std::size_t>(got));
    if (text.size() > limit) {
      return EFBIG;
    }
  }
}

// Writes all of text to fd, going on after a short write. Returns 0, or the
// errno of the failed write (ENOSPC for a write that took nothing).
inline int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return written < 0 ? errno : ENOSPC;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace ostrel
