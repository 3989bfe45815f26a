/*
 * Checks how the pause, the number that opens a configuration, is read: from a text, through a
 * byte source that also yields the fault and its line, from a stdio stream, and from a named file
 * on top of existing settings. Tables of cases drive most of the tests. The fixture keeps one
 * settings object across the reads of a test, so there the order of the reads is part of what is
 * checked.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "config.hpp"
#include "temp_directory.hpp"

namespace ostrel {
namespace {

struct delay_case {
  const char* text;
  std::optional<std::int32_t> expected;
};

class parse_pause_test : public ::testing::TestWithParam<delay_case> {};

TEST_P(parse_pause_test, gives_the_number_or_none) {
  EXPECT_EQ(parse_pause_text(GetParam().text), GetParam().expected) << '"' << GetParam().text << '"';
}

// The bound is on the value and not on the count of digits: a long run of leading zeros still
// gives 12, while 2147483648, one past INT32_MAX, gives none. A minus sign alone doesn't refuse a
// number, since -0 gives 0 but -5 gives none.
INSTANTIATE_TEST_SUITE_P(
    texts, parse_pause_test,
    ::testing::Values(delay_case{" 42 seconds please", 42}, delay_case{"7", 7}, delay_case{"+3", 3},
                      delay_case{"\n\t\v\f\r 5\n", 5}, delay_case{"0", 0}, delay_case{"-0", 0},
                      delay_case{"2147483647", INT32_MAX}, delay_case{"00000000000000000012", 12},
                      delay_case{"12abc", 12}, delay_case{"", std::nullopt}, delay_case{"   ", std::nullopt},
                      delay_case{"abc 12", std::nullopt}, delay_case{"+", std::nullopt},
                      delay_case{"- 5", std::nullopt}, delay_case{"-5", std::nullopt},
                      delay_case{"-2147483648", std::nullopt}, delay_case{"2147483648", std::nullopt},
                      delay_case{"99999999999", std::nullopt},
                      delay_case{"99999999999999999999999999999999999999", std::nullopt}));

// Why a text gives no pause, and the line to point at.
TEST(read_pause_test, tells_why_there_is_no_pause_and_where) {
  using namespace std::string_literals;
  // Some literals below are split after an escape because a digit that follows would be taken into
  // it: \xbf and then 5 would read as one escape. The s suffix keeps the text whole where it holds
  // a zero byte.
  struct {
    std::string text;
    std::optional<std::int32_t> pause;
    pause_fault fault;
    int line;
  } const cases[] = {
      {"5\n", 5, pause_fault::none, 1},
      {"\n\n  7 words\n# after\n", 7, pause_fault::none, 3},
      {"\r\n-0", 0, pause_fault::none, 2},
      {"", std::nullopt, pause_fault::ends_first, 1},
      {" \n\t\n", std::nullopt, pause_fault::ends_first, 3},
      {"# pause\n5\n", std::nullopt, pause_fault::comment, 1},
      {"\n\n# pause\n5\n", std::nullopt, pause_fault::comment, 3},
      {"\xef\xbb\xbf"
       "5\n",
       std::nullopt, pause_fault::byte_order_mark, 1},
      {"\xef\xbb"
       "5\n",
       std::nullopt, pause_fault::not_a_number, 1},
      {"\xef", std::nullopt, pause_fault::not_a_number, 1},
      {"soon\n", std::nullopt, pause_fault::not_a_number, 1},
      {"\n+\n5", std::nullopt, pause_fault::not_a_number, 2},
      {"- 5", std::nullopt, pause_fault::not_a_number, 1},
      {"script_timeout = 5\n", std::nullopt, pause_fault::not_a_number, 1},
      {"\0"
       "5"s,
       std::nullopt, pause_fault::not_a_number, 1},
      {"\n-5\n", std::nullopt, pause_fault::negative, 2},
      {"-99999999999", std::nullopt, pause_fault::negative, 1},
      {"2147483648", std::nullopt, pause_fault::out_of_range, 1},
      {"\n\n\n99999999999999999999", std::nullopt, pause_fault::out_of_range, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::size_t at = 0;
    // The source gives one byte a call, then EOF for as long as it is asked. Without the cast,
    // where char is signed, \xef would arrive as a negative number instead of 239.
    const pause_reading reading = read_pause(
        [&]() -> int { return at < c.text.size() ? static_cast<unsigned char>(c.text[at++]) : EOF; });
    EXPECT_EQ(reading.seconds, c.pause);
    EXPECT_EQ(reading.fault, c.fault);
    EXPECT_EQ(reading.line, c.line);
    // Ties the two ways of saying that all went well: the text is empty for none and for no fault
    // that a case names.
    EXPECT_EQ(pause_fault_text(reading.fault).empty(), c.fault == pause_fault::none);
    // The whole-text parser says the same.
    const config_settings settings = parse_config_text(c.text);
    EXPECT_EQ(settings.pause, c.pause);
    EXPECT_EQ(settings.pause_problem, c.fault);
    EXPECT_EQ(settings.pause_line, c.line);
  }
}

TEST(parse_pause_file_test, reads_past_a_long_run_of_white_space) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(std::fputc(' ', file), ' ');
  }
  ASSERT_GE(std::fputs("9 rest", file), 0);
  // The stream is at its end after the writes; without this the parser would find nothing to read.
  std::rewind(file);
  EXPECT_EQ(parse_pause_file(file), 9);
  EXPECT_EQ(std::fclose(file), 0);
}

class read_conf_file_test : public ::testing::Test {
 protected:
  // Each call truncates and rewrites the same file, so a read sees only the newest content.
  [[nodiscard]] std::string write_conf(const std::string& content) const {
    return directory_.write("ostreld.conf", content);
  }
  // A read of path, applied as the daemon applies it: a read that gives
  // nothing leaves the settings as they were.
  void read(const std::string& path, conf_read kind = conf_read::reload) {
    if (const std::optional<daemon_settings> read = read_conf_file(path.c_str(), settings, "ostreld", kind)) {
      settings = *read;
    }
  }
  ostrel_support::temp_directory directory_{"conf-test"};
  daemon_settings settings{};
};

TEST_F(read_conf_file_test, sets_the_pause_only_from_a_valid_number) {
  read(write_conf("42 words"), conf_read::at_start);
  EXPECT_EQ(settings.pause, 42);
  for (const char* invalid : {"", "letters 5", "-5", "99999999999"}) {
    const std::string path = write_conf(invalid);
    // Checked apart from read(), which can't tell an empty result from one that repeats 42.
    EXPECT_EQ(read_conf_file(path.c_str(), settings, "ostreld", conf_read::reload), std::nullopt)
        << '"' << invalid << '"';
    read(path);
    EXPECT_EQ(settings.pause, 42) << '"' << invalid << '"';
  }
  // 0 is a pause like the others, so it has to replace 42.
  read(write_conf("0"));
  EXPECT_EQ(settings.pause, 0);
}

// Reads in a row, as start-up and reloads make them: a bad value keeps the
// value before it, a setting no line names goes back to its default, and a
// file whose pause can't be read changes nothing, its settings included.
TEST_F(read_conf_file_test, each_read_sets_the_settings_the_file_gives) {
  struct read_case {
    const char* content;
    std::int32_t pause;
    std::int32_t timeout;
    std::int32_t grace;
  };
  // Rows build on each other and can't be reordered freely. In the third, "ten" keeps the timeout
  // at 600 while pause and grace move to 6 and 3. In the fourth, "soon" gives no pause, so the
  // good timeout of 7 is dropped as well.
  const read_case reads[] = {
      {"5\n", 5, 0, 30},
      {"5\nscript_timeout = 600\nscript_kill_grace = 2 # short\n", 5, 600, 2},
      {"6\nscript_timeout = ten\nscript_kill_grace = 3\n", 6, 600, 3},
      {"soon\nscript_timeout = 7\nscript_kill_grace=-1\n", 6, 600, 3},
      {"# pause\n9\nscript_timeout = 7\n", 6, 600, 3},
      {"\xef\xbb\xbf"
       "9\nscript_timeout = 7\n",
       6, 600, 3},
      {"6\nscript_kill_grace = 4\n", 6, 0, 4},
      {"6\n", 6, 0, 30},
  };
  for (const read_case& read_now : reads) {
    SCOPED_TRACE(read_now.content);
    read(write_conf(read_now.content));
    EXPECT_EQ(settings.pause, read_now.pause);
    EXPECT_EQ(settings.script_timeout, read_now.timeout);
    EXPECT_EQ(settings.script_kill_grace, read_now.grace);
  }
}

TEST_F(read_conf_file_test, without_a_file_keeps_the_pause) {
  const std::string missing = directory_.file("no/such/file.conf");
  EXPECT_EQ(read_conf_file(missing.c_str(), settings, "ostreld", conf_read::at_start), std::nullopt);
  read(missing, conf_read::at_start);
  // The value a fresh daemon_settings starts with, which neither read has touched.
  EXPECT_EQ(settings.pause, 1);
}

}  // namespace
}  // namespace ostrel
