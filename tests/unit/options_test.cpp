/*
 * Runs read_options on made-up command lines and checks the option_reading it returns: the options
 * found so far, whether the program should exit now, and with which status. The fixture's read
 * builds the argument vector, so each test lists just the words after the program name. Tests that
 * make read_options print capture stdout or stderr first, which keeps the text out of the test log
 * and lets it be compared. Several command lines put further options after the one under test, to
 * show whether the reading went on past it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "child.hpp"
#include "config.hpp"
#include "options.hpp"
#include "stream_capture.hpp"
#include "temp_directory.hpp"

namespace ostrel {
namespace {

class read_options_test : public ::testing::Test {
 protected:
  // Puts the program name in front as argv[0]. The count passed is one less than the vector's
  // size, because argc doesn't include the null pointer that ends an argv.
  static option_reading read(std::vector<std::string> words) {
    words.insert(words.begin(), "ostreld");
    std::vector<char*> argv = ostrel_support::argv_of(words);
    return read_options(static_cast<int>(argv.size()) - 1, argv.data());
  }

  // An optional without a value equals no string, so an option that was never set fails here too.
  static void expect_paths(const daemon_options& options, const char* conf, const char* log,
                           const char* pid) {
    EXPECT_EQ(options.conf_file_name, conf);
    EXPECT_EQ(options.log_file_name, log);
    EXPECT_EQ(options.pid_file_name, pid);
  }
};

// Of two -c options the later one wins, so "a" gives way to "b". Plain words such as "extra" don't
// end the reading: the -d after "word" still counts.
TEST_F(read_options_test, gives_the_options_in_order) {
  const option_reading outcome =
      read({"-c", "a", "extra", "-c", "b", "-l/var/log/x", "--pid_file=/run/p", "word", "-d"});
  EXPECT_FALSE(outcome.exit_now);
  expect_paths(outcome.options, "b", "/var/log/x", "/run/p");
  EXPECT_EQ(outcome.options.run_as_daemon, 1);
}

TEST_F(read_options_test, accepts_unambiguous_long_prefixes) {
  const option_reading outcome = read({"--conf", "/etc/c", "--log", "/l", "--pid", "/p", "--daemon"});
  EXPECT_FALSE(outcome.exit_now);
  expect_paths(outcome.options, "/etc/c", "/l", "/p");
  EXPECT_EQ(outcome.options.run_as_daemon, 1);
}

// Each hyphenated name means what its underscored twin means, so a prefix
// they share is no ambiguity.
TEST_F(read_options_test, takes_both_spellings_of_each_long_name_and_their_prefixes) {
  // One command line and what it must give; nullopt stands for an option that has to stay unset.
  struct spelling {
    std::vector<std::string> words;
    std::optional<std::string> conf;
    std::optional<std::string> log;
    std::optional<std::string> pid;
    int daemon;
  };
  const std::vector<spelling> spellings = {
      {{"--conf_file", "a"}, "a", std::nullopt, std::nullopt, 0},
      {{"--conf-file", "a"}, "a", std::nullopt, std::nullopt, 0},
      {{"--conf-file=a"}, "a", std::nullopt, std::nullopt, 0},
      {{"--conf-f", "a"}, "a", std::nullopt, std::nullopt, 0},
      {{"--conf_f", "a"}, "a", std::nullopt, std::nullopt, 0},
      {{"--conf", "a"}, "a", std::nullopt, std::nullopt, 0},
      {{"--c=a"}, "a", std::nullopt, std::nullopt, 0},
      {{"--log_file", "l"}, std::nullopt, "l", std::nullopt, 0},
      {{"--log-file", "l"}, std::nullopt, "l", std::nullopt, 0},
      {{"--log-", "l"}, std::nullopt, "l", std::nullopt, 0},
      {{"--lo", "l"}, std::nullopt, "l", std::nullopt, 0},
      {{"--pid_file", "p"}, std::nullopt, std::nullopt, "p", 0},
      {{"--pid-file", "p"}, std::nullopt, std::nullopt, "p", 0},
      {{"--pid-", "p"}, std::nullopt, std::nullopt, "p", 0},
      {{"--p", "p"}, std::nullopt, std::nullopt, "p", 0},
      {{"--d"}, std::nullopt, std::nullopt, std::nullopt, 1},
      {{"--conf-file", "a", "--log_file", "l", "--pid-file", "p", "--daemon"}, "a", "l", "p", 1},
  };
  for (const spelling& words : spellings) {
    SCOPED_TRACE(words.words[0]);
    // Captured before the reading, so that a complaint about a prefix shows up as text even if the
    // options come out right.
    ostrel_support::stream_capture err(STDERR_FILENO);
    const option_reading outcome = read(words.words);
    EXPECT_EQ(err.text(), "");
    EXPECT_FALSE(outcome.exit_now);
    EXPECT_EQ(outcome.options.conf_file_name, words.conf);
    EXPECT_EQ(outcome.options.log_file_name, words.log);
    EXPECT_EQ(outcome.options.pid_file_name, words.pid);
    EXPECT_EQ(outcome.options.run_as_daemon, words.daemon);
  }
}

// The reading ends at this option: the "-c never" behind it must leave conf_file_name unset. The
// name to test comes back in conf_to_test, apart from the options, and test_conf_file then gives 0
// for the file's "5".
TEST_F(read_options_test, the_test_option_takes_both_spellings) {
  const ostrel_support::temp_directory directory("options-test");
  const std::string conf = directory.write("ostreld.conf", "5\n");
  for (const std::string name : {"--test_conf", "--test-conf", "--test", "--t"}) {
    SCOPED_TRACE(name);
    ostrel_support::stream_capture out(STDOUT_FILENO);
    const option_reading outcome = read({name, conf, "-c", "never"});
    (void)out.text();
    EXPECT_TRUE(outcome.exit_now);
    EXPECT_EQ(outcome.conf_to_test, conf);
    EXPECT_EQ(test_conf_file(outcome.conf_to_test->c_str()), 0);
    EXPECT_FALSE(outcome.options.conf_file_name);
  }
}

// The words after the option prove that the reading stops there: "-c b" would change the file name
// from "a", and the unknown -x would turn the status into 1.
TEST_F(read_options_test, version_prints_the_version_and_ends_the_reading) {
  for (const std::string name : {"--version", "--vers", "--v"}) {
    SCOPED_TRACE(name);
    ostrel_support::stream_capture out(STDOUT_FILENO);
    const option_reading outcome = read({"-c", "a", name, "-c", "b", "-x"});
    EXPECT_EQ(out.text(), std::string("ostreld ") + OSTREL_PROJECT_VERSION + "\n");
    EXPECT_TRUE(outcome.exit_now);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.options.conf_file_name, "a");
  }
}

// The first command line has five words with the program name, the second three. A scanning
// position carried over from the first would lie past the end of the second and miss "-c b".
TEST_F(read_options_test, a_second_reading_starts_afresh) {
  EXPECT_EQ(read({"-d", "-c", "a", "word"}).options.run_as_daemon, 1);
  const option_reading second = read({"-c", "b"});
  EXPECT_FALSE(second.exit_now);
  EXPECT_EQ(second.options.conf_file_name, "b");
  EXPECT_EQ(second.options.run_as_daemon, 0);
}

// As with the version, status 0 and the name "a" show that neither the second -c nor the bad -x
// was looked at.
TEST_F(read_options_test, stops_at_help_without_looking_further) {
  ostrel_support::stream_capture out(STDOUT_FILENO);
  const option_reading outcome = read({"-c", "a", "-h", "-c", "b", "-x"});
  (void)out.text();
  EXPECT_TRUE(outcome.exit_now);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.options.conf_file_name, "a");
}

// Covers an unknown short and long option and a missing value for either spelling of an option
// that needs one. In the first case -h follows the bad -x, and status 1 instead of help's 0 shows
// that the first fault decides. The usage goes to stdout and the complaint to stderr, hence two
// captures.
TEST_F(read_options_test, a_bad_option_ends_with_one) {
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"-x", "-h"}, {"-c"}, {"--conf_file"}, {"--bogus"}}) {
    ostrel_support::stream_capture captured_out(STDOUT_FILENO);
    ostrel_support::stream_capture captured_err(STDERR_FILENO);
    const option_reading outcome = read(words);
    const std::string out = captured_out.text();
    const std::string err = captured_err.text();
    EXPECT_TRUE(outcome.exit_now) << words[0];
    EXPECT_EQ(outcome.exit_status, 1) << words[0];
    EXPECT_NE(out.find("Usage:"), std::string::npos) << words[0];
    EXPECT_FALSE(err.empty()) << words[0];
  }
}

}  // namespace
}  // namespace ostrel
