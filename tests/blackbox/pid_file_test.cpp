// The PID file of a detached daemon: taken whole and locked, or the start
// fails; kept and locked while the daemon serves, whatever a sender or an
// operator does with its name; left for the next instance after a crash and
// removed by its own holder only.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "protocol.hpp"
#include "unique_fd.hpp"

namespace ostrel_test {
namespace {

// The name itself is looked at, without following a link, so even a symlink that points nowhere
// counts as existing.
bool file_exists(const std::string& path) {
  struct stat status = {};
  return ::lstat(path.c_str(), &status) == 0;
}

// From another process, tries to lock the file as a second instance would
// (lockf) and as other tools do (a read lock with fcntl), again and again
// until for_how_long has passed. Whether it ever got a lock.
bool a_competitor_got_the_lock(const std::string& path, duration for_how_long) {
  // A record lock never conflicts with locks of the process that owns it, so only another process
  // can tell whether the file is really locked. The parent learns the answer from the exit status
  // alone: 1 for a lock obtained, 0 for none by the deadline.
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls: the test has threads.
    const auto deadline = std::chrono::steady_clock::now() + for_how_long;
    // The path is opened afresh in every round, so a name that is switched between files meanwhile
    // is followed to what it means at that moment. One attempt is made however short the time is.
    do {
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      struct flock read_lock = {};
      read_lock.l_type = F_RDLCK;
      read_lock.l_whence = SEEK_SET;
      // Both calls return at once instead of waiting for the holder. The zeroed start and length
      // make the read lock cover the whole file, and lockf, which needs the descriptor to be
      // writable, covers it from offset 0. A failed open counts as no lock.
      if (fd >= 0 && (::lockf(fd, F_TLOCK, 0) == 0 || ::fcntl(fd, F_SETLK, &read_lock) == 0)) {
        ::_exit(1);
      }
      ::close(fd);
    } while (std::chrono::steady_clock::now() < deadline);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that died of a signal counts as having got the lock, so a broken check fails the test
  // instead of passing it.
  return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

class pid_file_test : public detached_daemon_test {
 protected:
  // Hides the inherited function of that name and fills in pid_path as the file to wait on, so
  // arguments must name the same file after -p.
  pid_t start_detached(const std::vector<std::string>& arguments) {
    return blackbox_test::start_detached(arguments, pid_path);
  }

  // The lock is the daemon's alone, no other process can take it, and a
  // second instance is refused.
  void expect_lock_held_by(pid_t pid) {
    // Three views of the same lock: who is listed as holder, whether another process can take it
    // within 50 ms, and whether a real second start gets past it.
    EXPECT_EQ(lock_holders(pid_path), std::vector<pid_t>{pid});
    EXPECT_FALSE(a_competitor_got_the_lock(pid_path, 50ms));
    const launch_result second = launch({"-d", "-p", pid_path});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err,
              "Can not lock PID file: " + pid_path + ", error: Resource temporarily unavailable\n");
    // Read after the refused start, so that an instance which empties or rewrites the file before
    // it has the lock is noticed.
    EXPECT_EQ(read_file(pid_path), std::to_string(pid) + "\n");
  }
};

// A PID file that can't be taken whole fails the start: the launcher ends
// with status 1 and says why on stderr, the daemon logs it at error
// priority, writes nothing through the name and none serves.
TEST_F(pid_file_test, a_pid_file_that_cannot_be_taken_whole_fails_the_start) {
  const std::string missing_dir_pid_file = fixture_dir + "/no-such-dir/ostreld.pid";
  const std::string held_pid_file = fixture_dir + "/held.pid";
  // The descriptor has to stay open for the whole test. The lockf lock belongs to this process and
  // would go as soon as it closed any descriptor of the file, so the content is checked only after
  // the launches.
  const ostrel::unique_fd held(::open(held_pid_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
  ASSERT_TRUE(held.valid()) << std::strerror(errno);
  ASSERT_EQ(::lockf(held.get(), F_TLOCK, 0), 0) << std::strerror(errno);
  const std::string victim = fixture_dir + "/victim";
  write_file(victim, "precious\n", 0600);
  const std::string planted_link = fixture_dir + "/planted.pid";
  ASSERT_EQ(::symlink(victim.c_str(), planted_link.c_str()), 0);
  const std::string fifo = fixture_dir + "/fifo.pid";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string small_dir = mount_small_filesystem();
  const std::string on_full_disk = small_dir + "/ostreld.pid";
  // Made before the filesystem is filled, so that opening and locking it still work and the write
  // of the PID is the step that fails.
  write_file(on_full_disk, "", 0640);
  fill_up(small_dir + "/fill");

  struct failure_case {
    const char* name;
    std::vector<std::string> arguments;
    std::string expected_err;
  };
  // The start of each message names the step that fails: opening for the missing directory, the
  // symlink and the FIFO, locking for the held file, writing for the full filesystem.
  const std::vector<failure_case> cases = {
      {"in a missing directory",
       {"-d", "-p", missing_dir_pid_file},
       "Can not open PID file: " + missing_dir_pid_file + ", error: No such file or directory\n"},
      {"locked by another process",
       {"--daemon", "--pid_file", held_pid_file},
       "Can not lock PID file: " + held_pid_file + ", error: Resource temporarily unavailable\n"},
      {"a planted symlink",
       {"-d", "-p", planted_link},
       "Can not open PID file: " + planted_link + ", error: Too many levels of symbolic links\n"},
      {"a FIFO", {"-d", "-p", fifo}, "Can not open PID file: " + fifo + ", error: Not a regular file\n"},
      {"on a full filesystem",
       {"-d", "-p", on_full_disk},
       "Can not write PID file: " + on_full_disk + ", error: No space left on device\n"},
  };
  for (const failure_case& failure : cases) {
    SCOPED_TRACE(failure.name);
    const launch_result result = launch(failure.arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, failure.expected_err);
    EXPECT_EQ(result.out, "");
    // The log entry is the stderr line without its newline, so the last character is cut off
    // before the search.
    const auto logged = system_log.wait_for(failure.expected_err.substr(0, failure.expected_err.size() - 1));
    ASSERT_TRUE(logged) << system_log.dump();
    EXPECT_EQ(logged->severity, severity_err);
  }
  EXPECT_EQ(read_file(held_pid_file), "") << "the refused instance wrote into a file it does not hold";
  EXPECT_EQ(read_file(victim), "precious\n") << "the symlink's target was written";
  // The daemon closes the pipe before it exits, so the launcher may be back first.
  EXPECT_TRUE(poll_until(wait_limit, [] { return fixture_daemons().empty(); }))
      << "a daemon serves with a PID file it could not fill";
  (void)::umount2(small_dir.c_str(), MNT_DETACH);
}

TEST_F(pid_file_test, a_second_instance_is_refused_and_the_first_keeps_its_file) {
  const pid_t first = start_detached({"-d", "-p", pid_path});
  ASSERT_GT(first, 0);
  struct stat before = {};
  ASSERT_EQ(::stat(pid_path.c_str(), &before), 0);

  const launch_result second = launch({"-d", "-p", pid_path});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Can not lock PID file: " + pid_path + ", error: Resource temporarily unavailable\n");
  EXPECT_EQ(second.out, "");

  // Being blocked in msgrcv is the sign that the daemon is back waiting for requests.
  EXPECT_TRUE(wait_for_syscall(first, syscall_msgrcv)) << "the first instance is no longer serving";
  struct stat after = {};
  ASSERT_EQ(::stat(pid_path.c_str(), &after), 0);
  // The same inode shows that the file was not deleted and made again under its name, which equal
  // content alone would not.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(pid_path), std::to_string(first) + "\n");
  EXPECT_EQ(lock_holders(pid_path), std::vector<pid_t>{first});
  const auto refused = system_log.wait_for("Can not lock PID file");
  ASSERT_TRUE(refused) << system_log.dump();
  // The entry must come from the refused process, not from the instance that goes on serving.
  EXPECT_NE(refused->pid, first);
  EXPECT_EQ(refused->severity, severity_err);
}

TEST_F(pid_file_test, a_stale_pid_file_is_reused_and_holds_only_the_new_pid) {
  // The old content is longer than any PID line, so writing without truncating shows: "1234\n"
  // over it would leave "1234\n03\nleft over ...".
  write_file(pid_path, "4194303\nleft over by an earlier run, longer than a pid\n", 0640);
  const pid_t pid = start_detached({"-d", "-p", pid_path});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(read_file(pid_path), std::to_string(pid) + "\n");
  EXPECT_EQ(lock_holders(pid_path), std::vector<pid_t>{pid});
}

TEST_F(pid_file_test, a_pid_file_without_daemon_mode_is_never_created_or_removed) {
  struct file_case {
    const char* name = nullptr;
    std::optional<std::string> content;
  };
  // No content means that the file must not appear; with content it must still be there unchanged,
  // both while the process serves and after it has stopped.
  for (const file_case& file :
       {file_case{"absent", std::nullopt}, file_case{"someone else's", "precious\n"}}) {
    SCOPED_TRACE(file.name);
    ::unlink(pid_path.c_str());
    if (file.content) {
      write_file(pid_path, *file.content, 0644);
    }
    process run({"-p", pid_path});
    ASSERT_TRUE(run.wait_receiving());
    EXPECT_EQ(file_exists(pid_path), file.content.has_value());
    EXPECT_TRUE(lock_holders(pid_path).empty());
    run.send_signal(SIGINT);
    EXPECT_EQ(exit_code(run.wait_exit()), 0);
    ASSERT_EQ(file_exists(pid_path), file.content.has_value());
    if (file.content) {
      EXPECT_EQ(read_file(pid_path), *file.content);
    }
    EXPECT_EQ(run.out(), "Debug: 0\nreceiving msg..... \nDebug: stopping daemon ...\n");
  }
}

// A sender flips a directory symlink so that the name it sends is an
// ordinary file when the daemon looks and the PID file when it opens.
TEST_F(pid_file_test, the_pid_file_lock_survives_a_request_path_swapped_onto_it) {
  const std::string decoy_dir = fixture_dir + "/a";
  const std::string pid_dir = fixture_dir + "/b";
  ASSERT_EQ(::mkdir(decoy_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(pid_dir.c_str(), 0755), 0);
  write_file(decoy_dir + "/ostreld.pid", "decoy\n");
  const std::string locked_path = pid_dir + "/ostreld.pid";
  ASSERT_EQ(launch({"-d", "-p", locked_path, "-c", no_pause_conf()}).status, 0);
  const pid_t pid = serving_daemon(locked_path);
  ASSERT_GT(pid, 0);

  const std::string link = fixture_dir + "/link";
  const std::string swapped_path = link + "/ostreld.pid";
  std::atomic<bool> racing = true;
  std::thread flipper([&] {
    const std::string fresh = link + ".new";
    // The new link is made under a second name and renamed over the first, so once the first
    // rename is done the path is never missing. The targets "a" and "b" are relative to the link's
    // own directory and so mean decoy_dir and pid_dir.
    for (bool to_decoy = true; racing; to_decoy = !to_decoy) {
      ::unlink(fresh.c_str());
      if (::symlink(to_decoy ? "a" : "b", fresh.c_str()) == 0) {
        (void)::rename(fresh.c_str(), link.c_str());
      }
    }
  });
  std::thread sender([&] {
    const int queue = fixture_queue_id();
    // A System V message starts with its type as a long, followed by the text. The size given to
    // msgsnd counts the text only, and the path goes without a terminating null.
    std::vector<char> record(sizeof(long) + swapped_path.size());
    const long type = ostrel::upgrade_request_type;
    std::memcpy(record.data(), &type, sizeof type);
    std::memcpy(record.data() + sizeof type, swapped_path.data(), swapped_path.size());
    while (racing) {
      // A few waiting requests keep the daemon opening paths without building up a backlog that it
      // would have to work off after the race.
      if (queued_messages() < 4) {
        (void)::msgsnd(queue, record.data(), swapped_path.size(), IPC_NOWAIT);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  // The main thread spends the 4 s of the race here. No ASSERT may stand between the start of the
  // threads and their joins: returning early would destroy joinable threads, which ends the whole
  // test program.
  const bool lost = a_competitor_got_the_lock(locked_path, 4s);
  // Both threads loop on this flag, so it must be cleared before the joins or they would never
  // return.
  racing = false;
  flipper.join();
  sender.join();

  EXPECT_FALSE(lost) << "another process took the lock while the daemon ran";
  // Shows that the swap hit the PID file at least once; without it the test could pass with every
  // request landing on the decoy.
  EXPECT_FALSE(
      system_log.matching("Can not open output file: " + swapped_path + ", error: In use by the daemon")
          .empty())
      << "the race never reached the PID file";
  ASSERT_TRUE(wait_for_syscall(pid, syscall_msgrcv));
  EXPECT_EQ(lock_holders(locked_path), std::vector<pid_t>{pid});
  const launch_result second = launch({"-d", "-p", locked_path});
  EXPECT_EQ(second.status, 1) << second.err;
}

TEST_F(pid_file_test, reading_the_pid_file_as_configuration_keeps_its_lock) {
  // The PID file doubles as the configuration file, so the daemon opens and closes it a second
  // time. With record locks, closing any descriptor of a file drops the process's lock on it.
  ASSERT_EQ(launch({"-d", "-p", pid_path, "-c", pid_path}).status, 0);
  const pid_t pid = serving_daemon(pid_path);
  ASSERT_GT(pid, 0);
  // Waiting for this entry makes sure that the file has been read before the lock is checked.
  ASSERT_TRUE(system_log.wait_for("Configuration of " + daemon_path + " read from file " + pid_path));
  expect_lock_held_by(pid);

  // The reload reads the file once more, in a daemon that is already serving, so the lock is
  // checked again.
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  ASSERT_TRUE(system_log.wait_for("Reloaded configuration file " + pid_path)) << system_log.dump();
  ASSERT_TRUE(wait_for_syscall(pid, syscall_msgrcv));
  expect_lock_held_by(pid);
}

TEST_F(pid_file_test, a_pid_file_that_another_instance_took_over_is_never_removed) {
  // The first instance's file is deleted under it and another process takes
  // the name (a second instance on the same state directory is refused, so
  // the test plays it); stopping the first must leave that file alone.
  process first_launch({"-d", "-p", pid_path, "-c", no_pause_conf()});
  ASSERT_EQ(exit_code(first_launch.wait_exit()), 0) << first_launch.err();
  const pid_t first = pid_in_file(pid_path);
  kill_at_teardown(first);
  ASSERT_TRUE(wait_for_syscall(first, syscall_msgrcv));
  ASSERT_EQ(::unlink(pid_path.c_str()), 0);

  // O_EXCL guarantees a new file under the old name, not the one the first instance still holds
  // open.
  const ostrel::unique_fd taker(::open(pid_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
  ASSERT_TRUE(taker.valid()) << std::strerror(errno);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  // This lock belongs to the open file description, not to the process, so reading the file below
  // through another descriptor does not release it.
  ASSERT_EQ(::fcntl(taker.get(), F_OFD_SETLK, &lock), 0) << std::strerror(errno);
  const std::string taker_pid = std::to_string(::getpid()) + "\n";
  ASSERT_EQ(::write(taker.get(), taker_pid.data(), taker_pid.size()), static_cast<ssize_t>(taker_pid.size()));

  ASSERT_EQ(::kill(first, SIGINT), 0);
  ASSERT_TRUE(wait_gone(first));
  EXPECT_EQ(read_file(pid_path), taker_pid);
  EXPECT_EQ(lock_holders(pid_path), std::vector<pid_t>{::getpid()});
}

TEST_F(pid_file_test, a_daemon_killed_with_sigkill_leaves_a_pid_file_the_next_one_reuses) {
  process first_launch({"-d", "-p", pid_path, "-c", no_pause_conf()});
  ASSERT_EQ(exit_code(first_launch.wait_exit()), 0) << first_launch.err();
  const pid_t killed = pid_in_file(pid_path);
  ASSERT_GT(killed, 0);
  kill_at_teardown(killed);
  ASSERT_TRUE(wait_for_syscall(killed, syscall_msgrcv));
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(wait_gone(killed));
  ASSERT_EQ(read_file(pid_path), std::to_string(killed) + "\n") << "SIGKILL leaves the file behind";
  // The kernel drops the locks of a dead process, so what remains is a file with a stale PID and
  // no holder.
  ASSERT_TRUE(lock_holders(pid_path).empty());

  process second_launch({"-d", "-p", pid_path, "-c", no_pause_conf()});
  ASSERT_EQ(exit_code(second_launch.wait_exit()), 0) << second_launch.err();
  const std::optional<std::string> line = wait_for_file(pid_path);
  ASSERT_TRUE(line);
  // The conversion stops at the newline; the comparison of the whole line below then shows that
  // nothing else is in the file.
  const pid_t restarted = static_cast<pid_t>(std::stol(*line));
  kill_at_teardown(restarted);
  EXPECT_NE(restarted, killed);
  EXPECT_EQ(*line, std::to_string(restarted) + "\n");
  EXPECT_EQ(lock_holders(pid_path), std::vector<pid_t>{restarted});
  ASSERT_TRUE(wait_for_syscall(restarted, syscall_msgrcv));
  // A served request shows that the restarted daemon works, beyond merely holding the file.
  send_request(ostrel::upgrade_request_type, fixture_dir + "/restarted.out");
  EXPECT_TRUE(system_log.wait_for("exited with status 0")) << system_log.dump();
  ASSERT_EQ(::kill(restarted, SIGINT), 0);
  ASSERT_TRUE(wait_gone(restarted));
  EXPECT_TRUE(read_file(pid_path).empty()) << "removed at the orderly stop";
}

}  // namespace
}  // namespace ostrel_test
