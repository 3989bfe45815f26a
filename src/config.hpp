#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "state.hpp"

// The configuration file: the pause in seconds, then settings (config_text.hpp).
namespace ostrel {

// The pause a configuration text gives: leading white space, an optional
// sign and decimal digits; whatever follows the digits is ignored. A text
// without such a number, or with one outside 0..INT32_MAX, gives none.
// next_char() returns the next byte as an unsigned char value, or EOF.
template <typename next_char_function>
std::optional<std::int32_t> parse_delay(next_char_function next_char) {
  constexpr std::int64_t limit = INT32_MAX;
  int c = next_char();
  while (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
    c = next_char();
  }
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = next_char();
  }
  if (c < '0' || c > '9') {
    return std::nullopt;
  }
  std::int64_t value = 0;
  bool out_of_range = false;
  for (; c >= '0' && c <= '9'; c = next_char()) {
    if (!out_of_range) {
      value = value * 10 + (c - '0');
      out_of_range = value > limit;
    }
  }
  if (out_of_range || (negative && value != 0)) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::optional<std::int32_t> parse_delay_text(std::string_view text);
std::optional<std::int32_t> parse_delay_file(std::FILE* file);

// Reads the file that options.conf_file_name names (if set): the pause into
// delay, the settings into script_timeout and script_kill_grace. reload is 1
// for a read asked for by SIGHUP, 0 for the start-up read. A missing file,
// or one that is not a regular file, is logged and changes nothing. A file
// without a valid number leaves delay unchanged, silently; a setting with a
// bad value keeps its value and is logged at error priority, an unknown one
// at warning priority; a setting no line names takes its default.
void read_conf_file(daemon_state& state, int reload);

// -t: 0 when the file is a regular file holding a valid number and no bad
// setting value, else 1 with "Wrong config file PATH" and a line for each
// bad value on stderr. An unknown setting only gives a "Warning: " line.
int test_conf_file(const char* path);

}  // namespace ostrel
