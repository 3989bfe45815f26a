#include "journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>
#include <iterator>

#include "enum_names.hpp"
#include "escaping.hpp"
#include "file_io.hpp"
#include "protocol.hpp"

// The run journal as text, shared by the daemon and ostrelctl. It keeps no
// state of its own beyond what its readers hold: the names of the format's
// words, a line's making and reading, and three ways through a file.
// In this order:
//   the names (outcomes, activities, event kinds) and the character tests;
//   ---- writing: the field writers behind format_journal_event;
//   ---- reading: the field readers behind parse_journal_event, then those
//        two, and the clocks, the process start time and the boot id;
//   ---- the fold: journal_fold, which makes of events what the daemon and
//        its runs are, newest first;
//   ---- reading from the end: backward_lines, read_journal_backwards (the
//        daemon's start-up and the tail read) and journal_tail_start;
//   ---- the reader: journal_reader, which reads on from where it stopped,
//        filters lines before it parses them, and follows the name across
//        a compaction or a journal made anew.
namespace ostrel {
namespace {

// Exit statuses are 0 to 255; a signal must leave 128 + N an exit status.
constexpr std::uint64_t exit_status_max = 255;
constexpr std::uint64_t signal_max = 127;
// Runs taken and not ended that a fold keeps apart; there is one at a time
// unless lines were lost.
constexpr std::size_t pending_max = 16;

constexpr enum_names<run_outcome, 7> outcome_names = {{
    {run_outcome::exited, "exited"},
    {run_outcome::killed, "killed"},
    {run_outcome::timed_out, "timed-out"},
    {run_outcome::refused, "refused"},
    {run_outcome::not_started, "not-started"},
    {run_outcome::interrupted, "interrupted"},
    {run_outcome::cancelled, "cancelled"},
}};

constexpr enum_names<daemon_activity, 4> activity_names = {{
    {daemon_activity::waiting, "waiting"},
    {daemon_activity::running, "running"},
    {daemon_activity::pausing, "pausing"},
    {daemon_activity::stopped, "stopped"},
}};

constexpr enum_names<journal_event_kind, 9> event_names = {{
    {journal_event_kind::daemon, "daemon"},
    {journal_event_kind::waiting, "waiting"},
    {journal_event_kind::pausing, "pausing"},
    {journal_event_kind::taken, "taken"},
    {journal_event_kind::started, "started"},
    {journal_event_kind::ended, "ended"},
    {journal_event_kind::stopped, "stopped"},
    {journal_event_kind::continued, "continued"},
    {journal_event_kind::totals, "totals"},
}};

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool holds_control(std::string_view value) { return std::any_of(value.begin(), value.end(), is_control); }

// ---- writing

using number_digits = std::array<char, 32>;

// Seconds with three decimals, e.g. 1766083200.123.
std::string_view seconds_text(std::int64_t when, number_digits& digits) {
  const std::uint64_t magnitude =
      when < 0 ? 0 - static_cast<std::uint64_t>(when) : static_cast<std::uint64_t>(when);
  char* end = digits.data();
  if (when < 0) {
    *end++ = '-';
  }
  end = std::to_chars(end, digits.data() + digits.size(), magnitude / 1000).ptr;
  const auto millis = static_cast<unsigned>(magnitude % 1000);
  *end++ = '.';
  *end++ = static_cast<char>('0' + millis / 100);
  *end++ = static_cast<char>('0' + millis / 10 % 10);
  *end++ = static_cast<char>('0' + millis % 10);
  return {digits.data(), static_cast<std::size_t>(end - digits.data())};
}

void append_field(std::string& line, std::string_view key, std::string_view value) {
  line += '\t';
  line += key;
  line += '=';
  line += value;
}

template <typename integer>
void append_number(std::string& line, std::string_view key, integer value) {
  number_digits digits;
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  append_field(line, key,
               std::string_view(digits.data(), static_cast<std::size_t>(result.ptr - digits.data())));
}

void append_seconds(std::string& line, std::string_view key, std::int64_t value) {
  number_digits digits;
  append_field(line, key, seconds_text(value, digits));
}

// Free text comes escaped; a control byte left in it is escaped here all the
// same, so that no value can end its line or split it at a tab.
void append_text(std::string& line, std::string_view key, std::string_view value) {
  if (value.empty()) {
    return;
  }
  if (holds_control(value)) {
    append_field(line, key, escape_line_breaks_only(value));
  } else {
    append_field(line, key, value);
  }
}

// A boot id as the kernel gives it: 8-4-4-4-12 hexadecimal digits.
bool is_boot_id(std::string_view text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// A state line names its daemon, so that a reader of the journal's tail
// need not go back to the daemon line.
void append_identity(std::string& line, const journal_event& event) {
  if (event.pid > 0) {
    append_number(line, "pid", event.pid);
    append_number(line, "start-time", event.start_time);
  }
}

bool has_code(run_outcome outcome) {
  return outcome == run_outcome::exited || outcome == run_outcome::killed;
}

// ---- reading

std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t low, std::uint64_t high) {
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// Seconds, with up to three decimals.
std::optional<std::int64_t> parse_seconds(std::string_view text) {
  const std::size_t point = text.find('.');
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
    for (std::size_t digits = decimals.size(); digits < 3; ++digits) {
      millis *= 10;
    }
  }
  return static_cast<std::int64_t>(*seconds * 1000 + millis);
}

struct field {
  std::string_view key;
  std::string_view value;
};

// The KEY=VALUE fields of a line; each key at most once, unknown keys kept
// and passed over.
class field_reader {
 public:
  bool add(std::string_view text) {
    const std::size_t equals = text.find('=');
    if (equals == 0 || equals == std::string_view::npos || count_ == fields_.size()) {
      return false;
    }
    const std::string_view key = text.substr(0, equals);
    for (std::size_t i = 0; i < count_; ++i) {
      if (fields_.at(i).key == key) {
        return false;
      }
    }
    fields_.at(count_++) = {key, text.substr(equals + 1)};
    return true;
  }

