#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.hpp"
#include "daemon.hpp"

namespace ostrel {
namespace {

class read_options_test : public ::testing::Test {
 protected:
  void TearDown() override {
    conf_file_name.reset();
    log_file_name.reset();
    pid_file_name.reset();
    run_as_daemon = 0;
  }

  static option_outcome read(std::vector<std::string> words) {
    words.insert(words.begin(), "ostreld");
    std::vector<char*> argv = ostrel_support::argv_of(words);
    app_name = argv[0];
    return read_options(static_cast<int>(argv.size()) - 1, argv.data());
  }
};

TEST_F(read_options_test, sets_the_process_state_in_order) {
  const option_outcome outcome =
      read({"-c", "a", "extra", "-c", "b", "-l/var/log/x", "--pid_file=/run/p", "word", "-d"});
  EXPECT_FALSE(outcome.exit_now);
  EXPECT_EQ(conf_file_name, "b");
  EXPECT_EQ(log_file_name, "/var/log/x");
  EXPECT_EQ(pid_file_name, "/run/p");
  EXPECT_EQ(run_as_daemon, 1);
}

TEST_F(read_options_test, accepts_unambiguous_long_prefixes) {
  EXPECT_FALSE(read({"--conf", "/etc/c", "--log", "/l", "--pid", "/p", "--daemon"}).exit_now);
  EXPECT_EQ(conf_file_name, "/etc/c");
  EXPECT_EQ(log_file_name, "/l");
  EXPECT_EQ(pid_file_name, "/p");
  EXPECT_EQ(run_as_daemon, 1);
}

TEST_F(read_options_test, stops_at_help_without_looking_further) {
  ::testing::internal::CaptureStdout();
  const option_outcome outcome = read({"-c", "a", "-h", "-c", "b", "-x"});
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(outcome.exit_now);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(conf_file_name, "a");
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
