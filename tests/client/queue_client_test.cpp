#include <gtest/gtest.h>
#include <sched.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "child.hpp"
#include "protocol.hpp"
#include "queue_client.hpp"
#include "temp_directory.hpp"

namespace ostrelctl {
namespace {

// Each test gets an IPC namespace of its own, so the queues it makes and
// sends to are nobody else's. Making one needs root; elsewhere the tests are
// skipped.
class queue_client_test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::unshare(CLONE_NEWIPC) != 0) {
      GTEST_SKIP() << "skipped: no private IPC namespace (" << std::strerror(errno) << "); run as root";
    }
    directory_.emplace("queue-client-test");
    key_file_path_ = directory_->write("ostrelkey.json", "");
  }

  // The queue as the daemon makes it.
  int create_queue(unsigned mode = 0660) const {
    const int id =
        ::msgget(ostrel::derive_queue_key(key_file_path_.c_str()), IPC_CREAT | static_cast<int>(mode));
    EXPECT_GE(id, 0) << std::strerror(errno);
    return id;
  }

  struct received {
    long type;
    std::string text;
  };
  static received receive(int id) {
    auto message = std::make_unique<ostrel::request_msg>();
    const ssize_t length = ::msgrcv(id, message.get(), ostrel::request_text_max, 0, IPC_NOWAIT);
    EXPECT_GE(length, 0) << std::strerror(errno);
    return {message->mtype, std::string(message->mtext, length < 0 ? 0 : static_cast<std::size_t>(length))};
  }

  const std::string& key_file() const { return key_file_path_; }

 private:
  std::optional<ostrel_support::temp_directory> directory_;
  std::string key_file_path_;
};

TEST_F(queue_client_test, sends_records_the_daemon_reads) {
  const int id = create_queue();
  EXPECT_EQ(send_request(key_file(), 1, "/tmp/out put;file", false), std::nullopt);
  EXPECT_EQ(send_request(key_file(), 5, "", true), std::nullopt);
  const std::string longest(ostrel::request_text_max, 'z');
  EXPECT_EQ(send_request(key_file(), 7, longest, false), std::nullopt);

  const received first = receive(id);
  EXPECT_EQ(first.type, 1);
  EXPECT_EQ(first.text, "/tmp/out put;file");  // no NUL sent: the daemon terminates it
  const received second = receive(id);
  EXPECT_EQ(second.type, 5);
  EXPECT_EQ(second.text, "");
  const received third = receive(id);
  EXPECT_EQ(third.type, 7);
  EXPECT_EQ(third.text, longest);
}

TEST_F(queue_client_test, refuses_texts_the_daemon_would_cut) {
  const int id = create_queue();
  const std::optional<std::string> too_long = send_request(key_file(), 1, std::string(8192, 'a'), true);
  ASSERT_TRUE(too_long.has_value());
  EXPECT_NE(too_long->find("more than the 8191"), std::string::npos) << *too_long;
  EXPECT_TRUE(send_request(key_file(), 1, std::string("/a\0b", 4), true).has_value());
  struct msqid_ds state = {};
  ASSERT_EQ(::msgctl(id, IPC_STAT, &state), 0);
  EXPECT_EQ(state.msg_qnum, 0U);
}

TEST_F(queue_client_test, never_creates_the_queue) {
  const std::optional<std::string> failure = send_request(key_file(), 1, "/tmp/x", false);
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("No request queue with key 0x"), std::string::npos) << *failure;
  EXPECT_NE(failure->find("is ostreld running?"), std::string::npos) << *failure;
  EXPECT_LT(::msgget(ostrel::derive_queue_key(key_file().c_str()), 0), 0);

  const auto status = read_queue_status(key_file());
  ASSERT_TRUE(std::holds_alternative<queue_not_found>(status));
  EXPECT_NE(std::get<queue_not_found>(status).reason.find("No request queue"), std::string::npos);
}

TEST_F(queue_client_test, a_missing_key_file_says_so) {
  const std::string missing = key_file() + ".missing";
  const std::optional<std::string> failure = send_request(missing, 1, "/tmp/x", false);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, "Can not derive queue key from " + missing + ": No such file or directory");
  const auto status = read_queue_status(missing);
  ASSERT_TRUE(std::holds_alternative<queue_not_found>(status));
  EXPECT_EQ(std::get<queue_not_found>(status).reason, *failure);
}

TEST_F(queue_client_test, nowait_fails_at_once_on_a_full_queue) {
  const int id = create_queue();
  struct msqid_ds state = {};
  ASSERT_EQ(::msgctl(id, IPC_STAT, &state), 0);
  state.msg_qbytes = 16;
  ASSERT_EQ(::msgctl(id, IPC_SET, &state), 0);
  ASSERT_EQ(send_request(key_file(), 2, std::string(16, 'f'), true), std::nullopt);

  const std::optional<std::string> failure = send_request(key_file(), 2, "more", true);
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("is full"), std::string::npos) << *failure;
  ASSERT_EQ(::msgctl(id, IPC_STAT, &state), 0);
  EXPECT_EQ(state.msg_qnum, 1U);
}