  std::optional<std::string_view> find(std::string_view key) const {
    for (std::size_t i = 0; i < count_; ++i) {
      if (fields_.at(i).key == key) {
        return fields_.at(i).value;
      }
    }
    return std::nullopt;
  }

  std::string_view require(std::string_view key) {
    const std::optional<std::string_view> found = find(key);
    if (!found) {
      malformed_ = true;
      return {};
    }
    return *found;
  }

  template <typename T>
  T check(std::optional<T> value) {
    if (!value) {
      malformed_ = true;
      return T{};
    }
    return *value;
  }

  // Every field, for a line whose keys are not fixed.
  template <typename visitor>
  void for_each(visitor visit) const {
    for (std::size_t i = 0; i < count_; ++i) {
      visit(fields_.at(i));
    }
  }

  void fail() { malformed_ = true; }
  [[nodiscard]] bool malformed() const { return malformed_; }

 private:
  // More fields than a line of any known event holds, for keys to come.
  std::array<field, 16> fields_{};
  std::size_t count_ = 0;
  bool malformed_ = false;
};

pid_t checked_pid(field_reader& fields, std::string_view key) {
  return static_cast<pid_t>(fields.check(parse_number(fields.require(key), 1, INT_MAX)));
}

std::uint64_t checked_serial(field_reader& fields) {
  return fields.check(parse_number(fields.require("serial"), 1, journal_serial_max));
}

void read_ended(field_reader& fields, journal_event& event) {
  event.serial = checked_serial(fields);
  event.outcome = fields.check(parse_run_outcome(fields.require("outcome")));
  if (fields.malformed()) {
    return;
  }
  if (event.outcome == run_outcome::exited) {
    event.code = static_cast<int>(fields.check(parse_number(fields.require("code"), 0, exit_status_max)));
  } else if (event.outcome == run_outcome::killed) {
    event.code = static_cast<int>(fields.check(parse_number(fields.require("code"), 1, signal_max)));
  }
  event.reason = std::string(fields.find("reason").value_or(""));
  event.stderr_last = std::string(fields.find("stderr-last").value_or(""));
  if (const std::optional<std::string_view> duration = fields.find("duration")) {
    event.duration_ms = fields.check(parse_seconds(*duration));
  }
  if (event.outcome == run_outcome::cancelled) {
    event.cancelled_at = fields.check(parse_seconds(fields.require("cancelled-at")));
  }
}

// One key per outcome that has runs, named as the outcome; keys of outcomes
// this reader does not know are passed over like any unknown key.
void read_totals(field_reader& fields, journal_event& event) {
  fields.for_each([&fields, &event](const field& entry) {
    if (const std::optional<run_outcome> outcome = parse_run_outcome(entry.key)) {
      event.outcome_totals.push_back({*outcome, fields.check(parse_number(entry.value, 0, UINT64_MAX))});
    }
  });
  if (const std::optional<std::string_view> succeeded = fields.find("succeeded")) {
    event.succeeded = fields.check(parse_number(*succeeded, 0, UINT64_MAX));
  }
  if (const std::optional<std::string_view> success = fields.find("last-success")) {
    event.last_success = fields.check(parse_seconds(*success));
  }
  if (const std::optional<std::string_view> serial = fields.find("last-serial")) {
    event.last_serial = fields.check(parse_number(*serial, 1, journal_serial_max));
  }
}

// The daemon a state line names, when it names one: both keys or none.
void read_identity(field_reader& fields, journal_event& event) {
  if (fields.find("pid") || fields.find("start-time")) {
    event.pid = checked_pid(fields, "pid");
    event.start_time = fields.check(parse_number(fields.require("start-time"), 0, UINT64_MAX));
  }
}

bool read_fields(field_reader& fields, journal_event& event) {
  switch (event.kind) {
    case journal_event_kind::daemon:
      event.pid = checked_pid(fields, "pid");
      event.start_time = fields.check(parse_number(fields.require("start-time"), 0, UINT64_MAX));
      break;
    case journal_event_kind::pausing:
      event.until = fields.check(parse_seconds(fields.require("until")));
      read_identity(fields, event);
      break;
    case journal_event_kind::waiting:
      read_identity(fields, event);
      break;
    case journal_event_kind::taken:
      event.serial = checked_serial(fields);
      event.path = std::string(fields.find("path").value_or(""));
      if (const std::optional<std::string_view> id = fields.find("request-id")) {
        if (!is_valid_request_id(*id)) {
          fields.fail();
        }
        event.request_id = std::string(*id);
      }
      event.request_id_error = std::string(fields.find("request-id-error").value_or(""));
      break;
    case journal_event_kind::started:
      event.serial = checked_serial(fields);
      event.script_pid = checked_pid(fields, "script-pid");
      if (const std::optional<std::string_view> start = fields.find("script-start-time")) {
        event.script_start_time = fields.check(parse_number(*start, 1, UINT64_MAX));
      }
      if (const std::optional<std::string_view> boot = fields.find("boot-id")) {
        if (!is_boot_id(*boot)) {
          fields.fail();
        }
        event.boot_id = std::string(*boot);
      }
      break;
    case journal_event_kind::ended:
      read_ended(fields, event);
      break;
    case journal_event_kind::totals:
      read_totals(fields, event);
      break;
    case journal_event_kind::stopped:
    case journal_event_kind::continued:
      break;
  }
  return !fields.malformed();
}

}  // namespace

std::string format_journal_event(const journal_event& event) {
  std::string line;
  line.reserve(96 + event.path.size() + event.reason.size() + event.stderr_last.size());
  line += name_of(event_names, event.kind);
  number_digits digits;
  line += '\t';
  line += seconds_text(event.time, digits);
  switch (event.kind) {
    case journal_event_kind::daemon:
      append_number(line, "pid", event.pid);
      append_number(line, "start-time", event.start_time);
      break;
    case journal_event_kind::pausing:
      append_seconds(line, "until", event.until);
      append_identity(line, event);
      break;
    case journal_event_kind::waiting:
      append_identity(line, event);
      break;
    case journal_event_kind::taken:
      append_number(line, "serial", event.serial);
      append_text(line, "path", event.path);
      if (is_valid_request_id(event.request_id)) {
        append_field(line, "request-id", event.request_id);
      }
      append_text(line, "request-id-error", event.request_id_error);
      break;
    case journal_event_kind::started:
      append_number(line, "serial", event.serial);
      append_number(line, "script-pid", event.script_pid);
      if (event.script_start_time != 0) {
        append_number(line, "script-start-time", event.script_start_time);
      }
      if (is_boot_id(event.boot_id)) {
        append_field(line, "boot-id", event.boot_id);
      }
      break;
    case journal_event_kind::ended:
      append_number(line, "serial", event.serial);
      append_field(line, "outcome", run_outcome_name(event.outcome));
      if (has_code(event.outcome)) {
        append_number(line, "code", event.code);
      }
      append_text(line, "reason", event.reason);
      append_text(line, "stderr-last", event.stderr_last);
      if (event.duration_ms) {
        append_seconds(line, "duration", std::max<std::int64_t>(0, *event.duration_ms));
      }
      if (event.outcome == run_outcome::cancelled) {
        append_seconds(line, "cancelled-at", event.cancelled_at);
      }
      break;
    case journal_event_kind::totals:
      for (const outcome_count& total : event.outcome_totals) {
        append_number(line, run_outcome_name(total.outcome), total.runs);
      }
      append_number(line, "succeeded", event.succeeded);
      if (event.last_success) {
        append_seconds(line, "last-success", *event.last_success);
      }
      if (event.last_serial != 0) {
        append_number(line, "last-serial", event.last_serial);
      }
      break;
    case journal_event_kind::stopped:
    case journal_event_kind::continued:
      break;
  }
  line += '\n';
  return line;
}

std::optional<journal_event> parse_journal_event(std::string_view line) {
  const std::size_t name_end = line.find('\t');
  if (name_end == std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<journal_event_kind> kind = value_of(event_names, line.substr(0, name_end));
  if (!kind) {
    return std::nullopt;
  }
  journal_event event;
  event.kind = *kind;
  std::string_view rest = line.substr(name_end + 1);
  std::size_t tab = rest.find('\t');
  const std::optional<std::int64_t> time = parse_seconds(rest.substr(0, tab));
  if (!time) {
    return std::nullopt;
  }
  event.time = *time;
  field_reader fields;
  while (tab != std::string_view::npos) {
    rest.remove_prefix(tab + 1);
    tab = rest.find('\t');
    const std::string_view text = rest.substr(0, tab);
    if (holds_control(text) || !fields.add(text)) {
      return std::nullopt;
    }
  }
  if (!read_fields(fields, event)) {
    return std::nullopt;
  }
  return event;
}

std::string_view run_outcome_name(run_outcome outcome) { return name_of(outcome_names, outcome); }

std::optional<run_outcome> parse_run_outcome(std::string_view name) { return value_of(outcome_names, name); }

std::vector<run_outcome> known_run_outcomes() {
  std::vector<run_outcome> outcomes;
  for (const auto& [outcome, name] : outcome_names) {
    outcomes.push_back(outcome);
  }
  return outcomes;
}

std::string_view daemon_activity_name(daemon_activity activity) { return name_of(activity_names, activity); }

std::string epoch_seconds_text(epoch_ms when) {
  number_digits digits;
  return std::string(seconds_text(when, digits));
}

epoch_ms now_epoch_ms() {
  struct timespec now = {};
  (void)::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<epoch_ms>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

std::int64_t monotonic_ms() {
  struct timespec now = {};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    return std::nullopt;
  }
  // A stat line is some 300 bytes, 1 KiB at the most: a small buffer, since
  // the daemon reads its script's at each start, deep in its stack.
  std::array<char, 2048> buffer{};
  std::size_t have = 0;
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data() + have, buffer.size() - have);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::nullopt;
    }
    if (got == 0 || (have += static_cast<std::size_t>(got)) == buffer.size()) {
      break;
    }
  }
  const std::string_view text(buffer.data(), have);
  // The command name, in parentheses, may hold blanks and parentheses: the
  // fields are counted from after its last ')', which ends field 2.
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(name_end + 1);
  for (int field_number = 3;; ++field_number) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(start);
    const std::size_t end = rest.find(' ');
    if (field_number == 22) {
      return parse_number(rest.substr(0, end), 0, UINT64_MAX);
    }
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(end);
  }
}

