#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The one way the tests and the benchmark start a child process.
namespace ostrel_support {

// What a standard stream of the child is, when it is not a descriptor of ours.
inline constexpr int null_stream = -1;     // /dev/null
inline constexpr int inherit_stream = -2;  // the parent's own

struct user_ids {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct child_setup {
  // The program to execute, by path (no PATH search), and its whole argv;
  // an empty argv is {program}.
  std::string program;
  std::vector<std::string> argv;
  // Run in the child instead of a program; its result is the exit status.
  // It runs in a copy of a process that may have threads, so it may only
  // make system calls and other async-signal-safe calls.
  std::function<int()> body;

  int in = null_stream;
  int out = null_stream;
  int err = inherit_stream;
  // Further descriptors of ours the child gets: {ours, its number there}.
  // Every other descriptor from 3 up is closed at the exec.
  std::vector<std::pair<int, int>> passed;

  // A new session whose controlling terminal is this one (a pseudo-terminal
  // slave), which also becomes the three standard streams.
  std::string terminal;
  // No supplementary groups, then this group and user.
  std::optional<user_ids> user;
  std::string working_directory;
  std::optional<mode_t> file_mask;
};

// Starts the child with no signal blocked and every disposition the default.
// Returns its pid once it runs the program (or the body). If any step up to
// the exec fails, the child is reaped and std::runtime_error says which step
// failed and why ("can not start PROGRAM as uid U: exec: Permission denied").
pid_t start_child(const child_setup& setup);

// An argv array over words, which must outlive it.
std::vector<char*> argv_of(std::vector<std::string>& words);

}  // namespace ostrel_support
