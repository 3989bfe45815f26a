/*
 * Starts the daemon as a child process and checks how it treats its System V message queue, whose
 * key comes from the fixture's key file, at start-up, on reload and when the queue is removed or
 * its mode changes. A test prepares the queue or key file, starts the process and waits for a
 * known state such as receiving or pausing. It then acts on the queue with msgctl or msgsnd and
 * compares exit code, output, system log, journal and queue state. The waits matter: a change made
 * before the daemon reaches the awaited state would exercise another path.
 */
#include <sys/msg.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "harness.hpp"
#include "journal_fixture.hpp"
#include "protocol.hpp"

namespace ostrel_test {
namespace {

// Keeps the nine permission bits alone, so results compare directly with octal modes such as 0660.
unsigned queue_mode() { return queue_state().msg_perm.mode & 0777U; }

// The key is derived here: another user may not reach the key file.
int create_queue(key_t key, unsigned mode) {
  // IPC_EXCL makes the call fail when the key already has a queue, so a test can't go on with a
  // leftover one of another mode. The umask plays no part in msgget, so the mode is exactly the
  // one passed.
  return ::msgget(key, IPC_CREAT | IPC_EXCL | static_cast<int>(mode));
}

key_t fixture_key() { return ostrel::derive_queue_key(key_file_path.c_str()); }

// Used as both uid and gid of a sending child, so on a queue of other ids only the permission bits
// for others let it in.
constexpr uid_t stranger = 12345;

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
  // The queue exists by the time the daemon receives; reading its mode earlier could find no
  // queue.
  ASSERT_TRUE(run.wait_receiving());
  EXPECT_EQ(queue_mode(), 0660U);
}

TEST_F(queue_test, an_existing_queue_open_to_others_is_restricted_and_emptied) {
  const int queue = create_queue(fixture_key(), 0666);
  ASSERT_GE(queue, 0) << std::strerror(errno);
  // Anyone could have queued these.
  send_request(1, fixture_dir + "/planted.out");
  // One message of each type makes the 2 in the log entry expected below.
  send_request(5, "planted too");
  process run({});
  ASSERT_TRUE(run.wait_receiving());
  // The same id shows that the queue was emptied in place, not removed and created anew.
  EXPECT_EQ(fixture_queue_id(), queue);
  EXPECT_EQ(queue_mode(), 0660U);
  const auto dropped = system_log.wait_for("messages dropped");
  ASSERT_TRUE(dropped) << system_log.dump();
  EXPECT_EQ(dropped->text,
            "Can not trust 2 messages queued while the request queue was open to others, messages dropped");
  EXPECT_EQ(dropped->severity, severity_err);
  send_request(5, "sent once it was closed");
  // The number grows with each message served, so this line appears only after the message sent to
  // the closed queue was handled.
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
  // The child returns errno when it can't create the queue, so a failed assertion shows the cause.
  ASSERT_EQ(run_as(other_user, other_user, [key] { return create_queue(key, 0666) >= 0 ? 0 : errno; }), 0);
  process run({});
  EXPECT_EQ(exit_code(run.wait_exit()), 1);
  EXPECT_EQ(run.err(), "Can not use request queue: it belongs to uid 65534\n");
  const auto failure = system_log.wait_for("Can not use request queue");
  ASSERT_TRUE(failure) << system_log.dump();
  EXPECT_EQ(failure->severity, severity_err);
  // A refused queue keeps its mode: the daemon must not alter what it will not use.
  EXPECT_EQ(queue_mode(), 0666U);
}

TEST_F(queue_test, the_queue_removed_under_the_daemon_ends_with_status_1) {
  struct removal_case {
    const char* name;
    bool while_pausing;  // else while waiting in the receive
    std::string error;
  };
  // The moment of removal decides the error. A msgrcv already blocked on the queue is woken with
  // EIDRM, while one called after the pause gets an id that no longer exists, which is EINVAL.
  const removal_case cases[] = {
      {"while waiting", false, "Identifier removed"},
      {"while pausing", true, "Invalid argument"},
  };
  for (const removal_case& removal : cases) {
    SCOPED_TRACE(removal.name);
    process run({});
    ASSERT_TRUE(run.wait_receiving());
    if (removal.while_pausing) {
      // Serving a message takes the daemon into its pause, so it is outside msgrcv when the queue
      // goes.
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

TEST_F(queue_test, a_replaced_key_file_is_logged_on_sighup_and_the_open_queue_still_served) {
  process run({"-c", no_pause_conf()});
  ASSERT_TRUE(run.wait_receiving());
  // Saved now, because once the key file is replaced its key no longer leads to this queue.
  const int served_queue = fixture_queue_id();
  ASSERT_GE(served_queue, 0);
  run.send_signal(SIGHUP);
  ASSERT_TRUE(system_log.wait_for("Reloaded configuration file"));
  // Served after the reload, so anything the reload logged is in by now.
  send_request(5, "first");
  ASSERT_TRUE(run.wait_for_out("Type:5      first\n"));
  EXPECT_TRUE(system_log.matching("key file").empty()) << "the key file has not changed";

  // A new inode, which gives a new key.
  const key_t served_key = ostrel::derive_queue_key(key_file_path.c_str());
  // Written while the old file still exists, so the two can't share an inode number. Unlinking
  // first could let the number be reused and give the same key.
  const std::string replacement = key_file_path + ".new";
  write_file(replacement, "{}\n");
  ASSERT_EQ(::rename(replacement.c_str(), key_file_path.c_str()), 0);
  const key_t new_key = ostrel::derive_queue_key(key_file_path.c_str());
  ASSERT_NE(new_key, -1);
  ASSERT_NE(new_key, served_key);
  run.send_signal(SIGHUP);
  // Waits for two entries, since the first reload already left one.
  ASSERT_TRUE(system_log.wait_for("Reloaded configuration file", 2));
  const auto logged = system_log.wait_for("key file");
  ASSERT_TRUE(logged) << system_log.dump();
  EXPECT_EQ(logged->severity, severity_err);
  EXPECT_NE(logged->text.find(key_file_path), std::string::npos) << logged->text;
  EXPECT_NE(logged->text.find("restart"), std::string::npos) << logged->text;

  const long type = 5;
  // msgsnd expects a long type followed by the text, and its size argument leaves the type out:
  // with an 8-byte long the buffer is 12 bytes and the size passed is 4.
  std::vector<char> record(sizeof type + 4);
  std::memcpy(record.data(), &type, sizeof type);
  std::memcpy(record.data() + sizeof type, "kept", 4);
  ASSERT_EQ(::msgsnd(served_queue, record.data(), 4, IPC_NOWAIT), 0);
  EXPECT_TRUE(run.wait_for_out("Type:5      kept\n")) << run.out();
}

TEST_F(queue_test, an_upgrade_request_from_a_queue_opened_to_others_is_not_served) {
  const std::string conf = fixture_dir + "/long-pause.conf";
  // An hour's pause keeps the daemon out of the receive while the queue is opened and filled.
  write_file(conf, "3600\n");
  process run({"-c", conf});
  ASSERT_TRUE(run.wait_receiving());
  send_request(5, "before");
  ASSERT_TRUE(run.wait_pausing());
  // During the pause the queue is opened to everyone, and a stranger sends.
  msqid_ds state = {};
  const int queue = fixture_queue_id();
  // IPC_SET also writes owner, group and byte limit from the structure, so it is filled with the
  // current values before the mode alone is changed.
  ASSERT_EQ(::msgctl(queue, IPC_STAT, &state), 0);
  state.msg_perm.mode = 0666;
  ASSERT_EQ(::msgctl(queue, IPC_SET, &state), 0);
  const std::string strangers_target = fixture_dir + "/strangers.out";
  std::vector<char> record(sizeof(long) + strangers_target.size());
  const long type = ostrel::upgrade_request_type;
  std::memcpy(record.data(), &type, sizeof type);
  std::memcpy(record.data() + sizeof type, strangers_target.data(), strangers_target.size());
  ASSERT_EQ(run_as(stranger, stranger,
                   [&] {
                     for (int sent = 0; sent < 2; ++sent) {
                       if (::msgsnd(queue, record.data(), strangers_target.size(), IPC_NOWAIT) != 0) {
                         return 1;
                       }
                     }
                     return 0;
                   }),
            0);
  // The new value must be in the file before SIGHUP makes the daemon read it.
  write_file(conf, "0\n");
  run.send_signal(SIGHUP);  // ends the pause

  const auto dropped = system_log.wait_for("Can not trust");
  ASSERT_TRUE(dropped) << system_log.dump();
  EXPECT_EQ(dropped->text,
            "Can not trust 2 messages queued while the request queue was open to others, messages dropped");
  ASSERT_EQ(::msgctl(queue, IPC_STAT, &state), 0);
  EXPECT_EQ(state.msg_perm.mode & 0777U, 0660U);
  EXPECT_EQ(state.msg_qnum, 0U);
  ASSERT_TRUE(run.wait_receiving());
  EXPECT_TRUE(read_file(sudo_args_path).empty()) << "a stranger's request was served";
  EXPECT_FALSE(std::filesystem::exists(strangers_target));
  // Each upgrade request dropped has its run block, so that a sender waiting
  // for one learns it was not served.
  const std::optional<ostrel::journal_daemon> journal_now = current_journal();
  ASSERT_TRUE(journal_now) << read_file(journal_file_path);
  ASSERT_EQ(journal_now->runs.size(), 2U) << read_file(journal_file_path);
  for (const ostrel::journal_run& dropped_run : journal_now->runs) {
    EXPECT_EQ(dropped_run.outcome, ostrel::run_outcome::refused);
    EXPECT_EQ(dropped_run.reason, "Request queue open to others");
    EXPECT_EQ(dropped_run.path, strangers_target);
    EXPECT_FALSE(dropped_run.started);
  }
  // "before" was the first message and has no run here, yet the first dropped request has serial
  // 2: the number fits a count of messages, not of runs.
  EXPECT_EQ(journal_now->runs[0].serial, 2U);

  // The queue is closed again, and a sender's request is served.
  send_request(ostrel::upgrade_request_type, fixture_dir + "/senders.out");
  EXPECT_TRUE(system_log.wait_for("exited with status 0")) << system_log.dump();
  EXPECT_EQ(read_file(fixture_dir + "/senders.out"), "upgraded\n");
}

TEST_F(queue_test, a_queue_its_group_cannot_write_is_warned_about_at_start_up) {
  {
    process first({});
    ASSERT_TRUE(first.wait_receiving());
    first.send_signal(SIGINT);
    EXPECT_EQ(exit_code(first.wait_exit()), 0);
  }
  // Waiting for the stop entry first gives the absence check below a finished run to look at.
  ASSERT_TRUE(system_log.wait_for("Stopped " + daemon_path));
  EXPECT_TRUE(system_log.matching("its group can not write").empty()) << "the daemon's own queue is 0660";
  // The queue outlives the first daemon, so its mode can be cut to 0600 before the second one
  // starts on it.
  msqid_ds state = {};
  ASSERT_EQ(::msgctl(fixture_queue_id(), IPC_STAT, &state), 0);
  state.msg_perm.mode = 0600;
  ASSERT_EQ(::msgctl(fixture_queue_id(), IPC_SET, &state), 0);
  process run({});
  ASSERT_TRUE(run.wait_receiving());
  const auto warned = system_log.wait_for("its group can not write");
  ASSERT_TRUE(warned) << system_log.dump();
  EXPECT_EQ(warned->severity, severity_warning);
  EXPECT_EQ(warned->text, "Request queue has mode 600: its group can not write, so no sender can send");
}

}  // namespace
}  // namespace ostrel_test
