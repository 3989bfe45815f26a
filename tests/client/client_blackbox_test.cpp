#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "protocol.hpp"

// ostrelctl, the real binary, against the real daemon.
namespace ostrel_test {
namespace {

constexpr long syscall_msgsnd = SYS_msgsnd;

std::string client_path() { return fixture_dir + "/ostrelctl"; }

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
  ~working_directory() { (void)::chdir(previous_.c_str()); }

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
  void start_daemon() {
    const working_directory root("/");
    daemon_.emplace(std::vector<std::string>{"-c", no_pause_conf()});
    ASSERT_TRUE(daemon_->wait_receiving()) << daemon_->err();
  }

  void stop_daemon() {
    daemon_->send_signal(SIGINT);
    EXPECT_EQ(exit_code(daemon_->wait_exit()), 0);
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

  process& daemon() { return *daemon_; }

 private:
  std::optional<process> daemon_;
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

  const outcome shown = client(with_key({"status"}));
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
  const outcome after = client(with_key({"status"}));
  EXPECT_EQ(after.status, 0) << "the queue outlives the daemon";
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
}  // namespace
}  // namespace ostrel_test
