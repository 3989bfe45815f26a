// systemd's notify and journal protocols as the daemon speaks them, against
// datagram sockets of the test's own (a path in a directory of its own, and
// an abstract name with its pid in it): what arrives is parsed back the way
// the other side reads it.

#include "systemd_protocols.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "temp_directory.hpp"
#include "unique_fd.hpp"

namespace {

using ostrel::unique_fd;
namespace systemd = ostrel::systemd;

// A datagram socket bound at a NOTIFY_SOCKET-style address, that receives
// with the sender's credentials, as the service manager does.
class receiver {
 public:
  explicit receiver(const std::string& address_text) {
    socklen_t length = 0;
    sockaddr_un address = {};
    EXPECT_EQ(systemd::notify_address(address_text, address, length), 0) << address_text;
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd_.valid()) << std::strerror(errno);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), length), 0)
        << address_text << ": " << std::strerror(errno);
    const int on = 1;
    EXPECT_EQ(::setsockopt(fd_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  }

  // The next datagram and its sender's pid; nothing when none is waiting.
  std::optional<std::pair<std::string, pid_t>> take() const {
    std::string buffer(65536, '\0');
    iovec data = {buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t size = ::recvmsg(fd_.get(), &message, MSG_DONTWAIT);
    if (size < 0) {
      return std::nullopt;
    }
    pid_t sender = -1;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
        ucred credentials = {};
        std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
        sender = credentials.pid;
      }
    }
    buffer.resize(static_cast<std::size_t>(size));
    return std::pair{buffer, sender};
  }

 private:
  unique_fd fd_;
};

class systemd_protocols_test : public ::testing::Test {
 protected:
  [[nodiscard]] std::string in_dir(const std::string& name) const { return dir_.file(name); }
  // An abstract name no other test run uses.
  static std::string abstract_name(const std::string& name) {
    return "@ostrel-test-" + std::to_string(::getpid()) + "-" + name;
  }

 private:
  const ostrel_support::temp_directory dir_{"systemd-test"};
};

using field = std::pair<std::string, std::string>;

// The journal's reading of an entry: NAME=VALUE up to a newline, or NAME, a
// newline, a 64-bit little-endian length, the value and a newline. Anything
// else is not an entry.
std::optional<std::vector<field>> parse_entry(std::string_view entry) {
  std::vector<field> fields;
  while (!entry.empty()) {
    const std::size_t end_of_name = entry.find_first_of("=\n");
    if (end_of_name == std::string_view::npos || end_of_name == 0) {
      return std::nullopt;
    }
    std::string name(entry.substr(0, end_of_name));
    if (entry[end_of_name] == '=') {
      const std::size_t newline = entry.find('\n', end_of_name);
      if (newline == std::string_view::npos) {
        return std::nullopt;
      }
      fields.emplace_back(std::move(name), entry.substr(end_of_name + 1, newline - end_of_name - 1));
      entry.remove_prefix(newline + 1);
      continue;
    }
    entry.remove_prefix(end_of_name + 1);
    if (entry.size() < 8) {
      return std::nullopt;
    }
    std::uint64_t length = 0;
    for (std::size_t at = 0; at < 8; ++at) {
      length |= static_cast<std::uint64_t>(static_cast<unsigned char>(entry[at])) << (8 * at);
    }
    entry.remove_prefix(8);
    if (length >= entry.size() || entry[length] != '\n') {
      return std::nullopt;
    }
    fields.emplace_back(std::move(name), entry.substr(0, length));
    entry.remove_prefix(length + 1);
  }
  return fields;
}

std::vector<std::string> assignments_of(const std::vector<field>& fields) {
  std::vector<std::string> assignments;
  assignments.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    assignments.push_back(std::string(name).append("=").append(value));
  }
  return assignments;
}

int send_entry(systemd::journald_socket& journal, const std::vector<field>& fields) {
  const std::vector<std::string> assignments = assignments_of(fields);
  const std::vector<std::string_view> views(assignments.begin(), assignments.end());
  return journal.send(views);
}

// Sends from a socket of the test's own until the receiver's queue is full.
void fill_up(const std::string& address_text) {
  sockaddr_un address = {};
  socklen_t length = 0;
  ASSERT_EQ(systemd::notify_address(address_text, address, length), 0);
  const unique_fd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int sent = 0;
  while (::sendto(sender.get(), "x", 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address), length) ==
         1) {
    ASSERT_LT(++sent, 1000000);
  }
  ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
}

