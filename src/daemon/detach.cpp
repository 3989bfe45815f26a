#include "detach.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "file_io.hpp"
#include "report.hpp"
#include "unique_fd.hpp"

namespace ostrel {
namespace {

// The detached daemon works in "/", so a relative -c, -l or -p would be
// looked up there. Each is joined to the working directory of the start, as
// text: the files may not exist yet.
void make_paths_absolute(daemon_options& options) {
  std::string working_dir;
  for (std::optional<std::string>* path :
       {&options.conf_file_name, &options.log_file_name, &options.pid_file_name}) {
    if (!*path || (*path)->empty() || (*path)->front() == '/') {
      continue;
    }
    if (working_dir.empty()) {
      char buffer[PATH_MAX];
      if (::getcwd(buffer, sizeof buffer) == nullptr) {
        exit_on_failed_call("getcwd", errno, "Can not find the working directory");
      }
      working_dir = buffer;
      if (working_dir.back() != '/') {
        working_dir += '/';
      }
    }
    **path = working_dir + **path;
  }
}

// Prints the warnings at the head of what the daemon sent and takes them
// off it.
void pass_on_warnings(std::string& received) {
  const std::string_view tag = launcher_warning_tag;
  while (received.compare(0, tag.size(), tag) == 0) {
    const std::size_t colon = received.find(':', tag.size());
    if (colon == std::string::npos) {
      return;
    }
    const std::string length_text = received.substr(tag.size(), colon - tag.size());
    char* end = nullptr;
    const unsigned long length = std::strtoul(length_text.c_str(), &end, 10);
    if (length_text.empty() || *end != '\0' || length > received.size() - colon - 1) {
      return;
    }
    (void)std::fwrite(received.data() + colon + 1, 1, length, stderr);
    received.erase(0, colon + 1 + length);
  }
}

// The launcher's side of the readiness pipe: warnings come first, if any;
// then "ready" means the daemon is serving, and anything else is its fatal
// report, which the launcher passes on.
[[noreturn]] void wait_as_launcher(unique_fd read_end) {
  std::string received;
  // A failed read ends the report as its end would: what came is passed on.
  (void)read_to_end(read_end.get(), received, received.max_size());
  pass_on_warnings(received);
  if (received == launcher_ready_word) {
    (void)std::fflush(stderr);
    std::_Exit(EXIT_SUCCESS);
  }
  if (received.empty()) {
    print_error("The daemon ended before it was ready");
  } else {
    (void)std::fputs(received.c_str(), stderr);
  }
  (void)std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

void close_inherited_descriptors(int keep_fd) {
  // close_range spares us a loop over the whole open-file limit.
  if (keep_fd > 3) {
    ::close_range(3, static_cast<unsigned>(keep_fd) - 1, 0);
  }
  ::close_range(static_cast<unsigned>(keep_fd) + 1, ~0U, 0);
}

// A stream that freopen fails on is closed, and its descriptor would be
// handed out by the next open(): no start then. The launcher still waits, so
// the report reaches the terminal.
void redirect_standard_streams() {
  struct standard_stream {
    std::FILE* stream;
    const char* mode;
  };
  for (const standard_stream& standard : {standard_stream{stdin, "r"}, {stdout, "w+"}, {stderr, "w+"}}) {
    // The standard streams stay owned by the C library; freopen only re-aims them.
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
    if (std::freopen("/dev/null", standard.mode, standard.stream) == nullptr) {
      exit_on_failed_call("freopen", errno, "Can not put the standard streams on /dev/null");
    }
  }
}

unique_fd take_pid_file(const char* path) {
  // A symlink planted under the name in a shared directory must not lead
  // the truncate below to its target. A FIFO opened for reading and writing
  // does not block.
  unique_fd fd(::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0640));
  if (!fd.valid()) {
    exit_with_failure(errno, "Can not open PID file: %s", path);
  }
  struct stat status = {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    exit_with_failure("Not a regular file", "Can not open PID file: %s", path);
  }
  // An open-file-description lock conflicts with other processes' lockf and
  // fcntl locks as a process lock does, but closing some other descriptor of
  // the same file (a request or a reload that reached it) does not drop it.
  struct flock whole_file = {};
  whole_file.l_type = F_WRLCK;
  whole_file.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_SETLK, &whole_file) != 0) {
    exit_with_failure(errno, "Can not lock PID file: %s", path);
  }
  // Truncated first, so a longer stale content leaves nothing behind. A
  // service manager reads the pid from here, so a file left empty or cut
  // short (a full filesystem) is a failed start.
  char line[32];
  const int length = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(::getpid()));
  const int error = ::ftruncate(fd.get(), 0) != 0
                        ? errno
                        : write_all(fd.get(), std::string_view(line, static_cast<std::size_t>(length)));
  if (error != 0) {
    exit_with_failure(error, "Can not write PID file: %s", path);
  }
  return fd;
}

}  // namespace

pid_file_lock daemonize(daemon_options& options) {
  make_paths_absolute(options);
  int ready_pipe[2];
  if (::pipe2(ready_pipe, O_CLOEXEC) != 0) {
    exit_on_failed_call("pipe2", errno);
  }
  unique_fd read_end(ready_pipe[0]);
  unique_fd write_end(ready_pipe[1]);

  const pid_t first = ::fork();
  if (first < 0) {
    exit_on_failed_call("fork", errno);
  }
  if (first > 0) {
    write_end.reset();
    wait_as_launcher(std::move(read_end));
  }
  read_end.reset();
  // A line logged before the fork (a warning of the configuration) opened
  // the launcher's connections; the daemon makes its own.
  forget_system_log();
  hand_launcher_pipe(write_end.release(), ::getppid());

  if (::setsid() < 0) {
    exit_on_failed_call("setsid", errno, "Can not start a new session");
  }
  (void)std::signal(SIGCHLD, SIG_IGN);
  const pid_t second = ::fork();
  if (second < 0) {
    exit_on_failed_call("fork", errno, "Can not fork");
  }
  if (second > 0) {
    std::_Exit(EXIT_SUCCESS);
  }
  forget_system_log();

  ::umask(0);
  // Kept elsewhere, the daemon would hold a filesystem that an operator may
  // want to unmount.
  if (::chdir("/") != 0) {
    exit_on_failed_call("chdir", errno, "Can not change to the root directory");
  }
  close_inherited_descriptors(launcher_pipe_descriptor());
  redirect_standard_streams();
  if (!options.pid_file_name) {
    return {};
  }
  return {*options.pid_file_name, take_pid_file(options.pid_file_name->c_str())};
}

void pid_file_lock::release() {
  if (!fd_.valid()) {
    return;
  }
  // The name may have been deleted and taken by another instance meanwhile;
  // it is removed only while it still names the file this process locked.
  struct stat named = {};
  if (::stat(path_.c_str(), &named) == 0 && refers_to(fd_.get(), named)) {
    ::unlink(path_.c_str());
  }
  struct flock whole_file = {};
  whole_file.l_type = F_UNLCK;
  whole_file.l_whence = SEEK_SET;
  (void)::fcntl(fd_.get(), F_OFD_SETLK, &whole_file);
  fd_.reset();
}

}  // namespace ostrel
