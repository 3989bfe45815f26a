// A system log of its own for the real-sudo end-to-end test:
//
//   ostrel_e2e_syslog SCRATCH_DIR LOG_FILE
//
// In the caller's private mount namespace it lays out a small /dev (the host's
// devices bound in, see lay_out_dev), binds a datagram socket at /dev/log,
// says "ready" on stdout, and then appends every datagram it gets to
// LOG_FILE, one line each, until it is killed.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "sandbox.hpp"

namespace {

int fail(const char* what) {
  (void)std::fprintf(stderr, "ostrel_e2e_syslog: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    (void)std::fputs("usage: ostrel_e2e_syslog SCRATCH_DIR LOG_FILE\n", stderr);
    return 2;
  }
  try {
    ostrel_sandbox::lay_out_dev(argv[1]);
  } catch (const std::runtime_error& error) {
    (void)std::fprintf(stderr, "ostrel_e2e_syslog: %s\n", error.what());
    return 1;
  }
  const int log_fd = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    return fail("open the log file");
  }
  const int socket_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_fd < 0) {
    return fail("socket");
  }
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, "/dev/log", sizeof address.sun_path - 1);
  if (::bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail("bind /dev/log");
  }
  // Every user writes to a system log, the daemon's user and sudo too.
  (void)::chmod("/dev/log", 0666);
  std::puts("ready");
  (void)std::fflush(stdout);

  std::vector<char> datagram(65536);
  for (;;) {
    const ssize_t size = ::recv(socket_fd, datagram.data(), datagram.size() - 1, 0);
    if (size < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail("recv");
    }
    std::size_t length = static_cast<std::size_t>(size);
    // One entry per line, whatever ends the datagram.
    while (length > 0 && (datagram[length - 1] == '\n' || datagram[length - 1] == '\0')) {
      --length;
    }
    datagram[length++] = '\n';
    if (::write(log_fd, datagram.data(), length) != static_cast<ssize_t>(length)) {
      return fail("write the log file");
    }
  }
}
