// The output file a request names: refused, before any script starts,
// when it is not an ordinary file of its own.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "journal_fixture.hpp"
#include "protocol.hpp"
#include "unique_fd.hpp"

namespace ostrel_test {
namespace {

const std::string in_use = "In use by the daemon";

class output_file_test : public blackbox_test {
 protected:
  const std::string pid_path = fixture_dir + "/ostreld.pid";

  // Files of pseudo filesystems that the daemon could open for writing
  // here: some of the host's, and some of filesystems that mount in the
  // test's own mount namespace, each with a file whose mere opening changes
  // nothing (a message queue is made for mqueue). Those this host lacks are
  // told as skipped.
  static std::vector<std::string> pseudo_files() {
    const std::vector<std::string> candidates = {
        "/proc/self/oom_score_adj",
        "/proc/self/attr/current",
        "/proc/self/mem",
        "/sys/kernel/profiling",
        "/sys/fs/cgroup/pids/notify_on_release",
        "/sys/fs/cgroup/memory/notify_on_release",
        "/sys/fs/cgroup/unified/cgroup.max.depth",
        "/sys/fs/cgroup/cgroup.max.depth",
    };
    std::vector<std::string> candidates_here = candidates;
    for (const auto& pseudo : mountable) {
      const std::string dir = fixture_dir + "/" + pseudo.type;
      EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0) << std::strerror(errno);
      if (::mount(pseudo.type, dir.c_str(), pseudo.type, MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        std::printf("skipped: %s can not be mounted here (%s)\n", pseudo.type, std::strerror(errno));
        continue;
      }
      const std::string path = dir + "/" + pseudo.file;
      if (std::string(pseudo.type) == "mqueue") {
        EXPECT_TRUE(ostrel::unique_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)).valid())
            << std::strerror(errno);
      }
      candidates_here.push_back(path);
    }
    std::vector<std::string> found;
    for (const std::string& path : candidates_here) {
      struct stat status = {};
      if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        std::printf("skipped: %s is not on this host\n", path.c_str());
        continue;
      }
      // Only a file the daemon could open is a case of the check after the open.
      if (!ostrel::unique_fd(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)).valid()) {
        std::printf("skipped: %s can not be opened for writing here (%s)\n", path.c_str(),
                    std::strerror(errno));
        continue;
      }
      found.push_back(path);
    }
    EXPECT_GE(found.size(), 1U);
    return found;
  }

  static void unmount_pseudo_filesystems() {
    for (const auto& pseudo : mountable) {
      (void)::umount2((fixture_dir + "/" + pseudo.type).c_str(), MNT_DETACH);
    }
  }

 private:
  struct mountable_filesystem {
    const char* type;
    const char* file;
  };
  static constexpr mountable_filesystem mountable[] = {
      {"mqueue", "queue"},   {"tracefs", "README"},           {"debugfs", "clear_warn_once"},
      {"securityfs", "lsm"}, {"cgroup2", "cgroup.max.depth"}, {"bpf", "progs.debug"},
  };
};

// Every path a request may name that is not an ordinary file of its own is
// refused before a script starts: what is not a regular file (a symlink, a
// FIFO with or without a reader, a directory, a device, a file of a pseudo
// filesystem), what can't be opened, and the run journal and every file the
// daemon makes beside it, named as they are, through another path or a
// symlinked directory, or as a hard link elsewhere. Each refusal is logged
// at error priority and on the daemon's stderr and recorded in the journal,
// which goes on whole, and the daemon goes on serving.
TEST_F(output_file_test, paths_that_are_not_ordinary_files_of_their_own_are_refused) {
  // Nothing is written even where a file would slip through: the script
  // prints nothing.
  write_script("exit 0\n");
  const std::string target = fixture_dir + "/target";
  write_file(target, "keep me\n", 0600);
  const std::string link = fixture_dir + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = fixture_dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string read_fifo = fixture_dir + "/read-fifo";
  ASSERT_EQ(::mkfifo(read_fifo.c_str(), 0600), 0);
  const ostrel::unique_fd reader(::open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  const std::string directory = fixture_dir + "/dir";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);

  start_daemon();
  const std::string linked_dir = fixture_dir + "/state-link";
  ASSERT_EQ(::symlink(fixture_state_dir.c_str(), linked_dir.c_str()), 0) << std::strerror(errno);
  const std::string hard_link = fixture_dir + "/journal-link";
  ASSERT_EQ(::link(journal_file_path.c_str(), hard_link.c_str()), 0) << std::strerror(errno);

  struct refusal_case {
    std::string path;
    std::string error;
  };
  std::vector<refusal_case> cases = {
      {link, "Too many levels of symbolic links"},
      {fifo, "No such device or address"},  // no reader: refused at once, never waited on
      {read_fifo, "Not a regular file"},
      {directory, "Is a directory"},
      {"/dev/null", "Not a regular file"},
      {"", "No such file or directory"},
      {fixture_dir + "/missing/dir/out", "No such file or directory"},
      {journal_file_path, in_use},
      {fixture_state_dir + "/.journal.new", in_use},
      {fixture_state_dir + "/state", in_use},
      {fixture_state_dir + "/.state.new", in_use},
      {fixture_state_dir + "/../state/journal", in_use},
      {fixture_state_dir + "//journal", in_use},
      {linked_dir + "/journal", in_use},
      {linked_dir + "/.journal.new", in_use},
      {hard_link, in_use},
  };
  for (const std::string& path : pseudo_files()) {
    cases.push_back({path, "Not a regular file"});
  }
  std::size_t nth = 0;
  for (const refusal_case& refusal : cases) {
    SCOPED_TRACE(refusal.path);
    send_request(ostrel::upgrade_request_type, refusal.path);
    ASSERT_TRUE(system_log.wait_for("Can not open output file", ++nth)) << system_log.dump();
    const syslog_entry entry = system_log.matching("Can not open output file").back();
    EXPECT_EQ(entry.text, "Can not open output file: " + refusal.path + ", error: " + refusal.error);
    EXPECT_EQ(entry.severity, severity_err);
    EXPECT_TRUE(daemon().wait_for_err(entry.text + "\n")) << daemon().err();
  }
  EXPECT_TRUE(read_file(sudo_args_path).empty()) << "no script may start for a refused path";
  EXPECT_TRUE(system_log.matching("Running upgrade script").empty());
  EXPECT_EQ(read_file(target), "keep me\n");
  for (const char* name : {"/.journal.new", "/state", "/.state.new"}) {
    EXPECT_FALSE(std::filesystem::exists(fixture_state_dir + name)) << name << " was made";
  }
  const std::optional<ostrel::journal_daemon> record =
      wait_for_journal([&cases](const ostrel::journal_daemon& r) { return r.runs.size() == cases.size(); });
  ASSERT_TRUE(record) << read_file(journal_file_path);
  for (std::size_t at = 0; at < cases.size(); ++at) {
    const ostrel::journal_run& refused = record->runs.at(cases.size() - 1 - at);
    EXPECT_EQ(refused.path, cases.at(at).path);
    EXPECT_EQ(refused.outcome, ostrel::run_outcome::refused);
    EXPECT_EQ(refused.reason, cases.at(at).error);
  }
  unmount_pseudo_filesystems();

  // ...and the daemon goes on serving an ordinary file.
  write_script("echo upgraded\n");
  send_request(ostrel::upgrade_request_type, fixture_dir + "/after.out");
  ASSERT_TRUE(system_log.wait_for("exited with status 0")) << system_log.dump();
  EXPECT_EQ(read_file(fixture_dir + "/after.out"), "upgraded\n");
  stop_daemon();
}

