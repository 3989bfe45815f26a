/*
 * Checks the reading of a whole configuration: the pause at its start, the name = value lines
 * after it and the list of problems found on the way. The texts of the two large tables go through
 * both the in-memory parser and the file reader, and describe() turns each result into one line,
 * so a single expected string serves both. The other tests cover the limits on listed problems and
 * on the text searched for settings, a failed read, the value kept after a read, and the wording
 * of messages.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config.hpp"
#include "config_text.hpp"
#include "temp_directory.hpp"
#include "unique_fd.hpp"

namespace ostrel {
namespace {

using namespace std::string_literals;

// Keeps a setting with a wrong value ("bad") apart from one that no line names ("-"), as the two
// have different effects after a read.
std::string describe(const setting_reading& reading) {
  switch (reading.status) {
    case setting_status::valid:
      return std::to_string(reading.value);
    case setting_status::bad:
      return "bad";
    case setting_status::absent:
      break;
  }
  return "-";
}

// Everything a parse gives, in one line that a failed comparison shows whole.
std::string describe(const config_settings& settings) {
  std::ostringstream text;
  text << "delay " << (settings.pause ? std::to_string(*settings.pause) : "-") << ", timeout "
       << describe(settings.script_timeout) << ", grace " << describe(settings.script_kill_grace);
  // In list order, so the expected strings also check the order in which problems are reported.
  for (const setting_problem& problem : settings.problems) {
    if (problem.kind == setting_problem_kind::bad_value) {
      text << "; bad " << problem.name << " \"" << problem.value << "\" " << problem.line;
    } else {
      text << "; unknown " << problem.name << ' ' << problem.line;
    }
  }
  // Shown only above zero, which lets the ordinary expected strings leave it out.
  if (settings.unlisted_problems > 0) {
    text << "; " << settings.unlisted_problems << " unlisted";
  }
  return text.str();
}

struct file_closer {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the unique_ptr is the owner, not a gsl::owner
  void operator()(std::FILE* file) const { (void)std::fclose(file); }
};

// What read_config_file makes of a file holding text.
config_settings read_as_file(const std::string& text, int* error = nullptr) {
  // A tmpfile has no name to clean up: it is gone once the deleter closes it.
  const std::unique_ptr<std::FILE, file_closer> file(std::tmpfile());
  config_settings settings;
  // Written through stdio but read back through the descriptor, so the buffer must be flushed and
  // the offset moved to the start, or the reader would begin at the end. An empty text passes:
  // fwrite returns 0, which equals its size.
  if (!file || std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() ||
      std::fflush(file.get()) != 0 || ::lseek(::fileno(file.get()), 0, SEEK_SET) != 0) {
    ADD_FAILURE() << "can not make a temporary file";
    return settings;
  }
  const int read_error = read_config_file(::fileno(file.get()), settings);
  if (error) {
    *error = read_error;
  }
  return settings;
}

struct text_case {
  std::string text;
  std::string expected;
};

// The forms configuration files had before settings existed: the pause is
// what it always was, and nothing in them reads as a setting.
TEST(config_text_test, files_without_settings_keep_their_pause) {
  // The rest of the line that holds the pause is not searched for settings: "5 script_timeout = 9"
  // gives a delay of 5 and no timeout.
  const text_case cases[] = {
      {" 42 seconds please", "delay 42, timeout -, grace -"},
      {"7", "delay 7, timeout -, grace -"},
      {"+3", "delay 3, timeout -, grace -"},
      {"\n\t\v\f\r 5\n", "delay 5, timeout -, grace -"},
      {"0", "delay 0, timeout -, grace -"},
      {"-0", "delay 0, timeout -, grace -"},
      {"2147483647", "delay 2147483647, timeout -, grace -"},
      {"00000000000000000012", "delay 12, timeout -, grace -"},
      {"12abc", "delay 12, timeout -, grace -"},
      {"", "delay -, timeout -, grace -"},
      {"   ", "delay -, timeout -, grace -"},
      {"abc 12", "delay -, timeout -, grace -"},
      {"+", "delay -, timeout -, grace -"},
      {"- 5", "delay -, timeout -, grace -"},
      {"-5", "delay -, timeout -, grace -"},
      {"-2147483648", "delay -, timeout -, grace -"},
      {"2147483648", "delay -, timeout -, grace -"},
      {"99999999999", "delay -, timeout -, grace -"},
      {"99999999999999999999999999999999999999", "delay -, timeout -, grace -"},
      {"30\npause between two cycles\nset by the operator\n", "delay 30, timeout -, grace -"},
      {"30 # seconds\n", "delay 30, timeout -, grace -"},
      {"# pause\n30\n", "delay -, timeout -, grace -"},
      {"10=script_timeout=5\n", "delay 10, timeout -, grace -"},
      {"5 script_timeout = 9\n", "delay 5, timeout -, grace -"},
      {"+\nsecond line\n", "delay -, timeout -, grace -"},
      {"8\x00script_timeout = 1"s, "delay 8, timeout -, grace -"},
  };
  for (const text_case& c : cases) {
    const config_settings parsed = parse_config_text(c.text);
    EXPECT_EQ(describe(parsed), c.expected) << '"' << c.text << '"';
    // Holds the pause-only parser and the whole-text parser to the same answer.
    EXPECT_EQ(parsed.pause, parse_pause_text(c.text)) << '"' << c.text << '"';
    EXPECT_EQ(describe(read_as_file(c.text)), c.expected) << '"' << c.text << '"';
  }
}

TEST(config_text_test, reads_settings_and_reports_their_problems) {
  // The last line that names a setting decides: 1 and then x ends as bad, x and then 3 ends as 3,
  // with the problem still listed. Values are stricter than the pause, so +1 and 5x are bad here
  // though a pause of +3 or 12abc is accepted. The name ends at the first '=', which makes the
  // value of "script_timeout == 5" the text "= 5". A line whose left side can't be a name, such as
  // "2nd = x", is plain text and no problem.
  const text_case cases[] = {
      {"10\nscript_timeout = 300\nscript_kill_grace = 5\n", "delay 10, timeout 300, grace 5"},
      {"script_timeout=1\nscript_kill_grace=0", "delay -, timeout 1, grace 0"},
      {"10\n \t script_timeout\t=\t300 \t\n", "delay 10, timeout 300, grace -"},
      {"5\nscript_timeout = 60 # one minute\nscript_kill_grace = 2#\n", "delay 5, timeout 60, grace 2"},
      {"5\n# script_timeout = 60\n  #script_kill_grace = 1\n", "delay 5, timeout -, grace -"},
      {"5\r\nscript_timeout = 60\r\nscript_kill_grace = 2\r\n", "delay 5, timeout 60, grace 2"},
      {"5\n\nscript_timeout = 007\nscript_kill_grace = 2147483647\n", "delay 5, timeout 7, grace 2147483647"},
      {"script_timeout = 1\nscript_timeout = 2\n", "delay -, timeout 2, grace -"},
      {"script_timeout = 1\nscript_timeout = x\n",
       "delay -, timeout bad, grace -; bad script_timeout \"x\" 2"},
      {"script_timeout = x\nscript_timeout = 3\n", "delay -, timeout 3, grace -; bad script_timeout \"x\" 1"},
      {"1\nscript_timeout =\nscript_kill_grace = # none\n",
       "delay 1, timeout bad, grace bad; bad script_timeout \"\" 2; bad script_kill_grace \"\" 3"},
      {"1\nscript_timeout = -1\nscript_kill_grace = +1\n",
       "delay 1, timeout bad, grace bad; bad script_timeout \"-1\" 2; bad script_kill_grace \"+1\" 3"},
      {"script_timeout = 2147483648\nscript_kill_grace = 99999999999999999999\n",
       "delay -, timeout bad, grace bad; bad script_timeout \"2147483648\" 1; "
       "bad script_kill_grace \"99999999999999999999\" 2"},
      {"script_timeout = 1.5\nscript_timeout = 5 6\nscript_timeout = 5x\nscript_timeout = 0x10\n",
       "delay -, timeout bad, grace -; bad script_timeout \"1.5\" 1; bad script_timeout \"5 6\" 2; "
       "bad script_timeout \"5x\" 3; bad script_timeout \"0x10\" 4"},
      {"script_timeout == 5\n", "delay -, timeout bad, grace -; bad script_timeout \"= 5\" 1"},
      {"script_timeout = 5\x00"s, "delay -, timeout bad, grace -; bad script_timeout \"5\x00\" 1"s},
      {"5\nscript-timeout = 10\nScript_Timeout = 1\nfoo.bar=\n_x = y # z\n",
       "delay 5, timeout -, grace -; unknown script-timeout 2; unknown Script_Timeout 3; unknown foo.bar 4; "
       "unknown _x 5"},
      {"5\nthis line = is text\n= 5\nscript_timeout\nscript_timeout 5\n2nd = x\nscript_timeout # = 5\n",
       "delay 5, timeout -, grace -"},
  };
  for (const text_case& c : cases) {
    EXPECT_EQ(describe(parse_config_text(c.text)), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(describe(read_as_file(c.text)), c.expected) << '"' << c.text << '"';
  }
}

TEST(config_text_test, lists_a_bounded_number_of_shortened_problems) {
  std::string text = "5\n" + std::string(300, 'n') + " = " + std::string(300, 'v') + "\n";
  for (int i = 0; i < 30; ++i) {
    text += "unknown_" + std::to_string(i) + " = 1\n";
  }
  // The bad values come last, so that they fall past the end of the list. The final 9 makes the
  // timeout valid again, but the 0x9 before it still counts as a bad value.
  text += "script_kill_grace = x\nscript_timeout = 9\nscript_timeout = 0x9\nscript_timeout = 9\n";
  const config_settings settings = parse_config_text(text);
  EXPECT_EQ(settings.pause, 5);
  EXPECT_EQ(describe(settings.script_timeout), "9");
  EXPECT_EQ(describe(settings.script_kill_grace), "bad");
  // Bad values past the list still make the file wrong for -t.
  EXPECT_EQ(settings.bad_values, 2U);
  ASSERT_EQ(settings.problems.size(), listed_problems_max);
  // 33 is the long name, the 30 unknown names and the 2 bad values.
  EXPECT_EQ(settings.unlisted_problems, 33 - listed_problems_max);
  EXPECT_EQ(settings.problems[0].name, std::string(problem_text_max, 'n') + "...");
  EXPECT_EQ(settings.problems[0].line, 2);
  EXPECT_EQ(settings.problems[1].name, "unknown_0");
  // The long name takes index 0, so unknown_0 is at index 1 and the last listed entry, at
  // listed_problems_max - 1, has a number one lower than its index.
  EXPECT_EQ(settings.problems.back().name, "unknown_" + std::to_string(listed_problems_max - 2));

  const config_settings long_value = parse_config_text("script_kill_grace = " + std::string(200, '7'));
  ASSERT_EQ(long_value.problems.size(), 1U);
  EXPECT_EQ(long_value.problems[0].value, std::string(problem_text_max, '7') + "...");
}

TEST(config_text_test, the_file_reader_finds_the_pause_past_its_limit_and_settings_within_it) {
  // As parse_pause_file does, the pause is found after any amount of white space.
  std::string padded(config_text_max + 1000, ' ');
  padded += "9\nscript_timeout = 4\n";
  // The pause is still found, but the timeout line lies beyond config_text_max and is not taken.
  EXPECT_EQ(describe(read_as_file(padded)), "delay 9, timeout -, grace -");

  // Settings count up to the limit, lines split across reads included.
  std::string long_file = "5\n";
  // Each line adds 41 bytes, so the loop ends with 60 to 100 bytes left before the limit. That
  // leaves room for the 22 bytes of the grace line and keeps the filler length below, an unsigned
  // subtraction, from wrapping.
  while (long_file.size() < config_text_max - 100) {
    long_file += "a line of text that is no setting at all\n";
  }
  long_file += "script_kill_grace = 3\n";
  // The filler ends 5 bytes short of the limit and the line break takes one more, so only "scri"
  // of the timeout line is within it. That piece has no '=', so the file reader gives neither a
  // setting nor a problem for it.
  long_file += std::string(config_text_max - long_file.size() - 5, '#') + "\nscript_timeout = 77\n";
  EXPECT_EQ(describe(read_as_file(long_file)), "delay 5, timeout -, grace 3");
  // The in-memory parser is not held to that limit and finds the 77.
  EXPECT_EQ(describe(parse_config_text(long_file)), "delay 5, timeout 77, grace 3");
}

TEST(config_text_test, the_file_reader_reports_a_failed_read) {
  const ostrel_support::temp_directory temp("config-text-test");
  // A directory can be opened for reading, but read() on it fails with EISDIR: a failed read that
  // needs no special device.
  const unique_fd directory(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.valid());
  config_settings settings;
  // Set beforehand to show that a failed read clears the caller's settings and leaves no stale
  // pause.
  settings.pause = 1;
  EXPECT_EQ(read_config_file(directory.get(), settings), EISDIR);
  EXPECT_EQ(describe(settings), "delay -, timeout -, grace -");

  // Starts at -1 so that the 0 checked below can only come from the reader.
  int error = -1;
  EXPECT_EQ(describe(read_as_file("3\nscript_timeout = 1\n", &error)), "delay 3, timeout 1, grace -");
  EXPECT_EQ(error, 0);
}

TEST(config_text_test, a_setting_after_a_read_keeps_the_previous_value_only_when_bad) {
  struct {
    setting_reading reading;
    std::int32_t expected = 0;
  } const cases[] = {
      {{setting_status::valid, 0}, 0},
      {{setting_status::valid, 45}, 45},
      {{setting_status::bad, 0}, 12},
      {{setting_status::absent, 0}, 30},
  };
  for (const auto& c : cases) {
    // 12 is the previous value and 30 the default. A bad reading gives 12, an absent one 30, and a
    // valid 0 is used as it is, not taken for a missing value.
    EXPECT_EQ(setting_after_read(c.reading, 12, 30), c.expected) << describe(c.reading);
  }
}

TEST(config_text_test, problem_messages_name_the_setting_line_and_file) {
  // "x\x7fy = 1" is no setting: a name holds no control byte.
  const config_settings settings = parse_config_text(
      "1\nscript_timeout = soon\nscript_kill_grace = \x1b[2J\n"
      "retries = 3\nx\x7fy = 1\n");
  ASSERT_EQ(settings.problems.size(), 3U);
  const char* path = "/etc/ostrel/ostreld.conf";
  EXPECT_EQ(setting_problem_message(settings.problems[0], path),
            "Bad value for setting script_timeout in config file /etc/ostrel/ostreld.conf, line 2: \"soon\"");
  // The escape byte in the value comes out as the four characters \033, so the message can't pass
  // a terminal sequence on to whoever reads it.
  EXPECT_EQ(setting_problem_message(settings.problems[1], path),
            "Bad value for setting script_kill_grace in config file /etc/ostrel/ostreld.conf, line 3: "
            "\"\\033[2J\"");
  EXPECT_EQ(setting_problem_message(settings.problems[2], path),
            "Unknown setting retries in config file /etc/ostrel/ostreld.conf, line 4");
  EXPECT_EQ(unlisted_problems_message(7, path),
            "7 more setting problems in config file /etc/ostrel/ostreld.conf not listed");
}

}  // namespace
}  // namespace ostrel
