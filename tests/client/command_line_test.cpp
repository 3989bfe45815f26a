/*
 * Runs the command-line parser in process and compares the returned outcome with tables of
 * expected results. Each table row gives the words after the program name, and parse turns them
 * into an argv and calls parse_command_line with two fixed defaults, so a result holding a default
 * shows that the option was absent. An accepted line yields a command; a refused one yields an
 * error text, or an empty one when getopt has already written its complaint to stderr, which the
 * tests then capture. The last three tests call the number, path and help text helpers directly,
 * without an argv.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "child.hpp"
#include "command_line.hpp"
#include "stream_capture.hpp"

namespace ostrelctl {
namespace {

// The two defaults differ from each other and from the paths given in the cases, so a field that
// took the wrong default or ignored its option shows up as a mismatch.
constexpr const char* default_key = "/default/key";
constexpr const char* default_state_dir = "/default/state";

// Takes words by value because it puts the program name in front, which must not change the
// caller's table: {"status"} becomes {"ostrelctl", "status"}. The vector from argv_of has one
// entry more than argc may count, hence the minus 1; here argc is 2. Dropping the subtraction
// would hand the parser an operand that nobody typed.
parse_outcome parse(std::vector<std::string> words) {
  words.insert(words.begin(), "ostrelctl");
  std::vector<char*> argv = ostrel_support::argv_of(words);
  return parse_command_line(static_cast<int>(argv.size()) - 1, argv.data(), default_key, default_state_dir);
}

// One accepted line and the fields it must produce. The expected type is 0 for status, 1 for
// upgrade and the typed number for send; argument holds the output path of upgrade or the text of
// send.
struct accepted_case {
  std::vector<std::string> words;
  action what;
  long type;
  std::string argument;
  bool nowait;
  std::string key_file_path;
};

TEST(parse_command_line_test, accepts_the_commands_and_options) {
  // In the row with two key files, "--key" is a prefix of --key-file and "--no" of --nowait, so
  // "/b" replaces "/a" and nowait becomes true. An empty text is a valid thing to send, unlike an
  // empty output path, which the next test refuses. The row with 9223372036854775807 equals
  // LONG_MAX only where long has 64 bits.
  const std::vector<accepted_case> cases = {
      {{"status"}, action::status, 0, "", false, default_key},
      {{"upgrade", "out.txt"}, action::upgrade, 1, "out.txt", false, default_key},
      {{"send", "5", "hello world"}, action::send, 5, "hello world", false, default_key},
      {{"send", "1", ""}, action::send, 1, "", false, default_key},
      {{"send", "9223372036854775807", "x"}, action::send, LONG_MAX, "x", false, default_key},
      {{"--nowait", "upgrade", "/tmp/o"}, action::upgrade, 1, "/tmp/o", true, default_key},
      // GNU rules: options after the operands, "=" or the next word, prefixes,
      // the last of a repeated option.
      {{"status", "--key-file", "/k"}, action::status, 0, "", false, "/k"},
      {{"--key-file=/a", "--key=/b", "--no", "send", "9", "x"}, action::send, 9, "x", true, "/b"},
      // "--" lets a text or path start with a dash.
      {{"send", "2", "--", "-x"}, action::send, 2, "-x", false, default_key},
      {{"upgrade", "--", "-out"}, action::upgrade, 1, "-out", false, default_key},
      // --help and --version answer whatever else is on the line; help first.
      {{"upgrade", "-h"}, action::help, 0, "", false, default_key},
      {{"bogus", "words", "--help"}, action::help, 0, "", false, default_key},
      {{"-V", "status"}, action::version, 0, "", false, default_key},
      {{"-V", "-h"}, action::help, 0, "", false, default_key},
      {{"--vers"}, action::version, 0, "", false, default_key},
  };
  // All rows run in one process, and getopt keeps its position in global variables. The parser
  // therefore has to start afresh on every call; a leftover position would make a later row fail
  // although that row is fine on its own.
  for (const accepted_case& expected : cases) {
    // Adds the words of the row to any failure message below, since the line number alone is the
    // same for every row.
    SCOPED_TRACE(::testing::PrintToString(expected.words));
    const parse_outcome outcome = parse(expected.words);
    // ASSERT, because the lines below dereference the optional. A row refused by mistake ends the
    // whole test here, with the parser's error as the message.
    ASSERT_TRUE(outcome.command.has_value()) << outcome.error;
    EXPECT_EQ(outcome.command->what, expected.what);
    // Help and version rows carry 0 and "" only to fill the struct; type and argument are not
    // compared for them. The options nowait and key_file_path are still compared.
    if (expected.what != action::help && expected.what != action::version) {
      EXPECT_EQ(outcome.command->type, expected.type);
      EXPECT_EQ(outcome.command->argument, expected.argument);
    }
    EXPECT_EQ(outcome.command->nowait, expected.nowait);
    EXPECT_EQ(outcome.command->key_file_path, expected.key_file_path);
  }
}

// Commands, unlike long options, cannot be shortened: "stat" is unknown, while "--vers" is
// accepted in the test above. Surplus operands are reported by the first one too many, so "upgrade
// a b" names 'b'.
TEST(parse_command_line_test, refuses_what_makes_no_sense) {
  struct refused_case {
    std::vector<std::string> words;
    std::string error;  // empty: getopt's own diagnostic on stderr
  };
  const std::vector<refused_case> cases = {
      {{}, "missing command"},
      {{"stat"}, "unknown command 'stat'"},
      {{"upgrade"}, "missing operand for 'upgrade'"},
      {{"send", "5"}, "missing operand for 'send'"},
      {{"status", "extra"}, "extra operand 'extra'"},
      {{"upgrade", "a", "b"}, "extra operand 'b'"},
      {{"upgrade", ""}, "the output PATH must not be empty"},
      {{"send", "0", "x"}, "invalid request type '0': a number from 1 to 9223372036854775807"},
      {{"send", "x", "y"}, "invalid request type 'x': a number from 1 to 9223372036854775807"},
      {{"--bogus", "status"}, ""},
      {{"-x", "status"}, ""},
      {{"status", "--key-file"}, ""},
      {{"--nowait=1", "status"}, ""},
      {{"send", "2", "-x"}, ""},  // an option, unless after "--"
  };
  // Must be set up before the loop, since getopt writes its diagnostics during the parse calls.
  // One capture collects the output of all rows.
  ostrel_support::stream_capture err(STDERR_FILENO);
  for (const refused_case& expected : cases) {
    SCOPED_TRACE(::testing::PrintToString(expected.words));
    const parse_outcome outcome = parse(expected.words);
    // EXPECT is enough here because nothing is dereferenced, so one wrong row does not hide the
    // others.
    EXPECT_FALSE(outcome.command.has_value());
    EXPECT_EQ(outcome.error, expected.error);
  }
  // The text is the sum of all rows, so these searches show that a diagnostic was printed, not by
  // which row. "requires an argument" belongs to the row where --key-file is the last word and has
  // no path after it.
  const std::string diagnostics = err.text();
  EXPECT_NE(diagnostics.find("'--bogus'"), std::string::npos) << diagnostics;
  EXPECT_NE(diagnostics.find("requires an argument"), std::string::npos) << diagnostics;
}

// Checks the options that suit only some commands, first on lines where they fit, then on lines
// where they do not, and finally the metrics command with its output file. New options need rows
// in both tables.
TEST(parse_command_line_test, takes_the_waiting_and_state_options_where_they_fit) {
  struct waiting_case {
    std::vector<std::string> words;
    action what;
    bool wait;
    // Empty means that no --timeout was given, which is different from any number: 0 is itself
    // refused below.
    std::optional<long> timeout_seconds;
    bool json;
    std::string state_dir_path;
  };
  const std::vector<waiting_case> cases = {
      {{"upgrade", "/o"}, action::upgrade, false, std::nullopt, false, default_state_dir},
      {{"upgrade", "--wait", "/o"}, action::upgrade, true, std::nullopt, false, default_state_dir},
      {{"--wait", "--timeout", "30", "upgrade", "/o"}, action::upgrade, true, 30, false, default_state_dir},
      {{"upgrade", "/o", "--timeout=31536000", "--wait"},
       action::upgrade,
       true,
       31536000,
       false,
       default_state_dir},
      {{"--state-dir=/tmp/s", "upgrade", "--wait", "/o"},
       action::upgrade,
       true,
       std::nullopt,
       false,
       "/tmp/s"},
      {{"status", "--json"}, action::status, false, std::nullopt, true, default_state_dir},
      {{"--state-dir", "/a", "--state-dir", "/b", "status"},
       action::status,
       false,
       std::nullopt,
       false,
       "/b"},
      {{"--wait", "--help"}, action::help, true, std::nullopt, false, default_state_dir},
      {{"upgrade", "--json", "--wait", "/o"}, action::upgrade, true, std::nullopt, true, default_state_dir},
  };
  for (const waiting_case& expected : cases) {
    SCOPED_TRACE(::testing::PrintToString(expected.words));
    const parse_outcome outcome = parse(expected.words);
    ASSERT_TRUE(outcome.command.has_value()) << outcome.error;
    EXPECT_EQ(outcome.command->what, expected.what);
    EXPECT_EQ(outcome.command->wait, expected.wait);
    // Presence is compared first and the values only if both sides have one. A timeout on one side
    // alone thus fails at this line instead of dereferencing an empty optional.
    EXPECT_EQ(outcome.command->timeout.has_value(), expected.timeout_seconds.has_value());
    if (outcome.command->timeout && expected.timeout_seconds) {
      EXPECT_EQ(outcome.command->timeout->count(), *expected.timeout_seconds);
    }
    EXPECT_EQ(outcome.command->json, expected.json);
    EXPECT_EQ(outcome.command->state_dir_path, expected.state_dir_path);
  }

  // Starts with the closing quote because the rows end in the bad value: "invalid timeout '0" plus
  // this gives "invalid timeout '0': a whole number of seconds from 1 to 31536000". The tail for
  // ids, bad_id, starts with the colon instead, so its rows close the quote themselves.
  const std::string bad_timeout = "': a whole number of seconds from 1 to 31536000";
  const std::string bad_id = ": 1 to 64 letters, digits, '.', '_', ':' and '-'";
  const std::string json_only =
      "--json works only with 'status', 'queue', 'cancel', 'wait' and 'upgrade --wait'";
  struct refused_case {
    std::vector<std::string> words;
    std::string error;
  };
  // The rows sit on the edges of the rules. A timeout of 31536000 is accepted above and 31536001
  // refused here; an id of 65 letters is one over the limit; ".." is refused although a dot is an
  // allowed character. The command wait needs exactly one of --id and --serial, so giving neither
  // and giving both end in the same error.
  const std::vector<refused_case> refused = {
      {{"send", "--wait", "2", "x"}, "--wait works only with 'upgrade'"},
      {{"status", "--wait"}, "--wait works only with 'upgrade'"},
      {{"upgrade", "--timeout=5", "/o"}, "--timeout needs --wait"},
      {{"upgrade", "--wait", "--timeout=0", "/o"}, "invalid timeout '0" + bad_timeout},
      {{"upgrade", "--wait", "--timeout=31536001", "/o"}, "invalid timeout '31536001" + bad_timeout},
      {{"upgrade", "--wait", "--timeout=1.5", "/o"}, "invalid timeout '1.5" + bad_timeout},
      {{"upgrade", "--wait", "--timeout=-3", "/o"}, "invalid timeout '-3" + bad_timeout},
      {{"upgrade", "--json", "/o"}, json_only},
      {{"send", "--json", "1", "x"}, json_only},
      {{"status", "--id=x"}, "--id works only with 'wait'"},
      {{"upgrade", "--serial=2", "/o"}, "--serial works only with 'wait'"},
      {{"wait", "--timeout=5"}, "wait needs either --id or --serial"},
      {{"wait", "--id=a", "--serial=2"}, "wait needs either --id or --serial"},
      {{"wait", "--id=a b"}, "invalid request id 'a b'" + bad_id},
      {{"wait", "--id=" + std::string(65, 'a')},
       "invalid request id '" + std::string(65, 'a') + "'" + bad_id},
      {{"wait", "--serial=0"}, "invalid serial '0': a run's serial, from 1"},
      {{"wait", "--serial=-1"}, "invalid serial '-1': a run's serial, from 1"},
      {{"wait", "--id=a", "x"}, "extra operand 'x'"},
      {{"wait", "--wait", "--id=a"}, "--wait works only with 'upgrade'"},
      {{"cancel"}, "missing operand for 'cancel'"},
      {{"cancel", ".."}, "invalid request id '..'" + bad_id},
      {{"cancel", "a/b"}, "invalid request id 'a/b'" + bad_id},
      {{"queue", "x"}, "extra operand 'x'"},
      {{"--state-dir=", "status"}, "the state directory must not be empty"},
      {{"status", "--output=/m.prom"}, "--output works only with 'metrics'"},
      {{"metrics", "--output="}, "the output FILE must not be empty"},
      {{"metrics", "--json"}, "--json works only with 'status', 'queue', 'cancel', 'wait' and 'upgrade --wait'"},
      {{"metrics", "extra"}, "extra operand 'extra'"},
  };
  for (const refused_case& expected : refused) {
    SCOPED_TRACE(::testing::PrintToString(expected.words));
    const parse_outcome outcome = parse(expected.words);
    EXPECT_FALSE(outcome.command.has_value());
    EXPECT_EQ(outcome.error, expected.error);
  }

  const parse_outcome metrics = parse({"--state-dir=/s", "metrics", "--output", "/m/ostreld.prom"});
  ASSERT_TRUE(metrics.command.has_value()) << metrics.error;
  EXPECT_EQ(metrics.command->what, action::metrics);
  EXPECT_EQ(metrics.command->output_path, "/m/ostreld.prom");
  EXPECT_EQ(metrics.command->state_dir_path, "/s");
  // Without --output the path is empty. As an explicit "--output=" is refused above, an empty
  // output_path in an accepted command can only mean that the option was not given.
  const parse_outcome printed = parse({"metrics"});
  ASSERT_TRUE(printed.command.has_value()) << printed.error;
  EXPECT_EQ(printed.command->output_path, "");
}

// Covers the commands that name a request or a run. The id "-a.b_c:d" is valid but needs "--"
// before it, or getopt would read it as options. The path "rel/out.log" comes back as typed, so
// the parser does not make it absolute.
TEST(parse_command_line_test, takes_the_queue_cancel_and_wait_commands) {
  struct command_case {
    std::vector<std::string> words;
    action what;
    std::string request_id;
    // 0 stands for no serial given, which cannot be confused with a real one because "--serial=0"
    // is refused. The large serial in the table does not fit in 32 bits, so a narrower type on the
    // way would change it.
    std::uint64_t serial;
    std::string run_path;
    std::optional<long> timeout_seconds;
  };
  const std::vector<command_case> cases = {
      {{"queue"}, action::queue, "", 0, "", std::nullopt},
      {{"cancel", "ctl-12-345"}, action::cancel, "ctl-12-345", 0, "", std::nullopt},
      {{"cancel", "--", "-a.b_c:d"}, action::cancel, "-a.b_c:d", 0, "", std::nullopt},
      {{"wait", "--id", "myapp-1"}, action::wait, "myapp-1", 0, "", std::nullopt},
      {{"--timeout=9", "wait", "--id=x", "--path", "rel/out.log"}, action::wait, "x", 0, "rel/out.log", 9},
      {{"wait", "--serial=18446744073709551"}, action::wait, "", 18446744073709551U, "", std::nullopt},
  };
  for (const command_case& expected : cases) {
    SCOPED_TRACE(::testing::PrintToString(expected.words));
    const parse_outcome outcome = parse(expected.words);
    ASSERT_TRUE(outcome.command.has_value()) << outcome.error;
    EXPECT_EQ(outcome.command->what, expected.what);
    EXPECT_EQ(outcome.command->request_id, expected.request_id);
    EXPECT_EQ(outcome.command->serial, expected.serial);
    EXPECT_EQ(outcome.command->run_path, expected.run_path);
    EXPECT_EQ(outcome.command->timeout.has_value(), expected.timeout_seconds.has_value());
    EXPECT_FALSE(outcome.command->wait) << "the option --wait is upgrade's";
  }
}

// --wait sets the exit statuses of the whole command, a usage error's too, so
// the parser tells it also for a line it refuses, as getopt reads options.
TEST(parse_command_line_test, tells_whether_wait_and_json_were_given_on_any_line) {
  // The wait and json members are compared with the flags of the outcome, not of the command,
  // because those flags have to be right even when accepted is false and there is no command to
  // look into.
  struct given_case {
    std::vector<std::string> words;
    bool accepted;
    bool wait;
    bool json;
  };
  // In "--key-file --wait upgrade /o" the word --wait is taken as the key file's path, so no wait
  // is recorded. In "-- wait --id=a" the "--" turns --id=a into an operand; the line is refused,
  // yet its command is wait, so the flag is true.
  const std::vector<given_case> cases = {
      {{"upgrade", "--wait", "/o"}, true, true, false},
      {{"upgrade", "--wait", "--json", "/o"}, true, true, true},
      {{"upgrade", "/o"}, true, false, false},
      {{"status", "--json"}, true, false, true},
      {{"upgrade", "--wait"}, false, true, false},
      {{"upgrade", "--wait", "--json", "a", "b"}, false, true, true},
      {{"status", "--wait"}, false, true, false},
      {{"upgrade", "--wait", "--timeout=0", "/o"}, false, true, false},
      // Past bad options, and by any prefix.
      {{"--bogus", "upgrade", "--wa", "/o"}, false, true, false},
      {{"-x", "--bad", "--js", "upgrade", "--wait", "/o"}, false, true, true},
      {{"upgrade", "--wait", "/o", "--timeout"}, false, true, false},
      // Not an option: after "--", or the argument of another option.
      {{"upgrade", "--", "--wait"}, true, false, false},
      {{"--bogus", "upgrade", "--", "--wait"}, false, false, false},
      {{"--key-file", "--wait", "upgrade", "/o"}, true, false, false},
      {{"upgrade", "--json", "/o"}, false, false, true},
      // The command wait is a wait, however its line goes wrong.
      {{"wait", "--id=a"}, true, true, false},
      {{"--json", "wait", "--bogus", "--id=a"}, false, true, true},
      {{"wait"}, false, true, false},
      {{"--", "wait", "--id=a"}, false, true, false},
      {{"queue", "--json"}, true, false, true},
  };
  ostrel_support::stream_capture err(STDERR_FILENO);
  for (const given_case& expected : cases) {
    SCOPED_TRACE(::testing::PrintToString(expected.words));
    const parse_outcome outcome = parse(expected.words);
    EXPECT_EQ(outcome.command.has_value(), expected.accepted) << outcome.error;
    EXPECT_EQ(outcome.wait_given, expected.wait);
    EXPECT_EQ(outcome.json_given, expected.json);
    // The command wait is left out because the two flags differ there on purpose: wait_given is
    // true, while command->wait stays false, as the test above demands. For the other commands
    // both must agree.
    if (outcome.command && outcome.command->what != action::wait) {
      EXPECT_EQ(outcome.command->wait, expected.wait);
    }
  }
  (void)err.text();

  // Reading on past a bad option still tells only the first.
  ostrel_support::stream_capture second_err(STDERR_FILENO);
  (void)parse({"--bogus", "-x", "--bad", "upgrade", "--wait", "/o"});
  const std::string diagnostics = second_err.text();
  EXPECT_NE(diagnostics.find("'--bogus'"), std::string::npos) << diagnostics;
  EXPECT_EQ(diagnostics.find("'--bad'"), std::string::npos) << diagnostics;
  // One newline means one diagnostic in total, which also rules out a message about -x that the
  // search for '--bad' would miss.
  EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 1) << diagnostics;
}

// Stricter than strtol, which would skip the space in " 1", take the sign of "+1" and stop quietly
// at the x of "1x". Leading zeros are allowed, so "007" is 7. The value 9223372036854775808 is one
// past LONG_MAX and must be refused, not clamped to it.
TEST(parse_request_type_test, takes_positive_decimal_longs_only) {
  EXPECT_EQ(parse_request_type("1"), 1);
  EXPECT_EQ(parse_request_type("007"), 7);
  EXPECT_EQ(parse_request_type("9223372036854775807"), LONG_MAX);
  for (const char* text : {"", "0", "-1", "+1", " 1", "1 ", "1x", "0x10", "9223372036854775808", "1e3"}) {
    EXPECT_FALSE(parse_request_type(text).has_value()) << '"' << text << '"';
  }
}

// The join works on the text alone: "./" and "../" stay in the result. An absolute path is
// returned as it is, and a slash is added only when the directory does not end in one, so "/" and
// "out.txt" give "/out.txt", not "//out.txt".
TEST(make_absolute_test, joins_relative_paths_to_the_working_directory) {
  struct join_case {
    const char* path;
    const char* working_directory;
    const char* expected;
  };
  for (const join_case& c : std::vector<join_case>{
           {"/var/out", "/home/u", "/var/out"},
           {"out.txt", "/home/u", "/home/u/out.txt"},
           {"out.txt", "/", "/out.txt"},
           {"sub/dir/f", "/home/u/", "/home/u/sub/dir/f"},
           {"../f", "/home/u", "/home/u/../f"},  // left to the daemon's open
           {"./a b;c", "/tmp", "/tmp/./a b;c"},
       }) {
    EXPECT_EQ(make_absolute(c.path, c.working_directory), c.expected)
        << c.path << " in " << c.working_directory;
  }
}

TEST(help_text_test, names_the_program_and_the_default_key_file) {
  const std::string text = help_text("/usr/bin/ostrelctl", "/etc/key", "/run/somewhere");
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this line. The program appears with the full path it was given.
  EXPECT_EQ(text.rfind("Usage: /usr/bin/ostrelctl [OPTION]... upgrade PATH\n", 0), 0U) << text;
  EXPECT_NE(text.find("(default /etc/key)"), std::string::npos) << text;
  EXPECT_NE(text.find("(default /run/somewhere)"), std::string::npos) << text;
  // Only the beginning is fixed, so the rest of the text can change without touching this test.
  EXPECT_EQ(version_text().rfind("ostrelctl (ostrel) ", 0), 0U);
}

}  // namespace
}  // namespace ostrelctl
