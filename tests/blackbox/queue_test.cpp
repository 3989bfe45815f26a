#include <sys/msg.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "harness.hpp"
#include "protocol.hpp"

namespace ostrel_test {
namespace {

unsigned queue_mode() {
  msqid_ds state = {};
  if (::msgctl(fixture_queue_id(), IPC_STAT, &state) != 0) {
    return 0;
  }
  return state.msg_perm.mode & 0777U;
}

int create_queue(unsigned mode) {
  return ::msgget(ostrel::derive_queue_key(key_file_path.c_str()),
                  IPC_CREAT | IPC_EXCL | static_cast<int>(mode));
}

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

TEST_F(queue_test, an_existing_queue_open_to_others_is_restricted_and_used) {
  const int queue = create_queue(0666);
  ASSERT_GE(queue, 0) << std::strerror(errno);
  send_request(5, "waiting before start");
  process run({});
  ASSERT_TRUE(run.wait_for_out("Debug: 1\n"));
  EXPECT_EQ(fixture_queue_id(), queue);
  EXPECT_EQ(queue_mode(), 0660U);
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  EXPECT_NE(run.out().find("Type:5      waiting before start\n"), std::string::npos) << run.out();
}

TEST_F(queue_test, a_queue_of_another_user_is_refused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "skipped: needs root to act as another user";
  }
  constexpr uid_t other_user = 65534;
  ASSERT_EQ(run_as(other_user, other_user, [] { return create_queue(0666) >= 0 ? 0 : 1; }), 0);
  process run({});
  EXPECT_EQ(exit_code(run.wait_exit()), 1);
  EXPECT_EQ(run.err(), "Can not use request queue: it belongs to uid 65534\n");
  const auto failure = system_log.wait_for("Can not use request queue");
  ASSERT_TRUE(failure) << system_log.dump();
  EXPECT_EQ(failure->severity, severity_err);
  EXPECT_EQ(queue_mode(), 0666U);
}

TEST_F(queue_test, the_queue_removed_while_waiting_ends_with_status_1) {
  process run({});
  ASSERT_TRUE(run.wait_receiving());
  ASSERT_EQ(::msgctl(fixture_queue_id(), IPC_RMID, nullptr), 0);
  EXPECT_EQ(exit_code(run.wait_exit()), 1);
  EXPECT_EQ(run.err(), "msgrcv: Identifier removed\n");
  EXPECT_TRUE(system_log.wait_for("Can not receive message, error: Identifier removed")) << system_log.dump();
  EXPECT_TRUE(system_log.matching("Stopped").empty());
}

}  // namespace
}  // namespace ostrel_test