// The queue is the daemon's, mode 0660: a user outside its group is turned
// away with a reason, both for sending and for the status.
TEST_F(queue_client_test, a_stranger_is_denied) {
  create_queue(0660);
  ASSERT_EQ(::chmod(key_file().c_str(), 0644), 0);
  ostrel_support::child_setup stranger;
  stranger.user = ostrel_support::user_ids{65534, 65534};
  stranger.body = [this] {
    const std::optional<std::string> failure = send_request(key_file(), 1, "/tmp/x", true);
    if (!failure || failure->find("Permission denied") == std::string::npos) {
      return 11;
    }
    const auto status = read_queue_status(key_file());
    if (!std::holds_alternative<queue_not_found>(status) ||
        std::get<queue_not_found>(status).reason.find("Permission denied") == std::string::npos) {
      return 12;
    }
    return 0;
  };
  const pid_t child = ostrel_support::start_child(stranger);
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 0) << "11: send; 12: status";
}

TEST_F(queue_client_test, status_shows_the_queue_state) {
  const int id = create_queue(0660);
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(send_request(key_file(), 3, "abc", false), std::nullopt);
  ASSERT_EQ(send_request(key_file(), 3, "defgh", false), std::nullopt);

  auto status = read_queue_status(key_file());
  ASSERT_TRUE(std::holds_alternative<queue_status>(status)) << std::get<queue_not_found>(status).reason;
  queue_status queue = std::get<queue_status>(status);
  EXPECT_EQ(queue.key, ostrel::derive_queue_key(key_file().c_str()));
  EXPECT_EQ(queue.id, id);
  EXPECT_EQ(queue.owner_uid, ::geteuid());
  EXPECT_EQ(queue.creator_uid, ::geteuid());
  EXPECT_EQ(queue.mode, 0660U);
  EXPECT_EQ(queue.messages, 2U);
  EXPECT_EQ(queue.bytes, 8U);
  EXPECT_GT(queue.byte_limit, 0U);
  EXPECT_EQ(queue.last_send_pid, ::getpid());
  EXPECT_GE(queue.last_send_time, before);
  EXPECT_EQ(queue.last_receive_pid, 0);
  EXPECT_EQ(describe(queue).last_receiver, process_state::unknown);

  receive(id);
  status = read_queue_status(key_file());
  ASSERT_TRUE(std::holds_alternative<queue_status>(status));
  queue = std::get<queue_status>(status);
  EXPECT_EQ(queue.messages, 1U);
  EXPECT_EQ(queue.bytes, 5U);
  EXPECT_EQ(queue.last_receive_pid, ::getpid());
  const status_view view = describe(queue);
  EXPECT_EQ(view.last_receiver, process_state::running);
  EXPECT_EQ(view.owner_user, "root");
}

TEST_F(queue_client_test, status_knows_a_receiver_that_has_gone) {
  const int id = create_queue();
  ASSERT_EQ(send_request(key_file(), 3, "x", false), std::nullopt);
  auto message = std::make_unique<ostrel::request_msg>();
  ostrel_support::child_setup receiver;
  receiver.body = [&] {
    return ::msgrcv(id, message.get(), ostrel::request_text_max, 0, IPC_NOWAIT) == 1 ? 0 : 1;
  };
  const pid_t child = ostrel_support::start_child(receiver);
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);  // reaped: the pid is free
  ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
  const auto status = read_queue_status(key_file());
  ASSERT_TRUE(std::holds_alternative<queue_status>(status));
  EXPECT_EQ(std::get<queue_status>(status).last_receive_pid, child);
  EXPECT_EQ(describe(std::get<queue_status>(status)).last_receiver, process_state::gone);
}

class format_status_test : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    if (zone != nullptr) {
      saved_zone_ = zone;
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_zone_) {
      ::setenv("TZ", saved_zone_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_zone_;
};

TEST_F(format_status_test, shows_everything_an_operator_needs) {
  status_view view;
  view.queue.key = 0x4700a1b2;
  view.queue.id = 32769;
  view.queue.owner_uid = 998;
  view.queue.owner_gid = 997;
  view.queue.creator_uid = 0;
  view.queue.creator_gid = 0;
  view.queue.mode = 0660;
  view.queue.messages = 2;
  view.queue.bytes = 40;
  view.queue.byte_limit = 16384;
  view.queue.last_send_pid = 4321;
  view.queue.last_send_time = 1797597000;  // 2026-12-18 12:30:00 UTC
  view.queue.last_receive_pid = 1234;
  view.queue.last_receive_time = 1797597001;
  view.owner_user = "ostrel";
  view.owner_group = "ostrel";
  view.creator_user = "root";
  view.creator_group = "";  // no name: the number stands in
  view.last_receiver = process_state::running;

  EXPECT_EQ(format_status(view),
            "key:          0x4700a1b2\n"
            "id:           32769\n"
            "owner:        ostrel:ostrel (uid 998, gid 997)\n"
            "creator:      root:0 (uid 0, gid 0)\n"
            "mode:         0660\n"
            "waiting:      2 messages, 40 bytes (limit 16384 bytes)\n"
            "last send:    pid 4321 at 2026-12-18 12:30:00 +0000\n"
            "last receive: pid 1234 at 2026-12-18 12:30:01 +0000 (still running)\n");

  view.last_receiver = process_state::gone;
  EXPECT_NE(format_status(view).find("12:30:01 +0000 (no longer running)\n"), std::string::npos);

  view.queue.last_send_pid = 0;
  view.queue.last_send_time = 0;
  view.queue.last_receive_pid = 0;
  view.queue.last_receive_time = 0;
  view.last_receiver = process_state::unknown;
  const std::string fresh = format_status(view);
  EXPECT_NE(fresh.find("last send:    never\n"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("last receive: never\n"), std::string::npos) << fresh;
}

}  // namespace
}  // namespace ostrelctl
