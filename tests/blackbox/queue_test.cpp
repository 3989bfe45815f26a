#include <sys/msg.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "harness.hpp"
#include "protocol.hpp"

namespace ostrel_test {
namespace {

unsigned queue_mode() { return queue_state().msg_perm.mode & 0777U; }

// The key is derived here: another user may not reach the key file.
int create_queue(key_t key, unsigned mode) {
  return ::msgget(key, IPC_CREAT | IPC_EXCL | static_cast<int>(mode));
}

key_t fixture_key() { return ostrel::derive_queue_key(key_file_path.c_str()); }

using queue_test = blackbox_test;

TEST_F(queue_test, a_missing_key_file_ends_the_start) {
  ASSERT_EQ(::unlink(key_file_path.c_str()), 0);
  process run({});
  EXPECT_EQ(exit_code(run.wait_exit()), 1);
  EXPECT_EQ(run.err(), "ftok: No such file or directory\n");
  const auto failure = system_log.wait_for("Can not derive queue key");
  ASSERT_TRUE(failure) << system_log.dump();
  EXPECT_EQ(failure->text,
            "Can not derive queue key from " + key_file_path + ", error: No such file or directory");
  EXPECT_EQ(failure->severity, severity_err);
  EXPECT_TRUE(system_log.matching("Stopped").empty());
}

TEST_F(queue_test, a_new_queue_is_open_to_owner_and_group_only) {
  process run({});
  ASSERT_TRUE(run.wait_receiving());
  EXPECT_EQ(queue_mode(), 0660U);
}

TEST_F(queue_test, an_existing_queue_open_to_others_is_restricted_and_emptied) {
  const int queue = create_queue(fixture_key(), 0666);
  ASSERT_GE(queue, 0) << std::strerror(errno);
  // Anyone could have queued these.
  send_request(1, fixture_dir + "/planted.out");
  send_request(5, "planted too");
  process run({});
  ASSERT_TRUE(run.wait_receiving());
  EXPECT_EQ(fixture_queue_id(), queue);
  EXPECT_EQ(queue_mode(), 0660U);
  const auto dropped = system_log.wait_for("messages dropped");
  ASSERT_TRUE(dropped) << system_log.dump();
  EXPECT_EQ(dropped->text,
            "Can not trust 2 messages queued while the request queue was open to others, messages dropped");
  EXPECT_EQ(dropped->severity, severity_err);
  send_request(5, "sent once it was closed");
  ASSERT_TRUE(run.wait_for_out("Debug: 1\n"));
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  EXPECT_EQ(run.out().find("planted"), std::string::npos) << run.out();
  EXPECT_NE(run.out().find("Type:5      sent once it was closed\n"), std::string::npos) << run.out();
  EXPECT_TRUE(read_file(sudo_args_path).empty());
}

TEST_F(queue_test, a_queue_of_another_user_is_refused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "skipped: needs root to act as another user";
  }
  constexpr uid_t other_user = 65534;
  const key_t key = fixture_key();
  ASSERT_EQ(run_as(other_user, other_user, [key] { return create_queue(key, 0666) >= 0 ? 0 : errno; }), 0);
  process run({});
  EXPECT_EQ(exit_code(run.wait_exit()), 1);
  EXPECT_EQ(run.err(), "Can not use request queue: it belongs to uid 65534\n");
  const auto failure = system_log.wait_for("Can not use request queue");
  ASSERT_TRUE(failure) << system_log.dump();
  EXPECT_EQ(failure->severity, severity_err);
  EXPECT_EQ(queue_mode(), 0666U);
}

TEST_F(queue_test, the_queue_removed_under_the_daemon_ends_with_status_1) {
  struct removal_case {
    const char* name;
    bool while_pausing;  // else while waiting in the receive
    std::string error;
  };
  const removal_case cases[] = {
      {"while waiting", false, "Identifier removed"},
      {"while pausing", true, "Invalid argument"},
  };
  for (const removal_case& removal : cases) {
    SCOPED_TRACE(removal.name);
    process run({});
    ASSERT_TRUE(run.wait_receiving());
    if (removal.while_pausing) {
      send_request(5, "then the queue goes");
      ASSERT_TRUE(run.wait_pausing());
    }
    ASSERT_EQ(::msgctl(fixture_queue_id(), IPC_RMID, nullptr), 0);
    EXPECT_EQ(exit_code(run.wait_exit()), 1);
    EXPECT_EQ(run.err(), "msgrcv: " + removal.error + "\n");
    EXPECT_TRUE(system_log.wait_for("Can not receive message, error: " + removal.error)) << system_log.dump();
  }
  EXPECT_TRUE(system_log.matching("Stopped").empty());
}

}  // namespace
}  // namespace ostrel_test
