// The daemon under valgrind: no leaked memory and no leaked descriptor, in
// the foreground and detached, after serving requests of both kinds.

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "harness.hpp"
#include "protocol.hpp"

namespace ostrel_test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitizer_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitizer_build = true;
#else
constexpr bool sanitizer_build = false;
#endif
#else
constexpr bool sanitizer_build = false;
#endif

// Valgrind runs the daemon many times slower than it runs alone: its waits
// for the daemon's start, runs and end take three times the harness's.
constexpr duration valgrind_limit = 3 * wait_limit;

class memcheck_test : public blackbox_test {
 protected:
  void SetUp() override {
    if (sanitizer_build) {
      GTEST_SKIP() << "skipped: valgrind can't run a sanitizer build";
    }
    if (::access(valgrind_path, X_OK) != 0) {
      GTEST_SKIP() << "skipped: no " << valgrind_path;
    }
    blackbox_test::SetUp();
    // The script lists its own descriptors into its output file.
    write_script("ls /proc/$$/fd\n");
  }

  static std::vector<std::string> under_valgrind(const std::vector<std::string>& daemon_arguments) {
    std::vector<std::string> arguments{"--track-fds=yes", "--leak-check=full", "--error-exitcode=1",
                                       "--log-file=" + fixture_dir + "/valgrind.%p.log", daemon_path};
    arguments.insert(arguments.end(), daemon_arguments.begin(), daemon_arguments.end());
    return arguments;
  }

  static std::string valgrind_log(pid_t pid) {
    return read_file(fixture_dir + "/valgrind." + std::to_string(pid) + ".log");
  }

  // Serves a type-5 and a type-1 request, reloads, and checks what the
  // script inherited. The daemon has stopped waiting when this returns.
  void serve_representative_requests(pid_t daemon, std::size_t nth_run) {
    ASSERT_TRUE(wait_for_syscall(daemon, syscall_msgrcv));
    send_request(5, "shown only");
    const std::string output = fixture_dir + "/fds" + std::to_string(nth_run) + ".out";
    send_request(ostrel::upgrade_request_type, output);
    ASSERT_TRUE(system_log.wait_for("exited with status 0", nth_run, valgrind_limit)) << system_log.dump();
    EXPECT_EQ(lines_of(read_file(output)), (std::vector<std::string>{"0", "1", "2", "255"}))
        << "descriptors the script inherited";
    ASSERT_EQ(::kill(daemon, SIGHUP), 0);
    ASSERT_TRUE(system_log.wait_for("Reloaded configuration file", nth_run, valgrind_limit))
        << system_log.dump();
    ASSERT_TRUE(wait_for_syscall(daemon, syscall_msgrcv, valgrind_limit));
    ASSERT_EQ(::kill(daemon, SIGINT), 0);
  }

  // Beyond 0, 1 and 2, only valgrind's own log may be open at the exit.
  static void expect_clean(const std::string& log, bool check_descriptors) {
    EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << log;
    if (!check_descriptors) {
      return;
    }
    EXPECT_NE(log.find("FILE DESCRIPTORS: "), std::string::npos) << log;
    for (const std::string& line : lines_of(log)) {
      if (line.find("Open file descriptor") != std::string::npos) {
        EXPECT_NE(line.find(fixture_dir + "/valgrind."), std::string::npos) << log;
      }
    }
  }

  static constexpr const char* valgrind_path = "/usr/bin/valgrind";
  static std::string log_path() { return fixture_dir + "/ostreld.log"; }
};

TEST_F(memcheck_test, a_foreground_run_leaks_no_memory_and_no_descriptor) {
  process run(under_valgrind({"-c", no_pause_conf(), "-l", log_path()}), valgrind_path);
  serve_representative_requests(run.pid(), 1);
  const std::optional<int> status = run.wait_exit(valgrind_limit);
  EXPECT_EQ(exit_code(status), 0) << run.err() << valgrind_log(run.pid());
  expect_clean(valgrind_log(run.pid()), true);
  EXPECT_TRUE(system_log.wait_for("Stopped " + daemon_path)) << system_log.dump();
}

TEST_F(memcheck_test, a_detached_run_leaks_no_memory_and_no_descriptor) {
  const std::string pid_path = fixture_dir + "/ostreld.pid";
  process launch(under_valgrind({"-d", "-p", pid_path, "-c", no_pause_conf(), "-l", log_path()}),
                 valgrind_path);
  ASSERT_EQ(exit_code(launch.wait_exit(valgrind_limit)), 0) << launch.err();
  const pid_t daemon = pid_in_file(pid_path);
  ASSERT_GT(daemon, 0);
  kill_at_teardown(daemon);
  serve_representative_requests(daemon, 1);
  ASSERT_TRUE(wait_gone(daemon, valgrind_limit));
  ASSERT_TRUE(poll_until(wait_limit,
                         [&] { return valgrind_log(daemon).find("ERROR SUMMARY") != std::string::npos; }));
  expect_clean(valgrind_log(daemon), true);
  EXPECT_TRUE(read_file(pid_path).empty());
  // The launcher and the first child end at once without cleaning up; only
  // their memory verdict counts. (The script's child of the daemon leaves a
  // log without a verdict: it execs a program that valgrind doesn't follow.)
  std::size_t verdicts = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fixture_dir)) {
    if (entry.path().filename().string().rfind("valgrind.", 0) != 0) {
      continue;
    }
    const std::string log = read_file(entry.path().string());
    if (log.find("ERROR SUMMARY") != std::string::npos) {
      ++verdicts;
      expect_clean(log, false);
    }
  }
  EXPECT_EQ(verdicts, 3U) << "launcher, first child and daemon";
}

}  // namespace
}  // namespace ostrel_test
