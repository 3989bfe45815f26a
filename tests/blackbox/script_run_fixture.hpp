#pragma once

// The fixture of the tests that follow a script's runs: a foreground daemon
// with a configuration file of the test's, a script held until the test
// releases it, and what the system log and the run journal tell of a run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "journal_fixture.hpp"

namespace ostrel_test {

// A type-1 text with the request-id trailer after the path's NUL.
inline std::string with_trailer(const std::string& path, const std::string& trailer) {
  return path + '\0' + trailer;
}

class script_run_test : public blackbox_test {
 protected:
  const std::string conf_path = fixture_dir + "/outcome.conf";
  const std::string ended = "Upgrade script " + script_path;

  void write_conf(std::string_view content) const { write_file(conf_path, content); }

  // What the log said of the script itself ("Upgrade script S ..."), from
  // the from-th entry on: text and severity.
  std::vector<std::pair<std::string, int>> script_entries(std::size_t from) const {
    std::vector<std::pair<std::string, int>> found;
    const std::vector<syslog_entry> entries = system_log.entries();
    for (std::size_t at = from; at < entries.size(); ++at) {
      if (entries[at].text.rfind(ended + " ", 0) == 0) {
        found.emplace_back(entries[at].text, entries[at].severity);
      }
    }
    return found;
  }

  // A daemon in the foreground with conf_path, once it waits for requests.
  process& start_daemon() { return blackbox_test::start_daemon({"-c", conf_path}); }

  // A script that ignores SIGTERM (as does what it starts) and holds until
  // the test writes release.PID, PID being its own, which the record tells.
  // It makes holding.PID once it holds (see wait_holding).
  static void write_held_script() {
    write_script("trap '' TERM\necho holding >" + fixture_dir + "/holding.$$\nwhile [ ! -e " + fixture_dir +
                 "/release.$$ ]; do sleep 0.05; done\n");
  }
  // Whether the held script of script_pid holds, having read its file: a
  // test that replaces the script meanwhile must wait for it.
  static bool wait_holding(pid_t script_pid) {
    const std::string marker = fixture_dir + "/holding." + std::to_string(script_pid);
    return wait_for_file(marker).has_value();
  }
  static void release(pid_t script_pid) {
    write_file(fixture_dir + "/release." + std::to_string(script_pid), "");
  }

  // The record once the daemon runs the script for the serial-th request.
  static std::optional<ostrel::journal_daemon> wait_running(std::uint64_t serial) {
    return wait_for_journal([serial](const ostrel::journal_daemon& record) {
      return record.activity == ostrel::daemon_activity::running && record.serial == serial &&
             record.script_pid > 0;
    });
  }
};

}  // namespace ostrel_test
