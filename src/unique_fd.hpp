#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

namespace ostrel {

// Sole owner of a file descriptor: closes it when destroyed or reset.
// -1 means "no descriptor".
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~unique_fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) {
      ::close(old);
    }
  }

 private:
  int fd_ = -1;
};

// Whether fd is open on file (same device and inode).
inline bool refers_to(int fd, const struct stat& file) {
  struct stat open_file = {};
  return fd >= 0 && ::fstat(fd, &open_file) == 0 && open_file.st_dev == file.st_dev &&
         open_file.st_ino == file.st_ino;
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

}  // namespace ostrel