std::string current_boot_id() {
  const unique_fd file(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!file.valid() || read_to_end(file.get(), text, 64) != 0) {
    return {};
  }
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return is_boot_id(text) ? text : std::string();
}

// ---- the fold

const journal_run* journal_fold::pending(std::uint64_t serial) const {
  const auto found = std::find_if(pending_.begin(), pending_.end(),
                                  [serial](const journal_run& run) { return run.serial == serial; });
  return found == pending_.end() ? nullptr : &*found;
}

void journal_fold::apply(const journal_event& event) {
  just_ended_.reset();
  journal_daemon& record = daemon_;
  const auto set_activity = [&record](daemon_activity activity, epoch_ms since) {
    record.activity = activity;
    record.since = since;
    record.until.reset();
    record.serial = 0;
    record.request_id.clear();
    record.path.clear();
    record.script_pid = 0;
  };
  const auto find_pending = [this](std::uint64_t serial) {
    return std::find_if(pending_.begin(), pending_.end(),
                        [serial](const journal_run& run) { return run.serial == serial; });
  };
  if (event.pid > 0 &&
      (event.kind == journal_event_kind::waiting || event.kind == journal_event_kind::pausing)) {
    record.pid = event.pid;
    record.start_time = event.start_time;
  }
  switch (event.kind) {
    case journal_event_kind::daemon:
      record.pid = event.pid;
      record.start_time = event.start_time;
      set_activity(daemon_activity::waiting, event.time);
      break;
    case journal_event_kind::waiting:
      set_activity(daemon_activity::waiting, event.time);
      break;
    case journal_event_kind::pausing:
      set_activity(daemon_activity::pausing, event.time);
      record.until = event.until;
      break;
    case journal_event_kind::stopped:
      set_activity(daemon_activity::stopped, event.time);
      break;
    case journal_event_kind::taken: {
      set_activity(daemon_activity::running, event.time);
      record.serial = event.serial;
      record.request_id = event.request_id;
      record.path = event.path;
      if (const auto old = find_pending(event.serial); old != pending_.end()) {
        pending_.erase(old);
      }
      if (pending_.size() >= pending_max) {
        pending_.erase(pending_.begin());
      }
      journal_run run;
      run.serial = event.serial;
      run.request_id = event.request_id;
      run.request_id_error = event.request_id_error;
      run.path = event.path;
      run.taken = event.time;
      pending_.push_back(std::move(run));
      break;
    }
    case journal_event_kind::started:
      if (record.activity == daemon_activity::running && record.serial == event.serial) {
        record.script_pid = event.script_pid;
        record.since = event.time;
      }
      if (const auto run = find_pending(event.serial); run != pending_.end()) {
        run->started = event.time;
        run->script_pid = event.script_pid;
      }
      break;
    case journal_event_kind::ended: {
      journal_run run;
      if (const auto found = find_pending(event.serial); found != pending_.end()) {
        run = std::move(*found);
        pending_.erase(found);
      } else {
        run.serial = event.serial;
        run.taken = event.time;
      }
      run.ended = event.time;
      run.outcome = event.outcome;
      run.code = event.code;
      run.reason = event.reason;
      run.stderr_last = event.stderr_last;
      run.duration_ms = event.duration_ms;
      run.cancelled_at = event.cancelled_at;
      if (record.activity == daemon_activity::running && record.serial == event.serial) {
        set_activity(daemon_activity::waiting, event.time);
      }
      if (keep_ == 0) {
        just_ended_ = std::move(run);
        break;
      }
      just_ended_ = run;
      if (record.runs.size() >= keep_) {
        record.runs.pop_back();
      }
      record.runs.insert(record.runs.begin(), std::move(run));
      break;
    }
    case journal_event_kind::continued:
    case journal_event_kind::totals:
      break;
  }
}

