#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "journal_fixture.hpp"
#include "protocol.hpp"
#include "state_lock.hpp"
#include "unique_fd.hpp"

// ostrelctl, the real binary, against the real daemon. In this order:
//   helpers: lines appended to the journal as the daemon writes them, a
//     stand-in receiver of the queue, a working directory;
//   client_test: upgrade, send and status against the queue, the exit
//     statuses of failures and usage errors, a full queue, the group;
//   wait_test: --wait's request id and exit statuses, and its give-ups;
//   client_test again: status and --wait on the real daemon's runs, across
//     restarts and a killed daemon;
//   queued_test: queue, cancel and wait on queued requests, then the
//     daemon's wake of a waiter through the waiting directory;
//   journal_daemon_test: what a waiter is told when the daemon is gone,
//     stopped, hidden or refused, or its journal fills or fails.
namespace ostrel_test {
namespace {

using namespace std::string_literals;

constexpr long syscall_msgsnd = SYS_msgsnd;
constexpr long syscall_poll = SYS_poll;

std::string client_path() { return fixture_dir + "/ostrelctl"; }
std::string state_dir() { return fixture_state_dir; }

// Appends lines to the run journal as the daemon does, making it with its
// format line first where there is none.
void append_journal(const std::vector<ostrel::journal_event>& events) {
  ::mkdir(state_dir().c_str(), 0750);
  const std::string path = state_dir() + "/journal";
  struct stat status = {};
  std::string text =
      ::stat(path.c_str(), &status) == 0 ? "" : std::string(ostrel::journal_format_line) + "\n";
  for (const ostrel::journal_event& event : events) {
    text += ostrel::format_journal_event(event);
  }
  const ostrel::unique_fd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
  ASSERT_TRUE(file.valid()) << std::strerror(errno);
  ASSERT_EQ(::write(file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

ostrel::journal_event event_of(ostrel::journal_event_kind kind) {
  ostrel::journal_event event;
  event.kind = kind;
  event.time = ostrel::now_epoch_ms();
  return event;
}

// The line of a daemon that is pid, with the start time /proc shows for it
// plus skew (a pid reused by another process shows another).
ostrel::journal_event daemon_event(pid_t pid, std::uint64_t skew = 0) {
  ostrel::journal_event event = event_of(ostrel::journal_event_kind::daemon);
  event.pid = pid;
  event.start_time = ostrel::process_start_time(pid).value_or(0) + skew;
  return event;
}

ostrel::journal_event taken_event(std::uint64_t serial, const std::string& request_id,
                                  const std::string& path) {
  ostrel::journal_event event = event_of(ostrel::journal_event_kind::taken);
  event.serial = serial;
  event.request_id = request_id;
  event.path = path;
  return event;
}

ostrel::journal_event started_event(std::uint64_t serial, pid_t script_pid) {
  ostrel::journal_event event = event_of(ostrel::journal_event_kind::started);
  event.serial = serial;
  event.script_pid = script_pid;
  return event;
}

ostrel::journal_event ended_event(std::uint64_t serial, ostrel::run_outcome outcome, int code,
                                  const std::string& reason = {}, std::int64_t duration_ms = 1499) {
  ostrel::journal_event event = event_of(ostrel::journal_event_kind::ended);
  event.serial = serial;
  event.outcome = outcome;
  event.code = code;
  event.reason = reason;
  event.duration_ms = duration_ms;
  return event;
}

// The events of one whole run.
std::vector<ostrel::journal_event> run_events(std::uint64_t serial, const std::string& request_id,
                                              const std::string& path, ostrel::run_outcome outcome, int code,
                                              const std::string& reason = {}) {
  std::vector<ostrel::journal_event> events{taken_event(serial, request_id, path)};
  if (outcome != ostrel::run_outcome::refused && outcome != ostrel::run_outcome::not_started) {
    events.push_back(started_event(serial, 4321));
  }
  events.push_back(ended_event(serial, outcome, code, reason));
  return events;
}

// Takes the requests off the queue in the daemon's place, in a child process
// that then goes on living as the daemon a test's record names. The queue is
// created here as the daemon creates it.
class stand_in_receiver {
 public:
  stand_in_receiver() {
    const int queue = ::msgget(ostrel::derive_queue_key(key_file_path.c_str()), IPC_CREAT | 0660);
    EXPECT_GE(queue, 0) << std::strerror(errno);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const auto message = std::make_unique<ostrel::request_msg>();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here: the test has threads.
      ::close(fds[0]);
      for (;;) {
        const ssize_t got = ::msgrcv(queue, message.get(), ostrel::request_text_max, 0, 0);
        if (got < 0) {
          if (errno == EINTR) {
            continue;
          }
          ::_exit(1);
        }
        const auto size = static_cast<std::uint32_t>(got);
        if (::write(fds[1], &size, sizeof size) != sizeof size ||
            ::write(fds[1], message->mtext, size) != got) {
          ::_exit(1);
        }
      }
    }
    ::close(fds[1]);
    from_child_ = fds[0];
    // Receiving before anything is sent, as a daemon waiting for requests:
    // the queue then names it as its last receiver.
    EXPECT_TRUE(wait_for_syscall(pid_, syscall_msgrcv));
  }
  stand_in_receiver(const stand_in_receiver&) = delete;
  stand_in_receiver& operator=(const stand_in_receiver&) = delete;
  stand_in_receiver(stand_in_receiver&&) = delete;
  stand_in_receiver& operator=(stand_in_receiver&&) = delete;
  ~stand_in_receiver() {
    end();
    ::close(from_child_);
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  // The text of the next request taken, or nothing if none came in time.
  std::optional<std::string> next_request() const {
    pollfd ready = {from_child_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait_limit.count())) != 1) {
      return std::nullopt;
    }
    std::uint32_t size = 0;
    if (::read(from_child_, &size, sizeof size) != sizeof size) {
      return std::nullopt;
    }
    std::string text(size, '\0');
    std::size_t have = 0;
    while (have < size) {
      const ssize_t got = ::read(from_child_, text.data() + have, size - have);
      if (got <= 0) {
        return std::nullopt;
      }
      have += static_cast<std::size_t>(got);
    }
    return text;
  }

  // The request id of the next request taken; fails the test without one.
  std::string next_request_id() const {
    const std::optional<std::string> text = next_request();
    EXPECT_TRUE(text.has_value()) << "no request came";
    if (!text) {
      return {};
    }
    const std::optional<std::string_view> id = ostrel::find_request_id(text->data(), text->size());
    EXPECT_TRUE(id.has_value()) << ::testing::PrintToString(*text);
    return id ? std::string(*id) : std::string();
  }

  // Killed and reaped, as a daemon that has gone.
  void end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int from_child_ = -1;
};

// Runs with the working directory it is given, then goes back.
class working_directory {
 public:
  explicit working_directory(const std::string& path) : previous_(std::filesystem::current_path()) {
    EXPECT_EQ(::chdir(path.c_str()), 0) << path << ": " << std::strerror(errno);
  }
  working_directory(const working_directory&) = delete;
  working_directory& operator=(const working_directory&) = delete;
  working_directory(working_directory&&) = delete;
  working_directory& operator=(working_directory&&) = delete;
  ~working_directory() {
    if (::chdir(previous_.c_str()) != 0) {
      ADD_FAILURE() << previous_ << ": " << std::strerror(errno);
    }
  }

 private:
  std::filesystem::path previous_;
};

class client_test : public blackbox_test {
 protected:
  void SetUp() override {
    blackbox_test::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    // A copy in the fixture, so that other users can run it too.
    write_file(client_path(), read_file(OSTRELCTL_PATH), 0755);
  }

  // The daemon started from "/", as a detached one works.
  void start_daemon(const std::string& conf = no_pause_conf()) {
    const working_directory root("/");
    blackbox_test::start_daemon({"-c", conf});
  }

  static std::vector<std::string> with_key(std::vector<std::string> words) {
    words.insert(words.begin(), {"--key-file", key_file_path});
    return words;
  }

  // One run of the client to its end.
  struct outcome {
    int status;
    std::string out;
    std::string err;
  };
  static outcome client(const std::vector<std::string>& words) {
    process run(words, client_path(), "ostrelctl");
    const int status = exit_code(run.wait_exit());
    return {status, run.out(), run.err()};
  }

  // One run of the client with stdout on the descriptor out, to its end.
  static outcome client_with_stdout(const std::vector<std::string>& words, int out) {
    const std::string err_path = fixture_dir + "/client.err";
    const ostrel::unique_fd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(err.valid()) << std::strerror(errno);
    ostrel_support::child_setup setup;
    setup.program = client_path();
    setup.argv = {"ostrelctl"};
    setup.argv.insert(setup.argv.end(), words.begin(), words.end());
    setup.out = out;
    setup.err = err.get();
    const pid_t pid = ostrel_support::start_child(setup);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid) << std::strerror(errno);
    return {exit_code(status), {}, read_file(err_path)};
  }
};

TEST_F(client_test, upgrade_sends_the_path_made_absolute) {
  start_daemon();
  const std::string work_dir = fixture_dir + "/work";
  ASSERT_EQ(::mkdir(work_dir.c_str(), 0755), 0);
  outcome sent{};
  {
    const working_directory here(work_dir);
    sent = client(with_key({"upgrade", "result of upgrade.txt"}));
  }
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "");
  EXPECT_EQ(sent.err, "");

  const std::string output = work_dir + "/result of upgrade.txt";
  ASSERT_TRUE(system_log.wait_for("exited with status 0")) << system_log.dump();
  EXPECT_EQ(read_file(output), "upgraded\n");
  const auto ran = system_log.matching("Running upgrade script");
  ASSERT_EQ(ran.size(), 1U);
  EXPECT_EQ(ran[0].text, "Running upgrade script " + script_path + ", output to " + output);
  ASSERT_TRUE(daemon().wait_for_out("Tesing...... Type:1      " + output + "\n")) << daemon().out();
  stop_daemon();
}

TEST_F(client_test, send_passes_type_and_text_unchanged) {
  start_daemon();
  const outcome sent = client(with_key({"send", "5", "relative/not/made/absolute"}));
  EXPECT_EQ(sent.status, 0) << sent.err;
  ASSERT_TRUE(daemon().wait_for_out("Tesing...... Type:5      relative/not/made/absolute\n"))
      << daemon().out();
  EXPECT_TRUE(system_log.matching("Running upgrade script").empty());
  stop_daemon();
}

TEST_F(client_test, status_describes_the_daemons_queue) {
  start_daemon();
  ASSERT_EQ(client(with_key({"send", "7", "x"})).status, 0);
  ASSERT_TRUE(daemon().wait_for_out("Type:7      x\n"));
  ASSERT_TRUE(daemon().wait_receiving());

  const std::vector<std::string> status = with_key({"--state-dir", state_dir(), "status"});
  const outcome shown = client(status);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.err, "");
  char key_text[16];
  (void)std::snprintf(key_text, sizeof key_text, "0x%08x",
                      static_cast<unsigned>(ostrel::derive_queue_key(key_file_path.c_str())));
  for (const std::string& line : {
           "key:          " + std::string(key_text) + "\n",
           "id:           " + std::to_string(fixture_queue_id()) + "\n",
           std::string("mode:         0660\n"),
           std::string("waiting:      0 messages, 0 bytes"),
           "last receive: pid " + std::to_string(daemon().pid()) + " at ",
       }) {
    EXPECT_NE(shown.out.find(line), std::string::npos) << "no \"" << line << "\" in\n" << shown.out;
  }
  EXPECT_NE(shown.out.find("(still running)\n"), std::string::npos) << shown.out;

  stop_daemon();
  const outcome after = client(status);
  EXPECT_EQ(after.status, 3) << "the daemon has stopped\n" << after.err;
  EXPECT_EQ(after.err, "") << "the queue outlives the daemon";
  EXPECT_NE(after.out.find("(no longer running)\n"), std::string::npos) << after.out;
}

TEST_F(client_test, failures_say_why_and_end_with_1) {
  // No daemon yet, so no queue; the client must not create one.
  const outcome no_queue = client(with_key({"upgrade", "/tmp/x"}));
  EXPECT_EQ(no_queue.status, 1);
  EXPECT_NE(no_queue.err.find("ostrelctl: No request queue with key 0x"), std::string::npos) << no_queue.err;
  EXPECT_EQ(fixture_queue_id(), -1);
  EXPECT_EQ(client(with_key({"status"})).status, 1);

  const std::string missing = fixture_dir + "/missing.json";
  const outcome no_key = client({"--key-file", missing, "status"});
  EXPECT_EQ(no_key.status, 1);
  EXPECT_EQ(no_key.err,
            "ostrelctl: Can not derive queue key from " + missing + ": No such file or directory\n");
}

