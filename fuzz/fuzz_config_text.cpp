// The configuration file with settings: any bytes it may hold.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "config_text.hpp"
#include "unique_fd.hpp"

namespace {

// Aborts in every build, unlike assert, so the fuzzer records the input as a crash.
void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

// The value counts only when the status is valid; otherwise two readings with the same status are
// equal whatever it holds.
bool same_reading(const ostrel::setting_reading& a, const ostrel::setting_reading& b) {
  return a.status == b.status && (a.status != ostrel::setting_status::valid || a.value == b.value);
}

// The sizes are compared first, so the loop below can index both lists.
bool same_settings(const ostrel::config_settings& a, const ostrel::config_settings& b) {
  if (a.pause != b.pause || a.pause_problem != b.pause_problem || a.pause_line != b.pause_line ||
      !same_reading(a.script_timeout, b.script_timeout) ||
      !same_reading(a.script_kill_grace, b.script_kill_grace) || a.problems.size() != b.problems.size() ||
      a.unlisted_problems != b.unlisted_problems || a.bad_values != b.bad_values) {
    return false;
  }
  for (std::size_t i = 0; i < a.problems.size(); ++i) {
    if (a.problems[i].kind != b.problems[i].kind || a.problems[i].name != b.problems[i].name ||
        a.problems[i].value != b.problems[i].value || a.problems[i].line != b.problems[i].line) {
      return false;
    }
  }
  return true;
}

// Zero is allowed; only a valid reading must hold a number that isn't negative.
void check_reading(const ostrel::setting_reading& reading) {
  check(reading.status != ostrel::setting_status::valid || reading.value >= 0);
}

}  // namespace

// Parses the input and checks what must hold for any text, then parses it again with a line added
// and once more through a file, comparing both with the first result.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ostrel::config_settings settings = ostrel::parse_config_text(text);

  // The pause is read exactly as it was before settings existed.
  check(settings.pause == ostrel::parse_pause_text(text));
  // A reason exactly when there is no pause, on a line of the text.
  check(settings.pause.has_value() == (settings.pause_problem == ostrel::pause_fault::none));
  check(settings.pause_line >= 1 &&
        static_cast<std::size_t>(settings.pause_line) <=
            static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  check_reading(settings.script_timeout);
  check_reading(settings.script_kill_grace);
  check(settings.problems.size() <= ostrel::listed_problems_max);
  // Problems go unlisted only once the list is full.
  check(settings.unlisted_problems == 0 || settings.problems.size() == ostrel::listed_problems_max);
  std::size_t bad_values = 0;
  int previous_line = 0;
  for (const ostrel::setting_problem& problem : settings.problems) {
    bad_values += problem.kind == ostrel::setting_problem_kind::bad_value ? 1 : 0;
    // Lines must strictly rise, so a line gives at most one listed problem. Starting from 0 makes
    // the first line at least 1.
    check(problem.line > previous_line && !problem.name.empty());
    check(problem.name.size() <= ostrel::problem_text_max + 3 &&
          problem.value.size() <= ostrel::problem_text_max + 3);
    check(problem.kind == ostrel::setting_problem_kind::bad_value || problem.value.empty());
    previous_line = problem.line;
  }
  // With nothing unlisted the list is complete and the counts must match. Otherwise some bad
  // values may be among the unlisted, so the listed ones are only a lower bound.
  check(settings.unlisted_problems > 0 ? settings.bad_values >= bad_values
                                       : settings.bad_values == bad_values);
  // Holds one way only: a bad value may also belong to another setting.
  check(settings.script_timeout.status != ostrel::setting_status::bad || settings.bad_values > 0);

  // A setting added on a line of its own wins and changes nothing else.
  std::string extended(text);
  // The leading newline ends an unfinished last line, so the setting never joins the input's text.
  // The spaces, the comment and the carriage return must not spoil the value.
  extended += "\n script_timeout = 7 # added\r\n";
  const ostrel::config_settings added = ostrel::parse_config_text(extended);
  check(added.pause == settings.pause);
  check(added.script_timeout.status == ostrel::setting_status::valid && added.script_timeout.value == 7);
  check(same_reading(added.script_kill_grace, settings.script_kill_grace));
  // An earlier bad script_timeout stays counted, although the added line now gives the value.
  check(added.problems.size() == settings.problems.size() && added.bad_values == settings.bad_values);

  // The file reader gives the same as the text parser.
  const ostrel::unique_fd file(::memfd_create("config", MFD_CLOEXEC));
  check(file.valid());
  check(::write(file.get(), data, size) == static_cast<ssize_t>(size));
  // Writing left the offset at the end; without this the reader would find nothing.
  check(::lseek(file.get(), 0, SEEK_SET) == 0);
  ostrel::config_settings read;
  check(ostrel::read_config_file(file.get(), read) == 0);
  // Above this size only the pause must agree with the text parser, so the other settings are not
  // compared.
  if (size <= ostrel::config_text_max) {
    check(same_settings(read, settings));
  } else {
    check(read.pause == settings.pause && read.pause_problem == settings.pause_problem &&
          read.pause_line == settings.pause_line);
  }
  return 0;
}
