#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The configuration file's text: the pause, then settings.
//
// The file starts with the pause, read exactly as parse_pause reads it
// (leading white space, an optional sign, decimal digits; out of range or
// missing means no pause). Whatever follows the digits on their line is
// ignored, as it always was. Anywhere in the file, a line of the form
//
//     NAME = VALUE      # a comment
//
// is a setting: blanks (space, tab) around NAME, '=' and VALUE are allowed,
// '#' starts a comment that runs to the end of the line, and a line may end
// in CR LF. NAME starts with a letter or '_' and goes on with letters,
// digits, '_', '-' or '.' (so that a misspelt "script-timeout" is reported
// rather than passed over). Every other line is ignored, as before, so every
// file written before settings existed keeps its meaning. A line that starts
// with the pause's sign or digits can never be a setting.
//
// Since the pause is read first and as before, a comment placed before it
// hides it: the number still has to come first, and a file without it is
// not used at all (config.hpp).
namespace ostrel {

inline constexpr std::string_view script_timeout_setting = "script_timeout";
inline constexpr std::string_view script_kill_grace_setting = "script_kill_grace";
// Seconds a script may run; 0 means no limit.
inline constexpr std::int32_t script_timeout_default = 0;
// Seconds between the polite and the forced end of a timed-out script.
inline constexpr std::int32_t script_kill_grace_default = 30;

// read_config_file keeps this many bytes of a file for its settings.
inline constexpr std::size_t config_text_max = std::size_t{64} * 1024;
// At most this many problems are listed; the rest are only counted.
inline constexpr std::size_t listed_problems_max = 20;
// A problem keeps at most this many bytes of a name or a value, then "...".
inline constexpr std::size_t problem_text_max = 128;

enum class setting_status {
  absent,  // no line sets it
  valid,   // the last line setting it holds decimal digits within 0..INT32_MAX
  bad,     // the last line setting it holds anything else
};

struct setting_reading {
  setting_status status = setting_status::absent;
  std::int32_t value = 0;  // meaningful when valid
};

enum class setting_problem_kind { bad_value, unknown_setting };

struct setting_problem {
  setting_problem_kind kind = setting_problem_kind::bad_value;
  std::string name;   // as written (raw bytes, possibly shortened)
  std::string value;  // as written, blanks and comment removed; bad_value only
  int line = 0;       // 1 for the first line
};

// Why a configuration text gives no pause.
enum class pause_fault {
  none,             // it gives one
  ends_first,       // nothing but white space, or nothing at all
  byte_order_mark,  // U+FEFF in UTF-8 where the number must be
  comment,          // '#' where the number must be
  not_a_number,     // any other text, or a sign without digits
  negative,         // a number below 0
  out_of_range,     // a number above INT32_MAX
};

struct config_settings {
  std::optional<std::int32_t> pause;
  // Why there is no pause, and on which line (1 for the first).
  pause_fault pause_problem = pause_fault::none;
  int pause_line = 1;
  // A repeated setting: the last line naming it decides, valid or bad.
  setting_reading script_timeout;
  setting_reading script_kill_grace;
  // In file order: each line giving a known setting a bad value, and each
  // NAME = VALUE line whose NAME is unknown.
  std::vector<setting_problem> problems;
  std::size_t unlisted_problems = 0;  // problems past listed_problems_max
  // Lines giving a known setting a bad value, listed or not, even where a
  // later line sets it right: for -t, any of them makes the file wrong.
  std::size_t bad_values = 0;
};

// Parses a whole configuration text; pause is parse_pause_text(text).
// Allocates only for problems.
config_settings parse_config_text(std::string_view text);

// Reads the file open at fd, from its offset to its end, and parses it. The
// pause is read from the whole file, however much white space precedes it,
// exactly as parse_pause_file reads it; settings are read from the first
// config_text_max bytes, and whatever follows those is not read once the
// pause is known (a setting line cut at that limit counts as it stands).
// Memory used is about the size of the file, at most config_text_max, and
// it is freed before returning. Returns 0, or the errno of a failed read;
// settings then hold what the bytes before the failure give, as if the file
// ended there. EINTR is retried.
int read_config_file(int fd, config_settings& settings);

// The value a setting takes once a file has been read: the value read when
// valid, default_value when no line sets it, previous when its value is bad.
std::int32_t setting_after_read(const setting_reading& reading, std::int32_t previous,
                                std::int32_t default_value);

// The report line for a problem, for stderr (-t) and the system log alike;
// name and value are escaped as in the system log:
//   Bad value for setting NAME in config file PATH, line N: "VALUE"
//   Unknown setting NAME in config file PATH, line N
std::string setting_problem_message(const setting_problem& problem, std::string_view config_path);
// For unlisted_problems > 0:
//   N more setting problems in config file PATH not listed
std::string unlisted_problems_message(std::size_t unlisted_problems, std::string_view config_path);

}  // namespace ostrel
