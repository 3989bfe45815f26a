#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <span>
#include <string>
#include <string_view>

#include "unique_fd.hpp"

// systemd's two datagram protocols, spoken directly: the service manager's
// notify protocol (sd_notify(3)) and journald's native protocol
// (systemd.journal-fields(7)), and the JOURNAL_STREAM test of stderr. Both
// are stable interfaces of systemd; no library of it is linked, so the
// process that starts the root script maps nothing it does not use.
//
// Each socket is an AF_UNIX datagram socket of the sender's own, opened at
// its first send, close-on-exec, and kept. Every send is non-blocking and
// never raises SIGPIPE: a manager or a journald that does not read costs a
// failed send (EAGAIN), never a wait. Errors follow the one convention: 0 or
// the errno, and the caller reports.
namespace ostrel::systemd {

inline constexpr const char* journald_socket_path = "/run/systemd/journal/socket";

// The address a NOTIFY_SOCKET value names: "/PATH", or "@NAME" in the
// abstract namespace (the '@' becomes a NUL; the length counts only the
// bytes used). 0, EINVAL for any other form (empty included), or
// ENAMETOOLONG.
int notify_address(std::string_view value, sockaddr_un& address, socklen_t& length);

// Appends one field, given as "NAME=VALUE" (split at the first '='), to a
// native journal entry: "NAME=VALUE\n" where the value holds no newline, or
// else "NAME\n", the value's length as a little-endian 64-bit number, the
// value's bytes and "\n", which carries any byte. name must be a journal
// field name (upper-case letters, digits and '_'); the daemon's are
// constants.
void append_journal_field(std::string& entry, std::string_view assignment);
// The same with the name and the value apart.
void append_journal_field(std::string& entry, std::string_view name, std::string_view value);
// One entry of these fields, in order.
std::string journal_entry(std::span<const std::string_view> assignments);

// Whether a JOURNAL_STREAM value ("DEV:INODE", both decimal) names the file
// open on fd: then fd is journald's stream, as the service manager
// connected it. nullptr, a malformed value or a failed fstat: false.
bool names_descriptor(const char* journal_stream, int fd);

// The service manager that NOTIFY_SOCKET names.
class notify_socket {
 public:
  // value: NOTIFY_SOCKET's, or nullptr where it is unset.
  explicit notify_socket(const char* value);

  // Whether there is a manager to tell (the variable is set, in any form).
  [[nodiscard]] bool wanted() const { return wanted_; }
  // One datagram of "KEY=VALUE" lines, on a socket connected at the first
  // send and kept (connected again, once, where the manager's socket has
  // been made anew). 0 without a manager to tell; the error of a bad
  // address, at each call; else 0 or the errno of connect or send (ENOENT:
  // no socket there; ECONNREFUSED: nobody listens), and the next send
  // connects again.
  int send(std::string_view message);

 private:
  int connect_to_manager();

  bool wanted_ = false;
  int address_error_ = 0;
  sockaddr_un address_ = {};
  socklen_t address_length_ = 0;
  unique_fd socket_;
};

// journald, at its socket.
class journald_socket {
 public:
  // path must outlive the socket.
  explicit journald_socket(const char* path = journald_socket_path) noexcept : path_(path) {}

  // One entry, on a socket connected at the first send and kept. ENOENT
  // where the path is not a socket: then no descriptor is opened, so a host
  // without journald costs one stat a line. EAGAIN when
  // journald is full; any other errno (ECONNREFUSED: nobody listens;
  // EMSGSIZE: too large for one datagram) means journald did not take it.
  int send(std::span<const std::string_view> assignments);
  // The same for an entry already in the native form (append_journal_field).
  int send_entry(const std::string& entry);

  // Closes the socket; the next send opens a new one. For a child of the
  // daemon, whose inherited descriptors are about to be closed anyway.
  void close() { socket_.reset(); }

 private:
  int connect_to_journald();

  const char* path_;
  unique_fd socket_;
};

}  // namespace ostrel::systemd