TEST_F(client_test, usage_errors_end_with_2_and_help_with_0) {
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{},
                                             {"send", "abc", "x"},
                                             {"upgrade"},
                                             {"status", "extra"},
                                             {"--bogus", "status"},
                                             {"upgrade", "/" + std::string(8191, 'a')}}) {
    const outcome refused = client(with_key(words));
    EXPECT_EQ(refused.status, 2) << ::testing::PrintToString(words);
    EXPECT_NE(refused.err.find("Try 'ostrelctl --help' for more information.\n"), std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out, "");
  }
  const outcome help = client({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: ostrelctl [OPTION]... upgrade PATH\n", 0), 0U) << help.out;
  EXPECT_EQ(help.err, "");
  const outcome version = client({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("ostrelctl (ostrel) ", 0), 0U) << version.out;
}

// While the daemon runs a script, requests pile up: with --nowait a full
// queue fails at once; without it the client waits for room.
TEST_F(client_test, a_full_queue_fails_with_nowait_and_waits_without) {
  const std::string release = fixture_dir + "/release";
  write_script("while [ ! -e " + release + " ]; do sleep 0.05; done\necho upgraded\n");
  start_daemon();
  ASSERT_EQ(client(with_key({"upgrade", fixture_dir + "/first.out"})).status, 0);
  ASSERT_TRUE(daemon().wait_running_script());

  msqid_ds state = queue_state();
  state.msg_qbytes = 8;
  ASSERT_EQ(::msgctl(fixture_queue_id(), IPC_SET, &state), 0) << std::strerror(errno);
  ASSERT_EQ(client(with_key({"send", "2", "12345678"})).status, 0);

  const outcome full = client(with_key({"--nowait", "send", "3", "refused"}));
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("is full"), std::string::npos) << full.err;

  process waiting(with_key({"send", "4", "waited"}), client_path(), "ostrelctl");
  ASSERT_TRUE(waiting.wait_for_syscall(syscall_msgsnd)) << waiting.err();
  write_file(release, "");
  EXPECT_EQ(exit_code(waiting.wait_exit()), 0) << waiting.err();
  ASSERT_TRUE(daemon().wait_for_out("Type:4      waited\n")) << daemon().out();
  const std::string shown = daemon().out();
  EXPECT_LT(shown.find("Type:2      12345678\n"), shown.find("Type:4      waited\n"));
  EXPECT_EQ(shown.find("refused"), std::string::npos);
  stop_daemon();
}

// The queue admits the daemon's user and group: a member of the group may
// send, anyone else is told why not.
TEST_F(client_test, only_the_daemons_group_may_send) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "skipped: needs root to act as other users";
  }
  start_daemon();
  constexpr uid_t other_user = 65534;
  // The client and its key file where the other user can reach them.
  const auto send_as = [&](gid_t gid, const std::string& text) {
    process run({"--key-file", reachable(key_file_path), "--nowait", "send", "6", text},
                reachable(client_path()), "ostrelctl", ostrel_support::user_ids{other_user, gid});
    const int status = exit_code(run.wait_exit());
    return std::make_pair(status, run.err());
  };
  const auto member = send_as(::getegid(), "member");
  ASSERT_EQ(member.first, 0) << member.second;
  ASSERT_TRUE(daemon().wait_for_out("Type:6      member\n")) << daemon().out();
  const auto stranger = send_as(other_user, "stranger");
  EXPECT_EQ(stranger.first, 1) << stranger.second;
  EXPECT_NE(stranger.second.find("Permission denied"), std::string::npos) << stranger.second;
  stop_daemon();
  EXPECT_EQ(daemon().out().find("stranger"), std::string::npos);
}

// Waiting is tried against journals the test writes in the daemon's place:
// the stand-in takes the request off the queue, which tells its id, and
// stays alive as the daemon the journal names.
class wait_test : public client_test {
 protected:
  static std::vector<std::string> waiting(const std::string& path, std::vector<std::string> more = {}) {
    std::vector<std::string> words = with_key({"--state-dir", state_dir(), "upgrade", "--wait"});
    words.insert(words.end(), more.begin(), more.end());
    words.push_back(path);
    return words;
  }
};

TEST_F(wait_test, every_upgrade_carries_a_fresh_request_id) {
  const stand_in_receiver receiver;
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    process sender(with_key({"upgrade", "/srv/out.log"}), client_path(), "ostrelctl");
    const std::optional<std::string> text = receiver.next_request();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(exit_code(sender.wait_exit()), 0) << sender.err();
    EXPECT_EQ(
        text->rfind(
            std::string("/srv/out.log\0", 13) + "request-id=ctl-" + std::to_string(sender.pid()) + "-", 0),
        0U)
        << ::testing::PrintToString(*text);
    const std::optional<std::string_view> id = ostrel::find_request_id(text->data(), text->size());
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(text->size(), 13 + ostrel::request_id_prefix.size() + id->size()) << "nothing after the id";
    ids.emplace_back(*id);
  }
  EXPECT_NE(ids[0], ids[1]);
}

TEST_F(wait_test, exits_with_the_status_the_outcome_gives) {
  const stand_in_receiver receiver;
  append_journal({daemon_event(receiver.pid()), event_of(ostrel::journal_event_kind::waiting)});
  struct status_case {
    ostrel::run_outcome outcome;
    int code;
    std::string reason;
    int status;
    std::string line;
  };
  const std::vector<status_case> cases = {
      {ostrel::run_outcome::exited, 0, "", 0, "exited with status 0"},
      {ostrel::run_outcome::exited, 3, "", 3, "exited with status 3"},
      {ostrel::run_outcome::killed, 9, "", 137, "killed by signal 9 (SIGKILL)"},
      {ostrel::run_outcome::timed_out, 0, "", 124, "timed out"},
      {ostrel::run_outcome::refused, 0, "Not a regular file", 125, "output file refused: Not a regular file"},
      {ostrel::run_outcome::not_started, 0, "Permission denied", 125,
       "script not started: Permission denied"},
      {ostrel::run_outcome::interrupted, 0, "the daemon serving it (pid 7) ended during the run", 125,
       "interrupted: the daemon serving it (pid 7) ended during the run"},
  };
  std::uint64_t serial = 0;
  for (const status_case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string path = fixture_dir + "/out " + std::to_string(++serial) + ".log";
    process waiter(waiting(path), client_path(), "ostrelctl");
    const std::string id = receiver.next_request_id();
    ASSERT_FALSE(id.empty());
    // Served while the client waits: taken, started, then ended, in lines
    // of their own.
    for (const ostrel::journal_event& event : run_events(serial, id, path, c.outcome, c.code, c.reason)) {
      append_journal({event});
    }
    EXPECT_EQ(exit_code(waiter.wait_exit()), c.status) << waiter.err();
    EXPECT_EQ(waiter.out(), "ostrelctl: upgrade of " + path + ": " + c.line + "\n");
    EXPECT_EQ(waiter.err(), "");
  }
}

TEST_F(wait_test, gives_up_with_125_when_there_is_no_outcome_to_wait_for) {
  struct no_outcome_case {
    const char* what;
    std::function<void(stand_in_receiver&, const process& waiter, const std::string& id,
                       const std::string& path)>
        after_send;
    std::vector<std::string> options;
    std::function<std::string(pid_t daemon_pid)> message;
  };
  const std::vector<no_outcome_case> cases = {
      {"the daemon stops without serving it",
       [](stand_in_receiver&, const process&, const std::string& id, const std::string&) {
         // Another request's run is not ours.
         std::vector<ostrel::journal_event> events =
             run_events(1, id + "x", "/other", ostrel::run_outcome::exited, 0);
         events.push_back(event_of(ostrel::journal_event_kind::stopped));
         append_journal(events);
       },
       {},
       [](pid_t) {
         return "the daemon stopped before serving the request; the request has gone from the queue unserved"s;
       }},
      {"the daemon dies while the client waits",
       [](stand_in_receiver& receiver, const process& waiter, const std::string&, const std::string&) {
         // Gone only once the client waits on the pid it read.
         EXPECT_TRUE(waiter.wait_for_syscall(syscall_poll));
         receiver.end();
       },
       {},
       [](pid_t pid) {
         return "the daemon (pid " + std::to_string(pid) +
                ") ended before serving the request; the request has gone from the queue unserved";
       }},
      {"--timeout passes, the request taken by another receiver",
       [](stand_in_receiver&, const process&, const std::string&, const std::string&) {},
       {"--timeout", "1"},
       [](pid_t) { return "no outcome within 1 second; the request has gone from the queue unserved"s; }},
      // The test writes the journal within the client's 5 s, which a loaded
      // machine can't eat.
      {"--timeout passes while it is served",
       [](stand_in_receiver&, const process&, const std::string& id, const std::string& path) {
         append_journal({taken_event(1, id, path), started_event(1, 4321)});
       },
       {"--timeout", "5"},
       [](pid_t) { return "no outcome within 5 seconds; it is being served (run 1, script pid 4321)"s; }},
      {"its id re-sent with another path is not its run",
       [](stand_in_receiver&, const process&, const std::string& id, const std::string&) {
         append_journal(run_events(1, id, fixture_dir + "/someone-else.log", ostrel::run_outcome::exited, 0));
       },
       {"--timeout", "5"},
       [](pid_t) { return "no outcome within 5 seconds; the request has gone from the queue unserved"s; }},
  };
  for (const no_outcome_case& c : cases) {
    SCOPED_TRACE(c.what);
    stand_in_receiver receiver;
    ::unlink((state_dir() + "/journal").c_str());
    append_journal({daemon_event(receiver.pid()), event_of(ostrel::journal_event_kind::waiting)});
    const std::string path = fixture_dir + "/never.log";
    process waiter(waiting(path, c.options), client_path(), "ostrelctl");
    const std::string id = receiver.next_request_id();
    ASSERT_FALSE(id.empty());
    const pid_t daemon_pid = receiver.pid();
    c.after_send(receiver, waiter, id, path);
    EXPECT_EQ(exit_code(waiter.wait_exit()), 125);
    EXPECT_EQ(waiter.out(), "");
    EXPECT_EQ(waiter.err(), "ostrelctl: upgrade of " + path + ": " + c.message(daemon_pid) + "\n");
  }
}

// The journal names its daemon by pid and start time: a live process with
// that pid and another start time is another process, and the daemon has
// gone, so nothing is sent to it. A daemon gone during the request's run
// interrupted it.
TEST_F(wait_test, knows_a_recycled_pid_and_a_run_its_daemon_left) {
  stand_in_receiver receiver;
  append_journal({daemon_event(receiver.pid(), 1), event_of(ostrel::journal_event_kind::waiting)});
  const std::string path = fixture_dir + "/recycled.log";
  const outcome recycled = client(waiting(path));
  EXPECT_EQ(recycled.status, 125);
  EXPECT_EQ(recycled.err, "ostrelctl: the daemon is not running: nothing was sent\n");
  EXPECT_EQ(queue_state().msg_stime, 0) << "nothing was sent";
  receiver.end();

  stand_in_receiver second;
  append_journal({daemon_event(second.pid()), event_of(ostrel::journal_event_kind::waiting)});
  process waiter(waiting(path), client_path(), "ostrelctl");
  const std::string id = second.next_request_id();
  ASSERT_FALSE(id.empty());
  append_journal({taken_event(1, id, path), started_event(1, 4321)});
  ASSERT_TRUE(waiter.wait_for_syscall(syscall_poll));
  const pid_t gone = second.pid();
  second.end();
  EXPECT_EQ(exit_code(waiter.wait_exit()), 125);
  EXPECT_EQ(waiter.out(), "ostrelctl: upgrade of " + path + ": interrupted: the daemon serving it (pid " +
                              std::to_string(gone) + ") ended during the run\n");
  EXPECT_EQ(waiter.err(), "");
}

// Without a journal there is nothing to wait on: the client says so at once,
// sends nothing, and exits 125.
TEST_F(wait_test, without_a_journal_it_sends_nothing_and_exits_125) {
  ASSERT_GE(::msgget(ostrel::derive_queue_key(key_file_path.c_str()), IPC_CREAT | 0660), 0);
  const std::string path = fixture_dir + "/unserved.log";
  const outcome no_file = client(waiting(path));
  EXPECT_EQ(no_file.status, 125);
  EXPECT_EQ(no_file.err,
            "ostrelctl: the daemon keeps no run journal (" + state_dir() + "/journal does not exist)\n");
  ASSERT_EQ(::rmdir(state_dir().c_str()), 0) << std::strerror(errno);
  const outcome no_directory = client(waiting(path));
  EXPECT_EQ(no_directory.status, 125);
  EXPECT_EQ(no_directory.err,
            "ostrelctl: the daemon keeps no run journal (no directory " + state_dir() + ")\n");
  EXPECT_EQ(queued_messages(), 0U);
}

