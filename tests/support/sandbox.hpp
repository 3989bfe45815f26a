#pragma once

#include <optional>
#include <string>

// Namespaces of its own for a test or benchmark process that runs the daemon,
// so that its queues, mounts and system log are apart from the host's.
namespace ostrel_sandbox {

// Enters fresh IPC and mount namespaces, and a user namespace as well where
// the process is not root. Returns why that could not be done, or nothing.
// Must run while the process has a single thread.
std::optional<std::string> enter_namespaces();

// In a private mount namespace: makes every mount private, and /dev a small
// tmpfs holding null, zero, full, random, urandom, tty, pts, shm and the fd
// links, with room for a /dev/log of the caller's. scratch_dir (created and
// removed here) briefly holds the host's /dev. Throws std::runtime_error.
void lay_out_dev(const std::string& scratch_dir);

}  // namespace ostrel_sandbox
