#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "script_stderr.hpp"
#include "unique_fd.hpp"

// The reader of the script's stderr pipe, in daemon mode.
namespace ostrel {

// Each line goes to the system log through the collector, which cuts and
// caps them, and the last is kept for the journal. The reader keeps the
// write end open as well, so that the script's end is one wake-up, its
// pidfd, and not two (the pipe's end comes first, from the exiting child's
// closing of its descriptors): the pipe never ends under the wait, and is
// drained once the script has been reaped. Kept for the trivial figure
// (daemon/direct 1.01 to 1.04 with it, 1.02 to 1.09 without).
//
// A process the script leaves running (a service an init script starts) may
// still hold the write end as its stderr. Closing the read end would kill it
// with SIGPIPE at its next line, and reading on in the daemon would need a
// second wait beside msgrcv, which can't be polled. So the read end goes to a
// logger of its own, a detached child that goes on with the same collector
// (its cap and count included) and ends at the pipe's end: the daemon holds
// nothing of the pipe once the script is reaped, waits for nothing and costs
// nothing while idle, and the leftover's stderr works as long as it lives.
class stderr_reader {
 public:
  // Both ends close-on-exec and blocking (the read end is read only once
  // poll tells there is something); without a pipe (both invalid) the
  // reader reads nothing. emit gets each line, in the
  // daemon and in the logger: by default a warning in the system log.
  stderr_reader(unique_fd read_end, unique_fd write_end,
                script_stderr_collector::line_callback emit = log_stderr_line);

  // -1 once the pipe has been closed or handed over: poll passes over it.
  [[nodiscard]] int descriptor() const { return pipe_.get(); }
  // The script's stderr: -1 without a pipe, and once drained.
  [[nodiscard]] int write_end() const { return write_end_.get(); }

  // One read of what the pipe holds; at its end, the rest is told and the
  // pipe closed. One read at a time, so that a flood never keeps the wait
  // from its signals and its time-out.
  void read_some();

  // Once the script is reaped: what is there, without waiting (at most
  // drain_reads_max reads). At the pipe's end, the rest is told; while
  // something the script left running still holds the pipe, it goes to the
  // logger.
  void drain();

  [[nodiscard]] const std::string& last_line() const { return collector_.last_line(); }

  // "Upgrade script SCRIPT: LINE" at warning priority.
  static void log_stderr_line(std::string_view line);

  // A writer that goes on after the script can't hold the daemon: at most
  // this many reads once the script has been reaped.
  static constexpr std::size_t drain_reads_max = 64;
  static constexpr std::size_t read_bytes = 4096;

 private:
  ssize_t read_into_collector();
  void finish();
  void hand_to_logger();
  void log_until_the_end();

  unique_fd pipe_;
  unique_fd write_end_;
  script_stderr_collector collector_;
  script_stderr_collector::line_callback emit_;
  // Made at the first read: a script that writes nothing on its stderr costs
  // no page for it, and the wait's stack stays shallow.
  std::unique_ptr<char[]> buffer_;
};

// In daemon mode stderr is /dev/null, and under systemd it is the journal's
// stream, where a line carries none of the run's fields; in both the
// script's stderr goes into a pipe that
// the daemon reads. Without a pipe (the failure is logged) the script keeps
// the daemon's stderr, and the reader reads nothing.
stderr_reader open_stderr_pipe();

}  // namespace ostrel