// ---- reading from the end

namespace {

// The complete lines of a file, newest first, read backwards in chunks. A
// line longer than journal_line_max is handed out without its text, and
// never held whole.
class backward_lines {
 public:
  struct line {
    std::uint64_t offset = 0;
    std::string_view text;  // empty when overlong
    bool overlong = false;
  };

  backward_lines(int fd, std::uint64_t size) : fd_(fd), position_(size), buffer_start_(size) {}

  // Passes over what follows the last newline, a line not written yet:
  // complete_end is where the complete lines end.
  int skip_unfinished(std::uint64_t& complete_end, bool& overlong) {
    line unfinished;
    if (const int error = find_start(position_, unfinished); error != 0) {
      return error;
    }
    position_ = unfinished.offset;
    complete_end = position_;
    overlong = unfinished.overlong;
    return 0;
  }

  // The next line back; has_line false at the file's start.
  int next(line& out, bool& has_line) {
    has_line = false;
    if (position_ == 0) {
      return 0;
    }
    // position_ is just past a newline, which ends the line.
    if (const int error = find_start(position_ - 1, out); error != 0) {
      return error;
    }
    position_ = out.offset;
    has_line = true;
    return 0;
  }

 private:
  // The start of the line that ends at end (exclusive): just past the
  // newline before it, or the file's start.
  int find_start(std::uint64_t end, line& out) {
    if (buffer_start_ >= end) {
      buffer_.clear();
      buffer_start_ = end;
    } else {
      buffer_.resize(static_cast<std::size_t>(end - buffer_start_));
    }
    out.overlong = false;
    std::size_t unsearched = buffer_.size();
    for (;;) {
      if (unsearched > 0) {
        if (const void* newline = ::memrchr(buffer_.data(), '\n', unsearched)) {
          out.offset = buffer_start_ +
                       static_cast<std::uint64_t>(static_cast<const char*>(newline) - buffer_.data()) + 1;
          break;
        }
      }
      if (buffer_start_ == 0) {
        out.offset = 0;
        break;
      }
      if (end - buffer_start_ > journal_line_max) {
        // Longer than any line the format allows: what is held of it goes.
        out.overlong = true;
        buffer_.clear();
      }
      // Larger chunks through a line that is passed over, which is held in
      // none of them.
      const std::uint64_t chunk =
          std::min<std::uint64_t>(buffer_start_, out.overlong ? skip_chunk_size : chunk_size);
      const std::uint64_t at = buffer_start_ - chunk;
      buffer_.insert(buffer_.begin(), static_cast<std::size_t>(chunk), '\0');
      for (std::size_t have = 0; have < chunk;) {
        const ssize_t got = ::pread(fd_, buffer_.data() + have, static_cast<std::size_t>(chunk) - have,
                                    static_cast<off_t>(at + have));
        if (got < 0 && errno == EINTR) {
          continue;
        }
        if (got <= 0) {
          return got < 0 ? errno : EIO;
        }
        have += static_cast<std::size_t>(got);
      }
      buffer_start_ = at;
      unsearched = static_cast<std::size_t>(chunk);
    }
    out.overlong = out.overlong || end - out.offset > journal_line_max;
    out.text = out.overlong ? std::string_view()
                            : std::string_view(buffer_.data() + (out.offset - buffer_start_),
                                               static_cast<std::size_t>(end - out.offset));
    return 0;
  }

