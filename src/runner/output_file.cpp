#include "output_file.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include "cancel_directory.hpp"
#include "host_paths.hpp"
#include "report.hpp"
#include "state_dir.hpp"
#include "waiting_directory.hpp"

namespace ostrel {
namespace {

// Whether path names one of the files the daemon makes in its state
// directory (state_dir_names): its directory is the state directory
// (however it is reached) and its last part one of the names; or a file in
// the cancel directory, which would cancel the request of its name, or in
// the waiting directory, where it would stand for a waiter.
bool names_state_file(const char* path, const cancel_directory& cancels, const waiting_directory& waiters) {
  const std::string_view whole(path);
  const std::size_t slash = whole.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
  const std::string directory = slash == std::string_view::npos ? "."
                                : slash == 0                    ? "/"
                                                                : std::string(whole.substr(0, slash));
  struct stat named = {};
  if (::stat(directory.c_str(), &named) != 0) {
    return false;
  }
  if (cancels.is(named) || waiters.is(named)) {
    return true;
  }
  struct stat state_dir = {};
  return std::ranges::any_of(state_dir_names, [name](std::string_view own) { return name == own; }) &&
         ::stat(state_dir_path, &state_dir) == 0 && named.st_dev == state_dir.st_dev &&
         named.st_ino == state_dir.st_ino;
}

// Files of these filesystems pass for regular files, but writing one sets
// something in the kernel or in a process (/proc/self/oom_score_adj, a
// cgroup's limits, an EFI variable...), or the output is lost (a message
// queue takes the first message of it and reports success).
bool on_pseudo_filesystem(int fd) {
  // Not in every linux/magic.h.
  constexpr unsigned long configfs_magic = 0x62656570;
  constexpr unsigned long fusectl_magic = 0x65735543;
  constexpr unsigned long mqueue_magic = 0x19800202;
  static constexpr unsigned long pseudo_filesystems[] = {
      PROC_SUPER_MAGIC,    SYSFS_MAGIC,    DEVPTS_SUPER_MAGIC, mqueue_magic,         CGROUP_SUPER_MAGIC,
      CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC,   DEBUGFS_MAGIC,      TRACEFS_MAGIC,        SECURITYFS_MAGIC,
      configfs_magic,      PSTOREFS_MAGIC, EFIVARFS_MAGIC,     fusectl_magic,        BINFMTFS_MAGIC,
      SELINUX_MAGIC,       SMACK_MAGIC,    AAFS_MAGIC,         RDTGROUP_SUPER_MAGIC, USBDEVICE_SUPER_MAGIC,
      NSFS_MAGIC,
  };
  struct statfs filesystem = {};
  if (::fstatfs(fd, &filesystem) != 0) {
    return true;  // what can't be told is not written
  }
  const auto type = static_cast<unsigned long>(filesystem.f_type);
  return std::ranges::any_of(pseudo_filesystems, [type](unsigned long pseudo) { return type == pseudo; });
}

unique_fd refuse(failure_reason reason, const char*& refusal) {
  refusal = reason.text();
  return {};
}

}  // namespace

// A standard stream on a terminal, a pipe or /dev/null is none of the
// daemon's own files.
own_files::own_files(int pid_file_fd, int log_file_fd)
    : files_{identity(pid_file_fd, false), identity(log_file_fd, false), identity(STDOUT_FILENO, true),
             identity(STDERR_FILENO, true)} {}

own_files::file_identity own_files::identity(int fd, bool regular_only) {
  struct stat status = {};
  if (fd >= 0 && ::fstat(fd, &status) == 0 && (!regular_only || S_ISREG(status.st_mode))) {
    return {true, status.st_dev, status.st_ino};
  }
  return {};
}

bool own_files::hold(const struct stat& file) const {
  return std::ranges::any_of(files_, [&file](const file_identity& held) {
    return held.valid && held.device == file.st_dev && held.inode == file.st_ino;
  });
}

unique_fd open_output_file(const char* path, const own_files& held, const own_files::file_identity& journal,
                           const cancel_directory& cancels, const waiting_directory& waiters,
                           const char*& refusal) {
  const auto daemon_holds = [&](const struct stat& file) {
    return held.hold(file) ||
           (journal.valid && journal.device == file.st_dev && journal.inode == file.st_ino);
  };
  if (names_state_file(path, cancels, waiters)) {
    return refuse("In use by the daemon", refusal);
  }
  struct stat named = {};
  const bool exists = ::lstat(path, &named) == 0;
  if (exists && daemon_holds(named)) {
    return refuse("In use by the daemon", refusal);
  }
  // A device is never opened: the open alone may act (a watchdog starts, a
  // tape rewinds, a modem line is raised). None can take the place of the
  // name before the open: making one needs CAP_MKNOD, and a hard link to
  // one stays on its own filesystem, of root's.
  if (exists && (S_ISCHR(named.st_mode) || S_ISBLK(named.st_mode))) {
    return refuse("Not a regular file", refusal);
  }
  // O_NONBLOCK keeps a FIFO without a reader from hanging the daemon. The
  // file is emptied only once it is known to be one we may write.
  unique_fd fd(::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0640));
  if (!fd.valid()) {
    return refuse(errno, refusal);
  }
  struct stat status = {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || on_pseudo_filesystem(fd.get())) {
    return refuse("Not a regular file", refusal);
  }
  if (daemon_holds(status)) {
    // The name was swapped after the first look.
    return refuse("In use by the daemon", refusal);
  }
  // An empty file (a new one among them) is not emptied again.
  if (status.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) {
    return refuse(errno, refusal);
  }
  // Of the flags that F_SETFL changes, the file was opened with O_NONBLOCK alone.
  (void)::fcntl(fd.get(), F_SETFL, 0);
  return fd;
}

}  // namespace ostrel
