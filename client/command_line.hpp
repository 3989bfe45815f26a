#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The command line of ostrelctl.
namespace ostrelctl {

inline constexpr int exit_done = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;
// status: the daemon does not serve (stopped, gone, or no record of one).
inline constexpr int exit_not_running = 3;
// With --wait on the command line, as timeout(1) has them: the script's own
// status, 128 + N for signal N, 124 for the daemon's time-out, and 125 for
// everything else, failures before sending and usage errors included.
inline constexpr int exit_timed_out = 124;
inline constexpr int exit_no_outcome = 125;
inline constexpr int exit_signal_base = 128;

enum class action { upgrade, send, status, queue, cancel, wait, metrics, help, version };

struct command_line {
  action what = action::status;
  long type = 0;                                // send: the request type
  std::string argument;                         // upgrade: PATH as given; send: TEXT
  bool nowait = false;                          // --nowait
  bool wait = false;                            // upgrade --wait
  std::optional<std::chrono::seconds> timeout;  // --timeout, with --wait and wait
  bool json = false;                            // status, queue, cancel, wait, upgrade --wait
  std::string request_id;                       // cancel: ID; wait --id
  std::uint64_t serial = 0;                     // wait --serial; 0: not given
  std::string run_path;                         // wait --path, as given; empty: any
  std::string key_file_path;
  std::string state_dir_path;
  std::string output_path;  // metrics --output: empty for stdout
};

// The longest --timeout, in seconds (a year).
inline constexpr long timeout_max = 31'536'000;

struct parse_outcome {
  std::optional<command_line> command;  // set when the words make sense
  // Without a command: why not, or empty when getopt has already said so.
  std::string error;
  // Whether --wait (or the command wait) and --json were on the line, also
  // when it makes no sense otherwise: a wait gives a usage error its status,
  // and with --json the wait's JSON object. Told by getopt as the options
  // are read, so "--" and option arguments count as they do for a good line.
  bool wait_given = false;
  bool json_given = false;
};

// Reads the options (GNU getopt_long rules: anywhere, "--" ends them) and the
// command words. default_key_file_path is the key file when --key-file is
// absent, default_state_dir_path the state directory when --state-dir is.
// Prints nothing itself except getopt's diagnostic of the first bad option on
// stderr.
parse_outcome parse_command_line(int argc, char* const argv[], const char* default_key_file_path,
                                 const char* default_state_dir_path);

// A request type: decimal digits only, 1 up to the largest long (msgsnd
// refuses types below 1).
std::optional<long> parse_request_type(std::string_view text);

// PATH against the working directory: an absolute PATH unchanged, any other
// appended to working_directory. Nothing is resolved: the file need not exist
// yet, and "..", symbolic links and the like are left for the daemon's open.
std::string make_absolute(std::string_view path, std::string_view working_directory);

// The usage text (--help) and the version text (--version), for stdout.
std::string help_text(std::string_view program_name, std::string_view default_key_file_path,
                      std::string_view default_state_dir_path);
std::string version_text();

}  // namespace ostrelctl
