/*
 * Tests the client's side of the System V message queue that carries requests to the daemon:
 * sending, reading the queue's state, listing what is queued and printing the results. The fixture
 * queue_client_test provides a private IPC namespace and a key file. send_request and
 * read_queue_status take the path of that file and derive the key from it, while the tests use the
 * id from create_queue to look at the queue directly. A test must call create_queue before it
 * expects a send to succeed, as the client does not make the queue. The formatting tests use no
 * queue and do not need root.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "child.hpp"
#include "protocol.hpp"
#include "queue_client.hpp"
#include "queue_listing.hpp"
#include "queued_messages.hpp"
#include "temp_directory.hpp"

namespace ostrelctl {
namespace {

using namespace std::string_literals;

// Each test gets an IPC namespace of its own, so the queues it makes and
// sends to are nobody else's. Making one needs root; elsewhere the tests are
// skipped.
class queue_client_test : public ::testing::Test {
 protected:
  // Each call moves the test process to a new, empty namespace, so a queue left by one test is out
  // of reach of the next, and the tests need not remove theirs. A skip here also keeps the test
  // body from running.
  void SetUp() override {
    if (::unshare(CLONE_NEWIPC) != 0) {
      GTEST_SKIP() << "skipped: no private IPC namespace (" << std::strerror(errno) << "); run as root";
    }
    directory_.emplace("queue-client-test");
    // The file must exist before a queue is made, since deriving the key from a missing path
    // fails.
    key_file_path_ = directory_->write("ostrelkey.json", "");
  }

  // The queue as the daemon makes it.
  int create_queue(unsigned mode = 0660) const {
    // Without IPC_EXCL a second call in the same test would return the existing queue and not
    // fail. The mode holds as given, because the umask does not apply to IPC objects.
    const int id =
        ::msgget(ostrel::derive_queue_key(key_file_path_.c_str()), IPC_CREAT | static_cast<int>(mode));
    EXPECT_GE(id, 0) << std::strerror(errno);
    return id;
  }

  // text holds the bytes that came off the queue, with embedded NULs kept and no terminator added.
  struct received {
    long type;
    std::string text;
  };
  static received receive(int id) {
    auto message = std::make_unique<ostrel::request_msg>();
    // Type 0 takes the oldest message of whatever type, and IPC_NOWAIT makes an empty queue an
    // error instead of a hang.
    const ssize_t length = ::msgrcv(id, message.get(), ostrel::request_text_max, 0, IPC_NOWAIT);
    EXPECT_GE(length, 0) << std::strerror(errno);
    // The length from msgrcv sets the end of the text. A failed receive returns -1, which is
    // replaced by 0 before the cast would turn it into a huge size.
    return {message->mtype, std::string(message->mtext, length < 0 ? 0 : static_cast<std::size_t>(length))};
  }

  const std::string& key_file() const { return key_file_path_; }

 private:
  // Optional because the directory is made in SetUp, and not at all when the test is skipped.
  std::optional<ostrel_support::temp_directory> directory_;
  std::string key_file_path_;
};

TEST_F(queue_client_test, sends_records_the_daemon_reads) {
  const int id = create_queue();
  // Nothing receives until all three requests are queued, so the texts must fit in the queue
  // together; a send that may wait for room would otherwise hang the test.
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
  // One byte more than the 8191 that the error text names as the limit.
  const std::optional<std::string> too_long = send_request(key_file(), 1, std::string(8192, 'a'), true);
  ASSERT_TRUE(too_long.has_value());
  EXPECT_NE(too_long->find("more than the 8191"), std::string::npos) << *too_long;
  // The length is given because the constructor would otherwise stop at the NUL and pass a plain
  // /a. In a queued record a NUL ends the path and the request-id field follows it, so a text may
  // not bring one of its own.
  EXPECT_TRUE(send_request(key_file(), 1, std::string("/a\0b", 4), true).has_value());
  struct msqid_ds state = {};
  ASSERT_EQ(::msgctl(id, IPC_STAT, &state), 0);
  // Still empty: both texts were turned down before anything was queued, so no shortened record is
  // left for the daemon.
  EXPECT_EQ(state.msg_qnum, 0U);
}

// The key file is there but create_queue is not called, so the key can be derived and the queue is
// missing. The msgget without IPC_CREAT then shows that the failed send did not make one on the
// way.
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
  // Both calls fail at the same step, deriving the key, and so must give the same words.
  EXPECT_EQ(std::get<queue_not_found>(status).reason, *failure);
}

TEST_F(queue_client_test, nowait_fails_at_once_on_a_full_queue) {
  const int id = create_queue();
  struct msqid_ds state = {};
  // IPC_SET writes the owner and the mode along with msg_qbytes, so the state is read first and
  // one field is changed in it.
  ASSERT_EQ(::msgctl(id, IPC_STAT, &state), 0);
  state.msg_qbytes = 16;
  ASSERT_EQ(::msgctl(id, IPC_SET, &state), 0);
  // Sixteen bytes fill the queue exactly to its limit and are accepted; the four bytes of the next
  // text would make 20.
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
  // Opens the key file to others, so that its own mode is not what denies the stranger.
  ASSERT_EQ(::chmod(key_file().c_str(), 0644), 0);
  ostrel_support::child_setup stranger;
  // Root passes the queue's permission check whatever the mode, so the attempt needs a child with
  // another user and group id.
  stranger.user = ostrel_support::user_ids{65534, 65534};
  // The child answers by its exit status, because an expectation that failed there would be
  // recorded in the child's copy of the test and be lost to the parent.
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
  // The streamed reason is evaluated just when the assertion fails. Fetched on success it would
  // throw, as the variant then holds a queue_status.
  ASSERT_TRUE(std::holds_alternative<queue_status>(status)) << std::get<queue_not_found>(status).reason;
  queue_status queue = std::get<queue_status>(status);
  EXPECT_EQ(queue.key, ostrel::derive_queue_key(key_file().c_str()));
  EXPECT_EQ(queue.id, id);
  EXPECT_EQ(queue.owner_uid, ::geteuid());
  EXPECT_EQ(queue.creator_uid, ::geteuid());
  EXPECT_EQ(queue.mode, 0660U);
  EXPECT_EQ(queue.messages, 2U);
  // Three bytes of abc and five of defgh. The receive below takes the older message, which leaves
  // 5.
  EXPECT_EQ(queue.bytes, 8U);
  EXPECT_GT(queue.byte_limit, 0U);
  EXPECT_EQ(queue.last_send_pid, ::getpid());
  EXPECT_GE(queue.last_send_time, before);
  EXPECT_EQ(queue.last_receive_pid, 0);
  // A pid of 0 means that nothing has been received yet, which must read as unknown and not as
  // gone.
  EXPECT_EQ(describe(queue).last_receiver, process_state::unknown);

  receive(id);
  status = read_queue_status(key_file());
  ASSERT_TRUE(std::holds_alternative<queue_status>(status));
  queue = std::get<queue_status>(status);
  EXPECT_EQ(queue.messages, 1U);
  EXPECT_EQ(queue.bytes, 5U);
  EXPECT_EQ(queue.last_receive_pid, ::getpid());
  const status_view view = describe(queue);
  // The test process made the receive itself and is still there, so its pid is found running.
  EXPECT_EQ(view.last_receiver, process_state::running);
  EXPECT_EQ(view.owner_user, "root");
}

TEST_F(queue_client_test, status_knows_a_receiver_that_has_gone) {
  const int id = create_queue();
  ASSERT_EQ(send_request(key_file(), 3, "x", false), std::nullopt);
  auto message = std::make_unique<ostrel::request_msg>();
  ostrel_support::child_setup receiver;
  // The receiver has to be a process that can end before the status is read, which the test itself
  // can not do. It exits with 0 just when msgrcv returned 1, the length of x.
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

// The status prints local times, so its expected text holds for one zone. The fixture sets UTC for
// each test and puts the old setting back afterwards.
class format_status_test : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    if (zone != nullptr) {
      // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
      saved_zone_ = zone;
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    // An unset TZ does not mean the same as an empty one, so a variable that was not there is
    // removed again and not set to nothing.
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

// The view is filled in by hand and not by describe, so the text does not depend on the users and
// processes of the machine.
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

  // Compared whole, which fixes the labels, their padding and the order of the lines. The key is
  // printed in hexadecimal and the mode in octal.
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

  // A queue that nobody has used yet: with pid and time at 0 the lines must say never, and not
  // name pid 0 and a time in 1970.
  view.queue.last_send_pid = 0;
  view.queue.last_send_time = 0;
  view.queue.last_receive_pid = 0;
  view.queue.last_receive_time = 0;
  view.last_receiver = process_state::unknown;
  const std::string fresh = format_status(view);
  EXPECT_NE(fresh.find("last send:    never\n"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("last receive: never\n"), std::string::npos) << fresh;
}

// The daemon takes messages off the head while a listing runs: here the
// listing's own callback takes them, so that each case is the same every
// time. Every message still queued when the listing comes to it is listed,
// once and in order; a naive walk by index leaves some out.
TEST_F(queue_client_test, a_listing_allows_for_messages_taken_meanwhile) {
  const int id = create_queue();
  struct taking_case {
    const char* what;
    // Indexed by the number of the callback; past the end of the vector nothing more is taken.
    std::vector<int> taken_after;  // messages taken off the head after each one listed
  };
  // In the third row m0 and m1 go after m1 is listed, m2 goes after m3, and m3 to m5 go after m4,
  // so m5 is the one left out and m6 comes next. In the last row 20 is more than the 12 queued: m0
  // is listed, the queue is emptied, and the listing must still end without an error.
  const std::vector<taking_case> cases = {
      {"none taken", {}},
      {"one after each", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"the ones before the last listed", {0, 2, 0, 1, 3}},
      {"the last listed itself and more", {0, 0, 5, 0, 2}},
      {"all of them at once", {20}},
  };
  for (const taking_case& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr int count = 12;
    std::deque<int> queued;
    for (int i = 0; i < count; ++i) {
      const std::string text = "m" + std::to_string(i);
      auto message = std::make_unique<ostrel::request_msg>();
      message->mtype = 5;
      // copy adds no NUL; the size passed to msgsnd marks the end of the text.
      text.copy(message->mtext, text.size());
      ASSERT_EQ(::msgsnd(id, message.get(), text.size(), IPC_NOWAIT), 0) << std::strerror(errno);
      queued.push_back(i);
    }
    std::vector<int> listed;
    std::vector<int> expected;
    std::size_t calls = 0;
    const int error = ostrel::read_queued_messages(id, [&](const ostrel::queued_message& message) {
      listed.push_back(std::stoi(message.text.substr(1)));
      const int taken = calls < c.taken_after.size() ? c.taken_after[calls] : 0;
      ++calls;
      // queued mirrors the real queue, so the loop stops when that is empty and msgrcv is not
      // asked for a message that is not there.
      for (int i = 0; i < taken && !queued.empty(); ++i) {
        auto head = std::make_unique<ostrel::request_msg>();
        EXPECT_GE(::msgrcv(id, head.get(), ostrel::request_text_max, 0, IPC_NOWAIT), 0);
        queued.pop_front();
      }
      return true;
    });
    EXPECT_EQ(error, 0) << std::strerror(error);
    // What the listing must give: after each message, the first one still
    // queued behind it.
    std::deque<int> model;
    for (int i = 0; i < count; ++i) {
      model.push_back(i);
    }
    for (std::size_t step = 0;; ++step) {
      const int last = expected.empty() ? -1 : expected.back();
      // The numbers stand in ascending order, so the first one above last is the next message
      // behind it. The -1 at the start lets 0 match.
      const auto next = std::find_if(model.begin(), model.end(), [last](int i) { return i > last; });
      if (next == model.end()) {
        break;
      }
      expected.push_back(*next);
      const int taken = step < c.taken_after.size() ? c.taken_after[step] : 0;
      for (int i = 0; i < taken && !model.empty(); ++i) {
        model.pop_front();
      }
    }
    EXPECT_EQ(listed, expected);
    // The rows share one queue, so whatever a row leaves, all 12 messages in the first, must go
    // before the next one fills it.
    const auto rest = std::make_unique<ostrel::request_msg>();
    while (::msgrcv(id, rest.get(), ostrel::request_text_max, 0, IPC_NOWAIT) >= 0) {
    }
  }
}

TEST_F(queue_client_test, the_request_of_an_id_is_found_where_it_stands) {
  const int id = create_queue();
  // The records are queued raw, as path, NUL and request-id field. The s suffix keeps the NUL and
  // what follows it in the string.
  for (const std::string& text :
       {"/a\0request-id=one"s, "x"s, "/b\0request-id=two"s, "/c\0request-id=two"s}) {
    auto message = std::make_unique<ostrel::request_msg>();
    message->mtype = text == "x" ? 5 : 1;
    text.copy(message->mtext, text.size());
    ASSERT_EQ(::msgsnd(id, message.get(), text.size(), IPC_NOWAIT), 0) << std::strerror(errno);
  }
  const queue_standing two = find_queued_request(id, "two");
  EXPECT_EQ(two.where, queue_standing::state::queued);
  // Positions count from 1 and include messages of other types: /a, x and then /b make 3.
  EXPECT_EQ(two.position, 3U) << "the first with that id";
  EXPECT_EQ(two.path, "/b");
  EXPECT_EQ(find_queued_request(id, "x").where, queue_standing::state::not_queued) << "type 5 has no id";
  EXPECT_EQ(find_queued_request(id, "three").where, queue_standing::state::not_queued);
  // There is no queue with this id, so the answer is unknown; not_queued would claim that the
  // queue had been read.
  EXPECT_EQ(find_queued_request(id + 1, "one").where, queue_standing::state::unknown);
}

TEST(queue_listing_test, shows_each_message_escaped_in_an_aligned_table) {
  queue_listing listing;
  EXPECT_EQ(format_queue_listing(listing), "queued:       none\n");
  // The size is that of the raw record, NUL and id field included: 12 + 1 + 18 = 31 for the first.
  // The text column shows the path alone, with escapes that are not counted, so the second stays
  // at 9.
  listing.messages = {
      describe_message(1, 1, "/srv/out.log\0request-id=ctl-1-2"s),
      describe_message(2, 12345, "tab\there\x1b"s),
      describe_message(3, 1, "/srv/b\\d\0request-id=a b"s),
  };
  // The space makes the id invalid. The message keeps the reason, while the table just prints
  // (invalid) and still shows the path.
  EXPECT_EQ(listing.messages[2].request_id_error,
            R"(the request id "a b" holds a byte other than a letter, a digit, '.', '_', ':' and '-')");
  // A backslash in the text is itself written as \134, so it can not be mistaken for the start of
  // an escape such as \011 for a tab.
  EXPECT_EQ(format_queue_listing(listing),
            "queued, in queue order:\n"
            "POSITION   TYPE  SIZE  REQUEST ID  TEXT\n"
            "       1      1    31  ctl-1-2     /srv/out.log\n"
            "       2  12345     9  -           tab\\011here\\033\n"
            "       3      1    23  (invalid)   /srv/b\\134d\n");
}

}  // namespace
}  // namespace ostrelctl
