/*
 * Turns configuration text into a config_settings in two independent passes: one splits the text
 * into lines and looks for settings, the other feeds the bytes to read_pause from the start. A
 * string can simply be walked twice, but a descriptor is read once, so bounded_reader stores the
 * bytes it hands to read_pause and the settings pass then runs over that stored copy. Each line
 * goes through split_setting_line and parse_seconds, and what they refuse ends up in add_problem.
 * The last functions work on the result: which value takes effect, and how a problem is worded.
 */
#include "config_text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "config.hpp"
#include "escaping.hpp"

namespace ostrel {
namespace {

// CR counts as a blank so that a CR LF line end needs nothing of its own.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
// Plain range tests: neither the locale nor a negative char (a byte above 127 where char is
// signed) affects them, as they could the <cctype> calls.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool starts_name(char c) { return is_letter(c) || c == '_'; }
bool continues_name(char c) { return starts_name(c) || is_digit(c) || c == '-' || c == '.'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// Digits alone are accepted, so "+5", "5s" and an empty value are refused, while "007" gives 7.
// The limit is checked after each digit, so the 64-bit value stays below 21474836480 and can't
// overflow however long the text: 2147483647 passes, 2147483648 does not.
std::optional<std::int32_t> parse_seconds(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) {
      return std::nullopt;
    }
  }
  return static_cast<std::int32_t>(value);
}

// Cuts by bytes, so a multi-byte character may be split; the result has at most 128 + 3 bytes.
std::string shortened(std::string_view text) {
  if (text.size() <= problem_text_max) {
    return std::string(text);
  }
  std::string cut(text.substr(0, problem_text_max));
  cut += "...";
  return cut;
}

// Both views point into the line that was split, so they must not outlive its text; add_problem
// copies what it keeps.
struct setting_line {
  std::string_view name;
  std::string_view value;
};

// The NAME = VALUE a line holds, if it is one.
std::optional<setting_line> split_setting_line(std::string_view line) {
  // Without a '#', find gives npos and substr keeps the whole line. With one, the rest is gone
  // before '=' is looked for, so a value can't contain '#'.
  line = line.substr(0, line.find('#'));
  std::size_t at = 0;
  while (at < line.size() && is_blank(line[at])) {
    ++at;
  }
  if (at == line.size() || !starts_name(line[at])) {
    return std::nullopt;
  }
  const std::size_t name_start = at;
  while (at < line.size() && continues_name(line[at])) {
    ++at;
  }
  const std::string_view name = line.substr(name_start, at - name_start);
  while (at < line.size() && is_blank(line[at])) {
    ++at;
  }
  if (at == line.size() || line[at] != '=') {
    return std::nullopt;
  }
  // When '=' is the last character, at + 1 equals the size, which substr allows: the value is
  // empty, and parse_seconds refuses it.
  return setting_line{name, trim_blanks(line.substr(at + 1))};
}

void add_problem(config_settings& settings, setting_problem_kind kind, const setting_line& setting,
                 int line) {
  // Counted before the list's limit is looked at, so a bad value that isn't listed still counts
  // here.
  if (kind == setting_problem_kind::bad_value) {
    ++settings.bad_values;
  }
  if (settings.problems.size() == listed_problems_max) {
    ++settings.unlisted_problems;
    return;
  }
  setting_problem problem;
  problem.kind = kind;
  problem.name = shortened(setting.name);
  if (kind == setting_problem_kind::bad_value) {
    problem.value = shortened(setting.value);
  }
  problem.line = line;
  settings.problems.push_back(std::move(problem));
}

void read_setting_line(config_settings& settings, std::string_view text, int line) {
  const std::optional<setting_line> setting = split_setting_line(text);
  if (!setting) {
    return;
  }
  setting_reading* reading = nullptr;
  if (setting->name == script_timeout_setting) {
    reading = &settings.script_timeout;
  } else if (setting->name == script_kill_grace_setting) {
    reading = &settings.script_kill_grace;
  } else {
    add_problem(settings, setting_problem_kind::unknown_setting, *setting, line);
    return;
  }
  // Each line overwrites what an earlier one left. "script_timeout = x" and then "script_timeout =
  // 5" ends as valid 5, yet the first line stays in bad_values and problems.
  const std::optional<std::int32_t> seconds = parse_seconds(setting->value);
  if (seconds) {
    *reading = {setting_status::valid, *seconds};
  } else {
    *reading = {setting_status::bad, 0};
    add_problem(settings, setting_problem_kind::bad_value, *setting, line);
  }
}

// Everything but the pause.
config_settings parse_settings(std::string_view text) {
  config_settings settings;
  int line = 1;
  // With <=, text that is empty or ends in a newline gives one last empty line, which sets
  // nothing. The loop ends because start becomes size + 1 after the last line: for "a\nb" it goes
  // 0, 2, 4.
  for (std::size_t start = 0; start <= text.size(); ++line) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    read_setting_line(settings, text.substr(start, end - start), line);
    start = end + 1;
  }
  return settings;
}