// With --wait a request not sent ends with 125, never with the 1 or 2 that a
// script may exit with; without it, with 1 and 2 as ever.
TEST_F(wait_test, failures_before_sending_end_with_125) {
  append_journal({daemon_event(::getpid())});
  const std::string path = fixture_dir + "/x.log";
  const std::string missing = fixture_dir + "/missing.json";
  struct unsent_case {
    const char* what;
    std::vector<std::string> words;
    int status;
    std::string message;
  };
  const std::vector<unsent_case> cases = {
      {"no queue", waiting(path), 125, "No request queue with key 0x"},
      {"no queue, no --wait", with_key({"upgrade", path}), 1, "No request queue with key 0x"},
      {"no key file", {"--key-file", missing, "upgrade", "--wait", path}, 125, "Can not derive queue key"},
      {"no key file, no --wait", {"--key-file", missing, "upgrade", path}, 1, "Can not derive queue key"},
      {"no room for the request id", waiting("/" + std::string(8160, 'a')), 125,
       "the daemon takes with a request id"},
      {"no operand", with_key({"upgrade", "--wait"}), 125, "missing operand for 'upgrade'"},
      {"a bad option before --wait", with_key({"--bogus", "upgrade", "--wait", path}), 125,
       "unrecognized option '--bogus'"},
      {"a bad timeout", waiting(path, {"--timeout", "0"}), 125, "invalid timeout '0'"},
      {"--wait with status", with_key({"status", "--wait"}), 125, "--wait works only with 'upgrade'"},
      {"--timeout without --wait", with_key({"upgrade", "--timeout", "5", path}), 2,
       "--timeout needs --wait"},
      {"--json without --wait", with_key({"upgrade", "--json", path}), 2, "--json works only with"},
  };
  for (const unsent_case& c : cases) {
    SCOPED_TRACE(c.what);
    const outcome refused = client(c.words);
    EXPECT_EQ(refused.status, c.status) << refused.err;
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
  }

  // With --json, the one object on stdout says so too.
  const outcome no_key = client({"--key-file", missing, "upgrade", "--wait", "--json", path});
  EXPECT_EQ(no_key.status, 125);
  EXPECT_EQ(no_key.out,
            R"({"sent":false,"served":false,"outcome":"no-outcome","code":null,"signal":null,)"
            R"("serial":null,"request_id":null,"path":")" +
                path + R"(","reason":"Can not derive queue key from )" + missing +
                R"(: No such file or directory","stderr_last":null,"duration":null,"cancelled_at":null,)"
                R"("queue_position":null,"exit_status":125})"
                "\n");
  EXPECT_EQ(no_key.err,
            "ostrelctl: Can not derive queue key from " + missing + ": No such file or directory\n");
  const outcome usage = client(with_key({"upgrade", "--json", "--wait"}));
  EXPECT_EQ(usage.status, 125);
  EXPECT_NE(usage.out.find(R"("sent":false,)"), std::string::npos) << usage.out;
  EXPECT_NE(usage.out.find(R"("path":null,"reason":"usage error: missing operand for 'upgrade'",)"),
            std::string::npos)
      << usage.out;
  EXPECT_EQ(fixture_queue_id(), -1) << "nothing was sent, and no queue made";
}

TEST_F(client_test, status_shows_the_daemons_state_and_recent_runs) {
  start_daemon();
  // Two runs, as if the daemon had served them.
  std::vector<ostrel::journal_event> events =
      run_events(1, "", "/srv/a.log", ostrel::run_outcome::refused, 0, "Not a regular file");
  for (const ostrel::journal_event& event :
       run_events(2, "ctl-9-9", "/srv/b.log", ostrel::run_outcome::killed, 15)) {
    events.push_back(event);
  }
  events.push_back(event_of(ostrel::journal_event_kind::waiting));
  append_journal(events);
  const std::vector<std::string> status = with_key({"--state-dir", state_dir(), "status"});

  const outcome shown = client(status);
  EXPECT_EQ(shown.status, 0) << shown.err;
  const std::string daemon_line = "daemon:       waiting for requests since ";
  for (const std::string& part :
       {"waiting:      0 messages"s, daemon_line, " (pid " + std::to_string(daemon().pid()) + ")\n",
        "recent runs, newest first:\nSERIAL  REQUEST ID  TAKEN"s}) {
    EXPECT_NE(shown.out.find(part), std::string::npos) << "no \"" << part << "\" in\n" << shown.out;
  }
  const std::size_t newer = shown.out.find("     2  ctl-9-9     ");
  const std::size_t older = shown.out.find("     1  -           ");
  ASSERT_NE(newer, std::string::npos) << shown.out;
  ASSERT_NE(older, std::string::npos) << shown.out;
  EXPECT_LT(newer, older);
  EXPECT_NE(shown.out.find("1.499s  killed 15                    /srv/b.log\n"), std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("-  refused: Not a regular file  /srv/a.log\n"), std::string::npos) << shown.out;

  const outcome json = client(with_key({"--state-dir", state_dir(), "status", "--json"}));
  EXPECT_EQ(json.status, 0) << json.err;
  for (
      const std::string& part :
      {R"({"queue":{"key":"0x)"s, R"("mode":"0660")"s, R"("record":"read")"s,
       R"("daemon":{"condition":"waiting","pid":)" + std::to_string(daemon().pid()),
       R"("runs":[{"serial":2,"request_id":"ctl-9-9","request_id_error":null,"path":"/srv/b.log")"s,
       R"("outcome":"killed","code":15,"reason":null,"stderr_last":null,"cancelled_at":null,"wait_status":143})"s,
       R"("outcome":"refused","code":null,"reason":"Not a regular file")"s}) {
    EXPECT_NE(json.out.find(part), std::string::npos) << "no " << part << " in\n" << json.out;
  }
  EXPECT_EQ(json.out.back(), '\n');
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);

  // The daemon gone without a word in its journal: killed, so it can't
  // write that it stopped.
  daemon().send_signal(SIGKILL);
  ASSERT_TRUE(daemon().wait_exit());
  const outcome after = client(status);
  EXPECT_EQ(after.status, 3) << after.err;
  EXPECT_NE(after.out.find("daemon:       not running (pid " + std::to_string(daemon().pid()) + " has gone"),
            std::string::npos)
      << after.out;
}

TEST_F(client_test, status_without_a_record_says_why) {
  ASSERT_EQ(::rmdir(state_dir().c_str()), 0) << std::strerror(errno);
  start_daemon();
  const outcome shown = client(with_key({"--state-dir", state_dir(), "status"}));
  // With nothing that says the daemon serves, a health check fails.
  EXPECT_EQ(shown.status, 3) << shown.err;
  EXPECT_NE(shown.out.find("daemon:       no record (no directory " + state_dir() + ")\n"), std::string::npos)
      << shown.out;
  ASSERT_EQ(::mkdir(state_dir().c_str(), 0750), 0);
  write_file(state_dir() + "/journal", "ostreld-journal 99\n");
  const outcome unknown = client(with_key({"--state-dir", state_dir(), "status"}));
  EXPECT_EQ(unknown.status, 1) << "a journal it can't read";
  EXPECT_NE(unknown.out.find("journal is not a run journal ostrelctl can read)\n"), std::string::npos)
      << unknown.out;
  stop_daemon();
}

// --wait against the real daemon: each kind of outcome gives its line and
// its status. The limit lets a loaded machine end the scripts that end.
TEST_F(client_test, upgrade_wait_gives_the_outcome_of_the_real_daemons_run) {
  const std::string conf = fixture_dir + "/limits.conf";
  write_file(conf, "0\nscript_timeout = 5\nscript_kill_grace = 1\n");
  start_daemon(conf);
  const std::string directory = fixture_dir + "/a-directory";
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  struct wait_case {
    std::string script;
    std::string path;
    int status;
    std::string line;
  };
  const std::string out = fixture_dir + "/out.log";
  const std::vector<wait_case> cases = {
      {"echo upgraded\n", out, 0, "exited with status 0"},
      {"exit 3\n", out, 3, "exited with status 3"},
      {"kill -TERM $$\n", out, 143, "killed by signal 15 (SIGTERM)"},
      {"exec sleep 30\n", out, 124, "timed out"},
      {"echo upgraded\n", directory, 125, "output file refused: Is a directory"},
      {"", out, 125, "script not started: Permission denied"},
  };
  for (const wait_case& c : cases) {
    SCOPED_TRACE(c.line);
    const bool unrunnable = c.script.empty();
    write_script(c.script);
    ASSERT_EQ(::chmod(sudo_path.c_str(), unrunnable ? 0644 : 0755), 0);
    const outcome waited = client(with_key({"--state-dir", state_dir(), "upgrade", "--wait", c.path}));
    EXPECT_EQ(waited.status, c.status) << waited.err;
    EXPECT_EQ(waited.out, "ostrelctl: upgrade of " + c.path + ": " + c.line + "\n");
    EXPECT_EQ(waited.err, "");
  }
  ASSERT_EQ(::chmod(sudo_path.c_str(), 0755), 0);
  stop_daemon();
}

// The script's usual failures are its own statuses, apart from every status
// that says no script ran; --json tells even a script's own 125 from a
// refusal.
TEST_F(client_test, upgrade_wait_keeps_the_scripts_failures_apart_from_its_own) {
  start_daemon();
  const std::string directory = fixture_dir + "/a-directory";
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  const std::string out = fixture_dir + "/out.log";
  struct status_case {
    std::string script;
    std::string path;
    int status;
    std::string line;
    std::string members;  // what the object says of the outcome
  };
  const std::vector<status_case> cases = {
      {"echo upgrade failed >&2\nexit 1\n", out, 1, "exited with status 1",
       R"("served":true,"outcome":"exited","code":1,"signal":null,)"},
      {"exit 2\n", out, 2, "exited with status 2",
       R"("served":true,"outcome":"exited","code":2,"signal":null,)"},
      {"exit 125\n", out, 125, "exited with status 125",
       R"("served":true,"outcome":"exited","code":125,"signal":null,)"},
      {"echo upgraded\n", directory, 125, "output file refused: Is a directory",
       R"("served":true,"outcome":"refused","code":null,"signal":null,)"},
  };
  std::uint64_t serial = 0;
  for (const status_case& c : cases) {
    SCOPED_TRACE(c.line);
    write_script(c.script);
    const std::string subject = "ostrelctl: upgrade of " + c.path + ": ";
    const outcome plain = client(with_key({"--state-dir", state_dir(), "upgrade", "--wait", c.path}));
    ++serial;
    EXPECT_EQ(plain.status, c.status) << plain.err;
    EXPECT_EQ(plain.out, subject + c.line + "\n");

    const outcome json =
        client(with_key({"--state-dir", state_dir(), "upgrade", "--wait", "--json", c.path}));
    ++serial;
    EXPECT_EQ(json.status, c.status) << json.err;
    EXPECT_EQ(json.err, subject + c.line + "\n") << "the line goes to stderr with --json";
    ASSERT_FALSE(json.out.empty());
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
    EXPECT_EQ(json.out.rfind(R"({"sent":true,)" + c.members + R"("serial":)" + std::to_string(serial) +
                                 R"(,"request_id":"ctl-)",
                             0),
              0U)
        << json.out;
    EXPECT_NE(json.out.find(R"(","path":")" + c.path + R"(",)"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(R"(,"exit_status":)" + std::to_string(c.status) + "}\n"), std::string::npos)
        << json.out;
  }
  const outcome last = client(with_key({"--state-dir", state_dir(), "upgrade", "--wait", "--json", out}));
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_NE(last.out.find(R"("outcome":"exited","code":0,)"), std::string::npos) << last.out;
  EXPECT_NE(last.out.find(R"("reason":null,"stderr_last":null,"duration":)"), std::string::npos) << last.out;
  EXPECT_EQ(last.out.find(R"("duration":null)"), std::string::npos) << "the script ran\n" << last.out;
  stop_daemon();
}

// A client that can't tell the outcome it learnt, its stdout unwritable,
// fails with 125 however the run ended: its caller has not learnt it.
TEST_F(client_test, upgrade_wait_that_cannot_write_its_outcome_ends_with_125) {
  const ostrel::unique_fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  if (!full.valid()) {
    GTEST_SKIP() << "skipped: no /dev/full: " << std::strerror(errno);
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ::close(pipe_fds[0]);
  const ostrel::unique_fd no_reader(pipe_fds[1]);
  write_script("echo upgraded\n");
  start_daemon();
  const std::string path = fixture_dir + "/out.log";
  const std::vector<std::string> wait = with_key(
      {"--state-dir", state_dir(), "upgrade", "--wait", "--timeout", std::to_string(wait_limit / 1s), path});
  std::vector<std::string> wait_json = wait;
  wait_json.insert(wait_json.end() - 1, "--json");
  struct stdout_case {
    const char* what;
    std::vector<std::string> words;
    int out;
    int status;
    std::string error;
  };
  const std::vector<stdout_case> cases = {
      {"a full device", wait, full.get(), 125, "write error: No space left on device"},
      {"a full device, --json", wait_json, full.get(), 125, "write error: No space left on device"},
      // Not SIGPIPE, which the shell would show as 141: a script killed by signal 13.
      {"a pipe without a reader", wait, no_reader.get(), 125, "write error: Broken pipe"},
      {"nothing to write without --wait", with_key({"upgrade", path}), full.get(), 0, ""},
  };
  for (const stdout_case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)::unlink(path.c_str());
    const outcome ran = client_with_stdout(c.words, c.out);
    EXPECT_EQ(ran.status, c.status) << ran.err;
    ASSERT_TRUE(wait_for_file(path)) << "the request was sent and served";
    if (c.error.empty()) {
      EXPECT_EQ(ran.err, "");
    } else {
      EXPECT_NE(ran.err.find("ostrelctl: " + c.error + "\n"), std::string::npos) << ran.err;
    }
  }
  stop_daemon();
}

