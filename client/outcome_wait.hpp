#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "run_record.hpp"
#include "run_state.hpp"

// Waiting for the outcome of one request in the daemon's run record.
namespace ostrelctl {

// A request id unique on this host while it runs: "ctl-<pid>-<ns>", with the
// nanoseconds of CLOCK_BOOTTIME, which never goes back.
std::string make_request_id();

enum class wait_verdict { keep_waiting, served, daemon_stopped, daemon_gone, no_daemon };

struct wait_judgement {
  wait_verdict verdict = wait_verdict::keep_waiting;
  std::optional<ostrel::run_record> run;  // served: the request's run
  pid_t daemon_pid = 0;                   // the daemon to watch or that has gone; 0: none known
};

// What one look at the record says of the request request_id. Without a
// record, the queue's last receiver (0 when none) stands for the daemon, as
// for a daemon that writes no record. exists tells whether a process runs.
wait_judgement judge_wait(const record_reading& reading, std::string_view request_id, pid_t queue_receiver,
                          const std::function<bool(pid_t)>& exists);

struct wait_settings {
  std::string state_dir_path;
  std::string key_file_path;  // for the queue's last receiver
  std::string request_id;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct wait_result {
  // keep_waiting here: the deadline passed.
  wait_judgement judgement;
  record_reading last_reading;
};

// Waits until the record holds the request's run, says the daemon stopped,
// or the daemon has gone, or until the deadline. Woken by inotify on the
// state directory and by a pidfd of the daemon; where either can't be had,
// it looks once a second.
wait_result wait_for_outcome(const wait_settings& settings);

}  // namespace ostrelctl
