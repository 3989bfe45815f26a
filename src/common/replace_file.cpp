/*
 * Replaces a file by way of a temporary one, with the open descriptor in file_ marking a
 * replacement in progress. A caller starts with begin or begin_beside, writes through fd(), then
 * calls commit, which renames the temporary file to path_. A failed commit, a new begin or
 * destruction before commit goes through abandon, which closes and unlinks the temporary file.
 */
#include "replace_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ostrel {
namespace {

constexpr int temp_flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

file_replacement::~file_replacement() { abandon(); }

void file_replacement::abandon() {
  // Without an open descriptor temp_path_ may name a file this object did not create, so it is
  // left alone.
  if (file_.valid()) {
    file_.reset();
    (void)::unlink(temp_path_.c_str());
  }
}

int file_replacement::begin(const std::string& path, const std::string& temp_path, int open_flags) {
  // Must come before temp_path_ is overwritten, or an earlier temporary file could no longer be
  // found and removed.
  abandon();
  path_ = path;
  temp_path_ = temp_path;
  (void)::unlink(temp_path_.c_str());
  // Created no wider than the final mode allows once commit sets it: a
  // reader can't open the unfinished file where it could not open the name.
  file_.reset(::open(temp_path_.c_str(), temp_flags | open_flags, 0600));
  return file_.valid() ? 0 : errno;
}

int file_replacement::begin_beside(const std::string& path, int open_flags) {
  abandon();
  const std::size_t name_start = path.rfind('/') + 1;  // 0 without a slash
  const std::string name = path.substr(name_start);
  if (name.empty() || name == "." || name == "..") {
    return EINVAL;
  }
  path_ = path;
  // "out/a.prom" gives "out/.a.prom.XXXXXX"; mkostemp rewrites the X's in place, so temp_path_
  // then holds the real name.
  temp_path_ = path.substr(0, name_start) + "." + name + ".XXXXXX";
  // mkostemp makes the file with mode 0600, O_RDWR | O_CREAT | O_EXCL.
  file_.reset(::mkostemp(temp_path_.data(), O_CLOEXEC | open_flags));
  return file_.valid() ? 0 : errno;
}

int file_replacement::commit(mode_t mode, replace_rule rule, directory_sync sync, unique_fd* keep) {
  if (!file_.valid()) {
    return EBADF;
  }
  int error = ::fchmod(file_.get(), mode) == 0 ? 0 : errno;
  // Synced before the rename, so that a crash can't leave the name on a file whose data never
  // reached the disk.
  if (error == 0 && ::fdatasync(file_.get()) != 0) {
    error = errno;
  }
  if (error == 0) {
    const int renamed = rule == replace_rule::replace ? ::rename(temp_path_.c_str(), path_.c_str())
                                                      : ::renameat2(AT_FDCWD, temp_path_.c_str(), AT_FDCWD,
                                                                    path_.c_str(), RENAME_NOREPLACE);
    error = renamed == 0 ? 0 : errno;
  }
  if (error != 0) {
    // The errno was saved in error first, since closing and unlinking may overwrite it.
    abandon();
    return error;
  }
  if (sync == directory_sync::sync) {
    const unique_fd directory(::open(directory_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.valid()) {
      (void)::fsync(directory.get());
    }
  }
  if (keep != nullptr) {
    *keep = std::move(file_);
  } else {
    file_.reset();
  }
  return 0;
}

}  // namespace ostrel