// status as a health check: 0 while the daemon serves, 3 once it has
// stopped or when nothing tells of one, 1 when what tells can't be read.
TEST_F(client_test, status_exits_as_a_health_check) {
  start_daemon();
  const std::vector<std::string> status = with_key({"--state-dir", state_dir(), "status"});
  ASSERT_TRUE(wait_for_journal([](const ostrel::journal_daemon& record) {
    return record.activity == ostrel::daemon_activity::waiting;
  }));
  const outcome waiting = client(status);
  EXPECT_EQ(waiting.status, 0) << waiting.err;
  EXPECT_NE(waiting.out.find("daemon:       waiting for requests since "), std::string::npos) << waiting.out;

  stop_daemon();
  const outcome stopped = client(status);
  EXPECT_EQ(stopped.status, 3) << stopped.err;
  EXPECT_NE(stopped.out.find("daemon:       stopped at "), std::string::npos) << stopped.out;
  const outcome stopped_json = client(with_key({"--state-dir", state_dir(), "status", "--json"}));
  EXPECT_EQ(stopped_json.status, 3) << stopped_json.err;

  ASSERT_EQ(::unlink(journal_file_path.c_str()), 0) << std::strerror(errno);
  const outcome no_record = client(status);
  EXPECT_EQ(no_record.status, 3) << no_record.err;
  EXPECT_NE(no_record.out.find("daemon:       no record (" + journal_file_path + " does not exist)\n"),
            std::string::npos)
      << no_record.out;

  // Unreadable even for root: a directory where the journal should be.
  ASSERT_EQ(::mkdir(journal_file_path.c_str(), 0750), 0) << std::strerror(errno);
  const outcome unreadable = client(status);
  EXPECT_EQ(unreadable.status, 1) << unreadable.err;
  EXPECT_NE(unreadable.out.find("daemon:       no record (" + journal_file_path +
                                " is not a run journal ostrelctl can read)\n"),
            std::string::npos)
      << unreadable.out;
}

TEST_F(client_test, status_shows_the_script_the_real_daemon_runs) {
  const std::string release = fixture_dir + "/release";
  write_script("while [ ! -e " + release + " ]; do sleep 0.05; done\n");
  start_daemon();
  const std::string path = fixture_dir + "/running.log";
  ASSERT_EQ(client(with_key({"upgrade", path})).status, 0);
  const std::optional<ostrel::journal_daemon> running =
      wait_for_journal([](const ostrel::journal_daemon& record) {
        return record.activity == ostrel::daemon_activity::running && record.script_pid > 0;
      });
  ASSERT_TRUE(running);
  const std::vector<std::string> status = with_key({"--state-dir", state_dir(), "status"});

  const outcome shown = client(status);
  EXPECT_EQ(shown.status, 0) << shown.err;
  for (const std::string& part :
       {"daemon:       running the script for " + path + " since "s,
        "(pid " + std::to_string(daemon().pid()) + ", run 1, request " + running->request_id +
            ", script pid " + std::to_string(running->script_pid) + ")\n",
        "recent runs:  none"s}) {
    EXPECT_NE(shown.out.find(part), std::string::npos) << "no \"" << part << "\" in\n" << shown.out;
  }
  EXPECT_EQ(running->request_id.rfind("ctl-", 0), 0U) << running->request_id;

  write_file(release, "");
  ASSERT_TRUE(wait_for_runs(1));
  const outcome after = client(status);
  EXPECT_NE(after.out.find("daemon:       waiting for requests since "), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("     1  " + running->request_id), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("exited 0"), std::string::npos) << after.out;
  stop_daemon();
}

// A waiter that looks only after its run ended, the daemon stopped and a
// new one started still finds its outcome: the journal kept it.
TEST_F(client_test, a_restart_between_the_end_and_the_waiters_look_hides_nothing) {
  const std::string release = fixture_dir + "/release";
  write_script("while [ ! -e " + release + " ]; do sleep 0.05; done\nexit 6\n");
  start_daemon();
  const std::string path = fixture_dir + "/restart.log";
  process waiter(with_key({"--state-dir", state_dir(), "upgrade", "--wait", path}), client_path(),
                 "ostrelctl");
  // Stopped while it waits for its run, which then ends.
  ASSERT_TRUE(waiter.wait_for_syscall(syscall_poll)) << waiter.err();
  waiter.send_signal(SIGSTOP);
  write_file(release, "");
  ASSERT_TRUE(wait_for_runs(1)) << system_log.dump();
  stop_daemon();
  start_daemon();
  waiter.send_signal(SIGCONT);
  EXPECT_EQ(exit_code(waiter.wait_exit()), 6) << waiter.err();
  EXPECT_EQ(waiter.out(), "ostrelctl: upgrade of " + path + ": exited with status 6\n");
  stop_daemon();
}

// A waiter held while many more runs go by still finds its own.
TEST_F(client_test, a_waiter_slower_than_many_runs_finds_its_run) {
  // The first run is held until the waiter is stopped; the others are not.
  const std::string release = fixture_dir + "/release";
  write_script("while [ ! -e " + release + " ]; do sleep 0.05; done\necho upgraded\n");
  start_daemon();
  const std::string path = fixture_dir + "/slow.log";
  process waiter(with_key({"--state-dir", state_dir(), "upgrade", "--wait", path}), client_path(),
                 "ostrelctl");
  ASSERT_TRUE(waiter.wait_for_syscall(syscall_poll)) << waiter.err();
  waiter.send_signal(SIGSTOP);
  write_file(release, "");
  constexpr std::size_t later_runs = 100;
  for (std::size_t run = 0; run < later_runs; ++run) {
    ASSERT_EQ(client(with_key({"upgrade", fixture_dir + "/other.log"})).status, 0);
  }
  ASSERT_TRUE(wait_for_runs(later_runs + 1)) << system_log.dump();
  waiter.send_signal(SIGCONT);
  EXPECT_EQ(exit_code(waiter.wait_exit()), 0) << waiter.err();
  EXPECT_EQ(waiter.out(), "ostrelctl: upgrade of " + path + ": exited with status 0\n");
  stop_daemon();
}

// A daemon killed with SIGKILL during a run: the next daemon records the
// run as interrupted and logs it; the waiter, looking only then, exits 125
// saying so, and status shows it.
TEST_F(client_test, a_run_left_by_a_killed_daemon_is_interrupted_after_the_restart) {
  write_script("exec sleep 1000\n");
  start_daemon();
  const pid_t first = daemon().pid();
  const std::string path = fixture_dir + "/killed.log";
  process waiter(with_key({"--state-dir", state_dir(), "upgrade", "--wait", path}), client_path(),
                 "ostrelctl");
  const std::optional<ostrel::journal_daemon> running =
      wait_for_journal([](const ostrel::journal_daemon& record) { return record.script_pid > 0; });
  ASSERT_TRUE(running) << system_log.dump();
  kill_at_teardown(running->script_pid);
  ASSERT_TRUE(waiter.wait_for_syscall(syscall_poll)) << waiter.err();
  waiter.send_signal(SIGSTOP);
  daemon().send_signal(SIGKILL);
  ::kill(running->script_pid, SIGKILL);
  (void)daemon().wait_exit();
  write_script("echo upgraded\n");
  start_daemon();
  const std::string reason = "the daemon serving it (pid " + std::to_string(first) + ") ended during the run";
  const std::optional<syslog_entry> logged = system_log.wait_for("Run 1 for " + path + " was interrupted: ");
  ASSERT_TRUE(logged) << system_log.dump();
  EXPECT_EQ(logged->text, "Run 1 for " + path + " was interrupted: " + reason);
  EXPECT_EQ(logged->severity, severity_err);
  waiter.send_signal(SIGCONT);
  EXPECT_EQ(exit_code(waiter.wait_exit()), 125) << waiter.err();
  EXPECT_EQ(waiter.out(), "ostrelctl: upgrade of " + path + ": interrupted: " + reason + "\n");

  const outcome shown = client(with_key({"--state-dir", state_dir(), "status"}));
  EXPECT_NE(shown.out.find("interrupted: " + reason + "  " + path + "\n"), std::string::npos) << shown.out;
  const outcome json = client(with_key({"--state-dir", state_dir(), "status", "--json"}));
  EXPECT_NE(json.out.find(R"("outcome":"interrupted","code":null,"reason":")" + reason + "\""),
            std::string::npos)
      << json.out;
  // The serials go on.
  ASSERT_EQ(client(with_key({"upgrade", fixture_dir + "/next.log"})).status, 0);
  const std::optional<ostrel::journal_daemon> after = wait_for_runs(2);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->runs.front().serial, 2U);
  stop_daemon();
}

// The queue, cancel and wait commands, against the real daemon held in the
// run of a first request while the others queue up behind it.
class queued_test : public client_test {
 protected:
  const std::string release_path = fixture_dir + "/release";
  const std::string blocker_path = fixture_dir + "/blocker.log";

  // The script waits for the release file when its output goes to a
  // blocker file, and takes it away again.
  void SetUp() override {
    client_test::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    write_script("case $(readlink /proc/$$/fd/1) in *blocker*) while [ ! -e " + release_path +
                 " ]; do sleep 0.002; done; rm -f " + release_path + ";; esac\necho upgraded\n");
  }

  // The daemon started and busy with a blocker's run.
  void hold_the_daemon() {
    if (!has_daemon()) {
      start_daemon();
    }
    ASSERT_EQ(client(with_key({"upgrade", blocker_path})).status, 0);
    ASSERT_TRUE(daemon().wait_running_script()) << system_log.dump();
  }
  void release() const { write_file(release_path, ""); }

