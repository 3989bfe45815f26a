/*
 * The blackbox tests stand on this code: it runs the daemon as a child, collects what it prints
 * and logs, reads its state from /proc, the message queue and the journal, and builds the private
 * surroundings of a test. Reader threads append to buffers under a mutex and wake waiters through
 * a condition variable; other waits poll against a deadline. Set-up enters the namespaces before
 * it mounts anything, and lays out /dev before the catcher binds /dev/log. Detached daemons are
 * adopted by the test process, so teardown can kill and reap them.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "journal_fixture.hpp"
#include "protocol.hpp"
#include "sandbox.hpp"
#include "unique_fd.hpp"

namespace ostrel_test {
namespace {

// A missing key and a value that stol rejects both give the absent value. Text behind the digits
// is ignored, so "12abc" counts as 12.
long number_or(const std::map<std::string, std::string>& fields, const std::string& key, long absent) {
  const auto found = fields.find(key);
  if (found == fields.end()) {
    return absent;
  }
  try {
    return std::stol(found->second);
  } catch (const std::exception&) {
    return absent;
  }
}

// KEY=VALUE\n, or KEY\n<le64 length><value>\n, field after field.
syslog_entry parse_fields(std::string_view datagram) {
  syslog_entry entry;
  entry.text = std::string(datagram);
  std::string_view rest = datagram;
  while (!rest.empty()) {
    const std::size_t line_end = rest.find('\n');
    const std::size_t equals = rest.find('=');
    // A '=' ahead of the first newline marks the one-line form. In "PRIORITY=6\n" it stands at 8
    // and the newline at 10, so the value is the one character at 9. With neither found both are
    // npos, the test is false and the loop ends below.
    if (equals < line_end) {
      const std::size_t end = line_end == std::string_view::npos ? rest.size() : line_end;
      entry.fields[std::string(rest.substr(0, equals))] =
          std::string(rest.substr(equals + 1, end - equals - 1));
      // The last field may lack its newline. Then end + 1 lies past the end, and remove_prefix
      // must not be given more than there is.
      rest.remove_prefix(std::min(rest.size(), end + 1));
      continue;
    }
    if (line_end == std::string_view::npos || rest.size() < line_end + 1 + 8) {
      break;  // not the protocol: text keeps the whole datagram
    }
    std::uint64_t length = 0;
    for (std::size_t at = 0; at < 8; ++at) {
      // The length is little-endian: bytes 5, 1 and then zeros make 5 + 1 * 256 = 261. Without the
      // cast to unsigned char a byte from 0x80 up would be sign-extended and set the higher bits
      // too.
      length |= static_cast<std::uint64_t>(static_cast<unsigned char>(rest[line_end + 1 + at])) << (8 * at);
    }
    const std::size_t value_at = line_end + 1 + 8;
    if (rest.size() < value_at + length) {
      break;
    }
    entry.fields[std::string(rest.substr(0, line_end))] = std::string(rest.substr(value_at, length));
    // The extra 1 is the newline that follows the value.
    rest.remove_prefix(std::min(rest.size(), value_at + length + 1));
  }
  if (const auto message = entry.fields.find("MESSAGE"); message != entry.fields.end()) {
    entry.text = message->second;
  }
  entry.facility = static_cast<int>(number_or(entry.fields, "SYSLOG_FACILITY", -1));
  entry.severity = static_cast<int>(number_or(entry.fields, "PRIORITY", -1));
  entry.pid = number_or(entry.fields, "SYSLOG_PID", -1);
  if (const auto identity = entry.fields.find("SYSLOG_IDENTIFIER"); identity != entry.fields.end()) {
    entry.identity = identity->second;
  }
  return entry;
}

// "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT", as glibc's syslog() writes it.
syslog_entry parse_datagram(std::string_view datagram) {
  syslog_entry entry;
  // A datagram that does not begin with '<' is taken for the journal's field format.
  if (datagram.empty() || datagram[0] != '<') {
    return parse_fields(datagram);
  }
  const std::size_t close = datagram.find('>');
  const int priority = std::stoi(std::string(datagram.substr(1, close - 1)));
  // The low three bits are the severity and the rest is the facility, so <30> is facility 3 with
  // severity 6.
  entry.facility = priority >> 3;
  entry.severity = priority & 7;
  // The time stamp "Mmm dd hh:mm:ss" has 15 characters, and the blank after it makes 16.
  std::string_view rest = datagram.substr(close + 1 + 16);
  const std::size_t colon = rest.find("]: ");
  // Without a pid in brackets nothing is split: the identity, if there is one, stays in the text,
  // and the pid keeps its default.
  if (colon == std::string_view::npos) {
    entry.text = std::string(rest);
    return entry;
  }
  // The search runs backwards from the "]: ", so an earlier '[' in the identity does no harm.
  const std::size_t open = rest.rfind('[', colon);
  entry.identity = std::string(rest.substr(0, open));
  entry.pid = std::stol(std::string(rest.substr(open + 1, colon - open - 1)));
  entry.text = std::string(rest.substr(colon + 3));
  return entry;
}

// The message is made from errno, so this has to follow directly on the call it checks.
void check(bool ok, const std::string& what) {
  if (!ok) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
  }
}

}  // namespace

// ---- syslog_catcher

syslog_catcher::~syslog_catcher() { stop(); }

// It may be called again after stop(), as syslog_jam does, and the entries caught before are kept.
// The old socket file is unlinked because bind refuses a name that exists. Mode 0666 lets
// processes under another user send too. The thread starts last, when both descriptors it polls
// are in place.
void syslog_catcher::start(const std::string& socket_path) {
  socket_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  check(socket_fd_ >= 0, "socket");
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ::unlink(socket_path.c_str());
  check(::bind(socket_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
        "bind " + socket_path);
  ::chmod(socket_path.c_str(), 0666);
  check(::pipe2(stop_pipe_, O_CLOEXEC) == 0, "pipe");
  thread_ = std::thread([this] { drain(); });
}

// The thread is joined before the other descriptors are closed, because it still polls and reads
// them until then. A second call finds no thread and descriptors at -1, so the destructor may
// follow an explicit stop().
void syslog_catcher::stop() {
  if (thread_.joinable()) {
    // Closing the write end wakes the drain as a byte would, and can't fail to.
    ::close(stop_pipe_[1]);
    stop_pipe_[1] = -1;
    thread_.join();
  }
  for (int* fd : {&socket_fd_, &stop_pipe_[0], &stop_pipe_[1]}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
}

void syslog_catcher::drain() {
  std::vector<char> buffer(65536);
  for (;;) {
    pollfd fds[2] = {{socket_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // poll also fails when a signal interrupts it, so a failure just starts the wait again.
    if (::poll(fds, 2, -1) < 0) {
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      // MSG_DONTWAIT keeps the thread from blocking here, where it could not notice the stop pipe.
      const ssize_t size = ::recv(socket_fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (size > 0) {
        const std::lock_guard lock(mutex_);
        entries_.push_back(parse_datagram(std::string_view(buffer.data(), static_cast<std::size_t>(size))));
        changed_.notify_all();
      }
      continue;  // drain everything before looking at the stop pipe
    }
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      return;
    }
  }
}

// Returns a copy made under the lock, so callers can go through it while the thread adds more.
std::vector<syslog_entry> syslog_catcher::entries() const {
  const std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<syslog_entry> syslog_catcher::matching(std::string_view text) const {
  std::vector<syslog_entry> found;
  for (const syslog_entry& entry : entries()) {
    if (entry.text.find(text) != std::string::npos) {
      found.push_back(entry);
    }
  }
  return found;
}

// Waits until count entries hold the text and returns the first of them. The entries are searched
// from the beginning at each wake-up, so those that came before the call count as well. With two
// matches and a count of 3 the predicate clears what it found, so a timeout gives nullopt and not
// a partial success.
std::optional<syslog_entry> syslog_catcher::wait_for(std::string_view text, std::size_t count,
                                                     duration limit) const {
  std::unique_lock lock(mutex_);
  std::optional<syslog_entry> first;
  changed_.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const syslog_entry& entry : entries_) {
      if (entry.text.find(text) != std::string::npos) {
        if (seen++ == 0) {
          first = entry;
        }
      }
    }
    if (seen < count) {
      first.reset();
      return false;
    }
    return true;
  });
  return first;
}

std::string syslog_catcher::dump() const {
  std::ostringstream text;
  for (const syslog_entry& entry : entries()) {
    text << "<" << entry.facility << "." << entry.severity << "> " << entry.identity << "[" << entry.pid
         << "]: " << entry.text << "\n";
  }
  return text.str();
}

// ---- syslog_jam

bool syslog_jam::engage() {
  // The catcher goes first, as it has /dev/log bound and would empty the queue that is to be
  // filled. A socket nobody reads then takes its name.
  catcher_.stop();
  if (::unlink("/dev/log") != 0) {
    return false;
  }
  socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, "/dev/log", sizeof address.sun_path - 1);
  if (!socket_.valid() || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  const ostrel::unique_fd filler(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  int filled = 0;
  // Each send adds one datagram to the unread queue until it is full. From then on a blocking
  // sender to /dev/log has to wait.
  while (::send(filler.get(), "filler", 6, MSG_DONTWAIT) == 6) {
    ++filled;
  }
  // Only EAGAIN means a full queue. After another error the jam is not in place, and the caller
  // must not rely on it.
  return errno == EAGAIN && filled > 0;
}

void syslog_jam::release() {
  // start() binds a new socket under the same name. Senders that connect from now on reach the
  // catcher, while those already connected still write to the old socket, which the thread below
  // empties.
  catcher_.start("/dev/log");
  drainer_ = std::thread([this] {
    while (!stopping_) {
      pollfd readable = {socket_.get(), POLLIN, 0};
      // The timeout of 20 ms bounds how long stop() waits for the loop to see the flag.
      if (::poll(&readable, 1, 20) > 0) {
        read_waiting();
      }
    }
  });
}

void syslog_jam::stop() {
  stopping_ = true;
  if (drainer_.joinable()) {
    drainer_.join();
  }
  if (socket_.valid()) {
    // Reads once more after the join, so datagrams that came in after the thread's last look are
    // kept and two threads never read side by side.
    read_waiting();
  }
}

void syslog_jam::read_waiting() {
  char datagram[2048];
  for (ssize_t size = 0; (size = ::recv(socket_.get(), datagram, sizeof datagram, MSG_DONTWAIT)) > 0;) {
    const std::lock_guard lock(mutex_);
    // The datagrams that engage() used as filler are read here too, so callers must expect them
    // among the held entries.
    held_ += std::string(datagram, static_cast<std::size_t>(size)) + "\n";
  }
}

std::string syslog_jam::held_entries() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

// ---- output_capture

void output_capture::start(int read_fd) {
  // The thread owns read_fd and closes it at the end. It ends at end of file, which comes only
  // when the last writer has closed the pipe; a descendant that keeps it open makes join() wait.
  thread_ = std::thread([this, read_fd] {
    char chunk[4096];
    for (;;) {
      const ssize_t size = ::read(read_fd, chunk, sizeof chunk);
      if (size < 0 && errno == EINTR) {
        continue;
      }
      const std::lock_guard lock(mutex_);
      if (size <= 0) {
        // An error other than EINTR is treated like the end of the output.
        closed_ = true;
        changed_.notify_all();
        break;
      }
      text_.append(chunk, static_cast<std::size_t>(size));
      changed_.notify_all();
    }
    ::close(read_fd);
  });
}

void output_capture::join() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::string output_capture::text() const {
  const std::lock_guard lock(mutex_);
  return text_;
}

// The whole text is counted again at each wake-up, so output from before the call counts towards
// the wanted number.
bool output_capture::wait_for(std::string_view needle, std::size_t count, duration limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return occurrences(text_, needle) >= count; });
}

// ---- process

process::process(const std::vector<std::string>& arguments, const std::string& program,
                 const std::optional<std::string>& argv0,
                 const std::optional<ostrel_support::user_ids>& user) {
  int out_pipe[2];
  int err_pipe[2];
  check(::pipe2(out_pipe, O_CLOEXEC) == 0, "pipe");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    check(false, "pipe");
  }
  ostrel_support::child_setup setup;
  setup.program = program;
  setup.argv.push_back(argv0.value_or(program));
  setup.argv.insert(setup.argv.end(), arguments.begin(), arguments.end());
  setup.out = out_pipe[1];
  setup.err = err_pipe[1];
  setup.user = user;
  // The destructor does not run for an object whose constructor throws, so the four pipe ends are
  // closed here before the exception goes on.
  try {
    pid_ = ostrel_support::start_child(setup);  // NOLINT(cppcoreguidelines-prefer-member-initializer)
  } catch (...) {
    for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      ::close(fd);
    }
    throw;
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's copies of the write ends were closed just before. If they were still open, the
  // readers would never see the end of the output.
  out_.start(out_pipe[0]);
  err_.start(err_pipe[0]);
}

process::~process() {
  // A child that was not waited for is killed and reaped, so no test leaves one running. The joins
  // come after this, since the readers end only when the child's ends of the pipes are closed.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  out_.join();
  err_.join();
}

void process::send_signal(int sig) const { ::kill(pid_, sig); }

// The status is remembered because a child can be reaped only once, after which its pid may belong
// to another process. After a timeout the child is left running, and a later call may wait again.
std::optional<int> process::wait_exit(duration limit) {
  if (status_) {
    return status_;
  }
  poll_until(limit, [&] {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
    }
    return status_.has_value();
  });
  if (status_) {
    // Output written just before the exit is in the pipes: read it all.
    out_.join();
    err_.join();
  }
  return status_;
}

bool process::wait_for_syscall(long number, duration limit) const {
  return ostrel_test::wait_for_syscall(pid_, number, limit);
}

// ---- free helpers

bool poll_until(duration limit, const std::function<bool()>& done, duration interval) {
  // The steady clock is not moved by changes of the system time. The condition is tested before
  // the deadline, so it is tried at least once, even with a limit of 0.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(interval);
  }
}

// Matches do not overlap: "aa" is found twice in "aaaa". The needle must not be empty, since find
// would then return the same place for ever.
std::size_t occurrences(std::string_view haystack, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Gives -1 both for no status, as after a timeout, and for a process ended by a signal, so neither
// can pass for an exit status.
int exit_code(std::optional<int> wait_status) {
  if (!wait_status || !WIFEXITED(*wait_status)) {
    return -1;
  }
  return WEXITSTATUS(*wait_status);
}

bool wait_gone(pid_t pid, duration limit) {
  return poll_until(limit, [&] {
    // A zombie of ours still answers kill(); it has gone for our purposes.
    const std::string state = read_file("/proc/" + std::to_string(pid) + "/stat");
    // Empty text means that the process has been reaped. In the stat line the state follows the
    // name, so a zombie shows as ") Z".
    return state.empty() || state.find(") Z") != std::string::npos;
  });
}

bool wait_for_syscall(pid_t pid, long number, duration limit) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  // The blank behind the number keeps 7 from matching 70. A process that is not blocked shows
  // "running" there, which matches no number.
  const std::string prefix = std::to_string(number) + " ";
  return poll_until(limit, [&] { return read_file(path).rfind(prefix, 0) == 0; });
}

// Tells how long a sleeping process asked to sleep, in whole seconds, not how much is left. The
// third argument of clock_nanosleep is an address in that process, so the time is read from its
// memory through /proc.
std::optional<long> pause_seconds(pid_t pid) {
  std::istringstream call(read_file("/proc/" + std::to_string(pid) + "/syscall"));
  long number = 0;
  std::string clock_id;
  std::string flags;
  std::string request;
  call >> number >> clock_id >> flags >> request;
  // If the process is running, the text does not parse as a number and the extraction leaves 0, so
  // this test fails for it too.
  if (number != syscall_clock_nanosleep) {
    return std::nullopt;
  }
  const int memory = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (memory < 0) {
    return std::nullopt;
  }
  timespec wanted = {};
  const ssize_t got =
      ::pread(memory, &wanted, sizeof wanted, static_cast<off_t>(std::stoull(request, nullptr, 16)));
  ::close(memory);
  // A short read means that the structure was not fetched whole, and its contents are not used.
  return got == sizeof wanted ? std::optional<long>(wanted.tv_sec) : std::nullopt;
}

// An empty file counts as not there yet, which covers the moment between its creation and the
// first write.
std::optional<std::string> wait_for_file(const std::string& path, duration limit) {
  std::string content;
  if (poll_until(limit, [&] {
        content = read_file(path);
        return !content.empty();
      })) {
    return content;
  }
  return std::nullopt;
}

// A missing file and an empty one both give an empty string, and the pollers of /proc above count
// on that when a process goes away. The stream is read to its end without asking for a size, as
// /proc files report 0.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// The old file is unlinked first, so the path gets a new file and a process that has the old one
// open keeps its contents. The fchmod is needed because open applies the mask: under 077 a mode of
// 0755 would come out as 0700.
void write_file(const std::string& path, std::string_view content, mode_t mode) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  check(fd >= 0, "open " + path);
  check(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), "write " + path);
  ::fchmod(fd, mode);
  ::close(fd);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Writes until the filesystem refuses, and expects the refusal to be for lack of space. A failed
// ASSERT leaves this helper but not the test that called it.
void fill_up(const std::string& path) {
  const ostrel::unique_fd fill(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fill.valid()) << std::strerror(errno);
  const std::string block(4096, 'f');
  while (::write(fill.get(), block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
}

// Swaps the leading fixture_dir for open_fixture_dir, where set-up bind-mounts the same files. The
// path must begin with fixture_dir, because only its length is used.
std::string reachable(const std::string& fixture_path) {
  return open_fixture_dir + fixture_path.substr(fixture_dir.size());
}

// This is the text of one serving cycle, matched byte for byte, so its spelling and blanks must
// stay as the daemon prints them. With nothing shown, cycle(1, "") is "Debug: 1\nreceiving
// msg..... \n".
std::string cycle(int number, const std::string& shown) {
  std::string text = "Debug: " + std::to_string(number) + "\nreceiving msg..... \n";
  if (!shown.empty()) {
    text += "\nTesing...... " + shown + "\n";
  }
  return text;
}

std::vector<std::pair<long, std::string>> shown_messages(const std::string& out) {
  static constexpr std::string_view marker = "Tesing...... Type:";
  std::vector<std::pair<long, std::string>> shown;
  for (const std::string& line : lines_of(out)) {
    if (line.rfind(marker, 0) != 0) {
      continue;
    }
    // The type ends where six blanks begin. "Tesing...... Type:7" followed by them and "hello"
    // gives the pair 7 and "hello". Of a message with several lines only the first is kept, as the
    // others lack the marker.
    const std::size_t gap = line.find("      ", marker.size());
    shown.emplace_back(std::stol(line.substr(marker.size(), gap - marker.size())), line.substr(gap + 6));
  }
  return shown;
}

std::string no_pause_conf() {
  std::string path = fixture_dir + "/no-pause.conf";
  write_file(path, "0\n");
  return path;
}

// Opens the journal anew and folds it from its beginning at each call, so a caller that polls sees
// the present state without keeping any itself. A journal that can't be opened or read and one
// without a daemon in it all give nullopt.
std::optional<ostrel::journal_daemon> current_journal() {
  ostrel::journal_reader reader;
  ostrel::journal_fold fold(100000);
  if (reader.open(fixture_state_dir) != 0 ||
      reader.read_new([&fold](const ostrel::journal_event& event) { fold.apply(event); }) != 0 ||
      !fold.has_daemon()) {
    return std::nullopt;
  }
  return fold.daemon();
}

std::optional<ostrel::journal_daemon> wait_for_journal(
    const std::function<bool(const ostrel::journal_daemon&)>& done, duration limit) {
  std::optional<ostrel::journal_daemon> record;
  if (poll_until(limit, [&] {
        record = current_journal();
        // done is called only when there is a record. The one returned is the one that passed, not
        // a later reading.
        return record && done(*record);
      })) {
    return record;
  }
  return std::nullopt;
}

std::optional<ostrel::journal_daemon> wait_for_runs(std::size_t count, duration limit) {
  return wait_for_journal(
      [count](const ostrel::journal_daemon& record) {
        // The number of runs alone is not enough, since the newest one may be listed while it is
        // still under way.
        return record.runs.size() >= count && record.activity != ostrel::daemon_activity::running;
      },
      limit);
}

// strtol stops at the newline behind the number. Text that is no number gives 0 and a file that
// never fills gives -1, so callers test for a pid above 0.
pid_t pid_in_file(const std::string& path) {
  const std::optional<std::string> line = wait_for_file(path);
  return line ? static_cast<pid_t>(std::strtol(line->c_str(), nullptr, 10)) : -1;
}

std::map<int, std::string> open_descriptors(pid_t pid) {
  std::map<int, std::string> found;
  std::error_code error;
  // With the error code, a process that has gone gives an empty map instead of an exception.
  // Targets that are no files, such as pipes, come back as text like "pipe:[123]".
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    found[std::stoi(entry.path().filename().string())] =
        std::filesystem::read_symlink(entry.path(), error).string();
  }
  return found;
}

int fixture_queue_id() {
  const key_t key = ostrel::derive_queue_key(key_file_path.c_str());
  // Without IPC_CREAT msgget only looks the queue up, so asking can't bring one into being and
  // hide that the daemon made none.
  return key == -1 ? -1 : ::msgget(key, 0);
}

// A queue that can't be found gives an all-zero state, so queued_messages() returns 0 both for an
// empty queue and for none at all.
msqid_ds queue_state() {
  msqid_ds state = {};
  const int queue = fixture_queue_id();
  if (queue < 0 || ::msgctl(queue, IPC_STAT, &state) != 0) {
    return {};
  }
  return state;
}

// msgsnd takes a long with the type, directly followed by the text, and a size that leaves the
// type out. With a long of 8 bytes, a text of 5 makes a record of 13 that is sent with size 5. The
// type must be above 0. A full queue fails with EAGAIN, because of IPC_NOWAIT.
int send_to(int queue, long type, std::string_view text) {
  std::vector<char> record(sizeof(long) + text.size());
  std::memcpy(record.data(), &type, sizeof type);
  std::memcpy(record.data() + sizeof type, text.data(), text.size());
  return ::msgsnd(queue, record.data(), text.size(), IPC_NOWAIT);
}

void send_request(long type, std::string_view text) {
  const int queue = fixture_queue_id();
  ASSERT_GE(queue, 0) << "no queue: " << std::strerror(errno);
  // A full queue waits for the daemon to drain it, but never forever.
  int result = -1;
  poll_until(wait_limit, [&] {
    result = send_to(queue, type, text);
    // Only a full queue is worth another try; a different error ends the polling at once and is
    // reported below.
    return result == 0 || errno != EAGAIN;
  });
  ASSERT_EQ(result, 0) << std::strerror(errno);
}

std::size_t queued_messages() { return queue_state().msg_qnum; }

// Runs the body in a child, so that the change of user does not touch the test process. The result
// is an exit status from 0 to 255, or -1 if a signal ended the child.
int run_as(uid_t uid, gid_t gid, const std::function<int()>& body) {
  ostrel_support::child_setup setup;
  setup.body = body;
  setup.user = ostrel_support::user_ids{uid, gid};
  const pid_t child = ostrel_support::start_child(setup);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- blackbox_test

void blackbox_test::SetUp() {
  // The skip returns from this function only. A derived SetUp goes on after it and has to ask for
  // itself whether the test was skipped.
  if (const std::optional<std::string> reason = ostrel_sandbox::enter_namespaces()) {
    GTEST_SKIP() << "skipped: " << *reason;
  }
  // The mounts below must not spread to the host. A new mount namespace can still share
  // propagation with the old one, so the whole tree is made private first.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("tmpfs", fixture_dir.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  ostrel_sandbox::lay_out_dev(fixture_dir + "/.host-dev");
  ASSERT_EQ(::mkdir(open_fixture_dir.c_str(), 0755), 0) << std::strerror(errno);
  // The same files appear under a second path, to which reachable() translates.
  ASSERT_EQ(::mount(fixture_dir.c_str(), open_fixture_dir.c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  system_log.start("/dev/log");
  const bool has_systemd_dir = ::access("/run/systemd", F_OK) == 0;
  // The tmpfs hides what the host keeps there. On a host without /run/systemd all of /run is
  // covered, so the directories made next land on the tmpfs and not on the host's own filesystem.
  const std::string hidden_run = has_systemd_dir ? "/run/systemd" : "/run";
  ASSERT_EQ(::mount("tmpfs", hidden_run.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  if (!has_systemd_dir) {
    ASSERT_EQ(::mkdir("/run/systemd", 0755), 0) << std::strerror(errno);
  }
  ASSERT_EQ(::mkdir("/run/systemd/journal", 0755), 0) << std::strerror(errno);

  ASSERT_EQ(::mkdir(fixture_state_dir.c_str(), 0755), 0) << std::strerror(errno);
  write_file(key_file_path, "{}\n");
  write_file(sudo_path,
             "#!/bin/sh\n"
             "printf '%s\\n' \"$@\" > " +
                 sudo_args_path +
                 "\n"
                 "exec \"$@\"\n",
             0755);
  write_script("echo upgraded\n");
}

void blackbox_test::TearDown() {
  // These processes are killed but not reaped here.
  for (const pid_t pid : leftovers_) {
    ::kill(pid, SIGKILL);
  }
  // The subreaper flag belongs to the whole process and would otherwise carry over into the next
  // test.
  if (subreaper_) {
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  // The catcher ends after the daemons have been killed, so they have a socket to log to until
  // then.
  system_log.stop();
}

void detached_daemon_test::SetUp() {
  blackbox_test::SetUp();
  // Neither a skip nor a failed ASSERT in the base SetUp ends this function, so both are checked
  // before the process is changed further.
  if (!IsSkipped() && !HasFatalFailure()) {
    adopt_orphans();
  }
}

pid_t detached_daemon_test::serving_daemon(const std::string& pid_file) {
  const pid_t pid = pid_in_file(pid_file);
  if (pid <= 0 || !wait_for_syscall(pid, syscall_msgrcv)) {
    ADD_FAILURE() << "no detached daemon serves";
    return -1;
  }
  return pid;
}

void detached_daemon_test::TearDown() {
  // Searches for daemons instead of trusting a list, so one that a failed test never registered is
  // found as well. It runs before the base TearDown, and as the daemons were adopted, waitpid can
  // reap them.
  for (const pid_t pid : fixture_daemons()) {
    ::kill(pid, SIGKILL);
    (void)::waitpid(pid, nullptr, 0);
  }
  blackbox_test::TearDown();
}

process& blackbox_test::start_daemon(const std::vector<std::string>& arguments) {
  // A second call destroys the earlier process, killing it if it still runs, and makes references
  // from earlier calls refer to the new one. EXPECT is used because ASSERT can't return from a
  // function with a result.
  daemon_.emplace(arguments);
  EXPECT_TRUE(daemon_->wait_receiving()) << "the daemon is not waiting for requests: " << daemon_->err();
  return *daemon_;
}

void blackbox_test::stop_daemon() {
  // Needs an earlier start_daemon(), as there is no process to signal otherwise.
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(exit_code(daemon_->wait_exit()), 0) << daemon_->err();
}

void blackbox_test::adopt_orphans() {
  // A subreaper takes over orphaned descendants. When a launcher exits, its daemon becomes a child
  // of the test, which is what lets wait_child() get its exit status.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
  subreaper_ = true;
}

// waitpid reports only children, so a pid that was not adopted runs into the timeout and gives
// nullopt, just like a process that has not ended.
std::optional<int> blackbox_test::wait_child(pid_t pid, duration limit) {
  int status = 0;
  if (poll_until(limit, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
    return status;
  }
  return std::nullopt;
}

std::uint32_t test_seed() {
  std::uint32_t seed = 0;
  const char* given = std::getenv("OSTREL_TEST_SEED");
  // An empty variable counts as unset. Either way the seed is printed at once, so a run that fails
  // or crashes can be repeated with the same one.
  if (given != nullptr && *given != '\0') {
    seed = static_cast<std::uint32_t>(std::stoul(given));
  } else {
    seed = std::random_device{}();
  }
  std::cout << "[seed] OSTREL_TEST_SEED=" << seed << " replays this run" << std::endl;
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

// Replaced whole, never rewritten in place: a script still running (one a
// killed daemon left, say) may not have read its file yet, and must read
// the one it was started with.
void blackbox_test::write_script(std::string_view body) {
  // The new file is made next to the old one because rename works only within one filesystem.
  // There it replaces the name in a single step.
  const std::string next = script_path + ".new";
  write_file(next, body, 0755);
  ASSERT_EQ(::rename(next.c_str(), script_path.c_str()), 0) << script_path << ": " << std::strerror(errno);
}

blackbox_test::launch_result blackbox_test::launch(const std::vector<std::string>& arguments,
                                                   const std::string& program) {
  // The launcher lives only as long as this function. If it does not end in time, the status is -1
  // and the destructor kills it. After an exit, wait_exit() has read both pipes to their end, so
  // the texts below are complete.
  process launcher(arguments, program);
  launch_result result;
  result.status = exit_code(launcher.wait_exit());
  result.out = launcher.out();
  result.err = launcher.err();
  return result;
}

pid_t blackbox_test::daemon_pid(const std::string& pid_file) {
  const pid_t pid = pid_in_file(pid_file);
  // Only a real pid may be stored: teardown passes it to kill, where -1 means every process it may
  // signal and 0 the test's own group.
  if (pid > 0) {
    kill_at_teardown(pid);
  }
  return pid;
}

// Exit status 0 of the launcher is not taken as proof. The daemon must also have written its PID
// file and be blocked in msgrcv, so a signal sent next finds it waiting.
pid_t blackbox_test::start_detached(const std::vector<std::string>& arguments, const std::string& pid_file) {
  const launch_result launched = launch(arguments);
  if (launched.status != 0) {
    ADD_FAILURE() << "launcher status " << launched.status << ": " << launched.err;
    return -1;
  }
  const pid_t pid = daemon_pid(pid_file);
  if (pid <= 0 || !wait_for_syscall(pid, syscall_msgrcv)) {
    ADD_FAILURE() << "the daemon is not waiting for requests";
    return -1;
  }
  return pid;
}

std::vector<pid_t> lock_holders(const std::string& path) {
  struct stat file_status = {};
  if (::stat(path.c_str(), &file_status) != 0) {
    return {};
  }
  // The lock lines in fdinfo name a file by device numbers in hex and inode in decimal. Device
  // 0:47 with inode 12 becomes " 00:2f:12 ", and the blanks at both ends keep inode 12 from
  // matching 123.
  char identity[64];
  (void)std::snprintf(identity, sizeof identity, " %02x:%02x:%lu ", major(file_status.st_dev),
                      minor(file_status.st_dev), static_cast<unsigned long>(file_status.st_ino));
  std::vector<pid_t> holders;
  for (const pid_t pid : process_ids()) {
    std::error_code error;
    for (const auto& fdinfo :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", error)) {
      std::istringstream lines(read_file(fdinfo.path().string()));
      bool held = false;
      for (std::string line; std::getline(lines, line);) {
        held = held || (line.rfind("lock:", 0) == 0 && line.find(identity) != std::string::npos);
      }
      if (held) {
        holders.push_back(pid);
        // One locked descriptor is enough, so a process is listed once even if several of its
        // descriptors show the lock.
        break;
      }
    }
  }
  return holders;
}

std::vector<pid_t> process_ids() {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Process directories are the ones whose names are all digits; the others under /proc are
    // passed over.
    if (name.find_first_not_of("0123456789") == std::string::npos) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

namespace {

std::string link_target(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
  // readlink writes no terminator, so the string is built from the length. A link that can't be
  // read, as when its process has just gone, gives an empty string.
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

std::vector<pid_t> fixture_daemons() {
  const std::string own_namespace = link_target("/proc/self/ns/ipc");
  std::vector<pid_t> found;
  for (const pid_t pid : process_ids()) {
    const std::string dir = "/proc/" + std::to_string(pid);
    // The path alone would also match daemons of another test run on the same host. Comparing the
    // IPC namespace leaves those out, which matters because teardown kills what is found here.
    if (link_target(dir + "/exe") == daemon_path && link_target(dir + "/ns/ipc") == own_namespace) {
      found.push_back(pid);
    }
  }
  return found;
}

std::string mount_small_filesystem() {
  std::string dir = fixture_dir + "/small";
  EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0) << std::strerror(errno);
  // 64k holds 16 blocks of 4096 bytes, so fill_up() uses the space up in a few writes.
  EXPECT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  return dir;
}

}  // namespace ostrel_test
