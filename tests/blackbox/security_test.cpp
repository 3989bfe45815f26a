// What other local users can and can't do to the daemon: send to its
// queue, squat or open it, forge its log, read its files, take its PID file.

#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ios>

#include "harness.hpp"
#include "protocol.hpp"

namespace ostrel_test {
namespace {

constexpr uid_t nobody = 65534;

class security_test : public blackbox_test {
 protected:
  void SetUp() override {
    blackbox_test::SetUp();
    // The base fixture may already have skipped the test, so the root check runs only when it has
    // not.
    if (!IsSkipped() && ::geteuid() != 0) {
      GTEST_SKIP() << "skipped: needs root to act as other users";
    }
  }
};

TEST_F(security_test, only_the_daemons_user_and_group_can_send) {
  process run({"-c", no_pause_conf()});
  ASSERT_TRUE(run.wait_receiving());
  // The id is looked up here, under the test's own user, so the outsiders need only send.
  const int queue = fixture_queue_id();
  const gid_t daemon_group = ::getegid();
  // What run_as returns is 0 for a message sent, else the errno of the failed send, so a refusal
  // can be told from other errors.
  const auto send_as = [queue](uid_t uid, gid_t gid) {
    return run_as(uid, gid, [queue] { return send_to(queue, 5, "from outside") == 0 ? 0 : errno; });
  };
  EXPECT_EQ(send_as(nobody, nobody), EACCES) << "a stranger";
  EXPECT_EQ(queued_messages(), 0U);
  EXPECT_EQ(send_as(nobody, daemon_group), 0) << "a member of the daemon's group";
  // The heartbeat numbered 1 comes once one message has been handled. Stopping before it could
  // leave the member's message unshown.
  ASSERT_TRUE(run.wait_for_out("Debug: 1\n"));
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  // A stranger's message that got through after all would make this two.
  EXPECT_EQ(shown_messages(run.out()).size(), 1U) << run.out();
}

TEST_F(security_test, a_squatted_queue_handed_over_to_root_is_still_refused) {
  // The squatter creates the queue and then gives it to root; only the
  // creator field still tells.
  const key_t key = ostrel::derive_queue_key(key_file_path.c_str());
  ASSERT_EQ(run_as(nobody, nobody,
                   [key] {
                     // IPC_EXCL makes this fail when the queue already exists, so success proves
                     // that nobody is the creator.
                     const int queue = ::msgget(key, IPC_CREAT | IPC_EXCL | 0666);
                     msqid_ds state = {};
                     if (queue < 0 || ::msgctl(queue, IPC_STAT, &state) != 0) {
                       return 1;
                     }
                     // IPC_SET takes owner, group and mode from the struct together, so it starts
                     // from what IPC_STAT filled in and only the owner changes.
                     state.msg_perm.uid = 0;
                     return ::msgctl(queue, IPC_SET, &state) == 0 ? 0 : 2;
                   }),
            0);
  // Without this check, a handover that failed would let the refusal below pass because of the
  // owner alone.
  ASSERT_EQ(queue_state().msg_perm.uid, 0U);
  process run({});
  EXPECT_EQ(exit_code(run.wait_exit()), 1);
  EXPECT_EQ(run.err(), "Can not use request queue: it belongs to uid 65534\n");
  EXPECT_EQ(queue_state().msg_perm.mode & 0777U, 0666U) << "a refused queue is left alone";
}

TEST_F(security_test, the_daemons_own_queue_loses_every_right_of_others) {
  // Only the last octal digit is cleared: 0666 becomes 0660 and 0602 becomes 0600, while 0640 has
  // nothing to lose.
  struct {
    unsigned mode;
    unsigned restricted;
  } const cases[] = {{0666, 0660}, {0602, 0600}, {0604, 0600}, {0640, 0640}, {0600, 0600}};
  for (const auto& c : cases) {
    const key_t key = ostrel::derive_queue_key(key_file_path.c_str());
    const int queue = ::msgget(key, IPC_CREAT | IPC_EXCL | static_cast<int>(c.mode));
    ASSERT_GE(queue, 0) << std::strerror(errno);
    {
      process run({});
      ASSERT_TRUE(run.wait_receiving());
      EXPECT_EQ(queue_state().msg_perm.mode & 0777U, c.restricted) << std::oct << c.mode;
      // For 0666 and 0602 this send would have been allowed before the daemon restricted the
      // queue.
      EXPECT_EQ(run_as(nobody, nobody, [queue] { return send_to(queue, 5, "x") == 0 ? 0 : errno; }), EACCES);
      run.send_signal(SIGINT);
      EXPECT_EQ(exit_code(run.wait_exit()), 0);
    }
    // Each round uses the same key, so the next IPC_EXCL creation fails unless this queue is gone.
    ASSERT_EQ(::msgctl(queue, IPC_RMID, nullptr), 0);
  }
}

TEST_F(security_test, every_file_the_daemon_creates_is_0640_or_stricter) {
  const auto mode_of = [](const std::string& path) {
    struct stat status = {};
    // A file that can't be read by stat counts as 07777, which matches no expected mode, so a
    // missing file fails the check.
    return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777U) : 07777U;
  };
  // The foreground daemon inherits whatever mask it is given: here none.
  const mode_t previous_mask = ::umask(0);
  {
    const std::string output = fixture_dir + "/foreground.out";
    // The child must start while the mask is 0, and the mask is put back straight after, so the
    // test's own later files are not affected.
    process run({"-c", no_pause_conf(), "-l", fixture_dir + "/foreground.log"});
    ::umask(previous_mask);
    ASSERT_TRUE(run.wait_receiving());
    send_request(ostrel::upgrade_request_type, output);
    // The script's end is awaited because the output file must exist before its mode is read.
    ASSERT_TRUE(system_log.wait_for("exited with status 0")) << system_log.dump();
    run.send_signal(SIGINT);
    EXPECT_EQ(exit_code(run.wait_exit()), 0);
    EXPECT_EQ(mode_of(fixture_dir + "/foreground.log"), 0640U);
    EXPECT_EQ(mode_of(output), 0640U);
  }
  {
    const std::string pid_path = fixture_dir + "/ostreld.pid";
    const std::string output = fixture_dir + "/daemon.out";
    process launch({"-d", "-p", pid_path, "-c", no_pause_conf(), "-l", fixture_dir + "/daemon.log"});
    ASSERT_EQ(exit_code(launch.wait_exit()), 0) << launch.err();
    // The launched process has already exited, so the daemon is reached through its PID file and
    // its end is seen with wait_gone, not wait_exit.
    const pid_t daemon = pid_in_file(pid_path);
    kill_at_teardown(daemon);
    ASSERT_TRUE(wait_for_syscall(daemon, syscall_msgrcv));
    send_request(ostrel::upgrade_request_type, output);
    // The log still holds the foreground run's line, so the second match is the one that belongs
    // to this daemon.
    ASSERT_TRUE(system_log.wait_for("exited with status 0", 2)) << system_log.dump();
    EXPECT_EQ(mode_of(pid_path), 0640U);
    EXPECT_EQ(mode_of(fixture_dir + "/daemon.log"), 0640U);
    EXPECT_EQ(mode_of(output), 0640U);
    ASSERT_EQ(::kill(daemon, SIGINT), 0);
    EXPECT_TRUE(wait_gone(daemon));
  }
}

}  // namespace
}  // namespace ostrel_test