// A device at the output path is refused without being opened: the open
// alone may act (a watchdog starts, a tape rewinds). Its inotify watch sees
// no open.
TEST_F(output_file_test, a_device_is_refused_without_being_opened) {
  const std::string device = fixture_dir + "/device";
  if (::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) {
    GTEST_SKIP() << "skipped: can not make a device node here: " << std::strerror(errno);
  }
  const ostrel::unique_fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(::inotify_add_watch(watch.get(), device.c_str(), IN_OPEN), 0) << std::strerror(errno);
  start_daemon();
  send_request(ostrel::upgrade_request_type, device);
  ASSERT_TRUE(system_log.wait_for("Can not open output file")) << system_log.dump();
  EXPECT_EQ(system_log.matching("Can not open output file").back().text,
            "Can not open output file: " + device + ", error: Not a regular file");
  std::array<char, 4096> events{};
  EXPECT_LT(::read(watch.get(), events.data(), events.size()), 0) << "the device was opened";
  EXPECT_EQ(errno, EAGAIN);
  stop_daemon();
}

TEST_F(output_file_test, the_daemons_own_stdout_and_stderr_files_are_refused_as_output) {
  const std::string out_path = fixture_dir + "/daemon.out";
  const std::string err_path = fixture_dir + "/daemon.err";
  process run(
      {"-c", "exec \"$0\" -c \"$1\" > \"$2\" 2> \"$3\"", daemon_path, no_pause_conf(), out_path, err_path},
      "/bin/sh");
  ASSERT_TRUE(run.wait_receiving());
  std::size_t nth = 0;
  for (const std::string& own_file : {out_path, err_path}) {
    send_request(ostrel::upgrade_request_type, own_file);
    ASSERT_TRUE(system_log.wait_for("Can not open output file", ++nth)) << system_log.dump();
    EXPECT_EQ(system_log.matching("Can not open output file").back().text,
              "Can not open output file: " + own_file + ", error: In use by the daemon");
  }
  EXPECT_TRUE(read_file(sudo_args_path).empty());
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  EXPECT_EQ(read_file(out_path).rfind("Debug: 0\nreceiving msg..... \n", 0), 0U) << read_file(out_path);
  EXPECT_NE(read_file(err_path).find("In use by the daemon"), std::string::npos) << read_file(err_path);
}

TEST_F(output_file_test, a_request_naming_its_own_files_is_refused_and_the_lock_kept) {
  const std::string log_path = fixture_dir + "/ostreld.log";
  const pid_t pid = start_detached({"-d", "-p", pid_path, "-l", log_path}, pid_path);
  ASSERT_GT(pid, 0);
  const std::string pid_line = std::to_string(pid) + "\n";

  std::size_t nth = 0;
  for (const std::string& own_file : {pid_path, log_path}) {
    send_request(1, own_file);
    const auto refused = system_log.wait_for("Can not open output file", ++nth);
    ASSERT_TRUE(refused) << system_log.dump();
    EXPECT_EQ(system_log.matching("Can not open output file").back().text,
              "Can not open output file: " + own_file + ", error: In use by the daemon");
  }
  EXPECT_TRUE(read_file(sudo_args_path).empty()) << "no script may run for its own files";
  EXPECT_EQ(read_file(pid_path), pid_line);
  EXPECT_EQ(lock_holders(pid_path), std::vector<pid_t>{pid});
  EXPECT_EQ(launch({"-d", "-p", pid_path}).status, 1) << "a second instance must still be kept out";
  EXPECT_EQ(read_file(log_path).rfind("Debug: 0\nDebug: 1\n", 0), 0U) << read_file(log_path);
}

}  // namespace
}  // namespace ostrel_test
