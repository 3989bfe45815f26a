/*
 * Turns a daemon record into lines of "key value" and reads such text back. Writing goes from
 * format_daemon_record or format_run_block through small append helpers that share one growing
 * string, so that run blocks formatted earlier can be joined behind a header. Reading splits the
 * text into blocks at its empty lines, hands each block to a block_reader and picks the fields out
 * by key; one malformed block refuses the whole record. The format line and the two name tables
 * serve both directions, so a change to them changes what is written and what is accepted
 * together.
 */
#include "run_record.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <ctime>
#include <iterator>

#include "log_text.hpp"
#include "protocol.hpp"

namespace ostrel {
namespace {

constexpr std::string_view format_line = "ostreld-state 1";

// Exit statuses are 0 to 255; a signal must leave 128 + N an exit status.
constexpr std::uint64_t exit_status_max = 255;
constexpr std::uint64_t signal_max = 127;

struct outcome_name {
  run_outcome outcome;
  std::string_view name;
};
// Searched by enumerator when writing and by name when reading. A name must hold no blank, because
// parse_outcome_value takes the text up to the first blank as the name. An outcome without an
// entry here would be written with an empty name, which the reader refuses.
constexpr outcome_name outcome_names[] = {
    {run_outcome::exited, "exited"},           {run_outcome::killed, "killed"},
    {run_outcome::timed_out, "timed-out"},     {run_outcome::refused, "refused"},
    {run_outcome::not_started, "not-started"},
};

struct activity_name {
  daemon_activity activity;
  std::string_view name;
};
constexpr activity_name activity_names[] = {
    {daemon_activity::waiting, "waiting"},
    {daemon_activity::running, "running"},
    {daemon_activity::pausing, "pausing"},
    {daemon_activity::stopped, "stopped"},
};

// ---- writing

void append_line(std::string& text, std::string_view key, std::string_view value) {
  // Neither key nor value is checked here: a newline in one would start a line of its own, so free
  // text goes through append_text_line instead.
  text += key;
  text += ' ';
  text += value;
  text += '\n';
}

// The record is written twice per request: its lines go straight into the
// one text, without a string of their own.
template <typename integer>
void append_number_line(std::string& text, std::string_view key, integer value) {
  // The longest 64-bit numbers take 20 characters, sign included, so to_chars can't run out of
  // room and its error needs no check.
  char digits[24];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
  append_line(text, key, std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

// Unlike is_control below, this counts the newline too, since inside a value it would end the
// line. The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would
// otherwise be negative and pass for control bytes.
bool holds_control(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// Free text is escaped by whoever fills the record; a control byte left in it
// is escaped here all the same, so that no value can end its line.
void append_text_line(std::string& text, std::string_view key, std::string_view value) {
  if (holds_control(value)) {
    append_line(text, key, escape_line_breaks_only(value));
  } else {
    append_line(text, key, value);
  }
}

// Seconds with three decimals, e.g. 1766083200.123, in digits.
using time_digits = std::array<char, 32>;
// The result points into digits, so the caller's array must outlive it.
std::string_view seconds_text(epoch_ms when, time_digits& digits) {
  // Negated as an unsigned number, because negating the smallest epoch_ms as a signed one would
  // overflow.
  const std::uint64_t magnitude =
      when < 0 ? 0 - static_cast<std::uint64_t>(when) : static_cast<std::uint64_t>(when);
  char* end = digits.data();
  if (when < 0) {
    *end++ = '-';
  }
  end = std::to_chars(end, digits.data() + digits.size(), magnitude / 1000).ptr;
  // The three digits are written one by one to keep leading zeros: 5 ms past the second gives
  // ".005", where to_chars would give ".5", which parse_time reads as 500 ms.
  const auto millis = static_cast<unsigned>(magnitude % 1000);
  *end++ = '.';
  *end++ = static_cast<char>('0' + millis / 100);
  *end++ = static_cast<char>('0' + millis / 10 % 10);
  *end++ = static_cast<char>('0' + millis % 10);
  return {digits.data(), static_cast<std::size_t>(end - digits.data())};
}

void append_time_line(std::string& text, std::string_view key, epoch_ms when) {
  time_digits digits;
  append_line(text, key, seconds_text(when, digits));
}

// An empty or invalid id leaves its line out. The reader takes a missing line as "no id" but an
// invalid one as a malformed block, so writing it would cost the whole record.
void append_request_id_line(std::string& text, std::string_view id) {
  if (is_valid_request_id(id)) {
    append_line(text, "request-id", id);
  }
}

void append_outcome_line(std::string& text, const run_record& run) {
  switch (run.outcome) {
    case run_outcome::exited:
    case run_outcome::killed: {
      // Room enough for a six-letter name, the blank and the longest int (11 characters); "killed
      // 9" uses 8 of the 32.
      char value[32];
      const std::string_view name = run_outcome_name(run.outcome);
      std::copy(name.begin(), name.end(), value);
      value[name.size()] = ' ';
      const auto result = std::to_chars(value + name.size() + 1, std::end(value), run.code);
      append_line(text, "outcome", std::string_view(value, static_cast<std::size_t>(result.ptr - value)));
      return;
    }
    case run_outcome::refused:
    case run_outcome::not_started:
      // Without a reason the bare name is written by the line after the switch; the reader accepts
      // both forms.
      if (!run.reason.empty()) {
        std::string value(run_outcome_name(run.outcome));
        value += ' ';
        value += run.reason;
        append_text_line(text, "outcome", value);
        return;
      }
      break;
    case run_outcome::timed_out:
      break;
  }
  append_line(text, "outcome", run_outcome_name(run.outcome));
}

// The leading newline makes the empty line that separates blocks, provided that the text before it
// ends with a newline. Every line written here ends with one, so blocks can follow each other
// directly.
void append_run(std::string& text, const run_record& run) {
  text += '\n';
  append_number_line(text, "run", run.serial);
  append_request_id_line(text, run.request_id);
  append_text_line(text, "path", run.path);
  append_time_line(text, "taken", run.taken);
  if (run.started) {
    append_time_line(text, "started", *run.started);
  }
  append_time_line(text, "ended", run.ended);
  append_outcome_line(text, run);
  if (!run.last_stderr_line.empty()) {
    append_text_line(text, "stderr-last", run.last_stderr_line);
  }
}

// ---- reading

std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t low, std::uint64_t high) {
  // Only a digit may come first, so a sign or a blank is refused. Leading zeros are allowed, which
  // parse_time relies on for decimals such as "050".
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12x" stops at the x and is refused, as is a number too large
  // for 64 bits.
  if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

std::optional<pid_t> parse_pid(std::string_view text) {
  const std::optional<std::uint64_t> value = parse_number(text, 1, INT_MAX);
  if (!value) {
    return std::nullopt;
  }
  return static_cast<pid_t>(*value);
}

// Seconds, with up to three decimals.
std::optional<epoch_ms> parse_time(std::string_view text) {
  const std::size_t point = text.find('.');
  // The upper bound leaves room for the multiplication by 1000 and for 999 ms more within a signed
  // 64-bit number. Without a point, substr takes the whole text.
  const std::optional<std::uint64_t> seconds =
      parse_number(text.substr(0, point), 0, static_cast<std::uint64_t>(INT64_MAX / 1000 - 1));
  if (!seconds) {
    return std::nullopt;
  }
  std::uint64_t millis = 0;
  if (point != std::string_view::npos) {
    const std::string_view decimals = text.substr(point + 1);
    if (decimals.empty() || decimals.size() > 3) {
      return std::nullopt;
    }
    const std::optional<std::uint64_t> fraction = parse_number(decimals, 0, 999);
    if (!fraction) {
      return std::nullopt;
    }
    millis = *fraction;
    // Scales a short fraction to milliseconds: "12.5" has one decimal, so 5 becomes 50, then 500,
    // and the result is 12500. "12.05" gives 5, then 50, so 12050.
    for (std::size_t digits = decimals.size(); digits < 3; ++digits) {
      millis *= 10;
    }
  }
  return static_cast<epoch_ms>(*seconds * 1000 + millis);
}

bool parse_outcome_value(std::string_view text, run_record& run) {
  const std::size_t blank = text.find(' ');
  const std::string_view name = text.substr(0, blank);
  // Cut at the first blank only, so a reason keeps the blanks of its own.
  const std::string_view rest = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
  const outcome_name* found = nullptr;
  for (const outcome_name& entry : outcome_names) {
    if (entry.name == name) {
      found = &entry;
    }
  }
  if (found == nullptr) {
    return false;
  }
  run.outcome = found->outcome;
  switch (run.outcome) {
    case run_outcome::exited:
    case run_outcome::killed: {
      const std::optional<std::uint64_t> code = run.outcome == run_outcome::exited
                                                    ? parse_number(rest, 0, exit_status_max)
                                                    : parse_number(rest, 1, signal_max);
      if (!code) {
        return false;
      }
      run.code = static_cast<int>(*code);
      return true;
    }
    case run_outcome::timed_out:
      // This outcome carries no value, so even a single trailing blank makes it malformed.
      return blank == std::string_view::npos;
    case run_outcome::refused:
    case run_outcome::not_started:
      run.reason = std::string(rest);
      return true;
  }
  return false;
}

// Both views point into the text given to parse_daemon_record. The record gets copies as
// std::string, so it doesn't depend on that text afterwards.
struct line {
  std::string_view key;
  std::string_view value;
};

// Only the first blank separates, so "path /srv/a b" has the value "/srv/a b". A line without a
// blank is a key with an empty value.
line split_line(std::string_view text) {
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) {
    return {text, {}};
  }
  return {text.substr(0, blank), text.substr(blank + 1)};
}

// Keys of one block, each at most once; unknown keys are passed over.
class block_reader {
 public:
  explicit block_reader(std::vector<line> lines) : lines_(std::move(lines)) {}

  // The value of key, or nothing when it is absent; a key given twice makes
  // the block malformed.
  std::optional<std::string_view> find(std::string_view key) {
    std::optional<std::string_view> found;
    for (const line& entry : lines_) {
      if (entry.key == key) {
        if (found) {
          malformed_ = true;
        }
        // The scan goes on after a match, since only a second match shows that the key is
        // repeated.
        found = entry.value;
      }
    }
    return found;
  }

  // The value of a key the block must hold.
  std::string_view require(std::string_view key) {
    const std::optional<std::string_view> found = find(key);
    if (!found) {
      malformed_ = true;
      return {};
    }
    return *found;
  }

  // Unwraps a parsed value. A failed parse marks the block and yields a zero value, so that the
  // read functions can go through all their fields and ask malformed() once at the end.
  template <typename T>
  T check(std::optional<T> value) {
    if (!value) {
      malformed_ = true;
      return T{};
    }
    return *value;
  }

  std::string request_id() {
    const std::optional<std::string_view> id = find("request-id");
    if (!id) {
      return {};
    }
    if (!is_valid_request_id(*id)) {
      malformed_ = true;
    }
    return std::string(*id);
  }

  // For faults the reader can't see itself, such as an unknown state name or a bad outcome. The
  // mark is never taken back.
  void fail() { malformed_ = true; }
  [[nodiscard]] bool malformed() const { return malformed_; }

 private:
  std::vector<line> lines_;
  bool malformed_ = false;
};

// On failure the record may be partly filled; the caller must discard it, as parse_daemon_record
// does.
bool read_header(block_reader& block, daemon_record& record) {
  record.pid = block.check(parse_pid(block.require("pid")));
  const std::string_view state = block.require("state");
  bool known_state = false;
  for (const activity_name& entry : activity_names) {
    if (entry.name == state) {
      record.activity = entry.activity;
      known_state = true;
    }
  }
  if (!known_state) {
    block.fail();
  }
  record.since = block.check(parse_time(block.require("since")));
  // Which keys are required depends on the state just read, so the state line has to be evaluated
  // first. In other states these keys are passed over like unknown ones.
  if (record.activity == daemon_activity::pausing) {
    record.until = block.check(parse_time(block.require("until")));
  }
  if (record.activity == daemon_activity::running) {
    record.serial = block.check(parse_number(block.require("serial"), 1, UINT64_MAX));
    record.request_id = block.request_id();
    record.path = std::string(block.require("path"));
    record.script_pid = block.check(parse_pid(block.require("script-pid")));
  }
  return !block.malformed();
}

// The opening line comes apart from the block because its position counts: "run 12" must be the
// first line, while the reader finds the other keys in any order.
bool read_run(std::string_view first_line, block_reader& block, run_record& run) {
  const line opening = split_line(first_line);
  if (opening.key != "run") {
    return false;
  }
  run.serial = block.check(parse_number(opening.value, 1, UINT64_MAX));
  run.request_id = block.request_id();
  run.path = std::string(block.require("path"));
  run.taken = block.check(parse_time(block.require("taken")));
  if (const std::optional<std::string_view> started = block.find("started")) {
    run.started = block.check(parse_time(*started));
  }
  run.ended = block.check(parse_time(block.require("ended")));
  if (!parse_outcome_value(block.require("outcome"), run)) {
    block.fail();
  }
  if (const std::optional<std::string_view> last = block.find("stderr-last")) {
    run.last_stderr_line = std::string(*last);
  }
  return !block.malformed();
}

// The newline is let through as the line separator; every other control byte, the tab included,
// refuses the text. append_text_line escapes such bytes so that written records pass.
bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\n') || byte == 0x7f;
}

}  // namespace

std::string escape_record_text(std::string_view text) { return escape_control_characters(text); }

std::string_view run_outcome_name(run_outcome outcome) {
  for (const outcome_name& entry : outcome_names) {
    if (entry.outcome == outcome) {
      return entry.name;
    }
  }
  return {};
}

std::string_view daemon_activity_name(daemon_activity activity) {
  for (const activity_name& entry : activity_names) {
    if (entry.activity == activity) {
      return entry.name;
    }
  }
  return {};
}

// Copies the text, because the view points into the local array.
std::string epoch_seconds_text(epoch_ms when) {
  time_digits digits;
  return std::string(seconds_text(when, digits));
}

std::string format_daemon_record(const daemon_record& record) {
  // About what a header and a run block with a request id take, so that the
  // text grows once or not at all.
  constexpr std::size_t header_bytes = 160;
  constexpr std::size_t run_bytes = 192;
  std::string text;
  text.reserve(header_bytes + record.path.size() +
               std::min(record.runs.size(), kept_runs) *
                   (run_bytes + (record.runs.empty() ? 0 : record.runs.front().path.size())));
  text += format_line;
  text += '\n';
  append_number_line(text, "pid", record.pid);
  append_line(text, "state", daemon_activity_name(record.activity));
  append_time_line(text, "since", record.since);
  // A pausing record must have until set: without it the line is left out, and read_header refuses
  // the text.
  if (record.activity == daemon_activity::pausing && record.until) {
    append_time_line(text, "until", *record.until);
  }
  if (record.activity == daemon_activity::running) {
    append_number_line(text, "serial", record.serial);
    append_request_id_line(text, record.request_id);
    append_text_line(text, "path", record.path);
    append_number_line(text, "script-pid", record.script_pid);
  }
  // Capped because the parser refuses more than kept_runs blocks. run_history.cpp appends its own
  // formatted blocks behind this text, so runs held in its record as well would be listed twice.
  for (std::size_t i = 0; i < record.runs.size() && i < kept_runs; ++i) {
    append_run(text, record.runs[i]);
  }
  return text;
}

// Lets run_history.cpp format a run once, when it ends, and reuse the text at each later write.
std::string format_run_block(const run_record& run) {
  std::string text;
  append_run(text, run);
  // Kept for 32 runs: at its size, not at what it grew to.
  text.shrink_to_fit();
  return text;
}

std::optional<daemon_record> parse_daemon_record(std::string_view text) {
  if (text.empty() || text.back() != '\n') {
    return std::nullopt;  // cut short
  }
  for (const char c : text) {
    if (is_control(c)) {
      return std::nullopt;
    }
  }
  // Blocks of lines, split at each empty line.
  std::vector<std::vector<std::string_view>> blocks(1);
  std::size_t start = 0;
  while (start < text.size()) {
    // Always finds a newline, since the text was checked to end with one; so end + 1 is at most
    // the text's size.
    const std::size_t end = text.find('\n', start);
    const std::string_view current = text.substr(start, end - start);
    start = end + 1;
    if (current.empty()) {
      if (blocks.back().empty()) {
        return std::nullopt;  // two empty lines in a row, or one first
      }
      blocks.emplace_back();
    } else {
      blocks.back().push_back(current);
    }
  }
  // The order matters: once the last block is known to have lines, so does the first, either
  // because it is the same block or because a new one is opened only after a block with lines.
  // Only then may front().front() be read.
  if (blocks.back().empty() || blocks.front().front() != format_line) {
    return std::nullopt;  // an empty line at the end, or another format
  }
  if (blocks.size() - 1 > kept_runs) {
    return std::nullopt;
  }

  // Splits a block's lines from index first on; callers pass 1, as the opening line is handled
  // apart. A line that begins with a blank has an empty key and yields no reader.
  const auto reader_of = [](const std::vector<std::string_view>& lines, std::size_t first) {
    std::vector<line> split;
    for (std::size_t i = first; i < lines.size(); ++i) {
      split.push_back(split_line(lines[i]));
      if (split.back().key.empty()) {
        return std::optional<block_reader>();
      }
    }
    return std::optional<block_reader>(block_reader(std::move(split)));
  };

  daemon_record record;
  std::optional<block_reader> header = reader_of(blocks.front(), 1);
  if (!header || !read_header(*header, record)) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    std::optional<block_reader> block = reader_of(blocks[i], 1);
    run_record run;
    if (!block || !read_run(blocks[i].front(), *block, run)) {
      return std::nullopt;
    }
    // Runs keep the order of the text, which is newest first as run_history.cpp writes it.
    record.runs.push_back(std::move(run));
  }
  return record;
}

// Wall-clock time, which can be set back, so a later call may return less than an earlier one.
// Parts of a millisecond are cut off, not rounded: 123,999,999 ns count as 123 ms. Should the
// clock call fail, the result is 0.
epoch_ms now_epoch_ms() {
  struct timespec now = {};
  (void)::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<epoch_ms>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace ostrel
