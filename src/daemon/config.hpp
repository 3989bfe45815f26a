#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "config_text.hpp"

// The configuration file: the pause in seconds, then settings (config_text.hpp).
namespace ostrel {

struct pause_reading {
  std::optional<std::int32_t> seconds;  // none unless fault is none
  pause_fault fault = pause_fault::none;
  int line = 1;  // where the number is, or where the text ends or the fault is
};

// The pause a configuration text gives: leading white space, an optional
// sign and decimal digits; whatever follows the digits is ignored. A text
// without such a number, or with one outside 0..INT32_MAX, gives none, and
// the fault says why. next_char() returns the next byte as an unsigned char
// value, or EOF.
template <typename next_char_function>
pause_reading read_pause(next_char_function next_char) {
  constexpr std::int64_t limit = INT32_MAX;
  pause_reading reading;
  int c = next_char();
  while (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
    reading.line += c == '\n' ? 1 : 0;
    c = next_char();
  }
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = next_char();
  } else if (c == EOF) {
    reading.fault = pause_fault::ends_first;
    return reading;
  } else if (c == '#') {
    reading.fault = pause_fault::comment;
    return reading;
  } else if (c == 0xef) {
    const bool mark = next_char() == 0xbb && next_char() == 0xbf;
    reading.fault = mark ? pause_fault::byte_order_mark : pause_fault::not_a_number;
    return reading;
  }
  if (c < '0' || c > '9') {
    reading.fault = pause_fault::not_a_number;
    return reading;
  }
  std::int64_t value = 0;
  bool out_of_range = false;
  for (; c >= '0' && c <= '9'; c = next_char()) {
    if (!out_of_range) {
      value = value * 10 + (c - '0');
      out_of_range = value > limit;
    }
  }
  if (negative && value != 0) {
    reading.fault = pause_fault::negative;
  } else if (out_of_range) {
    reading.fault = pause_fault::out_of_range;
  } else {
    reading.seconds = static_cast<std::int32_t>(value);
  }
  return reading;
}

// read_pause's pause alone.
template <typename next_char_function>
std::optional<std::int32_t> parse_pause(next_char_function next_char) {
  return read_pause(next_char).seconds;
}

// What went wrong, for "FILE:LINE: TEXT"; empty for none.
std::string_view pause_fault_text(pause_fault fault);

std::optional<std::int32_t> parse_pause_text(std::string_view text);
std::optional<std::int32_t> parse_pause_file(std::FILE* file);

// What a configuration file sets: the pause between cycles, in seconds
// (0..INT32_MAX), and the limits a script starts with. The caller keeps the
// value and applies a read.
struct daemon_settings {
  std::int32_t pause = 1;
  std::int32_t script_timeout = script_timeout_default;
  std::int32_t script_kill_grace = script_kill_grace_default;
};

// Which read it is, for its log line: the one at the start, or one asked
// for by SIGHUP.
enum class conf_read { at_start, reload };

// Reads the configuration file path, the settings being now, and gives the
// settings to use from then on (app_name names the daemon in the log line of
// a read). A missing file, or one that is not a regular file, is logged and
// gives none. So does a file whose pause can't be read: it is not used at
// all, its settings included, and that is logged at warning priority with
// the reason. Otherwise a setting with a bad value keeps its value in now and
// is logged at error priority, an unknown one at warning priority; a setting
// no line names takes its default.
std::optional<daemon_settings> read_conf_file(const char* path, const daemon_settings& now,
                                              const char* app_name, conf_read kind);

// -t: 0 when the file is a regular file holding a valid pause and no bad
// setting value, else 1 with "Wrong config file PATH" on stderr, then, for a
// pause that can't be read, "PATH:LINE: REASON", and a line for each bad
// value. An unknown setting only gives a "Warning: " line.
int test_conf_file(const char* path);

}  // namespace ostrel