std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST_F(systemd_protocols_test, a_notify_message_reaches_a_path_and_an_abstract_address_whole) {
  const std::string message = "READY=1\nSTATUS=Running the upgrade script for /srv/50%/\xff\xfe.txt (run 3)";
  for (const std::string& address : {in_dir("notify.socket"), abstract_name("notify")}) {
    SCOPED_TRACE(address);
    const receiver manager(address);
    systemd::notify_socket socket(address.c_str());
    ASSERT_TRUE(socket.wanted());
    EXPECT_EQ(socket.send(message), 0);
    EXPECT_EQ(socket.send("STOPPING=1"), 0);
    const auto first = manager.take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, message);
    // The manager knows the sender by the credentials the kernel attaches.
    EXPECT_EQ(first->second, ::getpid());
    const auto second = manager.take();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first, "STOPPING=1");
    EXPECT_FALSE(manager.take());
  }
}

TEST_F(systemd_protocols_test, a_notify_address_that_leads_nowhere_is_an_error_of_each_send) {
  const std::string stale = in_dir("stale.socket");
  { const receiver gone(stale); }  // bound, then closed: nobody listens
  const std::string plain_file = in_dir("plain");
  ASSERT_EQ(::close(::open(plain_file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
  struct address_case {
    std::string value;
    int error;
  };
  const std::vector<address_case> cases = {
      {"", EINVAL},
      {"@", EINVAL},
      {"relative/notify.socket", EINVAL},
      {"vsock:2:1234", EINVAL},
      {"/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'n'), ENAMETOOLONG},
      {"@" + std::string(sizeof(sockaddr_un::sun_path), 'n'), ENAMETOOLONG},
      {in_dir("missing/notify.socket"), ENOENT},
      {stale, ECONNREFUSED},
      {plain_file, ECONNREFUSED},
  };
  for (const address_case& c : cases) {
    SCOPED_TRACE(c.value);
    systemd::notify_socket socket(c.value.c_str());
    EXPECT_TRUE(socket.wanted());
    EXPECT_EQ(socket.send("READY=1"), c.error);
    EXPECT_EQ(socket.send("STATUS=Waiting for requests"), c.error);
  }
  // The longest names that fit are taken.
  sockaddr_un address = {};
  socklen_t length = 0;
  EXPECT_EQ(systemd::notify_address("/" + std::string(sizeof address.sun_path - 2, 'n'), address, length), 0);
  EXPECT_EQ(length, sizeof address);
  EXPECT_EQ(systemd::notify_address("@" + std::string(sizeof address.sun_path - 1, 'n'), address, length), 0);
  EXPECT_EQ(length, sizeof address);
  EXPECT_EQ(address.sun_path[0], '\0');
}

TEST_F(systemd_protocols_test, without_notify_socket_nothing_is_sent_and_nothing_opened) {
  const std::size_t before = open_descriptor_count();
  systemd::notify_socket socket(nullptr);
  EXPECT_FALSE(socket.wanted());
  EXPECT_EQ(socket.send("READY=1"), 0);
  EXPECT_EQ(open_descriptor_count(), before);
}

// A manager or a journal that never reads: each send fails at once with
// EAGAIN instead of waiting for room (a wait here would hang the test).
TEST_F(systemd_protocols_test, a_full_socket_fails_the_send_at_once) {
  const std::string notify_path = in_dir("notify.socket");
  const std::string journal_path = in_dir("journal.socket");
  const receiver manager(notify_path);
  const receiver journald(journal_path);
  fill_up(notify_path);
  fill_up(journal_path);
  systemd::notify_socket notify(notify_path.c_str());
  systemd::journald_socket journal(journal_path.c_str());
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(notify.send("READY=1"), EAGAIN);
    EXPECT_EQ(send_entry(journal, {{"MESSAGE", "dropped"}}), EAGAIN);
  }
  // Room again, and the same sockets send again.
  while (manager.take() || journald.take()) {
  }
  EXPECT_EQ(notify.send("READY=1"), 0);
  EXPECT_EQ(send_entry(journal, {{"MESSAGE", "taken"}}), 0);
  std::optional<std::pair<std::string, pid_t>> last;
  while (const auto next = journald.take()) {
    last = next;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->first, "MESSAGE=taken\n");
}

// Every byte of a value arrives as it was: a value with a newline in the
// length form, any other in the short one.
TEST_F(systemd_protocols_test, a_journal_entry_parses_back_field_by_field) {
  const std::string path = in_dir("journal.socket");
  const receiver journald(path);
  systemd::journald_socket journal(path.c_str());
  struct entry_case {
    const char* name;
    std::vector<field> fields;
    std::string bytes;  // empty: not checked byte for byte
  };
  const std::string odd_path = std::string("/srv/50%/a\nb\xff\xfe\xc3(.txt");
  const std::vector<entry_case> cases = {
      {"short forms, a % among them",
       {{"MESSAGE", "Upgrade script /s.sh: 100% done"}, {"PRIORITY", "4"}, {"OSTREL_SERIAL", "7"}},
       "MESSAGE=Upgrade script /s.sh: 100% done\nPRIORITY=4\nOSTREL_SERIAL=7\n"},
      {"a newline and invalid UTF-8 in a path",
       {{"MESSAGE", "Running upgrade script"}, {"OSTREL_PATH", odd_path}},
       std::string("MESSAGE=Running upgrade script\nOSTREL_PATH\n") + '\x14' + std::string(7, '\0') +
           odd_path + "\n"},
      {"a value that is only a newline",
       {{"MESSAGE", "\n"}},
       std::string("MESSAGE\n\x01", 9) + std::string(7, '\0') + "\n\n"},
      {"an empty value and one with '=' in it",
       {{"OSTREL_REQUEST_ID", ""}, {"MESSAGE", "a=b=c"}, {"SYSLOG_IDENTIFIER", "/usr/sbin/ostreld"}},
       "OSTREL_REQUEST_ID=\nMESSAGE=a=b=c\nSYSLOG_IDENTIFIER=/usr/sbin/ostreld\n"},
      {"invalid UTF-8 without a newline stays short",
       {{"OSTREL_PATH", "/srv/\xff\xfe"}},
       "OSTREL_PATH=/srv/\xff\xfe\n"},
  };
  for (const entry_case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(send_entry(journal, c.fields), 0) << std::strerror(errno);
    const auto received = journald.take();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->second, ::getpid());
    EXPECT_EQ(received->first, c.bytes);
    EXPECT_EQ(parse_entry(received->first), c.fields);
  }
  // A long message with newlines, as a script's cut line with its path
  // could make it, still goes in one datagram.
  const std::vector<field> large = {{"MESSAGE", std::string(16384, 'm') + "\n" + std::string(16384, 'n')},
                                    {"OSTREL_PATH", std::string(4096, 'p')}};
  ASSERT_EQ(send_entry(journal, large), 0);
  const auto received = journald.take();
  ASSERT_TRUE(received);
  EXPECT_EQ(parse_entry(received->first), large);
}

TEST_F(systemd_protocols_test, without_journald_no_descriptor_is_opened) {
  const std::string stale = in_dir("stale.socket");
  { const receiver gone(stale); }
  const std::string plain_file = in_dir("plain");
  ASSERT_EQ(::close(::open(plain_file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
  const std::size_t before = open_descriptor_count();
  for (const std::string& path : {in_dir("missing"), plain_file, in_dir(".")}) {
    SCOPED_TRACE(path);
    systemd::journald_socket journal(path.c_str());
    EXPECT_EQ(send_entry(journal, {{"MESSAGE", "nowhere"}}), ENOENT);
    EXPECT_EQ(open_descriptor_count(), before);
  }
  // A socket left behind by a journald that has gone: refused, and the
  // daemon falls back to the system log.
  systemd::journald_socket journal(stale.c_str());
  EXPECT_EQ(send_entry(journal, {{"MESSAGE", "refused"}}), ECONNREFUSED);
  // Once started, journald takes the lines on the same socket.
  ASSERT_EQ(::unlink(stale.c_str()), 0);
  const receiver journald(stale);
  EXPECT_EQ(send_entry(journal, {{"MESSAGE", "back"}}), 0);
  const auto received = journald.take();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->first, "MESSAGE=back\n");
}

// The socket is connected once and kept; a journald that restarts (its
// socket closed and bound anew at the same path) gets the next line, none
// is lost to the one that has gone.
TEST_F(systemd_protocols_test, a_restarted_journald_gets_the_next_line) {
  const std::string path = in_dir("journal.socket");
  systemd::journald_socket journal(path.c_str());
  std::optional<receiver> journald(std::in_place, path);
  ASSERT_EQ(send_entry(journal, {{"MESSAGE", "first"}}), 0);
  ASSERT_EQ(journald->take()->first, "MESSAGE=first\n");
  const std::size_t connected = open_descriptor_count();
  for (const char* message : {"kept 1", "kept 2"}) {
    ASSERT_EQ(send_entry(journal, {{"MESSAGE", message}}), 0);
    EXPECT_EQ(journald->take()->first, std::string("MESSAGE=") + message + "\n");
  }
  EXPECT_EQ(open_descriptor_count(), connected);
  journald.reset();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  journald.emplace(path);
  EXPECT_EQ(send_entry(journal, {{"MESSAGE", "after the restart"}}), 0);
  const auto received = journald->take();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->first, "MESSAGE=after the restart\n");
  EXPECT_EQ(open_descriptor_count(), connected);
}

// The manager's socket too is connected once and kept: a manager whose
// socket is bound anew at the same path, or that is not there for a while,
// gets the status sent once it is back, on one descriptor all along.
TEST_F(systemd_protocols_test, a_restarted_manager_gets_the_next_status) {
  for (const std::string& address : {in_dir("notify.socket"), abstract_name("notify-restart")}) {
    SCOPED_TRACE(address);
    const bool abstract = address.front() == '@';
    systemd::notify_socket notify(address.c_str());
    std::optional<receiver> manager(std::in_place, address);
    ASSERT_EQ(notify.send("STATUS=first"), 0);
    ASSERT_EQ(manager->take()->first, "STATUS=first");
    const std::size_t connected = open_descriptor_count();
    for (const char* status : {"STATUS=kept 1", "STATUS=kept 2"}) {
      ASSERT_EQ(notify.send(status), 0);
      EXPECT_EQ(manager->take()->first, status);
    }
    EXPECT_EQ(open_descriptor_count(), connected);
    manager.reset();
    if (!abstract) {
      ASSERT_EQ(::unlink(address.c_str()), 0);
    }
    EXPECT_EQ(notify.send("STATUS=nobody there"), abstract ? ECONNREFUSED : ENOENT);
    manager.emplace(address);
    EXPECT_EQ(notify.send("STATUS=after the restart"), 0);
    const auto received = manager->take();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->first, "STATUS=after the restart");
    EXPECT_EQ(received->second, ::getpid());
    EXPECT_FALSE(manager->take());
    EXPECT_EQ(open_descriptor_count(), connected);
  }
}

TEST_F(systemd_protocols_test, journal_stream_names_a_descriptor_by_device_and_inode) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const unique_fd read_end(ends[0]);
  const unique_fd write_end(ends[1]);
  struct stat status = {};
  ASSERT_EQ(::fstat(write_end.get(), &status), 0);
  const std::string device = std::to_string(status.st_dev);
  const std::string inode = std::to_string(status.st_ino);
  struct stream_case {
    std::optional<std::string> value;
    bool names_it;
  };
  const std::vector<stream_case> cases = {
      {device + ":" + inode, true},
      {device + ":" + std::to_string(status.st_ino + 1), false},
      {std::to_string(status.st_dev + 1) + ":" + inode, false},
      {std::nullopt, false},
      {"", false},
      {device, false},
      {device + ":", false},
      {":" + inode, false},
      {device + ":" + inode + " ", false},
      {" " + device + ":" + inode, false},
      {device + ":" + inode + ":1", false},
      {"-" + device + ":" + inode, false},
      {device + ":0x" + inode, false},
  };
  for (const stream_case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EXPECT_EQ(systemd::names_descriptor(c.value ? c.value->c_str() : nullptr, write_end.get()), c.names_it);
  }
  // Both ends of a pipe are one file; a closed descriptor is none.
  EXPECT_TRUE(systemd::names_descriptor((device + ":" + inode).c_str(), read_end.get()));
  EXPECT_FALSE(systemd::names_descriptor((device + ":" + inode).c_str(), 999));
}

}  // namespace