  static constexpr std::uint64_t chunk_size = 8192;
  static constexpr std::uint64_t skip_chunk_size = 65536;
  int fd_;
  // The lines before this offset are still to come.
  std::uint64_t position_;
  // What buffer_ holds begins here.
  std::uint64_t buffer_start_;
  std::string buffer_;
};

bool is_run_event(journal_event_kind kind) {
  return kind == journal_event_kind::taken || kind == journal_event_kind::started ||
         kind == journal_event_kind::ended;
}

}  // namespace

int read_journal_backwards(int fd, std::uint64_t size, const backward_line_callback& on_line,
                           backward_read& result) {
  result = {};
  backward_lines lines(fd, size);
  bool unfinished_overlong = false;
  if (const int error = lines.skip_unfinished(result.complete_end, unfinished_overlong); error != 0) {
    return error;
  }
  result.overlong_lines += unfinished_overlong ? 1 : 0;
  for (;;) {
    backward_lines::line line;
    bool has_line = false;
    if (const int error = lines.next(line, has_line); error != 0) {
      return error;
    }
    if (!has_line) {
      return 0;
    }
    if (line.overlong) {
      ++result.overlong_lines;
      continue;
    }
    if (!on_line(line.offset, parse_journal_event(line.text))) {
      return 0;
    }
  }
}

