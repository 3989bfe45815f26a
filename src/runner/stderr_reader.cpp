#include "stderr_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

#include "host_paths.hpp"
#include "report.hpp"
#include "spawn.hpp"

namespace ostrel {

stderr_reader::stderr_reader(unique_fd read_end, unique_fd write_end,
                             script_stderr_collector::line_callback emit)
    : pipe_(std::move(read_end)), write_end_(std::move(write_end)), emit_(std::move(emit)) {}

void stderr_reader::log_stderr_line(std::string_view line) {
  log_warning("Upgrade script %s: %.*s", upgrade_script_path, static_cast<int>(line.size()), line.data());
}

void stderr_reader::read_some() {
  const ssize_t got = read_into_collector();
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
    finish();
  }
}

void stderr_reader::drain() {
  write_end_.reset();
  for (std::size_t reads = 0; pipe_.valid() && reads < drain_reads_max; ++reads) {
    // The read end blocks (no fcntl at each run): a look without waiting
    // comes first, and tells the pipe's end (all writers gone, nothing
    // left) without a read.
    pollfd ready = {pipe_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) < 0) {
      if (errno == EINTR) {
        continue;
      }
      finish();
      return;
    }
    if ((ready.revents & POLLIN) == 0) {
      if (ready.revents != 0) {
        finish();
        return;
      }
      break;  // empty, and still held by what the script left running
    }
    const ssize_t got = read_into_collector();
    if (got > 0 || (got < 0 && errno == EINTR)) {
      continue;
    }
    finish();
    return;
  }
  if (pipe_.valid()) {
    hand_to_logger();
  }
}

// One read, what it gave fed to the collector; returns what read returned.
ssize_t stderr_reader::read_into_collector() {
  if (!buffer_) {
    buffer_ = std::make_unique_for_overwrite<char[]>(read_bytes);
  }
  const ssize_t got = ::read(pipe_.get(), buffer_.get(), read_bytes);
  if (got > 0) {
    collector_.feed(std::string_view(buffer_.get(), static_cast<std::size_t>(got)), emit_);
  }
  return got;
}

void stderr_reader::finish() {
  write_end_.reset();
  if (!pipe_.valid()) {
    return;
  }
  pipe_.reset();
  if (const std::uint64_t not_logged = collector_.finish(emit_); not_logged > 0) {
    log_warning("... %llu more lines not logged", static_cast<unsigned long long>(not_logged));
  }
}

// The daemon's part ends here; the count of lines past the cap is told by
// the logger, at the pipe's end. Without a logger the pipe is closed, as it
// always was.
void stderr_reader::hand_to_logger() {
  const int error = start_detached_child(pipe_.get(), [this] { log_until_the_end(); });
  if (error != 0) {
    log_failure(error, "Can not start a logger for the stderr of upgrade script: %s", upgrade_script_path);
    finish();
    return;
  }
  pipe_.reset();
}

// In the logger, with the pipe as stdin: blocking reads to the end.
void stderr_reader::log_until_the_end() {
  (void)pipe_.release();  // closed with the daemon's other descriptors
  pipe_.reset(STDIN_FILENO);
  for (;;) {
    const ssize_t got = read_into_collector();
    if (got == 0 || (got < 0 && errno != EINTR)) {
      break;
    }
  }
  finish();
}

stderr_reader open_stderr_pipe() {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    log_failure(errno, "Can not make a pipe for the stderr of upgrade script: %s", upgrade_script_path);
    return {unique_fd(), unique_fd()};
  }
  // Both ends block: the script's writes on a full pipe, and the daemon's
  // reads, which come only once poll has said there is something to read.
  return {unique_fd(ends[0]), unique_fd(ends[1])};
}

}  // namespace ostrel
