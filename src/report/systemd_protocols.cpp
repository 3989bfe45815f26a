#include "systemd_protocols.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace ostrel::systemd {
namespace {

constexpr int send_flags = MSG_DONTWAIT | MSG_NOSIGNAL;

int open_datagram_socket(unique_fd& socket) {
  if (!socket.valid()) {
    socket.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
      return errno;
    }
  }
  return 0;
}

// A journald or a service manager that has restarted since the connect left
// the peer closed or gone: the socket is connected again, once, to the one
// there now.
bool peer_gone(int error) { return error == ECONNREFUSED || error == ENOTCONN || error == ECONNRESET; }

// Sends data on a socket that is connected once and kept: connected first
// where it is not, and once more where its peer has gone (journald or the
// service manager restarted). 0, or the errno.
template <typename connect_function>
int send_on_kept_socket(unique_fd& socket, std::string_view data, connect_function connect) {
  bool reconnected = false;
  if (!socket.valid()) {
    if (const int error = connect(); error != 0) {
      return error;
    }
    reconnected = true;
  }
  for (;;) {
    if (::send(socket.get(), data.data(), data.size(), send_flags) >= 0) {
      return 0;
    }
    const int error = errno;
    if (!peer_gone(error) || reconnected) {
      return error;
    }
    socket.reset();
    if (const int again = connect(); again != 0) {
      return again;
    }
    reconnected = true;
  }
}

bool parse_decimal(std::string_view text, std::uint64_t& number) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, number);
  return !text.empty() && error == std::errc() && stop == end;
}

}  // namespace

int notify_address(std::string_view value, sockaddr_un& address, socklen_t& length) {
  address = {};
  address.sun_family = AF_UNIX;
  if (value.size() < 2 || (value.front() != '/' && value.front() != '@')) {
    return EINVAL;
  }
  // A path needs its terminating NUL; an abstract name has none.
  const bool abstract = value.front() == '@';
  if (value.size() + (abstract ? 0 : 1) > sizeof address.sun_path) {
    return ENAMETOOLONG;
  }
  std::memcpy(address.sun_path, value.data(), value.size());
  if (abstract) {
    address.sun_path[0] = '\0';
  }
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + value.size() + (abstract ? 0 : 1));
  return 0;
}

void append_journal_field(std::string& entry, std::string_view name, std::string_view value) {
  entry += name;
  if (value.find('\n') == std::string_view::npos) {
    entry += '=';
    entry += value;
  } else {
    entry += '\n';
    auto size = static_cast<std::uint64_t>(value.size());
    for (int byte = 0; byte < 8; ++byte, size >>= 8) {
      entry += static_cast<char>(size & 0xffU);
    }
    entry += value;
  }
  entry += '\n';
}

void append_journal_field(std::string& entry, std::string_view assignment) {
  const std::size_t equals = assignment.find('=');
  append_journal_field(entry, assignment.substr(0, equals),
                       equals == std::string_view::npos ? std::string_view() : assignment.substr(equals + 1));
}

std::string journal_entry(std::span<const std::string_view> assignments) {
  std::size_t size = 0;
  for (const std::string_view assignment : assignments) {
    size += assignment.size() + 1 + 8;
  }
  std::string entry;
  entry.reserve(size);
  for (const std::string_view assignment : assignments) {
    append_journal_field(entry, assignment);
  }
  return entry;
}

bool names_descriptor(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) {
    return false;
  }
  const std::string_view value(journal_stream);
  const std::size_t colon = value.find(':');
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  struct stat status = {};
  return colon != std::string_view::npos && parse_decimal(value.substr(0, colon), device) &&
         parse_decimal(value.substr(colon + 1), inode) && ::fstat(fd, &status) == 0 &&
         static_cast<std::uint64_t>(status.st_dev) == device &&
         static_cast<std::uint64_t>(status.st_ino) == inode;
}

notify_socket::notify_socket(const char* value) : wanted_(value != nullptr) {
  if (wanted_) {
    address_error_ = notify_address(value, address_, address_length_);
  }
}

int notify_socket::connect_to_manager() {
  if (const int error = open_datagram_socket(socket_); error != 0) {
    return error;
  }
  if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address_), address_length_) != 0) {
    const int error = errno;
    socket_.reset();
    return error;
  }
  return 0;
}

int notify_socket::send(std::string_view message) {
  if (!wanted_) {
    return 0;
  }
  if (address_error_ != 0) {
    return address_error_;
  }
  // Connected once and kept, as the journal's: a status costs its send
  // alone, not a lookup of the address at each.
  return send_on_kept_socket(socket_, message, [this] { return connect_to_manager(); });
}

int journald_socket::connect_to_journald() {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::size_t path_length = std::strlen(path_);
  if (path_length >= sizeof address.sun_path) {
    return ENAMETOOLONG;
  }
  std::memcpy(address.sun_path, path_, path_length);
  struct stat status = {};
  if (::stat(path_, &status) != 0 || !S_ISSOCK(status.st_mode)) {
    return ENOENT;
  }
  if (const int error = open_datagram_socket(socket_); error != 0) {
    return error;
  }
  // Room for a burst (a script's 100 stderr lines) while journald is busy
  // elsewhere; the kernel caps it at net.core.wmem_max.
  const int buffer_bytes = 8 << 20;
  (void)::setsockopt(socket_.get(), SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
  if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_length + 1)) != 0) {
    const int error = errno;
    socket_.reset();
    return error;
  }
  return 0;
}

int journald_socket::send(std::span<const std::string_view> assignments) {
  const std::string entry = journal_entry(assignments);
  return send_entry(entry);
}

int journald_socket::send_entry(const std::string& entry) {
  // Connected once and kept: a line costs its send alone.
  return send_on_kept_socket(socket_, entry, [this] { return connect_to_journald(); });
}

}  // namespace ostrel::systemd
