#include "script_stderr.hpp"

#include <algorithm>

#include "escaping.hpp"

namespace ostrel {

void script_stderr_collector::feed(std::string_view bytes, const line_callback& emit) {
  // Past the cap only the newest line matters: of the whole lines in this
  // chunk, only the last is escaped, so a flood costs little more than its
  // reading.
  std::string_view newest_uncopied;
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    if (newline != std::string_view::npos && pending_size_ == 0) {
      // A whole line in this chunk: no need to copy it.
      if (lines_logged_ < logged_lines_max) {
        complete(piece, emit);
      } else if (const std::string_view line = line_of(piece); !line.empty()) {
        ++lines_not_logged_;
        newest_uncopied = line;
      }
    } else {
      // Bytes past the buffer belong to a line that is cut anyway.
      const std::size_t taken = std::min(piece.size(), pending_.size() - pending_size_);
      std::copy_n(piece.data(), taken, pending_.data() + pending_size_);
      pending_size_ += taken;
      if (newline == std::string_view::npos) {
        break;
      }
      complete(std::string_view(pending_.data(), pending_size_), emit);
      pending_size_ = 0;
    }
    bytes.remove_prefix(newline + 1);
  }
  // A line completed from the buffer always comes before the chunk's whole
  // lines, so this one is the newest.
  if (!newest_uncopied.empty()) {
    escape_control_characters(newest_uncopied, last_line_);
  }
}

std::uint64_t script_stderr_collector::finish(const line_callback& emit) {
  if (pending_size_ > 0) {
    complete(std::string_view(pending_.data(), pending_size_), emit);
    pending_size_ = 0;
  }
  return lines_not_logged_;
}

void script_stderr_collector::reset() {
  pending_size_ = 0;
  lines_logged_ = 0;
  lines_not_logged_ = 0;
  last_line_.clear();
}

std::string_view script_stderr_collector::line_of(std::string_view read) {
  if (!read.empty() && read.back() == '\r') {
    read.remove_suffix(1);
  }
  // A line longer than the buffer arrives here as its first bytes only, and
  // is cut to the same length whether or not they end in a CR.
  return read.substr(0, line_bytes_max);
}

void script_stderr_collector::complete(std::string_view read, const line_callback& emit) {
  const std::string_view line = line_of(read);
  if (line.empty()) {
    return;
  }
  escape_control_characters(line, last_line_);
  if (lines_logged_ < logged_lines_max) {
    ++lines_logged_;
    emit(last_line_);
  } else {
    ++lines_not_logged_;
  }
}

}  // namespace ostrel
