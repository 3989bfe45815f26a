#include "config.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "config_text.hpp"
#include "report.hpp"
#include "unique_fd.hpp"

namespace ostrel {
namespace {

// Opens a configuration file for reading into file: nothing, or why not. A
// FIFO would block the open until a writer came, and the daemon would serve
// nothing meanwhile; so the open does not wait, and only a regular file is
// read.
std::optional<failure_reason> open_for_reading(const char* path, unique_fd& file) {
  file.reset(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    return failure_reason(errno);
  }
  struct stat status = {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    file.reset();
    return failure_reason("Not a regular file");
  }
  return std::nullopt;
}

// Each problem of a read file: a bad value (whose setting keeps the value
// it had) and the count of unlisted problems through errors, an unknown
// name, which a newer file may hold, through warnings, after warning_prefix.
void report_setting_problems(const config_settings& settings, const char* path, const reporter& errors,
                             const reporter& warnings, const char* warning_prefix) {
  for (const setting_problem& problem : settings.problems) {
    const std::string message = setting_problem_message(problem, path);
    if (problem.kind == setting_problem_kind::bad_value) {
      errors("%s", message.c_str());
    } else {
      warnings("%s%s", warning_prefix, message.c_str());
    }
  }
  if (settings.unlisted_problems > 0) {
    errors("%s", unlisted_problems_message(settings.unlisted_problems, path).c_str());
  }
}

}  // namespace

std::string_view pause_fault_text(pause_fault fault) {
  switch (fault) {
    case pause_fault::none:
      break;
    case pause_fault::ends_first:
      return "the file ends before the pause";
    case pause_fault::byte_order_mark:
      return "a byte order mark comes before the pause";
    case pause_fault::comment:
      return "a comment comes before the pause";
    case pause_fault::not_a_number:
      return "the file does not start with a number of seconds";
    case pause_fault::negative:
      return "the pause is negative";
    case pause_fault::out_of_range:
      return "the pause is more than 2147483647 seconds";
  }
  return "";
}

std::optional<std::int32_t> parse_pause_text(std::string_view text) {
  std::size_t position = 0;
  return parse_pause(
      [&]() -> int { return position < text.size() ? static_cast<unsigned char>(text[position++]) : EOF; });
}

std::optional<std::int32_t> parse_pause_file(std::FILE* file) {
  return parse_pause([file] { return std::getc(file); });
}

std::optional<daemon_settings> read_conf_file(const char* path, const daemon_settings& now,
                                              const char* app_name, conf_read kind) {
  unique_fd file;
  if (const std::optional<failure_reason> refused = open_for_reading(path, file)) {
    log_failure(*refused, "Can not open config file: %s", path);
    return std::nullopt;
  }
  config_settings settings;
  if (const int error = read_config_file(file.get(), settings); error != 0) {
    log_failure(error, "Can not read config file: %s", path);
    return std::nullopt;
  }
  if (!settings.pause) {
    // The settings too: a file half applied would go unnoticed.
    const std::string_view why = pause_fault_text(settings.pause_problem);
    log_warning("Can not read the pause from config file %s: line %d: %.*s; the file is not used", path,
                settings.pause_line, static_cast<int>(why.size()), why.data());
    return std::nullopt;
  }
  report_setting_problems(settings, path, log_error, log_warning, "");
  daemon_settings read;
  read.pause = *settings.pause;
  read.script_timeout =
      setting_after_read(settings.script_timeout, now.script_timeout, script_timeout_default);
  read.script_kill_grace =
      setting_after_read(settings.script_kill_grace, now.script_kill_grace, script_kill_grace_default);
  if (kind == conf_read::reload) {
    log_info("Reloaded configuration file %s of %s", path, app_name);
  } else {
    log_info("Configuration of %s read from file %s", app_name, path);
  }
  return read;
}

int test_conf_file(const char* path) {
  unique_fd file;
  config_settings settings;
  if (open_for_reading(path, file) || read_config_file(file.get(), settings) != 0) {
    print_error("Can't read config file %s", path);
    return 1;
  }
  const bool wrong = !settings.pause || settings.bad_values > 0;
  if (wrong) {
    print_error("Wrong config file %s", path);
  }
  if (!settings.pause) {
    const std::string_view why = pause_fault_text(settings.pause_problem);
    print_error("%s:%d: %.*s", path, settings.pause_line, static_cast<int>(why.size()), why.data());
  }
  report_setting_problems(settings, path, print_error, print_error, "Warning: ");
  return wrong ? 1 : 0;
}

}  // namespace ostrel