int journal_tail_start(int fd, std::uint64_t size, const journal_tail_need& need, std::uint64_t& start) {
  start = 0;
  bool daemon_named = false;
  // The serials whose taken lines must be folded, and how many ended lines
  // were counted for need.ended_runs.
  std::vector<std::uint64_t> takens_wanted;
  std::size_t ended_counted = 0;
  bool newest_run_seen = false;
  bool match_done = !need.taken_wanted;
  const auto on_line = [&](std::uint64_t offset, const std::optional<journal_event>& event) {
    if (offset == 0) {
      // At the format line: the whole file.
      return false;
    }
    if (!event) {
      return true;
    }
    switch (event->kind) {
      case journal_event_kind::daemon:
        daemon_named = true;
        break;
      case journal_event_kind::waiting:
      case journal_event_kind::pausing:
        daemon_named = daemon_named || event->pid > 0;
        break;
      case journal_event_kind::ended:
        if (ended_counted < need.ended_runs) {
          ++ended_counted;
          takens_wanted.push_back(event->serial);
        }
        break;
      case journal_event_kind::taken:
        // Taken lines come in the order of their serials: one wanted that
        // is newer than this one is not in the file.
        std::erase_if(takens_wanted, [&event](std::uint64_t serial) { return serial >= event->serial; });
        if (!match_done && need.taken_wanted(*event)) {
          match_done = true;
        }
        if (!match_done && need.lowest_wanted_serial != 0 && event->serial < need.lowest_wanted_serial) {
          match_done = true;
        }
        break;
      case journal_event_kind::started:
      case journal_event_kind::stopped:
      case journal_event_kind::continued:
      case journal_event_kind::totals:
        break;
    }
    if (is_run_event(event->kind) && !newest_run_seen) {
      // The newest run whole, so that the reader knows every event of it
      // it hands out (which a compacted file repeats).
      newest_run_seen = true;
      if (event->kind != journal_event_kind::taken) {
        takens_wanted.push_back(event->serial);
      }
    }
    if (daemon_named && newest_run_seen && takens_wanted.empty() && match_done &&
        ended_counted >= need.ended_runs) {
      start = offset;
      return false;
    }
    return true;
  };
  backward_read result;
  return read_journal_backwards(fd, size, on_line, result);
}