  static std::vector<std::string> in_state(std::vector<std::string> words) {
    words.insert(words.begin(), {"--state-dir", state_dir()});
    return with_key(words);
  }
  // A type-1 text as another program sends it: the path, a NUL, the id.
  static std::string with_id(const std::string& path, const std::string& id) {
    return path + '\0' + "request-id=" + id;
  }
  // The run of request_id in the journal, once it has ended.
  static std::optional<ostrel::journal_run> ended_run(const std::string& request_id) {
    std::optional<ostrel::journal_run> found;
    (void)wait_for_journal([&](const ostrel::journal_daemon& record) {
      for (const ostrel::journal_run& run : record.runs) {
        if (run.request_id == request_id) {
          found = run;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  static std::string cancel_file(const std::string& request_id) {
    return state_dir() + "/cancel/" + request_id;
  }
};

// Each "KEY":"VALUE" string member of a JSON text (no escapes in VALUE).
std::vector<std::string> json_strings(const std::string& json, const std::string& key) {
  std::vector<std::string> values;
  const std::string head = "\"" + key + "\":\"";
  for (std::size_t at = json.find(head); at != std::string::npos; at = json.find(head, at + 1)) {
    const std::size_t start = at + head.size();
    values.push_back(json.substr(start, json.find('"', start) - start));
  }
  return values;
}

TEST_F(queued_test, queue_lists_the_messages_in_queue_order_without_taking_them) {
  hold_the_daemon();
  const std::string listed = fixture_dir + "/listed.log";
  ASSERT_EQ(client(with_key({"upgrade", listed})).status, 0);
  send_request(5, "tab\there\x1b[31m");
  send_request(1, fixture_dir + "/padded.log" + std::string(3, '\0'));
  send_request(1, with_id(fixture_dir + "/spaced.log", "has space"));
  ASSERT_EQ(queued_messages(), 4U);

  const outcome shown = client(with_key({"queue"}));
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.err, "");
  const std::vector<std::string> lines = lines_of(shown.out);
  ASSERT_EQ(lines.size(), 6U) << shown.out;
  EXPECT_EQ(lines[0], "queued, in queue order:");
  EXPECT_EQ(lines[1].rfind("POSITION  TYPE  SIZE  REQUEST ID", 0), 0U) << lines[1];
  const std::string id = json_strings(client(with_key({"queue", "--json"})).out, "request_id").at(0);
  EXPECT_EQ(id.rfind("ctl-", 0), 0U) << id;
  const std::size_t id_size = 1 + ostrel::request_id_prefix.size() + id.size();
  const auto row = [&lines](std::size_t index) {
    // The columns as the table aligns them, one blank between.
    std::string text = lines.at(index);
    std::string squeezed;
    for (const char c : text) {
      if (c != ' ' || (squeezed.empty() || squeezed.back() != ' ')) {
        squeezed += c;
      }
    }
    return squeezed.substr(squeezed.find_first_not_of(' '));
  };
  EXPECT_EQ(row(2), "1 1 " + std::to_string(listed.size() + id_size) + " " + id + " " + listed);
  EXPECT_EQ(row(3), "2 5 13 - tab\\011here\\033[31m");
  EXPECT_EQ(row(4), "3 1 " + std::to_string(fixture_dir.size() + 14) + " - " + fixture_dir + "/padded.log");
  EXPECT_EQ(row(5),
            "4 1 " + std::to_string(fixture_dir.size() + 32) + " (invalid) " + fixture_dir + "/spaced.log");

  const outcome json = client(with_key({"queue", "--json"}));
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.rfind(R"({"key":"0x)", 0), 0U) << json.out;
  EXPECT_NE(json.out.find(R"("messages":[{"position":1,"type":1,"size":)"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"({"position":2,"type":5,"size":13,"text":"tab\\011here\\033[31m","path":null,)"
                          R"("request_id":null,"request_id_error":null})"),
            std::string::npos)
      << json.out;
  EXPECT_NE(
      json.out.find(R"("request_id":null,"request_id_error":"the request id \"has space\" holds a byte )"),
      std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find(R"(],"error":null})" + "\n"s), std::string::npos) << json.out;
  EXPECT_EQ(queued_messages(), 4U) << "nothing was taken off";

  release();
  ASSERT_TRUE(wait_for_runs(4)) << system_log.dump();
  EXPECT_EQ(client(with_key({"queue"})).out, "queued:       none\n");
  const std::vector<std::pair<long, std::string>> served = shown_messages(daemon().out());
  ASSERT_EQ(served.size(), 5U);
  EXPECT_EQ(served[1].second, listed);
  EXPECT_EQ(served[2].first, 5);
  stop_daemon();
}

// An id trailer the daemon can't take: the request is served as ever, and
// what was wrong is logged once, at warning priority, journalled with the
// run and shown by status.
TEST_F(queued_test, an_invalid_request_id_is_served_warned_about_and_shown) {
  start_daemon();
  struct invalid_case {
    std::string trailer;
    std::string reason;
  };
  const std::vector<invalid_case> cases = {
      {"request-id=has space",
       R"(the request id "has space" holds a byte other than a letter, a digit, '.', '_', ':' and '-')"},
      {"request-id=" + std::string(65, 'a'), "the request id is 65 bytes long, more than 64"},
      {"request-id=", "the request id is empty"},
      {"requestid=x\ty", R"(the bytes after the path, "requestid=x\011y", do not begin with "request-id=")"},
  };
  std::size_t served = 0;
  for (const invalid_case& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string path = fixture_dir + "/invalid-" + std::to_string(served) + ".log";
    send_request(1, path + '\0' + c.trailer);
    const std::optional<ostrel::journal_daemon> record = wait_for_runs(++served);
    ASSERT_TRUE(record) << system_log.dump();
    const ostrel::journal_run& run = record->runs.front();
    EXPECT_EQ(run.outcome, ostrel::run_outcome::exited) << "served as ever";
    EXPECT_EQ(run.request_id, "");
    EXPECT_EQ(run.request_id_error, c.reason);
    EXPECT_EQ(read_file(path), "upgraded\n");
    const std::vector<syslog_entry> warned = system_log.matching("Request id of the request for " + path);
    ASSERT_EQ(warned.size(), 1U) << system_log.dump();
    EXPECT_EQ(warned[0].text, "Request id of the request for " + path + " ignored: " + c.reason);
    EXPECT_EQ(warned[0].severity, severity_warning);
  }
  // A path padded with NULs, as many C senders send it, is no trailer.
  send_request(1, fixture_dir + "/padded.log" + std::string(4, '\0'));
  ASSERT_TRUE(wait_for_runs(++served));
  EXPECT_EQ(system_log.matching("Request id of the request for " + fixture_dir + "/padded.log").size(), 0U);

  const outcome shown = client(in_state({"status"}));
  EXPECT_NE(shown.out.find("run 2: request id ignored: the request id is 65 bytes long, more than 64\n"),
            std::string::npos)
      << shown.out;
  const outcome json = client(in_state({"status", "--json"}));
  EXPECT_NE(json.out.find(R"("request_id":null,"request_id_error":"the request id is empty",)"),
            std::string::npos)
      << json.out;
  stop_daemon();
}

TEST_F(queued_test, queue_says_why_it_can_not_list_and_exits_1) {
  const outcome no_queue = client(with_key({"queue"}));
  EXPECT_EQ(no_queue.status, 1);
  EXPECT_NE(no_queue.err.find("ostrelctl: No request queue with key 0x"), std::string::npos) << no_queue.err;
  const outcome no_queue_json = client(with_key({"queue", "--json"}));
  EXPECT_EQ(no_queue_json.status, 1);
  EXPECT_EQ(no_queue_json.out.rfind(
                R"({"key":null,"id":null,"messages":null,"error":"No request queue with key 0x)", 0),
            0U)
      << no_queue_json.out;
  if (::geteuid() != 0) {
    GTEST_SKIP() << "skipped: needs root to act as another user";
  }
  // Senders that may write but not read.
  start_daemon();
  msqid_ds state = queue_state();
  state.msg_perm.mode = 0620;
  ASSERT_EQ(::msgctl(fixture_queue_id(), IPC_SET, &state), 0) << std::strerror(errno);
  process run({"--key-file", reachable(key_file_path), "queue"}, reachable(client_path()), "ostrelctl",
              ostrel_support::user_ids{65534, ::getegid()});
  EXPECT_EQ(exit_code(run.wait_exit()), 1) << run.err();
  EXPECT_NE(run.err().find("Can not read the messages in request queue with key 0x"), std::string::npos)
      << run.err();
  EXPECT_NE(run.err().find(": Permission denied (reading them needs read permission on the queue)\n"),
            std::string::npos)
      << run.err();
  EXPECT_EQ(run.out(), "");
  stop_daemon();
}

// A thousand messages listed again and again while the daemon takes them:
// each listing is in queue order without a message twice, and holds every
// message that stayed queued all the while it ran.
TEST_F(queued_test, a_thousand_queued_messages_are_listed_while_the_daemon_serves) {
  hold_the_daemon();
  // Small enough that all fit the queue's 16384 bytes.
  constexpr int count = 1000;
  for (int i = 0; i < count; ++i) {
    char name[8];
    (void)std::snprintf(name, sizeof name, "m%04d", i);
    // Every tenth an upgrade request, whose run takes a while.
    send_request(i % 10 == 0 ? 1 : 5, i % 10 == 0 ? fixture_dir + "/" + name : std::string(name));
  }
  ASSERT_EQ(queued_messages(), static_cast<std::size_t>(count));
  release();
  int listings = 0;
  int moved = 0;
  for (;;) {
    const outcome listed = client(with_key({"queue", "--json"}));
    // What stays queued from here on was queued all the while.
    daemon().send_signal(SIGSTOP);
    int head = count;
    {
      const int queue = fixture_queue_id();
      auto message = std::make_unique<ostrel::request_msg>();
      const ssize_t got = ::msgrcv(queue, message.get(), ostrel::request_text_max, 0, MSG_COPY | IPC_NOWAIT);
      if (got > 0) {
        const std::string_view shown(message->mtext, static_cast<std::size_t>(got));
        head = std::stoi(std::string(shown.substr(shown.rfind('m') + 1)));
      }
    }
    daemon().send_signal(SIGCONT);
    ASSERT_EQ(listed.status, 0) << listed.err;
    ++listings;
    std::vector<int> numbers;
    for (const std::string& shown : json_strings(listed.out, "text")) {
      ASSERT_NE(shown.rfind('m'), std::string::npos) << shown;
      numbers.push_back(std::stoi(shown.substr(shown.rfind('m') + 1)));
    }
    SCOPED_TRACE("listing " + std::to_string(listings) + ", head " + std::to_string(head));
    for (std::size_t i = 1; i < numbers.size(); ++i) {
      ASSERT_LT(numbers[i - 1], numbers[i]) << "out of order or twice";
    }
    for (int still = head; still < count; ++still) {
      ASSERT_TRUE(std::binary_search(numbers.begin(), numbers.end(), still)) << still << " left out";
    }
    if (!numbers.empty() && numbers.front() < head) {
      ++moved;
    }
    if (head == count) {
      break;
    }
  }
  RecordProperty("listings", listings);
  RecordProperty("listings_the_daemon_took_from", moved);
  ASSERT_TRUE(wait_for_runs(count / 10 + 1)) << system_log.dump();
  stop_daemon();
}

// The scene of a --wait for a stopped daemon: the request stays queued; the
// user cancels it, and the next daemon takes it in its turn without running
// it, journalled as cancelled at the time of the cancel.
TEST_F(queued_test, a_cancelled_request_is_taken_in_its_turn_and_never_run) {
  // What is planted at the cancel directory's name is replaced, not followed.
  const std::string elsewhere = fixture_dir + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (state_dir() + "/cancel").c_str()), 0);
  start_daemon();
  struct stat made = {};
  ASSERT_EQ(::lstat((state_dir() + "/cancel").c_str(), &made), 0);
  EXPECT_TRUE(S_ISDIR(made.st_mode));
  EXPECT_EQ(made.st_mode & 07777U, 02770U);
  EXPECT_EQ(made.st_gid, ::getegid());
  EXPECT_EQ(::lstat(elsewhere.c_str(), &made), 0) << "the target is untouched";
  const outcome into_cancel = client(in_state({"upgrade", "--wait", state_dir() + "/cancel/ctl-1-1"}));
  EXPECT_EQ(into_cancel.status, 125);
  EXPECT_EQ(into_cancel.out, "ostrelctl: upgrade of " + state_dir() +
                                 "/cancel/ctl-1-1: output file refused: In use by the daemon\n");
  stop_daemon();

  const std::string path = fixture_dir + "/cancelled.log";
  ASSERT_EQ(client(with_key({"upgrade", path})).status, 0);
  const std::vector<std::string> ids = json_strings(client(with_key({"queue", "--json"})).out, "request_id");
  ASSERT_EQ(ids.size(), 1U);
  const std::string& id = ids[0];
  const outcome stopped = client(in_state({"wait", "--id", id}));
  EXPECT_EQ(stopped.status, 125);
  EXPECT_EQ(stopped.err,
            "ostrelctl: upgrade of " + path +
                ": the daemon stopped before serving the request; the request is still queued at "
                "position 1 and will be served at the next start\n");

  const outcome cancelled = client(in_state({"cancel", id}));
  EXPECT_EQ(cancelled.status, 0) << cancelled.err;
  EXPECT_EQ(cancelled.out,
            "ostrelctl: request " + id + " cancelled: the daemon takes it in its turn and does not run it\n");
  struct stat cancel = {};
  ASSERT_EQ(::stat(cancel_file(id).c_str(), &cancel), 0);
  const ostrel::epoch_ms cancelled_at =
      static_cast<ostrel::epoch_ms>(cancel.st_mtim.tv_sec) * 1000 + cancel.st_mtim.tv_nsec / 1'000'000;
  const outcome twice = client(in_state({"cancel", "--json", id}));
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.out, R"({"request_id":")" + id +
                           R"(","cancelled":false,"position":null,"reason":"a cancel of request )" + id +
                           R"( is already pending"})" + "\n");
  EXPECT_EQ(queued_messages(), 1U) << "the queue is left as it is";

  ::unlink(sudo_args_path.c_str());
  start_daemon();
  const std::optional<ostrel::journal_run> run = ended_run(id);
  ASSERT_TRUE(run) << system_log.dump();
  EXPECT_EQ(run->outcome, ostrel::run_outcome::cancelled);
  EXPECT_EQ(run->cancelled_at, cancelled_at);
  EXPECT_FALSE(run->started);
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "never run";
  EXPECT_NE(::access(sudo_args_path.c_str(), F_OK), 0) << "no script started";
  EXPECT_NE(::access(cancel_file(id).c_str(), F_OK), 0) << "the cancel is used up";
  const std::optional<syslog_entry> logged = system_log.wait_for("was cancelled: not run");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->text, "Request " + id + " for " + path + " was cancelled: not run");

  const outcome waited = client(in_state({"wait", "--id", id}));
  EXPECT_EQ(waited.status, 125);
  EXPECT_EQ(waited.out, "ostrelctl: upgrade of " + path + ": cancelled\n");
  const outcome waited_json = client(in_state({"wait", "--json", "--id", id}));
  EXPECT_EQ(waited_json.status, 125);
  EXPECT_NE(waited_json.out.find(R"({"sent":true,"served":true,"outcome":"cancelled","code":null,)"),
            std::string::npos)
      << waited_json.out;
  EXPECT_NE(waited_json.out.find(R"("cancelled_at":)" + ostrel::epoch_seconds_text(cancelled_at) + ","),
            std::string::npos)
      << waited_json.out;
  const outcome shown = client(in_state({"status"}));
  const std::size_t row = shown.out.find("  cancelled  ");
  EXPECT_NE(row, std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find('\n', row), shown.out.find(path + "\n", row) + path.size()) << shown.out;
  const outcome again = client(in_state({"cancel", id}));
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "ostrelctl: request " + id + " is not queued: its run 2 has ended (cancelled)\n");
  stop_daemon();
}

// A --wait whose request is cancelled while it waits exits 125 saying so;
// a cancel of a request being served, or of one never queued, is refused,
// and the run goes on to its end.
TEST_F(queued_test, a_cancel_ends_the_wait_and_never_stops_a_run) {
  hold_the_daemon();
  const std::string path = fixture_dir + "/waited.log";
  process waiter(in_state({"upgrade", "--wait", path}), client_path(), "ostrelctl");
  std::string id;
  ASSERT_TRUE(poll_until(wait_limit, [&] {
    const std::vector<std::string> ids =
        json_strings(client(with_key({"queue", "--json"})).out, "request_id");
    id = ids.empty() ? "" : ids[0];
    return !id.empty();
  }));
  EXPECT_EQ(client(in_state({"cancel", id})).status, 0);
  release();
  EXPECT_EQ(exit_code(waiter.wait_exit()), 125) << waiter.err();
  EXPECT_EQ(waiter.out(), "ostrelctl: upgrade of " + path + ": cancelled\n");

  const std::optional<ostrel::journal_daemon> record = current_journal();
  ASSERT_TRUE(record);
  const std::string blocker_id = record->runs.back().request_id;
  hold_the_daemon();
  const std::optional<ostrel::journal_daemon> running = current_journal();
  ASSERT_TRUE(running);
  const outcome served = client(in_state({"cancel", running->request_id}));
  EXPECT_EQ(served.status, 1);
  EXPECT_EQ(served.err, "ostrelctl: request " + running->request_id +
                            " is not queued: it is being served (run " + std::to_string(running->serial) +
                            "), and a run already started is never stopped\n");
  EXPECT_EQ(client(in_state({"cancel", "never-sent"})).err, "ostrelctl: request never-sent is not queued\n");
  release();
  const std::optional<ostrel::journal_run> ended = ended_run(running->request_id);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->outcome, ostrel::run_outcome::exited);
  EXPECT_NE(::access(cancel_file(running->request_id).c_str(), F_OK), 0) << "no cancel left behind";
  EXPECT_FALSE(blocker_id.empty());
  stop_daemon();
}

