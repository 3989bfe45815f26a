#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// What an upgrade script writes on its stderr, turned into system-log lines.
namespace ostrel {

// Fed the bytes read from the script's stderr pipe, in chunks of any size
// and split anywhere, it hands each line to a callback:
//  - a line ends at LF; one CR before the LF is dropped; the bytes after the
//    last LF count as a line when finish() is called;
//  - an empty line carries nothing and is skipped: it is neither handed on,
//    nor counted, nor kept as the last line;
//  - a line longer than line_bytes_max is cut to its first line_bytes_max
//    bytes, and the rest of it, up to its LF, is dropped (it never becomes
//    further lines); the cut line is handed on when its LF (or finish) comes;
//  - a line is escaped with escape_control_characters, so NUL, CR, ESC and
//    the like can not forge or garble log lines;
//  - at most logged_lines_max lines per run are handed on; later lines are
//    only counted.
// The last line (escaped and cut like the others) is kept for the run's
// journal, past the cap as well, so it is the newest thing the script said.
//
// Memory stays bounded whatever the script writes: the collector holds one
// inline buffer of line_bytes_max (+1) bytes and one string of at most four
// times that (a line of control bytes, escaped). Nothing is allocated once
// that string has grown; reset() keeps its capacity.
//
// The callback must not call back into the collector. A std::function made
// from a lambda capturing up to two pointers allocates nothing.
class script_stderr_collector {
 public:
  static constexpr std::size_t line_bytes_max = 1024;
  static constexpr std::size_t logged_lines_max = 100;
  using line_callback = std::function<void(std::string_view escaped_line)>;

  // Takes the next bytes read from the pipe.
  void feed(std::string_view bytes, const line_callback& emit);
  // The pipe has ended: hands on an unterminated last line (within the cap)
  // and returns lines_not_logged(), for one "... N more lines not logged".
  std::uint64_t finish(const line_callback& emit);

  // The last non-empty line, escaped and cut; empty when there was none.
  [[nodiscard]] const std::string& last_line() const { return last_line_; }
  // Lines past the cap so far.
  [[nodiscard]] std::uint64_t lines_not_logged() const { return lines_not_logged_; }

  // Forgets everything for a new run, keeping the memory.
  void reset();

 private:
  // A line as read (its LF gone, a CR still there): without the CR, cut.
  static std::string_view line_of(std::string_view read);
  // Keeps, and hands on or counts, one line as read.
  void complete(std::string_view read, const line_callback& emit);

  // One byte more than the limit, so that the CR of a CR LF just past a line
  // of exactly line_bytes_max bytes does not make it look cut.
  std::array<char, line_bytes_max + 1> pending_ = {};
  std::size_t pending_size_ = 0;
  std::size_t lines_logged_ = 0;
  std::uint64_t lines_not_logged_ = 0;
  std::string last_line_;
};

}  // namespace ostrel
