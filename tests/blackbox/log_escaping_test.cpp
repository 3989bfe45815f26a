// What reaches the system log of a request's text: every control byte
// escaped, and the backslash too, so that one logged path names one path
// only and no request forges a line. The escaping function's own cases are
// in the unit tests.

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "protocol.hpp"

namespace ostrel_test {
namespace {

class log_escaping_test : public blackbox_test {};

// Each case is served (its file gets the script's output) or refused, and
// the line about it says the path in the escaped form where the case gives
// it. No entry holds a raw control byte, each comes from the daemon, and
// stdout shows each text as received.
TEST_F(log_escaping_test, control_characters_and_backslashes_of_any_request_reach_the_log_escaped) {
  std::string hostile;
  for (int byte = 1; byte < 0x20; ++byte) {
    hostile += static_cast<char>(byte);
  }
  hostile += '\x7f';
  struct escape_case {
    std::string path;
    bool served;
    std::optional<std::string> logged;  // the whole line about it
  };
  const std::string running = "Running upgrade script " + script_path + ", output to ";
  const std::string refused = "Can not open output file: ";
  const std::vector<escape_case> cases = {
      {fixture_dir + "/evil\nFake entry: root login\r\x1b[2J.out", true,
       running + fixture_dir + "/evil\\012Fake entry: root login\\015\\033[2J.out"},
      {fixture_dir + "/a\nb", true, running + fixture_dir + "/a\\012b"},
      {fixture_dir + "/a\\012b", true, running + fixture_dir + "/a\\134012b"},
      {fixture_dir + "/back\\slash", true, running + fixture_dir + "/back\\134slash"},
      {fixture_dir + "/" + hostile + ".out", true, std::nullopt},
      {fixture_dir + "/missing/" + hostile, false, std::nullopt},
      {fixture_dir + "/missing/\n<11>Dec 18 ostreld[1]: forged", false,
       refused + fixture_dir +
           "/missing/\\012<11>Dec 18 ostreld[1]: forged, error: No such file or directory"},
  };
  process& run = start_daemon();
  std::size_t served = 0;
  std::size_t refusals = 0;
  for (const escape_case& escape : cases) {
    SCOPED_TRACE(escape.path);
    send_request(ostrel::upgrade_request_type, escape.path);
    if (escape.served) {
      ASSERT_TRUE(system_log.wait_for("exited with status 0", ++served)) << system_log.dump();
      const std::vector<syslog_entry> ran = system_log.matching("Running upgrade script");
      ASSERT_EQ(ran.size(), served);
      if (escape.logged) {
        EXPECT_EQ(ran.back().text, *escape.logged);
      }
      EXPECT_EQ(read_file(escape.path), "upgraded\n");
    } else {
      ASSERT_TRUE(system_log.wait_for(refused, ++refusals)) << system_log.dump();
      if (escape.logged) {
        EXPECT_EQ(system_log.matching(refused).back().text, *escape.logged);
      }
    }
  }
  stop_daemon();
  ASSERT_TRUE(system_log.wait_for("Stopped " + daemon_path)) << system_log.dump();
  for (const syslog_entry& entry : system_log.entries()) {
    for (const char c : entry.text) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_TRUE(byte >= 0x20 && byte != 0x7f)
          << "raw byte " << static_cast<int>(byte) << " in " << entry.text;
    }
    EXPECT_EQ(entry.pid, run.pid()) << entry.text;
  }
  for (const escape_case& escape : cases) {
    EXPECT_NE(run.out().find("Type:1      " + escape.path + "\n"), std::string::npos)
        << "stdout shows it as received: " << escape.path;
  }
}

}  // namespace
}  // namespace ostrel_test
