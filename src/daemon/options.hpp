#pragma once

#include <optional>
#include <string>

// The daemon's command line.
namespace ostrel {

struct daemon_options {
  // Paths from -c, -p and -l; unset until the option is met, and a later
  // occurrence replaces an earlier one.
  std::optional<std::string> conf_file_name;
  std::optional<std::string> pid_file_name;
  std::optional<std::string> log_file_name;
  // 1 when -d asks to detach.
  int run_as_daemon = 0;
};

struct option_reading {
  daemon_options options;  // what was read before the reading ended
  bool exit_now = false;   // -h, --version, -t or a bad option ended option reading
  int exit_status = 0;     // meaningful when exit_now, unless a file is to be tested
  // -t's file: the caller tests it, and its result is the exit status.
  std::optional<std::string> conf_to_test;
};

// Writes the usage text, which names the program as app_name, to stdout.
void print_help(const char* app_name);

// Writes "ostreld VERSION" and a newline to stdout.
void print_version();

// Reads the options strictly in command-line order; argv[0] names the
// program. -h prints the usage text, --version the version, -t names the
// file to test, a bad option prints the parser's diagnostic and the usage
// text; each of them ends the reading, and what follows it is never looked at. Each long
// name is accepted with a hyphen as well as with its underscore
// (--conf-file, --test-conf, --log-file, --pid-file), and so is each prefix
// that leaves one option.
option_reading read_options(int argc, char** argv);

}  // namespace ostrel
