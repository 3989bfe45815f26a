#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.hpp"
#include "options.hpp"

namespace ostrel {
namespace {

class read_options_test : public ::testing::Test {
 protected:
  static option_outcome read(std::vector<std::string> words) {
    words.insert(words.begin(), "ostreld");
    std::vector<char*> argv = ostrel_support::argv_of(words);
    return read_options(static_cast<int>(argv.size()) - 1, argv.data());
  }

  static void expect_paths(const daemon_options& options, const char* conf, const char* log,
                           const char* pid) {
    EXPECT_EQ(options.conf_file_name, conf);
    EXPECT_EQ(options.log_file_name, log);
    EXPECT_EQ(options.pid_file_name, pid);
  }
};

TEST_F(read_options_test, gives_the_options_in_order) {
  const option_outcome outcome =
      read({"-c", "a", "extra", "-c", "b", "-l/var/log/x", "--pid_file=/run/p", "word", "-d"});
  EXPECT_FALSE(outcome.exit_now);
  expect_paths(outcome.options, "b", "/var/log/x", "/run/p");
  EXPECT_EQ(outcome.options.run_as_daemon, 1);
}

TEST_F(read_options_test, accepts_unambiguous_long_prefixes) {
  const option_outcome outcome = read({"--conf", "/etc/c", "--log", "/l", "--pid", "/p", "--daemon"});
  EXPECT_FALSE(outcome.exit_now);
  expect_paths(outcome.options, "/etc/c", "/l", "/p");
  EXPECT_EQ(outcome.options.run_as_daemon, 1);
}

TEST_F(read_options_test, a_second_reading_starts_afresh) {
  EXPECT_EQ(read({"-d", "-c", "a", "word"}).options.run_as_daemon, 1);
  const option_outcome second = read({"-c", "b"});
  EXPECT_FALSE(second.exit_now);
  EXPECT_EQ(second.options.conf_file_name, "b");
  EXPECT_EQ(second.options.run_as_daemon, 0);
}

TEST_F(read_options_test, stops_at_help_without_looking_further) {
  ::testing::internal::CaptureStdout();
  const option_outcome outcome = read({"-c", "a", "-h", "-c", "b", "-x"});
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(outcome.exit_now);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.options.conf_file_name, "a");
}

TEST_F(read_options_test, a_bad_option_ends_with_one) {
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"-x", "-h"}, {"-c"}, {"--conf_file"}, {"--bogus"}}) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const option_outcome outcome = read(words);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(outcome.exit_now) << words[0];
    EXPECT_EQ(outcome.exit_status, 1) << words[0];
    EXPECT_NE(out.find("Usage:"), std::string::npos) << words[0];
    EXPECT_FALSE(err.empty()) << words[0];
  }
}

}  // namespace
}  // namespace ostrel