// ---- the reader

std::string journal_path_in(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') {
    path += '/';
  }
  path += name;
  return path;
}

int journal_reader::open(const std::string& directory) {
  path_ = journal_path_in(directory);
  return open_name();
}

int journal_reader::open_tail(const std::string& directory, const journal_tail_need& need) {
  if (const int error = open(directory); error != 0) {
    return error;
  }
  struct stat status = {};
  if (::fstat(fd_.get(), &status) != 0) {
    return errno;
  }
  std::uint64_t start = 0;
  if (const int error =
          journal_tail_start(fd_.get(), static_cast<std::uint64_t>(status.st_size), need, start);
      error != 0) {
    return error;
  }
  if (start == 0) {
    return 0;
  }
  // The format line is read where it is, and the reader goes on at start.
  std::array<char, journal_format_line.size() + 1> head{};
  const ssize_t got = ::pread(fd_.get(), head.data(), head.size(), 0);
  if (got != static_cast<ssize_t>(head.size()) ||
      std::string_view(head.data(), head.size() - 1) != journal_format_line || head.back() != '\n') {
    return 0;
  }
  if (::lseek(fd_.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
    return errno;
  }
  format_seen_ = true;
  bad_format_ = false;
  return 0;
}

int journal_reader::open_name() {
  // O_NONBLOCK: a FIFO at the name must not hang the reader before fstat.
  unique_fd file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!file.valid()) {
    return errno;
  }
  if (const int error = check_regular(file.get()); error != 0) {
    return error;
  }
  fd_ = std::move(file);
  partial_.clear();
  skipping_overlong_ = false;
  format_seen_ = false;
  return 0;
}

namespace {

// A line as far as a filter needs it: its kind and, for a run's event, its
// serial and, for taken, the request id's text; nothing for "continued", an
// unknown kind, or a run's event whose serial is not where the daemon
// writes it, which are then parsed whole.
struct line_head {
  journal_event_kind kind{};
  std::uint64_t serial = 0;
  std::string_view request_id;
};

std::optional<line_head> peek_line(std::string_view line) {
  line_head head;
  const std::size_t name_end = line.find('\t');
  const std::optional<journal_event_kind> kind = value_of(event_names, line.substr(0, name_end));
  if (!kind || *kind == journal_event_kind::continued) {
    return std::nullopt;
  }
  head.kind = *kind;
  if (head.kind != journal_event_kind::taken && head.kind != journal_event_kind::started &&
      head.kind != journal_event_kind::ended) {
    return head;
  }
  // The time, then the serial.
  const std::size_t time_end = name_end == std::string_view::npos ? name_end : line.find('\t', name_end + 1);
  constexpr std::string_view serial_key = "serial=";
  if (time_end == std::string_view::npos || line.compare(time_end + 1, serial_key.size(), serial_key) != 0) {
    return std::nullopt;
  }
  const std::size_t value_start = time_end + 1 + serial_key.size();
  const std::size_t value_end = line.find('\t', value_start);
  const std::optional<std::uint64_t> serial =
      parse_number(line.substr(value_start, value_end - value_start), 1, journal_serial_max);
  if (!serial) {
    return std::nullopt;
  }
  head.serial = *serial;
  if (head.kind == journal_event_kind::taken && value_end != std::string_view::npos) {
    // Free text is escaped, so a tab begins a field wherever it is.
    constexpr std::string_view id_key = "\trequest-id=";
    if (const std::size_t id = line.find(id_key, value_end); id != std::string_view::npos) {
      const std::size_t id_start = id + id_key.size();
      head.request_id = line.substr(id_start, line.find('\t', id_start) - id_start);
    }
  }
  return head;
}

}  // namespace