// An id queued twice: a cancel is for the first request with it; a second
// cancel waits its turn until the daemon has taken the first.
TEST_F(queued_test, an_id_queued_twice_is_cancelled_in_its_first_request) {
  hold_the_daemon();
  const std::string first = fixture_dir + "/first.log";
  const std::string second = fixture_dir + "/second.log";
  send_request(1, with_id(first, "twice"));
  send_request(1, with_id(second, "twice"));
  const outcome cancelled = client(in_state({"cancel", "--json", "twice"}));
  EXPECT_EQ(cancelled.status, 0) << cancelled.err;
  EXPECT_EQ(cancelled.out, R"({"request_id":"twice","cancelled":true,"position":1,"reason":null})"s + "\n");
  EXPECT_EQ(client(in_state({"cancel", "twice"})).err,
            "ostrelctl: a cancel of request twice is already pending\n");
  release();
  const std::optional<ostrel::journal_daemon> record = wait_for_runs(3);
  ASSERT_TRUE(record) << system_log.dump();
  EXPECT_EQ(record->runs.at(1).path, first);
  EXPECT_EQ(record->runs.at(1).outcome, ostrel::run_outcome::cancelled);
  EXPECT_EQ(record->runs.at(0).path, second);
  EXPECT_EQ(record->runs.at(0).outcome, ostrel::run_outcome::exited);
  EXPECT_EQ(read_file(second), "upgraded\n");
  EXPECT_NE(::access(first.c_str(), F_OK), 0);
  stop_daemon();
}

// A cancel racing the daemon's take of the same request: in every round the
// request is either cancelled and never run, or run and the cancel refused.
TEST_F(queued_test, a_cancel_racing_the_take_either_cancels_or_is_refused) {
  hold_the_daemon();
  std::mt19937 random(test_seed());
  std::uniform_int_distribution<int> delay_us(-3000, 6000);
  constexpr int rounds = 60;
  int cancelled = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string id = "race-" + std::to_string(round);
    const std::string path = fixture_dir + "/race-" + std::to_string(round) + ".log";
    send_request(1, with_id(path, id));
    // The cancel starts before the blocker's run ends or after, so that it
    // meets the take at every point.
    const int offset = delay_us(random);
    if (offset >= 0) {
      release();
      std::this_thread::sleep_for(std::chrono::microseconds(offset));
    }
    process cancel(in_state({"cancel", id}), client_path(), "ostrelctl");
    if (offset < 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(-offset));
      release();
    }
    const int status = exit_code(cancel.wait_exit());
    const std::optional<ostrel::journal_run> run = ended_run(id);
    ASSERT_TRUE(run) << system_log.dump();
    if (status == 0) {
      ++cancelled;
      EXPECT_EQ(run->outcome, ostrel::run_outcome::cancelled) << cancel.out();
      EXPECT_NE(::access(path.c_str(), F_OK), 0) << "cancelled, yet run";
    } else {
      EXPECT_EQ(status, 1) << cancel.err();
      EXPECT_EQ(run->outcome, ostrel::run_outcome::exited) << "refused, yet cancelled: " << cancel.err();
      EXPECT_EQ(read_file(path), "upgraded\n");
    }
    EXPECT_NE(::access(cancel_file(id).c_str(), F_OK), 0) << "a cancel left behind";
    // The next round's request waits behind a blocker again.
    ASSERT_TRUE(wait_for_journal([](const ostrel::journal_daemon& record) {
      return record.activity != ostrel::daemon_activity::running;
    }));
    ASSERT_EQ(client(with_key({"upgrade", blocker_path})).status, 0);
    ASSERT_TRUE(daemon().wait_running_script());
  }
  RecordProperty("cancelled", cancelled);
  RecordProperty("refused", rounds - cancelled);
  release();
  stop_daemon();
}

// wait answers a run that has ended from the journal at once, and waits for
// a request still queued, with the lines and statuses of upgrade --wait.
TEST_F(queued_test, wait_answers_an_ended_run_and_waits_for_a_queued_one) {
  hold_the_daemon();
  const std::string path = fixture_dir + "/other program.log";
  send_request(1, with_id(path, "myapp-1"));
  const outcome queued = client(in_state({"wait", "--timeout", "1", "--id", "myapp-1"}));
  EXPECT_EQ(queued.status, 125);
  EXPECT_EQ(queued.err, "ostrelctl: upgrade of " + path +
                            ": no outcome within 1 second; the request is still queued at position 1\n");
  const outcome queued_json = client(in_state({"wait", "--json", "--timeout", "1", "--id", "myapp-1"}));
  EXPECT_NE(queued_json.out.find(R"(,"queue_position":1,"exit_status":125})"), std::string::npos)
      << queued_json.out;

  process waiter(in_state({"wait", "--id", "myapp-1", "--path", path}), client_path(), "ostrelctl");
  process json_waiter(in_state({"wait", "--json", "--id", "myapp-1"}), client_path(), "ostrelctl");
  ASSERT_TRUE(waiter.wait_for_syscall(SYS_poll)) << waiter.err();
  release();
  EXPECT_EQ(exit_code(waiter.wait_exit()), 0) << waiter.err();
  EXPECT_EQ(waiter.out(), "ostrelctl: upgrade of " + path + ": exited with status 0\n");
  EXPECT_EQ(exit_code(json_waiter.wait_exit()), 0) << json_waiter.err();
  EXPECT_EQ(json_waiter.out().rfind(
                R"({"sent":true,"served":true,"outcome":"exited","code":0,"signal":null,"serial":2,)"
                R"("request_id":"myapp-1","path":")" +
                    path + "\",",
                0),
            0U)
      << json_waiter.out();

  write_script("exit 3\n");
  ASSERT_EQ(client(with_key({"upgrade", fixture_dir + "/three.log"})).status, 0);
  ASSERT_TRUE(wait_for_runs(3));
  struct ended_case {
    std::vector<std::string> words;
    int status;
    std::string line;
  };
  const std::vector<ended_case> cases = {
      {{"wait", "--id", "myapp-1"}, 0, "ostrelctl: upgrade of " + path + ": exited with status 0\n"},
      {{"wait", "--serial", "3"},
       3,
       "ostrelctl: upgrade of " + fixture_dir + "/three.log: exited with status 3\n"},
      {{"wait", "--serial=2", "--timeout=5"},
       0,
       "ostrelctl: upgrade of " + path + ": exited with status 0\n"},
  };
  for (const ended_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const outcome answered = client(in_state(c.words));
    EXPECT_EQ(answered.status, c.status) << answered.err;
    EXPECT_EQ(answered.out, c.line);
  }
  const std::vector<std::pair<std::vector<std::string>, std::string>> nothing = {
      {{"wait", "--serial", "9"}, "ostrelctl: no run 9 in the run journal " + journal_file_path + "\n"},
      {{"wait", "--id", "nosuch"}, "ostrelctl: no request with id nosuch is queued or in the run journal\n"},
      {{"wait", "--id", "myapp-1", "--path", "/elsewhere"},
       "ostrelctl: no request with id myapp-1 is queued or in the run journal\n"},
  };
  for (const auto& [words, error] : nothing) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const outcome answered = client(in_state(words));
    EXPECT_EQ(answered.status, 125);
    EXPECT_EQ(answered.err, error);
    EXPECT_EQ(answered.out, "");
  }
  stop_daemon();
}
// The daemon that a waiter's journal belongs to, and the faults around it.
// ---- the daemon's wake of a waiter

// The waits that a process has gone into since it started (each poll that
// blocked, each wake), from /proc/PID/status.
long voluntary_switches(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  constexpr std::string_view key = "\nvoluntary_ctxt_switches:";
  const std::size_t at = status.find(key);
  return at == std::string::npos ? -1 : std::stol(status.substr(at + key.size()));
}

// The type and permission bits of what is at path, without following it.
struct entry_kind {
  bool exists = false;
  mode_t type = 0;
  mode_t permissions = 0;
};
entry_kind entry_at(const std::string& path) {
  struct stat status = {};
  if (::lstat(path.c_str(), &status) != 0) {
    return {};
  }
  return {true, status.st_mode & S_IFMT, status.st_mode & 07777};
}

// A waiter woken only by its own run's end (and its 1 s look), however many
// runs go by meanwhile; where the daemon has no waiting directory (an older
// one), it watches the journal as before, and both get the outcome. Each
// other run writes 4 lines, every one of which woke every waiter before.
TEST_F(queued_test, a_waiter_is_woken_by_its_own_runs_end_not_by_the_others) {
  const std::string waiting_dir = state_dir() + "/waiting";
  for (const bool older_daemon : {false, true}) {
    SCOPED_TRACE(older_daemon ? "no waiting directory" : "the daemon's waiting directory");
    hold_the_daemon();
    const entry_kind directory = entry_at(waiting_dir);
    if (!older_daemon) {
      EXPECT_EQ(directory.type, S_IFDIR);
      EXPECT_EQ(directory.permissions, 03770U);
    } else {
      ASSERT_EQ(::rmdir(waiting_dir.c_str()), 0) << std::strerror(errno);
    }
    constexpr int others = 40;
    for (int i = 0; i < others; ++i) {
      send_request(1, with_id(fixture_dir + "/other.log", "other-" + std::to_string(i)));
    }
    // Held by the script in its turn, after all the others.
    const std::string id = older_daemon ? "mine-unwoken" : "mine";
    const std::string path = std::string(fixture_dir).append("/blocker-").append(id).append(".log");
    send_request(1, with_id(path, id));
    process waiter(in_state({"wait", "--id", id}), client_path(), "ostrelctl");
    ASSERT_TRUE(waiter.wait_for_syscall(SYS_poll)) << waiter.err();
    const std::string fifo = std::string(waiting_dir).append("/").append(id);
    const entry_kind made = entry_at(fifo);
    EXPECT_EQ(made.exists, !older_daemon);
    if (!older_daemon) {
      EXPECT_EQ(made.type, S_IFIFO);
      EXPECT_EQ(made.permissions, 0620U);
    }

    const long before = voluntary_switches(waiter.pid());
    const auto let_go = std::chrono::steady_clock::now();
    release();
    ASSERT_TRUE(poll_until(wait_limit, [&id] {
      const std::optional<ostrel::journal_daemon> record = current_journal();
      return record && record->request_id == id && record->script_pid > 0;
    })) << system_log.dump();
    const long woken = voluntary_switches(waiter.pid()) - before;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - let_go).count();
    ASSERT_GE(before, 0);
    if (!older_daemon) {
      // Its looks once a second, and one more for a second begun.
      EXPECT_LE(woken, seconds + 2) << "woken " << woken << " times in " << seconds << " s by " << others
                                    << " other runs";
    }

    release();
    EXPECT_EQ(exit_code(waiter.wait_exit()), 0) << waiter.err();
    EXPECT_EQ(waiter.out(), "ostrelctl: upgrade of " + path + ": exited with status 0\n");
    EXPECT_FALSE(entry_at(fifo).exists) << "removed at the wait's end";
  }
  stop_daemon();
}