// Reads a descriptor through a small buffer, keeping the first
// config_text_max bytes it hands out in text.
class bounded_reader {
 public:
  bounded_reader(int fd, std::string& text) : fd_(fd), text_(text) {}

  // The next byte as an unsigned char value, or EOF at the end or a failure.
  int next_char() {
    if (next_ == filled_ && !refill()) {
      return EOF;
    }
    const char c = buffer_[next_++];
    if (text_.size() < config_text_max) {
      text_.push_back(c);
    }
    // Without the cast, a 0xFF byte could become -1 and pass for EOF.
    return static_cast<unsigned char>(c);
  }

  // Keeps what is still to come, up to config_text_max in all.
  void keep_the_rest() {
    // The bytes still in the buffer come first, since refill overwrites them; only then is more
    // read.
    do {
      // Can't wrap below zero: the text starts empty, and neither method stores past the limit.
      const std::size_t room = config_text_max - text_.size();
      text_.append(buffer_ + next_, std::min(room, filled_ - next_));
      next_ = filled_;
    } while (text_.size() < config_text_max && refill());
  }

  [[nodiscard]] int error() const { return error_; }

 private:
  bool refill() {
    // The end and a failure are both final: no further read is tried, and error() keeps the first
    // errno.
    if (at_end_ || error_ != 0) {
      return false;
    }
    ssize_t count = 0;
    do {
      count = ::read(fd_, buffer_, sizeof buffer_);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
      error_ = errno;
      return false;
    }
    at_end_ = count == 0;
    filled_ = static_cast<std::size_t>(count);
    next_ = 0;
    return !at_end_;
  }

  int fd_;
  std::string& text_;
  char buffer_[4096] = {};
  std::size_t filled_ = 0;
  std::size_t next_ = 0;
  bool at_end_ = false;
  int error_ = 0;
};

}  // namespace

namespace {

void set_pause(config_settings& settings, const pause_reading& pause) {
  settings.pause = pause.seconds;
  settings.pause_problem = pause.fault;
  settings.pause_line = pause.line;
}

}  // namespace

config_settings parse_config_text(std::string_view text) {
  config_settings settings = parse_settings(text);
  std::size_t position = 0;
  set_pause(settings, read_pause([&]() -> int {
              return position < text.size() ? static_cast<unsigned char>(text[position++]) : EOF;
            }));
  return settings;
}

int read_config_file(int fd, config_settings& settings) {
  std::string text;
  struct stat file = {};
  // The size only saves reallocations; if it is unknown or wrong, the text grows as bytes arrive.
  if (::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && file.st_size > 0) {
    text.reserve(std::min(static_cast<std::size_t>(file.st_size), config_text_max));
  }
  bounded_reader reader(fd, text);
  const pause_reading pause = read_pause([&reader] { return reader.next_char(); });
  reader.keep_the_rest();
  // Replaces the whole struct, so set_pause has to come after it or the pause would be lost.
  settings = parse_settings(text);
  set_pause(settings, pause);
  return reader.error();
}

// With previous 60 and default 30, a bad value keeps 60, while removing the line goes back to 30.
std::int32_t setting_after_read(const setting_reading& reading, std::int32_t previous,
                                std::int32_t default_value) {
  switch (reading.status) {
    case setting_status::valid:
      return reading.value;
    case setting_status::bad:
      return previous;
    case setting_status::absent:
      break;
  }
  return default_value;
}

std::string setting_problem_message(const setting_problem& problem, std::string_view config_path) {
  std::string message =
      problem.kind == setting_problem_kind::bad_value ? "Bad value for setting " : "Unknown setting ";
  message += escape_control_characters(problem.name);
  message += " in config file ";
  message += config_path;
  message += ", line ";
  message += std::to_string(problem.line);
  if (problem.kind == setting_problem_kind::bad_value) {
    message += ": \"";
    message += escape_control_characters(problem.value);
    message += '"';
  }
  return message;
}

std::string unlisted_problems_message(std::size_t unlisted_problems, std::string_view config_path) {
  std::string message = std::to_string(unlisted_problems);
  message += " more setting problems in config file ";
  message += config_path;
  message += " not listed";
  return message;
}

}  // namespace ostrel
