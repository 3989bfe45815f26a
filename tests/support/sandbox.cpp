/*
 * Gives the calling process its own IPC and mount namespaces, and then a small /dev of its own.
 * enter_namespaces comes first, since lay_out_dev changes mounts that must not be the host's.
 * Failure to enter comes back as text for the caller to act on, while the layout throws on the
 * steps it checks.
 */
#include "sandbox.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace ostrel_sandbox {
namespace {

void check(bool ok, const std::string& what) {
  if (!ok) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
  }
}

void bind_device(const std::string& host_dev, const char* name) {
  const std::string target = std::string("/dev/") + name;
  // A bind mount of a device needs an existing file to cover, so an empty one is made first.
  const int fd = ::open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
  check(fd >= 0, "create " + target);
  ::close(fd);
  check(::mount((host_dev + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0,
        "bind " + target);
}

void bind_directory(const std::string& host_dev, const char* name) {
  const std::string target = std::string("/dev/") + name;
  ::mkdir(target.c_str(), 0755);
  (void)::mount((host_dev + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
}

// Maps ID 0 inside to one ID outside: for user 1000 the line is "0 1000 1".
void write_id_map(const char* file, unsigned id) { std::ofstream(file) << "0 " << id << " 1\n"; }

}  // namespace

std::optional<std::string> enter_namespaces() {
  if (::unshare(CLONE_NEWIPC | CLONE_NEWNS) == 0) {
    return std::nullopt;
  }
  // Kept now, because the second unshare overwrites errno.
  const std::string as_root = std::strerror(errno);
  // Read before the new user namespace, where both would show the overflow ID until the maps are
  // written.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWIPC | CLONE_NEWNS) != 0) {
    return "no namespaces (" + as_root + "; user namespace: " + std::strerror(errno) + ")";
  }
  // Without privilege the kernel takes a gid_map only once setgroups is denied.
  std::ofstream("/proc/self/setgroups") << "deny";
  write_id_map("/proc/self/uid_map", uid);
  write_id_map("/proc/self/gid_map", gid);
  return std::nullopt;
}

void lay_out_dev(const std::string& scratch_dir) {
  check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private mounts");
  ::mkdir(scratch_dir.c_str(), 0755);
  // Must come before the tmpfs, which hides the host's /dev; the devices are then bound from this
  // copy.
  check(::mount("/dev", scratch_dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind /dev");
  check(::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") == 0, "tmpfs /dev");
  for (const char* name : {"null", "zero", "full", "random", "urandom", "tty"}) {
    bind_device(scratch_dir, name);
  }
  for (const char* name : {"pts", "shm"}) {
    bind_directory(scratch_dir, name);
  }
  for (const auto& [target, name] : {std::pair{"/proc/self/fd", "/dev/fd"},
                                     {"/proc/self/fd/0", "/dev/stdin"},
                                     {"/proc/self/fd/1", "/dev/stdout"},
                                     {"/proc/self/fd/2", "/dev/stderr"}}) {
    check(::symlink(target, name) == 0, std::string("symlink ") + name);
  }
  (void)::umount2(scratch_dir.c_str(), MNT_DETACH);
  ::rmdir(scratch_dir.c_str());
}

}  // namespace ostrel_sandbox
