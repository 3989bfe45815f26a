#include "outcome_wait.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <variant>

#include "queue_client.hpp"
#include "unique_fd.hpp"

namespace ostrelctl {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The slowest a wait looks again where it has no event to wake it.
constexpr milliseconds fallback_interval{1000};

constexpr std::uint32_t directory_events =
    IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

pid_t queue_receiver(const std::string& key_file_path) {
  const auto status = read_queue_status(key_file_path);
  const auto* queue = std::get_if<queue_status>(&status);
  return queue == nullptr ? 0 : queue->last_receive_pid;
}

// glibc 2.36 has no wrapper for it.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Reads every pending event; whether the watch has ended (its directory
// removed or moved away).
bool drain_watch(int inotify_fd) {
  alignas(struct inotify_event) char buffer[4096];
  bool ended = false;
  for (;;) {
    const ssize_t got = ::read(inotify_fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return ended;
    }
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      if ((event->mask & IN_IGNORED) != 0) {
        ended = true;
      }
      at += sizeof(struct inotify_event) + event->len;
    }
  }
}

// ended is a pid whose pidfd has told that it ended: it counts as gone even
// while it is a zombie that its parent has not reaped, which kill(pid, 0)
// would still find.
wait_judgement judge_now(const wait_settings& settings, record_reading& reading, pid_t ended) {
  reading = read_state_file(settings.state_dir_path);
  const pid_t receiver = reading.record ? 0 : queue_receiver(settings.key_file_path);
  return judge_wait(reading, settings.request_id, receiver,
                    [ended](pid_t pid) { return pid != ended && process_exists(pid); });
}

}  // namespace

std::string make_request_id() {
  struct timespec now = {};
  (void)::clock_gettime(CLOCK_BOOTTIME, &now);
  const long long nanoseconds = static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
  return "ctl-" + std::to_string(::getpid()) + "-" + std::to_string(nanoseconds);
}

wait_judgement judge_wait(const record_reading& reading, std::string_view request_id, pid_t queue_receiver,
                          const std::function<bool(pid_t)>& exists) {
  wait_judgement judgement;
  if (reading.record) {
    const ostrel::daemon_record& record = *reading.record;
    for (const ostrel::run_record& run : record.runs) {
      if (run.request_id == request_id) {
        judgement.verdict = wait_verdict::served;
        judgement.run = run;
        return judgement;
      }
    }
    judgement.daemon_pid = record.pid;
    if (record.activity == ostrel::daemon_activity::stopped) {
      judgement.verdict = wait_verdict::daemon_stopped;
    } else if (!exists(record.pid)) {
      judgement.verdict = wait_verdict::daemon_gone;
    }
    return judgement;
  }
  if (queue_receiver > 0 && exists(queue_receiver)) {
    judgement.daemon_pid = queue_receiver;
  } else {
    judgement.verdict = wait_verdict::no_daemon;
  }
  return judgement;
}

wait_result wait_for_outcome(const wait_settings& settings) {
  const ostrel::unique_fd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  int watch = -1;
  ostrel::unique_fd pidfd;
  pid_t watched_pid = 0;
  pid_t ended_pid = 0;
  wait_result result;
  for (;;) {
    // The watch comes before the look, so that no change after it is missed.
    if (inotify.valid() && watch < 0) {
      watch = ::inotify_add_watch(inotify.get(), settings.state_dir_path.c_str(), directory_events);
    }
    result.judgement = judge_now(settings, result.last_reading, ended_pid);
    if (result.judgement.verdict == wait_verdict::daemon_gone ||
        result.judgement.verdict == wait_verdict::no_daemon) {
      // The run may have been written between the look and the liveness
      // check: one more look, now that the daemon is known to have gone.
      record_reading again;
      wait_judgement second = judge_now(settings, again, ended_pid);
      if (second.verdict == wait_verdict::served) {
        result.judgement = std::move(second);
        result.last_reading = std::move(again);
      }
    }
    if (result.judgement.verdict != wait_verdict::keep_waiting) {
      return result;
    }

    if (result.judgement.daemon_pid != watched_pid) {
      watched_pid = result.judgement.daemon_pid;
      pidfd.reset(open_pidfd(watched_pid));
      if (!pidfd.valid() && errno == ESRCH) {
        continue;  // gone already: the next look says so
      }
    }
    milliseconds interval =
        inotify.valid() && watch >= 0 && pidfd.valid() ? milliseconds::max() : fallback_interval;
    if (settings.deadline) {
      const auto left = std::chrono::ceil<milliseconds>(*settings.deadline - steady_clock::now());
      if (left <= milliseconds::zero()) {
        return result;
      }
      // An hour at most, to keep within poll's int.
      interval = std::min({interval, left, milliseconds(std::chrono::hours(1))});
    }
    pollfd fds[2] = {{watch >= 0 ? inotify.get() : -1, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    const int timeout = interval == milliseconds::max() ? -1 : static_cast<int>(interval.count());
    if (::poll(fds, 2, timeout) > 0) {
      if ((fds[0].revents & POLLIN) != 0 && drain_watch(inotify.get())) {
        watch = -1;
      }
      if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
        // Ended: the next look tells how.
        ended_pid = watched_pid;
        pidfd.reset();
      }
    }
  }
}

}  // namespace ostrelctl
