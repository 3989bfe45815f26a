#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <variant>

#include "command_line.hpp"
#include "host_paths.hpp"
#include "queue_client.hpp"

namespace {

// stdout is checked once, at the end of main; a failing stderr has nowhere
// left to be reported.
void print_failure(const char* program, const std::string& reason) {
  (void)std::fprintf(stderr, "%s: %s\n", program, reason.c_str());
}

int usage_failure(const char* program, const std::string& reason) {
  if (!reason.empty()) {
    print_failure(program, reason);
  }
  (void)std::fprintf(stderr, "Try '%s --help' for more information.\n", program);
  return ostrelctl::exit_usage;
}

// The daemon opens the path from its own working directory, "/" once it has
// detached, so a relative path must be made absolute here.
int send_upgrade(const char* program, const ostrelctl::command_line& command) {
  std::string path = command.argument;
  if (path.front() != '/') {
    const std::unique_ptr<char, decltype(&std::free)> working_directory(::getcwd(nullptr, 0), &std::free);
    if (!working_directory) {
      print_failure(program, std::string("Can not find the current directory: ") + std::strerror(errno));
      return ostrelctl::exit_failure;
    }
    path = ostrelctl::make_absolute(path, working_directory.get());
  }
  if (const std::optional<std::string> fault = ostrelctl::check_request_text(path)) {
    return usage_failure(program, "Can not use output path: " + *fault);
  }
  if (const std::optional<std::string> failure =
          ostrelctl::send_request(command.key_file_path, command.type, path, command.nowait)) {
    print_failure(program, *failure);
    return ostrelctl::exit_failure;
  }
  return ostrelctl::exit_done;
}

int send_other(const char* program, const ostrelctl::command_line& command) {
  if (const std::optional<std::string> fault = ostrelctl::check_request_text(command.argument)) {
    return usage_failure(program, "Can not use request text: " + *fault);
  }
  if (const std::optional<std::string> failure =
          ostrelctl::send_request(command.key_file_path, command.type, command.argument, command.nowait)) {
    print_failure(program, *failure);
    return ostrelctl::exit_failure;
  }
  return ostrelctl::exit_done;
}

int show_status(const char* program, const ostrelctl::command_line& command) {
  const auto status = ostrelctl::read_queue_status(command.key_file_path);
  if (const auto* missing = std::get_if<ostrelctl::queue_not_found>(&status)) {
    print_failure(program, missing->reason);
    return ostrelctl::exit_failure;
  }
  const std::string report =
      ostrelctl::format_status(ostrelctl::describe(std::get<ostrelctl::queue_status>(status)));
  (void)std::fputs(report.c_str(), stdout);
  return ostrelctl::exit_done;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "ostrelctl";
  const ostrelctl::parse_outcome parsed = ostrelctl::parse_command_line(argc, argv, ostrel::queue_key_path);
  if (!parsed.command) {
    return usage_failure(program, parsed.error);
  }
  const ostrelctl::command_line& command = *parsed.command;
  int status = ostrelctl::exit_done;
  switch (command.what) {
    case ostrelctl::action::help:
      (void)std::fputs(ostrelctl::help_text(program, ostrel::queue_key_path).c_str(), stdout);
      break;
    case ostrelctl::action::version:
      (void)std::fputs(ostrelctl::version_text().c_str(), stdout);
      break;
    case ostrelctl::action::upgrade:
      status = send_upgrade(program, command);
      break;
    case ostrelctl::action::send:
      status = send_other(program, command);
      break;
    case ostrelctl::action::status:
      status = show_status(program, command);
      break;
  }
  // GNU programs report a failed write of their output (a full disk, a closed pipe).
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    print_failure(program, std::string("write error: ") + std::strerror(errno));
    return ostrelctl::exit_failure;
  }
  return status;
}