bool journal_reader::note_run_event(journal_event_kind kind, std::uint64_t serial) {
  if (!first_run_checked_) {
    first_run_checked_ = true;
    // The kept runs of a compacted file follow on from the last one known.
    if (highest_serial_ > 0 && serial > highest_serial_ + 1) {
      missed_runs_ = true;
      missed_before_ = serial;
    }
  }
  const unsigned kind_bit = 1U << static_cast<unsigned>(kind);
  if (skipping_known_ &&
      (serial < skip_through_ || (serial == skip_through_ && (skip_kinds_ & kind_bit) != 0))) {
    return false;
  }
  if (serial > highest_serial_) {
    highest_serial_ = serial;
    highest_kinds_ = 0;
  }
  if (serial == highest_serial_) {
    highest_kinds_ |= kind_bit;
  }
  return true;
}

void journal_reader::handle_line(std::string_view line, const event_callback& on_event,
                                 const line_filter& wanted, bool& follow) {
  if (!format_seen_) {
    format_seen_ = true;
    bad_format_ = line != journal_format_line;
    return;
  }
  if (wanted) {
    if (const std::optional<line_head> head = peek_line(line);
        head && !wanted(head->kind, head->serial, head->request_id)) {
      if (head->serial != 0) {
        (void)note_run_event(head->kind, head->serial);
      }
      return;
    }
  }
  std::optional<journal_event> event = parse_journal_event(line);
  if (!event) {
    return;
  }
  if (event->kind == journal_event_kind::continued) {
    // Only a file the name no longer leads to goes on in another; in the
    // one at the name (put back there, or made by hand) the line would lead
    // the reader to read the same file again, for ever.
    struct stat named = {};
    follow = ::lstat(path_.c_str(), &named) != 0 || !refers_to(fd_.get(), named);
    return;
  }
  const bool run_event = event->kind == journal_event_kind::taken ||
                         event->kind == journal_event_kind::started ||
                         event->kind == journal_event_kind::ended;
  if (run_event && !note_run_event(event->kind, event->serial)) {
    return;
  }
  on_event(*event);
}

int journal_reader::read_new(const event_callback& on_event, const line_filter& wanted) {
  if (!fd_.valid()) {
    return EBADF;
  }
  std::array<char, 8192> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd_.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return errno;
    }
    if (got == 0) {
      return bad_format_ ? EILSEQ : 0;
    }
    std::string_view fresh(chunk.data(), static_cast<std::size_t>(got));
    if (skipping_overlong_) {
      const std::size_t end = fresh.find('\n');
      if (end == std::string_view::npos) {
        continue;
      }
      fresh.remove_prefix(end + 1);
      skipping_overlong_ = false;
    }
    partial_.append(fresh);
    std::size_t start = 0;
    bool follow = false;
    for (std::size_t end = 0;
         !follow && !bad_format_ && (end = partial_.find('\n', start)) != std::string::npos;
         start = end + 1) {
      handle_line(std::string_view(partial_).substr(start, end - start), on_event, wanted, follow);
    }
    if (bad_format_) {
      return EILSEQ;
    }
    if (follow) {
      // Nothing follows "continued" in a file the daemon has let go of.
      if (const int error = reopen_at_name(); error != 0) {
        return error;
      }
      continue;
    }
    partial_.erase(0, start);
    if (partial_.size() > journal_line_max) {
      // Longer than any line the format allows: passed over to its end.
      partial_.clear();
      skipping_overlong_ = true;
      ++overlong_lines_;
    }
  }
}

int journal_reader::reopen_at_name() {
  if (const int error = open_name(); error != 0) {
    return error;
  }
  skipping_known_ = true;
  skip_through_ = highest_serial_;
  skip_kinds_ = highest_kinds_;
  first_run_checked_ = false;
  return 0;
}

int journal_reader::follow_name(const event_callback& on_event, const line_filter& wanted) {
  const auto moved = [this] {
    struct stat named = {};
    return fd_.valid() && ::lstat(path_.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
           !refers_to(fd_.get(), named);
  };
  if (!moved()) {
    return 0;
  }
  // What the old file holds beyond what was read comes first; it may end in
  // "continued" and lead to the new file itself.
  if (const int error = read_new(on_event, wanted); error != 0) {
    return error;
  }
  if (!moved()) {
    return 0;
  }
  if (const int error = reopen_at_name(); error != 0) {
    return error == ENOENT ? 0 : error;
  }
  return read_new(on_event, wanted);
}

}  // namespace ostrel
