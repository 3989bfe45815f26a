#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon_status.hpp"
#include "journal.hpp"
#include "unique_fd.hpp"
#include "wake_fifo.hpp"

// Waiting for the outcome of one request in the daemon's run journal.
namespace ostrelctl {

enum class wait_verdict { keep_waiting, served, daemon_stopped, daemon_gone, no_daemon };

struct wait_judgement {
  wait_verdict verdict = wait_verdict::keep_waiting;
  // served: the request's run, interrupted included.
  std::optional<ostrel::journal_run> run;
  pid_t daemon_pid = 0;  // the daemon watched or that has gone; 0: none known
  // Where the request is while no outcome is known: 0 while it is queued,
  // else the serial of its run, and the script's pid once it started.
  std::uint64_t serial = 0;
  pid_t script_pid = 0;
};

// What the waiter makes of the journal's events: those of the request sent
// (both its request id and its escaped path match) and the daemon's. Events
// read before the request was sent are only folded, never matched.
class outcome_tracker {
 public:
  outcome_tracker(std::string request_id, std::string escaped_path);
  // For a run another program sent: its request id and, when given, its
  // path; or, with serial not 0, that run. Runs already in the journal
  // count, the newest one taken first.
  outcome_tracker(std::string request_id, const std::optional<std::string>& escaped_path,
                  std::uint64_t serial);
  void start_matching() { matching_ = true; }
  // Whether a taken event is of the run waited for.
  [[nodiscard]] bool matches(const ostrel::journal_event& taken) const;
  void apply(const ostrel::journal_event& event);
  // Whether a line, told by its kind and, for a run's, serial and request
  // id (as the journal reader's filter gives them), may change what is
  // known of the run waited for or what judge tells of the daemon; the
  // others need not be parsed.
  [[nodiscard]] bool wants(ostrel::journal_event_kind kind, std::uint64_t serial,
                           std::string_view request_id) const;
  // The reader's filter made of wants.
  [[nodiscard]] ostrel::journal_reader::line_filter filter() const;
  // Whether the run waited for may have been among runs compacted away
  // unread, the newest file beginning at first_kept: not once its run is
  // known to be in or after that file.
  [[nodiscard]] bool may_have_missed(std::uint64_t first_kept) const;
  // The judgement with daemon_alive saying whether the daemon the journal
  // names (by pid and start time) still runs.
  [[nodiscard]] wait_judgement judge(bool daemon_alive) const;
  [[nodiscard]] const ostrel::journal_daemon& daemon() const { return fold_.daemon(); }
  [[nodiscard]] bool has_daemon() const { return fold_.has_daemon(); }
  [[nodiscard]] bool ended() const { return ended_.has_value(); }
  // The serial of the run waited for, once its taken line was applied.
  [[nodiscard]] const std::optional<std::uint64_t>& serial() const { return serial_; }

 private:
  std::string request_id_;
  std::string escaped_path_;
  bool matching_ = false;
  bool any_path_ = false;
  std::uint64_t wanted_serial_ = 0;
  bool newest_ = false;
  ostrel::journal_fold fold_{0};
  std::optional<std::uint64_t> serial_;       // its run's, once taken
  std::optional<ostrel::journal_run> ended_;  // its end
};

// SIGINT, SIGTERM and SIGHUP blocked and taken from a signalfd, so that a
// waiter interrupted by one tells where its request stands instead of dying
// by the signal, whose 128+N would read as the script's. They stay blocked
// to the process's end: one that came after the wait must not kill it while
// it reports.
class interruption_signals {
 public:
  interruption_signals();
  [[nodiscard]] int poll_fd() const { return fd_.get(); }
  // The signal taken, or 0.
  [[nodiscard]] int take() const;

 private:
  ostrel::unique_fd fd_;
};

// The journal, opened and read to its end before the request is sent, so
// that whatever follows is seen.
struct journal_watch {
  ostrel::journal_reader reader;
  std::string state_dir_path;
  outcome_tracker tracker;
  // Made when the wait begins.
  std::shared_ptr<interruption_signals> interruptions;
  // Where the daemon wakes this waiter once its run has ended; when it
  // can't be made, the wait watches the state directory instead.
  wake_fifo wake;
  // When the request was sent, or a little before: no taken line of it can
  // be older (0: not known).
  ostrel::epoch_ms sent_at = 0;
};

// Opens the journal in state_dir_path and reads what it holds, and makes
// the wake FIFO of request_id; nothing and the reason ("no directory DIR",
// "DIR/journal does not exist", ...) when there is no journal to read.
struct watch_opening {
  std::optional<journal_watch> watch;
  std::string failure;
};
watch_opening open_journal_watch(const std::string& state_dir_path, const std::string& request_id,
                                 const std::string& escaped_path);

// Why a request must not be sent to the daemon the opened journal names:
// "the daemon is not running: nothing was sent", or "the daemon can no
// longer write its run journal (WHY); nothing was sent"; nothing when it
// may be.
std::optional<std::string> refusal_to_send(const journal_watch& watch);

struct wait_result {
  // keep_waiting here: the deadline passed.
  wait_judgement judgement;
  // Set when reading the journal failed on the way: why.
  std::string failure;
  // The errno for which the daemon, alive, can no longer write its journal,
  // when that ended the wait; 0 otherwise.
  int journal_failure = 0;
  // The signal that interrupted the wait, or 0.
  int interrupted_by = 0;
};

// Waits until the journal ends the request's run, says the daemon stopped,
// or the daemon has gone, the daemon can no longer write its journal, a
// signal interrupts the wait, or until the deadline. Woken by the daemon's
// byte in the wake FIFO, once the run has ended: the run's lines are then
// looked for from the journal's end back, and only where they are not found
// there is the journal read on from the last look. Without a FIFO, by a
// dnotify watch on the state directory (SIGIO, blocked and taken from a
// signalfd while it waits), that is by every line the daemon writes. Woken
// too by a pidfd of the daemon and by the interruption signals. It looks
// at least once a second all the same, since a failure mark on the state
// directory's lock wakes nothing: each look tests the lock, and reads the
// journal on from where the last one ended (parsing only the lines of the
// run waited for and the daemon's) wherever the byte may not come: at the
// first look and the one after the daemon ended; at every look without a
// FIFO, while the daemon does not mark on its lock that it wakes waiters,
// or once the FIFO or its directory is not the one at its name or lacks
// the owner and mode that daemon gives it; else at least every 5 seconds,
// so that no outcome depends on the byte alone; and before the deadline.
wait_result wait_for_outcome(journal_watch& watch,
                             const std::optional<std::chrono::steady_clock::time_point>& deadline);

// The text for a wait that learnt no outcome within timeout: "no outcome
// within N seconds; " and where the request stands.
std::string no_outcome_text(long long timeout_seconds, std::string_view standing);

// Where the request stands while no outcome is known: "the request is
// still queued", or "it is being served (run S, script pid P)".
std::string request_standing_text(const wait_judgement& judgement);

}  // namespace ostrelctl