// What is planted in the waiting directory under a request's id: the daemon
// writes its byte only to a FIFO that is read, and never follows a symlink,
// writes to a file or fails the run; it removes nothing there.
TEST_F(queued_test, the_daemon_wakes_only_a_fifo_that_is_read_and_follows_no_symlink) {
  // A symlink at the directory's name is replaced, never followed.
  const std::string waiting_dir = state_dir() + "/waiting";
  const std::string planted_target = fixture_dir + "/planted-dir";
  ASSERT_EQ(::mkdir(planted_target.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(planted_target.c_str(), waiting_dir.c_str()), 0);
  start_daemon();
  const entry_kind directory = entry_at(waiting_dir);
  EXPECT_EQ(directory.type, S_IFDIR);
  EXPECT_EQ(directory.permissions, 03770U);
  EXPECT_EQ(entry_at(planted_target).permissions, 0700U) << "the target is untouched";
  const std::string target = fixture_dir + "/target";
  write_file(target, "untouched");
  const std::string elsewhere = fixture_dir + "/elsewhere.fifo";
  ASSERT_EQ(::mkfifo(elsewhere.c_str(), 0600), 0) << std::strerror(errno);
  const ostrel::unique_fd elsewhere_read(::open(elsewhere.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  const std::string read_fifo = waiting_dir + "/read-fifo";
  ASSERT_EQ(::mkfifo(read_fifo.c_str(), 0600), 0) << std::strerror(errno);
  const ostrel::unique_fd fifo_read(::open(read_fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(elsewhere_read.valid() && fifo_read.valid()) << std::strerror(errno);
  ASSERT_EQ(::symlink(target.c_str(), (waiting_dir + "/link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (waiting_dir + "/link-to-fifo").c_str()), 0);
  write_file(waiting_dir + "/plain-file", "untouched");
  ASSERT_EQ(::mkdir((waiting_dir + "/a-directory").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((waiting_dir + "/unread-fifo").c_str(), 0600), 0);
  const std::vector<std::string> ids = {"link-to-file", "link-to-fifo", "plain-file",
                                        "a-directory",  "unread-fifo",  "read-fifo"};
  for (const std::string& id : ids) {
    send_request(1, with_id(std::string(fixture_dir).append("/out-").append(id).append(".log"), id));
  }
  const std::optional<ostrel::journal_daemon> record = wait_for_runs(ids.size());
  ASSERT_TRUE(record) << system_log.dump();
  for (const ostrel::journal_run& run : record->runs) {
    EXPECT_EQ(run.outcome, ostrel::run_outcome::exited) << run.request_id;
    EXPECT_EQ(run.code, 0) << run.request_id;
  }
  // The run's end is in the journal before its waiter is woken: the byte
  // may follow the record. Its run is the last, so by then every wake is done.
  pollfd woken = {fifo_read.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&woken, 1, static_cast<int>(wait_limit.count())), 1) << "the FIFO read there is woken";
  char byte = 0;
  EXPECT_EQ(::read(fifo_read.get(), &byte, 1), 1) << "the FIFO read there is woken";
  EXPECT_EQ(::read(elsewhere_read.get(), &byte, 1), -1) << "nothing through a symlink";
  EXPECT_EQ(read_file(target), "untouched");
  EXPECT_EQ(read_file(waiting_dir + "/plain-file"), "untouched");
  for (const std::string& id : ids) {
    EXPECT_TRUE(entry_at(std::string(waiting_dir).append("/").append(id)).exists) << id;
  }
  // And it serves a waiter as before, but for an output file among the
  // waiters' FIFOs.
  const std::string path = fixture_dir + "/after.log";
  const outcome waited = client(in_state({"upgrade", "--wait", path}));
  EXPECT_EQ(waited.status, 0) << waited.err;
  const outcome squatting = client(in_state({"upgrade", "--wait", waiting_dir + "/ctl-1-1"}));
  EXPECT_EQ(squatting.status, 125);
  EXPECT_EQ(squatting.out,
            "ostrelctl: upgrade of " + waiting_dir + "/ctl-1-1: output file refused: In use by the daemon\n");
  EXPECT_FALSE(entry_at(waiting_dir + "/ctl-1-1").exists);
  stop_daemon();
}

// A waiter whose FIFO is no longer the one at its name gets no byte: it
// reads the journal at each of its once-a-second looks, and has its outcome
// within a look or two of the run's end, not at the slow look (every 5 s)
// that a waiter the daemon wakes keeps for a byte that never came.
TEST_F(queued_test, a_waiter_whose_fifo_was_taken_away_reads_the_journal_at_every_look) {
  hold_the_daemon();
  EXPECT_TRUE(ostrel::test_state_lock(state_dir()).wakes_waiters) << "the daemon marks that it wakes";
  for (const bool replaced : {false, true}) {
    const std::string id = replaced ? "fifo-replaced" : "fifo-removed";
    SCOPED_TRACE(id);
    if (replaced) {
      hold_the_daemon();
    }
    const std::string path = std::string(fixture_dir).append("/").append(id).append(".log");
    send_request(1, with_id(path, id));
    process waiter(in_state({"wait", "--id", id}), client_path(), "ostrelctl");
    ASSERT_TRUE(waiter.wait_for_syscall(SYS_poll)) << waiter.err();
    const std::string fifo = state_dir().append("/waiting/").append(id);
    ASSERT_EQ(::unlink(fifo.c_str()), 0) << std::strerror(errno);
    ostrel::unique_fd other;
    if (replaced) {
      // Another FIFO at the name, read by someone else: the byte goes there.
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0620), 0) << std::strerror(errno);
      other.reset(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(other.valid()) << std::strerror(errno);
    }
    const auto let_go = std::chrono::steady_clock::now();
    release();
    EXPECT_EQ(exit_code(waiter.wait_exit()), 0) << waiter.err();
    const auto took = std::chrono::steady_clock::now() - let_go;
    EXPECT_EQ(waiter.out(), "ostrelctl: upgrade of " + path + ": exited with status 0\n");
    EXPECT_LT(took, std::chrono::seconds(3))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    if (replaced) {
      char byte = 0;
      EXPECT_EQ(::read(other.get(), &byte, 1), 1) << "the daemon woke the FIFO at the name";
      other.reset();
      EXPECT_EQ(::unlink(fifo.c_str()), 0);
    }
  }
  stop_daemon();
}

// A byte in a waiter's FIFO that no run's end sent (the daemon's group may
// write there) ends nothing: the waiter finds no end in the journal and
// waits on, for a request still queued as for one whose run goes on, and
// then tells the outcome the journal gives.
TEST_F(queued_test, a_byte_that_no_end_sent_ends_no_wait) {
  for (const bool running : {false, true}) {
    const std::string id = running ? "forged-running" : "forged-queued";
    SCOPED_TRACE(id);
    const std::string path = fixture_dir + (running ? "/blocker-forged.log" : "/forged.log");
    if (running) {
      send_request(1, with_id(path, id));
      ASSERT_TRUE(daemon().wait_running_script()) << system_log.dump();
    } else {
      hold_the_daemon();
      send_request(1, with_id(path, id));
    }
    process waiter(in_state({"wait", "--id", id}), client_path(), "ostrelctl");
    ASSERT_TRUE(waiter.wait_for_syscall(SYS_poll)) << waiter.err();
    {
      const ostrel::unique_fd fifo(
          ::open((state_dir() + "/waiting/" + id).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(fifo.valid()) << std::strerror(errno);
      ASSERT_EQ(::write(fifo.get(), "x", 1), 1);
    }
    EXPECT_FALSE(waiter.wait_exit(std::chrono::milliseconds(500))) << waiter.out() << waiter.err();
    release();
    EXPECT_EQ(exit_code(waiter.wait_exit()), 0) << waiter.err();
    EXPECT_EQ(waiter.out(), "ostrelctl: upgrade of " + path + ": exited with status 0\n");
    ASSERT_TRUE(daemon().wait_receiving());
  }
  stop_daemon();
}

// A FIFO that a killed waiter left is removed when the daemon starts, and
// replaced by the next waiter of that id; a second waiter of an id already
// waited for leaves the first one's FIFO alone and watches the journal
// itself. Both get the outcome.
TEST_F(queued_test, a_left_fifo_is_replaced_and_a_second_waiter_of_the_id_looks_on_its_own) {
  const std::string waiting_dir = state_dir() + "/waiting";
  ASSERT_EQ(::mkdir(waiting_dir.c_str(), 03770), 0) << std::strerror(errno);
  ASSERT_EQ(::mkfifo((waiting_dir + "/left-behind").c_str(), 0620), 0);
  ASSERT_EQ(::mkfifo((waiting_dir + "/still-read").c_str(), 0620), 0);
  const ostrel::unique_fd still_read(
      ::open((waiting_dir + "/still-read").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(still_read.valid()) << std::strerror(errno);
  write_file(waiting_dir + "/not-a-fifo", "");
  hold_the_daemon();
  EXPECT_FALSE(entry_at(waiting_dir + "/left-behind").exists);
  EXPECT_TRUE(entry_at(waiting_dir + "/still-read").exists);
  EXPECT_TRUE(entry_at(waiting_dir + "/not-a-fifo").exists);
  char byte = 0;
  EXPECT_EQ(::read(still_read.get(), &byte, 1), -1) << "nothing written at the start";

  const std::string id = "waited-twice";
  const std::string path = fixture_dir + "/twice.log";
  send_request(1, with_id(path, id));
  const std::string fifo = state_dir() + "/waiting/" + id;
  // As a killed waiter leaves it, but for its mode, which tells it apart.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  process first(in_state({"wait", "--id", id}), client_path(), "ostrelctl");
  ASSERT_TRUE(first.wait_for_syscall(SYS_poll)) << first.err();
  EXPECT_EQ(entry_at(fifo).permissions, 0620U) << "made anew";
  struct stat made = {};
  ASSERT_EQ(::lstat(fifo.c_str(), &made), 0);
  process second(in_state({"wait", "--id", id}), client_path(), "ostrelctl");
  ASSERT_TRUE(second.wait_for_syscall(SYS_poll)) << second.err();
  struct stat still = {};
  ASSERT_EQ(::lstat(fifo.c_str(), &still), 0);
  EXPECT_EQ(still.st_ino, made.st_ino) << "the first waiter's FIFO kept";
  release();
  for (process* waiter : {&first, &second}) {
    EXPECT_EQ(exit_code(waiter->wait_exit()), 0) << waiter->err();
    EXPECT_EQ(waiter->out(), "ostrelctl: upgrade of " + path + ": exited with status 0\n");
  }
  EXPECT_FALSE(entry_at(fifo).exists);
  stop_daemon();
}

class journal_daemon_test : public wait_test {
 protected:
  const std::string release = fixture_dir + "/release";

  // A script held until the test writes release.
  void write_held_script() const { write_script("while [ ! -e " + release + " ]; do sleep 0.05; done\n"); }

  // The record once the daemon runs the script of run serial.
  static std::optional<ostrel::journal_daemon> wait_running(std::uint64_t serial) {
    return wait_for_journal([serial](const ostrel::journal_daemon& record) {
      return record.activity == ostrel::daemon_activity::running && record.serial == serial &&
             record.script_pid > 0;
    });
  }

  static std::string subject(const std::string& path) { return "ostrelctl: upgrade of " + path + ": "; }
};

// With the daemon stopped or killed, --wait sends nothing: no request is
// left behind for the next start to serve unasked.
TEST_F(journal_daemon_test, a_wait_to_a_daemon_that_is_not_running_sends_nothing) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    start_daemon();
    if (killed) {
      daemon().send_signal(SIGKILL);
      (void)daemon().wait_exit();
    } else {
      stop_daemon();
    }
    const std::string path = fixture_dir + "/unsent.log";
    const outcome waited = client(waiting(path, {"--json"}));
    EXPECT_EQ(waited.status, 125);
    EXPECT_EQ(waited.err, "ostrelctl: the daemon is not running: nothing was sent\n");
    EXPECT_NE(waited.out.find(R"({"sent":false,"served":false,"outcome":"no-outcome",)"), std::string::npos)
        << waited.out;
    EXPECT_EQ(queued_messages(), 0U);
  }
}

// A daemon stopped while the request waits in the queue: the waiter says
// that it is still queued for the next start, which serves it.
TEST_F(journal_daemon_test, a_request_queued_at_the_stop_is_said_to_wait_for_the_next_start) {
  write_held_script();
  start_daemon();
  ASSERT_EQ(client(with_key({"upgrade", fixture_dir + "/first.log"})).status, 0);
  ASSERT_TRUE(wait_running(1)) << system_log.dump();
  const std::string path = fixture_dir + "/queued.log";
  process waiter(waiting(path), client_path(), "ostrelctl");
  ASSERT_TRUE(waiter.wait_for_syscall(syscall_poll)) << waiter.err();
  ASSERT_EQ(queued_messages(), 1U);
  // The stop waits for the script's end.
  daemon().send_signal(SIGINT);
  write_file(release, "");
  EXPECT_EQ(exit_code(daemon().wait_exit()), 0);
  EXPECT_EQ(exit_code(waiter.wait_exit()), 125);
  EXPECT_EQ(waiter.err(), subject(path) +
                              "the daemon stopped before serving the request; the request is still queued at "
                              "position 1 and will be served at the next start\n");
  EXPECT_EQ(queued_messages(), 1U);
  start_daemon();
  const std::optional<ostrel::journal_daemon> served = wait_for_runs(2);
  ASSERT_TRUE(served) << system_log.dump();
  EXPECT_EQ(served->runs.front().path, path);
  stop_daemon();
}

// A waiter ended by SIGINT, SIGTERM or SIGHUP exits 125, never 128+N, which
// would read as the script's signal, and prints its one object with where
// the request stands and its serial once known.
TEST_F(journal_daemon_test, an_interrupted_waiter_tells_where_its_request_stands) {
  write_held_script();
  start_daemon();
  struct interrupt_case {
    int signal;
    const char* name;
  };
  const interrupt_case cases[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  std::uint64_t serial = 0;
  for (const interrupt_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string served_path = fixture_dir + "/served-" + c.name + ".log";
    const std::string queued_path = fixture_dir + "/queued-" + c.name + ".log";
    process served(waiting(served_path, {"--json"}), client_path(), "ostrelctl");
    const std::optional<ostrel::journal_daemon> running = wait_running(++serial);
    ASSERT_TRUE(running) << system_log.dump();
    process queued(waiting(queued_path, {"--json"}), client_path(), "ostrelctl");
    ASSERT_TRUE(served.wait_for_syscall(syscall_poll)) << served.err();
    ASSERT_TRUE(queued.wait_for_syscall(syscall_poll)) << queued.err();
    served.send_signal(c.signal);
    queued.send_signal(c.signal);
    EXPECT_EQ(exit_code(served.wait_exit()), 125);
    EXPECT_EQ(exit_code(queued.wait_exit()), 125);
    const std::string interrupted = "interrupted by "s + c.name + " before the outcome came; ";
    const std::string being_served = interrupted + "it is being served (run " + std::to_string(serial) +
                                     ", script pid " + std::to_string(running->script_pid) + ")";
    EXPECT_EQ(served.err(), subject(served_path) + being_served + "\n");
    std::string object = R"({"sent":true,"served":false,"outcome":"no-outcome","code":null,"signal":null,)";
    object += R"("serial":)" + std::to_string(serial) + R"(,"request_id":")";
    object += running->request_id + R"(","path":")";
    object += served_path + R"(","reason":")";
    object +=
        being_served +
        R"(","stderr_last":null,"duration":null,"cancelled_at":null,"queue_position":null,"exit_status":125})"
        "\n";
    EXPECT_EQ(served.out(), object);
    EXPECT_EQ(queued.err(),
              subject(queued_path) + interrupted + "the request is still queued at position 1\n");
    EXPECT_NE(queued.out().find(R"("queue_position":1,)"), std::string::npos) << queued.out();
    EXPECT_NE(queued.out().find(R"("outcome":"no-outcome","code":null,"signal":null,"serial":null,)"),
              std::string::npos)
        << queued.out();
    write_file(release, "");
    ASSERT_TRUE(wait_for_runs(++serial)) << system_log.dump();
    ASSERT_EQ(::unlink(release.c_str()), 0);
  }
  stop_daemon();
}

// The journal removed during a run, or replaced at its name without a
// "continued" line: the daemon writes the run's end at the name, and the
// waiter, which holds the old file, finds it there.
TEST_F(journal_daemon_test, a_waiter_follows_the_journal_to_the_file_at_its_name) {
  const std::string journal = state_dir() + "/journal";
  struct name_case {
    const char* what;
    std::function<void()> change;
  };
  const name_case cases[] = {
      {"removed", [&journal] { ASSERT_EQ(::unlink(journal.c_str()), 0) << std::strerror(errno); }},
      {"replaced by a copy",
       [&journal] {
         const std::string copy = state_dir() + "/copy";
         write_file(copy, read_file(journal), 0640);
         ASSERT_EQ(::rename(copy.c_str(), journal.c_str()), 0) << std::strerror(errno);
       }},
  };
  write_held_script();
  start_daemon();
  std::uint64_t serial = 0;
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = fixture_dir + "/followed.log";
    process waiter(waiting(path), client_path(), "ostrelctl");
    ASSERT_TRUE(wait_running(++serial)) << system_log.dump();
    ASSERT_TRUE(waiter.wait_for_syscall(syscall_poll)) << waiter.err();
    ASSERT_NO_FATAL_FAILURE(c.change());
    write_file(release, "");
    EXPECT_EQ(exit_code(waiter.wait_exit()), 0) << waiter.err();
    EXPECT_EQ(waiter.out(), subject(path) + "exited with status 0\n");
    ASSERT_TRUE(daemon().wait_receiving());
    ASSERT_EQ(::unlink(release.c_str()), 0);
  }
  EXPECT_TRUE(system_log.matching("was interrupted").empty()) << system_log.dump();
  stop_daemon();
}

// A second daemon on the state directory is refused at its start and
// changes nothing: the first's run goes on and ends as its script did.
TEST_F(journal_daemon_test, a_second_daemon_on_the_state_directory_is_refused_and_writes_nothing) {
  write_script("while [ ! -e " + release + " ]; do sleep 0.05; done\nexit 4\n");
  start_daemon();
  const std::string path = fixture_dir + "/first.log";
  process waiter(waiting(path), client_path(), "ostrelctl");
  ASSERT_TRUE(wait_running(1)) << system_log.dump();
  const std::string before = read_file(state_dir() + "/journal");
  const std::string pid_file = fixture_dir + "/second.pid";
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-c", no_pause_conf()},
        std::vector<std::string>{"-d", "-p", pid_file, "-c", no_pause_conf()}}) {
    SCOPED_TRACE(arguments.front());
    process second(arguments);
    EXPECT_EQ(exit_code(second.wait_exit()), 1);
    EXPECT_NE(second.err().find("Can not start: another daemon serves the state directory " + state_dir()),
              std::string::npos)
        << second.err();
    EXPECT_EQ(read_file(state_dir() + "/journal"), before);
  }
  write_file(release, "");
  EXPECT_EQ(exit_code(waiter.wait_exit()), 4) << waiter.err();
  EXPECT_EQ(waiter.out(), subject(path) + "exited with status 4\n");
  stop_daemon();
}

// With /proc mounted hidepid=2, a sender can't see the daemon's process:
// the state directory's lock still tells that it lives.
TEST_F(journal_daemon_test, status_and_wait_know_the_daemon_behind_hidepid) {
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") != 0) {
    GTEST_SKIP() << "no /proc with hidepid=2 here: " << std::strerror(errno);
  }
  // The sender is in neither the daemon's user nor group 0, which hidepid
  // exempts; it reads the journal through the directory's group, and sends
  // through the queue's.
  constexpr gid_t sender_group = 65534;
  ASSERT_EQ(::chown(state_dir().c_str(), 0, sender_group), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(state_dir().c_str(), 02750), 0) << std::strerror(errno);
  write_script("echo upgraded\nexit 3\n");
  start_daemon();
  msqid_ds queue = queue_state();
  queue.msg_perm.gid = sender_group;
  ASSERT_EQ(::msgctl(fixture_queue_id(), IPC_SET, &queue), 0) << std::strerror(errno);
  const ostrel_support::user_ids sender{65534, sender_group};
  const std::string program = reachable(client_path());
  const std::vector<std::string> common = {"--key-file", reachable(key_file_path), "--state-dir",
                                           reachable(state_dir())};
  const auto run = [&](std::vector<std::string> words) {
    words.insert(words.begin(), common.begin(), common.end());
    process sent(words, program, "ostrelctl", sender);
    const int status = exit_code(sent.wait_exit());
    return outcome{status, sent.out(), sent.err()};
  };
  ASSERT_FALSE(run({"status"}).out.empty());
  const std::string hidden = "/proc/" + std::to_string(daemon().pid()) + "/stat";
  EXPECT_NE(run_as(sender.uid, sender.gid, [&hidden] { return ::access(hidden.c_str(), F_OK) == 0 ? 0 : 1; }),
            0)
      << "hidepid=2 does not hide the daemon";
  const outcome status = run({"status"});
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_NE(status.out.find("daemon:       waiting for requests since "), std::string::npos) << status.out;
  const std::string path = fixture_dir + "/hidden.log";
  const outcome waited = run({"upgrade", "--wait", path});
  EXPECT_EQ(waited.status, 3) << waited.err;
  EXPECT_EQ(waited.out, subject(path) + "exited with status 3\n");
  stop_daemon();
  const outcome stopped = run({"status"});
  EXPECT_EQ(stopped.status, 3);
  EXPECT_NE(stopped.out.find("daemon:       stopped at "), std::string::npos) << stopped.out;
}

// A state directory the daemon can no longer write: a waiter learns it
// instead of waiting on. Full: it fills while the daemon serves, and the
// run's lines do not fit. Read-only: it was so at the start, with the
// journal of an earlier daemon in it; --wait sends nothing and status says
// that the daemon serves; once writable, a reload lets it write again.
TEST_F(journal_daemon_test, a_journal_the_daemon_can_not_write_is_told_to_the_waiter) {
  ASSERT_EQ(::mount("tmpfs", state_dir().c_str(), "tmpfs", 0, "size=16k,mode=0750"), 0)
      << std::strerror(errno);
  const std::string filler = state_dir() + "/filler";
  start_daemon();
  fill_up(filler);
  // A path so long that its taken line can't fit in what the journal's last
  // page has left.
  ASSERT_EQ(::mkdir((fixture_dir + "/x").c_str(), 0755), 0);
  std::string path = fixture_dir;
  for (int step = 0; step < 800; ++step) {
    path += "/x/..";
  }
  path += "/full.log";
  const outcome waited = client(waiting(path, {"--json"}));
  const std::string full = "the daemon can no longer write its run journal (No space left on device)";
  EXPECT_EQ(waited.status, 125);
  EXPECT_EQ(waited.err, subject(path) + full + "; the request may have been served\n");
  EXPECT_NE(waited.out.find(R"({"sent":true,"served":false,"outcome":"no-outcome",)"), std::string::npos)
      << waited.out;
  EXPECT_TRUE(system_log.wait_for("exited with status 0")) << system_log.dump();
  ASSERT_TRUE(daemon().wait_receiving());

  // Its next lines fit: it writes again, and serves waiters as before.
  ASSERT_TRUE(system_log.wait_for("written again")) << system_log.dump();
  const outcome next = client(waiting(fixture_dir + "/next.log"));
  EXPECT_EQ(next.status, 0) << next.err;
  stop_daemon();
  ASSERT_EQ(::unlink(filler.c_str()), 0);

  // Read-only from the start, over the journal the daemon above left.
  ASSERT_EQ(::mount(state_dir().c_str(), state_dir().c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, state_dir().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  start_daemon();
  const outcome read_only = client(waiting(fixture_dir + "/read-only.log"));
  EXPECT_EQ(read_only.status, 125);
  EXPECT_EQ(read_only.err,
            "ostrelctl: the daemon can no longer write its run journal (Read-only file system); nothing was "
            "sent\n");
  EXPECT_EQ(queued_messages(), 0U);
  const outcome shown = client(with_key({"--state-dir", state_dir(), "status"}));
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(
      shown.out.find("daemon:       serving, but it can no longer write its run journal (Read-only file "
                     "system)\n"),
      std::string::npos)
      << shown.out;
  // Writable again: a reload makes it write at once.
  ASSERT_EQ(::mount(nullptr, state_dir().c_str(), nullptr, MS_BIND | MS_REMOUNT, nullptr), 0);
  daemon().send_signal(SIGHUP);
  ASSERT_TRUE(system_log.wait_for("written again", 2)) << system_log.dump();
  // It could not open its waiting directory read-only, and marks that it
  // wakes no one: the waiter, whose FIFO the directory left from before
  // takes, reads the journal at every look, not only at the slow one.
  EXPECT_FALSE(ostrel::test_state_lock(state_dir()).wakes_waiters);
  const auto sent = std::chrono::steady_clock::now();
  const outcome again = client(waiting(fixture_dir + "/again.log"));
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_LT(took, std::chrono::seconds(3))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  stop_daemon();
}

// A journal that fills its own filesystem: the daemon compacts it at once,
// keeping the newest runs it can, logs what it dropped, and every waiter
// gets its outcome, run after run.
TEST_F(journal_daemon_test, a_journal_that_fills_its_filesystem_is_compacted_at_once) {
  ASSERT_EQ(::mount("tmpfs", state_dir().c_str(), "tmpfs", 0, "size=32k,mode=0750"), 0)
      << std::strerror(errno);
  write_script("exit 0\n");
  start_daemon();
  // Paths of some 4000 bytes: a page of the filesystem per run.
  ASSERT_EQ(::mkdir((fixture_dir + "/x").c_str(), 0755), 0);
  std::string long_path = fixture_dir;
  for (int step = 0; step < 790; ++step) {
    long_path += "/x/..";
  }
  constexpr int runs = 24;
  for (int run = 1; run <= runs; ++run) {
    SCOPED_TRACE(run);
    const std::string path = long_path + "/run" + std::to_string(run) + ".log";
    const outcome waited = client(waiting(path));
    ASSERT_EQ(waited.status, 0) << waited.err;
  }
  const std::optional<syslog_entry> compacted = system_log.wait_for("compacted for want of space: ");
  ASSERT_TRUE(compacted) << system_log.dump();
  EXPECT_EQ(compacted->severity, severity_err);
  EXPECT_NE(compacted->text.find(" older runs dropped, the newest "), std::string::npos) << compacted->text;
  const std::optional<ostrel::journal_daemon> record = current_journal();
  ASSERT_TRUE(record);
  ASSERT_FALSE(record->runs.empty());
  EXPECT_EQ(record->runs.front().serial, static_cast<std::uint64_t>(runs));
  EXPECT_TRUE(system_log.matching("Can not write run journal").empty()) << system_log.dump();
  stop_daemon();
}

// An I/O error, which no mount makes, injected into the daemon's syncs with
// strace: each waiter learns that the journal can't be written.
TEST_F(journal_daemon_test, an_io_error_on_the_journal_is_told_to_the_waiter) {
  if (::access("/usr/bin/strace", X_OK) != 0) {
    GTEST_SKIP() << "no /usr/bin/strace";
  }
  // The script is held until the waiter has answered: its ended line, which
  // the failing sync does not keep from the file, would otherwise be an
  // outcome the waiter may read first.
  write_held_script();
  process traced({"-f", "-qq", "-o", "/dev/null", "-e", "trace=fdatasync", "-e", "inject=fdatasync:error=EIO",
                  daemon_path, "-c", no_pause_conf()},
                 "/usr/bin/strace", "strace");
  const std::optional<ostrel::journal_daemon> started =
      wait_for_journal([](const ostrel::journal_daemon& record) { return record.pid > 0; });
  if (!started) {
    GTEST_SKIP() << "strace could not run the daemon here: " << traced.err();
  }
  ASSERT_TRUE(wait_for_syscall(started->pid, syscall_msgrcv));
  const std::string path = fixture_dir + "/io-error.log";
  const outcome waited = client(waiting(path));
  const std::string failure = "the daemon can no longer write its run journal (Input/output error)";
  EXPECT_EQ(waited.status, 125);
  EXPECT_EQ(waited.err, subject(path) + failure + "; the request may have been served\n");
  ASSERT_TRUE(system_log.wait_for("Can not write run journal: " + state_dir() +
                                  "/journal, error: Input/output error"))
      << system_log.dump();
  write_file(release, "");
  ASSERT_TRUE(wait_for_syscall(started->pid, syscall_msgrcv));
  // Its "waiting" line was written but not synced, which says nothing of
  // what a failed sync may have lost: the mark stays, and the next --wait
  // sends nothing.
  const std::string next = fixture_dir + "/next.log";
  const outcome again = client(waiting(next));
  EXPECT_EQ(again.status, 125);
  EXPECT_EQ(again.err, "ostrelctl: " + failure + "; nothing was sent\n");
  EXPECT_EQ(queued_messages(), 0U);
  // Its exit status is not looked at: under strace, a sanitizer build's
  // leak check can't run at the exit.
  ::kill(started->pid, SIGINT);
  EXPECT_TRUE(traced.wait_exit().has_value());
}

}  // namespace
}  // namespace ostrel_test
